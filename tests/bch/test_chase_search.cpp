// SPDX-License-Identifier: BSD-2-Clause
// The numbered Chase search: each codeword at distance t + order from the
// received block is reported exactly once, by whatever pieces in whatever
// order, and the reports are exactly what flipping bits and running the
// standard decoder finds (the slow reference form).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_chase.h"
#include "tests/bch/bch_test_support.h"
#include "tests/fixtures/helpers.h"

namespace {

using bytes = std::vector<uint8_t>;
using flips = std::vector<uint64_t>;
using bch_test::flip;
using bch_test::N_of;
using bch_test::P_of;


struct search_deleter {
    void operator()(bch_chase_search* s) const { bch_chase_search_free(s); }
};
using search_ptr = std::unique_ptr<bch_chase_search, search_deleter>;

// Bits in which the codeword whose data is `data` differs from rx.
flips diff_to_codeword(const bch_poly* p, const bytes& rx, const uint8_t* data, uint64_t d) {
    bytes enc(d + P_of(p));
    EXPECT_EQ(bch_encode_block(data, d, p, enc.data()), 0);
    flips f;
    for (uint64_t l = 0; l < N_of(p, d); l++)
        if (((enc[l / 8] ^ rx[l / 8]) >> (7 - l % 8)) & 1) f.push_back(l);
    return f;
}

// Reference: every pattern of `order` flipped bits through the standard
// decoder; the codewords at distance t + order.
std::set<flips> reference_hits(const bch_poly* p, uint64_t d, const bytes& rx, int order) {
    std::set<flips> out;
    const uint64_t N = N_of(p, d);
    bytes y = rx, dec(std::max<uint64_t>(d, 1));
    auto try_it = [&] {
        if (bch_decode_block(y.data(), y.size(), d, p, dec.data(), nullptr) != 0) return;
        flips f = diff_to_codeword(p, rx, dec.data(), d);
        if (int(f.size()) == p->t + order) out.insert(f);
    };
    for (uint64_t a = 0; a < N; a++) {
        flip(y, a);
        if (order == 1) {
            try_it();
        } else {
            for (uint64_t b = a + 1; b < N; b++) {
                flip(y, b);
                try_it();
                flip(y, b);
            }
        }
        flip(y, a);
    }
    return out;
}

struct run_result {
    std::vector<flips> hits;  // in the order of the numbering
    chase_stats st{};
};

// Runs the whole numbering in pieces of `piece` indices, the pieces in a
// shuffled order, and puts the reports back into numbering order.
run_result run_all(const bch_chase_search* s, uint64_t piece, unsigned shuffle_seed) {
    const uint64_t total = bch_chase_search_patterns(s);
    const int len = bch_chase_search_hit_len(s);
    std::vector<uint64_t> starts;
    for (uint64_t f = 0; f < total; f += piece) starts.push_back(f);
    std::mt19937 rng(shuffle_seed);
    if (shuffle_seed) std::shuffle(starts.begin(), starts.end(), rng);
    std::map<uint64_t, std::vector<flips>> by_start;
    run_result r;
    std::vector<uint64_t> room(piece * uint64_t(len));
    for (uint64_t f : starts) {
        const int n = bch_chase_search_run(s, f, piece, room.data(), &r.st);
        auto& v = by_start[f];
        for (int i = 0; i < n; i++)
            v.emplace_back(room.begin() + i * len, room.begin() + (i + 1) * len);
    }
    for (auto& [f, v] : by_start) r.hits.insert(r.hits.end(), v.begin(), v.end());
    return r;
}

bytes random_block(const bch_poly* p, uint64_t d, std::mt19937& rng, bytes* data_out) {
    bytes data = ulvar_test::random_bytes(d, rng), cw(d + P_of(p));
    EXPECT_EQ(bch_encode_block(data.data(), d, p, cw.data()), 0);
    if (data_out) *data_out = data;
    return cw;
}

TEST(ChaseSearch, ReportsEveryCodewordAtDistanceTPlusOrderOnceInAnyPieces) {
    struct tcase {
        int id;
        uint64_t d;
        int order, errors;
    };
    // Dense short codes (many codewords in reach), t = 1 included, and
    // blocks the standard decoder corrects (errors <= t) or miscorrects.
    const tcase cases[] = {
        {1, 6, 1, 2},  {1, 6, 2, 3},  {1, 3, 2, 1},  {2, 5, 1, 3},  {2, 4, 2, 4},
        {3, 6, 1, 5},  {3, 3, 2, 6},  {7, 4, 1, 2},  {7, 3, 2, 3},  {11, 8, 1, 9},
        {11, 3, 2, 10}, {12, 2, 1, 0}, {59, 3, 1, 2}, {60, 2, 2, 4},
    };
    std::mt19937 rng(5);
    size_t reported = 0;
    for (const tcase& tc : cases) {
        const bch_poly* p = bch_poly_by_id(tc.id);
        bytes data;
        bytes rx = random_block(p, tc.d, rng, &data);
        const uint64_t N = N_of(p, tc.d);
        std::set<uint64_t> err;
        while (int(err.size()) < tc.errors) err.insert(rng() % N);
        for (uint64_t e : err) flip(rx, e);
        SCOPED_TRACE(::testing::Message() << "id " << tc.id << " d " << tc.d << " order "
                                          << tc.order << " errors " << tc.errors);
        const std::set<flips> want = reference_hits(p, tc.d, rx, tc.order);
        reported += want.size();
        if (tc.errors == p->t + tc.order) {
            EXPECT_TRUE(want.count(flips(err.begin(), err.end())));
        }
        // Suspects: none; some true errors with a repeat and positions out of
        // range; arbitrary positions.
        std::vector<std::vector<uint64_t>> suspect_sets = {{}, {N + 5}, {7, 2, 7, N, 0}};
        if (!err.empty()) suspect_sets.push_back({*err.rbegin(), N * 2, *err.begin(), 1});
        std::vector<flips> first_order;
        for (const auto& sus : suspect_sets) {
            search_ptr s(bch_chase_search_new(rx.data(), rx.size(), tc.d, p, tc.order,
                                              sus.data(), int(sus.size())));
            ASSERT_TRUE(s);
            const run_result whole = run_all(s.get(), bch_chase_search_patterns(s.get()), 0);
            std::set<flips> got(whole.hits.begin(), whole.hits.end());
            EXPECT_EQ(got.size(), whole.hits.size()) << "a codeword was reported twice";
            EXPECT_EQ(got, want);
            // Every pattern tried once: N one-bit or N (N - 1) / 2 two-bit trials.
            EXPECT_EQ(whole.st.trials, tc.order == 1 ? N : N * (N - 1) / 2);
            EXPECT_LE(whole.st.codewords, whole.st.split);
            for (uint64_t piece : {uint64_t(1), uint64_t(7), uint64_t(333)}) {
                const run_result parts = run_all(s.get(), piece, unsigned(piece));
                EXPECT_EQ(parts.hits, whole.hits) << "pieces of " << piece;
                EXPECT_EQ(parts.st.trials, whole.st.trials);
                EXPECT_EQ(parts.st.split, whole.st.split);
                EXPECT_EQ(parts.st.codewords, whole.st.codewords);
            }
        }
    }
    EXPECT_GT(reported, 100u);  // the cases do reach codewords
}

// The whole point of searching the received block: t + 1 errors that the
// standard decoder turns into a wrong codeword are still found.
TEST(ChaseSearch, FindsTheDataBehindAMiscorrectedBlock) {
    std::mt19937 rng(9);
    int seen = 0;
    for (int id : {1, 7, 12, 59, 2, 8}) {
        const bch_poly* p = bch_poly_by_id(id);
        const uint64_t d = std::min<uint64_t>(bch_max_data(p), 40);
        for (int tries = 0; tries < 200; tries++) {
            bytes data;
            bytes rx = random_block(p, d, rng, &data);
            std::set<uint64_t> err;
            while (int(err.size()) < p->t + 1) err.insert(rng() % N_of(p, d));
            for (uint64_t e : err) flip(rx, e);
            bytes dec(d);
            if (bch_decode_block(rx.data(), rx.size(), d, p, dec.data(), nullptr) != 0) continue;
            ASSERT_NE(dec, data);  // t + 1 errors: a decode is a wrong codeword
            search_ptr s(bch_chase_search_new(rx.data(), rx.size(), d, p, 1, nullptr, 0));
            ASSERT_TRUE(s);
            const run_result r = run_all(s.get(), 4096, 0);
            EXPECT_TRUE(std::find(r.hits.begin(), r.hits.end(), flips(err.begin(), err.end())) !=
                        r.hits.end())
                << "id " << id;
            seen++;
            break;
        }
    }
    EXPECT_GE(seen, 4);
}

// Order 2 takes the pairs in the order of the later slot, the slots in
// bit-reversed order (positions 0, N/2, N/4, 3N/4, ...): every pair among
// the first slots comes before any pair with a later one, so two errors
// near those spread positions are found after a handful of trials.  And
// the whole numbering tries every pair of positions exactly once.
TEST(ChaseSearch, Order2PairsComeInTheOrderOfTheLaterSlot) {
    const bch_poly* p = bch_poly_by_id(11);
    const uint64_t d = 117;  // N = 1016, 2^10 slots
    std::mt19937 rng(3);
    bytes rx = random_block(p, d, rng, nullptr);
    // t + 2 errors, two of them at 256 and 768 (slots 2 and 3), none at
    // 0 or 512 (slots 0 and 1).
    std::set<uint64_t> err = {256, 768};
    while (err.size() < size_t(p->t + 2)) {
        const uint64_t e = 600 + rng() % 400;
        if (e != 768) err.insert(e);
    }
    for (uint64_t e : err) flip(rx, e);
    search_ptr s(bch_chase_search_new(rx.data(), rx.size(), d, p, 2, nullptr, 0));
    ASSERT_TRUE(s);
    // Rows 1, 2, 3: {512, 0}; {256, 0}, {256, 512}; {768, 0}, {768, 512},
    // {768, 256}: the sixth trial is the pair of errors.
    std::vector<uint64_t> room(6 * (p->t + 2));
    for (uint64_t count : {5, 6}) {
        chase_stats st{};
        const int n = bch_chase_search_run(s.get(), 0, count, room.data(), &st);
        bool found = false;
        for (int i = 0; i < n; i++)
            found |= flips(room.begin() + i * (p->t + 2), room.begin() + (i + 1) * (p->t + 2)) ==
                     flips(err.begin(), err.end());
        EXPECT_EQ(found, count == 6) << count;
        EXPECT_EQ(st.trials, count);
    }

    // Every pair once, suspects (a repeat, one out of range) included.
    const bch_poly* small = bch_poly_by_id(2);
    const uint64_t ds = 10, Ns = N_of(small, ds);
    bytes rs = random_block(small, ds, rng, nullptr);
    const uint64_t sus[] = {5, Ns - 1, 5, Ns + 3, 40};
    search_ptr all(bch_chase_search_new(rs.data(), rs.size(), ds, small, 2, sus, 5));
    ASSERT_TRUE(all);
    const uint64_t total = bch_chase_search_patterns(all.get());
    std::vector<uint64_t> hits(size_t(total) * size_t(small->t + 2));
    chase_stats st{};
    bch_chase_search_run(all.get(), 0, total, hits.data(), &st);
    EXPECT_EQ(st.trials, Ns * (Ns - 1) / 2);
}

// A word without syndromes is a codeword: each generator is the product of
// the t distinct minimal polynomials of alpha, alpha^3, ..., alpha^(2t-1),
// of degree m each, and vanishes at alpha^1 .. alpha^2t.
TEST(ChaseSearch, EveryGeneratorIsTheLeastCommonMultipleOfItsMinimalPolynomials) {
    for (int id = 1; id <= BCH_NUM_POLYS; id++) {
        const bch_poly* p = bch_poly_by_id(id);
        const gf_tables* gf = gf_tables_for(p->m);
        ASSERT_TRUE(gf);
        std::set<uint64_t> seen;
        for (uint64_t j = 1; j < 2 * uint64_t(p->t); j += 2) {
            uint64_t x = j, size = 0;
            bool fresh = !seen.count(j);
            do {
                seen.insert(x);
                x = (2 * x) % p->n;
                size++;
            } while (x != j);
            EXPECT_TRUE(fresh) << "id " << id << " j " << j;
            EXPECT_EQ(size, p->m) << "id " << id << " j " << j;
        }
        EXPECT_EQ(p->parity_bits, p->m * p->t);
        const uint8_t* g = bch_poly_bytes + p->gen_off;
        ASSERT_TRUE((g[p->parity_bits / 8] >> (p->parity_bits % 8)) & 1);  // degree r
        for (uint64_t j = 1; j <= 2 * uint64_t(p->t); j++) {
            uint32_t v = 0;
            for (uint64_t i = 0; i <= p->parity_bits; i++)
                if ((g[i / 8] >> (i % 8)) & 1) v ^= gf->exp[(i * j) % p->n];
            EXPECT_EQ(v, 0u) << "id " << id << " j " << j;
        }
    }
}

TEST(ChaseSearch, ArgumentErrors) {
    const bch_poly* p = bch_poly_by_id(11);
    bytes cw(20 + P_of(p));
    EXPECT_EQ(bch_chase_search_new(nullptr, cw.size(), 20, p, 1, nullptr, 0), nullptr);
    EXPECT_EQ(bch_chase_search_new(cw.data(), cw.size(), 20, nullptr, 1, nullptr, 0), nullptr);
    EXPECT_EQ(bch_chase_search_new(cw.data(), cw.size() - 1, 20, p, 1, nullptr, 0), nullptr);
    EXPECT_EQ(bch_chase_search_new(cw.data(), cw.size(), 20, p, 3, nullptr, 0), nullptr);
    bytes big(bch_max_data(p) + 1 + P_of(p));
    EXPECT_EQ(bch_chase_search_new(big.data(), big.size(), big.size() - P_of(p), p, 1, nullptr, 0),
              nullptr);
    search_ptr s(bch_chase_search_new(cw.data(), cw.size(), 20, p, 1, nullptr, 0));
    ASSERT_TRUE(s);
    EXPECT_EQ(bch_chase_search_patterns(s.get()), N_of(p, 20));
    EXPECT_EQ(bch_chase_search_hit_len(s.get()), p->t + 1);
    chase_stats st{};
    uint64_t room[64];
    // Beyond the numbering nothing runs.
    EXPECT_EQ(bch_chase_search_run(s.get(), N_of(p, 20), 5, room, &st), 0);
    EXPECT_EQ(st.trials, 0u);
}

}  // namespace
