// SPDX-License-Identifier: BSD-2-Clause
// The index after the end marker, through the command: every bit of every
// header and path flipped, in every mode; --no-index pinned to the plain
// format's bytes; damage to the trailer itself; append keeping the index
// current; a destroyed header recovered.
//
// ULVAR_TEST_BINARY, when set, runs these tests against another build of
// the program (how they were checked to fail without the index).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli/extract.h"
#include "cli/views.h"
#include "core/sha256.h"
#include "core/workers.h"
#include "core/base.h"
#include "core/selectors.h"
#include "repair/repair_cmd.h"
#include "tests/cli/test_create_support.h"

namespace {

using namespace create_test;
using ulvar_test::tree_of;
using ulvar_test::without_times;

run_result ulvar(const fs::path& cwd, std::vector<std::string> args) {
    ulvar_test::run_spec spec;
    if (const char* other = std::getenv("ULVAR_TEST_BINARY")) {
        // A build from before the index writes the plain format and does
        // not know the option.
        spec.exe = other;
        args.erase(std::remove(args.begin(), args.end(), "--no-index"), args.end());
    }
    spec.args = std::move(args);
    spec.cwd = cwd;
    spec.cpu_seconds = 20;
    return ulvar_test::run(spec);
}

std::string hex_sha(const std::string& b) {
    uint8_t d[32];
    ulvar_sha256(b.data(), b.size(), d);
    std::string s;
    char x[3];
    for (uint8_t c : d) {
        std::snprintf(x, sizeof x, "%02x", c);
        s += x;
    }
    return s;
}

void set_mtime(const fs::path& p, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0) << p;
}

// ---------------------------------------------------------------------------
// Every header and path bit, one at a time.

struct flip_fixture {
    scratch_dir d;
    std::string pristine, plain;  // with the index, and --no-index
    std::vector<fixture::raw_entry> entries;
    std::map<std::string, run_result> want;  // pristine output by mode

    flip_fixture() {
        fs::create_directories(d.path / "d");
        spit(d.path / "d" / "a", "alpha alpha alpha alpha\n");
        spit(d.path / "d" / "c", "gamma\n");
        EXPECT_EQ(ulvar(d.path, {"-c", "--recovery=0", "d", "x.ulvar"}).status, 0);
        EXPECT_EQ(ulvar(d.path, {"-c", "--recovery=0", "--no-index", "d", "p.ulvar"}).status, 0);
        pristine = slurp(d.path / "x.ulvar");
        plain = slurp(d.path / "p.ulvar");
        entries = fixture::parse_archive(pristine).entries;
    }
};

const char* const kModes[] = {"-t", "-d", "-r", "-l", "-i", "-tr"};

// Runs one mode on archive name in the fixture's directory; for -d and -r
// the tree written is returned in tree.
run_result run_mode(const fs::path& dir, const std::string& mode, const std::string& name,
                    std::map<std::string, std::string>* tree) {
    std::error_code ec;
    fs::remove_all(dir / "out", ec);
    run_result r;
    if (mode == "-d")
        r = ulvar(dir, {"-d", "-y", name, "out"});
    else if (mode == "-r")
        r = ulvar(dir, {"-r", name, "out"});
    else
        r = ulvar(dir, {mode, name});
    if (tree) *tree = tree_of(dir / "out");
    return r;
}

