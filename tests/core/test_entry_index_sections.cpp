// SPDX-License-Identifier: BSD-2-Clause
// The index and the metadata section as written today, under the damage a
// disk does: a lost 4 KiB run anywhere in the section (zeros or garbage),
// bit rot at a bit error rate of 1e-5, and both at once, each of which the
// section must survive by itself; and damage beyond that, which must be
// refused, never misread.  The sections are big enough (tens of KiB) that
// a 4 KiB run is a small part of them, as on a tree of thousands of files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/entry_index.h"
#include "core/entry_meta.h"

namespace {

// An index of n entries laid end to end (as a writer lays them), with
// paths, times and checks that do not compress away.
archive_index many_records(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    archive_index idx;
    uint64_t at = 16;
    for (size_t i = 0; i < n; i++) {
        index_record r{};
        char path[64];
        std::snprintf(path, sizeof path, "photos/%03zu/img-%05zu-%08x.jpg", i / 100, i, unsigned(rng()));
        r.path = path;
        r.offset = at;
        r.h.level = 0;
        r.h.flags = 0;
        r.h.raw_size = r.h.blob_size = r.h.stored_size = rng() % 5000;
        r.h.mode = 0644;
        r.h.mtime = 1700000000 + int64_t(rng() % 1000000);
        r.h.crc16 = uint16_t(rng());
        r.check = uint32_t(rng());
        at += 80 + r.path.size() + r.h.stored_size;
        idx.records.push_back(r);
    }
    idx.end_marker = at;
    return idx;
}

archive_meta many_meta(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    archive_meta m;
    for (size_t i = 0; i < n; i++) {
        meta_record r;
        char path[64];
        std::snprintf(path, sizeof path, "home/u%02zu/file-%05zu.txt", i % 37, i);
        r.path = path;
        r.has_owner = true;
        r.uid = 1000 + uint32_t(i % 7);
        r.gid = 100;
        r.user = "user" + std::to_string(i % 7);
        r.group = "users";
        r.has_nsec = true;
        r.nsec = rng() % 1000000000;
        std::string value(24, '\0');
        for (char& c : value) c = char(rng());
        r.xattrs.push_back({"user.sum", value});
        m.records.push_back(r);
    }
    return m;
}

struct damage {
    const char* what;
    // Zeroed (or, with garbage, random) run: its start as a share of the
    // section's length, then a byte offset added to it; length 0 for none.
    double share;
    long shift;
    size_t run;
    bool garbage;
    double ber;  // bit flips over the whole section, at seeded places
};

// Every case a section must come through whole.
const damage kSurvived[] = {
    {"4 KiB zeroed at its start (first header copy)", 0.0, 0, 4096, false, 0},
    {"4 KiB zeroed at its end (second header copy)", 1.0, -4096, 4096, false, 0},
    {"4 KiB zeroed in the middle, unaligned", 0.5, 1001, 4096, false, 0},
    {"4 KiB zeroed a third in", 0.33, 0, 4096, false, 0},
    {"4 KiB of garbage across three slices", 0.0, 76 + 2047, 4096, true, 0},
    {"bit rot at 1e-5", 0.0, 0, 0, false, 1e-5},
    {"bit rot at 1e-5 and 4 KiB zeroed", 0.6, 17, 4096, false, 1e-5},
    {"bit rot at 1e-5 and 4 KiB of garbage at the start", 0.0, 3, 4096, true, 1e-5},
};

std::vector<uint8_t> hurt(std::vector<uint8_t> s, const damage& d, uint32_t seed) {
    std::mt19937 rng(seed);
    if (d.run > 0) {
        long at = long(d.share * double(s.size())) + d.shift;
        at = std::max(0L, std::min(at, long(s.size()) - long(d.run)));
        for (size_t i = 0; i < d.run; i++) s[size_t(at) + i] = d.garbage ? uint8_t(rng()) : 0;
    }
    if (d.ber > 0) {
        const size_t bits = s.size() * 8;
        const size_t flips = std::max<size_t>(1, size_t(double(bits) * d.ber + 0.5));
        for (size_t i = 0; i < flips; i++) {
            const size_t b = rng() % bits;
            s[b / 8] ^= uint8_t(0x80 >> (b % 8));
        }
    }
    return s;
}

bool same_index(const archive_index& a, const archive_index& b) {
    if (a.records.size() != b.records.size() || a.end_marker != b.end_marker) return false;
    for (size_t i = 0; i < a.records.size(); i++) {
        const index_record &x = a.records[i], &y = b.records[i];
        if (x.path != y.path || x.offset != y.offset || x.check != y.check || x.h.mtime != y.h.mtime ||
            x.h.crc16 != y.h.crc16 || x.h.stored_size != y.h.stored_size || x.h.mode != y.h.mode)
            return false;
    }
    return true;
}

TEST(SectionDamage, TheIndexSurvivesALost4KiBRunAndBitRot) {
    const archive_index idx = many_records(3000, 7);
    const std::vector<uint8_t> section = index_section_encode(idx);
    ASSERT_GT(section.size(), 40000u) << "an index of tens of KiB, as on a big tree";
    const uint64_t file_size = idx.end_marker + 2;
    for (const damage& d : kSurvived) {
        for (uint32_t seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(std::string(d.what) + ", seed " + std::to_string(seed));
            archive_index back;
            int corrected = 0;
            std::string why;
            const int r = index_section_decode(hurt(section, d, seed), file_size, &back, &corrected, &why);
            EXPECT_EQ(r, 0) << why;
            if (r != 0) continue;
            EXPECT_TRUE(same_index(idx, back));
            if (d.run == 0) {
                EXPECT_GT(corrected, 0);
            }
        }
    }
}

TEST(SectionDamage, TheMetadataSectionSurvivesALost4KiBRunAndBitRot) {
    const archive_meta meta = many_meta(2500, 9);
    const std::vector<uint8_t> section = meta_section_encode(meta);
    ASSERT_GT(section.size(), 40000u);
    const std::vector<uint8_t> want = meta_records_encode(meta);
    for (const damage& d : kSurvived) {
        for (uint32_t seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(std::string(d.what) + ", seed " + std::to_string(seed));
            archive_meta back;
            int corrected = 0;
            size_t dropped = 9;
            std::string why;
            const int r = meta_section_decode(hurt(section, d, seed), 1 << 26, &back, &corrected, &dropped, &why);
            EXPECT_EQ(r, 0) << why;
            if (r != 0) continue;
            EXPECT_EQ(dropped, 0u);
            EXPECT_EQ(meta_records_encode(back), want) << "every record as written";
        }
    }
}

// Beyond what the section can take: refused with the section's own
// message, nothing half-read handed out.
TEST(SectionDamage, MoreThanALostRunIsRefusedNeverMisread) {
    const archive_index idx = many_records(3000, 7);
    const std::vector<uint8_t> section = index_section_encode(idx);
    const uint64_t file_size = idx.end_marker + 2;
    struct {
        const char* what;
        std::vector<std::pair<double, size_t>> runs;  // (start share, length) zeroed
        const char* why;
    } cases[] = {
        {"four 4 KiB runs far apart", {{0.1, 4096}, {0.3, 4096}, {0.5, 4096}, {0.7, 4096}},
         "the index has more damage than its code corrects"},
        {"a fifth of it zeroed", {{0.4, section.size() / 5}}, "the index has more damage than its code corrects"},
        {"both ends zeroed (both header copies)", {{0.0, 200}, {1.0, 200}},
         "both copies of the index header are damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> s = section;
        for (const auto& [share, len] : c.runs) {
            const size_t at = std::min(size_t(share * double(s.size())), s.size() - len);
            std::fill(s.begin() + long(at), s.begin() + long(at + len), 0);
        }
        archive_index back;
        int corrected = 0;
        std::string why;
        EXPECT_EQ(index_section_decode(s, file_size, &back, &corrected, &why), -1);
        EXPECT_EQ(why, c.why);
        EXPECT_TRUE(back.records.empty());
    }
}

}  // namespace
