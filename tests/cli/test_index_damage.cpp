// SPDX-License-Identifier: BSD-2-Clause
// The index and the metadata section of a real archive of a few hundred
// files under the damage a disk does, with and without a recovery record:
// a lost 4 KiB run in either section, bit rot, together with a flipped
// path byte (which the entry header's CRC-32 does not cover, so only the
// index can tell it).  Every file must come back under its own name.  And
// when the index is beyond repair, -t and -d must not vouch for paths
// nobody could check.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/trailer.h"
#include "tests/cli/test_create_support.h"

namespace {

using namespace create_test;
using ulvar_test::tree_of;

constexpr int kFiles = 900;

struct archive_fixture {
    scratch_dir d;
    std::map<std::string, std::string> files;  // by stored path
    std::string norec, rec;                    // --recovery=0, and the default record

    archive_fixture() {
        std::mt19937 rng(5);
        for (int i = 0; i < kFiles; i++) {
            const std::string rel = "t/d" + std::to_string(i % 13) + "/file-" + std::to_string(1000 + i) + ".txt";
            std::string body = "file " + std::to_string(i) + "\n";
            for (int k = 0; k < int(rng() % 40); k++) body += char('a' + rng() % 26);
            spit(d.path / rel, body);
            // Nanoseconds of their own, which the metadata section keeps:
            // it grows beyond one slice, as on a real tree.
            const timespec times[2] = {{1700000000, long(rng() % 1000000000)}, {1700000000, long(rng() % 1000000000)}};
            EXPECT_EQ(utimensat(AT_FDCWD, (d.path / rel).c_str(), times, 0), 0);
            files[rel] = body;
        }
        EXPECT_EQ(run_ulvar(d.path, {"-c", "--recovery=0", "t", "n.ulvar"}).status, 0);
        EXPECT_EQ(run_ulvar(d.path, {"-c", "t", "r.ulvar"}).status, 0);
        norec = slurp(d.path / "n.ulvar");
        rec = slurp(d.path / "r.ulvar");
    }
};

archive_fixture& fx() {
    static archive_fixture f;
    return f;
}

struct span_at {
    uint64_t at = 0, len = 0;
};

// Where a section of the archive in bytes lies.
span_at section_of(const std::string& bytes, uint32_t type) {
    const fs::path p = fx().d.path / "probe.ulvar";
    spit(p, bytes);
    const int fd = ::open(p.c_str(), O_RDONLY);
    trailer_info info;
    std::string problem;
    span_at s;
    if (trailer_locate(fd, bytes.size(), UINT64_MAX, &info, &problem) == TRAILER_FOUND)
        if (const trailer_section_ref* r = trailer_find_section(info, type)) s = {r->offset, r->length};
    ::close(fd);
    return s;
}

// Changes one letter of the path of a file in the middle of the archive:
// by default its "file-" becomes "gile-", a name no index-less reader can
// tell from a true one; with another mask the byte is replaced by one many
// bits away, as a byte of a bad sector may come back.
std::string flip_a_path(std::string b, std::string* victim, uint8_t mask = 0x01) {
    const std::vector<raw_entry> entries = parse_archive(b).entries;
    const raw_entry& e = entries.at(entries.size() / 2);
    const size_t at = e.path.find("file-");
    EXPECT_NE(at, std::string::npos);
    b[e.offset + 80 + at] ^= char(mask);
    *victim = e.path;
    return b;
}

void zero(std::string& b, uint64_t at, uint64_t len) {
    for (uint64_t i = 0; i < len && at + i < b.size(); i++) b[at + i] = 0;
}

void rot(std::string& b, span_at s, double ber, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint64_t bits = s.len * 8;
    const uint64_t n = std::max<uint64_t>(1, uint64_t(double(bits) * ber + 0.5));
    for (uint64_t i = 0; i < n; i++) {
        const uint64_t bit = rng() % bits;
        b[s.at + bit / 8] ^= char(0x80 >> (bit % 8));
    }
}

struct damage_case {
    const char* what;
    bool with_record;
    uint8_t flip_path;  // the mask a path byte is changed by, 0 for none
    std::function<void(std::string&, span_at index, span_at meta)> hurt;
};

TEST(IndexDamage, EveryFileComesBackUnderItsOwnName) {
    ASSERT_GT(section_of(fx().norec, TRAILER_SECTION_INDEX).len, 4096u) << "an index beyond one lost run";
    ASSERT_GT(section_of(fx().norec, TRAILER_SECTION_META).len, 4096u) << "metadata beyond one lost run";
    const damage_case cases[] = {
        {"4 KiB zeroed at the index's start, a path byte", false, 0x01,
         [](std::string& b, span_at x, span_at) { zero(b, x.at, 4096); }},
        {"4 KiB zeroed inside the index, a path byte", false, 0x01,
         [](std::string& b, span_at x, span_at) { zero(b, x.at + x.len / 2 - 1500, 4096); }},
        {"4 KiB zeroed at the index's end, a path byte", false, 0x01,
         [](std::string& b, span_at x, span_at) { zero(b, x.at + x.len - 4096, 4096); }},
        {"4 KiB zeroed at the index's end, a path byte replaced (7 bits)", false, 0xFE,
         [](std::string& b, span_at x, span_at) { zero(b, x.at + x.len - 4096, 4096); }},
        {"4 KiB zeroed inside the metadata section", false, 0,
         [](std::string& b, span_at, span_at m) { zero(b, m.at + m.len / 3, 4096); }},
        {"bit rot at 1e-5 over both sections and 4 KiB of the index zeroed, a path byte", false, 0x01,
         [](std::string& b, span_at x, span_at m) {
             rot(b, x, 1e-5, 1);
             rot(b, m, 1e-5, 2);
             zero(b, x.at + x.len / 3, 4096);
         }},
        {"with a record: 4 KiB zeroed inside the index, a path byte", true, 0x01,
         [](std::string& b, span_at x, span_at) { zero(b, x.at + x.len / 2 - 1500, 4096); }},
        {"with a record: 4 KiB zeroed inside the metadata section", true, 0,
         [](std::string& b, span_at, span_at m) { zero(b, m.at + m.len / 2, 4096); }},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = c.with_record ? fx().rec : fx().norec;
        const span_at x = section_of(b, TRAILER_SECTION_INDEX), m = section_of(b, TRAILER_SECTION_META);
        ASSERT_GT(x.len, 0u);
        std::string victim;
        if (c.flip_path) b = flip_a_path(b, &victim, c.flip_path);
        c.hurt(b, x, m);
        const fs::path dir = fx().d.path / "case";
        fs::remove_all(dir);
        fs::create_directories(dir);
        spit(dir / "a.ulvar", b);

        const run_result t = run_ulvar(dir, {"-t", "a.ulvar"});
        for (const auto& [path, body] : fx().files)
            EXPECT_NE(t.out.find("  " + path + " OK"), std::string::npos) << path << "\n" << t.err;
        EXPECT_EQ(t.out.find("gile-"), std::string::npos) << "no file under the flipped name";
        EXPECT_EQ(t.out.find("\x98ile-"), std::string::npos) << "no file under the replaced name";
        // A header restored from the index is damage the run tells (3);
        // a section its own code put right costs nothing.  Through a
        // record, -t reads a copy the record rebuilt (the header is whole
        // again there): status 0, and the read-through names the heal.
        if (!c.with_record) {
            EXPECT_EQ(t.status, c.flip_path ? 3 : 0) << t.err;
            if (c.flip_path) {
                EXPECT_NE(t.err.find("(" + victim + ") at offset"), std::string::npos) << t.err;
            }
        } else {
            EXPECT_EQ(t.status, 0) << t.err;
            EXPECT_NE(t.err.find("read through a copy rebuilt from its recovery record"), std::string::npos)
                << t.err;
        }
        EXPECT_EQ(t.err.find("could not be checked"), std::string::npos) << t.err;
        EXPECT_EQ(t.err.find("metadata"), std::string::npos) << t.err;

        const run_result d = run_ulvar(dir, {"-d", "-y", "a.ulvar", "out"});
        // (Through a record, -d reads a copy the record rebuilt, and its
        // status is the record's to give.)
        if (!c.with_record) {
            EXPECT_EQ(d.status, c.flip_path ? 3 : 0) << d.err;
        }
        std::map<std::string, std::string> want;
        for (const auto& [path, body] : fx().files) want[path] = body;
        std::map<std::string, std::string> got;
        for (const auto& [path, body] : tree_of(dir / "out"))
            if (path.back() != '/') got[path] = body;
        EXPECT_EQ(got, want);
    }
}

// An index beyond repair and a flipped path: the data of every entry still
// tests good, but its name is checked by nothing.  -t and -d say so and end
// with 3 (and --strict too); the views only show names and keep their
// status.
TEST(IndexDamage, APathNobodyCouldCheckIsNeverReportedGood) {
    std::string b = fx().norec;
    const span_at x = section_of(b, TRAILER_SECTION_INDEX);
    std::string victim;
    b = flip_a_path(b, &victim);
    zero(b, x.at, x.len);  // the whole index
    const fs::path dir = fx().d.path / "unchecked";
    fs::remove_all(dir);
    fs::create_directories(dir);
    spit(dir / "a.ulvar", b);
    const std::string told = "ulvar: a.ulvar: the paths of " + std::to_string(kFiles + 14) +
                             " entries could not be checked (the index is unusable)\n";
    struct {
        std::vector<std::string> args;
        int status;
        bool tells;
    } modes[] = {
        {{"-t", "a.ulvar"}, 3, true},
        {{"-t", "--strict", "a.ulvar"}, 3, true},
        {{"-d", "-y", "a.ulvar", "out"}, 3, true},
        {{"-l", "a.ulvar"}, 0, false},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.args[0] + " " + m.args[1]);
        const run_result r = run_ulvar(dir, m.args);
        EXPECT_EQ(r.status, m.status) << r.err;
        EXPECT_NE(r.err.find("warning: damaged trailer ("), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(told) != std::string::npos, m.tells) << r.err;
    }
    // Through a pipe the index comes after the entries: the same verdict.
    const run_result p = run_ulvar(dir, {"-t", "-"}, opts_input(b));
    EXPECT_EQ(p.status, 3) << p.err;
    EXPECT_NE(p.err.find("ulvar: -: the paths of " + std::to_string(kFiles + 14) + " entries could not be checked"),
              std::string::npos)
        << p.err;
}

}  // namespace

