// SPDX-License-Identifier: BSD-2-Clause
// Block codec: field arithmetic, the remainder register against its
// bit-serial reference, syndromes against direct evaluation, the Chien
// search against brute force, and encode/flip/decode over all 82 codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "tests/bch/bch_test_support.h"
#include "tests/fixtures/helpers.h"

namespace {

using bytes = std::vector<uint8_t>;


using ulvar_test::random_bytes;
using bch_test::flip;
using bch_test::P_of;
using bch_test::pick_positions;

bytes encode_block(const bytes& data, const bch_poly* p)
{
    bytes cw(data.size() + P_of(p));
    EXPECT_EQ(bch_encode_block(data.data(), data.size(), p, cw.data()), 0);
    return cw;
}


// Data length used per code: enough to span several register words, small
// enough that the Chien search over 82 codes stays quick.
uint64_t test_d(const bch_poly* p, std::mt19937_64& rng)
{
    return std::min<uint64_t>(bch_max_data(p), 1 + rng() % 48);
}

TEST(BchField, TablesAndProductsAgreeWithShiftAndAdd)
{
    std::mt19937_64 rng(7);
    for (int m = 7; m <= 22; ++m) {
        const gf_tables* g = gf_tables_for(m);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->m, m);
        EXPECT_EQ(g->n, (1u << m) - 1);
        EXPECT_EQ(g->exp[0], 1u);
        EXPECT_EQ(g->exp[g->n], 1u);
        EXPECT_EQ(g->exp[1], 2u);
        const int prim = g->prim;
        for (int i = 0; i < 2000; ++i) {
            const uint32_t a = static_cast<uint32_t>(rng()) & g->n;
            const uint32_t b = static_cast<uint32_t>(rng()) & g->n;
            ASSERT_EQ(gf_mul_tab(a, b, g), gf_mul_bitwise(a, b, prim, m))
                << "m " << m << " a " << a << " b " << b;
            if (a) {
                EXPECT_EQ(g->exp[g->log[a]], a);
            }
        }
        // α has order exactly n: exp is a permutation of the nonzero elements.
        if (m <= 12) {
            std::vector<bool> seen(g->n + 1, false);
            for (uint32_t i = 0; i < g->n; ++i) {
                ASSERT_FALSE(seen[g->exp[i]]) << "m " << m;
                seen[g->exp[i]] = true;
            }
        }
    }
}

// A pointer taken for one field keeps describing that field when tables
// of other fields are asked for afterwards.
TEST(BchField, TablesOfOneFieldStayThoseOfThatField)
{
    const gf_tables* a = gf_tables_for(12);
    ASSERT_NE(a, nullptr);
    const uint32_t e12 = a->exp[100];
    const gf_tables* b = gf_tables_for(20);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->m, 20);
    EXPECT_EQ(a->m, 12);
    EXPECT_EQ(a->n, 4095u);
    EXPECT_EQ(a->exp[100], e12);
    EXPECT_EQ(gf_mul_tab(a->exp[7], a->exp[9], a), a->exp[16]);
    EXPECT_EQ(gf_tables_for(12), a);
    EXPECT_NE(b->exp[100], e12);
    EXPECT_EQ(gf_tables_for(6), nullptr);
    EXPECT_EQ(gf_tables_for(23), nullptr);
}

