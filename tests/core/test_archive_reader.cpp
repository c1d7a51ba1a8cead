// SPDX-License-Identifier: BSD-2-Clause
// The resilient reader: the header CRC's distance computed, header
// correction against every one- and two-bit flip, what lies beyond the
// correction radius, resync and checked ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/archive_reader.h"
#include "core/trailer.h"
#include "core/archive_open.h"
#include "core/crc.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "bch/bch.h"

namespace {

// What each bit of an L-byte CRC-covered message plus its 32-bit CRC adds
// to the syndrome, computed with the byte-wise reference CRC.
std::vector<uint32_t> contributions(size_t crc_len) {
    std::vector<uint8_t> m(crc_len, 0);
    const uint32_t zero = crc32_of_bytewise(m.data(), m.size());
    std::vector<uint32_t> c;
    for (size_t i = 0; i < crc_len * 8; ++i) {
        m[i / 8] = uint8_t(1u << (i % 8));
        c.push_back(crc32_of_bytewise(m.data(), m.size()) ^ zero);
        m[i / 8] = 0;
    }
    for (int j = 0; j < 32; ++j) c.push_back(uint32_t(1) << j);
    return c;
}

// The minimum distance of the code {message, CRC-32(message)} at this
// length: the smallest number of bits whose contributions XOR to 0.
// Weights 1..4 are excluded exhaustively; then a weight-5 word is searched.
int min_distance(size_t crc_len) {
    const std::vector<uint32_t> c = contributions(crc_len);
    const size_t n = c.size();
    std::unordered_map<uint32_t, uint32_t> single;
    for (uint32_t i = 0; i < n; ++i) {
        if (c[i] == 0) return 1;
        if (!single.emplace(c[i], i).second) return 2;
    }
    std::vector<uint64_t> pairs;  // sum << 32 | i << 16 | j
    pairs.reserve(n * (n - 1) / 2);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j) {
            const uint32_t s = c[i] ^ c[j];
            if (single.count(s)) return 3;  // s == c[k] with k not i or j
            pairs.push_back(uint64_t(s) << 32 | i << 16 | j);
        }
    std::sort(pairs.begin(), pairs.end());
    // Two pairs with one sum: they share no bit (singles are distinct), so
    // together four bits cancel.
    for (size_t k = 1; k < pairs.size(); ++k)
        if (pairs[k] >> 32 == pairs[k - 1] >> 32) return 4;
    std::unordered_map<uint32_t, uint32_t> pair_of;
    pair_of.reserve(pairs.size());
    for (uint64_t p : pairs) pair_of.emplace(uint32_t(p >> 32), uint32_t(p));
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j)
            for (uint32_t k = j + 1; k < n; ++k) {
                auto it = pair_of.find(c[i] ^ c[j] ^ c[k]);
                if (it == pair_of.end()) continue;
                const uint32_t a = it->second >> 16, b = it->second & 0xFFFF;
                if (a != i && a != j && a != k && b != i && b != j && b != k) return 5;
            }
    return 6;  // not reached for these lengths; would mean distance >= 6
}

// Builds a small archive in memory: a directory, a BCH-protected file and a
// plain file, laid out by write_entry_header.
struct built {
    std::string bytes;
    std::vector<size_t> offsets;  // of each entry's header
};

