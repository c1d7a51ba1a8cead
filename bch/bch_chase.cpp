// SPDX-License-Identifier: BSD-2-Clause
// Candidate decoding, suspect positions and the Chase decoders.
//
// Design note.
//
// Candidate decoding and suspects rest on find_errors_in: Berlekamp-Massey
// over the 2t syndromes accepting any locator degree up to 32, and whatever
// roots the Chien search finds inside the shortened block.  Beyond t those
// roots are not a correction, but they point at bits that are probably
// wrong; flipping them and searching again, or flipping one neighbour and
// running the standard decoder, turns a failed block into a short list of
// codewords for the caller's checksums to judge.
//
// The Chase decoders try test patterns (one or two flipped bits) and decode
// each algebraically.  The full Chase-1 scan of an id-80 block is about
// 4.19 million trials, so the trial is the hot path:
//
//   syndromes   S'_j = S_j + alpha^(j (N-1-p)).  Only odd j are updated, by
//               walking the exponent down j per position; the even ones
//               follow from S_2j = S_j^2 (the pattern is binary), and a
//               squaring is two 2048-entry look-ups because squaring is
//               linear over GF(2).
//   locator     Berlekamp-Massey, without inversions (the locator comes out
//               scaled by a nonzero constant, which making it monic undoes)
//               and skipping the odd steps, whose discrepancy is zero for
//               binary syndromes.  L never shrinks, so the run stops as soon
//               as L exceeds t.  L and the monic locator are the textbook
//               algorithm's.
//   splitting   M has L distinct roots in GF(2^m) iff M divides
//               x^(2^m) - x, i.e. iff R = x^(2^m) + x mod M is zero.  When R
//               is not zero, gcd(M, R) divides R, of degree below L, so the
//               gcd test could never pass: R = 0 alone decides it and the
//               gcd is not computed.  The m squarings use the rows
//               x^(2i) mod M for 2i >= L, built once per trial: a squared
//               polynomial has only even exponents.  Degree 2 skips the
//               test: the closed form below decides it.
//   roots       degree 1 and 2 in closed form; from degree 3 on, only for
//               the locators that split, by Berlekamp's trace algorithm
//               on the powers x^(2^i) mod M the test left behind, stopping
//               at the first root outside the block (see roots_by_trace).
//
// Field products: with PCLMULQDQ a product is one carry-less multiply of
// the two m-bit elements and a reduction of its top m - 1 bits through two
// 2048-entry tables; sums of products are accumulated unreduced and
// reduced once (reduction is linear).  This avoids the 16 MiB log/antilog
// tables of the big fields in the hot loop.  Without the instruction (or if
// it fails its self-check against the shift-and-add product) the fields
// up to m = 19 use the log and antilog tables, and the bigger ones the same
// carry-less product computed four bits at a time.  All methods give the
// same field products.
//
// Chase-2 uses the same trial with two flipped bits; its anchor phase keeps
// the anchor's contribution fixed and walks the second bit incrementally.
#include "bch/bch_chase.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__x86_64__)
#define ULVAR_CHASE_CLMUL 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

bch_chase_clock_fn g_clock = bch_now;

constexpr int MAX_LOCATOR = 32;  // the largest locator degree searched for

struct ctx_deleter {
    void operator()(bch_ctx* c) const { bch_ctx_free(c); }
};
using ctx_ptr = std::unique_ptr<bch_ctx, ctx_deleter>;

// Buffers whose failed allocation is a result (-1, or stop and keep what
// was found), not the end of the process.  They come from malloc: the
// program's new-handler would end the process instead of letting the search
// report the failure, so nothing here allocates through new.
using byte_buffer = std::unique_ptr<uint8_t[], bch_free_deleter>;

byte_buffer try_bytes(uint64_t n) {
    if (n > SIZE_MAX) return nullptr;
    return byte_buffer(static_cast<uint8_t*>(std::malloc(n ? size_t(n) : 1)));
}

inline void flip_bit(uint8_t* block, uint64_t pos) {
    block[pos >> 3] ^= uint8_t(0x80u >> (pos & 7));
}

uint64_t parity_bytes(const bch_poly* poly) {
    return (uint64_t(poly->parity_bits) + 7) / 8;
}

bool remainder_is_zero(const uint8_t* block, uint64_t d, const bch_ctx* ctx) {
    uint8_t reg[BCH_MAX_PARITY_BYTES + 8];
    rem_of_codeword(block, d, block + d, ctx, reg);
    for (int i = 0; i < ctx->parity_bytes; i++)
        if (reg[i]) return false;
    return true;
}

// True when the len bytes at cand equal one of the count candidates at out.
bool already_listed(const uint8_t* out, int count, const uint8_t* cand,
                    uint64_t len) {
    for (int i = 0; i < count; i++)
        if (std::memcmp(out + uint64_t(i) * len, cand, len) == 0) return true;
    return false;
}