// The sliced register, the byte table and the bit-serial reference give the
// same parity for every code, on lengths that exercise whole words and
// tails of every size.
TEST(BchRegister, SlicedEqualsBruteforceForEveryCode)
{
    std::mt19937_64 rng(11);
    // The longer lengths are folded where the CPU multiplies carry-less.
    const uint64_t lens[] = {0, 1, 7, 8, 9, 15, 16, 23, 64, 65, 200, 511, 1037, 3001};
    for (const bch_poly& p : bch_polys) {
        SCOPED_TRACE("id " + std::to_string(p.id));
        bch_ctx* ctx = bch_ctx_new(&p);
        ASSERT_NE(ctx, nullptr);
        const uint32_t P = P_of(&p);
        EXPECT_EQ(ctx->parity_bits, p.parity_bits);
        EXPECT_EQ(ctx->parity_bytes, static_cast<int>(P));
        for (uint64_t len : lens) {
            len = std::min<uint64_t>(len, bch_max_data(&p));
            const bytes data = random_bytes(len, rng);
            bytes ref(P), bytewise(P, 0), cw = encode_block(data, &p);
            ASSERT_EQ(bch_remainder_bruteforce(data.data(), len, &p, ref.data()), 0);
            for (uint8_t b : data) rem_feed_byte(bytewise.data(), b, ctx);
            EXPECT_EQ(ref, bytewise) << "len " << len;
            EXPECT_TRUE(std::equal(ref.begin(), ref.end(), cw.begin() + len)) << "len " << len;
            EXPECT_TRUE(std::equal(data.begin(), data.end(), cw.begin()));
            // Pad bits are written as zero.
            const int pad = static_cast<int>(8 * P) - p.parity_bits;
            EXPECT_EQ(cw.back() & ((1 << pad) - 1), 0);
            // A codeword's remainder is zero; a single flip makes it nonzero.
            bytes rem(P, 0xff);
            rem_of_codeword(cw.data(), len, cw.data() + len, ctx, rem.data());
            EXPECT_EQ(rem, bytes(P, 0));
            flip(cw, rng() % (8 * len + p.parity_bits));
            rem_of_codeword(cw.data(), len, cw.data() + len, ctx, rem.data());
            EXPECT_NE(rem, bytes(P, 0));
        }
        // The byte table is eight bit steps, most significant bit first.
        for (int b : {0x01, 0x80, 0xA5, 0xFF}) {
            bytes x(P, 0), y(P, 0);
            rem_feed_byte(x.data(), static_cast<uint8_t>(b), ctx);
            for (int k = 7; k >= 0; --k) rem_bitstep(y.data(), (b >> k) & 1, ctx->gen, P);
            EXPECT_EQ(x, y);
        }
        bch_ctx_free(ctx);
    }
}

// The AVX2 step of the sliced register against the scalar step, with the
// fold off so that every byte goes through the slices: the vector step is
// in use for every code with eight and more register words where the CPU
// has AVX2, and gives the same parity as the scalar step and the bit-serial
// reference.
TEST(BchRegister, VectorStepEqualsScalarStepForEveryWideCode)
{
#if defined(__x86_64__)
    const bool cpu_vectors = __builtin_cpu_supports("avx2");
#else
    const bool cpu_vectors = false;
#endif
    std::mt19937_64 rng(31);
    bch_set_fold(0);
    int wide = 0;
    for (const bch_poly& p : bch_polys) {
        if ((p.parity_bits + 63) / 64 < 8) continue;
        ++wide;
        SCOPED_TRACE("id " + std::to_string(p.id));
        const uint64_t len = std::min<uint64_t>(bch_max_data(&p), 4096 + 29);
        const bytes data = random_bytes(len, rng);
        bch_set_vector_register(1);
        EXPECT_EQ(bch_vector_register_active(&p), cpu_vectors ? 1 : 0);
        const bytes vec = encode_block(data, &p);
        bch_set_vector_register(0);
        EXPECT_EQ(bch_vector_register_active(&p), 0);
        const bytes scalar = encode_block(data, &p);
        bytes ref(P_of(&p));
        ASSERT_EQ(bch_remainder_bruteforce(data.data(), len, &p, ref.data()), 0);
        EXPECT_EQ(vec, scalar);
        EXPECT_TRUE(std::equal(ref.begin(), ref.end(), scalar.begin() + long(len)));
    }
    bch_set_vector_register(1);
    bch_set_fold(1);
    EXPECT_GT(wide, 0);
}

