// SPDX-License-Identifier: BSD-2-Clause
// Reed-Solomon codec: known answers, an independent parity reference,
// correction at and beyond capacity, and the stream framing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "repair/rs.h"
#include "tests/fixtures/helpers.h"

namespace {

using bytes = std::vector<uint8_t>;

// Reference field arithmetic without tables: shift-and-add modulo 0x11D.
uint8_t ref_mul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(r);
}

uint8_t ref_alpha_pow(int e) {
    uint8_t r = 1;
    for (int i = 0; i < e; i++) r = ref_mul(r, 2);
    return r;
}

// The full 255-symbol codeword of a stored block: data, zero padding up to
// k, parity; element 0 is the coefficient of x^254.
bytes ref_codeword(const bytes& data, const bytes& parity) {
    bytes c(255, 0);
    std::copy(data.begin(), data.end(), c.begin());
    std::copy(parity.begin(), parity.end(), c.begin() + (255 - parity.size()));
    return c;
}

// c(x) at x by plain power sums, not Horner.
uint8_t ref_eval(const bytes& c, uint8_t x) {
    uint8_t acc = 0;
    for (size_t p = 0; p < c.size(); p++) {
        uint8_t term = c[p];
        for (size_t e = 0; e < 254 - p; e++) term = ref_mul(term, x);
        acc ^= term;
    }
    return acc;
}

// Parity by schoolbook division: generator highest degree first as the
// product of (x - a^i), dividend = data(x) placed at the top of the
// codeword, remainder = the parity.
bytes ref_parity(const bytes& data, int n) {
    bytes g{1};  // highest degree first
    for (int i = 0; i < n; i++) {
        bytes next(g.size() + 1, 0);
        const uint8_t root = ref_alpha_pow(i);
        for (size_t j = 0; j < g.size(); j++) {
            next[j] ^= g[j];                    // * x
            next[j + 1] ^= ref_mul(g[j], root);  // * a^i
        }
        g = next;
    }
    bytes rem(255, 0);
    std::copy(data.begin(), data.end(), rem.begin());
    for (size_t i = 0; i + n < 255; i++) {
        const uint8_t q = rem[i];
        if (!q) continue;
        for (size_t j = 0; j < g.size(); j++) rem[i + j] ^= ref_mul(g[j], q);
    }
    return bytes(rem.end() - n, rem.end());
}

using ulvar_test::random_bytes;

bytes encode_block(const bytes& data, int n) {
    bytes out(data.size() + n);
    EXPECT_EQ(rs_encode_block(data.data(), data.size(), n, out.data()), 0);
    return out;
}

// Replaces `count` distinct bytes of `block` with different values.
void corrupt(bytes& block, size_t count, std::mt19937& rng) {
    std::set<size_t> where;
    while (where.size() < count) where.insert(rng() % block.size());
    for (size_t p : where) block[p] ^= static_cast<uint8_t>(1 + rng() % 255);
}

