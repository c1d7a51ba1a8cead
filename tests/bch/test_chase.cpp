// SPDX-License-Identifier: BSD-2-Clause
// Chase-1 and Chase-2: what they find, their limits, the deadline, and a
// plain reference search (full syndromes, textbook Berlekamp-Massey, gcd
// splitting test, Chien search) that the fast trials must match exactly,
// counters and candidate order included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_chase.h"
#include "tests/bch/bch_test_support.h"
#include "tests/fixtures/helpers.h"

namespace {

using bytes = std::vector<uint8_t>;
using ulvar_test::random_bytes;
using namespace bch_test;



struct coded {
    bytes data, cw;
};

coded make_block(const bch_poly* p, uint64_t d, std::mt19937& rng) {
    coded c;
    c.data = random_bytes(d, rng);
    c.cw.resize(d + P_of(p));
    EXPECT_EQ(bch_encode_block(c.data.data(), d, p, c.cw.data()), 0);
    return c;
}

bool listed(const bytes& out, int count, const bytes& want) {
    for (int i = 0; i < count; i++)
        if (std::memcmp(out.data() + i * want.size(), want.data(), want.size()) == 0)
            return true;
    return false;
}

// A block with e errors that the standard decoder refuses.
struct damaged {
    coded c;
    bytes rx;
    std::vector<uint64_t> errors;
};

damaged make_undecodable(const bch_poly* p, uint64_t d, int e, std::mt19937& rng) {
    for (int tries = 0; tries < 1000; tries++) {
        damaged dmg{make_block(p, d, rng), {}, {}};
        dmg.rx = dmg.c.cw;
        dmg.errors = pick_positions(N_of(p, d), e, rng);
        for (uint64_t pos : dmg.errors) flip(dmg.rx, pos);
        bytes tmp(d);
        if (bch_decode_block(dmg.rx.data(), dmg.rx.size(), d, p, tmp.data(), nullptr) != 0)
            return dmg;
    }
    ADD_FAILURE() << "no undecodable block found";
    return {};
}

// ---------------------------------------------------------------------------
// Reference search, written from the definitions and slow on purpose.

struct ref_field {
    int m, prim;
    uint32_t n;
    uint32_t mul(uint32_t a, uint32_t b) const { return gf_mul_bitwise(a, b, prim, m); }
    uint32_t inv(uint32_t a) const {  // a^(2^m - 2)
        uint32_t r = 1, base = a;
        for (uint32_t e = n - 1; e; e >>= 1) {
            if (e & 1) r = mul(r, base);
            base = mul(base, base);
        }
        return r;
    }
};

using poly_t = std::vector<uint32_t>;  // coefficient i of x^i

void trim(poly_t& a) {
    while (!a.empty() && a.back() == 0) a.pop_back();
}

poly_t poly_mod(poly_t a, const poly_t& b, const ref_field& f) {
    trim(a);
    const int db = int(b.size()) - 1;
    const uint32_t lead_inv = f.inv(b.back());
    while (int(a.size()) - 1 >= db) {
        const uint32_t c = f.mul(a.back(), lead_inv);
        const int shift = int(a.size()) - 1 - db;
        for (int j = 0; j <= db; j++) a[shift + j] ^= f.mul(c, b[j]);
        trim(a);
    }
    return a;
}

// x^(2^m) + x mod M, then gcd(M, R) must have degree L.
bool ref_splits(const poly_t& M, const ref_field& f) {
    const int L = int(M.size()) - 1;
    poly_t R = {0, 1};
    for (int s = 0; s < f.m; s++) {
        poly_t sq(2 * R.size(), 0);
        for (size_t i = 0; i < R.size(); i++) sq[2 * i] = f.mul(R[i], R[i]);
        R = poly_mod(sq, M, f);
    }
    R.resize(std::max<size_t>(R.size(), 2), 0);
    R[1] ^= 1;
    trim(R);
    if (R.empty()) return true;
    if (R.size() == 1) return false;
    poly_t a = M, b = R;
    while (!b.empty()) {
        poly_t r = poly_mod(a, b, f);
        a = b;
        b = r;
    }
    return int(a.size()) - 1 == L;
}

struct ref_chase {
    const bch_poly* p;
    uint64_t d, N;
    const bytes& rx;
    int limit;
    ref_field f;
    chase_stats st{};
    bytes out;
    int count = 0;
    bch_ctx* ctx;

    ref_chase(const bch_poly* poly, uint64_t dd, const bytes& r, int cap)
        : p(poly), d(dd), N(N_of(poly, dd)), rx(r), limit(std::min(cap, 64)),
          f{poly->m, int(bch_prim_poly[poly->m]), poly->n},
          out(uint64_t(std::min(cap, 64)) * dd), ctx(bch_ctx_new(poly)) {}
    ~ref_chase() { bch_ctx_free(ctx); }

    bool full() const { return count >= limit; }

