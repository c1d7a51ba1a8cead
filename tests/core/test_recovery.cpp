// SPDX-License-Identifier: BSD-2-Clause
// Recovery record: layout, building, checking and rebuilding lost slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <isa-l/erasure_code.h>

#include "core/recovery.h"
#include "core/sha256.h"
#include "core/base.h"
#include "core/entry_codec.h"
#include "bch/bch.h"
#include "tests/fixtures/helpers.h"

namespace {

using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Zeroes the unreadable parts of a read of n bytes at off and reports them.
void read_unreadable(const ranges& unreadable, uint64_t off, uint8_t* out, uint64_t n,
                     ranges* bad) {
    for (const auto& [uo, ul] : unreadable) {
        const uint64_t lo = std::max(off, uo), hi = std::min(off + n, uo + ul);
        if (lo < hi) {
            std::memset(out + (lo - off), 0, hi - lo);
            if (bad) bad->emplace_back(lo, hi - lo);
        }
    }
}

// A byte source in memory whose chosen ranges read as unreadable.
struct mem_source {
    std::vector<uint8_t> bytes;
    ranges unreadable;
    recovery_read_fn fn() {
        return [this](uint64_t off, uint8_t* out, uint64_t len, ranges* bad) -> int64_t {
            if (off >= bytes.size()) return 0;
            const uint64_t n = std::min<uint64_t>(len, bytes.size() - off);
            std::memcpy(out, bytes.data() + off, n);
            read_unreadable(unreadable, off, out, n, bad);
            return int64_t(n);
        };
    }
};

using ulvar_test::random_bytes;

struct built {
    recovery_layout lay{};
    mem_source data, section;
};

void build(built* b, std::vector<uint8_t> bytes, unsigned pct,
           uint8_t version = RECOVERY_VERSION) {
    ASSERT_EQ(recovery_plan(bytes.size(), pct, 0, &b->lay, version), 0);
    b->data.bytes = std::move(bytes);
    b->section.bytes.assign(b->lay.section_len, 0xEE);
    auto& sec = b->section.bytes;
    ASSERT_EQ(recovery_build(b->lay, b->data.fn(),
                             [&](uint64_t off, const uint8_t* in, uint64_t len) {
                                 if (off + len > sec.size()) return -1;
                                 std::memcpy(sec.data() + off, in, len);
                                 return 0;
                             }),
              0);
}

// Checks, rebuilds into a copy, and returns the copy.
std::vector<uint8_t> heal(built& b, recovery_damage* dmg, int64_t* rebuilt) {
    EXPECT_EQ(recovery_check(b.lay, b.data.fn(), b.section.fn(), dmg), 0);
    std::vector<uint8_t> out = b.data.bytes;
    *rebuilt = recovery_rebuild(b.lay, b.data.fn(), b.section.fn(), dmg->data, dmg->parity,
                                [&](uint64_t slice, const uint8_t* bytes) {
                                    const uint64_t off = slice * b.lay.slice_size;
                                    const uint64_t n = std::min<uint64_t>(
                                        b.lay.slice_size, out.size() - off);
                                    std::memcpy(out.data() + off, bytes, n);
                                    return 0;
                                });
    return out;
}

TEST(Recovery, Crc32cKnownAnswer) {
    const char* s = "123456789";
    EXPECT_EQ(recovery_crc32c(reinterpret_cast<const uint8_t*>(s), 9), 0xE3069283u);
    EXPECT_EQ(recovery_crc32c(nullptr, 0), 0u);
}

// The geometry follows from the length and the share alone, and keeps its
// promises: stripes of at most 255 shards (versions 1 and 2) or of at most
// 128 parity slices over 4 KiB slices (version 3), the share met in every
// segment.
TEST(Recovery, LayoutFollowsTheLength) {
    struct row {
        uint64_t len;
        unsigned pct;
        uint8_t version;
        uint32_t slice;
        uint64_t segments;
    };
    constexpr uint8_t v1 = RECOVERY_VERSION_64M, v2 = RECOVERY_VERSION_SHARE, v3 = RECOVERY_VERSION_WIDE;
    const row rows[] = {
        {18, 1, v3, 4096, 1},
        {4096 * 100 + 1, 1, v3, 4096, 1},
        {(64ull << 20) + 1, 1, v3, 4096, 1},
        {3ull << 30, 5, v3, 4096, 6},
        {(4ull << 30) + 1, 1, v3, 4096, 3},
        {100ull << 30, 100, v3, 4096, 1600},
        {18, 1, v2, 4096, 1},
        {4096 * 100 + 1, 1, v2, 4096, 1},
        {64ull << 20, 1, v1, 4096, 1},
        {(64ull << 20) + 1, 1, v1, 8192, 2},
        {(64ull << 20) + 1, 1, v2, 8192, 1},
        {3ull << 30, 5, v1, 65536, 48},
        {3ull << 30, 5, v2, 65536, 6},
        {(4ull << 30) + 1, 1, v2, 65536, 3},
        {100ull << 30, 100, v1, 65536, 1600},
        {100ull << 30, 100, v2, 65536, 1600},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.len);
        SCOPED_TRACE(int(r.version));
        recovery_layout lay{};
        ASSERT_EQ(recovery_plan(r.len, r.pct, 0, &lay, r.version), 0);
        EXPECT_EQ(lay.version, r.version);
        EXPECT_EQ(lay.slice_size, r.slice);
        EXPECT_EQ(lay.segments, r.segments);
        for (uint64_t e = 0; e < lay.segments; ++e) {
            const recovery_segment seg = recovery_segment_at(lay, e);
            EXPECT_GE(uint64_t(seg.parity) * 100, uint64_t(seg.data) * r.pct);
            if (r.version == v3) {
                // The share of the whole file, parity and tables included,
                // with two slices to spare, or a copy of the data.
                if (seg.parity < seg.data) {
                    EXPECT_GE(uint64_t(seg.parity - 2) * (100 - r.pct), uint64_t(seg.data) * r.pct * 1002 / 1000);
                }
                EXPECT_LE(seg.parity / seg.stripes, 128u);
            } else {
                EXPECT_LE((seg.data + seg.stripes - 1) / seg.stripes +
                              (seg.parity + seg.stripes - 1) / seg.stripes,
                          255u);
            }
            EXPECT_LE(seg.stripes, seg.parity);
            EXPECT_EQ(seg.parity % seg.stripes, 0u);  // every stripe equally strong
            if (e > 2 && e + 2 < lay.segments) e = lay.segments - 2;  // the middle is all alike
        }
        // The header round-trips and any flipped header bit is refused.
        uint8_t hdr[RECOVERY_HEADER_LEN];
        recovery_header_encode(lay, hdr);
        recovery_layout back{};
        ASSERT_EQ(recovery_header_decode(hdr, &back), 0);
        EXPECT_EQ(back.section_len, lay.section_len);
        EXPECT_EQ(back.version, r.version);
        EXPECT_EQ(back.segment_slices, lay.segment_slices);
        // The other version's rule, or one this program does not know, with
        // a valid header CRC: the segment field no longer fits, or the
        // version is refused.
        for (const uint8_t other : {v1, v2, v3, uint8_t(4), uint8_t(0)}) {
            if (other == r.version) continue;
            uint8_t h2[RECOVERY_HEADER_LEN];
            std::memcpy(h2, hdr, sizeof h2);
            h2[8] = other;
            put32le(h2 + 60, recovery_crc32c(h2, 60));
            recovery_layout o{};
            const bool same_geometry =
                other <= v3 && other >= v1 &&
                recovery_plan(r.len, r.pct, 0, &o, other) == 0 && o.segments == lay.segments &&
                o.segment_slices == lay.segment_slices;
            if (!same_geometry) {
                EXPECT_NE(recovery_header_decode(h2, &back), 0) << int(other);
            }
        }
        for (size_t bit = 0; bit < 8 * RECOVERY_HEADER_LEN; ++bit) {
            hdr[bit / 8] ^= uint8_t(1u << (bit % 8));
            EXPECT_NE(recovery_header_decode(hdr, &back), 0) << bit;
            hdr[bit / 8] ^= uint8_t(1u << (bit % 8));
        }
    }
    recovery_layout lay{};
    EXPECT_NE(recovery_plan(1000, 0, 0, &lay), 0);
    EXPECT_NE(recovery_plan(1000, 101, 0, &lay), 0);
    EXPECT_NE(recovery_plan(1000, 1, 6000, &lay), 0);
    EXPECT_NE(recovery_plan(0, 1, 0, &lay), 0);
}

