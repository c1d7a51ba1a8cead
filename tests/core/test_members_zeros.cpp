// SPDX-License-Identifier: BSD-2-Clause
// The zero member the writer reuses for pieces of zeros, held against
// compressing those zeros: the same bytes at every level and length, the
// same member handed out again, nothing while the reuse is off.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/crc.h"
#include "core/entry_fields.h"
#include "core/entry_members.h"
#include "core/lz.h"
#include "core/sha256.h"
#include "core/workers.h"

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

namespace {

bool collect(void* ctx, const uint8_t* data, size_t n) {
    auto* got = static_cast<std::vector<uint8_t>*>(ctx);
    got->insert(got->end(), data, data + n);
    return true;
}

}  // namespace

// The decoder, once a member decoded to zeros alone, takes the later
// members of the same bytes for zeros without decompressing them: the data
// and the verdict are those of decoding every member, for every thread
// count, and a member of other bytes (data, or zeros of another length) is
// decompressed.
TEST(MembersZeros, MembersOfZerosAreDecodedOnceAndTheDataIsRight) {
    const uint64_t M = members_piece_bytes(1);
    std::vector<uint8_t> raw(size_t(7 * M + 1000), 0);
    for (size_t i = 0; i < 5000; i++) raw[size_t(2 * M) + i * 7] = uint8_t(i * 31 + 1);
    uint8_t* blob = nullptr;
    uint64_t blob_len = 0;
    ASSERT_EQ(members_compress(raw.data(), raw.size(), 1, &blob, &blob_len), 0);
    std::vector<uint8_t> sha(32);
    ulvar_sha256(raw.data(), raw.size(), sha.data());
    const entry_fields fields{.level = 1, .ecc = 0, .poly_id = 0, .crc16 = crc16_of(blob, blob_len),
                              .blob_len = blob_len, .sha256 = sha.data(), .max_raw = raw.size()};
    const int threads_asked = ulvar_threads();
    for (int threads : {1, 4}) {
        SCOPED_TRACE("-T " + std::to_string(threads));
        ulvar_set_threads(threads);
        for (int round = 0; round < 2; round++) {
            members_source src;
            src.stored = blob;
            src.stored_len = blob_len;
            std::vector<uint8_t> got;
            entry_sink sink;
            sink.write = collect;
            sink.ctx = &got;
            uint64_t len = 0;
            const uint64_t before = members_zero_skipped();
            ASSERT_EQ(members_decode(src, fields, sink, &len, nullptr), 0);
            EXPECT_EQ(len, raw.size());
            EXPECT_TRUE(got == raw);
            // Six full pieces of zeros: once one was decoded (here or in an
            // earlier run), the rest are not; the one with data and the
            // short last one always are.
            const uint64_t skipped = members_zero_skipped() - before;
            EXPECT_GE(skipped, threads == 1 && round == 0 ? 5u : 1u);
            EXPECT_LE(skipped, 6u);
        }
    }
    ulvar_set_threads(threads_asked);
    std::free(blob);
}
