// SPDX-License-Identifier: BSD-2-Clause
// CRC-16 of a blob that differs from a known one in a few bits.
//
// The blob CRC-16 (poly 0x1021, init 0xFFFF, no reflection, no final XOR)
// is affine in the message: crc(A xor D) = crc(A) xor crc0(D), where crc0 is
// the same register started at 0.  A single set bit with k message bits
// after it contributes x^(k + 16) mod the polynomial.  So a candidate that
// differs from the received block in a handful of known bit positions gets
// its CRC from one table look-up per position and one product, instead of a
// pass over the whole blob.
//
// Result convention of the repair layer: an int result is 0 for success and -1
// for failure, further outcomes named beside the function; the command entry
// points (repair_archive, repair_in_place) return a program exit status,
// ULVAR_EXIT_*.
#pragma once

#include <cstdint>
#include <vector>

// Product of two remainders modulo the CRC polynomial.
uint16_t crc16_delta_mul(uint16_t a, uint16_t b);
// x^k modulo the CRC polynomial.
uint16_t crc16_delta_xpow(uint64_t k);

// What flipping one bit of a d-byte piece does to the CRC-16 of a blob that
// holds the piece at some place: contribution(p) for bit p of the piece
// (bit 0 = most significant bit of its first byte), before the shift for
// the bytes that follow the piece in the blob.
struct crc16_delta_table {
    uint64_t bits = 0;
    std::vector<uint16_t> at;  // x^(16 + bits - 1 - p) mod the polynomial
    void build(uint64_t piece_bytes);
};

// The CRC-16 change from flipping the n piece bits at pos (positions at or
// beyond the piece are ignored: they lie outside the blob), for a piece
// followed by `after` = crc16_delta_xpow(8 * bytes after the piece).
inline uint16_t crc16_delta_of(const crc16_delta_table& tab, uint16_t after,
                               const uint64_t* pos, int n) {
    uint16_t v = 0;
    for (int i = 0; i < n; i++)
        if (pos[i] < tab.bits) v ^= tab.at[pos[i]];
    return crc16_delta_mul(v, after);
}
