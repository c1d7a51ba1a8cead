// SPDX-License-Identifier: BSD-2-Clause
// SHA-256 as in FIPS 180-4.
//
// The work is one compression function over 64-byte blocks; everything else
// (buffering of partial blocks, padding, the length trailer) is shared.  Two
// compression functions exist:
//   - a portable one, the textbook rounds unrolled by eight with a rolling
//     16-word schedule;
//   - one built on the x86 SHA extensions (sha256rnds2 does two rounds,
//     sha256msg1/msg2 extend the schedule four words at a time), compiled
//     with a target attribute so the rest of the build needs no flags.
// The SHA extensions are used only when CPUID reports them and they
// reproduce the portable digest of a fixed message, checked once.

#include "core/sha256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ULVAR_SHA256_HAVE_X86 1
#else
#define ULVAR_SHA256_HAVE_X86 0
#endif

namespace {

alignas(16) constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using compress_fn = void (*)(uint32_t* state, const uint8_t* blocks,
                             size_t nblocks);

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
           (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline uint32_t big_sigma0(uint32_t a) {
    return rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
}
inline uint32_t big_sigma1(uint32_t e) {
    return rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
}
inline uint32_t small_sigma0(uint32_t x) {
    return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
}
inline uint32_t small_sigma1(uint32_t x) {
    return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}

// One round with the eight working variables passed in rotated order, so
// that no variable is ever moved: after the round, d holds the new e and h
// the new a, and the next round is called with the names shifted by one.
// Ch and Maj are written in their forms with one operation less:
//   Ch(e,f,g)  = g ^ (e & (f ^ g))
//   Maj(a,b,c) = b ^ ((a ^ b) & (b ^ c))
#define ULVAR_SHA256_ROUND(a, b, c, d, e, f, g, h, i, wi)                  \
    do {                                                                   \
        uint32_t t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + K[i] + wi; \
        d += t1;                                                           \
        h = t1 + big_sigma0(a) + (b ^ ((a ^ b) & (b ^ c)));                \
    } while (0)

// Schedule word i >= 16 in the 16-word ring: it replaces word i - 16 once
// round i - 16 has used it.
#define ULVAR_SHA256_W(i)                                              \
    (w[(i) & 15] += small_sigma1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + \
                    small_sigma0(w[((i) - 15) & 15]))

void compress_portable(uint32_t* state, const uint8_t* blocks,
                       size_t nblocks) {
    for (; nblocks; --nblocks, blocks += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 16; i += 8) {
            ULVAR_SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0, w[i + 0]);
            ULVAR_SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1, w[i + 1]);
            ULVAR_SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2, w[i + 2]);
            ULVAR_SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3, w[i + 3]);
            ULVAR_SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4, w[i + 4]);
            ULVAR_SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5, w[i + 5]);
            ULVAR_SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6, w[i + 6]);
            ULVAR_SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7, w[i + 7]);
        }
        for (int i = 16; i < 64; i += 8) {
            ULVAR_SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0, ULVAR_SHA256_W(i + 0));
            ULVAR_SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1, ULVAR_SHA256_W(i + 1));
            ULVAR_SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2, ULVAR_SHA256_W(i + 2));
            ULVAR_SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3, ULVAR_SHA256_W(i + 3));
            ULVAR_SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4, ULVAR_SHA256_W(i + 4));
            ULVAR_SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5, ULVAR_SHA256_W(i + 5));
            ULVAR_SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6, ULVAR_SHA256_W(i + 6));
            ULVAR_SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7, ULVAR_SHA256_W(i + 7));
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef ULVAR_SHA256_W
#undef ULVAR_SHA256_ROUND

#if ULVAR_SHA256_HAVE_X86
// The SHA extensions keep the state as two vectors, ABEF and CDGH (high
// word first), instead of the eight words in order; the shuffles at entry
// and exit convert between the two layouts.  Each sha256rnds2 performs two
// rounds with the two low words of its message operand.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_shani(
    uint32_t* state, const uint8_t* blocks, size_t nblocks) {
    const __m128i bswap =
        _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);       // CDAB
    s1 = _mm_shuffle_epi32(s1, 0x1B);         // EFGH
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8); // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);      // CDGH

    for (; nblocks; --nblocks, blocks += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                bswap);
        // Sixteen groups of four rounds; group g uses words 4g..4g+3 and,
        // while the schedule is still needed, computes words 4g+16..4g+19:
        //   W[i+4] = msg2(msg1(W[i], W[i+1]) + (W[i+2]:W[i+3] >> 4 bytes),
        //                 W[i+3])
        // which replaces W[i] in its slot of the four-vector ring.
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i msg = _mm_add_epi32(
                w[g & 3],
                _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
            s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E));
            if (g < 12) {
                __m128i x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                x = _mm_add_epi32(
                    x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                w[g & 3] = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
            }
        }
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }

    tmp = _mm_shuffle_epi32(s0, 0x1B);       // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);        // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);     // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);        // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