built small_archive() {
    FILE* f = std::tmpfile();
    built b;
    write_global_header(f, 3, 5);
    auto put = [&](const char* path, uint8_t flags, uint16_t poly, uint64_t blob, uint64_t stored) {
        b.offsets.push_back(size_t(std::ftell(f)));
        entry_header h{};
        h.path = const_cast<char*>(path);
        h.level = flags == ENTRY_FLAG_DIR ? 6 : 0;
        h.flags = flags;
        h.poly_id = uint16_t(poly);
        h.raw_size = h.blob_size = blob;
        h.stored_size = stored;
        h.crc16 = flags == ENTRY_FLAG_DIR ? 0xFFFF : 0x1234;
        h.mode = 0644;
        h.mtime = 1700000000;
        ASSERT_EQ(write_entry_header(f, &h), 0);
        std::string data(size_t(stored), 'D');
        std::fwrite(data.data(), 1, data.size(), f);
    };
    put("d/", ENTRY_FLAG_DIR, 0, 0, 0);
    const bch_poly* poly = bch_poly_by_id(0x3a);
    put("d/f", ENTRY_FLAG_ECC, 0x3a, 100, bch_encoded_len(100, poly));
    put("g", 0, 0, 50, 50);
    std::fputc(0, f);
    std::fputc(0, f);
    b.bytes.resize(size_t(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(b.bytes.data(), 1, b.bytes.size(), f), b.bytes.size());
    std::fclose(f);
    return b;
}

// An archive held in a memory file, rewritten in place between walks.
struct mem_archive {
    int fd = memfd_create("arc", 0);
    explicit mem_archive(const std::string& bytes) { set(bytes); }
    ~mem_archive() { close(fd); }
    void set(const std::string& bytes) {
        EXPECT_EQ(ftruncate(fd, 0), 0);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    void flip(size_t bit) {
        uint8_t b = 0;
        EXPECT_EQ(pread(fd, &b, 1, off_t(bit / 8)), 1);
        b ^= uint8_t(1u << (bit % 8));
        EXPECT_EQ(pwrite(fd, &b, 1, off_t(bit / 8)), 1);
    }
};

// What one walk saw.
struct walk_result {
    int open_status = 0;
    std::vector<std::string> entries;  // offset:path:header bytes
    std::vector<int> corrected;
    std::vector<arc_kind> damage;      // non-entry events but the end
    bool damaged = false;
};

walk_result walk(int fd) {
    walk_result w;
    arc_reader r;
    w.open_status = arc_open_fd(&r, dup(fd), "mem", &arc_format_ulvr);
    if (w.open_status != 0) return w;
    arc_event ev;
    while (arc_next(&r, &ev) != ARC_END) {
        if (ev.kind != ARC_ENTRY) {
            w.damage.push_back(ev.kind);
            continue;
        }
        w.entries.push_back(std::to_string(ev.offset) + ":" + ev.path + ":" +
                            std::string(reinterpret_cast<const char*>(ev.header), 80));
        w.corrected.push_back(ev.corrected_bits);
    }
    w.damaged = r.damaged;
    return w;
}

}  // namespace

TEST(ArchiveReader, HeaderCrcHasDistanceFiveSoTwoFlipsAreUniquelyCorrectable) {
    for (size_t crc_len : {size_t(76), size_t(78)}) {  // current and legacy headers
        const int d = min_distance(crc_len);
        EXPECT_EQ(d, 5) << crc_len;
        EXPECT_EQ((d - 1) / 2, ARC_HEADER_CORRECTABLE_BITS) << crc_len;
    }
}

TEST(ArchiveReader, EveryHeaderBitFlippedOnceOrTwiceComesBack) {
    const built b = small_archive();
    mem_archive m(b.bytes);
    const walk_result intact = walk(m.fd);
    ASSERT_EQ(intact.entries.size(), 3u);
    EXPECT_TRUE(intact.damage.empty());
    EXPECT_FALSE(intact.damaged);

    // The middle entry's whole fixed header, its CRC included.
    const size_t first = b.offsets[1] * 8, bits = 80 * 8;
    size_t checked = 0;
    for (size_t i = 0; i < bits; ++i) {
        for (size_t j = i; j < bits; ++j) {
            m.flip(first + i);
            if (j != i) m.flip(first + j);
            const walk_result w = walk(m.fd);
            const int weight = j == i ? 1 : 2;
            ASSERT_EQ(w.entries, intact.entries) << "bits " << i << "," << j;
            ASSERT_EQ(w.corrected, (std::vector<int>{0, weight, 0})) << "bits " << i << "," << j;
            ASSERT_TRUE(w.damage.empty()) << "bits " << i << "," << j;
            ASSERT_TRUE(w.damaged);
            m.flip(first + i);
            if (j != i) m.flip(first + j);
            ++checked;
        }
    }
    EXPECT_EQ(checked, bits + bits * (bits - 1) / 2);
}

// Beyond the radius a header is skipped and the entries around it come
// back; it is never replaced by a different entry that passes for it.
TEST(ArchiveReader, ThreeFlipsSkipTheEntryAndKeepTheOthers) {
    const built b = small_archive();
    mem_archive m(b.bytes);
    const walk_result intact = walk(m.fd);
    std::mt19937 rng(11);
    std::uniform_int_distribution<size_t> bit(0, 80 * 8 - 1);
    const size_t first = b.offsets[1] * 8;
    int skipped = 0;
    for (int t = 0; t < 3000; ++t) {
        size_t f[3];
        do {
            for (size_t& x : f) x = bit(rng);
        } while (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]);
        for (size_t x : f) m.flip(first + x);
        const walk_result w = walk(m.fd);
        for (size_t x : f) m.flip(first + x);
        ASSERT_GE(w.entries.size(), 2u);
        EXPECT_EQ(w.entries.front(), intact.entries.front());
        EXPECT_EQ(w.entries.back(), intact.entries.back());
        if (w.entries.size() == 2) {
            ++skipped;
            EXPECT_FALSE(w.damage.empty());
        } else {
            EXPECT_EQ(w.entries, intact.entries) << f[0] << "," << f[1] << "," << f[2];
        }
    }
    EXPECT_EQ(skipped, 3000);
}

