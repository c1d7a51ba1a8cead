// SPDX-License-Identifier: BSD-2-Clause
// The zero member the writer reuses for pieces of zeros, held against
// compressing those zeros: the same bytes at every level and length, the
// same member handed out again, nothing while the reuse is off.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/entry_members.h"
#include "core/lz.h"

namespace {

std::vector<uint8_t> compressed_zeros(int level, uint64_t len) {
    const std::vector<uint8_t> zeros(size_t(len), 0);
    uint8_t* out = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(lz_compress_mem(zeros.data(), len, level, &out, &n), 0);
    std::vector<uint8_t> b(out, out + n);
    std::free(out);
    return b;
}

TEST(MembersZeros, TheZeroMemberIsTheCompressedZeros) {
    struct { int level; uint64_t len; } cases[] = {
        {1, members_piece_bytes(1)},       // a full piece
        {1, members_piece_bytes(1) - 1},   // a file's last piece
        {1, 1},
        {1, (1u << 20) + 4099},            // past the first MiB fed
        {3, 777},
        {6, members_piece_bytes(6)},
        {9, 5u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", " + std::to_string(c.len) + " bytes");
        const uint64_t before = members_zero_reused();
        const auto m = members_zero_member(c.level, c.len);
        ASSERT_TRUE(m);
        EXPECT_TRUE(*m == compressed_zeros(c.level, c.len));
        // Asked again: the very member, counted each time.
        EXPECT_EQ(members_zero_member(c.level, c.len).get(), m.get());
        EXPECT_EQ(members_zero_reused() - before, 2u);
    }
    // Evicted lengths are made again, right; a member kept by its user
    // stays valid through that.
    const auto kept = members_zero_member(1, 4096);
    ASSERT_TRUE(kept);
    const std::vector<uint8_t> copy = *kept;
    for (uint64_t len = 1; len <= 20; len++) ASSERT_TRUE(members_zero_member(2, len * 1000));
    EXPECT_TRUE(*kept == copy);
    EXPECT_TRUE(*members_zero_member(1, 4096) == compressed_zeros(1, 4096));
    // Longer than a piece, a bad level, or switched off: none.
    EXPECT_FALSE(members_zero_member(1, members_piece_bytes(1) + 1));
    EXPECT_FALSE(members_zero_member(0, 10));
    const int was = members_set_zero_reuse(0);
    EXPECT_EQ(was, 1);
    EXPECT_FALSE(members_zero_member(1, 4096));
    members_set_zero_reuse(was);
    EXPECT_TRUE(members_zero_member(1, 4096));
}

}  // namespace