    void trial(const std::vector<uint64_t>& pattern) {
        bytes y = rx;
        for (uint64_t q : pattern) flip(y, q);
        uint32_t S[64] = {};
        bch_block_syndrome(y.data(), y.size(), d, p, S);  // clean: S stays 0
        uint32_t lambda[33] = {};
        int L = berlekamp_massey(S, p->t, f.prim, f.m, lambda);
        st.trials++;
        if (L > p->t) return;
        if (L >= 1 && lambda[L] == 0) return;
        poly_t M(L + 1);
        const uint32_t inv = f.inv(lambda[L]);
        for (int i = 0; i <= L; i++) M[i] = f.mul(lambda[i], inv);
        if (L >= 2 && !ref_splits(M, f)) return;
        st.split++;
        std::vector<uint64_t> pos(33);
        int found = 0;
        if (L >= 1) found = bch_chien_search(gf_tables_for(f.m), M.data(), L, N, pos.data());
        if (found < L) return;
        for (int i = 0; i < L; i++) flip(y, pos[i]);
        uint8_t reg[96];
        rem_of_codeword(y.data(), d, y.data() + d, ctx, reg);
        for (int i = 0; i < ctx->parity_bytes; i++)
            if (reg[i]) return;
        st.codewords++;
        bytes cand(y.begin(), y.begin() + d);
        if (!listed(out, count, cand)) {
            std::copy(cand.begin(), cand.end(), out.begin() + count * d);
            count++;
        }
    }

    bool is_suspect(const std::vector<uint64_t>& sus, uint64_t q) const {
        return std::find(sus.begin(), sus.end(), q) != sus.end();
    }

    void chase1(const std::vector<uint64_t>& sus) {
        for (uint64_t q : sus)
            if (q < N && !full()) trial({q});
        for (uint64_t q = 0; q < N && !full(); q++)
            if (!is_suspect(sus, q)) trial({q});
        st.candidates = count;
    }

