// SPDX-License-Identifier: BSD-2-Clause
// The repair command end to end, through the built program: the lines it
// prints, its exit status, the tree it writes, and what it refuses.
//
// Damaged entries use code 11 (m 10, t 8) over 129-byte blobs: block 0 holds
// 117 data bytes, block 1 holds 12, and the damage goes into block 1 unless a
// case needs both, so every Chase search is short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <lzlib.h>

#include "core/sha256.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "repair/repair_cmd.h"
#include "test_repair_support.h"

namespace {

using namespace repair_test;

constexpr int kCode = 11;
// Bit errors a block can take before plain decoding fails. Tests write damage as kT + n, where n
// is the excess: 1 is solved at L1, 2 at L2, and 4 is used for losses.
constexpr int kT = 8;

// Line patterns: "{n}" matches a run of digits, "{p}" a number above 0,
// "{t}" a time as printed ("12.345s"); everything else is literal.
bool line_matches(std::string_view line, std::string_view pat) {
    // Moves i past a run of digits and returns how many there were. The cast matters because
    // isdigit is undefined for negative char values. The run is greedy, so a pattern must not put
    // a literal digit right behind {n}.
    auto digits = [&](size_t& i) {
        const size_t from = i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        return i - from;
    };
    size_t i = 0;
    for (size_t j = 0; j < pat.size();) {
        // substr shortens itself at the end of the pattern, so a tail of one or two characters is
        // compared as literal text.
        const std::string_view tok = pat.substr(j, 3);
        if (tok == "{n}" || tok == "{p}") {
            const size_t from = i;
            // {p} looks at the first digit only, which is enough to reject 0 as the program prints
            // it.
            if (digits(i) == 0 || (tok == "{p}" && line[from] == '0')) return false;
            j += 3;
        } else if (tok == "{t}") {
            // Each condition consumes its part before the next one looks, so the order is fixed,
            // and every access is preceded by a length check. Exactly three decimals are required:
            // "0.25s" does not match.
            if (digits(i) == 0 || i >= line.size() || line[i++] != '.' || digits(i) != 3 ||
                i >= line.size() || line[i++] != 's')
                return false;
            j += 3;
        } else {
            if (i >= line.size() || line[i] != pat[j]) return false;
            ++i;
            ++j;
        }
    }
    // Both strings must be used up; otherwise extra text at the end of a line would go unnoticed.
    return i == line.size();
}

// The RECOVERED line of one entry; cands and bch are patterns.
std::string recovered(const std::string& path, int level, const std::string& cands,
                      const std::string& bch, const std::string& suffix = "") {
    // A recovered entry with exactly one candidate had none rejected, so that case demands
    // crc-rejects 0. With any other pattern the number of rejects is left open.
    return path + ": RECOVERED at L" + std::to_string(level) +
           " in {t} (L0 {t}, L1 {t}, L2 {t}, L3 {t}) cands " + cands + " crc-rejects " +
           (cands == "1" ? "0" : "{n}") + " sha-rejects 0 bch-corrected " + bch + suffix;
}

// counts is the literal rest of the line, or a pattern where a number depends on timing.
std::string failed(const std::string& path, const std::string& stage, const std::string& counts) {
    return path + ": FAILED (stage " + stage + ") after {t}, " + counts;
}

// rec is printed as given and not added up from the levels, so a caller has to pass numbers that
// agree: summary(4, 1, 1, 1, 1, 0, 0) is four entries, one per level.
std::string summary(int rec, int l0, int l1, int l2, int l3, int fail, int dirs) {
    return "deep repair: " + std::to_string(rec) + " recovered (L0 " + std::to_string(l0) +
           ", L1 " + std::to_string(l1) + ", L2 " + std::to_string(l2) + ", L3 " +
           std::to_string(l3) + "), " + std::to_string(fail) + " failed, " + std::to_string(dirs) +
           " directories, {t} total";
}

// Every line of out must match the patterns, in order, one for one.
void expect_lines(const std::string& out, const std::vector<std::string>& patterns) {
    // A wrong number of lines ends the comparison here and shows the whole output, since comparing
    // shifted lines one by one would only add noise.
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), patterns.size()) << out;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(line_matches(lines[i], patterns[i]))
            << "line " << i << ": " << lines[i] << "\n  pattern: " << patterns[i];
}

// 129 bytes make two blocks, 117 and 12 data bytes. A different seed gives each entry its own
// contents, so mixed-up files would show.
entry_fixture small(uint32_t seed) { return make_entry(noise(129, seed), kCode); }

// The other tests are only as strict as the matcher, so it is checked first: two decimals, a zero
// for {p}, a missing number, trailing text and a wrong literal must all fail.
TEST(RepairCmd, LinePatternsMatchOnlyWhatTheySay) {
    EXPECT_TRUE(line_matches("a 12 0.250s 3", "a {n} {t} {p}"));
    EXPECT_FALSE(line_matches("a 12 0.25s 3", "a {n} {t} {p}"));
    EXPECT_FALSE(line_matches("a 12 0.250s 0", "a {n} {t} {p}"));
    EXPECT_FALSE(line_matches("a  0.250s 3", "a {n} {t} {p}"));
    EXPECT_FALSE(line_matches("a 1 0.250s 3 x", "a {n} {t} {p}"));
    EXPECT_FALSE(line_matches("b (x)", "b (y)"));
}

