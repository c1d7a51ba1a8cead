// SPDX-License-Identifier: BSD-2-Clause
// What the BCH tests share about one block of a code: its sizes, bit flips
// counted as the codec counts positions (position 0 is the most significant
// bit of the first data byte), random error positions, and the checks every
// list decoder's candidates must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "bch/bch.h"

namespace bch_test {

using bytes = std::vector<uint8_t>;

// Parity bytes of a block, and the bits N of a block of d data bytes.
inline uint64_t P_of(const bch_poly* p) { return (p->parity_bits + 7u) / 8u; }
inline uint64_t N_of(const bch_poly* p, uint64_t d) { return 8 * d + p->parity_bits; }

inline void flip(uint8_t* b, uint64_t pos) { b[pos / 8] ^= uint8_t(0x80u >> (pos % 8)); }
inline void flip(bytes& b, uint64_t pos) { flip(b.data(), pos); }

// e distinct positions among the N bits of a block, ascending.
template <class Rng>
std::vector<uint64_t> pick_positions(uint64_t N, int e, Rng& rng) {
    std::set<uint64_t> s;
    while (int(s.size()) < e) s.insert(rng() % N);
    return {s.begin(), s.end()};
}

// Hamming distance between the block cw and the codeword carrying data cand.
inline int distance_to_codeword(const bch_poly* p, const uint8_t* cw, const uint8_t* cand,
                                uint64_t d) {
    bytes enc(d + P_of(p));
    EXPECT_EQ(bch_encode_block(cand, d, p, enc.data()), 0);
    int dist = 0;
    for (uint64_t l = 0; l < N_of(p, d); l++) dist += ((enc[l / 8] ^ cw[l / 8]) >> (7 - l % 8)) & 1;
    return dist;
}

// No two of the count candidates of len bytes each in out are the same.
inline void expect_distinct(const bytes& out, int count, uint64_t len) {
    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++)
            EXPECT_NE(std::memcmp(out.data() + i * len, out.data() + j * len, len), 0)
                << "candidates " << i << " and " << j << " repeat";
}

}  // namespace bch_test