    void chase2(const std::vector<uint64_t>& sus) {
        for (size_t i = 0; i < sus.size() && !full(); i++)
            for (size_t j = i + 1; j < sus.size() && !full(); j++)
                if (sus[i] < N && sus[j] < N) trial({sus[i], sus[j]});
        std::vector<uint64_t> anchors;
        for (uint64_t q : sus)
            if (q < N && anchors.size() < 128 &&
                std::find(anchors.begin(), anchors.end(), q) == anchors.end())
                anchors.push_back(q);
        uint64_t q_end = 0;
        for (uint64_t q = 0; anchors.size() < 128 && q < N; q++, q_end = q)
            if (std::find(anchors.begin(), anchors.end(), q) == anchors.end())
                anchors.push_back(q);
        for (uint64_t a : anchors)
            for (uint64_t q = 0; q < N && !full(); q++) {
                if (q == a) continue;
                if (q < a && (q < q_end || is_suspect(sus, q))) continue;
                trial({a, q});
            }
        st.candidates = count;
    }
};

int run_chase(int which, const bch_poly* p, uint64_t d, const bytes& rx, bytes& out,
              int cap, double deadline, const std::vector<uint64_t>& sus,
              chase_stats* st) {
    out.assign(64 * std::max<uint64_t>(d, 1), 0xEE);
    auto fn = which == 1 ? bch_chase1_block : bch_chase2_block;
    return fn(rx.data(), rx.size(), d, p, out.data(), cap, deadline,
              sus.empty() ? nullptr : sus.data(), int(sus.size()), st);
}

// ---------------------------------------------------------------------------

TEST(Chase, BlocksTheStandardDecoderHandlesAreNoChaseCase) {
    std::mt19937 rng(11);
    for (int id : {2, 5, 11, 17, 21}) {
        const bch_poly* p = bch_poly_by_id(id);
        const uint64_t d = std::min<uint64_t>(bch_max_data(p), 40);
        for (int e : {0, 1, int(p->t)}) {
            coded c = make_block(p, d, rng);
            bytes rx = c.cw;
            for (uint64_t pos : pick_positions(N_of(p, d), e, rng)) flip(rx, pos);
            for (int which : {1, 2}) {
                bytes out;
                chase_stats st{1, 1, 1, 1, 1};
                EXPECT_EQ(run_chase(which, p, d, rx, out, 64, -1, {}, &st), 0)
                    << "id " << id << " e " << e << " chase-" << which;
                EXPECT_EQ(st.trials, 0u);
                EXPECT_EQ(st.timed_out, 0);
            }
        }
    }
}

TEST(Chase, ArgumentErrors) {
    const bch_poly* p = bch_poly_by_id(11);
    std::mt19937 rng(3);
    coded c = make_block(p, 20, rng);
    bytes out(64 * 20);
    for (auto fn : {bch_chase1_block, bch_chase2_block}) {
        chase_stats st{5, 5, 5, 5, 5};
        EXPECT_EQ(fn(nullptr, c.cw.size(), 20, p, out.data(), 64, -1, nullptr, 0, &st), -1);
        EXPECT_EQ(st.trials, 0u);
        EXPECT_EQ(fn(c.cw.data(), c.cw.size(), 20, nullptr, out.data(), 64, -1, nullptr, 0, &st), -1);
        EXPECT_EQ(fn(c.cw.data(), c.cw.size(), 20, p, nullptr, 64, -1, nullptr, 0, &st), -1);
        EXPECT_EQ(fn(c.cw.data(), c.cw.size() - 1, 20, p, out.data(), 64, -1, nullptr, 0, &st), -1);
        EXPECT_EQ(fn(c.cw.data(), c.cw.size() + 1, 20, p, out.data(), 64, -1, nullptr, 0, &st), -1);
        EXPECT_EQ(fn(c.cw.data(), c.cw.size(), 20, p, out.data(), 0, -1, nullptr, 0, nullptr), 0);
    }
    // A block longer than k bytes is no block of the code: its bit
    // positions would alias modulo n.
    const uint64_t k = bch_max_data(p);
    std::vector<uint8_t> big(k + 1 + 10, 0x5A), room(64 * (k + 1));
    for (auto fn : {bch_chase1_block, bch_chase2_block})
        EXPECT_EQ(fn(big.data(), big.size(), k + 1, p, room.data(), 64, -1, nullptr, 0, nullptr), -1);
}

// t + 1 errors: the full Chase-1 scan finds the data as encoded, and every
// candidate is a codeword within t + 1 bits of the received block.
TEST(Chase, Chase1RecoversTPlusOneErrors) {
    std::mt19937 rng(21);
    // Codes whose balls of radius t + 1 hold few codewords, so the scan
    // runs to the end (the dense short codes are in the reference test).
    for (int id : {7, 10, 11, 14, 20}) {
        const bch_poly* p = bch_poly_by_id(id);
        for (uint64_t d : {uint64_t(1), std::min<uint64_t>(bch_max_data(p), 60)}) {
            damaged dmg = make_undecodable(p, d, p->t + 1, rng);
            bytes out;
            chase_stats st{};
            int n = run_chase(1, p, d, dmg.rx, out, 64, -1, {}, &st);
            ASSERT_GT(n, 0) << "id " << id << " d " << d;
            EXPECT_TRUE(listed(out, n, dmg.c.data)) << "id " << id << " d " << d;
            EXPECT_EQ(st.candidates, n);
            EXPECT_GE(st.codewords, uint64_t(n));
            EXPECT_EQ(st.trials, N_of(p, d));  // the limit was not reached
            for (int i = 0; i < n; i++)
                EXPECT_LE(distance_to_codeword(p, dmg.rx.data(), out.data() + i * d, d), p->t + 1);
            expect_distinct(out, n, d);
        }
    }
}

TEST(Chase, Chase1FindsItAmongTheSuspectsFirst) {
    std::mt19937 rng(22);
    for (int id : {7, 11, 16, 20}) {
        const bch_poly* p = bch_poly_by_id(id);
        const uint64_t d = std::min<uint64_t>(bch_max_data(p), 50);
        damaged dmg = make_undecodable(p, d, p->t + 1, rng);
        // Out-of-range suspects are passed over; the true error comes next.
        std::vector<uint64_t> sus = {N_of(p, d), UINT64_MAX, dmg.errors[2], 0};
        bytes out;
        chase_stats st{};
        ASSERT_EQ(run_chase(1, p, d, dmg.rx, out, 1, -1, sus, &st), 1);
        EXPECT_EQ(st.trials, 1u);
        EXPECT_EQ(std::memcmp(out.data(), dmg.c.data.data(), d), 0);
    }
}

// t + 2 errors in blocks of at most BCH_CHASE2_ANCHORS bits: every
// position is an anchor, so the search tries every pair of flips and must
// bring back the data as encoded.  The lengths keep the ball of radius t + 2
// small enough that the list of 64 is not filled before the right pair comes
// up (12 data bytes in these short codes hold more than 64 codewords within
// t + 2 bits of a damaged block, so the list always filled there).
TEST(Chase, Chase2RecoversTPlusTwoErrors) {
    std::mt19937 rng(31);
    struct tcase {
        int id;
        uint64_t d;
    };
    const tcase cases[] = {{2, 4},  {4, 4},  {5, 4},  {8, 4},   {6, 8},
                           {7, 8},  {10, 8}, {11, 6}, {13, 10}, {20, 4}};
    for (const tcase& c : cases) {
        const bch_poly* p = bch_poly_by_id(c.id);
        const uint64_t N = N_of(p, c.d);
        ASSERT_LE(N, uint64_t(BCH_CHASE2_ANCHORS)) << "id " << c.id;
        for (int rep = 0; rep < 3; rep++) {
            damaged dmg = make_undecodable(p, c.d, p->t + 2, rng);
            bytes out;
            chase_stats st{};
            const int n = run_chase(2, p, c.d, dmg.rx, out, 64, -1, {}, &st);
            ASSERT_GT(n, 0) << "id " << c.id;
            ASSERT_LT(n, 64) << "id " << c.id << ": the list filled up";
            EXPECT_TRUE(listed(out, n, dmg.c.data)) << "id " << c.id << " rep " << rep;
            EXPECT_EQ(st.candidates, n);
            EXPECT_EQ(st.timed_out, 0);
            EXPECT_GE(st.trials, N * (N - 1) / 2) << "id " << c.id;  // every pair
            for (int i = 0; i < n; i++)
                EXPECT_LE(distance_to_codeword(p, dmg.rx.data(), out.data() + i * c.d, c.d), p->t + 2);
            expect_distinct(out, n, c.d);
        }
    }
    for (int id : {2, 4, 5, 8}) {
        const bch_poly* p = bch_poly_by_id(id);
        const uint64_t d = std::min<uint64_t>(bch_max_data(p), 12);
        damaged dmg = make_undecodable(p, d, p->t + 2, rng);
        bytes out;
        chase_stats st{};
        // With two errors among the suspects the first pair finds it.
        std::vector<uint64_t> sus = {N_of(p, d) + 3, dmg.errors[0], dmg.errors.back()};
        ASSERT_EQ(run_chase(2, p, d, dmg.rx, out, 1, -1, sus, &st), 1);
        EXPECT_EQ(st.trials, 1u);
        EXPECT_EQ(std::memcmp(out.data(), dmg.c.data.data(), d), 0);
    }
}

TEST(Chase, Chase2FindsTPlusTwoInLargerCodeViaSuspectPairs) {
    std::mt19937 rng(32);
    const bch_poly* p = bch_poly_by_id(20);  // m 12, t 8
    const uint64_t d = 200;
    damaged dmg = make_undecodable(p, d, p->t + 2, rng);
    std::vector<uint64_t> sus = {dmg.errors[1], 7, dmg.errors[4]};
    bytes out;
    chase_stats st{};
    // Pairs: (e1, 7), then (e1, e4), the right pattern, which ends the
    // search at a limit of one.
    ASSERT_EQ(run_chase(2, p, d, dmg.rx, out, 1, bch_now() + 60, sus, &st), 1);
    EXPECT_EQ(st.trials, 2u);
    EXPECT_EQ(st.timed_out, 0);
    EXPECT_EQ(std::memcmp(out.data(), dmg.c.data.data(), d), 0);
}

// Fast trials against the reference: same candidates in the same order and
// the same counters, with and without the carry-less product.
TEST(Chase, MatchesReferenceSearch) {
    struct tcase {
        int which, id;
        uint64_t d;
        int extra;  // errors beyond t
        int cap;
        std::vector<uint64_t> given;  // suspects to use instead of the block's
    };
    const tcase cases[] = {
        {1, 3, 30, 1, 64, {}},  {1, 3, 30, 1, 5, {}},  {1, 2, 14, 1, 64, {}}, {1, 6, 20, 1, 64, {}},
        {1, 7, 59, 1, 64, {}},  {1, 11, 30, 1, 64, {}}, {1, 11, 30, 2, 64, {}}, {1, 16, 10, 1, 64, {}},
        {1, 20, 40, 1, 64, {}}, {1, 22, 4, 1, 64, {}}, {2, 2, 14, 2, 64, {}}, {2, 3, 12, 2, 64, {}},
        {2, 2, 6, 2, 3, {}},    {2, 5, 8, 2, 64, {}},
        // Fields above 2^16, where the products leave the small tables.
        {1, 50, 3, 1, 64, {}}, {1, 80, 4, 1, 64, {}}, {1, 79, 2, 1, 64, {}},
        {2, 77, 3, 2, 64, {}}, {2, 60, 1, 2, 64, {}},
        // Blocks longer than the 128 anchors, with suspects beyond them
        // (anchor-like in the second phase), a repeat and one out of range;
        // codes sparse enough that the scans run to the end.
        {2, 10, 20, 2, 64, {150, 3, 190, 150, 1000}},
        {1, 10, 20, 1, 64, {150, 3, 190, 150, 1000}},
    };
    std::mt19937 rng(41);
    for (const tcase& tc : cases) {
        const bch_poly* p = bch_poly_by_id(tc.id);
        damaged dmg = make_undecodable(p, tc.d, p->t + tc.extra, rng);
        std::vector<uint64_t> sus(32);
        sus.resize(bch_suspect_positions(dmg.rx.data(), dmg.rx.size(), tc.d, p, sus.data(), 32));
        sus.push_back(N_of(p, tc.d));  // ignored
        if (!tc.given.empty()) sus = tc.given;
        ref_chase ref(p, tc.d, dmg.rx, tc.cap);
        if (tc.which == 1)
            ref.chase1(sus);
        else
            ref.chase2(sus);
        // Carry-less products with and without the 512-bit splitting
        // steps, and the table products.
        for (int mode : {2, 1, 0}) {
            const int clmul = mode > 0;
            int prev = bch_chase_set_clmul(clmul);
            int prev_wide = bch_chase_set_wide(mode == 2);
            bytes out;
            chase_stats st{};
            int n = run_chase(tc.which, p, tc.d, dmg.rx, out, tc.cap, -1, sus, &st);
            bch_chase_set_clmul(prev);
            bch_chase_set_wide(prev_wide);
            SCOPED_TRACE(::testing::Message() << "chase-" << tc.which << " id " << tc.id
                                              << " d " << tc.d << " mode " << mode);
            ASSERT_EQ(n, ref.count);
            EXPECT_EQ(st.trials, ref.st.trials);
            EXPECT_EQ(st.split, ref.st.split);
            EXPECT_EQ(st.codewords, ref.st.codewords);
            EXPECT_EQ(st.candidates, ref.count);
            EXPECT_EQ(std::memcmp(out.data(), ref.out.data(), n * tc.d), 0);
        }
    }
}

// Which carry-less paths the trials take in every field: the product where
// the CPU has PCLMUL, the 512-bit splitting step where it also has AVX-512F
// and VPCLMULQDQ (each only after reproducing its reference over that
// field, so a step that computed wrong words here would read 0), neither
// once switched off, and the wide step never without the product.
TEST(Chase, CarrylessPathsActiveExactlyWhereTheCpuHasThemAndSwitchedOn) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool cpu_clmul = __builtin_cpu_supports("pclmul");
    const bool cpu_wide = cpu_clmul && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("vpclmulqdq");
#else
    const bool cpu_clmul = false, cpu_wide = false;
#endif
    struct setting {
        int clmul, wide;
    } settings[] = {{1, 1}, {1, 0}, {0, 1}, {0, 0}};
    for (const setting& on : settings) {
        const int prev = bch_chase_set_clmul(on.clmul);
        const int prev_wide = bch_chase_set_wide(on.wide);
        for (int m = 7; m <= 22; m++) {
            SCOPED_TRACE(::testing::Message() << "m " << m << " clmul " << on.clmul << " wide " << on.wide);
            EXPECT_EQ(bch_chase_clmul_active(m), on.clmul && cpu_clmul ? 1 : 0);
            EXPECT_EQ(bch_chase_wide_active(m), on.clmul && on.wide && cpu_wide ? 1 : 0);
        }
        EXPECT_EQ(bch_chase_clmul_active(6), -1);
        EXPECT_EQ(bch_chase_wide_active(23), -1);
        bch_chase_set_clmul(prev);
        bch_chase_set_wide(prev_wide);
    }
    EXPECT_EQ(bch_chase_set_wide(1), 1);
    EXPECT_EQ(bch_chase_set_clmul(1), 1);
}

