// SPDX-License-Identifier: BSD-2-Clause
// Candidate decoding of blocks and blobs, and suspect positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_chase.h"
#include "tests/bch/bch_test_support.h"
#include "tests/fixtures/helpers.h"

namespace {

using bytes = std::vector<uint8_t>;


using ulvar_test::random_bytes;
using namespace bch_test;

bytes encode_block(const bch_poly* p, const bytes& data) {
    bytes cw(data.size() + P_of(p));
    EXPECT_EQ(bch_encode_block(data.data(), data.size(), p, cw.data()), 0);
    return cw;
}

// The suspects of a block whose errors e <= t are all located: the errors
// ascending, then each one's neighbours (below first), without repeats.
std::vector<uint64_t> expected_suspects(const std::vector<uint64_t>& errs, uint64_t N,
                                        int cap) {
    std::vector<uint64_t> s;
    // Ignores a position that is already listed or would exceed cap. For errors 5 and 6 the result
    // is 5, 6, 4, 7: the upper neighbour of 5 and the lower one of 6 are errors themselves.
    auto add = [&](uint64_t p) {
        if (int(s.size()) < cap && std::find(s.begin(), s.end(), p) == s.end()) s.push_back(p);
    };
    for (uint64_t p : errs) add(p);
    for (uint64_t p : errs) {
        // Both guards matter at the ends: 0 - 1 would wrap around in an unsigned type, and N is
        // one past the last code bit.
        if (p > 0) add(p - 1);
        if (p + 1 < N) add(p + 1);
    }
    return s;
}

// An undamaged block yields 0, not 1: its plain decoding is not offered as a candidate.
TEST(Candidates, CleanBlockHasNoCandidatesAndNoSuspects) {
    std::mt19937 rng(1);
    for (int id : {1, 11, 22}) {
        const bch_poly* p = bch_poly_by_id(id);
        bytes cw = encode_block(p, random_bytes(13, rng));
        bytes out(16 * 13);
        uint64_t sus[32];
        EXPECT_EQ(bch_decode_block_candidates(cw.data(), cw.size(), 13, p, out.data(), 16), 0);
        EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size(), 13, p, sus, 32), 0);
    }
}

TEST(Candidates, ArgumentErrors) {
    const bch_poly* p = bch_poly_by_id(11);
    std::mt19937 rng(2);
    bytes data = random_bytes(20, rng);
    bytes cw = encode_block(p, data);
    // Damages the block so that the zeros expected below are due to the arguments and not to a
    // block without errors.
    flip(cw.data(), 3);
    bytes out(16 * 20);
    uint64_t sus[32];
    EXPECT_EQ(bch_decode_block_candidates(cw.data(), cw.size() - 1, 20, p, out.data(), 16), -1);
    EXPECT_EQ(bch_decode_block_candidates(cw.data(), cw.size(), 20, p, out.data(), 0), 0);
    EXPECT_EQ(bch_decode_block_candidates(cw.data(), cw.size(), 20, p, out.data(), -3), 0);
    // The suspect search has no error code here: a null buffer, null code, zero cap or wrong
    // length all give 0, whereas the candidate search answers a wrong length with -1.
    EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size(), 20, p, nullptr, 32), 0);
    EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size(), 20, nullptr, sus, 32), 0);
    EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size(), 20, p, sus, 0), 0);
    EXPECT_EQ(bch_suspect_positions(cw.data(), cw.size() + 1, 20, p, sus, 32), 0);
    // Blobs: an empty blob must be exactly P bytes; cap <= 0 gives nothing.
    bytes enc(P_of(p), 0);
    EXPECT_EQ(bch_decode_candidates(enc.data(), enc.size() + 1, 0, p, out.data(), 16), -1);
    EXPECT_EQ(bch_decode_candidates(enc.data(), enc.size(), 0, p, out.data(), 16), 0);
    EXPECT_EQ(bch_decode_candidates(cw.data(), cw.size(), 20, p, out.data(), 0), 0);
}