// Asks CPUID itself: not every compiler's __builtin_cpu_supports knows the
// "sha" feature.  SHA: leaf 7 EBX bit 29; SSSE3 and SSE4.1: leaf 1 ECX
// bits 9 and 19.
bool cpu_has_shani() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b >> 29) & 1;
    return sha && ssse3 && sse41;
}
#endif

// Known answer for the SHA-NI path: two blocks of a fixed pattern must give
// the same state as the portable rounds.
bool shani_agrees() {
#if ULVAR_SHA256_HAVE_X86
    if (!cpu_has_shani()) return false;
    uint8_t msg[128];
    for (int i = 0; i < 128; ++i) msg[i] = uint8_t(i * 37 + 11);
    uint32_t a[8], b[8];
    std::memcpy(a, H0, sizeof a);
    std::memcpy(b, H0, sizeof b);
    compress_portable(a, msg, 2);
    compress_shani(b, msg, 2);
    return std::memcmp(a, b, sizeof a) == 0;
#else
    return false;
#endif
}

// Atomic because hashing may run on a worker thread; a race only repeats
// the same harmless probe.
std::atomic<int> shani_state{-1};  // -1 unknown, 0 unavailable, 1 available
std::atomic<compress_fn> active{nullptr};

bool shani_ok() {
    if (shani_state < 0) shani_state = shani_agrees() ? 1 : 0;
    return shani_state == 1;
}

compress_fn compressor() {
    compress_fn fn = active.load(std::memory_order_relaxed);
    if (!fn) {
#if ULVAR_SHA256_HAVE_X86
        fn = shani_ok() ? compress_shani : compress_portable;
#else
        fn = compress_portable;
#endif
        active.store(fn, std::memory_order_relaxed);
    }
    return fn;
}

}  // namespace

int ulvar_sha256_shani_available() { return shani_ok() ? 1 : 0; }

int ulvar_sha256_select(ulvar_sha256_impl impl) {
    switch (impl) {
        case ULVAR_SHA256_AUTO:
            active = nullptr;
            return 0;
        case ULVAR_SHA256_PORTABLE:
            active = compress_portable;
            return 0;
        case ULVAR_SHA256_SHANI:
#if ULVAR_SHA256_HAVE_X86
            if (!shani_ok()) return -1;
            active = compress_shani;
            return 0;
#else
            return -1;
#endif
    }
    return -1;
}

void ulvar_sha256_init(ulvar_sha256_ctx* ctx) {
    std::memcpy(ctx->state, H0, sizeof ctx->state);
    ctx->bits = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
    ctx->fill = 0;
}

void ulvar_sha256_update(ulvar_sha256_ctx* ctx, const void* bytes,
                         uint64_t n) {
    if (n == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    compress_fn fn = compressor();
    if (ctx->fill) {
        uint64_t take = 64 - ctx->fill;
        if (take > n) take = n;
        std::memcpy(ctx->block + ctx->fill, p, size_t(take));
        ctx->fill += uint32_t(take);
        p += take;
        n -= take;
        if (ctx->fill < 64) return;
        fn(ctx->state, ctx->block, 1);
        ctx->bits += 512;
        ctx->fill = 0;
    }
    uint64_t whole = n / 64;
    if (whole) {
        fn(ctx->state, p, size_t(whole));
        ctx->bits += whole * 512;
        p += whole * 64;
        n -= whole * 64;
    }
    if (n) {
        std::memcpy(ctx->block, p, size_t(n));
        ctx->fill = uint32_t(n);
    }
}

void ulvar_sha256_final(ulvar_sha256_ctx* ctx, uint8_t* digest) {
    compress_fn fn = compressor();
    uint64_t total_bits = ctx->bits + uint64_t(ctx->fill) * 8;
    // Padding: 0x80, zeros, then the 64-bit big-endian length, which must
    // end a block; when fewer than 8 bytes remain after the 0x80 the
    // padding spills into a second block.
    uint8_t tail[128] = {};
    std::memcpy(tail, ctx->block, ctx->fill);
    tail[ctx->fill] = 0x80;
    size_t len = ctx->fill + 1 + 8 <= 64 ? 64 : 128;
    for (int i = 0; i < 8; ++i)
        tail[len - 1 - i] = uint8_t(total_bits >> (8 * i));
    fn(ctx->state, tail, len / 64);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = uint8_t(ctx->state[i] >> 24);
        digest[4 * i + 1] = uint8_t(ctx->state[i] >> 16);
        digest[4 * i + 2] = uint8_t(ctx->state[i] >> 8);
        digest[4 * i + 3] = uint8_t(ctx->state[i]);
    }
}

void ulvar_sha256(const void* bytes, uint64_t n, uint8_t* digest) {
    ulvar_sha256_ctx ctx;
    ulvar_sha256_init(&ctx);
    ulvar_sha256_update(&ctx, bytes, n);
    ulvar_sha256_final(&ctx, digest);
}