// Many codewords lie within reach of a random word of a short code: the
// limit holds at 64 even when the caller offers more, and a codeword that
// several patterns reach is listed once.
TEST(Chase, CandidateLimitAndRepeats) {
    std::mt19937 rng(51);
    struct tcase {
        int which, id;
        uint64_t d;
    };
    for (tcase tc : {tcase{1, 3, 30}, tcase{2, 2, 14}}) {
        const bch_poly* p = bch_poly_by_id(tc.id);
        bytes rx;
        bytes tmp(tc.d);
        do {
            rx = random_bytes(tc.d + P_of(p), rng);
        } while (bch_decode_block(rx.data(), rx.size(), tc.d, p, tmp.data(), nullptr) == 0);
        bytes out;
        chase_stats st{};
        int n = run_chase(tc.which, p, tc.d, rx, out, 200, -1, {}, &st);
        EXPECT_EQ(n, 64) << "chase-" << tc.which;
        EXPECT_EQ(st.candidates, 64);
        EXPECT_GT(st.codewords, 64u);  // some codewords came up more than once
        expect_distinct(out, n, tc.d);
    }
}

// Suspects at or beyond N change nothing.
TEST(Chase, OutOfRangeSuspectsAreIgnored) {
    std::mt19937 rng(61);
    const bch_poly* p = bch_poly_by_id(11);
    const uint64_t d = 25;
    damaged dmg = make_undecodable(p, d, p->t + 1, rng);
    const uint64_t N = N_of(p, d);
    for (int which : {1, 2}) {
        bytes a, b;
        chase_stats sa{}, sb{};
        int na = run_chase(which, p, d, dmg.rx, a, 64, -1, {}, &sa);
        int nb = run_chase(which, p, d, dmg.rx, b, 64, -1, {N, N + 1, UINT64_MAX}, &sb);
        EXPECT_EQ(na, nb);
        EXPECT_EQ(sa.trials, sb.trials);
        EXPECT_EQ(sa.codewords, sb.codewords);
        EXPECT_EQ(a, b);
    }
}

