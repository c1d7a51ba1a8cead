// SPDX-License-Identifier: BSD-2-Clause
// Deep repair engine: each level recovers what it is meant to, the counters
// and stages describe the search that was made, and the limits hold.
//
// Most cases use code 11 (m 10, t 8: k 117, P 10) over a blob of 129 bytes:
// block 0 carries 117 data bytes (N = 1016 bits), block 1 carries 12
// (N = 176), so Chase searches on block 1 finish in milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bch/bch_chase.h"
#include "repair/deep_repair.h"
#include "test_repair_support.h"

namespace {

using namespace repair_test;

constexpr int kCode = 11;  // m 10, t 8
constexpr int kT = 8;

struct outcome {
    int rc = -2;
    repair_stats st{};
    bytes raw;
    bool raw_null = true;
};

outcome repair(const bytes& stored, const entry_fixture& e, int max_level = 3, double budget = 60,
               int rs_level = 0, uint16_t crc16 = 0, bool wrong_crc = false,
               const uint8_t* sha = nullptr) {
    outcome o;
    uint8_t* raw = reinterpret_cast<uint8_t*>(1);
    uint64_t raw_len = 99;
    o.rc = deep_repair_entry(stored.data(), stored.size(), e.level, e.poly ? 1 : 0,
                             e.poly ? e.poly->id : 0, rs_level, budget, sha ? sha : e.sha256,
                             e.blob.size(), wrong_crc ? crc16 : e.crc16, max_level, &raw, &raw_len,
                             &o.st, e.raw.size());
    o.raw_null = raw == nullptr;
    if (raw) {
        o.raw.assign(raw, raw + raw_len);
        std::free(raw);
    } else {
        EXPECT_EQ(raw_len, 0u);
    }
    return o;
}

outcome repair(const entry_fixture& e, int max_level = 3, double budget = 60) {
    return repair(e.stored, e, max_level, budget);
}

entry_fixture two_block_entry(uint32_t seed = 1) { return make_entry(noise(129, seed), kCode); }

TEST(DeepRepair, IntactEntryIsRecoveredAtL0WithOneCandidate) {
    // Compressed and stored blobs, several blocks, and the empty blob (one
    // block without data bytes).
    const std::vector<entry_fixture> cases = {two_block_entry(), make_entry(text(5000), kCode, 6),
                                              make_entry({}, kCode)};
    for (const auto& e : cases) {
        SCOPED_TRACE(e.blob.size());
        const outcome o = repair(e);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.raw, e.raw);
        EXPECT_EQ(o.st.level_reached, 0);
        EXPECT_STREQ(o.st.stage, "ok");
        EXPECT_EQ(o.st.cands, 1);
        EXPECT_EQ(o.st.bch_corrected, 0);
        EXPECT_EQ(o.st.blocks_failed, 0);
        EXPECT_EQ(o.st.blocks_total, int64_t(e.blocks()));
        EXPECT_EQ(o.st.rs_corrected, 0);
        EXPECT_GE(o.st.total_time, o.st.level_time[0]);
    }
    EXPECT_EQ(cases[2].blocks(), 1u);
}

TEST(DeepRepair, ErrorsWithinTAreCorrectedAtL0AndCounted) {
    entry_fixture e = make_entry(text(3000), kCode, 0);  // 26 blocks
    ASSERT_GT(e.blocks(), 20u);
    e.damage(0, kT);
    e.damage(7, 3);
    e.damage(e.blocks() - 1, 1);
    const outcome o = repair(e);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.raw, e.raw);
    EXPECT_EQ(o.st.level_reached, 0);
    EXPECT_EQ(o.st.bch_corrected, kT + 3 + 1);
    EXPECT_EQ(o.st.cands, 1);
    EXPECT_EQ(o.st.blocks_failed, 0);
}

