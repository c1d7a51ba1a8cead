// SPDX-License-Identifier: BSD-2-Clause
// The recovery record end to end: archives written with --recovery, damaged
// the way media fail (bursts, zeroed and unreadable sectors), then tested,
// repaired and healed in place through the built program and in-process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "cli/extract.h"
#include "core/archive_io.h"
#include "core/recovery.h"
#include "core/trailer.h"
#include "core/format.h"
#include "repair/heal.h"
#include "repair/repair_cmd.h"

namespace {

using namespace ulvar_test;

std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = char(rng());
    return s;
}

run_result ulvar(std::vector<std::string> args, const std::string& cwd = "") {
    run_spec spec;
    spec.args = std::move(args);
    spec.cwd = cwd;
    return run(spec);
}

// A tree of incompressible and compressible files, about 1.5 MB archived,
// so that damage lands in stored data, in headers and in the record.
struct fixture {
    scratch_dir dir{"ulvar-heal"};
    // The same tree: without a trailer, with the default index, and with the
    // index and a record.
    std::string bare, plain, recorded;
    uint64_t head = 0;        // bytes up to and including the end marker
    uint64_t record_off = 0;  // where the record section starts in `recorded`
    uint64_t record_len = 0;
    fixture() {
        for (int i = 0; i < 24; ++i)
            spit(dir / ("tree/f" + std::to_string(i)), noise(9000 + 5000 * i, uint32_t(i)));
        std::string words;
        for (int i = 0; i < 40000; ++i) words += "line " + std::to_string(i) + "\n";
        spit(dir / "tree/sub/words.txt", words);
        bare = (dir / "bare.ulvar").string();
        plain = (dir / "plain.ulvar").string();
        recorded = (dir / "rec.ulvar").string();
        EXPECT_EQ(ulvar({"-c", "-y", "--recovery=0", "--no-index", (dir / "tree").string(), bare}).status, 0);
        EXPECT_EQ(ulvar({"-c", "-y", "--recovery=0", (dir / "tree").string(), plain}).status, 0);
        EXPECT_EQ(ulvar({"-c", "-y", "--recovery=1", (dir / "tree").string(), recorded}).status, 0);
        // plain: head, lead (48), index, metadata section, table (32 per
        // section), footer (48); recorded has the record after them and one
        // more table record.
        head = fs::file_size(bare);
        record_off = fs::file_size(plain) - 32 * plain_sections() - 48;
        record_len = fs::file_size(recorded) - fs::file_size(plain) - 32;
    }
    uint64_t plain_sections() const {
        const int fd = open(plain.c_str(), O_RDONLY);
        trailer_info info;
        std::string problem;
        const bool found = trailer_locate(fd, fs::file_size(plain), UINT64_MAX, &info, &problem) == TRAILER_FOUND;
        close(fd);
        return found ? info.sections.size() : 1;
    }
};

void zero_bytes(const std::string& path, uint64_t off, uint64_t len, uint8_t with = 0) {
    std::string b = slurp(path);
    ASSERT_LE(off + len, b.size());
    for (uint64_t i = off; i < off + len; ++i) b[i] = char(with ? b[i] ^ with : 0);
    spit(path, b);
}