// e <= t errors: candidate 1 is the standard decoding, the others are
// codewords one flip and at most t corrections away; the suspects are the
// error positions and their neighbours, in that order.
TEST(Candidates, CorrectableBlockOrderAndSuspects) {
    std::mt19937 rng(3);
    for (int id : {3, 7, 11, 16, 20}) {
        const bch_poly* p = bch_poly_by_id(id);
        const uint64_t d = std::min<uint64_t>(bch_max_data(p), 40);
        const uint64_t N = N_of(p, d);
        // Runs through 1, 3, 7, 15 and so on up to t; for t = 8 that is 1, 3 and 7.
        for (int e = 1; e <= p->t; e = e * 2 + 1) {
            bytes data = random_bytes(d, rng);
            bytes cw = encode_block(p, data);
            std::vector<uint64_t> errs = pick_positions(N, e, rng);
            for (uint64_t q : errs) flip(cw.data(), q);

            bytes out(16 * d);
            // The cap of 64 is larger than the buffer, which has room for 16. This relies on the
            // library's own limit of 16, so raising that limit means enlarging out first.
            int n = bch_decode_block_candidates(cw.data(), cw.size(), d, p, out.data(), 64);
            SCOPED_TRACE(::testing::Message() << "id " << id << " e " << e);
            ASSERT_GE(n, 1);
            EXPECT_LE(n, 16);
            EXPECT_EQ(std::memcmp(out.data(), data.data(), d), 0);
            // Starts at 1 because candidate 0 was compared with the original data. One flip and at
            // most t corrections put the others within t + 1 bits of the received block.
            for (int i = 1; i < n; i++)
                EXPECT_LE(distance_to_codeword(p, cw.data(), out.data() + i * d, d), p->t + 1);
            expect_distinct(out, n, d);

            // A smaller cap is a prefix of the same list.
            bytes one(d);
            EXPECT_EQ(bch_decode_block_candidates(cw.data(), cw.size(), d, p, one.data(), 1), 1);
            EXPECT_EQ(one, bytes(out.begin(), out.begin() + d));

            for (int cap : {32, 3}) {
                std::vector<uint64_t> sus(32);
                int ns = bch_suspect_positions(cw.data(), cw.size(), d, p, sus.data(), cap);
                // Shrinks to the reported count so the comparison checks the length as well as the
                // order.
                sus.resize(ns);
                EXPECT_EQ(sus, expected_suspects(errs, N, cap)) << "cap " << cap;
            }
        }
    }
}

TEST(Candidates, SuspectNeighboursAtTheBlockEdges) {
    const bch_poly* p = bch_poly_by_id(11);  // t 8
    const uint64_t d = 10, N = N_of(p, d);
    struct tcase {
        std::vector<uint64_t> errors, suspects;
    };
    // Position 0 has no lower neighbour and N - 1 no upper one. In the last case 0 adds nothing
    // new, as 1 is already an error; then 1 adds 2, and N - 1 adds N - 2.
    const tcase cases[] = {
        {{0}, {0, 1}},
        {{N - 1}, {N - 1, N - 2}},
        {{5, 6}, {5, 6, 4, 7}},
        {{0, 1, N - 1}, {0, 1, N - 1, 2, N - 2}},
    };
    std::mt19937 rng(4);
    bytes data = random_bytes(d, rng);
    for (const tcase& tc : cases) {
        bytes cw = encode_block(p, data);
        for (uint64_t q : tc.errors) flip(cw.data(), q);
        std::vector<uint64_t> sus(32);
        sus.resize(bch_suspect_positions(cw.data(), cw.size(), d, p, sus.data(), 32));
        EXPECT_EQ(sus, tc.suspects);
    }
}

// Without data bytes all candidates are the same empty string, so removing repeats leaves at most
// one. Beyond t errors the decoder may or may not find a codeword, hence the exact count is
// checked up to t only.
TEST(Candidates, EmptyBlockGivesAtMostOne) {
    std::mt19937 rng(5);
    for (int id : {2, 11, 22}) {
        const bch_poly* p = bch_poly_by_id(id);
        const uint64_t N = N_of(p, 0);
        for (int e : {1, int(p->t), int(p->t) + 1, int(p->t) + 3}) {
            // All-zero parity is the valid encoding of an empty block, so the flips below are its
            // only errors.
            bytes cw(P_of(p), 0);
            for (uint64_t q : pick_positions(N, e, rng)) flip(cw.data(), q);
            uint8_t out[16];
            int n = bch_decode_block_candidates(cw.data(), cw.size(), 0, p, out, 16);
            EXPECT_LE(n, 1) << "id " << id << " e " << e;
            if (e <= p->t) {
                EXPECT_EQ(n, 1) << "id " << id << " e " << e;
            }
            // The blob form of the empty block behaves the same.
            EXPECT_EQ(bch_decode_candidates(cw.data(), cw.size(), 0, p, out, 64), n);
        }
    }
}