// One block beyond the correction limit: the level that first holds the
// right content recovers it, and the corrected bits are counted afresh by
// re-encoding (the standard decoder never saw that block corrected).
TEST(DeepRepair, OneBlockBeyondTIsRecoveredAtTheFirstLevelThatReachesIt) {
    struct tcase {
        const char* name;
        uint64_t block;
        int errors;
        int level;
    } cases[] = {
        {"t+1 in the short block", 1, kT + 1, 1},
        {"t+1 in the full block", 0, kT + 1, 1},
        {"t+2 in the short block", 1, kT + 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entry_fixture e = two_block_entry(7);
        e.damage(c.block, c.errors);
        ASSERT_FALSE(e.block_decodes(c.block));
        const outcome o = repair(e);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.raw, e.raw);
        EXPECT_EQ(o.st.level_reached, c.level);
        EXPECT_STREQ(o.st.stage, "ok");
        EXPECT_EQ(o.st.bch_corrected, c.errors);
        EXPECT_EQ(o.st.blocks_total, 2);
        EXPECT_EQ(o.st.blocks_failed, 1);
        EXPECT_GT(o.st.trials[c.level], 0);
        EXPECT_EQ(o.st.trials[0], 0);
        EXPECT_EQ(o.st.trials[3], 0);
        EXPECT_EQ(o.st.level_time[3], 0.0);  // L3 never ran
        if (c.level == 1) {
            EXPECT_EQ(o.st.trials[2], 0);
        }
        EXPECT_EQ(o.st.budget_hit, 0);
        EXPECT_EQ(o.st.cuda_used, 0);
    }
}

// Chase-2 pairs its anchors with every position; the anchors are the
// suspects, then bits 0, 1, 2, ...  With every flipped bit at 200 or beyond,
// only a suspect can be an anchor that is one of the errors, so recovering at
// L2 shows that the suspect positions led the search to them.
TEST(DeepRepair, SuspectsLeadChase2ToErrorsFarFromTheStart) {
    entry_fixture e = two_block_entry(7);
    std::mt19937 rng(73);  // a pattern whose suspects include a flipped bit
    std::set<uint64_t> pos;
    while (pos.size() < size_t(kT + 2)) pos.insert(200 + rng() % (e.block_bits(0) - 200));
    for (uint64_t l : pos) e.flip(0, l);
    ASSERT_FALSE(e.block_decodes(0));
    uint64_t sus[32];
    const int n =
        bch_suspect_positions(e.block(0), e.block_len(0), e.block_data_len(0), e.poly, sus, 32);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(std::any_of(sus, sus + n, [&](uint64_t p) { return pos.count(p) > 0; }));
    ASSERT_LT(n + 128, 200);  // the filled anchors stop short of the errors

    const outcome o = repair(e);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.raw, e.raw);
    EXPECT_EQ(o.st.level_reached, 2);
    EXPECT_EQ(o.st.bch_corrected, kT + 2);
}

TEST(DeepRepair, TwoFailedBlocksAreRecoveredTogetherAtL3) {
    entry_fixture e = two_block_entry(3);
    e.damage(0, kT + 1);
    e.damage(1, kT + 1);
    ASSERT_FALSE(e.block_decodes(0));
    ASSERT_FALSE(e.block_decodes(1));
    const outcome o = repair(e);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.raw, e.raw);
    EXPECT_EQ(o.st.level_reached, 3);
    EXPECT_EQ(o.st.blocks_failed, 2);
    EXPECT_EQ(o.st.bch_corrected, 2 * (kT + 1));
    // Single-block trials cannot pass while the other block is wrong.
    EXPECT_GT(o.st.cands, 1);
    EXPECT_EQ(o.st.trials[3], 0);
    EXPECT_EQ(o.st.split[3], 0);
    EXPECT_EQ(o.st.codewords[3], 0);
    EXPECT_EQ(o.st.trials[0], 0);
    EXPECT_GT(o.st.trials[1], 0);
    EXPECT_GT(o.st.trials[2], 0);
}

