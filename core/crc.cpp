// SPDX-License-Identifier: BSD-2-Clause
// The CRCs; see crc.h for the contracts.
//
// Both CRCs keep the one-table-per-byte form as their reference.  The fast
// forms process 16 bytes per step with 16 tables ("slicing by 16"): table
// k maps a byte to the CRC contribution of that byte followed by k zero
// bytes, so the 16 lookups of one step are independent and XOR together.
// For the reflected CRC-32 the register is XORed into the first 4 bytes;
// for the MSB-first CRC-16 into the first 2 bytes.

#include "core/crc.h"

#include <atomic>

#include <isa-l/crc.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ULVAR_CRC16_CLMUL 1
#endif

namespace {

uint32_t crc32_tab[16][256];
std::atomic<bool> crc32_ready{false};
uint16_t crc16_tab[16][256];
std::atomic<bool> crc16_ready{false};

void fill_crc32() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc32_tab[0][i] = c;
    }
    for (int t = 1; t < 16; ++t)
        for (int i = 0; i < 256; ++i) {
            uint32_t prev = crc32_tab[t - 1][i];
            crc32_tab[t][i] = (prev >> 8) ^ crc32_tab[0][prev & 0xFF];
        }
    crc32_ready = true;
}

void fill_crc16() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x8000) ? ((c << 1) ^ 0x1021) & 0xFFFF : (c << 1) & 0xFFFF;
        crc16_tab[0][i] = uint16_t(c);
    }
    for (int t = 1; t < 16; ++t)
        for (int i = 0; i < 256; ++i) {
            uint16_t prev = crc16_tab[t - 1][i];
            crc16_tab[t][i] =
                uint16_t((prev << 8) ^ crc16_tab[0][(prev >> 8) & 0xFF]);
        }
    crc16_ready = true;
}

}  // namespace

// The tables are filled once, by whichever thread comes first; the others
// wait for it (function-local statics are initialised exactly once).
void crc32_init() {
    if (crc32_ready) return;
    static const bool filled = (fill_crc32(), true);
    (void)filled;
}

void crc16_init() {
    if (crc16_ready) return;
    static const bool filled = (fill_crc16(), true);
    (void)filled;
}

uint32_t crc32_of_bytewise(const void* bytes, uint64_t n) {
    crc32_init();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint64_t i = 0; i < n; ++i)
        crc = (crc >> 8) ^ crc32_tab[0][(crc ^ p[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

uint16_t crc16_of_bytewise(const void* bytes, uint64_t n) {
    crc16_init();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = 0xFFFF;
    for (uint64_t i = 0; i < n; ++i)
        crc = ((crc << 8) ^ crc16_tab[0][((crc >> 8) ^ p[i]) & 0xFF]) & 0xFFFF;
    return uint16_t(crc);
}

uint32_t crc32c_update(uint32_t running, const void* bytes, uint64_t n) {
    // ISA-L works on the register without the final inversion and takes an
    // int length, so long inputs go in pieces.
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint32_t reg = ~running;
    while (n > 0) {
        const int piece = n > (1u << 30) ? (1 << 30) : int(n);
        reg = crc32_iscsi(const_cast<unsigned char*>(p), piece, reg);
        p += piece;
        n -= uint64_t(piece);
    }
    return ~reg;
}

uint32_t crc32c_of(const void* bytes, uint64_t n) { return crc32c_update(0, bytes, n); }

uint32_t crc32_of(const void* bytes, uint64_t n) {
    crc32_init();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    while (n >= 16) {
        uint32_t x = crc ^ (uint32_t(p[0]) | (uint32_t(p[1]) << 8) |
                            (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
        crc = crc32_tab[15][x & 0xFF] ^ crc32_tab[14][(x >> 8) & 0xFF] ^
              crc32_tab[13][(x >> 16) & 0xFF] ^ crc32_tab[12][x >> 24];
        for (int i = 4; i < 16; ++i) crc ^= crc32_tab[15 - i][p[i]];
        p += 16;
        n -= 16;
    }
    while (n--) crc = (crc >> 8) ^ crc32_tab[0][(crc ^ *p++) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

#if ULVAR_CRC16_CLMUL
namespace {

// x^e mod the CRC-16 generator x^16 + x^12 + x^5 + 1.
uint32_t crc16_x_pow_mod(int e) {
    uint32_t r = 1;
    for (int i = 0; i < e; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x11021;
    }
    return r;
}


// Register after 16 * blocks bytes (blocks >= 4) from running, by
// carry-less folding: the bytes are one polynomial, most significant bit
// first, and the running value enters as a change of its first 16 bits.
// Folding a 128-bit remainder X over the block d bits further on uses
// X * x^d = X_hi * x^(d+64) + X_lo * x^d, each power replaced by its
// residue, which keeps the sum congruent to the bytes read so far.  Four
// remainders run 512 bits apart (the products of one do not wait for the
// other three) and are folded into one at the end.  Those last 128 bits go
// through the table once, which multiplies by x^16 and reduces, as the byte
// loop does.
__attribute__((target("pclmul,ssse3"))) uint32_t crc16_fold(uint32_t running,
                                                             const uint8_t* p,
                                                             uint64_t blocks) {
    static const __m128i k128 = _mm_set_epi64x(static_cast<long long>(crc16_x_pow_mod(192)),
                                               static_cast<long long>(crc16_x_pow_mod(128)));
    static const __m128i k512 = _mm_set_epi64x(static_cast<long long>(crc16_x_pow_mod(576)),
                                               static_cast<long long>(crc16_x_pow_mod(512)));
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#define load(i)                                                                        \
    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (i))), reverse)
#define fold(x, k, next)                                                          \
    _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11),                 \
                                _mm_clmulepi64_si128(x, k, 0x00)),                \
                  next)
    __m128i x0 = _mm_xor_si128(load(0), _mm_set_epi64x(static_cast<long long>(uint64_t(running) << 48), 0));
    __m128i x1 = load(1), x2 = load(2), x3 = load(3);
    uint64_t i = 4;
    for (; i + 4 <= blocks; i += 4) {
        x0 = fold(x0, k512, load(i));
        x1 = fold(x1, k512, load(i + 1));
        x2 = fold(x2, k512, load(i + 2));
        x3 = fold(x3, k512, load(i + 3));
    }
    __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
    for (; i < blocks; ++i) x = fold(x, k128, load(i));
#undef fold
#undef load
    alignas(16) uint8_t rem[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rem), _mm_shuffle_epi8(x, reverse));
    uint32_t c = crc16_tab[15][rem[0]] ^ crc16_tab[14][rem[1]];
    for (int i = 2; i < 16; ++i) c ^= crc16_tab[15 - i][rem[i]];
    return c;
}

// The byte-at-a-time register from running over n bytes: the reference
// the fold is checked against.
uint32_t crc16_bytewise_from(uint32_t running, const uint8_t* p, uint64_t n) {
    while (n--) running = ((running << 8) ^ crc16_tab[0][((running >> 8) ^ *p++) & 0xFF]) & 0xFFFF;
    return running;
}

// The fold is trusted only once it reproduces the byte-at-a-time register
// on a known input that takes every way through it: the four lanes for
// more than one round, the single folds after them, and a running value
// other than the initial one.
bool crc16_fold_agrees() {
    uint8_t in[16 * 11 + 7];
    for (size_t i = 0; i < sizeof in; ++i) in[i] = uint8_t(i * 167 + 13);
    if (crc16_fold(0xFFFF, in, 11) != crc16_bytewise_from(0xFFFF, in, 16 * 11)) return false;
    const uint32_t mid = crc16_bytewise_from(0xFFFF, in, 7);
    return crc16_fold(mid, in + 7, 11) == crc16_bytewise_from(mid, in + 7, 16 * 11);
}

// Decided once, before the first use: the CPU has PCLMUL (and SSSE3 for the
// byte reversal) and the fold passes its check.
bool crc16_fold_usable() {
    static const bool usable = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        if (!(c & bit_PCLMUL) || !(c & bit_SSSE3)) return false;
        crc16_init();
        return crc16_fold_agrees();
    }();
    return usable;
}

}  // namespace
#endif