// Version 2 segments grow while their share of parity stays within 32 MiB
// (the memory a build holds), in powers of two from 64 MiB to 2 GiB;
// version 1 keeps 64 MiB.  Whole segments stay within that budget but for
// the rounding of parity to whole stripes.
TEST(Recovery, SegmentSizeFollowsTheShare) {
    constexpr uint64_t MiB = 1ull << 20;
    const std::pair<unsigned, uint64_t> v2[] = {
        {1, 2048 * MiB}, {2, 1024 * MiB}, {3, 1024 * MiB}, {4, 512 * MiB}, {6, 512 * MiB},
        {7, 256 * MiB}, {12, 256 * MiB}, {13, 128 * MiB}, {25, 128 * MiB}, {26, 64 * MiB},
        {50, 64 * MiB}, {100, 64 * MiB}};
    for (const auto& [pct, bytes] : v2) {
        SCOPED_TRACE(pct);
        EXPECT_EQ(recovery_segment_bytes(RECOVERY_VERSION_SHARE, pct), bytes);
        EXPECT_EQ(recovery_segment_bytes(RECOVERY_VERSION_WIDE, pct), bytes);  // the same rule
        EXPECT_EQ(recovery_segment_bytes(RECOVERY_VERSION_64M, pct), 64 * MiB);
        for (const uint32_t slice : {4096u, 65536u}) {
            recovery_layout lay{};
            ASSERT_EQ(recovery_plan(3 * bytes, pct, slice, &lay, RECOVERY_VERSION_SHARE), 0);
            ASSERT_EQ(lay.segments, 3u);
            const recovery_segment seg = recovery_segment_at(lay, 0);
            EXPECT_EQ(uint64_t(seg.data) * slice, bytes);
            // Rounding to whole stripes adds fewer than one slice a stripe;
            // at 64 MiB (from 51 %) the share of 64 MiB, as in version 1.
            const uint64_t budget = std::max(32 * MiB, 64 * MiB * pct / 100);
            EXPECT_LE(uint64_t(seg.parity - seg.stripes) * slice, budget);
        }
    }
    recovery_layout lay{};
    EXPECT_EQ(recovery_segment_bytes(4, 1), 0u);
    EXPECT_NE(recovery_plan(1000, 1, 0, &lay, 4), 0);
    EXPECT_NE(recovery_plan(1000, 1, 8192, &lay, RECOVERY_VERSION_WIDE), 0);  // sectors only
    EXPECT_NE(recovery_plan(1000, 1, 0, &lay, 0), 0);
}

