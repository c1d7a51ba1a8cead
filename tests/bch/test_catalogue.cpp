// SPDX-License-Identifier: BSD-2-Clause
// The catalogue is part of the archive format: these tests pin it to its
// defining rule and to the sample rows every reader relies on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "bch/gen_catalogue/bch_generator.h"

namespace {

// Checks the BCH code table from several sides: the checked-in source against the generator's
// output, each record against formulas and a fresh generator polynomial, and fixed literals that
// do not come from the generator. The lookup and length tests then exercise the functions that
// select records and size encoded data. The tests share no mutable state and can run in any order;
// they read the same constant tables, so one wrong record can fail several of them. This helper
// rounds parity bits up to whole bytes, giving the P used in the size checks.
uint32_t parity_bytes(const bch_poly* p) { return (p->parity_bits + 7u) / 8u; }

TEST(Catalogue, ShippedSourceIsWhatTheGeneratorWrites)
{
    // Binary mode keeps line endings untranslated, since the comparison below is byte for byte.
    std::ifstream f(std::string(ULVAR_SOURCE_DIR) + "/bch/bch_catalogue.cpp",
                    std::ios::binary);
    ASSERT_TRUE(f.good());
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), bch_gen_catalogue_source());
}

TEST(Catalogue, TablesFollowTheRule)
{
    // These two running values show that ids count up from 1 without gaps and that the generators
    // lie back to back in bch_poly_bytes.
    int expect_id = 0;
    uint32_t off = 0;
    for (const bch_poly& p : bch_polys) {
        ++expect_id;
        SCOPED_TRACE("id " + std::to_string(p.id));
        EXPECT_EQ(p.id, expect_id);
        EXPECT_EQ(p.parity_bits, p.m * p.t);
        EXPECT_EQ(p.n, (1u << p.m) - 1);
        // A generator of degree r has r + 1 coefficients, one more than the parity bits: r = 7
        // fits in 1 byte, but r = 8 needs 2.
        EXPECT_EQ(p.gen_len, (p.parity_bits + 1 + 7) / 8);
        EXPECT_EQ(p.gen_off, off);
        EXPECT_EQ(bch_prim_poly[p.m], bch_gen_prim(p.m));
        int deg = 0;
        const std::vector<uint8_t> g =
            bch_gen_generator(p.m, p.t, bch_prim_poly[p.m], &deg);
        EXPECT_EQ(deg, p.parity_bits);
        // Must stop here on a mismatch, because std::equal takes its length from g and would
        // compare the wrong span of the shared byte table.
        ASSERT_EQ(g.size(), p.gen_len);
        EXPECT_TRUE(std::equal(g.begin(), g.end(), bch_poly_bytes + p.gen_off));
        off += p.gen_len;
        // Index by (m, t) points back at the record.
        EXPECT_EQ(bch_poly_by_mt[p.m - 7][bch_t_slot(p.t)], p.id);
        EXPECT_GE(bch_max_data(&p), 14u);
    }
    EXPECT_EQ(expect_id, 82);
    EXPECT_EQ(off, 1613u);
    // The loop above found each record in its own cell, so a count of 82 means the remaining cells
    // hold 0, the mark for no code.
    int nonzero = 0;
    for (const auto& row : bch_poly_by_mt)
        for (uint16_t id : row) nonzero += id != 0;
    EXPECT_EQ(nonzero, 82);
    for (int m = 0; m < 7; ++m) EXPECT_EQ(bch_prim_poly[m], 0u);
}