// Without the option nothing changes; with it the archive up to its end
// marker is the same bytes, and the record is one more trailer section.
TEST(Heal, RecordIsOneMoreTrailerSection) {
    fixture fx;
    const std::string plain = slurp(fx.plain), rec = slurp(fx.recorded), bare = slurp(fx.bare);
    EXPECT_EQ(rec.compare(0, fx.head, bare), 0);
    // The index too; only the lead (the footer's copy) differs before it.
    EXPECT_EQ(rec.compare(fx.head + 48, fx.record_off - fx.head - 48, plain, fx.head + 48,
                          fx.record_off - fx.head - 48),
              0);
    recovery_layout lay{};
    ASSERT_EQ(recovery_plan(fx.record_off - 48, 1, 0, &lay), 0);  // head and index
    EXPECT_EQ(fx.record_len, lay.section_len);
    // The trailer's table describes both sections with their true CRC-32C
    // (the record's is computed while it is streamed out).
    {
        const int fd = open(fx.recorded.c_str(), O_RDONLY);
        trailer_info info;
        std::string problem;
        ASSERT_EQ(trailer_locate(fd, rec.size(), fx.head - 2, &info, &problem), TRAILER_FOUND);
        ASSERT_EQ(info.sections.size(), fx.plain_sections() + 1);
        EXPECT_EQ(info.sections.back().type, TRAILER_SECTION_RECOVERY);
        EXPECT_EQ(info.sections.back().offset, fx.record_off);
        std::vector<uint8_t> bytes;
        for (const auto& sec : info.sections) EXPECT_EQ(trailer_read_section(fd, sec, &bytes), 0);
        close(fd);
    }
    const std::string zero = (fx.dir / "zero.ulvar").string();
    EXPECT_EQ(ulvar({"-c", "-y", "--recovery=0", (fx.dir / "tree").string(), zero}).status, 0);
    EXPECT_EQ(slurp(zero), plain);
    // A record without an index: the trailer holds the record alone.
    const std::string alone = (fx.dir / "alone.ulvar").string();
    EXPECT_EQ(ulvar({"-c", "-y", "--no-index", "--recovery=2", (fx.dir / "tree").string(), alone}).status,
              0);
    const std::string a = slurp(alone);
    EXPECT_EQ(a.compare(0, fx.head, bare), 0);
    ASSERT_EQ(recovery_plan(fx.head, 2, 0, &lay), 0);
    EXPECT_EQ(a.size(), fx.head + 48 + lay.section_len + 32 + 48);
    EXPECT_NE(ulvar({"-t", alone}).out.find("recovery record: no damage\n"), std::string::npos);
    // Every reading mode takes the record for what it is.
    for (const char* mode : {"-t", "-l", "-i", "-tr"}) {
        const run_result r = ulvar({mode, fx.recorded});
        EXPECT_EQ(r.status, 0) << mode << r.err;
    }
    EXPECT_EQ(ulvar({"-t", fx.recorded}).out.find("recovery record: no damage\n") != std::string::npos,
              true);
    EXPECT_EQ(ulvar({"-t", fx.plain}).out.find("recovery record"), std::string::npos);
    // Options refused with their message.
    EXPECT_EQ(ulvar({"-c", "--recovery=101", (fx.dir / "tree").string()}).status, 1);
    EXPECT_EQ(ulvar({"-c", "--block=0", (fx.dir / "tree").string()}).status, 1);
}

// The damage real media do, each healed to the exact bytes by -r --in-place
// and reported as repairable by -t beforehand.
TEST(Heal, BurstsAndSectorsHealToTheExactBytes) {
    fixture fx;
    const std::string orig = slurp(fx.recorded);
    const uint64_t size = orig.size();
    struct damage {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> runs;  // zeroed (offset, length)
    };
    std::vector<damage> cases = {
        {"512-byte burst", {{size / 3 + 100, 512}}},
        {"512-byte burst across a sector boundary", {{4096 * 40 - 256, 512}}},
        {"the first sector (global header and first entry header)", {{0, 4096}}},
        {"a sector in the middle", {{4096 * 150, 4096}}},
        {"a sector of the record", {{fx.record_off + fx.record_len / 2, 4096}}},
        {"the record's opening header", {{fx.record_off, 64}}},
        {"the record's closing header", {{fx.record_off + fx.record_len - 64, 64}}},
        {"the index section", {{fx.head + 48 + 20, 512}}},
        {"the trailer's lead", {{fx.head, 48}}},
        {"the trailer's footer", {{size - 48, 48}}},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        spit(fx.recorded, orig);
        for (const auto& [o, l] : d.runs) zero_bytes(fx.recorded, o, std::min<uint64_t>(l, size - o));
        if (slurp(fx.recorded) == orig) continue;  // zeroing zeros changes nothing
        const run_result t = ulvar({"-t", fx.recorded});
        const bool frame = std::string(d.what).find("trailer's") != std::string::npos;
        EXPECT_NE(t.out.find(frame ? "recovery record: the trailer around it is damaged\n"
                                   : "recovery record: damaged bytes "),
                  std::string::npos)
            << t.out;
        EXPECT_NE(t.out.find("KiB damaged, all repairable\n"), std::string::npos) << t.out;
        const run_result r = ulvar({"-r", "--in-place", fx.recorded});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("ulvar: healed " + fx.recorded + "\n"), std::string::npos) << r.out;
        EXPECT_TRUE(slurp(fx.recorded) == orig);
    }
    // Ten sectors scattered over a small archive need more than its 1 %
    // (four parity slices here); at 5 % they heal.
    const std::string five = (fx.dir / "five.ulvar").string();
    ASSERT_EQ(ulvar({"-c", "-y", "--recovery=5", (fx.dir / "tree").string(), five}).status, 0);
    const std::string five_orig = slurp(five);
    std::mt19937 rng(7);
    for (int i = 0; i < 10; ++i)
        zero_bytes(five, 4096 * (rng() % (five_orig.size() / 4096)), 4096);
    EXPECT_EQ(ulvar({"-r", "--in-place", five}).status, 0);
    EXPECT_TRUE(slurp(five) == five_orig);

    // -r into a directory reads the healed copy: every file comes back.
    spit(fx.recorded, orig);
    zero_bytes(fx.recorded, 4096 * 100, 4096 * 3);
    const run_result r = ulvar({"-r", "-o", (fx.dir / "out").string(), fx.recorded});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 slices rebuilt"), std::string::npos) << r.out;
    for (int i = 0; i < 24; ++i) {
        const fs::path f = fs::path("tree") / std::to_string(i).insert(0, 1, 'f');
        EXPECT_TRUE(slurp(fx.dir / "out" / f) == slurp(fx.dir.path / f)) << f;
    }
    EXPECT_FALSE(slurp(fx.recorded) == orig);  // -r without --in-place leaves the archive alone
}