// The same mode through the command layer's entry points, called in this
// process with what the program's option scan makes of run_mode's
// arguments, from inside dir (the messages name the archive as given).
// The flip table checks every bit this way and starts the program only for
// a sample, which keeps what the program itself prints covered.
run_result run_mode_here(const fs::path& dir, const std::string& mode, const std::string& name,
                         std::map<std::string, std::string>* tree) {
    std::error_code ec;
    fs::remove_all(dir / "out", ec);
    const fs::path back = fs::current_path();
    fs::current_path(dir);
    const date_filter all{-1, -1, 0};
    const extract_report report{0, 0};
    const char* a = name.c_str();
    // Two workers, not one per core: starting a dozen threads for each of
    // thousands of runs would cost more than the runs.  The output is the
    // same for every count; the forked sample runs with the default.
    const int threads = ulvar_threads();
    ulvar_set_threads(2);
    run_result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (mode == "-t")
        r.status = cmd_extract(a, nullptr, OVERWRITE_ASK, 0, nullptr, 0, &all, &report);
    else if (mode == "-d")
        r.status = cmd_extract(a, "out", OVERWRITE_FORCE, 1, nullptr, 0, &all, &report);
    else if (mode == "-r")
        r.status = repair_archive(ulvar_progname, a, "out", 3, nullptr, 0, 120.0);
    else if (mode == "-l")
        r.status = cmd_list(a, nullptr, 0, &all);
    else if (mode == "-i")
        r.status = cmd_inspect(a, nullptr, 0, &all);
    else if (mode == "-tr")
        r.status = cmd_tree(a, nullptr, 0, &all);
    else
        ADD_FAILURE() << "no entry point for " << mode;
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    ulvar_set_threads(threads);
    fs::current_path(back);
    if (tree) *tree = tree_of(dir / "out");
    return r;
}

// Whether bit b of an entry's header and path (bits in all) is also run
// through the program: the first and last bit of the header, one inside
// it, and the first and last bit of the path.  Every bit when the tests
// run against another build, which only the program can reach.
bool forked_sample(size_t b, size_t bits) {
    if (std::getenv("ULVAR_TEST_BINARY")) return true;
    return b == 0 || b == 8 * 8 + 5 || b == 80 * 8 - 1 || b == 80 * 8 || b == bits - 1;
}

class IndexFlips : public ::testing::TestWithParam<const char*> {};