TEST(DeepRepair, LevelCapStopsTheSearch) {
    entry_fixture e = two_block_entry(7);
    e.damage(1, kT + 2);
    // L0 only: no candidate is ever tested.
    outcome o = repair(e, 0);
    EXPECT_EQ(o.rc, -1);
    EXPECT_TRUE(o.raw_null);
    EXPECT_STREQ(o.st.stage, "nocand");
    EXPECT_EQ(o.st.cands, 0);
    EXPECT_EQ(o.st.blocks_failed, 1);
    EXPECT_EQ(o.st.level_reached, -1);
    EXPECT_EQ(o.st.bch_corrected, -1);
    // Up to L1: Chase-2 never runs, so t+2 errors stay.
    o = repair(e, 1);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.st.trials[2], 0);
    EXPECT_GT(o.st.trials[1], 0);
    EXPECT_EQ(o.st.level_time[2], 0.0);
    // Negative caps mean L0 only as well.
    EXPECT_STREQ(repair(e, -5).st.stage, "nocand");
}

TEST(DeepRepair, EntryBeyondEveryLevelFailsWithoutData) {
    entry_fixture e = two_block_entry(7);
    e.damage(1, kT + 4);
    const outcome o = repair(e);
    EXPECT_EQ(o.rc, -1);
    EXPECT_TRUE(o.raw_null);
    EXPECT_EQ(o.st.level_reached, -1);
    EXPECT_EQ(o.st.bch_corrected, -1);
    EXPECT_EQ(o.st.budget_hit, 0);
    EXPECT_GT(o.st.trials[1], 0);
    EXPECT_GT(o.st.trials[2], 0);
    // Neither search finds a codeword near t + 4 errors in so short a block.
    EXPECT_EQ(o.st.cands, 0);
    EXPECT_EQ(o.st.codewords[1] + o.st.codewords[2], 0);
    EXPECT_STREQ(o.st.stage, "nocand");
    EXPECT_GT(o.st.total_time, 0.0);
}

// Every block decodes but the blob is still wrong (here: the header's
// checksums disagree), so every block is in question at L1 and L2, and L3
// has no failed blocks to pair.
TEST(DeepRepair, WrongBlobAfterCleanDecodeIsClassifiedByTheCheckThatFailed) {
    entry_fixture e = two_block_entry(5);
    {
        const outcome o = repair(e.stored, e, 3, 60, 0, uint16_t(e.crc16 ^ 1), true);
        EXPECT_EQ(o.rc, -1);
        EXPECT_STREQ(o.st.stage, "crc");
        EXPECT_EQ(o.st.blocks_failed, 0);
        EXPECT_GE(o.st.cands, 1);
        EXPECT_EQ(o.st.cands, o.st.crc_rejects);
        const outcome capped = repair(e.stored, e, 2, 60, 0, uint16_t(e.crc16 ^ 1), true);
        EXPECT_EQ(capped.st.cands, o.st.cands);  // L3 added nothing
    }
    {
        uint8_t other[32];
        std::memcpy(other, e.sha256, 32);
        other[31] ^= 1;
        const outcome o = repair(e.stored, e, 3, 60, 0, 0, false, other);
        EXPECT_EQ(o.rc, -1);
        EXPECT_STREQ(o.st.stage, "sha");
        EXPECT_GE(o.st.sha_rejects, 1);
        EXPECT_EQ(o.st.blocks_failed, 0);
    }
}

TEST(DeepRepair, UnprotectedEntriesHaveOneCandidate) {
    const entry_fixture stored = make_entry(noise(300, 2), 0);
    const entry_fixture packed = make_entry(text(4000), 0, 6);
    ASSERT_NE(packed.blob.size(), packed.raw.size());
    for (const auto* e : {&stored, &packed}) {
        const outcome o = repair(*e);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.raw, e->raw);
        EXPECT_EQ(o.st.level_reached, 0);
        EXPECT_EQ(o.st.bch_corrected, 0);
        EXPECT_EQ(o.st.blocks_total, 0);
        EXPECT_EQ(o.st.cands, 1);
    }
    // One corrupt byte: the CRC-16 refuses it and nothing else is tried.
    bytes bad = packed.stored;
    bad[bad.size() / 2] ^= 0x10;
    outcome o = repair(bad, packed);
    EXPECT_EQ(o.rc, -1);
    EXPECT_STREQ(o.st.stage, "crc");
    EXPECT_EQ(o.st.cands, 1);
    EXPECT_EQ(o.st.crc_rejects, 1);
    EXPECT_EQ(o.st.trials[1] + o.st.trials[2], 0);
    EXPECT_GE(o.st.total_time, 0.0);

    // A blob that passes the CRC-16 but is no lzip stream is a SHA rejection.
    entry_fixture junk = make_entry(noise(200, 4), 0);
    junk.level = 6;
    o = repair(junk);
    EXPECT_EQ(o.rc, -1);
    EXPECT_STREQ(o.st.stage, "sha");
    EXPECT_EQ(o.st.sha_rejects, 1);
    EXPECT_EQ(o.st.crc_rejects, 0);
}