bool contains(const uint64_t* list, int n, uint64_t v) {
    for (int i = 0; i < n; i++)
        if (list[i] == v) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Field arithmetic for the trials.

// Reduction of a polynomial over GF(2) of degree up to 63 modulo prim (the
// slow form used only to build tables and to check the fast product).
uint32_t reduce_slow(uint64_t v, uint32_t prim, int m) {
    for (int bit = 63; bit >= m; bit--)
        if ((v >> bit) & 1) v ^= uint64_t(prim) << (bit - m);
    return uint32_t(v);
}

uint64_t spread_bits(uint32_t x) {  // bit i -> bit 2i: the square over GF(2)
    uint64_t r = 0;
    for (int i = 0; i < 32; i++)
        if ((x >> i) & 1) r |= uint64_t(1) << (2 * i);
    return r;
}

// Tables of one field shared by both product methods.  A product of two
// m-bit elements has at most 2m - 1 <= 43 bits; its part above bit m - 1
// (at most 21 bits) is reduced by two look-ups of 11 bits each:
//
//   c = low (m bits) | h << m,  h = h_lo (11 bits) | h_hi << 11
//   c mod p = low ^ red_lo[h_lo] ^ red_hi[h_hi]
struct field {
    int m = 0;
    uint32_t n = 0;
    uint32_t prim = 0;
    const uint32_t* exp = nullptr;
    const uint32_t* log = nullptr;
    std::array<uint32_t, 2048> red_lo{}, red_hi{};
    std::array<uint32_t, 2048> sq_lo{}, sq_hi{};  // squares of 11-bit halves
    // y^2 + y = c: the map is linear over GF(2) with kernel {0, 1}; its
    // image (the elements of trace 0) in a basis by highest bit, with a
    // preimage of each basis element.
    std::array<uint32_t, 32> q_img{}, q_pre{};

    void build(const gf_tables* gf) {
        exp = gf->exp;
        log = gf->log;
        if (m == gf->m) return;
        m = gf->m;
        n = gf->n;
        prim = uint32_t(gf->prim);
        for (uint32_t x = 0; x < 2048; x++) {
            red_lo[x] = reduce_slow(uint64_t(x) << m, prim, m);
            red_hi[x] = reduce_slow(uint64_t(x) << (m + 11), prim, m);
            sq_lo[x] = reduce_slow(spread_bits(x), prim, m);
            sq_hi[x] = reduce_slow(spread_bits(x) << 22, prim, m);
        }
        q_img.fill(0);
        q_pre.fill(0);
        for (int i = 0; i < m; i++) {
            uint32_t v = square(1u << i) ^ (1u << i), pre = 1u << i;
            for (int b = m - 1; b >= 0 && v; b--) {
                if (!((v >> b) & 1)) continue;
                if (!q_img[b]) {
                    q_img[b] = v;
                    q_pre[b] = pre;
                    v = 0;
                } else {
                    v ^= q_img[b];
                    pre ^= q_pre[b];
                }
            }
        }
    }
    // A y with y^2 + y = c; false when there is none (c has trace 1).
    bool solve_quadratic(uint32_t c, uint32_t& y) const {
        y = 0;
        for (int b = m - 1; b >= 0 && c; b--) {
            if (!((c >> b) & 1)) continue;
            if (!q_img[b]) return false;
            c ^= q_img[b];
            y ^= q_pre[b];
        }
        return c == 0;
    }
    uint32_t reduce(uint64_t c) const {
        uint64_t h = c >> m;
        return uint32_t(c & n) ^ red_lo[h & 2047] ^ red_hi[(h >> 11) & 2047];
    }
    uint32_t square(uint32_t a) const { return sq_lo[a & 2047] ^ sq_hi[a >> 11]; }
    uint32_t inverse(uint32_t a) const {  // a != 0
        uint32_t l = log[a];
        return exp[l ? n - l : 0];
    }
    uint32_t alpha_pow(uint64_t e) const { return exp[e % n]; }
};

// One per thread, so that searches may run on several threads at once.
thread_local field g_field;

// a^-1 = a^(2^m - 2) = (a^(2^(m-1) - 1))^2 by Itoh-Tsujii: with
// b_k = a^(2^k - 1), b_2k = b_k^(2^k) b_k and b_(k+1) = b_k^2 a.  About m
// squarings (two small-table look-ups each) and 2 log2(m) products; in the
// big fields this beats the two random look-ups in the 16 MiB log and
// antilog tables, which miss the cache on every trial.
template <class Mul>
uint32_t itoh_tsujii_inverse(const Mul& mul, const field& f, uint32_t a) {
    const int k_total = f.m - 1;
    const int top = 31 - __builtin_clz(unsigned(k_total));
    uint32_t b = a;
    int k = 1;
    for (int bit = top - 1; bit >= 0; bit--) {
        uint32_t x = b;
        for (int i = 0; i < k; i++) x = f.square(x);
        b = mul.mul(x, b);
        k *= 2;
        if ((k_total >> bit) & 1) {
            b = mul.mul(f.square(b), a);
            k++;
        }
    }
    return f.square(b);
}

// Carry-less product in portable code, four bits of b per step, for the
// big fields on CPUs without the instruction: the products stay in
// registers instead of the cache-missing 4 to 16 MiB tables.
struct soft_mul {
    const field* f;
    uint64_t raw(uint32_t a, uint32_t b) const {
        uint64_t T[16];
        T[0] = 0;
        T[1] = a;
        for (int i = 2; i < 16; i += 2) {
            T[i] = T[i / 2] << 1;
            T[i + 1] = T[i] ^ a;
        }
        uint64_t r = 0;
        for (int sh = 0; sh < f->m; sh += 4) r ^= T[(b >> sh) & 15] << sh;
        return r;
    }
    uint32_t reduce(uint64_t c) const { return f->reduce(c); }
    uint32_t mul(uint32_t a, uint32_t b) const { return reduce(raw(a, b)); }
    uint32_t inverse(uint32_t a) const { return itoh_tsujii_inverse(*this, *f, a); }
};

// Product through the log and antilog tables; "unreduced" sums are already
// reduced here, so reduce() of them is the identity.
struct table_mul {
    const field* f;
    uint64_t raw(uint32_t a, uint32_t b) const {
        if (!a || !b) return 0;
        uint32_t s = f->log[a] + f->log[b];
        if (s >= f->n) s -= f->n;
        return f->exp[s];
    }
    uint32_t reduce(uint64_t c) const { return uint32_t(c); }
    uint32_t mul(uint32_t a, uint32_t b) const { return uint32_t(raw(a, b)); }
    uint32_t inverse(uint32_t a) const { return f->inverse(a); }
};

#ifdef ULVAR_CHASE_CLMUL
// The product is one PCLMULQDQ, written as inline assembly rather than its
// intrinsic: the intrinsic may only be called from code compiled for PCLMUL,
// which would be every engine function it inlines into (a target pragma
// over the engine, and clang applies none to template instantiations),
// while the instruction itself needs nothing but SSE2, which every x86-64
// has.  So the engine stays plain x86-64 code, the product inlines into
// it, and it runs only once use_clmul() found the CPU has the instruction.
struct clmul_mul {
    const field* f;
    uint64_t raw(uint32_t a, uint32_t b) const {
        // The instruction overwrites one operand: b's, since the loops
        // multiply a row by one fixed a, which so stays in its register.
        const __m128i x = _mm_cvtsi32_si128(int(a));
        __m128i p = _mm_cvtsi32_si128(int(b));
        __asm__("pclmulqdq $0, %1, %0" : "+x"(p) : "x"(x));
        return uint64_t(_mm_cvtsi128_si64(p));
    }
    uint32_t reduce(uint64_t c) const { return f->reduce(c); }
    uint32_t mul(uint32_t a, uint32_t b) const { return reduce(raw(a, b)); }
    uint32_t inverse(uint32_t a) const { return itoh_tsujii_inverse(*this, *f, a); }
};
#endif

// Rows x^(2^i) mod M, i = 0 .. m - 1, of a locator M.
using power_rows = uint32_t (*)[MAX_LOCATOR];

// The switches of the two carry-less paths (tests turn them off to run the
// references).  Atomic: searches on several threads read them.
std::atomic<bool> g_wide_allowed{true};
std::atomic<bool> g_clmul_allowed{true};

// rows[i] = x^i mod M for L <= i <= 2L - 2 (only the even i are used), M
// monic of degree L given by its low coefficients.
template <class Mul>
inline __attribute__((always_inline)) void locator_rows(const Mul& mul, const uint32_t* M, int L,
                                                        uint32_t (*rows)[MAX_LOCATOR]) {
    std::memcpy(rows[L], M, sizeof(uint32_t) * L);  // x^L = M - x^L
    for (int i = L + 1; i <= 2 * L - 2; i++) {
        uint32_t top = rows[i - 1][L - 1];
        rows[i][0] = mul.mul(top, M[0]);
        for (int j = 1; j < L; j++) rows[i][j] = rows[i - 1][j - 1] ^ mul.mul(top, M[j]);
    }
}

// The m modular squarings of the splitting test, one product at a time:
// starting from R, leaves R^(2^m) mod M in R and R^(2^i) mod M in pw[i],
// i = 0 .. m - 1, from the rows of locator_rows.  frobenius_wide is the
// same computation in vectors, and this one its reference.
template <class Mul>
inline __attribute__((always_inline)) void frobenius_scalar(const Mul& mul, const field& f, int L,
                                                            const uint32_t (*rows)[MAX_LOCATOR],
                                                            uint32_t* R, power_rows pw) {
    for (int step = 0; step < f.m; step++) {
        std::memcpy(pw[step], R, sizeof(uint32_t) * L);
        uint32_t sq[MAX_LOCATOR];
        for (int i = 0; i < L; i++) sq[i] = f.square(R[i]);
        uint64_t acc[MAX_LOCATOR];
        for (int j = 0; j < L; j++) acc[j] = (j & 1) ? 0 : sq[j / 2];
        for (int i = (L + 1) / 2; i < L; i++) {
            const uint32_t c = sq[i];
            const uint32_t* row = rows[2 * i];
            for (int j = 0; j < L; j++) acc[j] ^= mul.raw(c, row[j]);
        }
        for (int j = 0; j < L; j++) R[j] = mul.reduce(acc[j]);
    }
}

// Locator degrees from which the splitting test uses the wide products
// (below, the few products per step do not pay for moving the rows).
constexpr int WIDE_FROM = 6;

#ifdef ULVAR_CHASE_CLMUL
// The m modular squarings of the splitting test with the products on
// 512-bit carry-less multiplies: each row x^(2i) mod M (i >= L/2) sits in
// 64-bit lanes, eight per register, and one instruction multiplies four of
// them by the broadcast coefficient (the low or the high lane of each
// 128-bit half), so a step costs L / 2 * L / 4 instructions instead of
// L / 2 * L scalar products.  Squares and reductions stay scalar (the
// field's tables).  Leaves x^(2^m) mod M in R and the powers in pw, exactly
// as the scalar loop does.
__attribute__((target("avx512f,vpclmulqdq"))) void frobenius_wide(
    const field& f, int L, const uint32_t (*rows)[MAX_LOCATOR], uint32_t* R, power_rows pw) {
    const int W = (L + 7) / 8;  // registers per row
    __m512i rv[MAX_LOCATOR][MAX_LOCATOR / 8];
    for (int i = (L + 1) / 2; i < L; i++) {
        alignas(64) uint64_t q[MAX_LOCATOR] = {};
        for (int j = 0; j < L; j++) q[j] = rows[2 * i][j];
        for (int w = 0; w < W; w++) rv[i][w] = _mm512_load_si512(q + 8 * w);
    }
    for (int step = 0; step < f.m; step++) {
        std::memcpy(pw[step], R, sizeof(uint32_t) * size_t(L));
        uint32_t sq[MAX_LOCATOR];
        for (int i = 0; i < L; i++) sq[i] = f.square(R[i]);
        __m512i even[MAX_LOCATOR / 8], odd[MAX_LOCATOR / 8];
        for (int w = 0; w < W; w++) even[w] = odd[w] = _mm512_setzero_si512();
        for (int i = (L + 1) / 2; i < L; i++) {
            const __m512i c = _mm512_set1_epi64(int64_t(sq[i]));
            for (int w = 0; w < W; w++) {
                even[w] = _mm512_xor_si512(even[w], _mm512_clmulepi64_epi128(c, rv[i][w], 0x00));
                odd[w] = _mm512_xor_si512(odd[w], _mm512_clmulepi64_epi128(c, rv[i][w], 0x10));
            }
        }
        alignas(64) uint64_t acc[MAX_LOCATOR];
        // Products are below 2^64: the low halves, interleaved, are lanes
        // j = 8w .. 8w + 7 in order.
        const __m512i lows = _mm512_set_epi64(14, 6, 12, 4, 10, 2, 8, 0);
        for (int w = 0; w < W; w++)
            _mm512_store_si512(acc + 8 * w, _mm512_permutex2var_epi64(even[w], lows, odd[w]));
        for (int j = 0; j < L; j++) {
            if (!(j & 1)) acc[j] ^= sq[j / 2];
            R[j] = f.reduce(acc[j]);
        }
    }
}

bool cpu_has_wide_clmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
}