// More damage than the record holds: nothing is written, and the entries
// that would be lost are named.
TEST(Heal, BeyondTheShareWritesNothing) {
    fixture fx;
    const std::string orig = slurp(fx.recorded);
    zero_bytes(fx.recorded, 4096 * 50, 4096 * 40);
    const std::string damaged = slurp(fx.recorded);
    const run_result t = ulvar({"-t", fx.recorded});
    EXPECT_EQ(t.status, 3);
    EXPECT_NE(t.out.find("KiB damaged, not repairable\n"), std::string::npos) << t.out;
    const run_result r = ulvar({"-r", "--in-place", fx.recorded});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find(" would be lost\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cannot be rebuilt to its exact bytes; nothing written"), std::string::npos)
        << r.err;
    EXPECT_TRUE(slurp(fx.recorded) == damaged);
    // No leftover temporary file beside it.
    for (const auto& e : fs::directory_iterator(fx.dir.path))
        EXPECT_EQ(e.path().filename().string().rfind(".ulvar-tmp-", 0), std::string::npos);
    // An archive without a record is refused for healing.
    EXPECT_EQ(ulvar({"-r", "--in-place", fx.plain}).status, 3);
}

// Scattered flips in more slices of one stripe than it has parity: the
// record alone cannot, BCH alone would leave the bytes uncorrected in the
// file, together they restore the exact bytes.  -t counts what they do
// together (it heals a scratch copy in TMPDIR to find out, and leaves
// nothing there).
// One flipped bit in the middle of eight slices of stripe 0, inside the
// stored data of the incompressible files (slices 20 and up): more than
// the stripe's parity rebuilds, each restorable by its entry's BCH code.
// 8 when all eight were flipped.
int flip_stripe_zero(const fixture& fx, std::string* b) {
    recovery_layout lay{};
    if (recovery_plan(fs::file_size(fx.plain), 1, 0, &lay) != 0) return 0;
    const recovery_segment seg = recovery_segment_at(lay, 0);
    int flipped = 0;
    for (uint64_t i = 20 * seg.stripes; flipped < 8 && i < lay.data_slices; i += seg.stripes) {
        (*b)[i * lay.slice_size + 2000] ^= 0x10;
        ++flipped;
    }
    return flipped;
}

// Heals the damaged bytes b in place, with one worker and with eight: the
// exact bytes orig each time, and the same report, which is returned.
std::string heal_in_place_exactly(const std::string& path, const std::string& b,
                                  const std::string& orig) {
    std::string reports[2];
    for (int k = 0; k < 2; ++k) {
        spit(path, b);
        run_spec spec;
        spec.args = {"-r", "--in-place", path};
        spec.env = {{"ULVAR_THREADS", k == 0 ? "1" : "8"}};
        const run_result h = run(spec);
        EXPECT_EQ(h.status, 0) << h.out << h.err;
        EXPECT_TRUE(slurp(path) == orig);
        reports[k] = h.out;
    }
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_NE(reports[0].find(", 0 slices still damaged\n"), std::string::npos) << reports[0];
    return reports[0];
}