TEST(DeepRepair, StoredLengthThatDoesNotFitTheProtectionFailsAtOnce) {
    const entry_fixture bch = two_block_entry();
    const entry_fixture plain = make_entry(noise(50, 9), 0);
    const legacy_entry legacy = make_legacy("x", two_block_entry(), 2);
    struct tcase {
        const char* name;
        const entry_fixture* e;
        bytes stored;
        int rs_level;
    } cases[] = {
        {"bch, one byte short", &bch, bytes(bch.stored.begin(), bch.stored.end() - 1), 0},
        {"bch, one byte long", &bch,
         [&] {
             bytes b = bch.stored;
             b.push_back(0);
             return b;
         }(),
         0},
        {"plain, one byte short", &plain, bytes(plain.stored.begin(), plain.stored.end() - 1), 0},
        {"legacy, one byte short", &legacy.e, bytes(legacy.stored.begin(), legacy.stored.end() - 1),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = repair(c.stored, *c.e, 3, 60, c.rs_level);
        EXPECT_EQ(o.rc, -1);
        EXPECT_STREQ(o.st.stage, "len");
        EXPECT_EQ(o.st.total_time, 0.0);
        EXPECT_EQ(o.st.cands, 0);
    }
}

TEST(DeepRepair, BadArgumentsLeaveStageShaAndNoTime) {
    const entry_fixture e = two_block_entry();
    repair_stats st{};
    uint8_t* raw = nullptr;
    uint64_t n = 0;
    // Unknown code, Reed-Solomon level out of range, missing digest.
    EXPECT_EQ(deep_repair_entry(e.stored.data(), e.stored.size(), 0, 1, 83, 0, 60, e.sha256,
                                e.blob.size(), e.crc16, 3, &raw, &n, &st),
              -1);
    EXPECT_STREQ(st.stage, "sha");
    EXPECT_EQ(st.total_time, 0.0);
    EXPECT_EQ(deep_repair_entry(e.stored.data(), e.stored.size(), 0, 1, kCode, 5, 60, e.sha256,
                                e.blob.size(), e.crc16, 3, &raw, &n, &st),
              -1);
    EXPECT_STREQ(st.stage, "sha");
    EXPECT_EQ(deep_repair_entry(e.stored.data(), e.stored.size(), 0, 1, kCode, 0, 60, nullptr,
                                e.blob.size(), e.crc16, 3, &raw, &n, &st),
              -1);
    EXPECT_EQ(st.level_reached, -1);
    EXPECT_EQ(raw, nullptr);
    // A null statistics record is allowed.
    EXPECT_EQ(deep_repair_entry(e.stored.data(), e.stored.size(), 0, 1, kCode, 0, 60, e.sha256,
                                e.blob.size(), e.crc16, 3, &raw, &n, nullptr),
              0);
    EXPECT_EQ(n, e.raw.size());
    std::free(raw);
}

TEST(DeepRepair, LegacyReedSolomonLayerIsStrippedFirst) {
    // rs_level 2: 16 parity bytes, up to 8 wrong bytes per Reed-Solomon block.
    legacy_entry l = make_legacy("x", two_block_entry(11), 2);
    ASSERT_LT(l.stored.size(), 255u);  // one Reed-Solomon block
    for (int i = 0; i < 5; ++i) l.stored[size_t(i * 31)] ^= 0xA5;
    outcome o = repair(l.stored, l.e, 3, 60, 2);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.raw, l.e.raw);
    EXPECT_EQ(o.st.rs_corrected, 5);
    EXPECT_EQ(o.st.bch_corrected, 0);  // the BCH layer never saw the damage
    EXPECT_EQ(o.st.level_reached, 0);

    // Nine wrong bytes are beyond the layer.
    for (int i = 5; i < 9; ++i) l.stored[size_t(i * 17 + 1)] ^= 0x3C;
    o = repair(l.stored, l.e, 3, 60, 2);
    EXPECT_EQ(o.rc, -1);
    EXPECT_STREQ(o.st.stage, "rs");
    EXPECT_GT(o.st.total_time, 0.0);
    EXPECT_EQ(o.st.cands, 0);

    // A legacy entry without the layer is a plain BCH entry.
    entry_fixture e = two_block_entry(11);
    e.damage(1, 2);
    o = repair(e.stored, e, 3, 60, 0);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.st.bch_corrected, 2);

    // An unprotected legacy entry: Reed-Solomon around the blob itself.
    legacy_entry plain = make_legacy("y", make_entry(text(700), 0, 6), 1);
    plain.stored[3] ^= 0xFF;
    o = repair(plain.stored, plain.e, 3, 60, 1);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.raw, plain.e.raw);
    EXPECT_EQ(o.st.rs_corrected, 1);
}