TEST(RsParams, LevelsLengthsAndBlockSizes) {
    const int parity[] = {0, 8, 16, 24, 32};
    for (int lv = 0; lv <= 4; lv++) EXPECT_EQ(rs_parity_for_level(lv), parity[lv]);
    EXPECT_EQ(rs_parity_for_level(5), -1);
    EXPECT_EQ(rs_parity_for_level(-1), -1);

    EXPECT_EQ(rs_data_per_block(0), 255);
    EXPECT_EQ(rs_data_per_block(32), 223);
    EXPECT_EQ(rs_data_per_block(7), -1);
    EXPECT_EQ(rs_data_per_block(34), -1);

    struct {
        uint64_t len;
        int n;
        uint64_t want;
    } cases[] = {
        {1000, 8, 1040}, {247, 8, 255}, {248, 8, 264}, {0, 8, 0},   {100, 0, 100},
        {100, 7, 0},     {100, 34, 0},  {1, 32, 33},   {223, 32, 255},
        // a hostile size whose encoding cannot be represented
        {UINT64_MAX, 8, 0}, {UINT64_MAX - 5, 32, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rs_encoded_len(c.len, c.n), c.want) << c.len << " n=" << c.n;
}

TEST(RsEncode, KnownAnswerWithPaddingBetweenDataAndParity) {
    const bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(encode_block(abc, 8), (bytes{0x61, 0x62, 0x63, 0x98, 0xfd, 0x28, 0xda, 0x45, 0xee,
                                          0x27, 0x7b}));
}

TEST(RsEncode, ParityMatchesIndependentDivisionAndRootsVanish) {
    std::mt19937 rng(11);
    for (int n = 2; n <= 32; n += 2) {
        const size_t k = 255 - n;
        for (size_t d : {size_t{1}, size_t{2}, size_t{17}, k - 1, k}) {
            const bytes data = random_bytes(d, rng);
            const bytes block = encode_block(data, n);
            ASSERT_TRUE(std::equal(data.begin(), data.end(), block.begin()));
            const bytes parity(block.begin() + d, block.end());
            ASSERT_EQ(parity, ref_parity(data, n)) << "n=" << n << " d=" << d;
            if (n == 8 || n == 32) {
                const bytes cw = ref_codeword(data, parity);
                for (int i = 0; i < n; i++) ASSERT_EQ(ref_eval(cw, ref_alpha_pow(i)), 0);
            }
        }
    }
}

TEST(RsEncode, RefusesBadArguments) {
    uint8_t in[255] = {1, 2, 3}, out[300];
    EXPECT_EQ(rs_encode_block(in, 3, 7, out), -1);
    EXPECT_EQ(rs_encode_block(in, 3, 34, out), -1);
    EXPECT_EQ(rs_encode_block(in, 248, 8, out), -1);
    EXPECT_EQ(rs_encode_block(in, 3, 0, out), 0);
    EXPECT_EQ(std::memcmp(in, out, 3), 0);
}

TEST(RsStream, RoundTripsEveryLevel) {
    std::mt19937 rng(5);
    for (int lv = 0; lv <= 4; lv++) {
        const int n = rs_parity_for_level(lv);
        const uint64_t k = 255 - n;
        for (uint64_t len : {uint64_t{0}, uint64_t{1}, k - 1, k, k + 1, uint64_t{1000}, 3 * k}) {
            const bytes data = random_bytes(len, rng);
            bytes stored(rs_encoded_len(len, n));
            ASSERT_EQ(rs_encode(data.data(), len, n, stored.data()), stored.size());
            bytes out(len);
            int fixed = -1;
            ASSERT_EQ(rs_decode(stored.data(), stored.size(), len, n, out.data(), &fixed), 0)
                << "level " << lv << " len " << len;
            EXPECT_EQ(out, data);
            EXPECT_EQ(fixed, 0);
        }
    }
}

TEST(RsDecode, CorrectsUpToHalfTheParityAnywhereInTheBlock) {
    std::mt19937 rng(7);
    for (int n = 2; n <= 32; n += 2) {
        const size_t k = 255 - n;
        for (size_t d : {size_t{1}, size_t{40}, k}) {
            for (int trial = 0; trial < 20; trial++) {
                const bytes data = random_bytes(d, rng);
                const bytes clean = encode_block(data, n);
                const size_t errors = 1 + rng() % (n / 2);
                bytes damaged = clean;
                corrupt(damaged, errors, rng);
                bytes out(d);
                int fixed = -1;
                ASSERT_EQ(rs_decode_block(damaged.data(), damaged.size(), d, n, out.data(), &fixed),
                          0)
                    << "n=" << n << " d=" << d << " errors=" << errors;
                ASSERT_EQ(out, data);
                ASSERT_EQ(fixed, static_cast<int>(errors));
            }
        }
    }
}

TEST(RsDecode, SixteenErrorsInParityOrDataAtFullStrength) {
    std::mt19937 rng(3);
    const bytes data = random_bytes(223, rng);
    const bytes clean = encode_block(data, 32);
    // all sixteen in the parity, all sixteen at the very front, one at each end
    for (size_t first : {size_t{223}, size_t{0}, size_t{111}}) {
        bytes damaged = clean;
        for (size_t i = 0; i < 16; i++) damaged[(first + i * (first == 111 ? 9 : 1)) % 255] ^= 0xA5;
        bytes out(223);
        int fixed = 0;
        ASSERT_EQ(rs_decode_block(damaged.data(), 255, 223, 32, out.data(), &fixed), 0);
        EXPECT_EQ(out, data);
        EXPECT_EQ(fixed, 16);
    }
}

TEST(RsDecode, BeyondCapacityIsRefusedOrConsistent) {
    std::mt19937 rng(13);
    // n = 32 with 17 wrong bytes: the spare distance makes a silent
    // miscorrection astronomically unlikely, so every trial must fail.
    for (int trial = 0; trial < 200; trial++) {
        const bytes data = random_bytes(223, rng);
        bytes damaged = encode_block(data, 32);
        corrupt(damaged, 17, rng);
        bytes out(223, 0x55);
        int fixed = 1234;
        ASSERT_EQ(rs_decode_block(damaged.data(), 255, 223, 32, out.data(), &fixed), -1);
        EXPECT_EQ(fixed, 1234) << "count written on failure";
    }
    // Small codes can land on another codeword; then the answer must be that
    // codeword, within n/2 symbols of what was stored.
    int refused = 0;
    for (int trial = 0; trial < 2000; trial++) {
        const int n = 2 + 2 * (trial % 3);
        const size_t d = 1 + rng() % (255 - n);
        const bytes data = random_bytes(d, rng);
        bytes damaged = encode_block(data, n);
        corrupt(damaged, n / 2 + 1 + rng() % 3, rng);
        bytes out(d);
        int fixed = 0;
        if (rs_decode_block(damaged.data(), damaged.size(), d, n, out.data(), &fixed) != 0) {
            refused++;
            continue;
        }
        const bytes again = encode_block(out, n);
        int differ = 0;
        for (size_t i = 0; i < again.size(); i++) differ += again[i] != damaged[i];
        ASSERT_EQ(differ, fixed);
        ASSERT_LE(fixed, n / 2);
    }
    EXPECT_GT(refused, 1000);
}

TEST(RsDecode, CorrectionIntoUnstoredPaddingIsRefused) {
    // A full block whose last data byte is nonzero, stored as if it were one
    // byte shorter: the nearest codeword differs from the stored block only in
    // the padding, which a decoder must not claim to have repaired.
    std::mt19937 rng(17);
    const int n = 8;
    bytes data = random_bytes(247, rng);
    data[246] = 0x42;
    const bytes full = encode_block(data, n);
    bytes short_block(full.begin(), full.begin() + 246);
    short_block.insert(short_block.end(), full.begin() + 247, full.end());
    bytes out(246);
    EXPECT_EQ(rs_decode_block(short_block.data(), short_block.size(), 246, n, out.data(), nullptr),
              -1);
}

TEST(RsDecode, BlockArgumentChecks) {
    uint8_t buf[300] = {}, out[300];
    int fixed = 99;
    EXPECT_EQ(rs_decode_block(buf, 11, 3, 7, out, &fixed), -1);   // odd n
    EXPECT_EQ(rs_decode_block(buf, 37, 3, 34, out, &fixed), -1);  // n too big
    EXPECT_EQ(rs_decode_block(buf, 12, 3, 8, out, &fixed), -1);   // in_len != d + n
    EXPECT_EQ(rs_decode_block(buf, 256, 248, 8, out, &fixed), -1);  // d > k
    EXPECT_EQ(fixed, 99);
    buf[0] = 9;
    EXPECT_EQ(rs_decode_block(buf, 5, 5, 0, out, &fixed), 0);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(fixed, 0);
}

TEST(RsStream, BlocksCorrectIndependentlyAndCountsAdd) {
    std::mt19937 rng(19);
    const int n = 16;
    const uint64_t len = 239 * 3 + 50;  // three full blocks and a short one
    const bytes data = random_bytes(len, rng);
    bytes stored(rs_encoded_len(len, n));
    ASSERT_EQ(rs_encode(data.data(), len, n, stored.data()), stored.size());
    // 8 errors in block 0, 3 in block 2, 5 in the short last block (its parity too)
    for (int i = 0; i < 8; i++) stored[i * 30] ^= 0x11;
    for (int i = 0; i < 3; i++) stored[2 * 255 + i] ^= 0x22;
    for (int i = 0; i < 5; i++) stored[3 * 255 + 45 + i * 4] ^= 0x33;
    bytes out(len);
    int fixed = 0;
    ASSERT_EQ(rs_decode(stored.data(), stored.size(), len, n, out.data(), &fixed), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(fixed, 16);

    // nine errors in block 1 fail the whole stream; block 0 was written
    for (int i = 0; i < 9; i++) stored[255 + i] ^= 0x44;
    bytes partial(len, 0);
    fixed = -7;
    EXPECT_EQ(rs_decode(stored.data(), stored.size(), len, n, partial.data(), &fixed), -1);
    EXPECT_EQ(fixed, -7);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 239, partial.begin()));
}