// The block candidates written out from their definition, for comparing
// order and content over many damaged blocks.
std::vector<bytes> reference_block_candidates(const bch_poly* p, const bytes& cw, uint64_t d,
                                              int cap) {
    std::vector<bytes> out;
    const int limit = std::min(cap, 16);
    const uint64_t N = N_of(p, d);
    // Keeps the first occurrence of a candidate, so the order of the add calls decides the order
    // of the result.
    auto add = [&](const uint8_t* c) {
        bytes v(c, c + d);
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    };
    std::vector<uint64_t> A(32), B(32);
    // A holds the error positions found in the received block. A count of zero or less ends the
    // search with an empty list.
    int nA = find_errors_in(cw.data(), cw.size(), d, p, A.data());
    if (nA <= 0) return out;
    A.resize(nA);
    // W is the block after correcting A, and B holds the errors still found in it. For a block
    // with at most t errors W is already a codeword and B is empty.
    bytes W = cw;
    for (uint64_t q : A) flip(W.data(), q);
    int nB = find_errors_in(W.data(), W.size(), d, p, B.data());
    B.resize(std::max(nB, 0));
    auto in = [](const std::vector<uint64_t>& v, uint64_t q) {
        return std::find(v.begin(), v.end(), q) != v.end();
    };
    if (nB >= 0 && nB <= p->t) {
        // Flips the positions that are in exactly one of A and B, since a position in both would
        // be flipped twice. With A = {3, 9} and B = {9, 20}, bits 3 and 20 change. When B is empty
        // this is the plain correction by A.
        bytes X = cw;
        for (uint64_t q : A)
            if (!in(B, q)) flip(X.data(), q);
        for (uint64_t q : B)
            if (!in(A, q)) flip(X.data(), q);
        // Encoding the data part of X again and comparing the whole block shows whether the
        // correction really ended on a codeword; otherwise X is dropped.
        bytes enc(d + P_of(p));
        EXPECT_EQ(bch_encode_block(X.data(), d, p, enc.data()), 0);
        if (enc == X) add(X.data());  // X is a codeword
    }
    std::vector<uint64_t> F;
    // Bounds the number of trial flips: 18 for t = 8.
    const size_t maxF = 2 * p->t + 2;
    // Errors left over in W are the positions to try. If there are none, the neighbours of the
    // positions in A are used, lower before upper.
    if (nB >= 1) {
        for (uint64_t q : B)
            if (F.size() < maxF) F.push_back(q);
    } else {
        for (uint64_t q : A) {
            if (q > 0) {
                if (F.size() < maxF) F.push_back(q - 1);
                if (F.size() < maxF && q + 1 < N) F.push_back(q + 1);
            } else if (N > 1 && F.size() < maxF) {
                F.push_back(1);
            }
        }
    }
    // Fills the place of a repeat with the last entry, so the order changes: A = {5, 7, 20} gives
    // 4, 6, 6, 8, 19, 21 and then 4, 6, 21, 8, 19. j stays put because the moved entry still has
    // to be checked. A sort or a stable removal would change the candidate order this test
    // compares.
    for (size_t i = 0; i < F.size(); i++)
        for (size_t j = i + 1; j < F.size();)
            if (F[j] == F[i]) {
                F[j] = F.back();
                F.pop_back();
            } else {
                j++;
            }
    // Tries one flip at a time on a fresh copy of the received block and keeps the data if the
    // standard decoder then succeeds. Different flips can lead to the same codeword, which add
    // filters out.
    for (uint64_t f : F) {
        if (int(out.size()) >= limit) break;
        bytes Y = cw, dec(d);
        flip(Y.data(), f);
        if (bch_decode_block(Y.data(), Y.size(), d, p, dec.data(), nullptr) == 0) add(dec.data());
    }
    if (int(out.size()) > limit) out.resize(limit);
    return out;
}