// Whether frobenius_wide reproduces frobenius_scalar (portable products)
// over f: locators of degrees from WIDE_FROM to MAX_LOCATOR, so rows of one
// to four registers, full and partly filled, odd and even degrees, with
// coefficients spread over the field; every power and the result must be
// the same words.
bool wide_agrees(const field& f) {
    const soft_mul ref{&f};
    uint32_t seed = 0x9E3779B9u ^ uint32_t(f.m);
    for (int L : {WIDE_FROM, 8, 9, 17, 24, MAX_LOCATOR - 1, MAX_LOCATOR}) {
        uint32_t M[MAX_LOCATOR];
        for (int j = 0; j < L; j++) {
            seed = seed * 1664525u + 1013904223u;
            M[j] = (seed >> 7) & f.n;
        }
        uint32_t rows[2 * MAX_LOCATOR][MAX_LOCATOR] = {};
        locator_rows(ref, M, L, rows);
        uint32_t want[MAX_LOCATOR] = {}, got[MAX_LOCATOR] = {};
        want[1] = got[1] = 1;
        uint32_t want_pw[32][MAX_LOCATOR] = {}, got_pw[32][MAX_LOCATOR] = {};
        frobenius_scalar(ref, f, L, rows, want, want_pw);
        frobenius_wide(f, L, rows, got, got_pw);
        if (std::memcmp(want, got, sizeof want) != 0) return false;
        for (int i = 0; i < f.m; i++)
            if (std::memcmp(want_pw[i], got_pw[i], sizeof(uint32_t) * size_t(L)) != 0) return false;
    }
    return true;
}
#endif

// ---------------------------------------------------------------------------
// The search engine shared by Chase-1 and Chase-2.

struct chase_state {
    const uint8_t* cw = nullptr;
    uint64_t d = 0;
    uint64_t N = 0;
    int t = 0;
    bch_ctx* ctx = nullptr;
    const field* f = nullptr;
    const gf_tables* gf = nullptr;
    uint32_t S[2 * BCH_MAX_T + 1] = {};  // S[j] = S_j, 1-based
    uint8_t* work = nullptr;             // copy of cw for the codeword check
    uint8_t* out = nullptr;
    int limit = 0;
    int count = 0;
    double deadline = -1;
    chase_stats* st = nullptr;
    bool stop = false;  // limit reached or deadline passed
    bool wide = false;  // the splitting test may use 512-bit products

    uint32_t E(uint64_t j, uint64_t p) const {  // alpha^(j (N - 1 - p))
        return f->alpha_pow(j * (N - 1 - p));
    }
    // Checks the deadline (only when one is set); true when it has passed.
    bool past_deadline() {
        if (deadline < 0) return false;
        if (g_clock() > deadline) {
            st->timed_out = 1;
            stop = true;
            return true;
        }
        return false;
    }
};

template <class Mul>
struct engine {
    chase_state& s;
    Mul mul;

    // Pattern syndromes from the odd ones: Sp[2j] = Sp[j]^2.
    void complete_even(uint32_t* Sp) const {
        for (int j = 2; j <= 2 * s.t; j += 2) Sp[j] = s.f->square(Sp[j / 2]);
    }

    // Berlekamp-Massey without inversions over Sp[1..2t]; the monic locator
    // into M (M[L] = 1).  Returns L, or -1 when L exceeds t.
    int locator(const uint32_t* Sp, uint32_t* M) const {
        const int t = s.t;
        uint32_t lam[MAX_LOCATOR + 2] = {1};
        uint32_t B[MAX_LOCATOR + 2] = {1};
        uint32_t prev[MAX_LOCATOR + 2];
        int L = 0, k = 1;
        uint32_t b = 1;
        for (int i = 0; i < 2 * t; i++) {
            if (i & 1) {  // binary syndromes: this discrepancy is zero
                k++;
                continue;
            }
            uint64_t acc = 0;
            for (int j = 0; j <= L && j <= i; j++) acc ^= mul.raw(lam[j], Sp[i + 1 - j]);
            uint32_t delta = mul.reduce(acc);
            if (!delta) {
                k++;
                continue;
            }
            bool grow = 2 * L <= i;
            int newL = grow ? i + 1 - L : L;
            if (newL > t) return -1;
            if (grow) std::memcpy(prev, lam, sizeof(uint32_t) * (L + 1));
            for (int j = 0; j <= newL; j++) {
                uint64_t v = mul.raw(b, lam[j]);
                if (j >= k) v ^= mul.raw(delta, B[j - k]);
                lam[j] = mul.reduce(v);
            }
            if (grow) {
                std::memcpy(B, prev, sizeof(uint32_t) * (L + 1));
                std::fill(B + L + 1, B + MAX_LOCATOR + 2, 0u);
                b = delta;
                k = 1;
                L = newL;
            } else {
                k++;
            }
        }
        // A register longer than the locator's true degree cannot give L
        // roots; such a locator is refused before any root search.
        if (L > 0 && !lam[L]) return -1;
        uint32_t inv = mul.inverse(lam[L]);
        for (int j = 0; j < L; j++) M[j] = mul.mul(lam[j], inv);
        M[L] = 1;
        return L;
    }

    // True when the monic M of degree L >= 2 has L distinct roots in the
    // field: x^(2^m) = x modulo M.  LC is L when known at compile time (the
    // common degrees, so that the loops unroll and stay in registers), else
    // 0 and the run-time L serves.
    //
    // pw (room for m rows) receives x^(2^i) mod M for i = 0 .. m - 1, the
    // powers the root finder builds its traces from.
    template <int LC>
    bool splits_n(const uint32_t* M, int L_rt, power_rows pw) const {
        const int L = LC ? LC : L_rt;
        // rows[i] = x^i mod M for L <= i <= 2L - 2 (only even i are used).
        uint32_t rows[2 * MAX_LOCATOR][MAX_LOCATOR];
        locator_rows(mul, M, L, rows);
        uint32_t R[MAX_LOCATOR] = {};
        R[1] = 1;
#ifdef ULVAR_CHASE_CLMUL
        if constexpr (std::is_same_v<Mul, clmul_mul>) {
            if (L >= WIDE_FROM && s.wide) {
                frobenius_wide(*s.f, L, rows, R, pw);
                R[1] ^= 1;
                uint32_t any = 0;
                for (int j = 0; j < L; j++) any |= R[j];
                return any == 0;
            }
        }
#endif
        frobenius_scalar(mul, *s.f, L, rows, R, pw);
        R[1] ^= 1;
        uint32_t any = 0;
        for (int j = 0; j < L; j++) any |= R[j];
        return any == 0;
    }

    bool splits(const uint32_t* M, int L, power_rows pw) const {
        switch (L) {
        case 2: return splits_n<2>(M, L, pw);
        case 3: return splits_n<3>(M, L, pw);
        case 4: return splits_n<4>(M, L, pw);
        case 5: return splits_n<5>(M, L, pw);
        case 6: return splits_n<6>(M, L, pw);
        case 7: return splits_n<7>(M, L, pw);
        case 8: return splits_n<8>(M, L, pw);
        case 16: return splits_n<16>(M, L, pw);
        default: return splits_n<0>(M, L, pw);
        }
    }

    // True when the monic M of degree L has L distinct roots that are all
    // positions of the block; they go to pos, ascending.  Every locator
    // with L distinct roots in the field (and every one of degree <= 1) is
    // counted in st.split, whether its roots lie in the block or not.
    bool block_roots(const uint32_t* M, int L, uint64_t* pos, chase_stats& st) const {
        if (L <= 1) {
            st.split++;
            return L == 0 || bch_chien_search(s.gf, M, L, s.N, pos) == 1;
        }
        if (L == 2) {  // the closed form also tells whether it splits
            const int found = roots2(M, pos);
            if (found < 0) return false;
            st.split++;
            return found == 2;
        }
        uint32_t pw[32][MAX_LOCATOR];
        if (!splits(M, L, pw)) return false;
        st.split++;
        return roots_by_trace(M, L, pw, pos);
    }