// Parity built one slice at a time equals the plain whole-stripe encoder.
TEST(Recovery, StreamedParityEqualsWholeStripeEncode) {
    built b;
    build(&b, random_bytes(4096 * 700 + 123, 1), 3, RECOVERY_VERSION_SHARE);
    const recovery_segment seg = recovery_segment_at(b.lay, 0);
    ASSERT_GT(seg.stripes, 1u);
    const uint32_t s = b.lay.slice_size;
    std::vector<uint8_t> padded = b.data.bytes;
    padded.resize(uint64_t(seg.data) * s, 0);
    const uint64_t parity_at = seg.block_off + recovery_table_len(seg);
    for (uint32_t j = 0; j < seg.stripes; ++j) {
        std::vector<uint8_t*> in, out;
        for (uint32_t i = j; i < seg.data; i += seg.stripes) in.push_back(&padded[uint64_t(i) * s]);
        std::vector<std::vector<uint8_t>> want;
        for (uint32_t r = j; r < seg.parity; r += seg.stripes) want.emplace_back(s);
        for (auto& w : want) out.push_back(w.data());
        const int k = int(in.size()), m = int(out.size());
        std::vector<uint8_t> a(size_t(k + m) * k), tbls(size_t(32) * k * m);
        gf_gen_cauchy1_matrix(a.data(), k + m, k);
        ec_init_tables(k, m, a.data() + size_t(k) * k, tbls.data());
        ec_encode_data_base(int(s), k, m, tbls.data(), in.data(), out.data());
        for (int r = 0; r < m; ++r) {
            const uint64_t at = parity_at + uint64_t(j + uint32_t(r) * seg.stripes) * s;
            EXPECT_EQ(std::memcmp(&b.section.bytes[at], out[r], s), 0) << j << " " << r;
        }
    }
}

// Version 3's coefficient of data column q in parity row t of a stripe of k
// data and m parity slices, as docs/format.md gives it.
uint8_t wide_coef_ref(uint32_t k, uint32_t m, uint32_t t, uint32_t q) {
    if (k + m <= 255) return gf_inv(uint8_t((k + t) ^ q));
    uint64_t z = ((uint64_t(t) << 32) | q) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return uint8_t(1 + z % 255);
}

// Version 3's parity is the plain sum over GF(2^8), byte by byte, of every
// data slice of the stripe times its coefficient: for a stripe that fits
// 255 shards (Cauchy rows) and a wider one (drawn coefficients), one
// stripe and several.
TEST(Recovery, WideParityEqualsTheByteByByteSum) {
    struct tcase {
        uint64_t len;
        unsigned pct;
        bool cauchy;
        uint32_t stripes;
    } cases[] = {{4096 * 100 + 9, 3, true, 1},
                 {4096 * 300 + 1, 3, false, 1},
                 {4096 * 300, 100, true, 10},
                 {4096 * 3000, 5, false, 6}};
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.len);
        built b;
        build(&b, random_bytes(c.len, 5), c.pct);
        ASSERT_EQ(b.lay.version, RECOVERY_VERSION_WIDE);
        const recovery_segment seg = recovery_segment_at(b.lay, 0);
        const uint32_t s = b.lay.slice_size, S = seg.stripes;
        ASSERT_EQ(S, c.stripes);
        std::vector<uint8_t> padded = b.data.bytes;
        padded.resize(uint64_t(seg.data) * s, 0);
        const uint64_t parity_at = seg.block_off + recovery_table_len(seg);
        for (uint32_t j = 0; j < S; ++j) {
            const uint32_t k = (seg.data - j + S - 1) / S, m = seg.parity / S;
            EXPECT_EQ(k + m <= 255, c.cauchy);
            for (uint32_t t = 0; t < m; t += std::max(1u, m / 3)) {
                std::vector<uint8_t> want(s, 0);
                for (uint32_t q = 0; q < k; ++q) {
                    const uint8_t co = wide_coef_ref(k, m, t, q);
                    const uint8_t* d = &padded[(uint64_t(q) * S + j) * s];
                    for (uint32_t x = 0; x < s; ++x) want[x] ^= gf_mul(co, d[x]);
                }
                const uint64_t at = parity_at + (uint64_t(j) + uint64_t(t) * S) * s;
                EXPECT_EQ(std::memcmp(&b.section.bytes[at], want.data(), s), 0) << j << " " << t;
            }
        }
    }
}

// Erasures up to each stripe's parity come back byte-exact, whether the
// slices were overwritten or unreadable; beyond it they are reported as
// unrepairable and never handed back wrong.
TEST(Recovery, ErasuresUpToTheShareRebuildExactly) {
  for (const uint8_t version : {RECOVERY_VERSION_SHARE, RECOVERY_VERSION_WIDE}) {
    SCOPED_TRACE(int(version));
    built b;
    const std::vector<uint8_t> orig = random_bytes(4096 * 900 + 77, 2);
    build(&b, orig, 1, version);
    const recovery_segment seg = recovery_segment_at(b.lay, 0);
    const uint32_t s = b.lay.slice_size;
    const uint64_t min_parity = seg.parity / seg.stripes;
    struct damage {
        const char* what;
        uint64_t off, len;
        bool unreadable;
        bool repairable;
    };
    const damage cases[] = {
        {"512-byte burst across a slice boundary", 5 * uint64_t(s) - 200, 512, false, true},
        {"one zeroed sector", 17 * uint64_t(s), 4096, false, true},
        {"one unreadable sector", 40 * uint64_t(s), 4096, true, true},
        {"burst of the whole parity count", 3 * uint64_t(s), min_parity * seg.stripes * s, false,
         true},
        {"the last, partial slice", orig.size() - 50, 50, false, true},
        {"one slice more than a stripe holds", 3 * uint64_t(s),
         (min_parity * seg.stripes + seg.stripes) * s + 1, false, false},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        b.data.bytes = orig;
        b.data.unreadable.clear();
        if (d.unreadable) {
            b.data.unreadable.emplace_back(d.off, d.len);
        } else {
            for (uint64_t i = d.off; i < d.off + d.len && i < orig.size(); ++i) b.data.bytes[i] ^= 0x5A;
        }
        recovery_damage dmg;
        int64_t rebuilt = 0;
        const std::vector<uint8_t> out = heal(b, &dmg, &rebuilt);
        ASSERT_FALSE(dmg.data.empty());
        EXPECT_EQ(dmg.repairable(), d.repairable);
        if (d.repairable) {
            EXPECT_EQ(rebuilt, int64_t(dmg.data.size()));
            EXPECT_TRUE(out == orig);
        } else {
            EXPECT_LT(rebuilt, int64_t(dmg.data.size()));
            // Every slice handed back is the original; the rest is untouched.
            for (uint64_t i = 0; i < b.lay.data_slices; ++i) {
                const uint64_t lo = i * s, hi = std::min<uint64_t>(lo + s, orig.size());
                const bool same = std::equal(out.begin() + lo, out.begin() + hi, orig.begin() + lo);
                const bool damaged = std::find(dmg.data.begin(), dmg.data.end(), i) != dmg.data.end();
                const bool lost = std::find(dmg.unrepairable.begin(), dmg.unrepairable.end(), i) !=
                                  dmg.unrepairable.end();
                if (!damaged || !lost) {
                    EXPECT_TRUE(same) << i;
                }
            }
        }
    }
  }
}