int g_clock_reads = 0;
double counting_clock() {
    g_clock_reads++;
    return bch_now();
}

TEST(Chase, DeadlineInThePast) {
    std::mt19937 rng(71);
    const bch_poly* p = bch_poly_by_id(11);
    const uint64_t d = 30;
    damaged dmg = make_undecodable(p, d, p->t + 1, rng);
    const uint64_t N = N_of(p, d);
    const double past = 0.0;  // the monotonic clock is past it already
    struct tcase {
        int which;
        std::vector<uint64_t> sus;
        uint64_t trials;
    };
    const tcase cases[] = {
        {1, {N + 1, 5, 9}, 1},   // first in-range suspect, then stop
        {1, {}, 1},              // position 0 of the scan, then stop
        {2, {N, 5, 9, 12}, 1},   // first suspect pair
        {2, {}, 0},              // anchor 0 meets q = 0: skipped, then stop
    };
    for (const tcase& tc : cases) {
        bytes out;
        chase_stats st{};
        int n = run_chase(tc.which, p, d, dmg.rx, out, 64, past, tc.sus, &st);
        EXPECT_GE(n, 0);
        EXPECT_EQ(st.timed_out, 1) << "chase-" << tc.which << " suspects " << tc.sus.size();
        EXPECT_EQ(st.trials, tc.trials) << "chase-" << tc.which << " suspects " << tc.sus.size();
        EXPECT_EQ(st.candidates, n);
    }
}

