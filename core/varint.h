// SPDX-License-Identifier: BSD-2-Clause
// The integers of the trailer's sections (the index's columns, the
// metadata records): base 128, seven bits a byte from the lowest up, the
// high bit set on every byte but the last; signed values zigzagged first,
// so that small negative numbers stay short.
#pragma once

#include <cstdint>
#include <vector>

inline void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

inline uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

// Reads one integer at p, moving p past it.  One that runs past end, or
// past 64 bits, clears *ok and reads as 0.
inline uint64_t read_varint(const uint8_t*& p, const uint8_t* end, bool* ok) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p == end) break;
        const uint8_t b = *p++;
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    *ok = false;
    return 0;
}