// With the index, a flipped bit anywhere in an entry's 80 header bytes or
// its path is corrected and reported by entry: every mode names the entry
// restored from the index and ends with status 3; the views, which list
// from the index, show exactly what they show for the intact archive, and
// -d, -r write every file under its right name with its right bytes.
// None is silent.  Every bit is checked in process, a sample of them in
// the program too, and the two agree on the intact archive.
TEST_P(IndexFlips, EveryHeaderAndPathBitIsCorrectedOrReportedByEntry) {
    const std::string mode = GetParam();
    const bool in_process = !std::getenv("ULVAR_TEST_BINARY");
    flip_fixture fx;
    ASSERT_EQ(fx.entries.size(), 3u);
    std::map<std::string, std::string> want_tree;
    spit(fx.d.path / "y.ulvar", fx.pristine);
    const run_result want = run_mode(fx.d.path, mode, "y.ulvar", &want_tree);
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_EQ(want.err, "");
    const bool writes = mode == "-d" || mode == "-r";
    if (writes) {
        ASSERT_EQ(want_tree.size(), 3u);
    }
    if (in_process) {
        std::map<std::string, std::string> tree;
        const run_result here = run_mode_here(fx.d.path, mode, "y.ulvar", &tree);
        ASSERT_EQ(here.status, want.status);
        ASSERT_EQ(here.err, want.err);
        ASSERT_EQ(without_times(here.out), without_times(want.out));
        ASSERT_EQ(tree, want_tree);
    }

    size_t flips = 0, forked = 0;
    for (size_t k = 0; k < fx.entries.size(); k++) {
        const auto& e = fx.entries[k];
        const size_t bits = (80 + e.path.size()) * 8;
        const std::string expect =
            "ulvar: y.ulvar: entry " + std::to_string(k + 1) + " (" + e.path + ") at offset " +
            std::to_string(e.offset) + ": damaged header or path, restored from the index\n";
        for (size_t b = 0; b < bits; b++, flips++) {
            spit(fx.d.path / "y.ulvar", fixture::flip_bit(fx.pristine, e.offset * 8 + b));
            auto check = [&](const run_result& r, const std::map<std::string, std::string>& tree,
                             const char* how) {
                const std::string where = e.path + " bit " + std::to_string(b) + how;
                EXPECT_EQ(r.status, 3) << where;
                EXPECT_EQ(r.err, expect) << where;
                if (mode == "-r")
                    EXPECT_EQ(without_times(r.out), without_times(want.out)) << where;
                else
                    EXPECT_EQ(r.out, want.out) << where;
                if (writes) {
                    EXPECT_EQ(tree, want_tree) << where;
                }
            };
            std::map<std::string, std::string> tree;
            if (in_process) check(run_mode_here(fx.d.path, mode, "y.ulvar", &tree), tree, " (in process)");
            if (forked_sample(b, bits)) {
                check(run_mode(fx.d.path, mode, "y.ulvar", &tree), tree, " (the program)");
                forked++;
            }
            if (::testing::Test::HasFailure()) return;  // one flip's story is enough
        }
    }
    EXPECT_EQ(flips, (3 * 80 + 2 + 3 + 3) * 8u);
    if (in_process) {
        EXPECT_EQ(forked, 3 * 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, IndexFlips, ::testing::ValuesIn(kModes),
                         [](const auto& info) {
                             std::string n = info.param + 1;
                             return n == "tr" ? std::string("tree") : n;
                         });

// ---------------------------------------------------------------------------
// --no-index writes the plain format, byte for byte.

// A tree of every kind of entry the writer makes: nested directories, an
// empty file, text that compresses, noise that does not, a file with
// set-id bits, a name with a space; every time and mode fixed.
void make_mixed_tree(const fs::path& root) {
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / "empty dir");
    spit(root / "a.txt", fixture::text(5000));
    spit(root / "empty", "");
    spit(root / "noise.bin", noise(70000, 9));
    spit(root / "sub" / "b.txt", fixture::text(300));
    spit(root / "sub" / "deeper" / "c d.txt", "tiny\n");
    spit(root / "sub" / "big.txt", fixture::text(600000));
    chmod((root / "noise.bin").c_str(), 04711);
    chmod((root / "sub" / "b.txt").c_str(), 0600);
    time_t t = 1700000000;
    for (const char* f : {"a.txt", "empty", "noise.bin", "sub/b.txt", "sub/deeper/c d.txt",
                          "sub/big.txt", "sub/deeper", "sub", "empty dir", ""})
        set_mtime(root / f, t += 3600);
    for (const char* dir : {"sub/deeper", "sub", "empty dir", ""})
        chmod((root / dir).c_str(), 0750);
}

// SHA-256 of the archives the program wrote before it had an index, for the
// tree above (made with the build of the commit before the index landed;
// the compressed ones again since entries smaller than the level's
// dictionary get the dictionary of their size class, which changes their
// members' headers and so their checksums and parity, and nothing else).
// Those programs put no limit on a BCH block, so the rows ask for one no
// blob reaches (--block=1024M); the last row is the default limit of today (32 KiB blocks
// for sub/big.txt's blob, the only one longer), which changes nothing else.
struct pinned {
    std::vector<std::string> create;  // -c options before the input
    const char* sha;
};

const pinned kPinned[] = {
    {{"-c", "--recovery=0", "--block=1024M"}, "005b47df3e79dcd61d0218ce4bd852f5de2aa7663996cfef2614517982c5b90e"},
    {{"-c", "--recovery=0", "--block=1024M", "-9", "-e", "6"},
     "68ef88253872b7c312e25a5d5982b54cbdfbd27393f69cd220b947773447de21"},
    {{"-c", "--recovery=0", "-0", "-e", "0"}, "6e5866d56f5ba895106b80c325ba55018871c81c385d09274b8230045e448e77"},
    {{"-c", "--recovery=0"}, "ff51a630baac9dfa3092bb0d33045623378581904ce308d9fb2f6674fcb94105"},
};

TEST(NoIndex, OutputIsByteIdenticalToThePlainFormat) {
    scratch_dir d;
    make_mixed_tree(d.path / "mixed");
    for (const auto& c : kPinned) {
        std::vector<std::string> a = c.create;
        a.insert(a.end(), {"--no-index", "-y", "mixed", "p.ulvar"});
        const run_result r = ulvar(d.path, a);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(hex_sha(slurp(d.path / "p.ulvar")), c.sha) << c.create.size();
    }
    // Append, in place and by rewrite, without the index.
    ASSERT_EQ(ulvar(d.path, {"-c", "--recovery=0", "--block=1024M", "--no-index", "-y", "mixed", "a.ulvar"}).status, 0);
    spit(d.path / "extra.txt", "one more\n");
    set_mtime(d.path / "extra.txt", 1600000000);
    ASSERT_EQ(ulvar(d.path, {"-a", "--recovery=0", "--block=1024M", "--no-index", "a.ulvar", "extra.txt"}).status, 0);
    EXPECT_EQ(hex_sha(slurp(d.path / "a.ulvar")), "bf8a9c4850c3acf1b229ddc2c5980f872f794a2c33203a68b0b1c21a2be4056a");
    spit(d.path / "extra.txt", "one more, changed\n");
    set_mtime(d.path / "extra.txt", 1600000000);
    ASSERT_EQ(ulvar(d.path, {"-a", "--recovery=0", "--block=1024M", "--no-index", "a.ulvar", "extra.txt"}).status, 0);
    EXPECT_EQ(hex_sha(slurp(d.path / "a.ulvar")), "327b2686738ae36367b0593dc5edd2aee812d0e3a5312742099659cabe7f4e79");
}

TEST(NoIndex, IndexedArchiveIsThePlainBytesAndATrailer) {
    scratch_dir d;
    make_mixed_tree(d.path / "mixed");
    for (const auto& c : kPinned) {
        std::vector<std::string> a = c.create;
        a.insert(a.end(), {"--no-index", "-y", "mixed", "p.ulvar"});
        const run_result plain = ulvar(d.path, a);
        ASSERT_EQ(plain.status, 0) << plain.err;
        a = c.create;
        a.insert(a.end(), {"-y", "mixed", "x.ulvar"});
        const run_result indexed = ulvar(d.path, a);
        ASSERT_EQ(indexed.status, 0) << indexed.err;
        // Same lines either way.
        std::string out = indexed.out;
        out.replace(out.find("x.ulvar"), 7, "p.ulvar");
        EXPECT_EQ(plain.out, out);
        EXPECT_EQ(indexed.err, "");
        const std::string p = slurp(d.path / "p.ulvar"), x = slurp(d.path / "x.ulvar");
        const auto parsed = fixture::parse_archive(x);
        EXPECT_TRUE(parsed.ok);
        EXPECT_EQ(fixture::parse_archive(p).trailer, "");
        ASSERT_GT(x.size(), p.size());
        EXPECT_EQ(x.substr(0, p.size()), p);
        EXPECT_EQ(parsed.trailer.size(), x.size() - p.size());
    }
}

TEST(NoIndex, ArchiveOnStandardOutputHasTheSameIndex) {
    // A pipe cannot be read back; its index is built from the bytes on
    // their way out and must be the one a file gets.
    scratch_dir d;
    make_mixed_tree(d.path / "mixed");
    for (const auto& c : kPinned) {
        std::vector<std::string> a = c.create;
        a.insert(a.end(), {"-y", "mixed", "x.ulvar"});
        ASSERT_EQ(ulvar(d.path, a).status, 0);
        a = c.create;
        a.insert(a.end(), {"mixed", "-"});
        const run_result piped = ulvar(d.path, a);
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err.find("without an index"), std::string::npos) << piped.err;
        EXPECT_EQ(hex_sha(piped.out), hex_sha(slurp(d.path / "x.ulvar"))) << c.create.size();
        EXPECT_NE(fixture::parse_archive(piped.out).trailer, "");
    }
}