TEST(RepairCmd, IntactArchiveComesOutWholeWithItsModes) {
    scratch_dir s;
    // The run below is not done as root, so the scratch directory is opened to everyone; that user
    // has to create the output in it.
    chmod(s.path.c_str(), 0777);
    const entry_fixture text_file = make_entry(text(20000), kCode, 6);
    const entry_fixture empty = make_entry({}, kCode);
    const entry_fixture inner = small(1);
    // Code 0 stores the entry without BCH, so the plain path is covered next to the protected
    // ones.
    const entry_fixture plain = make_entry(noise(64, 2), 0);
    ASSERT_TRUE(write_ulvr(s / "a.ulvar", {
                                              dir_entry("docs/", 0),
                                              file_entry("docs/a.txt", text_file, 0640),
                                              file_entry("empty", empty, 0600),
                                              dir_entry("ro/", 0555),
                                              dir_entry("ro/deeper/", 0500),
                                              file_entry("ro/deeper/inner.bin", inner, 0444),
                                              file_entry("plain.bin", plain, 0),
                                          }));
    // Not as root: a read-only directory must not block the files below it.
    const run_result r = run_ulvar(s.path, {"-r", "a.ulvar", "out"}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Files are reported in archive order. Directories get no line of their own and appear only in
    // the total, here 3.
    expect_lines(r.out, {recovered("docs/a.txt", 0, "1", "0"), recovered("empty", 0, "1", "0"),
                         recovered("ro/deeper/inner.bin", 0, "1", "0"),
                         recovered("plain.bin", 0, "1", "0"), summary(4, 4, 0, 0, 0, 0, 3)});
    EXPECT_EQ(slurp(s / "out/docs/a.txt"), as_string(text_file.raw));
    EXPECT_EQ(slurp(s / "out/ro/deeper/inner.bin"), as_string(inner.raw));
    EXPECT_EQ(slurp(s / "out/plain.bin"), as_string(plain.raw));
    // Existence and size are checked separately, because the contents alone could not tell an
    // empty file from a missing one.
    EXPECT_TRUE(fs::is_regular_file(s / "out/empty"));
    EXPECT_EQ(fs::file_size(s / "out/empty"), 0u);
    EXPECT_EQ(mode_of(s / "out/docs"), 0755u);  // stored mode 0
    // The files below were created without root rights and the directory still ends up read-only,
    // which works only if directory modes are set after the files are written.
    EXPECT_EQ(mode_of(s / "out/ro"), 0555u);
    EXPECT_EQ(mode_of(s / "out/ro/deeper"), 0500u);
    EXPECT_EQ(mode_of(s / "out/docs/a.txt"), 0640u);
    EXPECT_EQ(mode_of(s / "out/ro/deeper/inner.bin"), 0444u);
    EXPECT_EQ(mode_of(s / "out/plain.bin"), 0644u);  // mode 0: left as created
}

// A new directory gets its stored mode reduced by the umask: 0777 without 027 is 0750. One that
// was there before keeps its 0700 and does not take the stored 0555.
TEST(RepairCmd, DirectoryModesFollowTheUmaskAndExistingDirectoriesStayAsTheyAre) {
    scratch_dir s;
    fs::create_directories(s / "out/kept");
    chmod((s / "out/kept").c_str(), 0700);
    ASSERT_TRUE(write_ulvr(s / "a.ulvar", {dir_entry("kept/", 0555), dir_entry("new/", 0777),
                                           file_entry("new/f", small(3), 0666)}));
    const run_result r = run_ulvar(s.path, {"-r", "a.ulvar", "out"}, false, 027);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(s / "out/kept"), 0700u);
    EXPECT_EQ(mode_of(s / "out/new"), 0750u);
    EXPECT_EQ(mode_of(s / "out/new/f"), 0666u);  // stored file modes are applied as they are
}