// Folding against the slices alone on every code: whole blocks and lengths
// around the fold's 64- and 96-byte steps (a long prefix folded, the rest
// through the slices), encoding and the clean/damaged decode verdicts.
TEST(BchRegister, FoldEqualsSlicesForEveryCode)
{
#if defined(__x86_64__)
    const bool cpu_folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#else
    const bool cpu_folds = false;
#endif
    std::mt19937_64 rng(29);
    for (const bch_poly& p : bch_polys) {
        SCOPED_TRACE("id " + std::to_string(p.id));
        const uint64_t k = bch_max_data(&p);
        EXPECT_EQ(bch_fold_active(&p), cpu_folds ? 1 : 0);
        for (uint64_t len : {uint64_t(255), uint64_t(256), uint64_t(257), uint64_t(383),
                             uint64_t(384), uint64_t(385), uint64_t(4096 + 63), k}) {
            len = std::min(len, k);
            const bytes data = random_bytes(len, rng);
            bch_set_fold(1);
            bytes folded = encode_block(data, &p);
            bch_set_fold(0);
            EXPECT_EQ(bch_fold_active(&p), 0);
            bytes sliced = encode_block(data, &p);
            EXPECT_EQ(folded, sliced) << "len " << len;
            flip(sliced, rng() % (8 * len));
            bch_set_fold(1);
            bytes out(len);
            int32_t corrected = -1;
            EXPECT_EQ(bch_decode_block(folded.data(), folded.size(), len, &p, out.data(), &corrected), 0);
            EXPECT_EQ(corrected, 0);
            EXPECT_EQ(bch_decode_block(sliced.data(), sliced.size(), len, &p, out.data(), &corrected), 0);
            EXPECT_EQ(corrected, 1) << "len " << len;
            EXPECT_EQ(out, data);
        }
    }
    bch_set_fold(1);
}

// Syndromes taken from the remainder equal the received block evaluated at
// α^j with shift-and-add products; bch_block_syndrome and compute_syndrome
// report clean blocks as 1 without writing.
TEST(BchSyndrome, EqualsDirectEvaluation)
{
    std::mt19937_64 rng(5);
    for (unsigned id : {1u, 2u, 7u, 11u, 16u, 22u, 28u, 44u, 58u, 80u, 82u}) {
        const bch_poly* p = bch_poly_by_id(id);
        SCOPED_TRACE("id " + std::to_string(id));
        const uint64_t d = 20;
        bytes cw = encode_block(random_bytes(d, rng), p);
        const uint64_t N = 8 * d + p->parity_bits;
        std::vector<uint32_t> S(2 * p->t, 0xdeadbeef);
        EXPECT_EQ(bch_block_syndrome(cw.data(), cw.size(), d, p, S.data()), 1);
        EXPECT_EQ(S[0], 0xdeadbeefu);
        {
            // Independent of the register: the encoded block, read with its
            // first data bit highest, vanishes at α^1..α^2t.
            const int prim = static_cast<int>(bch_prim_poly[p->m]);
            uint32_t x = 1;
            for (int j = 1; j <= 2 * p->t; ++j) {
                x = gf_mul_bitwise(x, 2, prim, p->m);
                EXPECT_EQ(rem_eval(cw.data(), static_cast<int>(N), x, prim, p->m), 0u) << "j " << j;
            }
        }
        for (uint64_t l : pick_positions(N, p->t + 3, rng)) flip(cw, l);
        ASSERT_EQ(bch_block_syndrome(cw.data(), cw.size(), d, p, S.data()), 0);
        bch_ctx* ctx = bch_ctx_new(p);
        const gf_tables* g = gf_tables_for(p->m);
        ASSERT_NE(g, nullptr);
        std::vector<uint32_t> S2(2 * p->t);
        ASSERT_EQ(compute_syndrome(cw.data(), cw.size(), d, p->m, p->t,
                                   p->parity_bits, ctx, g, S2.data()), 0);
        EXPECT_EQ(compute_syndrome(cw.data(), cw.size() - 1, d, p->m, p->t,
                                   p->parity_bits, ctx, g, S2.data()), -1);
        bch_ctx_free(ctx);
        uint32_t x = 1;
        for (int j = 1; j <= 2 * p->t; ++j) {
            x = gf_mul_bitwise(x, 2, g->prim, p->m);
            const uint32_t v = rem_eval(cw.data(), static_cast<int>(N), x, g->prim, p->m);
            EXPECT_EQ(S[j - 1], v) << "j " << j;
            EXPECT_EQ(S2[j - 1], v) << "j " << j;
        }
    }
    const bch_poly* p = bch_poly_by_id(3);
    bytes cw(1 + P_of(p));
    uint32_t S[2];
    EXPECT_EQ(bch_block_syndrome(cw.data(), cw.size() + 1, 1, p, S), -1);
    EXPECT_EQ(bch_block_syndrome(nullptr, cw.size(), 1, p, S), -1);
    EXPECT_EQ(bch_block_syndrome(cw.data(), cw.size(), 1, nullptr, S), -1);
    EXPECT_EQ(bch_block_syndrome(cw.data(), cw.size(), 1, p, nullptr), -1);
}