// A record of 1 % rebuilds 1 % of the archive's 4 KiB sectors zeroed at
// random anywhere in the file (entries, index, record): -t reads every
// file through the healed copy, and -r --in-place gives the exact bytes,
// for a table of seeds.
TEST(Heal, RandomSectorsOfTheShareHealToTheExactBytes) {
    fixture fx;
    const std::string orig = slurp(fx.recorded);
    const uint64_t sectors = (orig.size() + 4095) / 4096;
    const uint64_t lost = std::max<uint64_t>(1, (sectors + 50) / 100);
    for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        std::vector<uint64_t> pick(sectors);
        for (uint64_t i = 0; i < sectors; ++i) pick[i] = i;
        std::mt19937 rng(seed);
        std::shuffle(pick.begin(), pick.end(), rng);
        std::string b = orig;
        for (uint64_t x = 0; x < lost; ++x)
            for (uint64_t i = pick[x] * 4096; i < std::min<uint64_t>(b.size(), pick[x] * 4096 + 4096); ++i)
                b[i] = '\0';
        spit(fx.recorded, b);
        const run_result t = ulvar({"-t", fx.recorded});
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_NE(t.out.find("KiB damaged, all repairable\n"), std::string::npos) << t.out;
        heal_in_place_exactly(fx.recorded, b, orig);
    }
}

TEST(Heal, BchAndParityTogether) {
    fixture fx;
    const std::string orig = slurp(fx.recorded);
    std::string b = orig;
    ASSERT_EQ(flip_stripe_zero(fx, &b), 8);
    spit(fx.recorded, b);
    const fs::path scratch = fx.dir / "tmp";
    fs::create_directories(scratch);
    run_spec spec;
    spec.args = {"-t", fx.recorded};
    spec.env = {{"TMPDIR", scratch.string()}};
    const run_result t = run(spec);
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("KiB damaged, all repairable\n"), std::string::npos) << t.out;
    EXPECT_TRUE(fs::is_empty(scratch));
    EXPECT_TRUE(slurp(fx.recorded) == b);
    const run_result r = ulvar({"-r", "--in-place", fx.recorded});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("entries restored through BCH"), std::string::npos);
    EXPECT_TRUE(slurp(fx.recorded) == orig);
}

// The same damage with the first entry's header damaged too, in slice 0 of
// the same stripe: the stripe cannot rebuild until the later entries are
// re-encoded, and the walk that finds them must go past the damaged header
// (by the index, which gives every entry's place and vouches for the
// header it restores).
TEST(Heal, DamagedHeaderDoesNotEndTheLoop) {
    fixture fx;
    const std::string orig = slurp(fx.recorded);
    std::string b = orig;
    ASSERT_EQ(flip_stripe_zero(fx, &b), 8);
    // A bit of the first header's sizes, outside its SHA-256 and path
    // length: the header's own check refuses it.
    b[ULVAR_GLOBAL_HEADER_LEN + 10] ^= 0x01;
    spit(fx.recorded, b);
    // -t reads through the healed copy (status 0, the restored header is
    // the copy's own again) and reports a record that heals everything,
    // damage from the first slice (the header at offset 16) on.
    const run_result t = ulvar({"-t", fx.recorded});
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.err.find("damaged; read through a copy rebuilt from its recovery record"), std::string::npos)
        << t.err;
    EXPECT_NE(t.out.find("recovery record: damaged bytes 0.."), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("KiB damaged, all repairable\n"), std::string::npos) << t.out;
    EXPECT_TRUE(slurp(fx.recorded) == b);
    const std::string report = heal_in_place_exactly(fx.recorded, b, orig);
    EXPECT_EQ(report.find(" 0 entries restored through BCH"), std::string::npos) << report;
}