// Independent of the generator: every stored generator vanishes at
// α^1..α^2t (evaluated with shift-and-add products), has its leading
// coefficient set and nothing above it.
TEST(Catalogue, GeneratorsVanishAtTheDesignedRoots)
{
    for (const bch_poly& p : bch_polys) {
        SCOPED_TRACE("id " + std::to_string(p.id));
        const uint8_t* g = bch_poly_bytes + p.gen_off;
        const int r = p.parity_bits;
        EXPECT_EQ((g[r / 8] >> (r % 8)) & 1, 1);
        EXPECT_EQ(g[r / 8] >> (r % 8), 1);  // bits above x^r are 0
        const int prim = static_cast<int>(bch_prim_poly[p.m]);
        uint32_t x = 1;
        for (int j = 1; j <= 2 * p.t; ++j) {
            // Multiplying by 2, the element α, comes before the evaluation, so j = 1 tests α
            // itself and not 1.
            x = gf_mul_bitwise(x, 2, prim, p.m);  // α^j
            uint32_t v = 0;                       // Horner, highest first
            for (int i = r; i >= 0; --i)
                v = gf_mul_bitwise(v, x, prim, p.m) ^ ((g[i / 8] >> (i % 8)) & 1);
            EXPECT_EQ(v, 0u) << "j " << j;
        }
    }
}

TEST(Catalogue, SampleRows)
{
    struct row {
        unsigned id, m, t, r, n, k, P;
    };
    // For id 11, r = 10 * 8 = 80 and n = 1023, so k = (1023 - 80) / 8 = 117 whole bytes and P =
    // 10.
    const row rows[] = {
        {1, 7, 1, 7, 127, 15, 1},          {2, 7, 2, 14, 127, 14, 2},
        {3, 8, 1, 8, 255, 30, 1},          {11, 10, 8, 80, 1023, 117, 10},
        {22, 12, 32, 384, 4095, 463, 48},  {58, 18, 32, 576, 262143, 32695, 72},
        {80, 22, 8, 176, 4194303, 524265, 22},
        {82, 22, 32, 704, 4194303, 524199, 88},
    };
    for (const row& w : rows) {
        const bch_poly* p = bch_poly_by_id(w.id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m, w.m);
        EXPECT_EQ(p->t, w.t);
        EXPECT_EQ(p->parity_bits, w.r);
        EXPECT_EQ(p->n, w.n);
        EXPECT_EQ(bch_max_data(p), w.k);
        EXPECT_EQ(parity_bytes(p), w.P);
        // Five bytes fit in one block of each sampled code, the smallest k here being 14, so a
        // short block costs its own length plus P.
        EXPECT_EQ(bch_block_stored_len(5, p), 5 + w.P);
    }
    struct gen_row {
        unsigned id;
        std::vector<uint8_t> bytes;
    };
    // Bytes run from the lowest coefficients up: id 3's 0x2B, 0x01 reads as 0x12B, the m = 8 entry
    // of prims below, since with t = 1 the generator is the field polynomial itself.
    const gen_row gens[] = {
        {1, {0xEF}},           {2, {0xED, 0x68}},
        {3, {0x2B, 0x01}},     {4, {0xE3, 0xCB, 0x01}},
        {5, {0xE3, 0x03}},     {6, {0x2D, 0x75, 0x05}},
        {7, {0x1D, 0xFE, 0x9B, 0x6D, 0x1E}},
        {17, {0x45, 0x17}},
    };
    for (const gen_row& g : gens) {
        const bch_poly* p = bch_poly_by_id(g.id);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->gen_len, g.bytes.size()) << "id " << g.id;
        EXPECT_TRUE(std::equal(g.bytes.begin(), g.bytes.end(),
                               bch_poly_bytes + p->gen_off))
            << "id " << g.id;
    }
    const uint32_t prims[23] = {0, 0, 0, 0, 0, 0, 0, 0xEF, 0x12B, 0x3E3,
                                0x74D, 0xE27, 0x1745, 0x294B, 0x4627, 0xB3D7,
                                0x15FBD, 0x311AD, 0x4F0CF, 0xA4DD5, 0x170A57,
                                0x3D4FD9, 0x45DF9D};
    for (int m = 0; m <= 22; ++m) EXPECT_EQ(bch_prim_poly[m], prims[m]) << m;
}