    // Root finding for a monic M of degree L >= 3 known to have L distinct
    // roots in the field (Berlekamp's trace algorithm): every root r has
    // Tr(beta r) = 0 or 1, so gcd(g, Tr(beta x) mod g) splits a factor g
    // of M into the roots with trace 0 and those with trace 1; beta runs
    // through alpha^0 .. alpha^(m-1), a basis, which separates any two
    // distinct roots.  Tr(beta x) mod M = sum of beta^(2^i) x^(2^i) mod M
    // comes from the powers the splitting test left in pw, so a beta costs
    // m L products, and every factor of M reduces it further.  In a
    // shortened block most locators that split have roots outside it: the
    // first linear factor found outside the block ends the search.  Same
    // positions as the Chien search over the block (a test compares them).
    bool roots_by_trace(const uint32_t* M, int L, power_rows pw, uint64_t* pos) const {
        const field& f = *s.f;
        const int m = f.m;
        struct factor {
            int deg;
            uint32_t c[MAX_LOCATOR + 1];  // monic: c[deg] = 1
        };
        factor open[MAX_LOCATOR];  // factors of degree >= 2 not split yet
        int n_open = 1, found = 0;
        open[0].deg = L;
        std::memcpy(open[0].c, M, sizeof(uint32_t) * size_t(L + 1));
        // A linear factor x + r: r must name a position of the block.
        auto take = [&](uint32_t r) {
            if (!r) return false;
            const uint64_t e = (uint64_t(f.n) - f.log[r]) % f.n;  // r = alpha^-e
            if (e >= s.N) return false;
            pos[found++] = s.N - 1 - e;
            return true;
        };
        for (int k = 0; k < m && n_open > 0; k++) {
            uint64_t acc[MAX_LOCATOR] = {};
            uint32_t b = f.exp[k];
            for (int i = 0; i < m; i++) {
                for (int j = 0; j < L; j++) acc[j] ^= mul.raw(b, pw[i][j]);
                b = f.square(b);
            }
            uint32_t T[MAX_LOCATOR];
            for (int j = 0; j < L; j++) T[j] = mul.reduce(acc[j]);
            int n_next = 0;
            factor next[MAX_LOCATOR];
            for (int o = 0; o < n_open; o++) {
                const factor& g = open[o];
                factor h;
                gcd_with(g.c, g.deg, T, L - 1, h.c, h.deg);
                if (h.deg <= 0 || h.deg >= g.deg) {
                    next[n_next++] = g;
                    continue;
                }
                factor q;
                q.deg = g.deg - h.deg;
                divide_exact(g.c, g.deg, h.c, h.deg, q.c);
                for (const factor* part : {&h, &q}) {
                    if (part->deg == 1) {
                        if (!take(part->c[0])) return false;
                    } else {
                        next[n_next++] = *part;
                    }
                }
            }
            n_open = n_next;
            std::copy(next, next + n_next, open);
        }
        if (n_open > 0 || found != L) return false;  // not for a locator that splits
        std::sort(pos, pos + L);
        return true;
    }

    // a mod g in place (g monic of degree dg >= 1); *da drops below dg.
    void reduce_by(uint32_t* a, int& da, const uint32_t* g, int dg) const {
        for (int i = da; i >= dg; i--) {
            const uint32_t q = a[i];
            if (!q) continue;
            for (int j = 0; j < dg; j++) a[i - dg + j] ^= mul.mul(q, g[j]);
            a[i] = 0;
        }
        if (da >= dg) da = dg - 1;
        while (da >= 0 && !a[da]) da--;
    }

    // h = gcd(g, T mod g), monic (g monic of degree dg, T of degree <= dt);
    // dh = -1 when T is a multiple of g (then the gcd is g: no split).
    void gcd_with(const uint32_t* g, int dg, const uint32_t* T, int dt, uint32_t* h,
                  int& dh) const {
        uint32_t a[MAX_LOCATOR + 1], b[MAX_LOCATOR + 1];
        int da = dg, db = dt;
        std::memcpy(a, g, sizeof(uint32_t) * size_t(dg + 1));
        std::memcpy(b, T, sizeof(uint32_t) * size_t(dt + 1));
        while (db >= 0 && !b[db]) db--;
        reduce_by(b, db, a, da);
        if (db < 0) {
            dh = -1;
            return;
        }
        // a is monic; make b monic and reduce a by it, then swap.
        while (db >= 0) {
            const uint32_t inv = mul.inverse(b[db]);
            for (int j = 0; j < db; j++) b[j] = mul.mul(b[j], inv);
            b[db] = 1;
            if (db == 0) {
                da = 0;
                a[0] = 1;
                break;
            }
            reduce_by(a, da, b, db);
            std::swap(a, b);
            std::swap(da, db);
        }
        dh = da;
        std::memcpy(h, a, sizeof(uint32_t) * size_t(da + 1));
    }

    // q = g / h for monic h dividing the monic g.
    void divide_exact(const uint32_t* g, int dg, const uint32_t* h, int dh, uint32_t* q) const {
        uint32_t r[MAX_LOCATOR + 1];
        std::memcpy(r, g, sizeof(uint32_t) * size_t(dg + 1));
        for (int i = dg; i >= dh; i--) {
            const uint32_t c = r[i];
            q[i - dh] = c;
            if (!c) continue;
            for (int j = 0; j < dh; j++) r[i - dh + j] ^= mul.mul(c, h[j]);
            r[i] = 0;
        }
    }

    // x^2 + a x + b in closed form: x = a y turns it into y^2 + y = b / a^2,
    // whose solutions y0 and y0 + 1 give the roots a y0 and a y0 + a.  Same
    // positions as the Chien search (ascending, inside the block), for a
    // fraction of its cost in a long block.  Returns -1 when the quadratic
    // has no two distinct roots in the field (a = 0: a double root; b / a^2
    // of trace 1: none), which is what the splitting test would say, so
    // that test is not run for degree 2; else the roots inside the block.
    int roots2(const uint32_t* M, uint64_t* pos) const {
        const uint32_t a = M[1], b = M[0];
        if (!a) return -1;
        if (!b) return 0;  // roots 0 and a: 0 names no position
        const uint32_t ia = mul.inverse(a);
        uint32_t y;
        if (!s.f->solve_quadratic(mul.mul(b, mul.mul(ia, ia)), y)) return -1;
        const uint32_t x[2] = {mul.mul(a, y), mul.mul(a, y) ^ a};
        const uint64_t n = s.f->n;
        int found = 0;
        for (uint32_t r : x) {
            const uint64_t e = (n - s.f->log[r]) % n;  // r = alpha^-e
            if (e < s.N) pos[found++] = s.N - 1 - e;
        }
        if (found == 2 && pos[0] > pos[1]) std::swap(pos[0], pos[1]);
        return found;
    }

    // One test pattern: its syndromes Sp[1..2t] and its flipped positions.
    void trial(const uint32_t* Sp, const uint64_t* pat, int npat) {
        chase_stats& st = *s.st;
        st.trials++;
        uint32_t M[MAX_LOCATOR + 1];
        int L = locator(Sp, M);
        if (L < 0) return;
        uint64_t pos[MAX_LOCATOR];
        if (!block_roots(M, L, pos, st)) return;
        uint8_t* w = s.work;
        for (int i = 0; i < npat; i++) flip_bit(w, pat[i]);
        for (int i = 0; i < L; i++) flip_bit(w, pos[i]);
        bool ok = remainder_is_zero(w, s.d, s.ctx);
        if (ok) {
            st.codewords++;
            if (!already_listed(s.out, s.count, w, s.d)) {
                std::memcpy(s.out + uint64_t(s.count) * s.d, w, s.d);
                if (++s.count >= s.limit) s.stop = true;
            }
        }
        for (int i = 0; i < npat; i++) flip_bit(w, pat[i]);
        for (int i = 0; i < L; i++) flip_bit(w, pos[i]);
    }

    void pattern1(uint64_t p) {
        uint32_t Sp[2 * BCH_MAX_T + 1];
        for (int j = 1; j <= 2 * s.t; j += 2) Sp[j] = s.S[j] ^ s.E(j, p);
        complete_even(Sp);
        trial(Sp, &p, 1);
    }

    void pattern2(uint64_t p, uint64_t q) {
        uint32_t Sp[2 * BCH_MAX_T + 1];
        for (int j = 1; j <= 2 * s.t; j += 2) Sp[j] = s.S[j] ^ s.E(j, p) ^ s.E(j, q);
        complete_even(Sp);
        uint64_t pat[2] = {p, q};
        trial(Sp, pat, 2);
    }

    // Scans q = 0 .. N-1 with base syndromes base[odd j] (S, or S plus an
    // anchor's contribution), trying the pattern {fixed..., q} unless
    // skip(q).  The deadline is checked after every position that is a
    // multiple of 256.
    template <class Skip>
    void scan(const uint32_t* base, const uint64_t* fixed, int nfixed, Skip skip) {
        const field& f = *s.f;
        const int t = s.t;
        const uint64_t N = s.N;
        uint32_t e[2 * BCH_MAX_T + 1];  // exponents j (N - 1 - q) mod n
        for (int j = 1; j <= 2 * t; j += 2) e[j] = uint32_t((uint64_t(j) * (N - 1)) % f.n);
        uint32_t Sp[2 * BCH_MAX_T + 1];
        uint64_t pat[3];
        for (int i = 0; i < nfixed; i++) pat[i] = fixed[i];
        for (uint64_t q = 0; q < N; q++) {
            if (!skip(q)) {
                for (int j = 1; j <= 2 * t; j += 2) Sp[j] = base[j] ^ f.exp[e[j]];
                complete_even(Sp);
                pat[nfixed] = q;
                trial(Sp, pat, nfixed + 1);
                if (s.stop) return;
            }
            if ((q & 255) == 0 && s.past_deadline()) return;
            for (int j = 1; j <= 2 * t; j += 2) {
                uint32_t v = e[j] >= uint32_t(j) ? e[j] - uint32_t(j) : e[j] + f.n - uint32_t(j);
                e[j] = v;
            }
        }
    }
};