// Locators built from chosen positions (some of them pointing outside the
// shortened block) are searched by the fast Chien search; the result must
// be exactly the in-block positions in ascending order, as a brute-force
// evaluation of the locator finds them.
TEST(BchChien, FindsExactlyTheInBlockRoots)
{
    std::mt19937_64 rng(3);
    for (int m : {7, 13, 22}) {
        const gf_tables* g = gf_tables_for(m);
        ASSERT_NE(g, nullptr);
        const uint64_t N = m == 22 ? 40000 : std::min<uint64_t>(g->n, 900);
        for (int L : {1, 2, 3, 8, 17, 32}) {
            // Exponents e = N-1-l; those >= N lie outside the block.
            std::set<uint64_t> ex;
            while (static_cast<int>(ex.size()) < L) ex.insert(rng() % std::min<uint64_t>(g->n, N + N / 4));
            uint32_t lambda[33] = {1};
            int deg = 0;
            for (uint64_t e : ex) {  // Λ *= (1 + α^e x)
                const uint32_t a = g->exp[e];
                for (int i = ++deg; i >= 1; --i) lambda[i] ^= gf_mul_bitwise(lambda[i - 1], a, g->prim, m);
            }
            std::vector<uint64_t> want;
            for (uint64_t e : ex)
                if (e < N) want.push_back(N - 1 - e);
            std::sort(want.begin(), want.end());
            uint64_t pos[32];
            const int found = bch_chien_search(g, lambda, L, N, pos);
            ASSERT_EQ(found, static_cast<int>(want.size())) << "m " << m << " L " << L;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), pos)) << "m " << m << " L " << L;
        }
    }
    const gf_tables* g = gf_tables_for(7);
    uint32_t lambda[33] = {1, 1};
    uint64_t pos[32];
    EXPECT_EQ(bch_chien_search(g, lambda, 0, 10, pos), -1);
    EXPECT_EQ(bch_chien_search(g, lambda, 33, 10, pos), -1);
}

// Long blocks are searched by factoring the locator; whatever the locator
// (random ones rarely split, some have repeated or out-of-block roots) the
// result must equal the plain scan.
TEST(BchChien, FactoringEqualsScan)
{
    std::mt19937_64 rng(12);
    for (int m : {11, 16}) {
        const gf_tables* g = gf_tables_for(m);
        ASSERT_NE(g, nullptr);
        for (uint64_t N : {static_cast<uint64_t>(g->n), static_cast<uint64_t>(g->n / 2 + 7)}) {
            for (int L : {2, 3, 5, 8, 16, 32}) {
                for (int kind = 0; kind < 3; ++kind) {
                    uint32_t lambda[33] = {1};
                    if (kind == 0) {  // random coefficients
                        for (int i = 1; i <= L; ++i) lambda[i] = static_cast<uint32_t>(rng()) & g->n;
                        lambda[L] |= 1;
                    } else {  // product of (1 + a x), with a repeated factor for kind 2
                        int deg = 0;
                        uint32_t a = 0;
                        while (deg < L) {
                            if (!(kind == 2 && deg % 3 == 2)) a = g->exp[rng() % g->n];
                            for (int i = ++deg; i >= 1; --i) lambda[i] ^= gf_mul_tab(lambda[i - 1], a, g);
                        }
                    }
                    uint64_t fast[32], slow[32];
                    const int nf = bch_chien_search(g, lambda, L, N, fast);
                    const int ns = bch_chien_scan(g, lambda, L, N, slow);
                    ASSERT_EQ(nf, ns) << "m " << m << " N " << N << " L " << L << " kind " << kind;
                    EXPECT_TRUE(std::equal(slow, slow + ns, fast));
                    if (kind == 1 && N == g->n) {
                        EXPECT_GT(ns, 0);  // every root lies in a full-length block
                    }
                }
            }
        }
    }
}