TEST(Chase, NegativeDeadlineNeverReadsTheClock) {
    std::mt19937 rng(72);
    const bch_poly* p = bch_poly_by_id(11);
    const uint64_t d = 30;
    damaged dmg = make_undecodable(p, d, p->t + 1, rng);
    const uint64_t N = N_of(p, d);
    bch_chase_clock_fn prev = bch_chase_set_clock(counting_clock);
    for (int which : {1, 2}) {
        bytes out;
        chase_stats st{};
        g_clock_reads = 0;
        run_chase(which, p, d, dmg.rx, out, 64, -1.0, {3, 4}, &st);
        EXPECT_EQ(g_clock_reads, 0) << "chase-" << which;
        EXPECT_EQ(st.timed_out, 0);
        // The same search with a far deadline consults the clock: the seam
        // is live, so the zero above means something.
        g_clock_reads = 0;
        run_chase(which, p, d, dmg.rx, out, 64, bch_now() + 1e6, {3, 4}, &st);
        EXPECT_GT(g_clock_reads, 0) << "chase-" << which;
        if (which == 1) {
            EXPECT_EQ(uint64_t(g_clock_reads), 2 + (N + 255) / 256);
        }
        EXPECT_EQ(st.timed_out, 0);
    }
    bch_chase_set_clock(prev);
}

// A clock that passes the deadline at its (K + 1)-th reading: where the
// search stops shows when and how often each phase looks at the clock.
int g_reads_left = 0;
double expiring_clock() {
    g_clock_reads++;
    return g_reads_left-- > 0 ? 0.0 : 1e9;
}

TEST(Chase, DeadlineStopsMidSearch) {
    std::mt19937 rng(73);
    const bch_poly* p = bch_poly_by_id(11);  // N = 320 for d = 30
    const uint64_t d = 30;
    damaged dmg = make_undecodable(p, d, p->t + 1, rng);
    const uint64_t N = N_of(p, d);
    ASSERT_EQ(N, 320u);
    struct tcase {
        int which;
        std::vector<uint64_t> sus;
        int K;  // clock readings before the deadline passes
        uint64_t trials;
        int reads;
    };
    const tcase cases[] = {
        // Each in-range suspect is followed by a reading.
        {1, {5, N + 1, 9}, 1, 2, 2},
        // The scan reads after positions 0 and 256 only.
        {1, {}, 1, 1 + 256, 2},
        // Anchors 0, 1, 2 pair with every later position (two readings
        // each), anchor 3 stops at position 256.
        {2, {}, 7, 319 + 318 + 317 + (256 - 3), 8},
        // One suspect pair and a reading, then anchor 40: below it every
        // position is anchor-like (the filling took 0 .. 126), so its first
        // trial is q = 41, and it stops after q = 256.
        {2, {40, 7}, 2, 1 + (256 - 40), 3},
    };
    bch_chase_clock_fn prev = bch_chase_set_clock(expiring_clock);
    for (const tcase& tc : cases) {
        bytes out;
        chase_stats st{};
        g_clock_reads = 0;
        g_reads_left = tc.K;
        int n = run_chase(tc.which, p, d, dmg.rx, out, 64, 1.0, tc.sus, &st);
        SCOPED_TRACE(::testing::Message() << "chase-" << tc.which << " suspects "
                                          << tc.sus.size() << " K " << tc.K);
        EXPECT_GE(n, 0);
        EXPECT_LT(n, 64);  // the deadline, not the limit, ended it
        EXPECT_EQ(st.timed_out, 1);
        EXPECT_EQ(st.trials, tc.trials);
        EXPECT_EQ(g_clock_reads, tc.reads);
        EXPECT_EQ(st.candidates, n);
    }
    bch_chase_set_clock(prev);
}

}  // namespace