TEST(DeepRepair, DeadlineAtTheEndOfAnL1BlockEndsTheSearch) {
    entry_fixture e = two_block_entry(7);
    e.damage(1, kT + 2);
    const outcome o = repair(e, 3, 1e-9);
    EXPECT_EQ(o.rc, -1);
    EXPECT_STREQ(o.st.stage, "budget");
    EXPECT_EQ(o.st.budget_hit, 1);
    EXPECT_EQ(o.st.trials[2], 0);  // L2 never ran
    EXPECT_EQ(o.st.level_time[2], 0.0);
    EXPECT_GE(o.st.total_time, 1e-9);
}

// The deadline ends a Chase search between its pieces, never inside one,
// and whatever a piece found is tested before the clock is looked at: a
// budget that is over before L1 begins still lets the first piece recover
// the entry.  Block 1 (N = 176) is a single piece.
TEST(DeepRepair, ContentFoundBeforeTheDeadlineStillRecovers) {
    entry_fixture e = two_block_entry(7);
    e.damage(1, kT + 1);
    ASSERT_FALSE(e.block_decodes(1));
    const outcome o = repair(e, 1, 1e-9);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.raw, e.raw);
    EXPECT_EQ(o.st.level_reached, 1);
    EXPECT_EQ(o.st.trials[1], int64_t(e.block_bits(1)));  // the whole piece, no more
    EXPECT_EQ(o.st.budget_hit, 0);  // nothing was cut short
}

// Three blocks in question: no pair can be right while the third block is
// wrong, so L3 runs its full allowance of pair trials and stops.
TEST(DeepRepair, CrossBlockSearchStopsAfter256Trials) {
    // Code 2 (m 7, t 2) is so dense that the Chase searches fill the pools.
    entry_fixture e = make_entry(noise(42, 8), 2);
    ASSERT_EQ(e.blocks(), 3u);
    for (uint64_t b = 0; b < 3; ++b) ASSERT_FALSE(e.damage_beyond(b, 3).empty()) << b;
    const outcome upto2 = repair(e, 2);
    const outcome upto3 = repair(e, 3);
    EXPECT_EQ(upto2.rc, -1);
    EXPECT_EQ(upto3.rc, -1);
    EXPECT_EQ(upto3.st.blocks_failed, 3);
    EXPECT_EQ(upto3.st.cands - upto2.st.cands, 256);
    EXPECT_EQ(upto3.st.trials[3], 0);
}