// Up to t errors anywhere among the N bits (plus stray pad-bit flips, which
// are not part of the code) always decode back; find_errors_in names the
// error positions; t+1 errors either fail or land on a genuine codeword
// within distance t of the received block.
TEST(BchBlock, CorrectsUpToTAndNeverLiesBeyond)
{
    std::mt19937_64 rng(1);
    int wrong_codeword = 0, refused = 0;
    for (const bch_poly& p : bch_polys) {
        const bch_poly* pp = &p;
        SCOPED_TRACE("id " + std::to_string(p.id));
        const uint32_t P = P_of(pp);
        const int pad = static_cast<int>(8 * P) - p.parity_bits;
        for (int round = 0; round < 3; ++round) {
            const uint64_t d = round == 0 ? std::min<uint64_t>(bch_max_data(pp), 200) : test_d(pp, rng);
            const uint64_t N = 8 * d + p.parity_bits;
            const bytes data = random_bytes(d, rng);
            const bytes cw = encode_block(data, pp);
            for (int e : {0, 1, static_cast<int>(p.t) / 2, static_cast<int>(p.t)}) {
                bytes rx = cw;
                const std::vector<uint64_t> err = pick_positions(N, e, rng);
                for (uint64_t l : err) flip(rx, l);
                if (pad && (rng() & 1)) flip(rx, N + rng() % pad);
                bytes out(d + 1, 0x5a);
                int32_t corrected = -7;
                ASSERT_EQ(bch_decode_block(rx.data(), rx.size(), d, pp, out.data(), &corrected), 0)
                    << "d " << d << " e " << e;
                EXPECT_EQ(corrected, e);
                EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
                EXPECT_EQ(out[d], 0x5a);  // nothing written past d
                uint64_t pos[32];
                const int n = find_errors_in(rx.data(), rx.size(), d, pp, pos);
                ASSERT_EQ(n, e);
                EXPECT_TRUE(std::equal(err.begin(), err.end(), pos));
            }
            // t + 1 errors, and a block of pure noise: either refused, or a
            // genuine codeword within t of what was received.
            for (int beyond = 0; beyond < 2; ++beyond) {
                bytes rx = cw;
                if (beyond == 0) {
                    for (uint64_t l : pick_positions(N, p.t + 1, rng)) flip(rx, l);
                } else {
                    rx = random_bytes(cw.size(), rng);
                }
                bytes out(d, 0);
                int32_t corrected = -7;
                if (bch_decode_block(rx.data(), rx.size(), d, pp, out.data(), &corrected) == 0) {
                    ++wrong_codeword;
                    bytes again = encode_block(out, pp);
                    int dist = 0;
                    for (uint64_t l = 0; l < N; ++l)
                        dist += ((again[l / 8] ^ rx[l / 8]) >> (7 - l % 8)) & 1;
                    EXPECT_EQ(dist, corrected);
                    EXPECT_LE(corrected, static_cast<int>(p.t));
                    if (beyond == 0) {
                        EXPECT_NE(out, data);
                    }
                } else {
                    ++refused;
                    EXPECT_EQ(corrected, 0);
                }
            }
        }
    }
    EXPECT_GT(refused, wrong_codeword);
}