// A record of share p rebuilds p of the file's 4 KiB sectors lost at
// random, wherever they fall (data, parity, tables, headers), as one file
// of the protected bytes and the section after them: a table of seeds at
// 1 % (21 sectors of an 8 MiB file) and 2 % (the stripes of 4 KiB sectors
// spread the loss over as few codes as the share allows).
TEST(Recovery, RandomSectorsOfTheShareRebuildExactly) {
    struct tcase {
        unsigned pct;
        uint32_t seed;
    } cases[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 6}, {2, 7}};
    const std::vector<uint8_t> orig = random_bytes(8u << 20, 11);
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.seed);
        built b;
        build(&b, orig, c.pct);
        std::vector<uint8_t> file = b.data.bytes;
        file.insert(file.end(), b.section.bytes.begin(), b.section.bytes.end());
        const uint64_t sectors = (file.size() + 4095) / 4096;
        std::vector<uint64_t> all(sectors);
        for (uint64_t i = 0; i < sectors; ++i) all[i] = i;
        std::mt19937_64 rng(c.seed);
        std::shuffle(all.begin(), all.end(), rng);
        const uint64_t lost = (sectors * c.pct + 50) / 100;
        for (uint64_t x = 0; x < lost; ++x) {
            const uint64_t at = all[x] * 4096;
            std::memset(file.data() + at, 0, std::min<uint64_t>(4096, file.size() - at));
        }
        b.data.bytes.assign(file.begin(), file.begin() + orig.size());
        b.section.bytes.assign(file.begin() + orig.size(), file.end());
        recovery_damage dmg;
        int64_t rebuilt = 0;
        const std::vector<uint8_t> out = heal(b, &dmg, &rebuilt);
        EXPECT_TRUE(dmg.repairable()) << dmg.unrepairable.size() << " slices beyond their stripe";
        EXPECT_EQ(rebuilt, int64_t(dmg.data.size()));
        EXPECT_TRUE(out == orig);
    }
}

// Damage inside the section: a lost parity slice or one table copy is
// survived; both table copies of a segment lost is reported.
TEST(Recovery, DamageToTheSectionItself) {
    built b;
    const std::vector<uint8_t> orig = random_bytes(4096 * 300, 3);
    build(&b, orig, 2);
    const recovery_segment seg = recovery_segment_at(b.lay, 0);
    const std::vector<uint8_t> section = b.section.bytes;
    const uint64_t tlen = recovery_table_len(seg);
    const uint64_t second_table = seg.block_off + tlen + uint64_t(seg.parity) * b.lay.slice_size;

    // First table copy and one parity slice gone, one data slice zeroed.
    std::memset(&b.section.bytes[seg.block_off], 0, tlen);
    b.section.unreadable.emplace_back(seg.block_off + tlen, b.lay.slice_size);
    std::memset(&b.data.bytes[4096 * 10], 0, 4096);
    recovery_damage dmg;
    int64_t rebuilt = 0;
    std::vector<uint8_t> out = heal(b, &dmg, &rebuilt);
    EXPECT_EQ(dmg.data.size(), 1u);
    EXPECT_EQ(dmg.parity.size(), 1u);
    EXPECT_TRUE(dmg.repairable());
    EXPECT_TRUE(out == orig);

    // Both copies gone.
    std::memset(&b.section.bytes[second_table], 0, tlen);
    EXPECT_EQ(recovery_check(b.lay, b.data.fn(), b.section.fn(), &dmg), 0);
    EXPECT_EQ(dmg.lost_tables.size(), 1u);
    EXPECT_FALSE(dmg.repairable());
    b.section.bytes = section;
    b.section.unreadable.clear();
    b.data.bytes = orig;
    EXPECT_EQ(recovery_check(b.lay, b.data.fn(), b.section.fn(), &dmg), 0);
    EXPECT_TRUE(dmg.clean());
}