// In-range suspects, sorted without repeats, for "is q a suspect" while
// scanning positions in ascending order.
struct sorted_suspects {
    std::unique_ptr<uint64_t[], bch_free_deleter> v;
    size_t n = 0, at = 0;
    bool build(const uint64_t* sus, int count, uint64_t N) {
        v.reset(static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * (size_t(count) + 1))));
        if (!v) return false;
        for (int i = 0; i < count; i++)
            if (sus[i] < N) v[n++] = sus[i];
        std::sort(v.get(), v.get() + n);
        n = size_t(std::unique(v.get(), v.get() + n) - v.get());
        return true;
    }
    void rewind() { at = 0; }
    bool has(uint64_t q) {  // q must not decrease between calls
        while (at < n && v[at] < q) at++;
        return at < n && v[at] == q;
    }
};

#ifdef ULVAR_CHASE_CLMUL
bool cpu_has_clmul() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_PCLMUL) != 0;
}

// Whether the carry-less product reproduces the shift-and-add product (and
// inverses) over f on a spread of elements.
bool clmul_agrees(const field& f) {
    clmul_mul cm{&f};
    uint32_t a = 1, b = f.n;
    for (int i = 0; i < 64; i++) {
        if (cm.mul(a, b) != gf_mul_bitwise(a, b, int(f.prim), f.m)) return false;
        if (a && gf_mul_bitwise(cm.inverse(a), a, int(f.prim), f.m) != 1) return false;
        a = (a * 2654435761u + 12345u) & f.n;
        b = (b * 40503u + 977u) & f.n;
    }
    return true;
}

// A fast path's verdict per field degree m, decided before its first use
// over that field: 0 not yet checked, 1 it agrees with its reference, 2 it
// does not (or the CPU lacks it).  Searches on several threads may ask at
// once; each verdict is one atomic word, and two threads that both check
// first store the same answer.
using verdicts = std::atomic<uint8_t>[32];

bool verdict(verdicts& v, const field& f, bool (*check)(const field&)) {
    uint8_t k = v[f.m].load(std::memory_order_acquire);
    if (!k) {
        k = check(f) ? 1 : 2;
        v[f.m].store(k, std::memory_order_release);
    }
    return k == 1;
}

verdicts g_clmul_verdict{};
verdicts g_wide_verdict{};
#endif

// Whether the carry-less product may be used for f: allowed, the CPU has
// it and it reproduces the shift-and-add product.
bool use_clmul(const field& f) {
#ifdef ULVAR_CHASE_CLMUL
    if (!g_clmul_allowed.load(std::memory_order_relaxed)) return false;
    static const bool has = cpu_has_clmul();
    return has && verdict(g_clmul_verdict, f, clmul_agrees);
#else
    (void)f;
    return false;
#endif
}

// Whether the splitting test over f may use the 512-bit carry-less
// multiply: allowed, the CPU has it and it reproduces the scalar squarings.
// It serves only the carry-less product's engine.
bool use_wide(const field& f) {
#ifdef ULVAR_CHASE_CLMUL
    if (!g_wide_allowed.load(std::memory_order_relaxed)) return false;
    static const bool has = cpu_has_wide_clmul();
    return has && verdict(g_wide_verdict, f, wide_agrees);
#else
    (void)f;
    return false;
#endif
}

// Set-up shared by both decoders.  Returns 1 when the search should run
// (state filled), 0 when the block is not a Chase case, -1 on failure.
struct chase_setup_result {
    ctx_ptr ctx;
    byte_buffer work;
};

int chase_setup(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                const bch_poly* poly, chase_state& s, chase_setup_result& keep) {
    const uint64_t P = parity_bytes(poly);
    if (cw_len != d + P) return -1;
    {
        auto probe = try_bytes(d);
        if (!probe) return -1;
        if (bch_decode_block(cw, cw_len, d, poly, probe.get(), nullptr) == 0) return 0;
    }
    keep.ctx.reset(bch_ctx_new(poly));
    const gf_tables* gf = gf_tables_for(poly->m);
    if (!keep.ctx || !gf) return -1;
    int rc = compute_syndrome(cw, cw_len, d, poly->m, poly->t, poly->parity_bits,
                              keep.ctx.get(), gf, s.S + 1);
    if (rc < 0) return -1;
    if (rc == 1) return 0;
    keep.work = try_bytes(cw_len);
    if (!keep.work) return -1;
    std::memcpy(keep.work.get(), cw, cw_len);
    g_field.build(gf);
    s.cw = cw;
    s.d = d;
    s.N = 8 * d + poly->parity_bits;
    s.t = poly->t;
    s.ctx = keep.ctx.get();
    s.f = &g_field;
    s.gf = gf;
    s.work = keep.work.get();
    return 1;
}

template <class Mul>
int chase1_run(chase_state& s, const uint64_t* suspects, int n_suspects) {
    engine<Mul> eng{s, Mul{s.f}};
    for (int i = 0; i < n_suspects && !s.stop; i++) {
        uint64_t p = suspects[i];
        if (p >= s.N) continue;
        eng.pattern1(p);
        if (s.stop) break;
        s.past_deadline();
    }
    if (s.stop) return s.count;
    sorted_suspects ss;
    if (!ss.build(suspects, n_suspects, s.N)) return -1;
    eng.scan(s.S, nullptr, 0, [&](uint64_t q) { return ss.has(q); });
    return s.count;
}

template <class Mul>
int chase2_run(chase_state& s, const uint64_t* suspects, int n_suspects) {
    engine<Mul> eng{s, Mul{s.f}};
    const uint64_t N = s.N;
    for (int i = 0; i < n_suspects && !s.stop; i++) {
        if (suspects[i] >= N) continue;
        for (int j = i + 1; j < n_suspects; j++) {
            if (suspects[j] >= N) continue;
            eng.pattern2(suspects[i], suspects[j]);
            if (s.stop || s.past_deadline()) break;
        }
    }
    if (s.stop) return s.count;

    sorted_suspects ss;
    if (!ss.build(suspects, n_suspects, N)) return s.count;
    uint64_t anchors[BCH_CHASE2_ANCHORS];
    int n_anchors = 0;
    auto is_anchor = [&](uint64_t p) {
        return std::find(anchors, anchors + n_anchors, p) != anchors + n_anchors;
    };
    for (int i = 0; i < n_suspects && n_anchors < BCH_CHASE2_ANCHORS; i++)
        if (suspects[i] < N && !is_anchor(suspects[i])) anchors[n_anchors++] = suspects[i];
    // Then the first positions that are not anchors yet; q_end is the first
    // position this filling did not look at (0 when it did not run).
    uint64_t q_end = 0;
    for (uint64_t q = 0; n_anchors < BCH_CHASE2_ANCHORS && q < N; q_end = ++q)
        if (!is_anchor(q)) anchors[n_anchors++] = q;

    for (int ai = 0; ai < n_anchors; ai++) {
        const uint64_t a = anchors[ai];
        uint32_t base[2 * BCH_MAX_T + 1];
        for (int j = 1; j <= 2 * s.t; j += 2) base[j] = s.S[j] ^ s.E(j, a);
        ss.rewind();
        eng.scan(base, &a, 1, [&](uint64_t q) {
            if (q == a) return true;
            bool suspect = ss.has(q);
            return q < a && (q < q_end || suspect);
        });
        if (s.stop) break;
    }
    return s.count;
}

using chase_runner = int (*)(chase_state&, const uint64_t*, int);