TEST(BchBlock, EdgeCases)
{
    // d = 0: the parity of nothing is P zero bytes, and it decodes clean.
    for (unsigned id : {1u, 16u, 82u}) {
        const bch_poly* p = bch_poly_by_id(id);
        bytes cw(P_of(p), 0xee);
        ASSERT_EQ(bch_encode_block(nullptr, 0, p, cw.data()), 0);
        EXPECT_EQ(cw, bytes(P_of(p), 0));
        int32_t c = -1;
        EXPECT_EQ(bch_decode_block(cw.data(), cw.size(), 0, p, nullptr, &c), 0);
        EXPECT_EQ(c, 0);
        flip(cw, 3);
        EXPECT_EQ(bch_decode_block(cw.data(), cw.size(), 0, p, nullptr, &c), 0);
        EXPECT_EQ(c, 1);
    }
    // Id 1: seven parity bits and one pad bit, which is ignored.
    const bch_poly* p1 = bch_poly_by_id(1);
    const bytes data = {'h', 'e', 'l', 'l', 'o'};
    bytes cw = encode_block(data, p1);
    EXPECT_EQ(cw.back() & 1, 0);
    cw.back() ^= 1;
    bytes out(5);
    int32_t c = -1;
    ASSERT_EQ(bch_decode_block(cw.data(), cw.size(), 5, p1, out.data(), &c), 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(out, data);
    uint64_t pos[32];
    EXPECT_EQ(find_errors_in(cw.data(), cw.size(), 5, p1, pos), 0);

    // A length that is not d + P fails before anything is written.
    bytes untouched(5, 0x77);
    c = 9;
    EXPECT_EQ(bch_decode_block(cw.data(), cw.size() - 1, 5, p1, untouched.data(), &c), -1);
    EXPECT_EQ(bch_decode_block(cw.data(), cw.size(), 4, p1, untouched.data(), &c), -1);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(untouched, bytes(5, 0x77));
    EXPECT_EQ(find_errors_in(cw.data(), cw.size() + 1, 5, p1, pos), -1);

    // More than k data bytes make the block longer than n bits, where bits
    // n apart are indistinguishable: such a block is refused, not guessed.
    {
        std::mt19937_64 r(6);
        const uint64_t k = bch_max_data(p1), n = p1->n;
        bytes big = random_bytes(k + 16, r);
        bytes over(big.size() + 1);
        ASSERT_EQ(bch_encode_block(big.data(), big.size(), p1, over.data()), 0);
        flip(over, 3);  // aliases with bit 3 + n
        bytes o(big.size(), 0);
        EXPECT_EQ(bch_decode_block(over.data(), over.size(), big.size(), p1, o.data(), &c), -1);
        EXPECT_EQ(find_errors_in(over.data(), over.size(), big.size(), p1, pos), -1);
        EXPECT_LT(n, 8 * big.size());
    }
    EXPECT_EQ(bch_decode_block(cw.data(), cw.size(), 5, nullptr, out.data(), &c), -1);
    EXPECT_EQ(bch_encode_block(data.data(), 5, nullptr, cw.data()), -1);

    // An uncorrectable block leaves out untouched; find_errors_in still
    // points at locator roots beyond t.
    const bch_poly* p = bch_poly_by_id(26);  // m 13, t 8
    std::mt19937_64 rng(9);
    const bytes d2 = random_bytes(300, rng);
    int untouched_fails = 0;
    for (int trial = 0; trial < 5; ++trial) {
        bytes rx = encode_block(d2, p);
        for (uint64_t l : pick_positions(8 * 300 + p->parity_bits, 12, rng)) flip(rx, l);
        bytes o(300, 0x33);
        if (bch_decode_block(rx.data(), rx.size(), 300, p, o.data(), &c) != 0) {
            ++untouched_fails;
            EXPECT_EQ(o, bytes(300, 0x33));
            const int n = find_errors_in(rx.data(), rx.size(), 300, p, pos);
            EXPECT_TRUE(n == -1 || (n >= 1 && n <= 32));
            for (int i = 1; i < n; ++i) EXPECT_LT(pos[i - 1], pos[i]);
        }
    }
    EXPECT_GT(untouched_fails, 0);
}

TEST(BchBlock, BerlekampMasseyDegreeTracksErrorCount)
{
    const bch_poly* p = bch_poly_by_id(46);  // m 16, t 32
    std::mt19937_64 rng(4);
    const uint64_t d = 64, N = 8 * d + p->parity_bits;
    const bytes cw = encode_block(random_bytes(d, rng), p);
    uint32_t lambda[33];
    EXPECT_EQ(berlekamp_massey(nullptr, 0, 0, p->m, lambda), 0);
    EXPECT_EQ(lambda[0], 1u);
    for (int e : {1, 5, 31, 32}) {
        bytes rx = cw;
        for (uint64_t l : pick_positions(N, e, rng)) flip(rx, l);
        std::vector<uint32_t> S(64);
        ASSERT_EQ(bch_block_syndrome(rx.data(), rx.size(), d, p, S.data()), 0);
        EXPECT_EQ(berlekamp_massey(S.data(), p->t, static_cast<int>(bch_prim_poly[16]), 16, lambda), e);
        EXPECT_EQ(lambda[0], 1u);
        EXPECT_NE(lambda[e], 0u);
    }
}

}  // namespace