// Scattered flips in both copies of a segment's table, as a bit error rate
// leaves them, cost neither the table nor the slices it vouches for: a vote
// between the copies, checked against the table's CRC-32C, settles every
// word while few differ; with more, each slice is checked against the
// candidates its two copies give.  Either way a zeroed data slice is still
// rebuilt exactly, and both copies are reported as damaged record bytes.
TEST(Recovery, FlippedTableCopiesAreVotedBackOrCheckedWordByWord) {
    built b;
    const std::vector<uint8_t> orig = random_bytes(4096 * 300, 5);
    build(&b, orig, 2);
    const recovery_segment seg = recovery_segment_at(b.lay, 0);
    const std::vector<uint8_t> section = b.section.bytes;
    const uint64_t tlen = recovery_table_len(seg);
    const uint64_t words = tlen / 4, last = words - 1;
    const uint64_t copies[2] = {seg.block_off, seg.block_off + tlen + uint64_t(seg.parity) * b.lay.slice_size};
    std::vector<uint32_t> want;
    ASSERT_TRUE(recovery_load_table(b.lay, 0, b.section.fn(), &want));
    struct tcase {
        const char* what;
        std::vector<uint64_t> words0, words1;  // words with a flipped bit, per copy
        bool settled;                          // the public loader gives the table back
    };
    std::vector<uint64_t> many0, many1;
    for (uint64_t w = 0; w < 13; ++w) {
        many0.push_back(3 + 7 * w);
        many1.push_back(4 + 7 * w);
    }
    const tcase cases[] = {
        {"a few words each, one table CRC among them", {5, 100, last}, {7, 200, 250}, true},
        {"one word in each copy", {42}, {43}, true},
        {"more words than the vote tries", many0, many1, false},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        b.section.bytes = section;
        b.data.bytes = orig;
        int bit = 0;
        for (int k = 0; k < 2; ++k)
            for (uint64_t w : k == 0 ? c.words0 : c.words1)
                b.section.bytes[copies[k] + 4 * w + 1] ^= uint8_t(1u << (bit++ % 8));
        std::memset(&b.data.bytes[4096 * 10], 0, 4096);
        std::vector<uint32_t> got;
        EXPECT_EQ(recovery_load_table(b.lay, 0, b.section.fn(), &got), c.settled);
        if (c.settled) {
            EXPECT_TRUE(got == want);
        }
        recovery_damage dmg;
        int64_t rebuilt = 0;
        const std::vector<uint8_t> out = heal(b, &dmg, &rebuilt);
        EXPECT_TRUE(dmg.lost_tables.empty());
        EXPECT_EQ(dmg.data, std::vector<uint64_t>{10});
        EXPECT_TRUE(dmg.parity.empty());
        EXPECT_TRUE(dmg.repairable());
        EXPECT_EQ(rebuilt, 1);
        EXPECT_TRUE(out == orig);
        const ranges both = {{copies[0], tlen}, {copies[1], tlen}};
        EXPECT_EQ(dmg.record_bytes, both);
    }
}

// More than one segment: damage in each is rebuilt from its own parity, and a
// burst at a segment boundary is split between the two.
TEST(Recovery, SegmentsAreIndependent) {
    built b;
    const uint64_t seg_bytes = 64ull << 20;
    const std::vector<uint8_t> orig = random_bytes(seg_bytes + 4096 * 50 + 9, 4);
    build(&b, orig, 1, RECOVERY_VERSION_64M);  // 64 MiB segments
    ASSERT_EQ(b.lay.segments, 2u);
    b.data.bytes[seg_bytes - 100] ^= 1;  // end of segment 0
    b.data.bytes[seg_bytes + 100] ^= 1;  // start of segment 1
    std::memset(&b.data.bytes[8192 * 7], 0, 8192 * 3);  // three whole slices
    recovery_damage dmg;
    int64_t rebuilt = 0;
    const std::vector<uint8_t> out = heal(b, &dmg, &rebuilt);
    EXPECT_EQ(dmg.data.size(), 5u);
    EXPECT_EQ(rebuilt, 5);
    EXPECT_TRUE(out == orig);
}

// A source with unreadable pieces is refused for building: parity over
// zeros would "protect" bytes that are not the file's.
TEST(Recovery, BuildRefusesUnreadableSource) {
    recovery_layout lay{};
    ASSERT_EQ(recovery_plan(4096 * 10, 1, 0, &lay), 0);
    mem_source src;
    src.bytes = random_bytes(4096 * 10, 5);
    src.unreadable.emplace_back(4096 * 3, 4096);
    EXPECT_NE(recovery_build(lay, src.fn(), [](uint64_t, const uint8_t*, uint64_t) { return 0; }), 0);
    src.unreadable.clear();
    src.bytes.resize(4096 * 9);
    EXPECT_NE(recovery_build(lay, src.fn(), [](uint64_t, const uint8_t*, uint64_t) { return 0; }), 0);
}

