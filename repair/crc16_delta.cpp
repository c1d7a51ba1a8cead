// SPDX-License-Identifier: BSD-2-Clause
// CRC-16 changes from flipped bits: products of remainders modulo
// x^16 + x^12 + x^5 + 1, shift-and-add (16 steps; a handful per candidate).
#include "repair/crc16_delta.h"

#include <cstddef>

namespace {
constexpr uint32_t kPoly = 0x11021;  // with its x^16 term

uint16_t times_x(uint16_t a) {
    uint32_t v = uint32_t(a) << 1;
    if (v & 0x10000) v ^= kPoly;
    return uint16_t(v);
}
}  // namespace

uint16_t crc16_delta_mul(uint16_t a, uint16_t b) {
    // Horner over b's bits, most significant first: r = r x + b_i a.
    uint16_t r = 0;
    for (int i = 15; i >= 0; i--) {
        r = times_x(r);
        if ((b >> i) & 1) r ^= a;
    }
    return r;
}

uint16_t crc16_delta_xpow(uint64_t k) {
    uint16_t result = 1, base = 2;  // x^0, x^1
    for (; k; k >>= 1) {
        if (k & 1) result = crc16_delta_mul(result, base);
        base = crc16_delta_mul(base, base);
    }
    return result;
}

void crc16_delta_table::build(uint64_t piece_bytes) {
    if (bits == 8 * piece_bytes && !at.empty()) return;
    bits = 8 * piece_bytes;
    at.assign(size_t(bits), 0);
    uint16_t v = crc16_delta_xpow(16);
    for (uint64_t i = bits; i-- > 0;) {
        at[size_t(i)] = v;
        v = times_x(v);
    }
}