// ---------------------------------------------------------------------------
// Damage to the trailer never costs an entry (nor passes unchecked paths
// for checked ones).

TEST(IndexTrailer, DamagedTrailerFallsBackToThePlainFormatWithAWarning) {
    flip_fixture fx;
    const size_t body = fx.plain.size();
    const size_t len = fx.pristine.size();
    std::string many = fx.pristine;  // the index's coded records beyond repair
    for (size_t i = 0; i < 60; i++) many.at(body + 48 + 152 + i) ^= 0x55;
    // Where the lead copy still leads to an intact index, it is used.
    const char* used = "; its index is intact\n";
    const char* plain = "; read as a plain archive\n";
    struct {
        const char* what;
        std::string file;
        const char* why;
        const char* outcome;
    } cases[] = {
        {"footer byte", fixture::flip_bit(fx.pristine, (len - 30) * 8), "its footer is damaged", used},
        {"one byte cut", fx.pristine.substr(0, len - 1), "the trailer is cut short", plain},
        {"half cut", fx.pristine.substr(0, body + (len - body) / 2), "the trailer is cut short", plain},
        {"junk after it", fx.pristine + std::string(512, '\0'), "512 bytes follow the trailer", used},
        {"index beyond its code", many, "the index has more damage than its code corrects", plain},
    };
    std::map<std::string, std::string> want_tree;
    const run_result want_t = run_mode(fx.d.path, "-t", "x.ulvar", nullptr);
    run_mode(fx.d.path, "-r", "x.ulvar", &want_tree);
    for (auto& c : cases) {
        spit(fx.d.path / "y.ulvar", c.file);
        const std::string warning =
            std::string("ulvar: y.ulvar: warning: damaged trailer (") + c.why + ")" + c.outcome;
        for (const char* mode : {"-t", "-l"}) {
            const run_result r = run_mode(fx.d.path, mode, "y.ulvar", nullptr);
            // Read as a plain archive, -t vouches for no path: it says so
            // and ends with 3 (the data is still all tested).
            const bool unchecked = c.outcome == plain && std::string(mode) == "-t";
            EXPECT_EQ(r.status, unchecked ? 3 : 0) << c.what << mode;
            EXPECT_EQ(r.err, warning + (unchecked ? "ulvar: y.ulvar: the paths of 3 entries could not be "
                                                    "checked (the index is unusable)\n"
                                                  : ""))
                << c.what << mode;
            if (std::string(mode) == "-t") {
                EXPECT_EQ(r.out, want_t.out) << c.what;
            }
        }
        std::map<std::string, std::string> tree;
        const run_result r = run_mode(fx.d.path, "-r", "y.ulvar", &tree);
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(tree, want_tree) << c.what;
        // Append rebuilds a whole trailer.
        spit(fx.d.path / "n.txt", "new\n");
        const run_result a = ulvar(fx.d.path, {"-a", "--recovery=0", "y.ulvar", "n.txt"});
        EXPECT_EQ(a.status, 0) << c.what << a.err;
        const run_result t = ulvar(fx.d.path, {"-t", "y.ulvar"});
        EXPECT_EQ(t.status, 0) << c.what;
        EXPECT_EQ(t.err, "") << c.what;
        EXPECT_TRUE(fixture::parse_archive(slurp(fx.d.path / "y.ulvar")).ok) << c.what;
    }
}