TEST(Candidates, BlockCandidatesMatchTheirDefinition) {
    std::mt19937 rng(10);
    int nonempty = 0;
    for (int id : {3, 4, 7, 10, 11, 16, 21}) {
        const bch_poly* p = bch_poly_by_id(id);
        const uint64_t d = std::min<uint64_t>(bch_max_data(p), 24);
        for (int rep = 0; rep < 40; rep++) {
            // Cycles through 1 to t + 3 errors, so both correctable blocks and blocks beyond t are
            // covered; for t = 8 that is 1 to 11.
            const int e = 1 + rep % (p->t + 3);
            bytes cw = encode_block(p, random_bytes(d, rng));
            for (uint64_t q : pick_positions(N_of(p, d), e, rng)) flip(cw.data(), q);
            for (int cap : {16, 2}) {
                std::vector<bytes> want = reference_block_candidates(p, cw, d, cap);
                bytes out(16 * d);
                int n = bch_decode_block_candidates(cw.data(), cw.size(), d, p, out.data(), cap);
                // Has to stop on a mismatch, since the loop below indexes want up to n.
                ASSERT_EQ(n, int(want.size())) << "id " << id << " e " << e << " cap " << cap;
                for (int i = 0; i < n; i++)
                    EXPECT_EQ(bytes(out.begin() + i * d, out.begin() + (i + 1) * d), want[i])
                        << "id " << id << " e " << e << " candidate " << i;
                nonempty += n > 0;
            }
        }
    }
    // Guards against passing on empty lists alone: of the 7 * 40 * 2 = 560 comparisons more than
    // 100 must have had candidates.
    EXPECT_GT(nonempty, 100);
}

// A blob: data_len bytes protected in several blocks.
struct blob {
    const bch_poly* p;
    bytes data, enc;
    uint64_t k;
    // Holds for the last block too, as all blocks before it are full. With k = 117 and 10 parity
    // bytes, block 2 starts at byte 254.
    uint64_t block_offset(uint64_t i) const { return i * (k + P_of(p)); }
    // The last block may be shorter, so its bit count comes from the data that remains after i
    // full blocks.
    uint64_t block_bits(uint64_t i) const {
        return N_of(p, std::min<uint64_t>(k, data.size() - i * k));
    }
};

blob make_blob(int id, uint64_t len, std::mt19937& rng) {
    // k stays 0 until the next line, and the offsets computed by the struct's methods depend on
    // it.
    blob b{bch_poly_by_id(id), random_bytes(len, rng), {}, 0};
    b.k = bch_max_data(b.p);
    b.enc.resize(bch_encoded_len(len, b.p));
    EXPECT_EQ(bch_encode(b.data.data(), len, b.p, b.enc.data()), b.enc.size());
    return b;
}

// Every block decodes (each with one corrected error), yet the caller asks:
// every block is searched, the standard decoding comes first, each other
// candidate differs from it in exactly one block, and at most 16 come back.
TEST(Candidates, BlobWhoseBlocksAllDecode) {
    std::mt19937 rng(7);
    // 593 bytes: 19 full blocks of 30 and a last one of 23.
    blob b = make_blob(3, 30 * 20 - 7, rng);  // id 3: k 30, 20 blocks
    const uint64_t nblocks = 20;
    for (uint64_t i = 0; i < nblocks; i++)
        flip(b.enc.data() + b.block_offset(i), rng() % b.block_bits(i));
    bytes out(16 * b.data.size());
    int n = bch_decode_candidates(b.enc.data(), b.enc.size(), b.data.size(), b.p, out.data(), 64);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(std::memcmp(out.data(), b.data.data(), b.data.size()), 0);
    expect_distinct(out, n, b.data.size());
    std::set<uint64_t> blocks_seen;
    for (int c = 1; c < n; c++) {
        // Counts the blocks in which this candidate departs from the original data. The standard
        // decoding restored all blocks, so a difference marks the block that was searched.
        int differing = 0;
        for (uint64_t i = 0; i < nblocks; i++) {
            uint64_t o = i * b.k, len = std::min<uint64_t>(b.k, b.data.size() - o);
            if (std::memcmp(out.data() + c * b.data.size() + o, b.data.data() + o, len)) {
                differing++;
                blocks_seen.insert(i);
            }
        }
        EXPECT_EQ(differing, 1) << "candidate " << c;
    }
    // Sixteen candidates came from the first blocks, in ascending order.
    EXPECT_TRUE(blocks_seen.count(0));
    // The limit of 16 was used up before the search got to the last block.
    EXPECT_FALSE(blocks_seen.count(nblocks - 1));
}