TEST(DeepRepair, BlobToRawChecksDigestAndLimit) {
    const entry_fixture packed = make_entry(text(6000), 0, 6);
    const entry_fixture plain = make_entry(noise(100, 1), 0);
    uint64_t n = 0;
    uint8_t* raw = blob_to_raw(packed.blob.data(), packed.blob.size(), 6, packed.sha256, &n);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(bytes(raw, raw + n), packed.raw);
    std::free(raw);
    raw = blob_to_raw(plain.blob.data(), plain.blob.size(), 0, plain.sha256, &n);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(bytes(raw, raw + n), plain.raw);
    std::free(raw);

    // Wrong digest, a stream that inflates past the limit, a stored blob
    // read as compressed.
    EXPECT_EQ(blob_to_raw(plain.blob.data(), plain.blob.size(), 0, packed.sha256, &n), nullptr);
    EXPECT_EQ(blob_to_raw(packed.blob.data(), packed.blob.size(), 6, packed.sha256, &n,
                          packed.raw.size() - 1),
              nullptr);
    EXPECT_EQ(blob_to_raw(plain.blob.data(), plain.blob.size(), 1, plain.sha256, &n), nullptr);
}

TEST(DeepRepair, PoolRefusesDuplicatesAndGrowthPastItsLimits) {
    cand_pool pool{nullptr, 0, 0};
    uint64_t total = 0;
    bytes item(10);
    for (int i = 0; i < REPAIR_POOL_MAX_ITEMS; ++i) {
        item[0] = uint8_t(i);
        ASSERT_EQ(pool_add(&pool, item.size(), item.data(), &total), 1) << i;
    }
    EXPECT_EQ(pool.count, 64);
    EXPECT_EQ(pool.item_len, 10u);
    EXPECT_EQ(total, 640u);
    item[0] = 200;
    EXPECT_EQ(pool_add(&pool, item.size(), item.data(), &total), 0);  // 65th
    for (int i = 0; i < 64; ++i) EXPECT_EQ(pool.data[size_t(i) * 10], uint8_t(i));
    pool_release(&pool, &total);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(pool.count, 0);

    item[0] = 1;
    EXPECT_EQ(pool_add(&pool, item.size(), item.data(), &total), 1);
    EXPECT_EQ(pool_add(&pool, item.size(), item.data(), &total), 0);  // duplicate
    EXPECT_EQ(pool.count, 1);

    // The byte limit counts all pools of the entry together.
    total = REPAIR_POOL_MAX_BYTES - 10;
    item[0] = 2;
    EXPECT_EQ(pool_add(&pool, item.size(), item.data(), &total), 1);
    EXPECT_EQ(total, REPAIR_POOL_MAX_BYTES);
    item[0] = 3;
    EXPECT_EQ(pool_add(&pool, item.size(), item.data(), &total), 0);
    EXPECT_EQ(pool.count, 2);
    pool_release(&pool, &total);
    EXPECT_EQ(total, REPAIR_POOL_MAX_BYTES - 10 - 10);
}

// Erasures: damage that no candidate can undo is not searched at all (no
// Chase trial at L1 or L2), and the entry fails at once with stage
// "erasure"; what a search can still reach is searched as before.  Code 32
// (m 14, t 8) holds 2000 stored bytes in one block.
constexpr int kWide = 32;

// The stored bytes [from, from + n) of e set to v.
void overwrite(entry_fixture& e, uint64_t from, uint64_t n, uint8_t v) {
    std::fill_n(e.stored.begin() + ptrdiff_t(from), n, v);
}

