// SPDX-License-Identifier: BSD-2-Clause
// The sliced section layout itself: the slicing a writer picks for every
// size of blob covers a lost 4 KiB run, the bytes are where docs/format.md
// puts them (the trailer's heal reads the section's length from its
// header), what the parity rebuilt is told, and a header copy a bit or
// two of rot away is put right while three are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base.h"
#include "core/crc.h"
#include "core/entry_index.h"
#include "core/trailer_section.h"

namespace {

archive_index sample_index(size_t n) {
    archive_index idx;
    uint64_t at = 16;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        index_record r{};
        x = x * 1103515245u + 12345u;
        char path[64];
        std::snprintf(path, sizeof path, "d/%05zu-%08x", i, unsigned(x));
        r.path = path;
        r.offset = at;
        r.h.raw_size = r.h.blob_size = r.h.stored_size = x % 700;
        r.h.mode = 0644;
        r.h.mtime = int64_t(x % 100000);
        r.h.crc16 = uint16_t(x >> 7);
        r.check = x ^ 0x5a5a5a5a;
        at += 80 + r.path.size() + r.h.stored_size;
        idx.records.push_back(r);
    }
    idx.end_marker = at;
    return idx;
}

TEST(SectionLayout, EverySlicingCoversALostRun) {
    for (uint64_t len : {uint64_t(1), uint64_t(2014), uint64_t(2015), uint64_t(6042), uint64_t(88000),
                         uint64_t(338000), uint64_t(507528), uint64_t(507529), uint64_t(1100000),
                         uint64_t(40000000)}) {
        SCOPED_TRACE(len);
        section_slicing s;
        ASSERT_TRUE(section_slicing_for(len, &s));
        EXPECT_GE(uint64_t(s.data) * s.slice_len, len);
        EXPECT_LT(uint64_t(s.data - 1) * s.slice_len, len) << "no slice of padding alone";
        EXPECT_LE(s.data + s.parity, 255u);
        if (s.data == 1) {
            EXPECT_EQ(s.parity, 1u) << "a one-slice blob gets a second copy";
            continue;
        }
        // Slices a 4096-byte run can touch: ceil(4095 / E) + 1.
        EXPECT_LE((4095 + s.stored_slice - 1) / s.stored_slice + 1, s.parity);
        // No more than slices of 2048 bytes with three parity slices would
        // store (2014 blob bytes each under the m = 15 code), where k + 3
        // fits.
        const uint64_t simple = ((len + 2013) / 2014 + 3) * 2048;
        if ((len + 2013) / 2014 + 3 <= 255) {
            EXPECT_LE(uint64_t(s.data + s.parity) * s.stored_slice, simple);
        }
    }
}

TEST(SectionLayout, BytesAreWhereTheFormatSays) {
    const archive_index idx = sample_index(2000);
    const std::vector<uint8_t> sec = index_section_encode(idx);
    ASSERT_GT(sec.size(), 2u * 76);
    const uint8_t* a = sec.data();
    const uint8_t* b = sec.data() + sec.size() - 76;
    EXPECT_EQ(std::memcmp(a, "UIDX", 4), 0);
    EXPECT_EQ(a[4], 2);
    EXPECT_EQ(std::memcmp(a, b, 76), 0) << "the second copy ends the section";
    const uint64_t blob = get64le(a + 20), stored = get64le(a + 28);
    const uint32_t d = get32le(a + 68);
    EXPECT_EQ(152 + stored, sec.size()) << "length = both copies + the stored slices";
    section_slicing sl;
    ASSERT_TRUE(section_slicing_for(blob, &sl));
    EXPECT_EQ(d, sl.slice_len);
    EXPECT_EQ(get16le(a + 6), sl.code_id);
    EXPECT_EQ(stored, uint64_t(sl.data + sl.parity) * sl.stored_slice);
    EXPECT_EQ(sl.data, (blob + d - 1) / d);
    EXPECT_EQ(crc32c_of(a, 72), get32le(a + 72));
    // The first slice is its blob bytes, their check, then BCH parity: the
    // check covers the bytes and the slice's number.
    const uint8_t zero = 0;
    EXPECT_EQ(get32le(a + 76 + d), crc32c_update(crc32c_of(a + 76, d), &zero, 1));

    // The first layout is still what it was: both copies first, one run.
    const std::vector<uint8_t> old = index_section_encode(idx, SECTION_LAYOUT_ONE_RUN);
    EXPECT_EQ(old[4], 1);
    EXPECT_EQ(std::memcmp(old.data(), old.data() + 76, 76), 0);
    EXPECT_EQ(152 + get64le(old.data() + 28), old.size());
    archive_index from_old, from_new;
    int corrected = 0;
    std::string why;
    ASSERT_EQ(index_section_decode(old, idx.end_marker + 2, &from_old, &corrected, &why), 0) << why;
    ASSERT_EQ(index_section_decode(sec, idx.end_marker + 2, &from_new, &corrected, &why), 0) << why;
    ASSERT_EQ(from_old.records.size(), idx.records.size());
    ASSERT_EQ(from_new.records.size(), idx.records.size());
    for (size_t i = 0; i < idx.records.size(); i++) {
        EXPECT_EQ(from_old.records[i].path, idx.records[i].path);
        EXPECT_EQ(from_new.records[i].path, idx.records[i].path);
        EXPECT_EQ(from_new.records[i].check, idx.records[i].check);
    }
}