// An entry one error past its code's t in one slice, and the same stripe
// losing as many more slices as it has parity: the record alone cannot
// rebuild the stripe, the standard BCH decode refuses the entry, and only
// the loop with the deep decoders (Chase-1 finds the t + 1 errors, the
// re-encoded entry leaves the erasure set, the stripe rebuilds) restores
// the exact bytes.
TEST(Heal, DeepDecodersJoinTheLoop) {
    fixture fx;
    const std::string orig = slurp(fx.recorded);
    recovery_layout lay{};
    {
        const int fd = open(fx.recorded.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint64_t off = 0;
        const int found = heal_locate_record(fd, orig.size(), &lay, &off);
        close(fd);
        ASSERT_EQ(found, 0);
    }
    const recovery_segment seg = recovery_segment_at(lay, 0);
    const uint64_t s = lay.slice_size;
    // Incompressible files are stored as they are, in one BCH block each
    // (data first): their bytes are found verbatim in the archive.
    std::vector<std::pair<uint64_t, uint64_t>> files;  // data offset, length
    for (int i = 0; i < 24; ++i) {
        const std::string body = noise(9000 + 5000 * i, uint32_t(i));
        const size_t at = orig.find(body.substr(0, 256));
        ASSERT_NE(at, std::string::npos) << i;
        files.emplace_back(at, body.size());
    }
    const auto [f_at, f_len] = files[23];
    const uint64_t target = (f_at + s - 1) / s + 1;  // a slice inside f23's data
    ASSERT_LE((target + 1) * s, f_at + f_len);
    std::string b = orig;
    // Nine flips (t = 8) in that one block and slice.
    for (int k = 0; k < 9; ++k) b[target * s + 100 + 400 * k] ^= 0x04;
    // As many zeroed slices of the same stripe as it has parity (the
    // segment's parity slices are dealt round-robin over its stripes, like
    // its data slices), each wholly inside another file's data, so that no
    // header is lost on the way.
    const uint32_t j = uint32_t(target % seg.stripes);
    const int parity = int(seg.parity / seg.stripes + (j < seg.parity % seg.stripes ? 1 : 0));
    int zeroed = 0;
    for (uint64_t c = j; c < lay.data_slices && zeroed < parity;
         c += seg.stripes) {
        for (int i = 0; i < 23; ++i) {
            if (c * s >= files[size_t(i)].first &&
                (c + 1) * s <= files[size_t(i)].first + files[size_t(i)].second) {
                std::fill(b.begin() + long(c * s), b.begin() + long((c + 1) * s), '\0');
                ++zeroed;
                break;
            }
        }
    }
    ASSERT_EQ(zeroed, parity);
    spit(fx.recorded, b);

    // -t heals a scratch copy with the standard decode only: not enough.
    const run_result t = ulvar({"-t", fx.recorded});
    EXPECT_EQ(t.status, 3);
    EXPECT_NE(t.out.find("KiB damaged, not repairable\n"), std::string::npos) << t.out;
    // Without the deep decoders (--level 0) the loop stops short and writes
    // nothing.
    const run_result l0 = ulvar({"-r", "--level", "0", "--in-place", fx.recorded});
    EXPECT_EQ(l0.status, 3) << l0.out << l0.err;
    EXPECT_NE(l0.out.find("tree/f23 would be lost\n"), std::string::npos) << l0.out;
    EXPECT_TRUE(slurp(fx.recorded) == b);

    // -r into a directory: every file back, f23 restored by the heal (so the
    // repair that follows decodes it at L0).
    const run_result r = ulvar({"-r", "-o", (fx.dir / "out").string(), fx.recorded});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("tree/f23: RECOVERED at L0"), std::string::npos) << r.out;
    for (int i = 0; i < 24; ++i) {
        const fs::path f = fs::path("tree") / ("f" + std::to_string(i));
        EXPECT_TRUE(slurp(fx.dir / "out" / f) == slurp(fx.dir.path / f)) << f;
    }

    // In place, with one worker and with eight: the exact bytes, and the
    // same report.
    heal_in_place_exactly(fx.recorded, b, orig);
}