TEST(DeepRepair, ErasuresAreNeverSearched) {
    struct erasure_case {
        const char* name;
        entry_fixture e;
    };
    std::vector<erasure_case> cases;
    {
        // An lzip blob (LZMA never writes 64 equal bytes) with 64 zeros in
        // one block, or 64 bytes of 0xFF.
        entry_fixture e = make_entry(noise(1500, 41), kCode, 6);
        overwrite(e, e.block_offset(2) + 20, 64, 0);
        cases.push_back({"lzip, 64 zeros", e});
        entry_fixture f = make_entry(noise(1500, 42), kCode, 6);
        overwrite(f, f.block_offset(1), 64, 0xFF);
        cases.push_back({"lzip, 64 bytes 0xFF", f});
        // Three failed blocks, t + 1 bits each: two at most are replaced.
        entry_fixture g = make_entry(noise(1500, 43), kCode, 6);
        for (uint64_t b : {0, 3, 5}) EXPECT_FALSE(g.damage_beyond(b, kT + 1).empty());
        cases.push_back({"lzip, three failed blocks", g});
    }
    {
        // Stored data: 512 zeros inside the data, or 100 that end in the
        // parity (a zeroed sector over the end of the block).
        entry_fixture e = make_entry(noise(2000, 44), kWide);
        overwrite(e, 700, 512, 0);
        cases.push_back({"stored, 512 zeros", e});
        entry_fixture f = make_entry(noise(2000, 45), kWide);
        overwrite(f, f.stored.size() - 100, 100, 0);
        cases.push_back({"stored, 100 zeros into the parity", f});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.e.blocks(), 1u);
        const outcome o = repair(c.e.stored, c.e);
        EXPECT_EQ(o.rc, -1);
        EXPECT_STREQ(o.st.stage, "erasure");
        EXPECT_EQ(o.st.trials[1], 0);
        EXPECT_EQ(o.st.trials[2], 0);
        EXPECT_EQ(o.st.cands, 0);
        EXPECT_GE(o.st.blocks_failed, 1);
        EXPECT_EQ(o.st.level_reached, -1);
        EXPECT_FALSE(o.st.budget_hit);
    }
}

// What looks like an erasure but is not one: a search still reaches it,
// and it comes back at the level that reaches it.
TEST(DeepRepair, DamageASearchReachesIsSearchedWhateverTheDataLooksLike) {
    struct reach_case {
        const char* name;
        entry_fixture e;
        int level;
    };
    std::vector<reach_case> cases;
    {
        // Stored zeros (-0 of an empty disk region) with t + 1 bits flipped.
        entry_fixture e = make_entry(bytes(2000, 0), kWide);
        EXPECT_FALSE(e.damage_beyond(0, kT + 1).empty());
        cases.push_back({"stored zeros, t + 1", e, 1});
        // Stored data holding 100 zeros of its own, away from the parity.
        bytes raw = noise(2000, 46);
        std::fill_n(raw.begin() + 500, 100, uint8_t(0));
        entry_fixture f = make_entry(raw, kWide);
        EXPECT_FALSE(f.damage_beyond(0, kT + 1).empty());
        cases.push_back({"stored with its own zeros, t + 1", f, 1});
        // An lzip blob with two failed blocks: the pair is searched.
        entry_fixture g = make_entry(noise(1500, 47), kCode, 6);
        EXPECT_FALSE(g.damage_beyond(1, kT + 1).empty());
        EXPECT_FALSE(g.damage_beyond(4, kT + 1).empty());
        cases.push_back({"lzip, two failed blocks", g, 3});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = repair(c.e.stored, c.e);
        ASSERT_EQ(o.rc, 0) << o.st.stage;
        EXPECT_EQ(o.st.level_reached, c.level);
        EXPECT_EQ(o.raw, c.e.raw);
    }
}

// Bytes the media refused make their block an erasure even where zeros
// alone would not (a short stretch of stored data); the same zeros not
// said to be lost are searched.
TEST(DeepRepair, UnreadableBytesMakeTheirBlockAnErasure) {
    entry_fixture e = make_entry(noise(2000, 48), kWide);
    overwrite(e, 1000, 40, 0);
    const repair_lost_range lost[] = {{1000, 40}};
    for (const bool said : {true, false}) {
        SCOPED_TRACE(said);
        repair_stats st{};
        uint8_t* raw = nullptr;
        uint64_t n = 0;
        EXPECT_EQ(deep_repair_entry(e.stored.data(), e.stored.size(), 0, 1, kWide, 0, 0.2, e.sha256,
                                    e.blob.size(), e.crc16, 3, &raw, &n, &st, e.raw.size(), nullptr,
                                    said ? lost : nullptr, said ? 1 : 0),
                  -1);
        EXPECT_STREQ(st.stage, said ? "erasure" : "budget");
        EXPECT_EQ(st.searches_skipped, said ? 1 : 0);
        EXPECT_EQ(st.blocks_erased, said ? 1 : 0);
        EXPECT_EQ(st.trials[1] > 0, !said);
    }
}

}  // namespace