int chase_entry(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                const bch_poly* poly, uint8_t* out, int cap, double deadline,
                const uint64_t* suspects, int n_suspects, chase_stats* stats,
                chase_runner table_run, chase_runner soft_run,
                chase_runner clmul_run) {
    chase_stats local{};
    chase_stats* st = stats ? stats : &local;
    *st = chase_stats{};
    if (!cw || !poly || !out) return -1;
    if (cw_len != d + parity_bytes(poly)) return -1;
    // Longer than a codeword of the field: positions would alias modulo n.
    if (d > bch_max_data(poly)) return -1;
    if (cap <= 0) return 0;
    chase_state s;
    chase_setup_result keep;
    int rc = chase_setup(cw, cw_len, d, poly, s, keep);
    if (rc <= 0) return rc;
    s.out = out;
    s.limit = std::min(cap, BCH_CHASE_MAX_CANDIDATES);
    s.deadline = deadline;
    s.st = st;
    s.wide = use_wide(*s.f);
    if (!suspects) n_suspects = 0;
    if (n_suspects < 0) n_suspects = 0;
    // Without the instruction, the log/antilog tables serve up to m = 19
    // (at most 2 MiB each, mostly cached); from m = 20 on (4 to 16 MiB)
    // their random look-ups miss the cache and computing the product wins
    // (measured: m 18 tables 2.4x faster, m 20 and 22 computing 1.5x and
    // 4x faster).
    chase_runner run = (clmul_run && use_clmul(*s.f)) ? clmul_run
                       : s.f->m >= 20                 ? soft_run
                                                      : table_run;
    int n = run(s, suspects, n_suspects);
    if (n < 0) return -1;
    st->candidates = n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Candidate decoding.

int bch_decode_block_candidates(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                                const bch_poly* poly, uint8_t* out, int cap) {
    if (cap <= 0) return 0;
    if (!cw || !poly || !out) return -1;
    const int limit = std::min(cap, BCH_MAX_CANDIDATES);
    if (cw_len != d + parity_bytes(poly)) return -1;
    const uint64_t N = 8 * d + poly->parity_bits;
    const int t = poly->t;

    uint64_t A[MAX_LOCATOR], B[MAX_LOCATOR];
    int nA = find_errors_in(cw, cw_len, d, poly, A);
    if (nA <= 0) return 0;

    int count = 0;
    int nB = -1;
    auto W = try_bytes(cw_len);
    if (W) {
        std::memcpy(W.get(), cw, cw_len);
        for (int i = 0; i < nA; i++) flip_bit(W.get(), A[i]);
        nB = find_errors_in(W.get(), cw_len, d, poly, B);
        if (nB >= 0 && nB <= t) {
            // U = A xor B as a set: the first pass's positions that the
            // second pass did not undo, then the second pass's new ones.
            // Flipping U in cw is flipping B in W.
            ctx_ptr ctx(bch_ctx_new(poly));
            if (!ctx) return 0;
            std::memcpy(W.get(), cw, cw_len);
            for (int i = 0; i < nA; i++)
                if (!contains(B, nB, A[i])) flip_bit(W.get(), A[i]);
            for (int i = 0; i < nB; i++)
                if (!contains(A, nA, B[i])) flip_bit(W.get(), B[i]);
            if (remainder_is_zero(W.get(), d, ctx.get())) {
                std::memcpy(out, W.get(), d);
                count = 1;
            }
        }
    }

    uint64_t F[2 * BCH_MAX_T + 2];
    int nF = 0;
    const int maxF = 2 * t + 2;
    if (nB >= 1) {
        for (int i = 0; i < nB && nF < maxF; i++) F[nF++] = B[i];
    } else {
        for (int i = 0; i < nA && nF < maxF; i++) {
            uint64_t p = A[i];
            if (p > 0) {
                F[nF++] = p - 1;
                if (nF < maxF && p + 1 < N) F[nF++] = p + 1;
            } else if (N > 1) {
                F[nF++] = 1;
            }
        }
    }
    // Remove repeats the way callers expect the order: a later copy of F[i]
    // is replaced by the current last entry, which is then looked at again.
    for (int i = 0; i < nF; i++) {
        int j = i + 1;
        while (j < nF) {
            if (F[j] == F[i]) {
                F[j] = F[nF - 1];
                nF--;
            } else {
                j++;
            }
        }
    }
    if (nF == 0 || count >= limit) return count;

    auto Y = try_bytes(cw_len);
    auto dec = try_bytes(d);
    if (!Y || !dec) return count;
    std::memcpy(Y.get(), cw, cw_len);
    for (int i = 0; i < nF && count < limit; i++) {
        flip_bit(Y.get(), F[i]);
        if (bch_decode_block(Y.get(), cw_len, d, poly, dec.get(), nullptr) == 0 &&
            !already_listed(out, count, dec.get(), d)) {
            std::memcpy(out + uint64_t(count) * d, dec.get(), d);
            count++;
        }
        flip_bit(Y.get(), F[i]);
    }
    return count;
}

int bch_decode_candidates(const uint8_t* enc, uint64_t enc_len,
                          uint64_t data_len, const bch_poly* poly,
                          uint8_t* out, int cap) {
    if (cap <= 0) return 0;
    if (!enc || !poly || !out) return -1;
    const int limit = std::min(cap, BCH_MAX_CANDIDATES);
    const uint64_t P = parity_bytes(poly);
    if (data_len == 0) {
        if (enc_len != P) return -1;
        return bch_decode_block_candidates(enc, enc_len, 0, poly, out, limit);
    }
    const uint64_t k = bch_max_data(poly);
    if (k == 0 || data_len > UINT64_MAX - (k - 1)) return 0;
    const uint64_t nblocks = (data_len + k - 1) / k;

    auto merged = try_bytes(data_len);
    auto ok = try_bytes(nblocks);  // 1 where the standard decoder succeeded
    if (!merged || !ok) return -1;
    std::memset(merged.get(), 0, data_len);
    std::memset(ok.get(), 0, nblocks);

    // Standard pass.  A block that fails keeps its stored, uncorrected data
    // bytes in the merged buffer; a block cut off by enc_len keeps zeros.
    bool any_failed = false;
    uint64_t e = 0;
    for (uint64_t i = 0; i < nblocks; i++) {
        const uint64_t o = i * k;
        const uint64_t di = std::min(k, data_len - o);
        const uint64_t si = di + P;
        if (e <= enc_len && si <= enc_len - e) {
            std::memcpy(merged.get() + o, enc + e, di);
            ok[i] = bch_decode_block(enc + e, si, di, poly, merged.get() + o, nullptr) == 0;
        }
        if (!ok[i]) any_failed = true;
        e += si;
    }

    auto block_cands = try_bytes(uint64_t(BCH_MAX_CANDIDATES) * std::min(k, data_len));
    if (!block_cands) return 0;
    int count = 0;
    e = 0;
    for (uint64_t i = 0; i < nblocks && count < limit; i++) {
        const uint64_t o = i * k;
        const uint64_t di = std::min(k, data_len - o);
        const uint64_t si = di + P;
        const uint64_t ei = e;
        e += si;
        if (ok[i] && any_failed) continue;
        if (ei > enc_len || si > enc_len - ei) continue;
        int nc = bch_decode_block_candidates(enc + ei, si, di, poly, block_cands.get(),
                                             BCH_MAX_CANDIDATES);
        for (int c = 0; c < nc && count < limit; c++) {
            uint8_t* slot = out + uint64_t(count) * data_len;
            std::memcpy(slot, merged.get(), data_len);
            std::memcpy(slot + o, block_cands.get() + uint64_t(c) * di, di);
            if (!already_listed(out, count, slot, data_len)) count++;
        }
    }
    return count;
}

int bch_suspect_positions(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                          const bch_poly* poly, uint64_t* out, int cap) {
    if (!out || !poly || cap <= 0 || !cw) return 0;
    uint64_t A[MAX_LOCATOR], B[MAX_LOCATOR];
    int nA = find_errors_in(cw, cw_len, d, poly, A);
    if (nA <= 0) return 0;
    int nB = 0;
    if (auto W = try_bytes(cw_len)) {
        std::memcpy(W.get(), cw, cw_len);
        for (int i = 0; i < nA; i++) flip_bit(W.get(), A[i]);
        nB = std::max(0, find_errors_in(W.get(), cw_len, d, poly, B));
    }
    const uint64_t N = 8 * d + poly->parity_bits;
    int count = 0;
    auto add = [&](uint64_t p) {
        if (count < cap && !contains(out, count, p)) out[count++] = p;
    };
    for (int i = 0; i < nA; i++) add(A[i]);
    for (int i = 0; i < nB; i++) add(B[i]);
    for (int i = 0; i < nA; i++) {
        uint64_t p = A[i];
        if (p > 0) {
            add(p - 1);
            if (p + 1 < N) add(p + 1);
        } else if (N > 1) {
            add(1);
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// Chase decoders.

int bch_chase1_block(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                     const bch_poly* poly, uint8_t* out, int cap,
                     double deadline, const uint64_t* suspects,
                     int n_suspects, chase_stats* stats) {
#ifdef ULVAR_CHASE_CLMUL
    chase_runner fast = chase1_run<clmul_mul>;
#else
    chase_runner fast = nullptr;
#endif
    return chase_entry(cw, cw_len, d, poly, out, cap, deadline, suspects,
                       n_suspects, stats, chase1_run<table_mul>, chase1_run<soft_mul>,
                       fast);
}

int bch_chase2_block(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                     const bch_poly* poly, uint8_t* out, int cap,
                     double deadline, const uint64_t* suspects,
                     int n_suspects, chase_stats* stats) {
#ifdef ULVAR_CHASE_CLMUL
    chase_runner fast = chase2_run<clmul_mul>;
#else
    chase_runner fast = nullptr;
#endif
    return chase_entry(cw, cw_len, d, poly, out, cap, deadline, suspects,
                       n_suspects, stats, chase2_run<table_mul>, chase2_run<soft_mul>,
                       fast);
}

namespace {

template <class Mul>
bool locator_roots_with(chase_state& s, const uint32_t* M, int L, uint64_t* pos) {
    engine<Mul> eng{s, Mul{s.f}};
    return eng.block_roots(M, L, pos, *s.st);
}

}  // namespace

int bch_chase_locator_roots(int m, const uint32_t* lambda, int L, uint64_t N,
                            uint64_t* positions) {
    const gf_tables* gf = m >= 7 && m <= 22 ? gf_tables_for(m) : nullptr;
    if (!gf || !lambda || !positions || L < 1 || L > MAX_LOCATOR || N == 0 || N > gf->n ||
        !lambda[L])
        return -1;
    g_field.build(gf);
    const field& f = g_field;
    uint32_t M[MAX_LOCATOR + 1];
    const uint32_t inv = f.inverse(lambda[L]);
    for (int j = 0; j <= L; j++) M[j] = gf_mul_tab(lambda[j], inv, gf);
    chase_stats st{};
    chase_state s;
    s.N = N;
    s.f = &f;
    s.gf = gf;
    s.st = &st;
    s.wide = use_wide(f);
    bool ok;
#ifdef ULVAR_CHASE_CLMUL
    if (use_clmul(f))
        ok = locator_roots_with<clmul_mul>(s, M, L, positions);
    else
#endif
        ok = f.m >= 20 ? locator_roots_with<soft_mul>(s, M, L, positions)
                       : locator_roots_with<table_mul>(s, M, L, positions);
    return ok ? L : 0;
}

bch_chase_clock_fn bch_chase_set_clock(bch_chase_clock_fn clock) {
    bch_chase_clock_fn prev = g_clock;
    g_clock = clock ? clock : bch_now;
    return prev;
}

int bch_chase_set_wide(int on) { return g_wide_allowed.exchange(on != 0) ? 1 : 0; }

int bch_chase_set_clmul(int on) { return g_clmul_allowed.exchange(on != 0) ? 1 : 0; }

int bch_chase_clmul_active(int m) {
    const gf_tables* gf = m >= 7 && m <= 22 ? gf_tables_for(m) : nullptr;
    if (!gf) return -1;
    g_field.build(gf);
    return use_clmul(g_field) ? 1 : 0;
}

int bch_chase_wide_active(int m) {
    const gf_tables* gf = m >= 7 && m <= 22 ? gf_tables_for(m) : nullptr;
    if (!gf) return -1;
    g_field.build(gf);
    return use_clmul(g_field) && use_wide(g_field) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Chase searches in numbered pieces.
//
// The decoders above stop at 64 candidates and leave the testing to the
// caller afterwards.  A search object instead numbers its test patterns
// 0 .. patterns - 1, so that the caller can try any range of them, on any
// thread, and test each codeword as soon as it comes up; the caller decides
// when to stop (acceptance, deadline, or the end of the numbering).
//
// What is reported.  A trial that lands on codeword c flips the set
// F = pattern xor roots of the received block r, so |F| = distance(r, c).
// A codeword within t of r is the standard decoder's own result, and one
// within t + order - 1 was already reached by the search of lower order
// (Chase-1 reaches every codeword at distance t + 1: flipping any one of
// the t + 1 bits leaves t).  So a search of order k reports only codewords
// at distance exactly t + k, and each of them once: the trials that reach
// such a codeword are exactly those whose pattern lies inside F (k of its
// t + k bits flipped leave t), so the codeword is reported by the
// lowest-numbered pattern inside F and skipped by the others.  That needs
// no memory of earlier contents and gives the same reports whichever
// ranges ran first or on which thread.
//
// Numbering.  The in-range suspects, without repeats, come first.
//   order 1: index i < ns is suspect i; index ns + q is position q (no
//            trial when q is a suspect).
//   order 2: the ns (ns - 1) / 2 pairs of suspects (i < j, row by row),
//            then one row per slot v = 0 .. 2^K - 1 (2^K >= N) for the
//            position b = bitrev_K(v): ns + v indices, pairing b with every
//            suspect (offsets 0 .. ns - 1), then with the position
//            bitrev_K(u) of every earlier slot u < v (offset ns + u).  No
//            trial where b or the partner is N or beyond, or a non-first
//            suspect row entry is a suspect (paired already): so every pair
//            of positions is tried exactly once, in the row of whichever of
//            the two has the later slot.
// The rows grow: row v starts at index pairs + ns v + v (v - 1) / 2.  So the
// pairs are taken in the order of the later slot: when time runs out, every
// pair among the first A slots has been tried, and those slots are spread
// evenly over the block (0, N/2, N/4, 3N/4, ...: the bit-reversed order).
// A block with e errors comes back as soon as two of them lie among the
// slots reached, at about 2 (N / (e + 1))^2 / 2 trials, where rows of N
// anchored one slot after the other would first need one error as anchor
// (about N^2 / (e + 1) trials): (e + 1) / 2 times fewer trials.
//
// Codeword check.  A locator of degree L <= t with L distinct roots in the
// block means that the pattern's syndromes are the power sums of those L
// positions (the minimal register of the sequence has L distinct roots;
// S_2j = S_j^2 forces every coefficient of the power sums to be 1), so
// flipping them clears S_1 .. S_2t.  The generator of every code in the
// catalogue is the least common multiple of the minimal polynomials of
// alpha^1 .. alpha^2t (its degree m t is that of the t distinct minimal
// polynomials of the odd powers; a test checks it for all 82 codes), so a
// word without syndromes is a codeword and the remainder need not be
// computed: a trial costs no work proportional to the block length.

struct bch_chase_search {
    int order = 1;
    int t = 0;
    uint64_t d = 0, N = 0;
    int K = 1;                // 2^K >= N
    const gf_tables* gf = nullptr;
    field f;                  // this search's own copy: no shared state
    uint32_t S[2 * BCH_MAX_T + 1] = {};
    uint64_t sus[MAX_LOCATOR] = {};
    int ns = 0;
    byte_buffer sus_bits;     // N bits: 1 at the suspects
    uint64_t pairs = 0;       // suspect pairs (order 2)
    uint64_t total = 0;
    bool wide = false;        // fixed for the search's life
    int (*run)(const bch_chase_search&, uint64_t, uint64_t, uint64_t*, chase_stats*) = nullptr;

    bool is_suspect(uint64_t q) const { return (sus_bits[q >> 3] >> (q & 7)) & 1; }
    int suspect_index(uint64_t q) const {
        for (int i = 0; i < ns; i++)
            if (sus[i] == q) return i;
        return -1;
    }
    uint64_t bitrev(uint64_t v) const {  // the K low bits of v reversed
        v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
        v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
        v = ((v >> 4) & 0x0f0f0f0f0f0f0f0full) | ((v & 0x0f0f0f0f0f0f0f0full) << 4);
        return __builtin_bswap64(v) >> (64 - K);
    }
    // Index of suspect pair (i, j), i < j.
    uint64_t pair_index(uint64_t i, uint64_t j) const {
        return i * (2 * uint64_t(ns) - i - 1) / 2 + (j - i - 1);
    }
    // Index of the trial of pattern {p} (order 1) or {p, q} (order 2).
    uint64_t index1(uint64_t p) const {
        int i = suspect_index(p);
        return i >= 0 ? uint64_t(i) : uint64_t(ns) + p;
    }
    // First index of the row of slot v (order 2).
    uint64_t row_start(uint64_t v) const {
        return pairs + uint64_t(ns) * v + v * (v ? v - 1 : 0) / 2;
    }
    uint64_t index2(uint64_t p, uint64_t q) const {
        int i = is_suspect(p) ? suspect_index(p) : -1;
        int j = is_suspect(q) ? suspect_index(q) : -1;
        if (i >= 0 && j >= 0) return pair_index(uint64_t(std::min(i, j)), uint64_t(std::max(i, j)));
        if (i >= 0) return row_start(bitrev(q)) + uint64_t(i);
        if (j >= 0) return row_start(bitrev(p)) + uint64_t(j);
        const uint64_t rp = bitrev(p), rq = bitrev(q);
        return row_start(std::max(rp, rq)) + uint64_t(ns) + std::min(rp, rq);
    }
    // The slot whose row holds index idx >= pairs.
    uint64_t row_of(uint64_t idx) const {
        const uint64_t r = idx - pairs;
        // ns v + v (v - 1) / 2 <= r: v about sqrt(2 r) when ns is small.
        const double b = double(ns) - 0.5;
        uint64_t v = uint64_t(std::max(0.0, -b + std::sqrt(b * b + 2.0 * double(r))));
        while (v > 0 && row_start(v) > idx) v--;
        while (row_start(v + 1) <= idx) v++;
        return v;
    }
};

namespace {

template <class Mul>
struct piece_runner {
    const bch_chase_search& x;
    chase_state s;
    engine<Mul> eng;
    uint64_t* hits;
    int n_hits = 0;

    piece_runner(const bch_chase_search& search, uint64_t* h, chase_stats* st)
        : x(search), s(), eng{s, Mul{&search.f}}, hits(h) {
        s.d = x.d;
        s.N = x.N;
        s.t = x.t;
        s.f = &x.f;
        s.gf = x.gf;
        s.st = st;
        s.wide = x.wide;
    }

    // One trial numbered idx; reports its codeword when it is new.
    void trial(uint64_t idx, const uint32_t* Sp, const uint64_t* pat, int npat) {
        chase_stats& st = *s.st;
        st.trials++;
        uint32_t M[MAX_LOCATOR + 1];
        int L = eng.locator(Sp, M);
        if (L < 0) return;
        uint64_t pos[MAX_LOCATOR];
        if (!eng.block_roots(M, L, pos, st)) return;
        st.codewords++;
        // F = pattern xor roots, ascending (roots come ascending).
        const int want = x.t + x.order;
        if (L + npat < want) return;
        uint64_t F[MAX_LOCATOR + 2];
        int nF = 0;
        uint64_t p0 = pat[0], p1 = npat > 1 ? pat[1] : UINT64_MAX;
        if (p0 > p1) std::swap(p0, p1);
        const uint64_t ps[2] = {p0, p1};
        int ip = 0, ir = 0;
        while (ip < npat || ir < L) {
            uint64_t a = ip < npat ? ps[ip] : UINT64_MAX;
            uint64_t b = ir < L ? pos[ir] : UINT64_MAX;
            if (a == b) {
                ip++;
                ir++;
            } else if (a < b) {
                F[nF++] = a;
                ip++;
            } else {
                F[nF++] = b;
                ir++;
            }
        }
        if (nF != want) return;
        // Reported by the lowest-numbered trial whose pattern lies in F.
        if (x.order == 1) {
            for (int i = 0; i < nF; i++)
                if (x.index1(F[i]) < idx) return;
        } else {
            for (int i = 0; i < nF; i++)
                for (int j = i + 1; j < nF; j++)
                    if (x.index2(F[i], F[j]) < idx) return;
        }
        std::memcpy(hits + uint64_t(n_hits) * uint64_t(want), F, sizeof(uint64_t) * size_t(want));
        n_hits++;
    }

    void one(uint64_t idx, uint64_t p) {
        uint32_t Sp[2 * BCH_MAX_T + 1];
        for (int j = 1; j <= 2 * x.t; j += 2) Sp[j] = x.S[j] ^ s.E(uint64_t(j), p);
        eng.complete_even(Sp);
        trial(idx, Sp, &p, 1);
    }

    // Pattern {b, q} on base syndromes that hold b's contribution already:
    // q's are X^j for X = alpha^(N - 1 - q), odd j, by products with X^2.
    void two_on(uint64_t idx, const uint32_t* base, uint64_t b, uint64_t q) {
        const field& f = x.f;
        const uint32_t X = f.exp[x.N - 1 - q], X2 = f.square(X);
        uint32_t Sp[2 * BCH_MAX_T + 1];
        uint32_t pw = X;
        for (int j = 1; j <= 2 * x.t; j += 2) {
            Sp[j] = base[j] ^ pw;
            pw = eng.mul.mul(pw, X2);
        }
        eng.complete_even(Sp);
        uint64_t pat[2] = {b, q};
        trial(idx, Sp, pat, 2);
    }

    void two(uint64_t idx, uint64_t p, uint64_t q) {
        uint32_t Sp[2 * BCH_MAX_T + 1];
        for (int j = 1; j <= 2 * x.t; j += 2)
            Sp[j] = x.S[j] ^ s.E(uint64_t(j), p) ^ s.E(uint64_t(j), q);
        eng.complete_even(Sp);
        uint64_t pat[2] = {p, q};
        trial(idx, Sp, pat, 2);
    }

    // Order 1 over positions q0 .. q1 - 1 (index_of_q0 is the index of q0),
    // walking the exponents j (N - 1 - q) down by j per position.
    template <class Skip>
    void positions(uint64_t index_of_q0, uint64_t q0, uint64_t q1, Skip skip) {
        const field& f = x.f;
        const int t = x.t;
        uint32_t e[2 * BCH_MAX_T + 1];
        for (int j = 1; j <= 2 * t; j += 2)
            e[j] = uint32_t((uint64_t(j) * (x.N - 1 - q0)) % f.n);
        uint32_t Sp[2 * BCH_MAX_T + 1];
        for (uint64_t q = q0; q < q1; q++) {
            if (!skip(q)) {
                for (int j = 1; j <= 2 * t; j += 2) Sp[j] = x.S[j] ^ f.exp[e[j]];
                eng.complete_even(Sp);
                trial(index_of_q0 + (q - q0), Sp, &q, 1);
            }
            for (int j = 1; j <= 2 * t; j += 2)
                e[j] = e[j] >= uint32_t(j) ? e[j] - uint32_t(j) : e[j] + f.n - uint32_t(j);
        }
    }

    void run1(uint64_t first, uint64_t end) {
        uint64_t idx = first;
        for (; idx < end && idx < uint64_t(x.ns); idx++) one(idx, x.sus[idx]);
        if (idx >= end) return;
        const uint64_t q0 = idx - uint64_t(x.ns), q1 = end - uint64_t(x.ns);
        positions(idx, q0, q1, [&](uint64_t q) { return x.is_suspect(q); });
    }

    void run2(uint64_t first, uint64_t end) {
        uint64_t idx = first;
        if (idx < x.pairs) {
            // Find (i, j) of idx, then walk the pairs in order.
            uint64_t i = 0;
            while (x.pair_index(i, uint64_t(x.ns) - 1) < idx) i++;
            uint64_t j = i + 1 + (idx - x.pair_index(i, i + 1));
            for (; idx < end && idx < x.pairs; idx++) {
                two(idx, x.sus[i], x.sus[j]);
                if (++j >= uint64_t(x.ns)) {
                    i++;
                    j = i + 1;
                }
            }
        }
        const uint64_t slots = uint64_t(1) << x.K;
        uint64_t v = idx < end ? x.row_of(idx) : 0;
        for (; idx < end && v < slots; v++) {
            const uint64_t start = x.row_start(v), len = uint64_t(x.ns) + v;
            const uint64_t stop = std::min(end, start + len);
            const uint64_t b = x.bitrev(v);
            if (b >= x.N || x.is_suspect(b)) {  // no such row: suspects had theirs
                idx = stop;
                continue;
            }
            uint32_t base[2 * BCH_MAX_T + 1];
            for (int j = 1; j <= 2 * x.t; j += 2) base[j] = x.S[j] ^ s.E(uint64_t(j), b);
            for (; idx < stop; idx++) {
                const uint64_t o = idx - start;
                uint64_t q;
                if (o < uint64_t(x.ns)) {
                    q = x.sus[o];
                } else {
                    q = x.bitrev(o - uint64_t(x.ns));
                    if (q >= x.N || x.is_suspect(q)) continue;
                }
                two_on(idx, base, b, q);
            }
        }
    }
};

template <class Mul>
int search_run(const bch_chase_search& x, uint64_t first, uint64_t count, uint64_t* hits,
               chase_stats* st) {
    piece_runner<Mul> r(x, hits, st);
    const uint64_t end = first + count;
    if (x.order == 1)
        r.run1(first, end);
    else
        r.run2(first, end);
    return r.n_hits;
}

}  // namespace

bch_chase_search* bch_chase_search_new(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                                       const bch_poly* poly, int order,
                                       const uint64_t* suspects, int n_suspects) {
    if (!cw || !poly || (order != 1 && order != 2)) return nullptr;
    if (cw_len != d + parity_bytes(poly) || d > bch_max_data(poly)) return nullptr;
    auto* x = static_cast<bch_chase_search*>(std::malloc(sizeof(bch_chase_search)));
    if (!x) return nullptr;
    new (x) bch_chase_search();
    std::unique_ptr<bch_chase_search, void (*)(bch_chase_search*)> keep(x, bch_chase_search_free);
    x->order = order;
    x->t = poly->t;
    x->d = d;
    x->N = 8 * d + poly->parity_bits;
    while ((uint64_t(1) << x->K) < x->N) x->K++;
    ctx_ptr ctx(bch_ctx_new(poly));
    x->gf = gf_tables_for(poly->m);
    if (!ctx || !x->gf) return nullptr;
    const int rc = compute_syndrome(cw, cw_len, d, poly->m, poly->t, poly->parity_bits, ctx.get(),
                                    x->gf, x->S + 1);
    if (rc < 0) return nullptr;
    if (rc == 1) std::fill(x->S, x->S + 2 * BCH_MAX_T + 1, 0u);  // a codeword as received
    x->f.build(x->gf);
    x->sus_bits = try_bytes((x->N + 7) / 8);
    if (!x->sus_bits) return nullptr;
    std::memset(x->sus_bits.get(), 0, size_t((x->N + 7) / 8));
    for (int i = 0; suspects && i < n_suspects && x->ns < MAX_LOCATOR; i++) {
        const uint64_t p = suspects[i];
        if (p >= x->N || x->is_suspect(p)) continue;
        x->sus[x->ns++] = p;
        x->sus_bits[p >> 3] |= uint8_t(1u << (p & 7));
    }
    const uint64_t ns = uint64_t(x->ns);
    if (order == 1) {
        x->total = ns + x->N;
    } else {
        x->pairs = ns * (ns ? ns - 1 : 0) / 2;
        x->total = x->row_start(uint64_t(1) << x->K);
    }
    x->wide = use_wide(x->f);
#ifdef ULVAR_CHASE_CLMUL
    if (use_clmul(x->f))
        x->run = search_run<clmul_mul>;
    else
#endif
        x->run = x->f.m >= 20 ? search_run<soft_mul> : search_run<table_mul>;
    return keep.release();
}

void bch_chase_search_free(bch_chase_search* search) {
    if (!search) return;
    search->~bch_chase_search();
    std::free(search);
}

uint64_t bch_chase_search_patterns(const bch_chase_search* search) {
    return search ? search->total : 0;
}

int bch_chase_search_hit_len(const bch_chase_search* search) {
    return search ? search->t + search->order : 0;
}

int bch_chase_search_run(const bch_chase_search* search, uint64_t first, uint64_t count,
                         uint64_t* hits, chase_stats* stats) {
    if (!search || !hits || !stats || first >= search->total) return 0;
    count = std::min(count, search->total - first);
    return search->run(*search, first, count, hits, stats);
}