// Unreadable sectors through the I/O seam: -t reports them and reads on,
// healing in place reads around them and rebuilds them.
TEST(Heal, UnreadableSectorsAreReadAroundAndHealed) {
    fixture fx;
    const std::string orig = slurp(fx.recorded);
    aio_set_failing_ranges(fx.recorded.c_str(), {{4096 * 30 + 10, 100}, {4096 * 200, 4096}});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int ts = cmd_extract(fx.recorded.c_str(), nullptr, OVERWRITE_NEVER, 0, nullptr, 0, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Read through the healed copy, every entry tests OK; the refused
    // ranges are still told.
    EXPECT_EQ(ts, 0) << err;
    EXPECT_NE(err.find("cannot read bytes 122880..126975 of the archive"), std::string::npos) << err;
    EXPECT_NE(err.find("read through a copy rebuilt from its recovery record"), std::string::npos) << err;
    EXPECT_NE(out.find("recovery record: damaged bytes 122880..126975\n"), std::string::npos) << out;
    EXPECT_NE(out.find("KiB damaged, all repairable\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    const int hs = repair_in_place("ulvar", fx.recorded.c_str());
    const std::string heal_out = testing::internal::GetCapturedStdout();
    aio_set_failing_ranges(nullptr, {});
    EXPECT_EQ(hs, 0) << heal_out;
    EXPECT_TRUE(slurp(fx.recorded) == orig);
}

// The record in the archive at `path` is the one a fresh build over its
// bytes makes.
void expect_fresh_record(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    recovery_layout lay{};
    uint64_t off = 0;
    ASSERT_EQ(heal_locate_record(fd, fs::file_size(path), &lay, &off), 0);
    std::vector<uint8_t> fresh;
    ASSERT_EQ(recovery_build_bytes(lay, recovery_protected_reader(fd, lay), &fresh), 0);
    close(fd);
    const std::string bytes = slurp(path);
    ASSERT_LE(off + fresh.size(), bytes.size());
    EXPECT_EQ(bytes.compare(off, fresh.size(),
                            std::string(reinterpret_cast<const char*>(fresh.data()), fresh.size())),
              0)
        << path;
}

// -a keeps the record current: after appending, the record covers the new
// bytes, is what a fresh build makes, and heals damage in them.
TEST(Heal, AppendKeepsTheRecordCurrent) {
    fixture fx;
    spit(fx.dir / "more/new.bin", noise(300000, 99));
    ASSERT_EQ(ulvar({"-a", fx.recorded, (fx.dir / "more").string()}).status, 0);
    expect_fresh_record(fx.recorded);
    const std::string grown = slurp(fx.recorded);
    const std::string t = ulvar({"-t", fx.recorded}).out;
    EXPECT_NE(t.find("more/new.bin OK"), std::string::npos);
    EXPECT_NE(t.find("recovery record: no damage\n"), std::string::npos) << t;
    zero_bytes(fx.recorded, grown.size() - 200000, 4096);
    EXPECT_EQ(ulvar({"-r", "--in-place", fx.recorded}).status, 0);
    EXPECT_TRUE(slurp(fx.recorded) == grown);
    // --recovery on -a adds a record to an archive that had none.
    ASSERT_EQ(ulvar({"-a", "--recovery=2", fx.plain, (fx.dir / "more").string()}).status, 0);
    EXPECT_NE(ulvar({"-t", fx.plain}).out.find("recovery record: no damage\n"), std::string::npos);
    expect_fresh_record(fx.plain);
}

// -a never lets the new record protect damaged bytes nor drops the record:
// when what the old record protects, or the part of the record an append
// depends on, no longer verifies, it refuses and leaves the archive as it
// was.  Damage the append replaces anyway (one table copy, a parity slice of
// the segment it rebuilds) does not stop it.
TEST(Heal, AppendRefusesToCarryDamage) {
    fixture fx;
    spit(fx.dir / "more/new.bin", noise(30000, 98));
    const std::string orig = slurp(fx.recorded);
    const int fd = open(fx.recorded.c_str(), O_RDONLY);
    recovery_layout lay{};
    ASSERT_EQ(recovery_read_header(fd, fx.record_off, fx.record_len, &lay), 0);
    close(fd);
    ASSERT_EQ(lay.segments, 1u);
    const recovery_segment seg = recovery_segment_at(lay, 0);
    const uint64_t tlen = recovery_table_len(seg);
    const uint64_t table1 = fx.record_off + seg.block_off;
    const uint64_t table2 = table1 + tlen + uint64_t(seg.parity) * lay.slice_size;
    struct row {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> zeroed;
        bool refused;
    };
    const row rows[] = {
        {"a stored byte", {{fx.head / 2, 1}}, true},
        {"the last sector before the end marker", {{fx.head - 4096 - 2, 4096}}, true},
        {"both table copies", {{table1, tlen}, {table2, tlen}}, true},
        {"the whole record", {{fx.record_off, fx.record_len}}, true},
        {"one table copy", {{table2, tlen}}, false},
        {"a parity slice", {{table1 + tlen, lay.slice_size}}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        spit(fx.recorded, orig);
        for (const auto& [o, l] : r.zeroed) zero_bytes(fx.recorded, o, l, 0x55);
        const std::string damaged = slurp(fx.recorded);
        const run_result a = ulvar({"-a", fx.recorded, (fx.dir / "more").string()});
        if (r.refused) {
            EXPECT_EQ(a.status, 3);
            EXPECT_NE(a.err.find("ulvar: not appending to " + fx.recorded +
                                 ": the archive or its recovery record is damaged; ulvar -r "
                                 "--in-place " + fx.recorded + " heals it\n"),
                      std::string::npos)
                << a.err;
            EXPECT_TRUE(slurp(fx.recorded) == damaged);
        } else {
            EXPECT_EQ(a.status, 0) << a.err;
            expect_fresh_record(fx.recorded);
            EXPECT_NE(ulvar({"-t", fx.recorded}).out.find("recovery record: no damage\n"),
                      std::string::npos);
        }
    }
}

// An append that fails once the archive is being changed puts the old
// trailer back, recovery record and all, from where it kept it aside.
TEST(Heal, FailedAppendPutsTheRecordBack) {
    fixture fx;
    spit(fx.dir / "more/new.bin", noise(60000, 97));
    const std::string orig = slurp(fx.recorded);
    // How long the archive gets: the limits cut the new entries' copy, and
    // the end of the new trailer.
    const std::string grown = (fx.dir / "grown.ulvar").string();
    spit(grown, orig);
    ASSERT_EQ(ulvar({"-a", grown, (fx.dir / "more").string()}).status, 0);
    const uint64_t grown_len = fs::file_size(grown);
    fs::remove(grown);
    for (const uint64_t limit : {uint64_t(orig.size() + 1000), grown_len - 100}) {
        SCOPED_TRACE(limit);
        run_spec spec;
        spec.args = {"-a", fx.recorded, (fx.dir / "more").string()};
        spec.fsize_limit = long(limit);
        const run_result r = run(spec);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(slurp(fx.recorded) == orig);
        for (const auto& e : fs::directory_iterator(fx.dir.path))
            EXPECT_EQ(e.path().filename().string().rfind(".ulvar-tmp", 0), std::string::npos);
    }
    EXPECT_NE(ulvar({"-t", fx.recorded}).out.find("recovery record: no damage\n"), std::string::npos);
}

// The record of an archive of more than 64 MiB, in both section versions:
// version 1 (64 MiB segments, as archives made before version 2 carry it)
// has two segments, version 2 one.  -t finds it clean, -a keeps its version
// and makes what a fresh build of that version makes (taking over the
// version 1 segment before the old end marker), -r --in-place heals a zeroed
// sector to the exact bytes; a damaged parity slice in the kept segment,
// which would be copied as it is, stops the append.
TEST(Heal, LargeRecordOfEitherVersion) {
    scratch_dir dir{"ulvar-heal-big"};
    spit(dir / "big.bin", noise((64u << 20) + 3000000, 7));
    spit(dir / "small.txt", "one more line\n");
    const std::string arc = (dir / "big.ulvar").string();
    ASSERT_EQ(ulvar({"-c", "-y", "-0", "--recovery=1", (dir / "big.bin").string(), arc}).status, 0);
    const std::string made = slurp(arc);
    auto locate = [&](recovery_layout* lay, uint64_t* off) {
        const int fd = open(arc.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(heal_locate_record(fd, fs::file_size(arc), lay, off), 0);
        close(fd);
    };
    for (const uint8_t version : {RECOVERY_VERSION_64M, RECOVERY_VERSION_SHARE, RECOVERY_VERSION}) {
        SCOPED_TRACE(int(version));
        spit(arc, made);
        recovery_layout lay{};
        uint64_t off = 0;
        locate(&lay, &off);
        ASSERT_EQ(lay.version, RECOVERY_VERSION);  // what -c writes
        if (version != lay.version) {
            // The trailer as the program wrote it in that version, its
            // slices sized by that version's rule.
            const int fd = open(arc.c_str(), O_RDWR);
            std::vector<uint8_t> index(lay.protected_len - lay.head_len);
            ASSERT_EQ(aio_pread(fd, lay.tail_off, index.data(), index.size(), nullptr),
                      int64_t(index.size()));
            // The metadata section after the index stays a section of its own.
            trailer_info info;
            std::string problem;
            ASSERT_EQ(trailer_locate(fd, made.size(), UINT64_MAX, &info, &problem), TRAILER_FOUND);
            const trailer_section_ref* meta = trailer_find_section(info, TRAILER_SECTION_META);
            ASSERT_EQ(recovery_write_trailer(fd, lay.head_len, index, 1, 0, nullptr,
                                             version, meta ? meta->length : 0),
                      0);
            close(fd);
            locate(&lay, &off);
        }
        ASSERT_EQ(lay.version, version);
        ASSERT_EQ(lay.segments, version == RECOVERY_VERSION_64M ? 2u : 1u);
        const std::string before = slurp(arc);
        EXPECT_NE(ulvar({"-t", arc}).out.find("recovery record: no damage\n"), std::string::npos);
        zero_bytes(arc, 40u << 20, 4096);
        EXPECT_EQ(ulvar({"-r", "--in-place", arc}).status, 0);
        EXPECT_TRUE(slurp(arc) == before);

        ASSERT_EQ(ulvar({"-a", arc, (dir / "small.txt").string()}).status, 0);
        expect_fresh_record(arc);
        recovery_layout grown{};
        locate(&grown, &off);
        EXPECT_EQ(grown.version, version);
        const run_result t = ulvar({"-t", arc});
        EXPECT_NE(t.out.find("small.txt OK"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("recovery record: no damage\n"), std::string::npos) << t.out;
        // A new share builds the record afresh, in the current version.
        ASSERT_EQ(ulvar({"-a", "--recovery=2", arc, (dir / "small.txt").string()}).status, 0);
        locate(&grown, &off);
        EXPECT_EQ(grown.version, RECOVERY_VERSION);
        expect_fresh_record(arc);

        if (version == RECOVERY_VERSION_64M) {
            spit(arc, before);
            locate(&lay, &off);
            const recovery_segment seg0 = recovery_segment_at(lay, 0);
            zero_bytes(arc, off + recovery_parity_offset(lay, seg0, 1) + 100, 1, 0x01);
            const std::string damaged = slurp(arc);
            EXPECT_EQ(ulvar({"-a", arc, (dir / "small.txt").string()}).status, 3);
            EXPECT_TRUE(slurp(arc) == damaged);
        }
    }
}

}  // namespace

namespace {

// The kernel's own EIO: the archive served by a FUSE file system that fails
// reads of two ranges.  -t names what it could not read and says the record
// can rebuild it; -r reads around it and recovers every file.
TEST(Heal, UnreadableRangesThroughTheKernel) {
#ifndef ULVAR_EIO_FS
    GTEST_SKIP() << "built without libfuse3";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    fixture fx;
    const fs::path mnt = fx.dir / "mnt";
    fs::create_directory(mnt);
    const std::string bad1 = std::to_string(4096 * 60) + ":4096";
    const std::string bad2 = std::to_string(4096 * 200 + 100) + ":300";
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(ULVAR_EIO_FS, "eio_fs", fx.recorded.c_str(), mnt.c_str(), bad1.c_str(), bad2.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string served = (mnt / "archive.ulvar").string();
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = fs::exists(served);
        if (!up) usleep(50000);
    }
    if (up) {
        std::string b(64, '\0');
        const int fd = open(served.c_str(), O_RDONLY);
        const bool eio = fd >= 0 && pread(fd, b.data(), b.size(), 4096 * 60) < 0 && errno == EIO;
        if (fd >= 0) close(fd);
        EXPECT_TRUE(eio) << "the file system does not fail the range";
        const run_result t = ulvar({"-t", served});
        EXPECT_NE(t.err.find("cannot read bytes 245760..249855 of the archive: Input/output error"),
                  std::string::npos)
            << t.err;
        EXPECT_NE(t.out.find("KiB damaged, all repairable\n"), std::string::npos) << t.out;
        const run_result r = ulvar({"-r", "-o", (fx.dir / "out").string(), served});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("2 slices rebuilt"), std::string::npos) << r.out;
        for (int i = 0; i < 24; ++i) {
            const fs::path f = fs::path("tree") / std::to_string(i).insert(0, 1, 'f');
            EXPECT_TRUE(slurp(fx.dir / "out" / f) == slurp(fx.dir.path / f)) << f;
        }
        run_spec um;
        um.exe = "/usr/bin/fusermount3";
        um.argv0 = "fusermount3";
        um.args = {"-u", mnt.string()};
        run(um);
    }
    kill(pid, SIGTERM);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (!up) GTEST_SKIP() << "FUSE could not be mounted here";
#endif
}

}  // namespace

// An archive reached through a symbolic link is healed where it lives: the
// file linked to gets the healed bytes and the link stays a link.  The heal
// used to put its healed copy in the link's place and leave the damaged
// file as it was.
TEST(Heal, AnArchiveThroughALinkIsHealedWhereItLives) {
    fixture fx;
    const std::string orig = slurp(fx.recorded);
    fs::create_directory(fx.dir / "links");
    const std::string link = (fx.dir / "links/rec.ulvar").string();
    fs::create_symlink(fs::path("..") / "rec.ulvar", link);
    zero_bytes(fx.recorded, 4096 * 150, 4096);
    const run_result h = ulvar({"-r", "--in-place", link});
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_NE(h.out.find("ulvar: healed " + link + "\n"), std::string::npos) << h.out;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("..") / "rec.ulvar");
    EXPECT_TRUE(slurp(fx.recorded) == orig) << "the file linked to was not healed";
    for (const auto& e : fs::directory_iterator(fx.dir / "links"))
        EXPECT_EQ(e.path().filename().string(), "rec.ulvar") << "left beside the link";
}