// One block fails: only that block is searched; everything else is the
// standard decoding, and its candidates are the block's own candidates.
TEST(Candidates, BlobWithOneFailedBlock) {
    std::mt19937 rng(8);
    const int id = 11;  // m 10, t 8, k 117
    // s is the distance between block starts in bytes, 117 + 10 = 127.
    const uint64_t k = 117, s = k + 10;
    // Nine random errors do not reliably produce the wanted situation: block 1 may decode to
    // another codeword or have no candidates. Such draws are skipped, and the first suitable one
    // is checked and ends the test.
    for (int rep = 0; rep < 200; rep++) {
        blob b = make_blob(id, k * 3, rng);
        // Blocks 0 and 2 carry correctable errors, block 1 one too many.
        for (uint64_t q : pick_positions(b.block_bits(0), 3, rng)) flip(b.enc.data(), q);
        for (uint64_t q : pick_positions(b.block_bits(2), 8, rng)) flip(b.enc.data() + 2 * s, q);
        uint8_t* blk1 = b.enc.data() + s;
        for (uint64_t q : pick_positions(b.block_bits(1), 9, rng)) flip(blk1, q);
        bytes tmp(k);
        if (bch_decode_block(blk1, s, k, b.p, tmp.data(), nullptr) == 0) continue;
        bytes blockc(16 * k);
        // The candidates of block 1 taken alone serve as the reference for the middle part of the
        // blob candidates.
        int nb = bch_decode_block_candidates(blk1, s, k, b.p, blockc.data(), 16);
        if (nb <= 0) continue;

        bytes out(16 * 3 * k);
        int n = bch_decode_candidates(b.enc.data(), b.enc.size(), 3 * k, b.p, out.data(), 16);
        // Equal counts show that blocks 0 and 2 added nothing, although both had errors to
        // correct.
        ASSERT_EQ(n, nb);
        for (int c = 0; c < n; c++) {
            // Candidates are stored as whole blobs of 3 * k bytes, while blockc holds single
            // blocks of k bytes, hence the two different strides for the same index c.
            const uint8_t* cand = out.data() + c * 3 * k;
            EXPECT_EQ(std::memcmp(cand, b.data.data(), k), 0);
            EXPECT_EQ(std::memcmp(cand + k, blockc.data() + c * k, k), 0);
            EXPECT_EQ(std::memcmp(cand + 2 * k, b.data.data() + 2 * k, k), 0);
        }
        return;
    }
    FAIL() << "no failed block with candidates came up";
}

// A block cut off by enc_len counts as failed and is never searched, so
// the blocks that decoded are not searched either: no candidates.  With the
// whole length the same blob gets candidates from its damaged block.
TEST(Candidates, BlobCutShortIsNotSearched) {
    std::mt19937 rng(9);
    blob b = make_blob(11, 117 * 2, rng);  // id 11: k 117, two blocks
    flip(b.enc.data(), 13);                // block 0 has one error
    bytes out(16 * b.data.size());
    EXPECT_EQ(bch_decode_candidates(b.enc.data(), b.enc.size() - 1, b.data.size(), b.p,
                                    out.data(), 16), 0);
    // With its full length block 1 decodes without errors and contributes nothing, so the
    // candidates come from block 0, the first being the standard decoding.
    int n = bch_decode_candidates(b.enc.data(), b.enc.size(), b.data.size(), b.p,
                                  out.data(), 16);
    ASSERT_GE(n, 1);
    EXPECT_EQ(std::memcmp(out.data(), b.data.data(), b.data.size()), 0);
}

}  // namespace