TEST(SectionLayout, RebuiltSlicesAreToldAndHeadersAFewBitsAwayAreFixed) {
    const archive_index idx = sample_index(2000);
    const std::vector<uint8_t> sec = index_section_encode(idx);
    const uint64_t file_size = idx.end_marker + 2;
    section_slicing sl;
    ASSERT_TRUE(section_slicing_for(get64le(sec.data() + 20), &sl));
    const size_t e = size_t(sl.stored_slice);
    ASSERT_GE(sl.parity, 3u);
    ASSERT_GE(e, 200u) << "slices long enough for the runs below";
    struct {
        const char* what;
        size_t zero_at, zero_len;   // a run zeroed
        std::vector<size_t> bits;   // then these bits of the last header copy flipped
        bool decodes;
        int rebuilt;
    } cases[] = {
        {"nothing", 0, 0, {}, true, 0},
        {"two whole slices zeroed", 76 + e * 2, 2 * e, {}, true, 2},
        {"three slices, two of them in part", 76 + e * 2 - 100, e + 200, {}, true, 3},
        {"a byte into a slice: its BCH code corrects it", 76 + e * 2 - 1, 2 * e + 1, {}, true, 2},
        {"a lost 4 KiB run (-1: some slices, at most the parity's)", 76 + e * 5 + 7, 4096, {}, true, -1},
        {"first copy gone, one bit of the second", 0, 76, {5}, true, 0},
        {"first copy gone, two bits of the second", 0, 76, {3, 600}, true, 0},
        {"first copy gone, a bit of the second's CRC", 0, 76, {72 * 8 + 1}, true, 0},
        {"first copy gone, three bits of the second", 0, 76, {3, 300, 600}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> s = sec;
        std::fill(s.begin() + long(c.zero_at), s.begin() + long(c.zero_at + c.zero_len), 0);
        for (size_t bit : c.bits) s[s.size() - 76 + bit / 8] ^= uint8_t(0x80 >> (bit % 8));
        archive_index back;
        int corrected = 0;
        std::string why;
        const int r = index_section_decode(s, file_size, &back, &corrected, &why);
        EXPECT_EQ(r == 0, c.decodes) << why;
        if (r != 0) {
            EXPECT_EQ(why, "both copies of the index header are damaged");
            continue;
        }
        if (c.rebuilt >= 0) {
            EXPECT_EQ(back.rebuilt_slices, c.rebuilt);
        } else {
            EXPECT_GE(back.rebuilt_slices, int(4096 / e) - 1);
            EXPECT_LE(back.rebuilt_slices, int(sl.parity));
        }
        EXPECT_EQ(back.records.size(), idx.records.size());
    }
}

}  // namespace