TEST(ArchiveReader, EndsAreChecked) {
    const built b = small_archive();
    const std::string& a = b.bytes;
    std::string count_high = a;
    count_high[6] = 4;
    std::string zero_len = a;  // the middle header's path length reads 0
    zero_len[b.offsets[1]] = 0;
    zero_len[b.offsets[1] + 1] = 0;
    for (size_t i = 0; i < 20; ++i) zero_len[b.offsets[1] + 30 + i] ^= 0x5A;  // and past correction
    std::string zero_tail = a + std::string(512, '\0');
    // A trailer after the end marker whose one section holds a copy of the
    // last entry, header, path and data: what an index keeps.
    const std::string last = a.substr(b.offsets[2], a.size() - 2 - b.offsets[2]);
    const trailer_section_data sec{TRAILER_SECTION_INDEX,
                                   {reinterpret_cast<const uint8_t*>(last.data()), last.size()}};
    const std::vector<uint8_t> t = trailer_build(a.size(), {&sec, 1});
    const std::string with_trailer = a + std::string(t.begin(), t.end());
    std::string last_wiped = with_trailer;  // beyond correction: a resync starts there
    for (size_t i = 0; i < 30; ++i) last_wiped[b.offsets[2] + 10 + i] ^= 0x3C;
    struct tcase {
        const char* what;
        std::string bytes;
        size_t entries;
        std::vector<arc_kind> damage;
    };
    const std::vector<tcase> cases = {
        {"intact", a, 3, {}},
        {"count too high", count_high, 3, {ARC_COUNT}},
        {"zero path length in the middle", zero_len, 2, {ARC_SKIPPED, ARC_COUNT}},
        {"zero padding after the end marker", zero_tail, 3, {ARC_TRAILING}},
        {"no end marker", a.substr(0, a.size() - 2), 3, {ARC_NO_END}},
        {"cut inside the last entry", a.substr(0, a.size() - 10), 2, {ARC_CUT}},
        {"cut inside the last header", a.substr(0, b.offsets[2] + 8), 2,
         {ARC_SKIPPED, ARC_NO_END, ARC_COUNT}},
        {"a trailer after the end marker", with_trailer, 3, {}},
        {"the trailer cut short", with_trailer.substr(0, with_trailer.size() - 30), 3, {}},
        {"no resync into the trailer's copies", last_wiped, 2, {ARC_SKIPPED, ARC_COUNT}},
        {"nor into those of a trailer without its footer", last_wiped.substr(0, last_wiped.size() - 30), 2,
         {ARC_SKIPPED, ARC_COUNT}},
        {"end marker moved up", a.substr(0, b.offsets[2]) + std::string(2, '\0'), 2,
         {ARC_COUNT}},
    };
    for (const tcase& c : cases) {
        mem_archive m(c.bytes);
        const walk_result w = walk(m.fd);
        EXPECT_EQ(w.entries.size(), c.entries) << c.what;
        EXPECT_EQ(w.damage, c.damage) << c.what;
        EXPECT_EQ(w.damaged, !c.damage.empty()) << c.what;
    }
}

// The resync scan over random bytes: candidate headers that pass the cheap
// field tests are rare, and none of them has a matching CRC-32.
TEST(ArchiveReader, ResyncScanFindsNothingInRandomData) {
    std::mt19937_64 rng(5);
    std::vector<uint8_t> buf((size_t(1) << 24) + 80);
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(buf.data() + i, &v, 8);
    }
    const size_t n = buf.size() - 80;
    EXPECT_EQ(arc_scan_buffer(buf.data(), 0, n, 0, uint64_t(1) << 40, &arc_format_ulvr), n);
    // A real header planted in the noise is found at its offset.
    const built b = small_archive();
    std::memcpy(buf.data() + 12345, b.bytes.data() + b.offsets[2], 80);
    EXPECT_EQ(arc_scan_buffer(buf.data(), 0, n, 0, uint64_t(1) << 40, &arc_format_ulvr), 12345u);
}