namespace {

// What the index's own slices and codes put right is still damage a scrub
// tells: the layers line says so and --strict fails, while a plain test
// passes, every path checked.
TEST(IndexDamage, AScrubTellsAnIndexItsOwnProtectionMended) {
    std::string b = fx().norec;
    const span_at x = section_of(b, TRAILER_SECTION_INDEX);
    zero(b, x.at + x.len / 2, 4096);
    const fs::path dir = fx().d.path / "scrub";
    fs::remove_all(dir);
    fs::create_directories(dir);
    spit(dir / "a.ulvar", b);
    const run_result plain = run_ulvar(dir, {"-t", "-v", "a.ulvar"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find("; index damaged, corrected, record none, trailer ok\n"), std::string::npos)
        << plain.err;
    const run_result strict = run_ulvar(dir, {"-t", "-v", "--strict", "a.ulvar"});
    EXPECT_EQ(strict.status, 3) << strict.err;
    EXPECT_NE(strict.err.find("a layer that protects the entries is damaged or missing (--strict)"),
              std::string::npos)
        << strict.err;
    // The clean archive's layers are all ok.
    spit(dir / "a.ulvar", fx().norec);
    const run_result clean = run_ulvar(dir, {"-t", "-v", "--strict", "a.ulvar"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_NE(clean.err.find("; index ok, record none, trailer ok\n"), std::string::npos) << clean.err;
}

}  // namespace