// The trials' root finder against the plain Chien search over the block, on
// locators built from known factors: distinct roots inside the shortened
// block, some or all of them beyond its end, a repeated root, a zero root,
// an irreducible quadratic or cubic factor, random polynomials (which
// rarely split), in fields from m = 7 to 22 and degrees 1 to 8, 12, 16 and
// 32, each scaled by a random constant, with and without the carry-less
// product and its 512-bit form.  The finder must name exactly the scan's
// positions when the scan finds L of them, and nothing otherwise.
TEST(ChaseRoots, MatchTheChienSearchOverTheBlock) {
    enum kind { inside, edges, just_outside, some_outside, all_outside, repeated, zero_root,
                irreducible2, irreducible3, random_poly, n_kinds };
    std::mt19937 rng(97);
    int with_roots = 0, without = 0;
    for (int m : {7, 8, 11, 13, 15, 16, 19, 20, 21, 22}) {
        const gf_tables* gf = gf_tables_for(m);
        ASSERT_NE(gf, nullptr);
        const uint64_t n = gf->n;
        const auto elem = [&] { return uint32_t(1 + rng() % n); };  // nonzero
        const auto mul = [&](uint32_t a, uint32_t b) { return gf_mul_tab(a, b, gf); };
        // (x + r) for the position l of an N-bit block: r = alpha^-(N - 1 - l).
        const auto root_of = [&](uint64_t N, uint64_t l) {
            return gf->exp[(n - (N - 1 - l) % n) % n];
        };
        // Short blocks as in the repair (a 2 KiB block is about 16600 bits),
        // and the whole field length once for the small fields.
        // A quadratic and a cubic without a root in the field, which makes
        // them irreducible; the scan over all n positions visits every
        // nonzero element (and f(0) != 0).
        std::vector<uint32_t> irreducible[4];
        for (int fd : {2, 3}) {
            std::vector<uint32_t>& f = irreducible[fd];
            f.resize(size_t(fd + 1));
            uint64_t none[3];
            do {
                for (int i = 0; i < fd; i++) f[size_t(i)] = elem();
                f[size_t(fd)] = 1;
            } while (bch_chien_scan(gf, f.data(), fd, n, none) != 0);
        }
        std::vector<uint64_t> lengths = {std::min<uint64_t>(n, 16600), std::min<uint64_t>(n / 3 + 1, 300001)};
        if (m <= 11) lengths.push_back(n);
        for (uint64_t N : lengths) {
            for (int L : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 32}) {
                for (int k = 0; k < n_kinds; k++) {
                    // Factors as polynomials, low coefficient first.
                    std::vector<std::vector<uint32_t>> factors;
                    int deg = 0;
                    auto linear = [&](uint32_t r) {
                        factors.push_back({r, 1});
                        deg++;
                    };
                    std::set<uint64_t> used;
                    auto pos_in = [&](uint64_t lo, uint64_t hi) {  // unused position in [lo, hi)
                        uint64_t l;
                        do {
                            l = lo + rng() % (hi - lo);
                        } while (!used.insert(l).second);
                        return l;
                    };
                    // A root beyond the block: alpha^-e with N <= e < n.
                    auto outside_root = [&] {
                        uint64_t e;
                        do {
                            e = N + rng() % (n - N);
                        } while (!used.insert(n + e).second);
                        return gf->exp[(n - e) % n];
                    };
                    if (k == edges) {  // the first and the last position of the block
                        linear(root_of(N, pos_in(0, 1)));
                        if (L > 1) linear(root_of(N, pos_in(N - 1, N)));
                    } else if (k == just_outside) {  // alpha^-N: one before position 0
                        if (N == n) continue;
                        used.insert(n + N);
                        linear(gf->exp[(n - N) % n]);
                    } else if (k == some_outside || k == all_outside) {
                        if (N == n) continue;  // every nonzero root is inside
                        int out = k == all_outside ? L : 1 + int(rng() % uint32_t(L));
                        for (int i = 0; i < out; i++) linear(outside_root());
                    } else if (k == repeated) {
                        if (L < 2) continue;
                        const uint32_t r = root_of(N, pos_in(0, N));
                        linear(r);
                        linear(r);
                    } else if (k == zero_root) {
                        linear(0);
                    } else if (k == irreducible2 || k == irreducible3) {
                        const int fd = k == irreducible2 ? 2 : 3;
                        if (L < fd) continue;
                        factors.push_back(irreducible[size_t(fd)]);
                        deg += fd;
                    } else if (k == random_poly) {
                        std::vector<uint32_t> f(size_t(L + 1));
                        for (auto& c : f) c = elem();
                        factors.push_back(f);
                        deg = L;
                    }
                    while (deg < L) linear(root_of(N, pos_in(0, N)));
                    // lambda = c * product of the factors.
                    std::vector<uint32_t> lam = {elem()};
                    for (const auto& f : factors) {
                        std::vector<uint32_t> r(lam.size() + f.size() - 1, 0);
                        for (size_t i = 0; i < lam.size(); i++)
                            for (size_t j = 0; j < f.size(); j++) r[i + j] ^= mul(lam[i], f[j]);
                        lam = r;
                    }
                    ASSERT_EQ(int(lam.size()) - 1, L);
                    SCOPED_TRACE(::testing::Message() << "m " << m << " N " << N << " L " << L
                                                      << " kind " << k);
                    uint64_t want[32], got[32];
                    const int scan = bch_chien_scan(gf, lam.data(), L, N, want);
                    ASSERT_GE(scan, 0);
                    if (k == inside || k == edges) {
                        EXPECT_EQ(scan, L);  // the fixture is what it says
                    }
                    (scan == L ? with_roots : without)++;
                    for (int mode : {2, 1, 0}) {  // as in MatchesReferenceSearch
                        const int prev = bch_chase_set_clmul(mode > 0);
                        const int prev_wide = bch_chase_set_wide(mode == 2);
                        const int r = bch_chase_locator_roots(m, lam.data(), L, N, got);
                        bch_chase_set_clmul(prev);
                        bch_chase_set_wide(prev_wide);
                        ASSERT_EQ(r, scan == L ? L : 0) << "mode " << mode;
                        for (int i = 0; i < r; i++) EXPECT_EQ(got[i], want[i]) << "root " << i;
                    }
                }
            }
        }
    }
    // Both outcomes are well represented.
    EXPECT_GT(with_roots, 200);
    EXPECT_GT(without, 500);
    // Bad arguments.
    const uint32_t lin[2] = {1, 1};
    uint64_t pos[1];
    EXPECT_EQ(bch_chase_locator_roots(6, lin, 1, 10, pos), -1);
    EXPECT_EQ(bch_chase_locator_roots(7, lin, 1, 0, pos), -1);
    EXPECT_EQ(bch_chase_locator_roots(7, lin, 1, 128, pos), -1);
    EXPECT_EQ(bch_chase_locator_roots(7, lin, 0, 10, pos), -1);
    const uint32_t top0[2] = {1, 0};
    EXPECT_EQ(bch_chase_locator_roots(7, top0, 1, 10, pos), -1);
}