// Only a stored mode of 0 stands for "unknown"; bits above the permission
// bits (a file type a writer left in) are masked off, and what remains is
// applied even when it is no permission at all.
TEST(RepairCmd, DirectoryModesKeepTheirPermissionBitsWhateverElseIsStored) {
    struct {
        const char* path;
        // 040000 is nothing but a directory's type bits. It is not 0, so it does not count as
        // unknown, and masking leaves mode 0 and not the default 0755.
        uint32_t stored;
        mode_t expected;
    } const cases[] = {
        {"typeonly/", 040000, 0},
        {"typed/", 040750, 0750},
        {"unset/", 0, 0755},
    };
    scratch_dir s;
    std::vector<archive_entry> entries;
    // The archive is built from the same table as the checks, so a new case needs only a new row.
    for (const auto& c : cases) entries.push_back(dir_entry(c.path, c.stored));
    ASSERT_TRUE(write_ulvr(s / "a.ulvar", entries));
    const run_result r = run_ulvar(s.path, {"-r", "a.ulvar", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_lines(r.out, {summary(0, 0, 0, 0, 0, 0, 3)});
    for (const auto& c : cases) {
        const fs::path dir = s / (std::string("out/") + c.path);
        EXPECT_TRUE(fs::is_directory(dir)) << c.path;
        // Reading the mode needs access to the parent only, so this works for the directory
        // without any permissions too.
        EXPECT_EQ(mode_of(dir), c.expected) << c.path;
    }
}

// One archive, one entry per level, with the verbose lines.
TEST(RepairCmd, EachLevelRecoversItsDamageAndSaysSo) {
    scratch_dir s;
    entry_fixture within = small(10), l1 = small(11), l2 = small(12), l3 = small(13);
    // Block 0 takes exactly the most that plain decoding corrects and block 1 takes 3 more, so the
    // entry stays at L0 with 11 corrected bits.
    within.damage(0, kT);
    within.damage(1, 3);
    l1.damage(1, kT + 1);
    l2.damage(1, kT + 2);
    // Nine errors in each block: either one alone would be a case for L1, but both together are
    // what leads to L3.
    l3.damage(0, kT + 1);
    l3.damage(1, kT + 1);
    // Checks the premise. Damage beyond t can by chance lie near another codeword and decode to
    // wrong data, and the entry would then not take the path the test is about.
    ASSERT_FALSE(l1.block_decodes(1));
    ASSERT_FALSE(l2.block_decodes(1));
    ASSERT_TRUE(write_ulvr(s / "a.ulvar", {file_entry("within", within), file_entry("l1", l1),
                                           file_entry("l2", l2), file_entry("l3", l3)}));
    const run_result r = run_ulvar(s.path, {"-r", "-v", "a.ulvar", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string n = "{n}";
    const std::string lvl0 = "  L0: {t} trials 0 split 0 codewords 0";
    // A level that searched must show at least one trial. How many splits and codewords it saw
    // depends on the data and is left open.
    auto busy = [&](int L) {
        return "  L" + std::to_string(L) + ": {t} trials {p} split " + n + " codewords " + n;
    };
    // A level that was not needed, or ran no search of its own, prints zeros throughout.
    auto quiet = [&](int L) {
        return "  L" + std::to_string(L) + ": {t} trials 0 split 0 codewords 0";
    };
    // Six lines per entry: the result, four levels and the block count, which tells how many
    // blocks plain decoding could not handle. Levels behind the successful one stay quiet. L3
    // shows no trials even for l3, though the entry is recovered there.
    expect_lines(r.out, {recovered("within", 0, "1", std::to_string(kT + 3)),
                         lvl0,
                         quiet(1),
                         quiet(2),
                         quiet(3),
                         "  blocks 0/2 failed",
                         recovered("l1", 1, n, std::to_string(kT + 1)),
                         lvl0,
                         busy(1),
                         quiet(2),
                         quiet(3),
                         "  blocks 1/2 failed",
                         recovered("l2", 2, n, std::to_string(kT + 2)),
                         lvl0,
                         busy(1),
                         busy(2),
                         quiet(3),
                         "  blocks 1/2 failed",
                         recovered("l3", 3, n, std::to_string(2 * (kT + 1))),
                         lvl0,
                         busy(1),
                         busy(2),
                         quiet(3),
                         "  blocks 2/2 failed",
                         summary(4, 1, 1, 1, 1, 0, 0)});
    EXPECT_EQ(slurp(s / "out/within"), as_string(within.raw));
    EXPECT_EQ(slurp(s / "out/l1"), as_string(l1.raw));
    EXPECT_EQ(slurp(s / "out/l2"), as_string(l2.raw));
    EXPECT_EQ(slurp(s / "out/l3"), as_string(l3.raw));
}

TEST(RepairCmd, UnrecoverableEntryLeavesNoFileAndTheRunGoesOn) {
    scratch_dir s;
    entry_fixture lost = small(20);
    // 12 errors in a block that corrects 8, out of reach for L3 as well.
    lost.damage(1, kT + 4);
    entry_fixture plain = make_entry(text(500), 0, 6);
    // With no BCH layer one flipped bit is already final: there is nothing to correct it with,
    // only a checksum to notice it.
    plain.stored[plain.stored.size() / 2] ^= 1;
    ASSERT_TRUE(write_ulvr(s / "a.ulvar", {file_entry("lost", lost), file_entry("plain", plain),
                                           file_entry("fine", small(21))}));
    const run_result r = run_ulvar(s.path, {"-r", "-v", "--level", "3", "a.ulvar", "out"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    const std::string any = "  L{n}: {t} trials {n} split {n} codewords {n}";
    // The stage names the last hurdle. "lost" never had a candidate, while "plain" had one that
    // the CRC turned down. An entry without a code has no blocks, hence 0/0.
    expect_lines(r.out, {failed("lost", "nocand", "cands 0 crc-rejects 0 sha-rejects 0"), any, any,
                         any, any, "  blocks 1/2 failed",
                         failed("plain", "crc", "cands 1 crc-rejects 1 sha-rejects 0"), any, any,
                         any, any, "  blocks 0/0 failed", recovered("fine", 0, "1", "0"),
                         "  L0: {t} trials 0 split 0 codewords 0", any, any, any,
                         "  blocks 0/2 failed", summary(1, 1, 0, 0, 0, 2, 0)});
    EXPECT_FALSE(fs::exists(s / "out/lost"));
    EXPECT_FALSE(fs::exists(s / "out/plain"));
    // The intact entry comes last, so it proves that two failures before it did not stop the run.
    EXPECT_TRUE(fs::exists(s / "out/fine"));
}

TEST(RepairCmd, BudgetThatRunsOutIsReported) {
    scratch_dir s;
    entry_fixture e = small(30);
    // Two errors beyond t need L2, so the entry cannot be finished by L1 before the budget of a
    // microsecond is noticed.
    e.damage(1, kT + 2);
    ASSERT_TRUE(write_ulvr(s / "a.ulvar", {file_entry("slow", e)}));
    const run_result r =
        run_ulvar(s.path, {"-r", "-v", "--time-budget", "0.000001", "a.ulvar", "out"});
    EXPECT_EQ(r.status, 3);
    const std::string any = "  L{n}: {t} trials {n} split {n} codewords {n}";
    // How far L1 gets depends on the machine, so its numbers are open. L2 is matched literally:
    // after the budget is gone it must not have started.
    expect_lines(r.out,
                 {failed("slow", "budget", "cands {n} crc-rejects {n} sha-rejects 0"), any, any,
                  "  L2: 0.000s trials 0 split 0 codewords 0", any,
                  "  blocks 1/2 failed (partial: budget hit)", summary(0, 0, 0, 0, 0, 1, 0)});
}

TEST(RepairCmd, LegacyArchivesGoThroughTheReedSolomonLayer) {
    scratch_dir s;
    legacy_entry fixed = make_legacy("fixed", small(40), 2);
    // Five wrong bytes at 10, 39, 68, 97 and 126. Level 2 has 16 parity bytes and corrects up to
    // 8, so the BCH layer below gets clean data.
    for (int i = 0; i < 5; ++i) fixed.stored[size_t(10 + i * 29)] ^= 0x5A;
    legacy_entry broken = make_legacy("broken", small(41), 1);  // 8 parity bytes: 4 fixable
    for (int i = 0; i < 6; ++i) broken.stored[size_t(3 + i * 19)] ^= 0x77;
    legacy_entry clean = make_legacy("clean", make_entry(text(3000), 0, 6), 3);
    ASSERT_TRUE(write_oxta(s / "old.oxta", {fixed, broken, clean}));
    const run_result r = run_ulvar(s.path, {"-r", "old.oxta", "out"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // The symbol count is added only when the outer layer corrected something, so "clean" has no
    // suffix. For "broken" the outer layer fails first and no candidate is ever formed.
    expect_lines(r.out, {recovered("fixed", 0, "1", "0", " (RS corrected 5 symbols)"),
                         failed("broken", "rs", "cands 0 crc-rejects 0 sha-rejects 0"),
                         recovered("clean", 0, "1", "0"), summary(2, 2, 0, 0, 0, 1, 0)});
    EXPECT_EQ(slurp(s / "out/fixed"), as_string(fixed.e.raw));
    EXPECT_EQ(slurp(s / "out/clean"), as_string(clean.e.raw));
    EXPECT_FALSE(fs::exists(s / "out/broken"));
}

TEST(RepairCmd, LegacyDirectoriesAndBchDamageBelowTheLayer) {
    scratch_dir s;
    entry_fixture e = small(42);
    e.damage(1, kT + 1);
    const legacy_entry l = make_legacy("d/x", std::move(e), 0);
    ulvar_test::file_ptr f(std::fopen((s / "old.oxta").c_str(), "wb"));
    ASSERT_NE(f, nullptr);
    oxta_write_global_header(f.get(), 2, 1);
    ASSERT_EQ(oxta_write_dir_entry(f.get(), "d/", 6, 0750, 0), 0);
    f.reset();
    {
        // Append the file entry and the end marker with the shared writer.
        ASSERT_TRUE(write_oxta(s / "tail.oxta", {l}));
        const std::string tail = slurp(s / "tail.oxta");
        std::ofstream out(s / "old.oxta", std::ios::binary | std::ios::app);
        out << tail.substr(16);
    }
    const run_result r = run_ulvar(s.path, {"-r", "old.oxta", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_lines(
        r.out, {recovered("d/x", 1, "{n}", std::to_string(kT + 1)), summary(1, 0, 1, 0, 0, 0, 1)});
    EXPECT_EQ(mode_of(s / "out/d"), 0750u);
    EXPECT_EQ(slurp(s / "out/d/x"), as_string(l.e.raw));
}

TEST(RepairCmd, FilesThatAreNoArchivesAreRefusedBeforeAnythingIsCreated) {
    scratch_dir s;
    ASSERT_TRUE(write_ulvr(s / "good.ulvar", {file_entry("f", small(50))}));
    const std::string good = slurp(s / "good.ulvar");
    std::string oxta_v2 = "OXTA";
    // The explicit length keeps the zero bytes; built from the bare literal, the string would end
    // at the first one. Together with the magic this makes 18 bytes, a whole empty archive with a
    // version that is refused.
    oxta_v2 += std::string("\x02\0\0\0\0\0\0\0\0\0\0\0\0\0", 14);
    struct tcase {
        const char* name;
        std::string bytes;
        int status;
        std::string err;
    } cases[] = {
        {"empty", "", 3, "ulvar: x is too short to be an archive\n"},
        {"three bytes", "ULV", 3, "ulvar: x is too short to be an archive\n"},
        {"other magic", good.substr(0, 0) + "PK\x03\x04" + good.substr(4), 3,
         "ulvar: x is not an ULVR or OXTA archive\n"},
        {"legacy version 2", oxta_v2, 3, "ulvar: x is not an oxta archive (bad magic/version)\n"},
        {"magic off by two bits, nothing readable after it", "ULVS" + std::string(100, 'x'), 3,
         "ulvar: x is not an ulvar archive (bad magic/version)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope closes the stream, so the data is written out before the program
            // opens the file.
            std::ofstream out(s / "x", std::ios::binary | std::ios::trunc);
            out << c.bytes;
        }
        const run_result r = run_ulvar(s.path, {"-r", "x", "out"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // The output directory must not appear at all: the archive is judged before anything is
        // created.
        EXPECT_FALSE(fs::exists(s / "out"));
    }
    const run_result r = run_ulvar(s.path, {"-r", "missing", "out"});
    // A file that cannot be opened gives status 2, while one that opens but is no archive gives 3.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: cannot open missing: No such file or directory\n");
}

// Damage outside the entries' data costs only the entries it really
// destroyed, in both formats: every other entry comes back byte-identical,
// the damage is told on stderr and the status is 3.
TEST(RepairCmd, DamageOutsideTheDataCostsOnlyWhatIsGone) {
    scratch_dir s;
    const bytes ra = noise(300, 5), rb = noise(500, 7), rc = noise(400, 9);
    // Protected and unprotected entries are mixed. c has no code and stands last, so a cut at the
    // end destroys it for good.
    const std::vector<archive_entry> current = {file_entry("a", make_entry(ra, 0x3a)),
                                                file_entry("b", make_entry(rb, 0x3a)),
                                                file_entry("c", make_entry(rc, 0))};
    const std::vector<legacy_entry> legacy = {make_legacy("a", make_entry(ra, 0x3a), 1),
                                              make_legacy("b", make_entry(rb, 0x3a), 2),
                                              make_legacy("c", make_entry(rc, 0), 0)};
    ASSERT_TRUE(write_ulvr(s / "cur", current));
    ASSERT_TRUE(write_oxta(s / "old", legacy));
    // An archive holding only the first entry ends in a 2-byte marker at the very place where b's
    // header starts in the full one. Its size minus 2 is therefore that offset, whatever the
    // layers add to the stored length.
    ASSERT_TRUE(write_ulvr(s / "cur1", {current[0]}));
    ASSERT_TRUE(write_oxta(s / "old1", {legacy[0]}));

    struct format {
        const char* name;
        std::string bytes;
        size_t second;  // offset of entry b's header
        size_t header;  // fixed header bytes
    };
    const format formats[] = {
        {"ULVR", slurp(s / "cur"), slurp(s / "cur1").size() - 2, 80},
        {"OXTA", slurp(s / "old"), slurp(s / "old1").size() - 2, 82},
    };
    using damage = std::string (*)(std::string, const format&);
    struct tcase {
        const char* name;
        // A plain function pointer: the lambdas capture nothing and get the layout as an argument,
        // so one damage serves both formats.
        damage hurt;
        std::vector<const char*> back;  // entries recovered
        const char* told;               // a part of the stderr text
    };
    const tcase cases[] = {
        {"one bit in b's header",
         [](std::string a, const format& f) { a[f.second + 20] ^= 0x10; return a; },
         {"a", "b", "c"}, "corrected (1 bit flipped)"},
        {"two bits in b's header, path length and CRC",
         [](std::string a, const format& f) {
             // The path length 1 becomes 0, which looks like an end marker, so the scan must not
             // simply stop here. The second flip hits the last byte of the header's CRC.
             a[f.second] ^= 0x01;
             a[f.second + f.header - 1] ^= 0x80;
             return a;
         },
         {"a", "b", "c"}, "corrected (2 bits flipped)"},
        {"b's header wiped",
         [](std::string a, const format& f) {
             // Overwrites bytes 10 to 49 of the header, far more than flipped bits can account
             // for. b's data is still there, but nothing describes it any more.
             for (size_t i = 0; i < 40; ++i) a[f.second + 10 + i] = char(0xA5);
             return a;
         },
         {"a", "c"}, "no readable entry header at offset"},
        {"tail cut inside c",
         [](std::string a, const format&) { return a.substr(0, a.size() - 100); },
         {"a", "b"}, "claims more data than the file holds"},
        {"trailing junk",
         [](std::string a, const format&) { return a + std::string(4096, 'j'); },
         {"a", "b", "c"}, "bytes after the end marker"},
        {"magic bit", [](std::string a, const format&) { a[2] ^= 0x04; return a; },
         {"a", "b", "c"}, "damaged archive header (magic or version)"},
        {"version bit", [](std::string a, const format&) { a[4] ^= 0x40; return a; },
         {"a", "b", "c"}, "damaged archive header (magic or version)"},
    };
    const std::map<std::string, bytes> raw = {{"a", ra}, {"b", rb}, {"c", rc}};
    for (const format& f : formats) {
        for (const tcase& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            // Files left by the case before would satisfy the content checks even if this run
            // wrote nothing.
            fs::remove_all(s / "out");
            {
                std::ofstream out(s / "x", std::ios::binary | std::ios::trunc);
                out << c.hurt(f.bytes, f);
            }
            const run_result r = run_ulvar(s.path, {"-r", "x", "out"});
            EXPECT_EQ(r.status, 3);
            // Only a typical part of the message is looked for, because the full text contains
            // offsets that differ between the formats.
            EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
            std::vector<std::string> patterns;
            for (const char* name : c.back) {
                patterns.push_back(recovered(name, 0, "1", "0"));
                EXPECT_EQ(slurp(s / "out" / name), as_string(raw.at(name))) << name;
            }
            const int n = int(c.back.size());
            // The failed count stays 0 even where b or c is lost: an entry whose header or data is
            // gone is not counted as tried. The status of 3 comes from the damage itself.
            patterns.push_back(summary(n, n, 0, 0, 0, 0, 0));
            expect_lines(r.out, patterns);
        }
    }
}

TEST(RepairCmd, EntryFilterSelectsOneStoredPath) {
    scratch_dir s;
    ASSERT_TRUE(write_ulvr(s / "a.ulvar", {dir_entry("d/", 0755), file_entry("d/one", small(60)),
                                           file_entry("d/two", small(61))}));
    run_result r = run_ulvar(s.path, {"-r", "--entry", "d/two", "a.ulvar", "out"});
    EXPECT_EQ(r.status, 0);
    // With a filter the directory entry is not counted either, though d still exists in the output
    // as the parent of the selected file.
    expect_lines(r.out, {recovered("d/two", 0, "1", "0"), summary(1, 1, 0, 0, 0, 0, 0)});
    EXPECT_TRUE(fs::exists(s / "out/d/two"));
    EXPECT_FALSE(fs::exists(s / "out/d/one"));

    // No match (a directory prefix is not a match): only the summary.
    r = run_ulvar(s.path, {"-r", "--entry=d", "a.ulvar", "out2"});
    // Selecting nothing is not an error, and the output directory is created all the same.
    EXPECT_EQ(r.status, 0);
    expect_lines(r.out, {summary(0, 0, 0, 0, 0, 0, 0)});
    EXPECT_TRUE(fs::is_directory(s / "out2"));
    EXPECT_TRUE(fs::is_empty(s / "out2"));
}

TEST(RepairCmd, OutputDirectoryChoices) {
    scratch_dir s;
    ASSERT_TRUE(write_ulvr(s / "a.ulvar", {file_entry("f", small(70))}));
    // Default ./repaired, -o, and the second positional winning over -o.
    EXPECT_EQ(run_ulvar(s.path, {"-r", "a.ulvar"}).status, 0);
    EXPECT_TRUE(fs::exists(s / "repaired/f"));
    EXPECT_EQ(run_ulvar(s.path, {"-r", "-o", "viaopt/", "a.ulvar"}).status, 0);
    EXPECT_TRUE(fs::exists(s / "viaopt/f"));
    EXPECT_EQ(run_ulvar(s.path, {"-r", "-o", "viaopt2", "a.ulvar", "pos"}).status, 0);
    EXPECT_TRUE(fs::exists(s / "pos/f"));
    // The option that lost leaves no trace; its directory is not even created.
    EXPECT_FALSE(fs::exists(s / "viaopt2"));

    // An output directory that is a file, or an empty name (which would put
    // the files at the root).
    { std::ofstream(s / "plainfile") << "x"; }
    run_result r = run_ulvar(s.path, {"-r", "a.ulvar", "plainfile"});
    // Status 2 stands for trouble with the output side, unlike the 3 for a damaged archive.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: cannot create output directory plainfile: Not a directory\n");
    EXPECT_EQ(r.out, "");
    r = run_ulvar(s.path, {"-r", "a.ulvar", ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: cannot create output directory : No such file or directory\n");
}

TEST(RepairCmd, LinksInTheOutputTreeAreNeverFollowed) {
    scratch_dir s;
    // Both link targets lie outside the output tree, so anything that followed a link would change
    // them visibly.
    fs::create_directories(s / "elsewhere");
    { std::ofstream(s / "victim") << "keep"; }
    fs::create_directories(s / "out");
    fs::create_directory_symlink(s / "elsewhere", s / "out/sub");
    fs::create_symlink(s / "victim", s / "out/g");
    ASSERT_TRUE(write_ulvr(
        s / "a.ulvar",
        {file_entry("sub/f", small(80)), file_entry("g", small(81)), file_entry("ok", small(82))}));
    // The output directory itself may be reached through a link.
    fs::create_directory_symlink(s / "out", s / "outlink");
    const run_result r = run_ulvar(s.path, {"-r", "a.ulvar", "outlink"});
    EXPECT_EQ(r.status, 2);
    // sub/f is reported twice, first for its parent directory and then for the file itself; g has
    // no parent to create and is reported once.
    EXPECT_EQ(r.err,
              "ulvar: cannot create outlink/sub: Too many levels of symbolic links\n"
              "ulvar: cannot write outlink/sub/f: Too many levels of symbolic links\n"
              "ulvar: cannot write outlink/g: Too many levels of symbolic links\n");
    // An entry that could not be written counts neither as recovered nor as failed, so only "ok"
    // shows up. The status of 2 tells of the rest.
    expect_lines(r.out, {recovered("ok", 0, "1", "0"), summary(1, 1, 0, 0, 0, 0, 0)});
    EXPECT_TRUE(fs::is_empty(s / "elsewhere"));
    EXPECT_EQ(slurp(s / "victim"), "keep");
    EXPECT_TRUE(fs::exists(s / "out/ok"));
}

TEST(RepairCmd, WriteFailuresAndSizeMismatchesSetTheirStatus) {
    scratch_dir s;
    // A directory where the file should go makes the write fail whatever the user's rights are.
    fs::create_directories(s / "out/taken");
    archive_entry lying = file_entry("lying", small(90));
    // The data is intact and 129 bytes long but the header now says 130, so only the final size
    // comparison can object.
    lying.raw_size += 1;
    entry_fixture lost = small(91);
    lost.damage(1, kT + 4);
    ASSERT_TRUE(write_ulvr(s / "w.ulvar", {file_entry("taken", small(92))}));
    ASSERT_TRUE(
        write_ulvr(s / "wf.ulvar", {file_entry("taken", small(92)), file_entry("lost", lost)}));
    ASSERT_TRUE(write_ulvr(s / "m.ulvar", {lying}));

    run_result r = run_ulvar(s.path, {"-r", "w.ulvar", "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: cannot write out/taken: Is a directory\n");
    expect_lines(r.out, {summary(0, 0, 0, 0, 0, 0, 0)});

    // A write failure (2) and a lost entry (3) in one run: the lost entry decides the status.
    r = run_ulvar(s.path, {"-r", "--level", "0", "wf.ulvar", "out"});
    EXPECT_EQ(r.status, 3);
    expect_lines(r.out, {failed("lost", "nocand", "cands 0 crc-rejects 0 sha-rejects 0"),
                         summary(0, 0, 0, 0, 0, 1, 0)});

    r = run_ulvar(s.path, {"-r", "m.ulvar", "out"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ulvar: lying: size mismatch after repair (got 129, expected 130)\n");
    // The entry is counted as failed without a FAILED line; the message on stderr takes its place.
    expect_lines(r.out, {summary(0, 0, 0, 0, 0, 1, 0)});
    EXPECT_FALSE(fs::exists(s / "out/lying"));

    // A compressed blob that inflates past the header's raw_size is corrupt:
    // decompression stops at the limit instead of holding whatever the
    // stream would produce.
    archive_entry bomb = file_entry("bomb", make_entry(bytes(1 << 20, 'z'), kCode, 6));
    // Makes sure that the megabyte of one letter did shrink to almost nothing. Otherwise the limit
    // would not be put to the test.
    ASSERT_LT(bomb.blob_size, 4096u);
    bomb.raw_size = 1000;
    ASSERT_TRUE(write_ulvr(s / "b.ulvar", {bomb}));
    r = run_ulvar(s.path, {"-r", "--level", "0", "b.ulvar", "out"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    // The blob itself is undamaged, so its CRC passes. Stopping at 1000 bytes then shows up as a
    // rejected hash, not as a crash or a message.
    expect_lines(r.out, {failed("bomb", "sha", "cands 1 crc-rejects 0 sha-rejects 1"),
                         summary(0, 0, 0, 0, 0, 1, 0)});
    EXPECT_FALSE(fs::exists(s / "out/bomb"));
}

// An archive as `ulvar -c` writes it, damaged beyond t in one block of one
// entry, comes back whole.
TEST(RepairCmd, ArchiveWrittenByCreateIsRepaired) {
    scratch_dir s;
    const bytes data = noise(129, 100);  // incompressible: stored, 2 blocks of code 11
    fs::create_directories(s / "tree/sub");
    { std::ofstream(s / "tree/sub/a.bin", std::ios::binary) << as_string(data); }
    { std::ofstream(s / "tree/b.txt") << "hello\n"; }
    ASSERT_EQ(run_ulvar(s.path, {"-c", "--recovery=0", "poly=000b", "tree"}).status, 0);

    // Find the entry with our own knowledge of the layout: header, path,
    // then the stored data; block 1 starts after block 0's 117 + 10 bytes.
    scan_list list{};
    int version = 0;
    uint32_t count = 0;
    uint64_t end = 0, marker = 0;
    ASSERT_EQ(scan_archive((s / "tree.ulvar").c_str(), &version, &count, &end, &list, &marker), 0);
    uint64_t at = 0;
    for (size_t i = 0; i < list.count; ++i)
        if (std::string(list.items[i].path) == "tree/sub/a.bin")
            at = list.items[i].offset + 80 + std::strlen(list.items[i].path);
    scan_list_free(&list);
    ASSERT_NE(at, 0u);
    std::string archive = slurp(s / "tree.ulvar");
    entry_fixture model = make_entry(data, kCode);
    ASSERT_EQ(archive.substr(size_t(at), model.stored.size()), as_string(model.stored));
    const auto pos = model.damage(1, kT + 1);
    ASSERT_FALSE(model.block_decodes(1));
    archive.replace(size_t(at), model.stored.size(), as_string(model.stored));
    { std::ofstream(s / "tree.ulvar", std::ios::binary | std::ios::trunc) << archive; }

    const run_result r = run_ulvar(s.path, {"-r", "tree.ulvar"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_lines(r.out, {recovered("tree/b.txt", 0, "1", "0"),
                         recovered("tree/sub/a.bin", 1, "{n}", std::to_string(kT + 1)),
                         summary(2, 1, 1, 0, 0, 0, 2)});
    EXPECT_EQ(slurp(s / "repaired/tree/sub/a.bin"), as_string(data));
    EXPECT_EQ(slurp(s / "repaired/tree/b.txt"), "hello\n");
}

TEST(RepairCmd, MkdirPStripsSlashesAndStopsAtNonDirectories) {
    scratch_dir s;
    EXPECT_EQ(ulvar_repair::mkdir_p((s.path.string() + "/a/b/c///").c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_directory(s / "a/b/c"));
    // An existing directory counts as success and keeps its mode: 0700 is asked for, 0755 stays.
    EXPECT_EQ(ulvar_repair::mkdir_p((s / "a/b").c_str(), 0700), 0);  // exists: fine
    EXPECT_EQ(mode_of(s / "a/b"), 0755u);
    // For the helper an empty path means there is nothing to create. The command itself still
    // refuses an empty output name.
    EXPECT_EQ(ulvar_repair::mkdir_p("", 0755), 0);
    { std::ofstream(s / "a/file") << "x"; }
    // Cleared first, so that the ENOTDIR below must come from this call and not from an earlier
    // one.
    errno = 0;
    EXPECT_EQ(ulvar_repair::mkdir_p((s / "a/file/deeper").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(fs::exists(s / "a/file/deeper"));
}

// Where the stored data of the entry at `path` begins in an archive's bytes.
uint64_t data_offset(const std::string& archive, const std::string& path) {
    for (const archive_entry& e : fixture::parse_archive(archive).entries)
        if (e.path == path) return e.offset + 80 + e.path.size();
    return 0;
}

// The names directly in dir, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// An archive served by the FUSE file system of tests/fuse, which fails
// every read touching one of the given ranges with EIO, as a disk fails an
// unreadable sector.  up() is false where FUSE cannot be mounted.
class eio_mount {
  public:
    eio_mount(const fs::path& backing, const fs::path& mnt, const std::vector<std::string>& ranges) : mnt_(mnt) {
#ifdef ULVAR_EIO_FS
        fs::create_directory(mnt);
        if (access("/dev/fuse", R_OK | W_OK) != 0) return;
        std::vector<std::string> args{backing.string(), mnt.string()};
        args.insert(args.end(), ranges.begin(), ranges.end());
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            ulvar_test::exec_program(ULVAR_EIO_FS, "eio_fs", args);
        }
        for (int i = 0; i < 100 && pid_ > 0 && !up_; ++i) {
            up_ = fs::exists(served());
            if (!up_) usleep(50000);
        }
#else
        (void)backing, (void)ranges;
#endif
    }
    ~eio_mount() {
        if (up_) {
            ulvar_test::run_spec um;
            um.exe = "/usr/bin/fusermount3";
            um.argv0 = "fusermount3";
            um.args = {"-u", mnt_.string()};
            ulvar_test::run(um);
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int ws = 0;
            waitpid(pid_, &ws, 0);
        }
    }
    eio_mount(const eio_mount&) = delete;
    eio_mount& operator=(const eio_mount&) = delete;
    bool up() const { return up_; }
    fs::path served() const { return mnt_ / "archive.ulvar"; }

  private:
    fs::path mnt_;
    pid_t pid_ = -1;
    bool up_ = false;
};

// Unreadable sectors inside one entry's data, without a recovery record:
// the kernel's EIO through FUSE.  -r reads around them as -d does: the
// range is told, its bytes go to the decoders as zeros (here far beyond
// BCH, so the entry fails), and the walk goes on, so -r recovers every file
// -d extracts.  A small entry (read whole) and a big one (checked on its
// way from the file) take different paths to the same outcome.
TEST(RepairCmd, UnreadableSectorsAreReadAroundAndTheWalkGoesOn) {
#ifndef ULVAR_EIO_FS
    GTEST_SKIP() << "built without libfuse3";
#else
    struct walk_case {
        const char* what;
        size_t damaged_size;  // of five/x2; the other files are 64 KiB
    } cases[] = {
        {"8 KiB unreadable in a small entry", 64 << 10},
        {"8 KiB unreadable in a big entry", (4 << 20) + (256 << 10)},
    };
    bool mounted = false;
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir s;
        std::vector<archive_entry> entries{dir_entry("five/")};
        std::map<std::string, bytes> data;
        for (int i = 1; i <= 4; ++i) {
            const std::string name = "five/x" + std::to_string(i);
            data[name] = noise(i == 2 ? c.damaged_size : 64 << 10, uint32_t(40 + i));
            entries.push_back(file_entry(name, make_entry(data[name], kCode)));
        }
        ASSERT_TRUE(write_ulvr(s / "a.ulvar", entries));
        // 8 KiB on 4 KiB boundaries, 16 KiB into x2's stored data.
        const uint64_t at = data_offset(slurp(s / "a.ulvar"), "five/x2");
        ASSERT_NE(at, 0u);
        const uint64_t from = (at + (16 << 10) + 4095) / 4096 * 4096;
        const std::string told = "ulvar: five/x2: cannot read bytes " + std::to_string(from) + ".." +
                                 std::to_string(from + 8191) + " of the archive: Input/output error\n";
        eio_mount m(s / "a.ulvar", s / "mnt", {std::to_string(from) + ":8192"});
        if (!m.up()) continue;
        mounted = true;

        const run_result d = run_ulvar(s.path, {"-d", m.served().string(), "d"});
        EXPECT_EQ(d.status, 3);
        EXPECT_EQ(d.out, "  five/ (dir)\n  five/x1 OK\n  five/x3 OK\n  five/x4 OK\n");
        EXPECT_EQ(d.err, told + "ulvar: five/x2: corrupt or unrecoverable data\n");

        // L0 only: a search of 8 KiB of zeros could only spend the budget.
        const run_result r = run_ulvar(s.path, {"-r", "--level", "0", "-o", "r", m.served().string()});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, told);
        expect_lines(r.out, {recovered("five/x1", 0, "1", "0"),
                             failed("five/x2", "nocand", "cands 0 crc-rejects 0 sha-rejects 0"),
                             recovered("five/x3", 0, "1", "0"), recovered("five/x4", 0, "1", "0"),
                             summary(3, 3, 0, 0, 0, 1, 1)});
        EXPECT_EQ(names_in(s / "d/five"), names_in(s / "r/five"));
        for (const char* name : {"five/x1", "five/x3", "five/x4"}) {
            EXPECT_TRUE(slurp(s / "d" / name) == as_string(data[name])) << name;
            EXPECT_TRUE(slurp(s / "r" / name) == as_string(data[name])) << name;
        }
    }
    if (!mounted) GTEST_SKIP() << "FUSE could not be mounted here";
#endif
}

// An lzip stream of n zero bytes (lzlib's fastest encoder, fed in pieces so
// that neither side is ever held whole) and the SHA-256 of what it holds.
std::string zeros_stream(uint64_t n, uint8_t sha256[32]) {
    std::string out;
    LZ_Encoder* enc = LZ_compress_open(65535, 16, UINT64_MAX);
    if (!enc) return out;
    const std::string zeros(1u << 20, '\0');
    ulvar_sha256_ctx sha;
    ulvar_sha256_init(&sha);
    uint8_t piece[65536];
    for (uint64_t fed = 0;;) {
        if (fed < n) {
            const int room = std::max(LZ_compress_write_size(enc), 0);
            const int want = int(std::min<uint64_t>({uint64_t(room), n - fed, zeros.size()}));
            const int took = want > 0 ? LZ_compress_write(enc, reinterpret_cast<const uint8_t*>(zeros.data()), want) : 0;
            if (took < 0) break;
            ulvar_sha256_update(&sha, zeros.data(), uint64_t(took));
            fed += uint64_t(took);
        } else {
            LZ_compress_finish(enc);
        }
        const int got = LZ_compress_read(enc, piece, sizeof piece);
        if (got < 0) break;
        out.append(reinterpret_cast<char*>(piece), size_t(got));
        if (LZ_compress_finished(enc) == 1) break;
    }
    LZ_compress_close(enc);
    ulvar_sha256_final(&sha, sha256);
    return out;
}

// A small lzip member that inflates to 96 MiB under a header claiming
// 2^64 - 1 bytes, so no size bound stops it, repaired with less memory than
// its data: whatever the header's digest says, -r takes it to its real end
// without holding it, writes nothing for it, leaves no spool behind and
// repairs the entry after it.  (The address-space limit does not apply
// under AddressSanitizer, which then only checks the results.)
TEST(RepairCmd, DecompressionBombIsRepairedInBoundedMemory) {
    const uint64_t bomb_size = 96u << 20;
    uint8_t digest[32];
    const std::string blob = zeros_stream(bomb_size, digest);
    ASSERT_GT(blob.size(), 0u);
    ASSERT_LT(blob.size(), 1u << 20);
    struct bomb_case {
        const char* what;
        bool true_digest;
        std::string err, line;
    } cases[] = {
        {"the digest of its data", true,
         "ulvar: bomb: size mismatch after repair (got " + std::to_string(bomb_size) +
             ", expected 18446744073709551615)\n",
         ""},
        {"a digest of other data", false, "", failed("bomb", "sha", "cands 1 crc-rejects 0 sha-rejects 1")},
    };
    for (const bomb_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir s;
        archive_entry bomb = fixture::plain_file("bomb", blob);
        bomb.level = 1;
        bomb.raw_size = ~uint64_t{0};
        bomb.sha256.assign(reinterpret_cast<const char*>(digest), 32);
        if (!c.true_digest) bomb.sha256[0] ^= 1;
        ASSERT_TRUE(write_ulvr(s / "b.ulvar", {bomb, fixture::plain_file("z", "after the bomb")}));
        ulvar_test::run_spec spec;
        spec.args = {"-r", "b.ulvar", "out"};
        spec.cwd = s.path;
        spec.cpu_seconds = 60;
        spec.address_space = 64l << 20;
        const run_result r = ulvar_test::run(spec);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> lines{recovered("z", 0, "1", "0"), summary(1, 1, 0, 0, 0, 1, 0)};
        if (!c.line.empty()) lines.insert(lines.begin(), c.line);
        expect_lines(r.out, lines);
        EXPECT_EQ(slurp(s / "out/z"), "after the bomb");
        EXPECT_EQ(names_in(s / "out"), std::vector<std::string>{"z"});
    }
}

// A big entry that its check on the way from the file cannot accept (one
// block beyond t) goes to the engine, and what the engine recovers is
// written from the accepted blob to the spool: the data comes out exact,
// compressed (the engine only hashed it) or stored, in either format (a
// legacy entry is never checked on the way, but its data is not held
// either).
TEST(RepairCmd, BigEntriesRecoveredByTheEngineComeOutWhole) {
    struct big_case {
        const char* what;
        bytes raw;
        int level;
        bool legacy;
    } cases[] = {
        {"compressed, 6 MiB of text", text(6u << 20), 6, false},
        {"stored, 4.25 MiB of noise", noise((4u << 20) + (256u << 10), 77), 0, false},
        {"legacy, compressed, 6 MiB of text", text(6u << 20), 6, true},
    };
    for (const big_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir s;
        entry_fixture e = make_entry(c.raw, kCode, c.level);
        ASSERT_FALSE(e.damage_beyond(1, kT + 1).empty());
        if (c.legacy)
            ASSERT_TRUE(write_oxta(s / "g.ulvar", {make_legacy("big", e, 1), make_legacy("after", small(5), 1)}));
        else
            ASSERT_TRUE(write_ulvr(s / "g.ulvar", {file_entry("big", e), file_entry("after", small(5))}));
        const run_result r = run_ulvar(s.path, {"-r", "--level", "1", "g.ulvar", "out"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_lines(r.out, {recovered("big", 1, "{n}", std::to_string(kT + 1)), recovered("after", 0, "1", "0"),
                             summary(2, 1, 1, 0, 0, 0, 0)});
        EXPECT_TRUE(slurp(s / "out/big") == as_string(c.raw));
        EXPECT_EQ(names_in(s / "out"), (std::vector<std::string>{"after", "big"}));
    }
}

}  // namespace