TEST(Catalogue, Lookups)
{
    EXPECT_EQ(bch_poly_by_id(0), nullptr);
    EXPECT_EQ(bch_poly_by_id(83), nullptr);
    EXPECT_EQ(bch_poly_by_id(0x10001), bch_poly_by_id(1));  // 16-bit id
    ASSERT_NE(bch_poly_by_id(0x3A), nullptr);
    EXPECT_EQ(bch_poly_by_id(0x3A)->m, 18);
    EXPECT_EQ(bch_poly_by_id(0x3A)->t, 32);
    for (unsigned id = 1; id <= 82; ++id)
        EXPECT_EQ(bch_poly_by_id(id), &bch_polys[id - 1]);

    // Levels 6 and 7 both give t = 32; from 8 on the answer is -1.
    const int t_of_level[] = {0, 1, 2, 4, 8, 16, 32, 32, -1, -1};
    for (unsigned l = 0; l < 10; ++l) EXPECT_EQ(bch_t_for_level(l), t_of_level[l]);
    EXPECT_EQ(bch_t_for_level(~0u), -1);

    struct pick {
        uint64_t len;
        int t;
        unsigned id;  // 0 = none
    };
    // Pairs sit on either side of a capacity limit. Id 1 holds 15 bytes, so 16 moves to id 3; id
    // 11 holds 117, so 118 at t = 8 moves to id 15. Past the largest field, or for a t the
    // catalogue lacks such as 3, there is no pick.
    const pick picks[] = {
        {15, 1, 1},       {16, 1, 3},          {0, 1, 1},     {0, 2, 2},
        {0, 4, 7},        {0, 8, 11},          {0, 16, 16},   {0, 32, 22},
        {524199, 32, 82}, {524200, 32, 0},     {524265, 8, 80}, {524266, 8, 0},
        {10, 3, 0},       {10, 0, 0},          {10, 64, 0},   {10, -1, 0},
        {~0ull, 1, 0},    {118, 8, 15},
    };
    for (const pick& p : picks) {
        const bch_poly* got = bch_poly_for_data(p.len, p.t);
        EXPECT_EQ(got ? got->id : 0u, p.id) << "len " << p.len << " t " << p.t;
    }
    // The pick is the smallest qualifying field for every (len, t).
    for (int slot = 0; slot < 6; ++slot) {
        // The slot is also the column of bch_poly_by_mt, so t = 1, 2, 4 up to 32 use columns 0 to
        // 5.
        const int t = 1 << slot;
        for (uint64_t len : {1ull, 100ull, 5000ull, 70000ull, 300000ull}) {
            const bch_poly* got = bch_poly_for_data(len, t);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->t, t);
            EXPECT_LE(len, bch_max_data(got));
            // Rows start at m = 7, so m - 8 is the row of the next smaller field. At m = 7 there
            // is no such row, and the guard keeps the index from going negative.
            const uint16_t smaller = got->m > 7 ? bch_poly_by_mt[got->m - 8][slot] : 0;
            if (smaller) {
                EXPECT_GT(len, bch_max_data(bch_poly_by_id(smaller)));
            }
        }
    }
}

TEST(Catalogue, EncodedLength)
{
    const bch_poly* id1 = bch_poly_by_id(1);
    const bch_poly* id82 = bch_poly_by_id(82);
    // Id 1 takes 15 data bytes per block, so 100 bytes need 7 blocks with 1 parity byte each. The
    // next line needs 2 blocks of 88 parity bytes.
    EXPECT_EQ(bch_encoded_len(100, id1), 107u);
    EXPECT_EQ(bch_encoded_len(1000000, id82), 1000176u);
    for (const bch_poly& p : bch_polys) {
        const uint64_t k = bch_max_data(&p), P = parity_bytes(&p);
        // Empty input still costs one block's parity. Below, k + 1 bytes open a second block,
        // while exactly 3 * k bytes need three and no empty fourth.
        EXPECT_EQ(bch_encoded_len(0, &p), P);
        EXPECT_EQ(bch_encoded_len(1, &p), 1 + P);
        EXPECT_EQ(bch_encoded_len(k, &p), k + P);
        EXPECT_EQ(bch_encoded_len(k + 1, &p), k + 1 + 2 * P);
        EXPECT_EQ(bch_encoded_len(3 * k, &p), 3 * k + 3 * P);
    }
    // Lengths whose framed size would not fit in 64 bits saturate rather
    // than wrap around to a small number.
    EXPECT_EQ(bch_encoded_len(~0ull - 5, id1), ~0ull);
}

}  // namespace