TEST(RsStream, LengthChecksComeBeforeDecoding) {
    std::mt19937 rng(23);
    const bytes data = random_bytes(300, rng);
    bytes stored(rs_encoded_len(300, 8));
    rs_encode(data.data(), 300, 8, stored.data());
    stored.push_back(0);
    bytes out(300);
    EXPECT_EQ(rs_decode(stored.data(), stored.size(), 300, 8, out.data(), nullptr), -1);
    EXPECT_EQ(rs_decode(stored.data(), stored.size() - 2, 300, 8, out.data(), nullptr), -1);
    EXPECT_EQ(rs_decode(stored.data(), 0, 0, 8, out.data(), nullptr), 0);
    EXPECT_EQ(rs_decode(stored.data(), 1, 0, 8, out.data(), nullptr), -1);
    EXPECT_EQ(rs_decode(stored.data(), 300, 300, 7, out.data(), nullptr), -1);
    // a stored length that wraps for a hostile data length is not accepted
    EXPECT_EQ(rs_decode(stored.data(), 0, UINT64_MAX, 8, out.data(), nullptr), -1);

    // n = 0 passes data through and insists on equal lengths
    int fixed = 5;
    EXPECT_EQ(rs_decode(data.data(), 300, 300, 0, out.data(), &fixed), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(fixed, 0);
    EXPECT_EQ(rs_decode(data.data(), 299, 300, 0, out.data(), nullptr), -1);
}

}  // namespace
