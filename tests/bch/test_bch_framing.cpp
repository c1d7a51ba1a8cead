// SPDX-License-Identifier: BSD-2-Clause
// Blob framing and batches: the stored layout is the block arithmetic of
// the catalogue, length mismatches are refused, batch items fail alone.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_cuda_stub.h"
#include "tests/bch/bch_test_support.h"
#include "tests/fixtures/helpers.h"

namespace {

using bytes = std::vector<uint8_t>;


using ulvar_test::random_bytes;
using bch_test::flip;
using bch_test::P_of;

// Allocates exactly what bch_encoded_len predicts and checks that bch_encode reports the same
// count, so every test that encodes through here also compares the two length calculations.
bytes encode(const bytes& src, const bch_poly* p)
{
    bytes out(bch_encoded_len(src.size(), p));
    EXPECT_EQ(bch_encode(src.data(), src.size(), p, out.data()), out.size());
    return out;
}


// The framed blob is block after block, each its data and then exactly the
// parity bch_encode_block gives for it; the last block carries the rest.
TEST(BchFraming, LayoutIsBlockByBlock)
{
    std::mt19937_64 rng(21);
    for (unsigned id : {1u, 2u, 7u, 16u, 22u, 40u}) {
        const bch_poly* p = bch_poly_by_id(id);
        const uint64_t k = bch_max_data(p), P = P_of(p);
        // These give one full block, then two blocks with a single data byte in the last, then
        // four blocks with five bytes in the last.
        for (uint64_t len : {k, k + 1, 3 * k + 5}) {
            SCOPED_TRACE("id " + std::to_string(id) + " len " + std::to_string(len));
            const bytes src = random_bytes(len, rng);
            const bytes enc = encode(src, p);
            // Division rounded up: len = k + 1 gives 2k / k = 2, while len = k gives (2k - 1) / k
            // = 1, so an exact fit adds no empty block.
            const uint64_t blocks = (len + k - 1) / k;
            ASSERT_EQ(enc.size(), len + blocks * P);
            uint64_t in = 0, outp = 0;
            for (uint64_t b = 0; b < blocks; ++b) {
                const uint64_t d = std::min(k, len - in);
                if (b + 1 < blocks) {
                    EXPECT_EQ(d, k);
                }
                bytes blk(d + P);
                ASSERT_EQ(bch_encode_block(src.data() + in, d, p, blk.data()), 0);
                EXPECT_TRUE(std::equal(blk.begin(), blk.end(), enc.begin() + outp));
                in += d;
                outp += d + P;
            }
            EXPECT_EQ(outp, enc.size());
            bytes out(len);
            int32_t c = -1;
            ASSERT_EQ(bch_decode(enc.data(), enc.size(), len, p, out.data(), &c), 0);
            EXPECT_EQ(c, 0);
            EXPECT_EQ(out, src);
        }
    }
}

TEST(BchFraming, CorrectionsAddUpOverBlocks)
{
    std::mt19937_64 rng(8);
    const bch_poly* p = bch_poly_by_id(20);  // m 12, t 8
    const uint64_t k = bch_max_data(p), P = P_of(p);
    const bytes src = random_bytes(3 * k + 10, rng);
    bytes enc = encode(src, p);
    // 8 errors in block 0, 3 in block 1, 1 in the short last block.
    const int per_block[] = {8, 3, 0, 1};
    // Byte offset of the current block in the framed blob. It advances by data plus parity,
    // because flip positions count the parity bits of earlier blocks too.
    uint64_t start = 0;
    int total = 0;
    for (int b = 0; b < 4; ++b) {
        const uint64_t d = b < 3 ? k : 10;
        // Steps of 11 bits keep the positions distinct, so no flip undoes another. Block 0 is hit
        // at bits 3, 14 and so on up to 80, which is exactly its limit of t = 8 errors.
        for (int e = 0; e < per_block[b]; ++e) flip(enc, 8 * start + 11 * e + 3);
        total += per_block[b];
        start += d + P;
    }
    bytes out(src.size());
    int32_t c = -1;
    ASSERT_EQ(bch_decode(enc.data(), enc.size(), src.size(), p, out.data(), &c), 0);
    // The count is summed over the blocks: 8 + 3 + 0 + 1 = 12.
    EXPECT_EQ(c, total);
    EXPECT_EQ(out, src);
    // One more error in block 1 stays within t; nine in block 0 do not.
    flip(enc, 8 * (k + P) + 500);
    ASSERT_EQ(bch_decode(enc.data(), enc.size(), src.size(), p, out.data(), &c), 0);
    EXPECT_EQ(c, total + 1);
    // Bit 321 of block 0 is not among the bits 3 to 80 flipped earlier, so this is a ninth error
    // and not the undoing of one.
    flip(enc, 8 * 40 + 1);
    c = -1;
    const int rc = bch_decode(enc.data(), enc.size(), src.size(), p, out.data(), &c);
    // Both outcomes are legitimate. Nine errors may leave the block within 8 bits of a different
    // codeword, which the decoder cannot tell from the right one. A refusal must report 0
    // corrections, even though the other blocks were correctable.
    if (rc != 0) {
        EXPECT_EQ(c, 0);
    } else {
        EXPECT_NE(out, src);  // landed on another codeword: never silently equal
    }
}

TEST(BchFraming, EmptyBlobAndLengthMismatches)
{
    const bch_poly* p = bch_poly_by_id(11);
    const uint64_t k = bch_max_data(p), P = P_of(p);
    // The nonzero fill proves that the encoder really writes the zero parity. An empty blob still
    // takes one block of P bytes.
    bytes enc(P, 0xcc);
    EXPECT_EQ(bch_encode(nullptr, 0, p, enc.data()), P);
    EXPECT_EQ(enc, bytes(P, 0));
    int32_t c = -1;
    EXPECT_EQ(bch_decode(enc.data(), P, 0, p, nullptr, &c), 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(bch_decode(enc.data(), P - 1, 0, p, nullptr, &c), -1);
    bytes longer(P + 1, 0);
    EXPECT_EQ(bch_decode(longer.data(), P + 1, 0, p, nullptr, &c), -1);

    std::mt19937_64 rng(2);
    for (uint64_t len : {k, k + 1, 2 * k + 3}) {
        const bytes src = random_bytes(len, rng);
        bytes e = encode(src, p);
        bytes out(len);
        bytes trailing = e;
        trailing.push_back(0);
        // Preset to a nonzero value so that the check for 0 shows the failing call resets the
        // count.
        c = 5;
        EXPECT_EQ(bch_decode(trailing.data(), trailing.size(), len, p, out.data(), &c), -1);
        EXPECT_EQ(c, 0);
        EXPECT_EQ(bch_decode(e.data(), e.size() - 1, len, p, out.data(), &c), -1);
        // A raw length off by one is caught even where it changes the number of blocks: for len =
        // k + 1, asking for k bytes expects one parity fewer, so the sizes differ by 1 + P.
        EXPECT_EQ(bch_decode(e.data(), e.size(), len - 1, p, out.data(), &c), -1);
        // The mismatch must be found before any output is written, since out holds len bytes and
        // this call names len + 1.
        EXPECT_EQ(bch_decode(e.data(), e.size(), len + 1, p, out.data(), &c), -1);
    }
    // Encoding signals failure with length 0, which no successful call returns, as even an empty
    // blob yields P bytes.
    EXPECT_EQ(bch_encode(enc.data(), 1, nullptr, enc.data()), 0u);
    EXPECT_EQ(bch_decode(enc.data(), P, 0, nullptr, nullptr, &c), -1);
}

TEST(BchFraming, GpuModesGiveIdenticalBytes)
{
    std::mt19937_64 rng(13);
    const bch_poly* p = bch_poly_by_id(82);
    const bytes src = random_bytes(bch_max_data(p) + 1000, rng);
    ASSERT_EQ(bch_gpu_get_mode(), 0);
    const bytes ref = encode(src, p);
    // The mode outlives each call, so the list ends with 0 to hand the starting mode back to later
    // tests. The reference was encoded in mode 0.
    for (unsigned mode : {1u, 2u, 0u}) {
        ASSERT_EQ(bch_gpu_set_mode(mode), 0);
        EXPECT_EQ(encode(src, p), ref) << "mode " << mode;
        bytes out(src.size());
        int32_t c = -1;
        EXPECT_EQ(bch_decode(ref.data(), ref.size(), src.size(), p, out.data(), &c), 0);
        EXPECT_EQ(out, src);
        bch_batch_item it{src.data(), src.size(), 0, p, nullptr, ref.size(), 0, 0, 0};
        bytes bout(ref.size());
        it.out = bout.data();
        EXPECT_EQ(bch_encode_batch(&it, 1), 0);
        EXPECT_EQ(bout, ref);
    }
    EXPECT_EQ(bch_gpu_get_mode(), 0);
}

TEST(BchBatch, ItemsFailAlone)
{
    std::mt19937_64 rng(17);
    const bch_poly* p1 = bch_poly_by_id(1);
    const bch_poly* p2 = bch_poly_by_id(22);
    const bytes a = random_bytes(100, rng), b = random_bytes(2000, rng), z;
    const bytes ea = encode(a, p1), eb = encode(b, p2);
    bytes oa(ea.size() + 3, 0), ob(eb.size() - 1, 0), oz(P_of(p2), 0), on(10, 0);
    // The trailing 99s are stale results. Each item must have its status, length and correction
    // count overwritten, also when it fails.
    bch_batch_item items[] = {
        {a.data(), a.size(), 0, p1, oa.data(), oa.size(), 99, 99, 99},
        {b.data(), b.size(), 0, p2, ob.data(), ob.size(), 99, 99, 99},  // 1 byte short
        {nullptr, 0, 0, p2, oz.data(), oz.size(), 99, 99, 99},         // empty blob
        {a.data(), a.size(), 0, nullptr, on.data(), on.size(), 99, 99, 99},
        {nullptr, 5, 0, p1, on.data(), on.size(), 99, 99, 99},
        {a.data(), a.size(), 0, p1, nullptr, 1000, 99, 99, 99},
    };
    // The return value is a flag and not a count: four of the six items fail, yet the result is 1.
    ASSERT_EQ(bch_encode_batch(items, 6), 1);
    const int32_t want_status[] = {0, -1, 0, -1, -1, -1};
    // A failed item reports length 0, not the size it would have needed. A null source is accepted
    // with length 0 (third item) but refused with length 5 (fifth item).
    const uint64_t want_len[] = {ea.size(), 0, P_of(p2), 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(items[i].status, want_status[i]) << i;
        EXPECT_EQ(items[i].out_len, want_len[i]) << i;
        EXPECT_EQ(items[i].corrected, 0) << i;
    }
    EXPECT_TRUE(std::equal(ea.begin(), ea.end(), oa.begin()));
    EXPECT_EQ(oz, bytes(P_of(p2), 0));
    EXPECT_EQ(ob, bytes(ob.size(), 0));  // failed item: nothing written

    EXPECT_EQ(bch_encode_batch(items, 0), 0);
    EXPECT_EQ(bch_encode_batch(items, -1), -1);
    EXPECT_EQ(bch_encode_batch(nullptr, 1), -1);
    EXPECT_EQ(bch_decode_batch(items, 0), 0);
    EXPECT_EQ(bch_decode_batch(items, -1), -1);
    EXPECT_EQ(bch_decode_batch(nullptr, 1), -1);

    // Decoding twin: a damaged but correctable item, an uncorrectable one,
    // and the argument checks.
    bytes da = ea;
    flip(da, 3);
    bytes dbad = eb;
    // The 13-bit step spreads 40 distinct flips over bits 56 to 563, so none cancels another.
    for (int i = 0; i < 40; ++i) flip(dbad, 8 * 7 + 13 * i);
    bytes ra(a.size()), rb(b.size()), rs(a.size() - 1);
    // Buffers are shared on purpose of the checks below: the refused fourth and fifth items name
    // ra, which the first item fills, and the uncorrectable second item names rb, which the last
    // item fills.
    bch_batch_item ditems[] = {
        {da.data(), da.size(), a.size(), p1, ra.data(), ra.size(), 9, 9, 9},
        {dbad.data(), dbad.size(), b.size(), p2, rb.data(), rb.size(), 9, 9, 9},
        {ea.data(), ea.size(), a.size(), p1, rs.data(), rs.size(), 9, 9, 9},      // out_cap < raw_len
        {ea.data(), ea.size() - 1, a.size(), p1, ra.data(), ra.size(), 9, 9, 9},  // in_len mismatch
        {ea.data(), ea.size(), a.size(), nullptr, ra.data(), ra.size(), 9, 9, 9},
        {eb.data(), eb.size(), b.size(), p2, rb.data(), rb.size(), 9, 9, 9},
    };
    ASSERT_EQ(bch_decode_batch(ditems, 6), 1);
    EXPECT_EQ(ditems[0].status, 0);
    EXPECT_EQ(ditems[0].corrected, 1);
    EXPECT_EQ(ditems[0].out_len, a.size());
    for (int i : {1, 2, 3, 4}) {
        EXPECT_EQ(ditems[i].status, -1) << i;
        EXPECT_EQ(ditems[i].out_len, 0u) << i;
    }
    EXPECT_EQ(ditems[5].status, 0);
    EXPECT_EQ(ditems[5].out_len, b.size());
    // Holds only if the refused items leave the first item's result in the shared buffer intact.
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rb, b);
    EXPECT_EQ(bch_decode_batch(&ditems[5], 1), 0);
}

TEST(BchClock, MonotonicSeconds)
{
    const double a = bch_now();
    const double b = bch_now();
    EXPECT_GT(a, 0.0);
    // Equal readings are allowed, since both calls may fall within one clock tick.
    EXPECT_GE(b, a);
    // A pause of a second or more between the two calls would fail this check.
    EXPECT_LT(b - a, 1.0);
}

}  // namespace