namespace {
// Whether CRC-16 may fold (tests and benchmarks switch it off to run the
// table loop on every length).  Atomic because create computes CRC-16 on
// its checksum thread too.
std::atomic<bool> crc16_fold_allowed{true};
}  // namespace

int crc16_set_fold(int allowed) { return crc16_fold_allowed.exchange(allowed != 0) ? 1 : 0; }

int crc16_fold_active() {
#if ULVAR_CRC16_CLMUL
    return crc16_fold_allowed.load(std::memory_order_relaxed) && crc16_fold_usable() ? 1 : 0;
#else
    return 0;
#endif
}

uint16_t crc16_of(const void* bytes, uint64_t n) { return crc16_update(0xFFFF, bytes, n); }

uint16_t crc16_update(uint16_t running, const void* bytes, uint64_t n) {
    crc16_init();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = running;
#if ULVAR_CRC16_CLMUL
    if (n >= 64 && crc16_fold_active()) {
        const uint64_t blocks = n / 16;
        crc = crc16_fold(crc, p, blocks);
        p += 16 * blocks;
        n -= 16 * blocks;
    }
#endif
    while (n >= 16) {
        uint32_t c = crc16_tab[15][(crc >> 8) ^ p[0]] ^
                     crc16_tab[14][(crc & 0xFF) ^ p[1]];
        for (int i = 2; i < 16; ++i) c ^= crc16_tab[15 - i][p[i]];
        crc = c;
        p += 16;
        n -= 16;
    }
    while (n--) crc = ((crc << 8) ^ crc16_tab[0][((crc >> 8) ^ *p++) & 0xFF]) & 0xFFFF;
    return uint16_t(crc);
}

namespace {

// a * b modulo the CRC-16 polynomial x^16 + x^12 + x^5 + 1, both as the
// register holds them (bit 15 = x^15).
uint16_t crc16_mulmod(uint16_t a, uint16_t b) {
    uint32_t r = 0;
    for (int i = 15; i >= 0; --i) {
        r = (r & 0x8000) ? ((r << 1) ^ 0x1021) & 0xFFFF : (r << 1) & 0xFFFF;
        if ((b >> i) & 1) r ^= a;
    }
    return uint16_t(r);
}

}  // namespace

uint16_t crc16_combine(uint16_t crc_a, uint16_t crc_b0, uint64_t len_b) {
    // The register after len_b more bytes is linear in where it started:
    // crc_a moved on by len_b zero bytes (times x^(8 len_b)), plus what
    // the bytes alone give from 0.
    uint16_t shift = 1, base = 0x0100;  // x^0, x^8
    for (uint64_t n = len_b; n; n >>= 1) {
        if (n & 1) shift = crc16_mulmod(shift, base);
        base = crc16_mulmod(base, base);
    }
    return uint16_t(crc16_mulmod(crc_a, shift) ^ crc_b0);
}