// Every field's fast paths are checked on their first use, and searches on
// several threads may come to a field first at the same time: four threads
// find the roots of locators with known roots in every field at once, each
// walking the fields in another order, and must find what one thread finds.
// (The checks' verdicts are shared; ThreadSanitizer, in the CI's TSan job,
// reports any unsynchronised access to them.)
TEST(ChaseThreads, FieldsFirstUsedOnManyThreadsAtOnceGiveTheSameRoots) {
    struct locator {
        int m;
        std::vector<uint32_t> lambda;
        uint64_t N;
    };
    std::vector<locator> locators;
    std::mt19937 rng(5);
    for (int m = 7; m <= 22; m++) {
        const gf_tables* gf = gf_tables_for(m);
        ASSERT_NE(gf, nullptr);
        const uint64_t N = std::min<uint64_t>(gf->n, 16600);
        for (int L : {3, 8, 20}) {  // the scalar splitting step, and the wide one from 6 on
            std::vector<uint32_t> lambda = {1};
            std::set<uint64_t> used;
            while (int(lambda.size()) <= L) {
                const uint64_t l = rng() % N;
                if (!used.insert(l).second) continue;
                const uint32_t r = gf->exp[(gf->n - (N - 1 - l) % gf->n) % gf->n];
                std::vector<uint32_t> next(lambda.size() + 1, 0);  // lambda * (x + r)
                for (size_t i = 0; i < lambda.size(); i++) {
                    next[i] ^= gf_mul_tab(lambda[i], r, gf);
                    next[i + 1] ^= lambda[i];
                }
                lambda = next;
            }
            locators.push_back({m, lambda, N});
        }
    }
    const auto roots_of = [](const locator& c) {
        std::vector<uint64_t> pos(c.lambda.size());
        const int n = bch_chase_locator_roots(c.m, c.lambda.data(), int(c.lambda.size()) - 1, c.N, pos.data());
        pos.resize(size_t(std::max(n, 0)));
        return pos;
    };
    constexpr int threads = 4;
    std::vector<std::vector<uint64_t>> found[threads];
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; k++)
        pool.emplace_back([&, k] {
            found[k].resize(locators.size());
            for (size_t i = 0; i < locators.size(); i++) {
                const size_t at = (i + size_t(k) * locators.size() / threads) % locators.size();
                found[k][at] = roots_of(locators[at]);
            }
        });
    for (std::thread& t : pool) t.join();
    for (size_t i = 0; i < locators.size(); i++) {
        const std::vector<uint64_t> alone = roots_of(locators[i]);
        SCOPED_TRACE(::testing::Message() << "m " << locators[i].m << " L " << locators[i].lambda.size() - 1);
        EXPECT_EQ(alone.size(), locators[i].lambda.size() - 1);
        for (int k = 0; k < threads; k++) EXPECT_EQ(found[k][i], alone) << "thread " << k;
    }
}