// ---------------------------------------------------------------------------
// A header destroyed beyond any header check.

TEST(IndexTrailer, EntryWhoseHeaderIsDestroyedComesBack) {
    scratch_dir d;
    fs::create_directories(d.path / "t");
    spit(d.path / "t" / "one", fixture::text(4000));
    spit(d.path / "t" / "two", noise(9000, 4));
    spit(d.path / "t" / "three", "3\n");
    ASSERT_EQ(ulvar(d.path, {"-c", "--recovery=0", "t", "x.ulvar"}).status, 0);
    std::map<std::string, std::string> want;
    run_mode(d.path, "-r", "x.ulvar", &want);
    ASSERT_EQ(want.size(), 4u);
    std::string b = slurp(d.path / "x.ulvar");
    const auto entries = fixture::parse_archive(b).entries;
    // Every byte of the header of t/three (sorted second) and its path.
    const auto& e = entries[2];
    ASSERT_EQ(e.path, "t/three");
    for (size_t i = 0; i < 80 + e.path.size(); i++) b[e.offset + i] = char(0xA5 ^ i);
    spit(d.path / "y.ulvar", b);
    const std::string report = "ulvar: y.ulvar: entry 3 (t/three) at offset " +
                               std::to_string(e.offset) +
                               ": damaged header or path, restored from the index\n";
    for (const char* mode : {"-t", "-d", "-r"}) {
        std::map<std::string, std::string> tree;
        const run_result r = run_mode(d.path, mode, "y.ulvar", &tree);
        EXPECT_EQ(r.err, report) << mode;
        EXPECT_EQ(r.status, 3) << mode;
        if (std::string(mode) != "-t") {
            EXPECT_EQ(tree, want) << mode;
        }
        EXPECT_NE(r.out.find("t/two"), std::string::npos) << mode << " goes on after it";
    }
}

