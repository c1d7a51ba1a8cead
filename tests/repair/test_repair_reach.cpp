// SPDX-License-Identifier: BSD-2-Clause
// What deep repair reaches: t + 1 errors in one block for every code of the
// catalogue, t + 2 at every t, the same results on any number of threads,
// and never a wrong file, however far past its reach the damage goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "repair/crc16_delta.h"
#include "repair/deep_repair.h"
#include "core/workers.h"
#include "core/crc.h"
#include "bch/bch.h"
#include "repair/ordered_workers.h"
#include "test_repair_support.h"

namespace {

using namespace repair_test;

struct outcome {
    int rc = -2;
    repair_stats st{};
    bytes raw;
};

outcome repair(const entry_fixture& e, double budget = 120, int max_level = 3) {
    outcome o;
    uint8_t* raw = nullptr;
    uint64_t raw_len = 0;
    o.rc = deep_repair_entry(e.stored.data(), e.stored.size(), e.level, 1, e.poly->id, 0, budget,
                             e.sha256, e.blob.size(), e.crc16, max_level, &raw, &raw_len, &o.st,
                             e.raw.size());
    if (raw) o.raw.assign(raw, raw + raw_len);
    std::free(raw);
    return o;
}

// `count` distinct random bit positions of block b.
std::vector<uint64_t> flip_random(entry_fixture& e, uint64_t b, int count, std::mt19937& rng) {
    std::set<uint64_t> pos;
    while (int(pos.size()) < count) pos.insert(rng() % e.block_bits(b));
    for (uint64_t l : pos) e.flip(b, l);
    return {pos.begin(), pos.end()};
}

// Restores the thread setting however a test ends.
struct threads_scope {
    int prev;
    explicit threads_scope(int n) : prev(ordered_set_threads(n)) {}
    ~threads_scope() { ordered_set_threads(prev); }
};

// t + 1 errors in one block, for each of the 82 codes: entries of 40 bytes
// (several short blocks for the smallest codes, one block otherwise), the
// damaged block chosen at random.  Each code gets a second entry whose
// t + 1 errors the standard decoder "corrects" to a wrong codeword, when
// retrying seeded patterns finds one: in blocks this short that takes a
// codeword of weight 2t + 1 inside the block, which the small fields have
// (m up to 15 for t = 1) and the big ones do not.  Long blocks of the big
// fields are the next test.
TEST(RepairReach, TPlusOneErrorsInOneBlockComeBackForEveryCode) {
    std::mt19937 rng(18);
    int miscorrected = 0;
    for (int id = 1; id <= BCH_NUM_POLYS; id++) {
        for (bool want_miscorrected : {false, true}) {
            entry_fixture e = make_entry(noise(40, uint32_t(id)), id);
            const uint64_t b = rng() % e.blocks();
            flip_random(e, b, e.poly->t + 1, rng);
            if (want_miscorrected) {
                const int tries = e.poly->t == 1 ? 100000 : 300;
                int k = 0;
                for (; k < tries && !e.block_decodes(b); k++) {
                    e = make_entry(noise(40, uint32_t(id)), id);
                    flip_random(e, b, e.poly->t + 1, rng);
                }
                if (k == tries) continue;
                miscorrected++;
            }
            const bool decodes = e.block_decodes(b);
            const outcome o = repair(e);
            SCOPED_TRACE(::testing::Message() << "id " << id << " m " << int(e.poly->m) << " t "
                                              << int(e.poly->t) << " block " << b << " of "
                                              << e.blocks() << (decodes ? " (miscorrected)" : ""));
            ASSERT_EQ(o.rc, 0) << "stage " << o.st.stage;
            EXPECT_EQ(o.raw, e.raw);
            EXPECT_EQ(o.st.level_reached, 1);
            EXPECT_EQ(o.st.bch_corrected, e.poly->t + 1);
            // A miscorrected block counts as failed, like a refused one.
            EXPECT_EQ(o.st.blocks_failed, 1);
            EXPECT_EQ(o.st.budget_hit, 0);
        }
    }
    EXPECT_GE(miscorrected, 12);
}

// The case as a user meets it: 60000 bytes stored in one block of an
// m = 19 code at t = 1, 2 and 4, t + 1 bits flipped.  At t = 1 and 2 the
// standard decoder usually lands on a wrong codeword.
TEST(RepairReach, LongBlockWithTPlusOneErrorsComesBackAtEverySmallT) {
    int miscorrected = 0;
    for (int id : {59, 60, 61}) {
        for (uint32_t seed = 1; seed <= 3; seed++) {
            entry_fixture e = make_entry(noise(60000, seed * 31 + uint32_t(id)), id);
            ASSERT_EQ(e.blocks(), 1u);
            std::mt19937 rng(seed);
            flip_random(e, 0, e.poly->t + 1, rng);
            miscorrected += e.block_decodes(0);
            const outcome o = repair(e, 20);
            SCOPED_TRACE(::testing::Message() << "id " << id << " seed " << seed);
            ASSERT_EQ(o.rc, 0) << "stage " << o.st.stage;
            EXPECT_EQ(o.raw, e.raw);
            EXPECT_EQ(o.st.level_reached, 1);
            EXPECT_EQ(o.st.blocks_failed, 1);
        }
    }
    EXPECT_GE(miscorrected, 3);
}

// t + 2 errors at every t come back at L2 once every pair has been tried.
TEST(RepairReach, TPlusTwoErrorsComeBackAtEveryT) {
    std::mt19937 rng(19);
    for (int id : {1, 2, 7, 11, 16, 22, 59, 80}) {
        entry_fixture e = make_entry(noise(24, uint32_t(id)), id);
        const uint64_t b = e.blocks() - 1;
        flip_random(e, b, e.poly->t + 2, rng);
        const outcome o = repair(e);
        SCOPED_TRACE(::testing::Message() << "id " << id << " t " << int(e.poly->t));
        ASSERT_EQ(o.rc, 0) << "stage " << o.st.stage;
        EXPECT_EQ(o.raw, e.raw);
        EXPECT_EQ(o.st.bch_corrected, e.poly->t + 2);
        EXPECT_LE(o.st.level_reached, 2);
    }
}

// Two failed blocks with t + 1 errors each: only the cross-block level can
// bring them back, so the one-block searches, which can only feed its
// pools, must leave it the budget.  Chase-2 then keeps to the suspect pairs
// and 128 rows per block instead of every pair (which for a full block of
// a long code is minutes of work that would leave L3 no time at all).
TEST(RepairReach, TwoFailedBlocksLeaveTheBudgetToTheCrossBlockLevel) {
    std::mt19937 rng(22);
    entry_fixture e = make_entry(noise(499 + 250, 22), 20);  // m 12, t 8: k 499
    ASSERT_EQ(e.blocks(), 2u);
    for (uint64_t b : {0u, 1u}) {
        flip_random(e, b, e.poly->t + 1, rng);
        ASSERT_FALSE(e.block_decodes(b));
    }
    const outcome o = repair(e);
    ASSERT_EQ(o.rc, 0) << "stage " << o.st.stage;
    EXPECT_EQ(o.raw, e.raw);
    EXPECT_EQ(o.st.level_reached, 3);
    EXPECT_EQ(o.st.blocks_failed, 2);
    EXPECT_EQ(o.st.bch_corrected, 2 * (e.poly->t + 1));
    const int64_t allowance = 2 * (32 * 31 / 2) + 128 * int64_t(e.block_bits(0) + e.block_bits(1));
    EXPECT_GT(o.st.trials[2], 0);
    EXPECT_LE(o.st.trials[2], allowance);
}

// Damage beyond every level's reach, many seeds: FAILED or the original
// data, never anything else.  The CRC-16 lets through about one wrong
// candidate in 65536, so over these searches some do pass it: only the
// SHA-256 stands between them and a wrong file.
TEST(RepairReach, NoWrongFileIsEverAcceptedFarBeyondReach) {
    std::mt19937 rng(20);
    int64_t sha_rejects = 0, cands = 0;
    int recovered = 0, failed = 0;
    for (int seed = 0; seed < 40; seed++) {
        for (int id : {1, 2, 3, 7, 12, 23}) {
            entry_fixture e = make_entry(noise(30 + seed, uint32_t(seed * 100 + id)), id);
            const uint64_t b = rng() % e.blocks();
            flip_random(e, b, e.poly->t + 3 + seed % 3, rng);
            if (seed % 4 == 0 && e.blocks() > 1) flip_random(e, (b + 1) % e.blocks(), 1, rng);
            const outcome o = repair(e);
            cands += o.st.cands;
            sha_rejects += o.st.sha_rejects;
            if (o.rc == 0) {
                EXPECT_EQ(o.raw, e.raw) << "seed " << seed << " id " << id;
                recovered++;
            } else {
                EXPECT_TRUE(o.raw.empty());
                failed++;
            }
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(cands, 100000);
    EXPECT_GT(sha_rejects, 0);
    std::printf("[ info ] %d failed, %d recovered, %lld candidates, %lld passed the CRC-16 only\n",
                failed, recovered, static_cast<long long>(cands),
                static_cast<long long>(sha_rejects));
}

// The Chase pieces run on worker threads; everything the engine reports
// (apart from times) and the data it returns are the same for 1, 2, 3 and
// 8 threads: recoveries at L1 and L2, a miscorrected block, a search that
// runs out.
TEST(RepairReach, ResultsAreTheSameForEveryThreadCount) {
    struct tcase {
        int id;
        size_t len;
        int extra;
        uint32_t seed;
    };
    const tcase cases[] = {{1, 200, 1, 1}, {59, 3000, 1, 2}, {11, 129, 2, 3},
                           {2, 42, 3, 4},  {20, 300, 1, 5},  {61, 60, 4, 6}};
    for (const tcase& tc : cases) {
        entry_fixture e = make_entry(noise(tc.len, tc.seed), tc.id);
        std::mt19937 rng(tc.seed);
        flip_random(e, e.blocks() / 2, e.poly->t + tc.extra, rng);
        std::vector<outcome> runs;
        for (int threads : {1, 2, 3, 8}) {
            threads_scope scope(threads);
            runs.push_back(repair(e));
        }
        for (size_t i = 1; i < runs.size(); i++) {
            SCOPED_TRACE(::testing::Message() << "id " << tc.id << " run " << i);
            const repair_stats &a = runs[0].st, &b = runs[i].st;
            EXPECT_EQ(runs[i].rc, runs[0].rc);
            EXPECT_EQ(runs[i].raw, runs[0].raw);
            EXPECT_EQ(b.level_reached, a.level_reached);
            EXPECT_EQ(b.bch_corrected, a.bch_corrected);
            EXPECT_EQ(b.cands, a.cands);
            EXPECT_EQ(b.crc_rejects, a.crc_rejects);
            EXPECT_EQ(b.sha_rejects, a.sha_rejects);
            for (int L = 0; L < 4; L++) {
                EXPECT_EQ(b.trials[L], a.trials[L]) << "L" << L;
                EXPECT_EQ(b.split[L], a.split[L]) << "L" << L;
                EXPECT_EQ(b.codewords[L], a.codewords[L]) << "L" << L;
            }
            EXPECT_EQ(b.blocks_failed, a.blocks_failed);
            EXPECT_EQ(b.budget_hit, a.budget_hit);
            EXPECT_STREQ(b.stage, a.stage);
        }
        EXPECT_GT(runs[0].st.trials[1], 0);
    }
}

// The CRC-16 of a blob with a few bits flipped, from the tabled
// contributions, equals the CRC-16 computed over the whole blob.
TEST(RepairReach, CrcFromFlippedBitsMatchesTheWholeBlob) {
    std::mt19937 rng(21);
    for (size_t len : {size_t(1), size_t(2), size_t(17), size_t(1000), size_t(70000)}) {
        bytes blob = noise(len, uint32_t(len));
        const uint16_t base = crc16_of(blob.data(), blob.size());
        for (int trial = 0; trial < 20; trial++) {
            const uint64_t off = rng() % len, piece = 1 + rng() % (len - off);
            crc16_delta_table tab;
            tab.build(piece);
            const uint16_t after = crc16_delta_xpow(8 * (len - off - piece));
            uint64_t pos[6];
            const int n = 1 + int(rng() % 6);
            bytes changed = blob;
            for (int i = 0; i < n; i++) {
                pos[i] = rng() % (8 * piece + 40);  // some beyond the piece: ignored
                if (pos[i] < 8 * piece)
                    changed[size_t(off + pos[i] / 8)] ^= uint8_t(0x80 >> (pos[i] % 8));
            }
            EXPECT_EQ(uint16_t(base ^ crc16_delta_of(tab, after, pos, n)),
                      crc16_of(changed.data(), changed.size()))
                << "len " << len << " piece " << piece << " at " << off;
        }
    }
}

// ordered_for hands results over in item order, whatever the threads, and
// stops where take says so.
TEST(RepairReach, OrderedWorkersTakeInOrderAndStop) {
    for (int threads : {1, 2, 7}) {
        std::vector<uint64_t> slot_value(5);
        std::vector<uint64_t> seen;
        const uint64_t taken = ordered_for(
            1000, threads, 5,
            [&](uint64_t i, int slot) {
                // Uneven work, so that later items often finish first.
                volatile uint64_t x = 0;
                for (uint64_t k = 0; k < (i % 7) * 1000; k++) x = x + k;
                slot_value[size_t(slot)] = i * i;
            },
            [&](uint64_t i, int slot) {
                EXPECT_EQ(slot_value[size_t(slot)], i * i);
                seen.push_back(i);
                return i < 600;
            });
        EXPECT_EQ(taken, 601u) << threads;
        ASSERT_EQ(seen.size(), 601u);
        for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], i);
        EXPECT_EQ(ordered_for(0, threads, 3, [](uint64_t, int) {}, [](uint64_t, int) { return true; }),
                  0u);
    }
}

// One thread count for the run, whichever call set it last, and the
// searches never run on more threads than it, whatever they ask for.
TEST(RepairReach, OrderedWorkersKeepToTheRunsThreadCount) {
    const int prev = ulvar_threads();
    ordered_set_threads(6);
    ulvar_set_threads(3);
    EXPECT_EQ(ordered_threads(), 3);
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::vector<int> slot_item(12, -1);
    const uint64_t taken = ordered_for(
        200, 8, 12,
        [&](uint64_t i, int slot) {
            {
                std::lock_guard<std::mutex> lock(mu);
                ids.insert(std::this_thread::get_id());
            }
            // Long enough that every worker of a bigger pool gets items.
            volatile uint64_t x = 0;
            for (uint64_t k = 0; k < 20000; k++) x = x + k;
            slot_item[size_t(slot)] = int(i);
        },
        [&](uint64_t i, int slot) { return slot_item[size_t(slot)] == int(i); });
    EXPECT_EQ(taken, 200u);
    EXPECT_LE(ids.size(), 3u);
    ulvar_set_threads(prev);
}

}  // namespace