// A large source made from its offsets, so that records of several
// segments need no memory: bytes before `changed_from` come from one seed,
// the rest from another (what an append writes over the old end), the entry
// count at bytes 6..9 is `count`, and chosen bytes are flipped or
// unreadable.  Notes the ranges read.
struct gen_source {
    uint64_t len = 0, changed_from = 0;
    uint64_t seed_a = 1, seed_b = 2;
    uint32_t count = 0;
    std::vector<uint64_t> flipped;
    ranges unreadable;
    ranges reads;
    static uint64_t mix(uint64_t x) {
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    uint8_t at(uint64_t off) const {
        const uint64_t seed = off < changed_from ? seed_a : seed_b;
        return uint8_t(mix((off / 8) ^ (seed << 48)) >> (8 * (off % 8)));
    }
    recovery_read_fn fn() {
        return [this](uint64_t off, uint8_t* out, uint64_t n, ranges* bad) -> int64_t {
            if (off >= len) return 0;
            n = std::min(n, len - off);
            reads.emplace_back(off, n);
            uint64_t i = 0;
            for (; i < n && (off + i) % 8; ++i) out[i] = at(off + i);
            for (; i + 8 <= n; i += 8) {
                const uint64_t o = off + i, seed = o < changed_from ? seed_a : seed_b;
                const uint64_t w = mix((o / 8) ^ (seed << 48));
                std::memcpy(out + i, &w, 8);  // little-endian, as at() reads it
                if (o < changed_from && o + 8 > changed_from)
                    for (uint64_t x = 0; x < 8; ++x) out[i + x] = at(o + x);
            }
            for (; i < n; ++i) out[i] = at(off + i);
            for (uint64_t c = 6; c < 10; ++c)
                if (c >= off && c < off + n) out[c - off] = uint8_t(count >> (8 * (c - 6)));
            for (uint64_t f : flipped)
                if (f >= off && f < off + n) out[f - off] ^= 0x40;
            read_unreadable(unreadable, off, out, n, bad);
            return int64_t(n);
        };
    }
};

template <class Source>
std::vector<uint8_t> build_section(const recovery_layout& lay, Source& src,
                                   const recovery_prior* prior = nullptr,
                                   const recovery_build_order& order = {}) {
    std::vector<uint8_t> out(lay.section_len, 0xEE);
    EXPECT_EQ(recovery_build(lay, src.fn(),
                             [&](uint64_t off, const uint8_t* in, uint64_t len) {
                                 if (off + len > out.size()) return -1;
                                 std::memcpy(out.data() + off, in, len);
                                 return 0;
                             },
                             prior, order),
              0);
    return out;
}

// Every slice added into its stripe's parity as it is read: the plain form
// of the build that the faster orders must equal.
constexpr recovery_build_order kPlainOrder{UINT64_MAX};

constexpr uint64_t MiB = 1ull << 20;

// The build's orders write the same section, byte for byte: the plain one
// against the default, against the grouped order for every segment at its
// own sizes, and at sizes that leave a short last group of stripes and a
// short last span of rows (3 stripes a run, 7 rows; 1 and 1, where every
// row is added to the parity of the rows before it).  The shapes reach the
// edges: less than a slice, one slice, a range ending mid-slice, shares from
// 1 % (3 parity slices a stripe) to 100 % (a stripe as much parity as data),
// and two segments with a short last one in either version.
TEST(Recovery, BuildOrdersWriteTheSameSection) {
    constexpr uint8_t v1 = RECOVERY_VERSION_64M, v2 = RECOVERY_VERSION;
    struct row {
        const char* what;
        uint64_t len;
        unsigned pct;
        uint8_t version;
    };
    const row rows[] = {
        {"less than a slice", 100, 1, v2},
        {"one slice", 4096, 1, v2},
        {"ending mid-slice", 4096 * 700 + 123, 3, v2},
        {"1 %", 6 * MiB + 4097, 1, v2},
        {"5 %", 6 * MiB + 4097, 5, v2},
        {"26 %", 6 * MiB + 4097, 26, v2},
        {"50 %", 6 * MiB + 4097, 50, v2},
        {"100 %", 6 * MiB + 4097, 100, v2},
        {"two segments, version 1", 65 * MiB + 3, 5, v1},
        {"two segments, version 2", 65 * MiB + 3, 26, v2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        gen_source gen;
        gen.len = r.len;
        gen.changed_from = r.len;
        mem_source src;  // generated once, read five times
        src.bytes.resize(r.len);
        ASSERT_EQ(gen.fn()(0, src.bytes.data(), r.len, nullptr), int64_t(r.len));
        recovery_layout lay{};
        ASSERT_EQ(recovery_plan(r.len, r.pct, 0, &lay, r.version), 0);
        const uint64_t s = lay.slice_size;
        const std::vector<uint8_t> plain = build_section(lay, src, nullptr, kPlainOrder);
        const recovery_build_order orders[] = {
            {},
            {.plain_parity_bytes = 0},
            {.plain_parity_bytes = 0, .run_bytes = 3 * s, .held_bytes = 21 * s},
            {.plain_parity_bytes = 0, .run_bytes = 1, .held_bytes = 1},
        };
        for (const recovery_build_order& o : orders) {
            SCOPED_TRACE(testing::Message() << "run " << o.run_bytes << ", held " << o.held_bytes
                                            << ", plain up to " << o.plain_parity_bytes);
            EXPECT_TRUE(build_section(lay, src, nullptr, o) == plain);
        }
    }
}

// An append takes over the old record's segments that lie wholly before the
// old end marker without reading their data (but the first slice, where the
// entry count changed), and the result is the section a fresh build over
// the grown bytes makes, byte for byte.  Bytes of a kept segment damaged
// since are not read, so the new record still protects what was stored.
TEST(RecoveryAppend, KeptSegmentsGiveTheFreshSection) {
    struct row {
        const char* what;
        uint64_t old_len, frozen, new_len;
        unsigned old_pct, new_pct;
        uint8_t version;
        uint64_t kept;
    };
    constexpr uint8_t v1 = RECOVERY_VERSION_64M, v2 = RECOVERY_VERSION;
    const row rows[] = {
        {"one small segment", 1 * MiB, 1 * MiB - 3000, 1 * MiB + 300000, 1, 1, v1, 0},
        {"within the last segment", 130 * MiB + 5000, 130 * MiB, 131 * MiB, 1, 1, v1, 2},
        {"crossing a segment border", 127 * MiB, 127 * MiB - 40000, 129 * MiB + 7, 1, 1, v1, 1},
        {"end marker on a segment border", 128 * MiB + 100, 128 * MiB, 129 * MiB, 3, 3, v1, 2},
        {"many segments", 260 * MiB, 260 * MiB - 2, 260 * MiB + 5000, 1, 1, v1, 4},
        {"share changed", 130 * MiB + 5000, 130 * MiB, 131 * MiB, 1, 2, v1, 0},
        {"v2: one small segment", 1 * MiB, 1 * MiB - 3000, 1 * MiB + 300000, 1, 1, v2, 0},
        {"v2: within the one 2 GiB segment", 130 * MiB + 5000, 130 * MiB, 131 * MiB, 1, 1, v2, 0},
        {"v2: a kept 128 MiB segment", 130 * MiB + 5000, 130 * MiB, 131 * MiB, 13, 13, v2, 1},
        {"v2: share changed", 130 * MiB + 5000, 130 * MiB, 131 * MiB, 13, 1, v2, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        gen_source old_src;
        old_src.len = r.old_len;
        old_src.changed_from = r.frozen;
        old_src.seed_b = 3;  // the old end marker and index
        recovery_layout old_lay{}, lay{};
        ASSERT_EQ(recovery_plan(r.old_len, r.old_pct, 0, &old_lay, r.version), 0);
        ASSERT_EQ(recovery_plan(r.new_len, r.new_pct, old_lay.slice_size, &lay, r.version), 0);
        const uint64_t kept_bytes = r.kept * old_lay.segment_slices * old_lay.slice_size;
        const std::vector<uint8_t> old_section = build_section(old_lay, old_src);
        recovery_prior prior;
        prior.lay = old_lay;
        prior.section = recovery_bytes_reader(old_section);
        prior.frozen_end = r.frozen;
        EXPECT_EQ(recovery_verify_prior(&prior, recovery_keepable_segments(prior), old_src.fn()), 0);
        EXPECT_EQ(recovery_kept_segments(lay, prior), r.kept);

        gen_source grown;
        grown.len = r.new_len;
        grown.changed_from = r.frozen;
        grown.count = 0x01020304;
        const std::vector<uint8_t> fresh = build_section(lay, grown, nullptr, kPlainOrder);
        gen_source grown_rotted = grown;
        for (uint64_t f : {uint64_t(old_lay.slice_size) + 100, 64 * MiB + 5})
            if (f < kept_bytes) grown_rotted.flipped.push_back(f);
        grown_rotted.reads.clear();
        const std::vector<uint8_t> appended = build_section(lay, grown_rotted, &prior);
        EXPECT_TRUE(appended == fresh);
        for (const auto& [o, n] : grown_rotted.reads)
            if (o < kept_bytes) {
                EXPECT_EQ(o, 0u);
                EXPECT_EQ(n, old_lay.slice_size);
            }
    }
}

// What an append takes over is checked first: a damaged kept block, or a
// damaged data slice it would read again below the old end marker, is
// reported, so the new record never protects damaged bytes.  Damage the
// append does not depend on (a table copy whose twin holds, in a segment
// that is rebuilt; bytes past the end marker, which the append replaces)
// does not stop it.
TEST(RecoveryAppend, VerifyFindsWhatWouldBeCarriedOver) {
    gen_source src;
    src.len = 130 * MiB + 5000;
    src.changed_from = src.len - 60000;
    recovery_layout lay{};
    // 64 MiB segments: two kept, one rebuilt.
    ASSERT_EQ(recovery_plan(src.len, 1, 0, &lay, RECOVERY_VERSION_64M), 0);
    ASSERT_EQ(lay.segments, 3u);
    const std::vector<uint8_t> section = build_section(lay, src);
    const uint32_t s = lay.slice_size;
    const recovery_segment seg0 = recovery_segment_at(lay, 0), seg1 = recovery_segment_at(lay, 1),
                           tail = recovery_segment_at(lay, 2);
    const uint64_t frozen = src.changed_from;
    const uint64_t after_marker = (frozen / s + 1) * s + 10;  // in a slice wholly past it
    ASSERT_LT(after_marker, src.len);
    struct row {
        const char* what;
        uint64_t kept;
        std::vector<uint64_t> section_flips, data_flips;
        ranges unreadable;
        int want;
    };
    const row rows[] = {
        {"nothing damaged", 2, {}, {}, {}, 0},
        {"a parity slice of a kept segment", 2,
         {recovery_parity_offset(lay, seg1, seg1.parity - 1) + 7}, {}, {}, 1},
        {"the second table copy of a kept segment", 2,
         {seg0.block_off + recovery_table_len(seg0) + uint64_t(seg0.parity) * s + 3}, {}, {}, 1},
        {"one table copy of the rebuilt segment", 2, {tail.block_off + 8}, {}, {}, 0},
        {"a parity slice of the rebuilt segment", 2, {recovery_parity_offset(lay, tail, 0)}, {}, {},
         0},
        {"data of the rebuilt segment before the end marker", 2, {}, {frozen - 5 * s}, {}, 1},
        {"an unreadable sector there", 2, {}, {}, {{tail.first_slice * s + 4096, 4096}}, 1},
        {"data past the end marker", 2, {}, {after_marker}, {}, 0},
        {"the first slice, which the append changes", 2, {}, {100}, {}, 1},
        {"data of a kept segment (not read, still protected as stored)", 2, {}, {s * 3}, {}, 0},
        {"the same when the record is rebuilt whole", 0, {}, {s * 3}, {}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> sec = section;
        for (uint64_t f : r.section_flips) sec[f] ^= 0x01;
        gen_source data = src;
        data.flipped = r.data_flips;
        data.unreadable = r.unreadable;
        recovery_prior prior;
        prior.lay = lay;
        prior.section = recovery_bytes_reader(sec);
        prior.frozen_end = frozen;
        EXPECT_EQ(recovery_verify_prior(&prior, r.kept, data.fn()), r.want);
    }
}

}  // namespace

namespace {

// --block: blobs longer than the limit take the code of the asked t whose
// blocks hold the most data within it; shorter ones the ordinary choice.
TEST(BlockLimit, PicksTheLargestBlocksWithinTheLimit) {
    struct row {
        uint64_t block_max, blob_len;
        int t;
        unsigned want_m;
    };
    const row rows[] = {
        {8192, 100000, 8, 16},  // m 16 holds 8175 bytes a block
        {8000, 100000, 8, 15},  // m 15 holds 4080
        {8192, 5000, 8, 16},    // short enough: one codeword, smallest field holding it
        {1000, 5000, 8, 12},    // m 12 holds 499, m 13 1010
        {10, 5000, 8, 10},      // nothing that small: the smallest code of t = 8
        {65536, 1 << 20, 32, 19},
        {0, 1 << 20, 8, 22},    // no limit: the largest field
    };
    for (const row& r : rows) {
        bch_request req{r.t, nullptr};
        req.block_max = r.block_max;
        const bch_poly* p = nullptr;
        ASSERT_EQ(entry_pick_poly(r.blob_len, &req, &p), 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m, r.want_m) << r.block_max << " " << r.blob_len;
        EXPECT_EQ(p->t, r.t);
        if (r.block_max && r.blob_len > r.block_max && r.block_max >= 117) {
            EXPECT_LE(bch_max_data(p), r.block_max);
        }
    }
    // A pinned code still wins.
    bch_request pinned{8, bch_poly_by_id(58)};
    pinned.block_max = 4096;
    const bch_poly* p = nullptr;
    ASSERT_EQ(entry_pick_poly(1 << 20, &pinned, &p), 0);
    EXPECT_EQ(p->id, 58);
}

}  // namespace

namespace {

// A source of gen_source bytes whose chosen range reads as unreadable, and a
// check that every rebuilt slice is the source's own bytes.
struct burst_result {
    bool repairable = false;
    int64_t rebuilt = 0, damaged = 0, wrong = 0;
};
burst_result heal_burst(const recovery_layout& lay, gen_source& src, uint64_t off, uint64_t len) {
    const std::vector<uint8_t> section = build_section(lay, src);
    src.unreadable = {{off, len}};
    recovery_damage dmg;
    burst_result res;
    EXPECT_EQ(recovery_check(lay, src.fn(), recovery_bytes_reader(section), &dmg), 0);
    res.repairable = dmg.repairable();
    res.damaged = int64_t(dmg.data.size());
    std::vector<uint8_t> want(lay.slice_size);
    src.unreadable.clear();
    res.rebuilt = recovery_rebuild(lay, src.fn(), recovery_bytes_reader(section), dmg.data,
                                   dmg.parity, [&](uint64_t slice, const uint8_t* bytes) {
                                       const uint64_t at = slice * lay.slice_size;
                                       const uint64_t n = std::min<uint64_t>(
                                           lay.slice_size, lay.protected_len - at);
                                       for (uint64_t x = 0; x < n; ++x)
                                           if (bytes[x] != src.at(at + x)) {
                                               ++res.wrong;
                                               break;
                                           }
                                       return 0;
                                   });
    return res;
}

}  // namespace

// A burst of 1 % of an archive larger than 64 MiB, at a share of 1 %: the
// 64 MiB segments of version 1 hold about 1 % of 64 MiB of parity each, so
// it is lost there; version 2's segment spans the whole archive and
// rebuilds it exactly.  (Sources made from offsets: no 130 MiB in memory.)
TEST(RecoveryVersions, BurstOfTheShareInALargeArchive) {
    gen_source src;
    src.len = 130 * MiB + 5000;
    src.changed_from = src.len;
    const uint64_t off = 70 * MiB + 5000, len = src.len / 100;  // inside v1's second segment
    struct row {
        const char* what;
        bool v1;
        bool rebuilt;
    };
    for (const row& r : {row{"version 1", true, false}, row{"what a new record gets", false, true}}) {
        SCOPED_TRACE(r.what);
        recovery_layout lay{};
        ASSERT_EQ(r.v1 ? recovery_plan(src.len, 1, 0, &lay, RECOVERY_VERSION_64M)
                       : recovery_plan(src.len, 1, 0, &lay),
                  0);
        const burst_result res = heal_burst(lay, src, off, len);
        EXPECT_GE(res.damaged, int64_t(len / lay.slice_size));
        EXPECT_EQ(res.wrong, 0);
        EXPECT_EQ(res.repairable, r.rebuilt);
        EXPECT_EQ(res.rebuilt == res.damaged, r.rebuilt);
    }
}

// A version 1 section (64 MiB segments) is still made exactly as before
// version 2 existed: the digest is that of the section the program wrote
// then over the same generated bytes, so an append that keeps a version 1
// record current writes what a fresh version 1 build did.  And it still
// checks and rebuilds.
TEST(RecoveryVersions, Version1SectionIsUnchanged) {
    gen_source src;
    src.len = 130 * MiB + 5000;
    src.changed_from = src.len;
    recovery_layout lay{};
    ASSERT_EQ(recovery_plan(src.len, 1, 0, &lay, RECOVERY_VERSION_64M), 0);
    ASSERT_EQ(lay.segments, 3u);
    const std::vector<uint8_t> sec = build_section(lay, src);
    ASSERT_EQ(sec.size(), 1771488u);
    EXPECT_EQ(sec[8], 1);
    uint8_t d[32];
    ulvar_sha256(sec.data(), sec.size(), d);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, "f35f91c91787f01e382e9bfa80115ff5c00d7d3ecbe395117434f393e2861b8f");
    recovery_layout back{};
    ASSERT_EQ(recovery_header_decode(sec.data(), &back), 0);
    EXPECT_EQ(back.version, RECOVERY_VERSION_64M);
    EXPECT_EQ(back.segments, 3u);
    // A burst of two slices at the end of one segment and two at the start of the next.
    const burst_result res = heal_burst(lay, src, 64 * MiB - 2 * lay.slice_size, 4 * lay.slice_size);
    EXPECT_TRUE(res.repairable);
    EXPECT_EQ(res.damaged, 4);
    EXPECT_EQ(res.rebuilt, 4);
    EXPECT_EQ(res.wrong, 0);
}