// ---------------------------------------------------------------------------
// Append keeps the index current, and refuses to make damage permanent.

TEST(IndexAppend, InPlaceAndRewriteIndexEveryEntry) {
    scratch_dir d;
    spit(d.path / "a", "first\n");
    spit(d.path / "b", "second\n");
    ASSERT_EQ(ulvar(d.path, {"-c", "--recovery=0", "a", "x.ulvar"}).status, 0);
    struct {
        const char* what;
        const char* input;
        const char* line;
    } steps[] = {
        {"in place", "b", "ulvar: added 1 entries to x.ulvar (2 entries total)\n"},
        {"rewrite", "a", "ulvar: added 1 entries to x.ulvar (2 entries total, 1 replaced)\n"},
    };
    for (auto& s : steps) {
        const run_result r = ulvar(d.path, {"-a", "--recovery=0", "x.ulvar", s.input});
        ASSERT_EQ(r.status, 0) << s.what << r.err;
        EXPECT_NE(r.out.find(s.line), std::string::npos) << s.what;
        const std::string b = slurp(d.path / "x.ulvar");
        const auto parsed = fixture::parse_archive(b);
        ASSERT_TRUE(parsed.ok) << s.what;
        ASSERT_NE(parsed.trailer, "") << s.what;
        // A path bit of every entry, old and new, is caught.
        for (const auto& e : parsed.entries) {
            spit(d.path / "y.ulvar", fixture::flip_bit(b, (e.offset + 80) * 8 + 6));
            const run_result t = ulvar(d.path, {"-t", "y.ulvar"});
            EXPECT_EQ(t.status, 3) << s.what << e.path;
            EXPECT_NE(t.err.find("(" + e.path + ")"), std::string::npos) << s.what << t.err;
            EXPECT_NE(t.out.find("  " + e.path + " OK"), std::string::npos) << s.what;
            // Append refuses to take the damaged header into a new index.
            spit(d.path / "c", "third\n");
            const std::string before = slurp(d.path / "y.ulvar");
            const run_result a = ulvar(d.path, {"-a", "--recovery=0", "y.ulvar", "c"});
            EXPECT_EQ(a.status, 3) << s.what;
            EXPECT_NE(a.err.find("header or path differs from the index"), std::string::npos)
                << s.what << a.err;
            EXPECT_EQ(slurp(d.path / "y.ulvar"), before) << s.what;
        }
    }
    // Without the index the trailer goes.
    ASSERT_EQ(ulvar(d.path, {"-a", "--recovery=0", "--no-index", "x.ulvar", "a"}).status, 0);
    const auto parsed = fixture::parse_archive(slurp(d.path / "x.ulvar"));
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.trailer, "");
}

}  // namespace
