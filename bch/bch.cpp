// SPDX-License-Identifier: BSD-2-Clause
// BCH codec: catalogue lookups, GF(2^m) arithmetic, the remainder register,
// the block encoder and decoder, blob framing and batches.
//
// Design note.
//
// A block is the bit string v(x) of N = 8d + r bits, first data bit
// highest.  Encoding appends M(x)·x^r mod g(x).  Decoding has three stages:
//
//   1. remainder  R(x) = v(x)·x^r mod g(x), linear in the block length;
//   2. syndromes S_j = v(α^j) = R(α^j)·α^(-rj), j = 1..2t, computed from
//      the r bits of R only (g(α^j) = 0), then Berlekamp–Massey on the 2t
//      syndromes: cost O(t^2), negligible;
//   3. the Chien search over all N positions, O(N·L).
//
// Stage 1 runs on every block, clean or not, so it sets the throughput of
// clean decoding and of encoding.  The byte-at-a-time register of the
// format description (one 256-row table, P byte XORs per byte) is kept as
// the public rem_feed_byte; the hot path keeps the register in 64-bit words
// and consumes two words of input per step through sixteen slice tables
// (shown here for one word; two words work the same with a two-word drop):
//
//      reg (W words, r bits left-aligned)     input word D (8 bytes)
//      [ w0 | w1 | ... | w(W-1) ]             [b0 b1 b2 b3 b4 b5 b6 b7]
//        |                                      |
//        u = w0 ^ D ---------------------------+
//      reg <- [ w1 | ... | w(W-1) | 0 ]  ^  S0[u.b0] ^ S1[u.b1] ^ ... ^ S7[u.b7]
//
// with Sk[v] = v·x^(8(7-k))·x^r mod g, because
// R·x^64 + D·x^r = (R_hi + D)·x^r + R_lo·x^64 and R_lo·x^64 is already
// reduced (R_hi = top 64 bits of R, R_lo the rest).  For r < 64 the same
// picture holds with R_lo empty.  Each step waits for the previous one
// (the look-up indices come from the register), so the speed is set by
// that chain: two words per step halve it, and an AVX2 form keeps the
// register in 256-bit vectors.  The bit-serial form (rem_bitstep,
// bch_remainder_bruteforce) is the reference the tests hold this against.
// On CPUs with carry-less multiplication, long inputs go through folding
// first (see fold_clmul): F words of input at a time, the state reduced
// only to r + 64 bits by products with x^(64(F+i)) mod g.  Those products
// are independent of each other, so no chain of look-ups bounds the speed;
// the slices then finish the last few words.
//
// Stage 3 dominates the decoding of a damaged block.  For short blocks the
// Chien scan runs in the log domain: term i of Λ(α^-(N-1-l)) is
// exp[log Λ_i - i(N-1) + i·l], one addition and one look-up per term and
// position, 256 positions at a time, term by term.  For long blocks the
// scan (4 million positions for m = 22) is replaced by factoring Λ with
// Berlekamp's trace algorithm, whose cost depends on L and m only; it
// yields the same positions in the same order (see chien_by_splitting).
// A locator of degree 1 is solved in closed form.
//
// Field products go through log/antilog tables for every m; the
// shift-and-add product (gf_mul_bitwise) is the reference.  Contexts (the
// register tables of one code) are built once and kept in a small cache;
// the work buffer of the decoder is reused, so decoding allocates nothing
// per block once warm.
#include "bch/bch.h"

#include <time.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "bch/bch_catalogue.h"
#include "bch/bch_cuda_stub.h"

// The GPU side has one mechanism: the entry points of bch_cuda_stub.h are
// ordinary calls, and the library links exactly one object defining them
// (the CPU-only stubs, which report no device and decline all work; a
// backend replaces that object in the build).

// Word-sliced register tables of one code.
struct bch_ctx_fast {
    // Register words W: ceil(r / 64), at least two (one step drops two),
    // rounded up to a multiple of four above four so that a row is whole
    // 256-bit vectors.  Extra words only ever hold zeros: the picture above
    // holds for any W >= r / 64.
    int words = 0;
    std::vector<uint64_t> slice;   // [16][256][W]
    void (*feed)(uint64_t*, const uint8_t*, uint64_t, const uint64_t*) = nullptr;
    std::vector<uint64_t> genw;    // generator without x^r, left-aligned
    // Carry-less folding of long inputs (null when the CPU lacks it or it
    // failed its self-check): fold_words words of input per step.
    int fold_words = 0;
    std::vector<uint64_t> fold_k;  // [fold_words / 2][W] pairs, see fold_clmul
    void (*fold)(const uint8_t*, uint64_t, const uint64_t*, uint64_t*) = nullptr;
};

namespace {

// ---------------------------------------------------------------------------
// Catalogue helpers.

uint32_t parity_bytes_of(const bch_poly* p) { return (p->parity_bits + 7u) / 8u; }

// ---------------------------------------------------------------------------
// Field tables, one set per m.

// The field tables come from malloc, not operator new: the program's
// new-handler ends the process when memory runs out, while a codec that
// cannot get its 2 x 16 MiB tables must only fail the operation.
using u32_table = std::unique_ptr<uint32_t[], bch_free_deleter>;

u32_table alloc_u32_table(size_t n) {
    return u32_table(static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t))));
}

// One slot per field degree, filled on first use and kept for the run: a
// pointer handed out for m always means the tables of m, whatever other
// fields are asked for later.  Only fields that codes in use need are built
// (2 x 4 x 2^m bytes each).
// Built under gf_build_mu by the first thread that needs them and published
// through ready, so that threads encoding and decoding at once share one
// set (a field of m = 22 takes 32 MiB) and never see one half-built.
struct gf_cache_slot {
    std::atomic<const gf_tables*> ready{nullptr};
    gf_tables tab{};
    u32_table exp, log;
};
gf_cache_slot gf_cache[23];
std::mutex gf_build_mu;

// ---------------------------------------------------------------------------
// Word register.

inline uint64_t load_be64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be64(uint8_t* p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Sixteen input bytes per step: u = top two register words ^ D, the
// register drops two words, and sixteen slices (Sk[v] = v·x^(8(15-k))·x^r
// mod g) are added.  Two words per step halve the length of the chain
// step -> look-up -> step, which is what bounds the speed.
constexpr int SLICES = 16;

template <int W>
void feed_words_w(uint64_t* reg, const uint8_t* p, uint64_t nchunks,
                  const uint64_t* slice)
{
    uint64_t r[W];
    for (int i = 0; i < W; ++i) r[i] = reg[i];
    for (uint64_t c = 0; c < nchunks; ++c, p += 16) {
        const uint64_t u0 = r[0] ^ load_be64(p);
        const uint64_t u1 = r[1] ^ load_be64(p + 8);
        for (int i = 0; i + 2 < W; ++i) r[i] = r[i + 2];
        r[W - 2] = r[W - 1] = 0;
        for (int k = 0; k < 16; ++k) {
            const uint64_t u = k < 8 ? u0 : u1;
            const uint64_t* e =
                slice + (static_cast<size_t>(k) * 256 + ((u >> (56 - 8 * (k % 8))) & 0xff)) * W;
            for (int i = 0; i < W; ++i) r[i] ^= e[i];
        }
    }
    for (int i = 0; i < W; ++i) reg[i] = r[i];
}

using feed_fn = void (*)(uint64_t*, const uint8_t*, uint64_t, const uint64_t*);

#if defined(__x86_64__)
// The same step with the register in V 256-bit vectors.  Dropping two
// words moves every 128-bit half down one place across vectors:
//     [w0 w1 | w2 w3][w4 w5 | w6 w7] -> [w2 w3 | w4 w5][w6 w7 | 0 0]
// one cross-lane permute per vector.
template <int V>
__attribute__((target("avx2"))) void feed_words_avx2(uint64_t* reg, const uint8_t* p,
                                                     uint64_t nchunks, const uint64_t* slice)
{
    constexpr int W = 4 * V;
    __m256i r[V];
    for (int v = 0; v < V; ++v) r[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reg + 4 * v));
    for (uint64_t c = 0; c < nchunks; ++c, p += 16) {
        const __m128i top = _mm256_castsi256_si128(r[0]);
        const uint64_t u0 = static_cast<uint64_t>(_mm_cvtsi128_si64(top)) ^ load_be64(p);
        const uint64_t u1 = static_cast<uint64_t>(_mm_extract_epi64(top, 1)) ^ load_be64(p + 8);
        for (int v = 0; v + 1 < V; ++v) r[v] = _mm256_permute2x128_si256(r[v], r[v + 1], 0x21);
        r[V - 1] = _mm256_permute2x128_si256(r[V - 1], r[V - 1], 0x81);
        for (int k = 0; k < 16; ++k) {
            const uint64_t u = k < 8 ? u0 : u1;
            const uint64_t* e =
                slice + (static_cast<size_t>(k) * 256 + ((u >> (56 - 8 * (k % 8))) & 0xff)) * W;
            for (int v = 0; v < V; ++v)
                r[v] = _mm256_xor_si256(r[v], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 4 * v)));
        }
    }
    for (int v = 0; v < V; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(reg + 4 * v), r[v]);
}
#endif

feed_fn scalar_feed(int W)
{
    switch (W) {
    case 2: return feed_words_w<2>;
    case 3: return feed_words_w<3>;
    case 4: return feed_words_w<4>;
    case 8: return feed_words_w<8>;
    default: return feed_words_w<12>;
    }
}

// The vector form is taken only when the CPU has it and it reproduces the
// scalar register on a fixed input.
feed_fn pick_feed(int W, const uint64_t* slice)
{
    const feed_fn scalar = scalar_feed(W);
#if defined(__x86_64__)
    feed_fn vec = nullptr;
    // Up to four words the scalar step is faster: moving the top words out
    // of a vector register lengthens the chain more than the wide XORs save.
    if (W >= 8 && __builtin_cpu_supports("avx2"))
        vec = W == 8 ? feed_words_avx2<2> : feed_words_avx2<3>;
    if (vec) {
        uint8_t probe[64];
        for (int i = 0; i < 64; ++i) probe[i] = static_cast<uint8_t>(i * 151 + 7);
        uint64_t a[12] = {}, b[12] = {};
        scalar(a, probe, 4, slice);
        vec(b, probe, 4, slice);
        if (std::equal(a, a + W, b)) return vec;
    }
#endif
    return scalar;
}

// ---------------------------------------------------------------------------
// Carry-less folding.
//
// Here a polynomial is held lowest word first: word q carries the
// coefficients of x^(64q) .. x^(64q+63), bit b of it that of x^(64q+b), so
// a 128-bit lane holds two words in the order PCLMULQDQ multiplies them.
// The input is read F words at a time (8F bytes, big-endian, the last word
// of the chunk lowest).  With A the state of F words, the next chunk C
// gives
//     A·x^(64F) + C  =  sum over i of a_i·x^(64(F+i)) + C
//                    ≡  sum over i of a_i·K_i + C        (mod g)
// with K_i = x^(64(F+i)) mod g of W = ceil(r/64) words.  Each a_i·K_i has
// fewer than r + 64 <= 64F bits, so the state keeps its width; it is
// congruent to the input read so far and is reduced exactly only at the
// end, by passing its bytes through the word register.
//
// Word j of a_i·K_i is a 64x64 product landing on words j and j+1: for
// even j on lane j/2, for odd j straddling two lanes.  The odd products
// are summed on their own lanes and moved up one word once per step.

// State words of the fold for W constant words: room for r + 64 bits, an
// even count, and at least eight (64 bytes a step) so the products of one
// step cover the latency of the previous one.
constexpr int fold_words_for(int W) { return std::max(8, (W + 2) / 2 * 2); }

#if defined(__x86_64__)
// 16 input bytes as the lane of their two words: a full byte reversal.
__attribute__((target("ssse3"))) inline __m128i load_lane(const uint8_t* p)
{
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rev);
}

// Folds nchunks >= 1 chunks of 8F bytes into state (F words, lowest
// first).  kc holds, for lane s of the state and word j of the constants,
// the pair (K_2s[j], K_2s+1[j]) at kc[2(s*W + j)].
template <int W>
__attribute__((target("pclmul,ssse3"))) void fold_clmul(const uint8_t* p, uint64_t nchunks,
                                                        const uint64_t* kc, uint64_t* state)
{
    constexpr int F = fold_words_for(W);
    constexpr int L = F / 2;       // state lanes
    constexpr int E = (W + 1) / 2; // lanes of the even products
    constexpr int O = W / 2;       // lanes of the odd products
    static_assert(W <= F - 1 && O <= L - 1 && E <= L);
    __m128i k[L * W];
    for (int i = 0; i < L * W; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kc + 2 * i));
    __m128i a[L];
    for (int s = 0; s < L; ++s) a[s] = load_lane(p + 16 * (L - 1 - s));
    for (uint64_t c = 1; c < nchunks; ++c) {
        p += 8 * F;
        __m128i ev[E], od[O + 1];
        for (int l = 0; l < E; ++l) ev[l] = _mm_setzero_si128();
        for (int l = 0; l <= O; ++l) od[l] = _mm_setzero_si128();
        for (int s = 0; s < L; ++s) {
            for (int j = 0; j < W; ++j) {
                const __m128i pr = _mm_xor_si128(_mm_clmulepi64_si128(a[s], k[s * W + j], 0x00),
                                                 _mm_clmulepi64_si128(a[s], k[s * W + j], 0x11));
                if (j % 2 == 0) ev[j / 2] = _mm_xor_si128(ev[j / 2], pr);
                else od[j / 2] = _mm_xor_si128(od[j / 2], pr);
            }
        }
        for (int s = 0; s < L; ++s) {
            __m128i v = load_lane(p + 16 * (L - 1 - s));
            if (s < E) v = _mm_xor_si128(v, ev[s]);
            if (s <= O) {
                // Odd products moved up one word: (high of od[s-1], low of od[s]).
                const __m128i lo = s ? od[s - 1] : _mm_setzero_si128();
                v = _mm_xor_si128(v, _mm_alignr_epi8(od[s], lo, 8));
            }
            a[s] = v;
        }
    }
    for (int s = 0; s < L; ++s) _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 2 * s), a[s]);
}

using fold_fn = void (*)(const uint8_t*, uint64_t, const uint64_t*, uint64_t*);

fold_fn fold_for(int W)
{
    switch (W) {
    case 1: return fold_clmul<1>;
    case 2: return fold_clmul<2>;
    case 3: return fold_clmul<3>;
    case 4: return fold_clmul<4>;
    case 5: return fold_clmul<5>;
    case 6: return fold_clmul<6>;
    case 7: return fold_clmul<7>;
    case 8: return fold_clmul<8>;
    case 9: return fold_clmul<9>;
    case 10: return fold_clmul<10>;
    case 11: return fold_clmul<11>;
    default: return nullptr;
    }
}
#endif

// Set by tests and benchmarks to hold the fold against the slices.
bool fold_allowed = true;

// Inputs at least this many chunks long are folded; below it the slices
// alone are as fast.
constexpr uint64_t FOLD_MIN_CHUNKS = 4;

bool words_zero(const uint64_t* reg, int W)
{
    uint64_t acc = 0;
    for (int i = 0; i < W; ++i) acc |= reg[i];
    return acc == 0;
}

// One byte into the word register: the last slice is b·x^r mod g.
inline void word_feed_byte(uint64_t* reg, int W, uint8_t b, const uint64_t* slice)
{
    const unsigned u = static_cast<unsigned>((reg[0] >> 56) ^ b);
    for (int i = 0; i < W; ++i)
        reg[i] = (reg[i] << 8) | (i + 1 < W ? reg[i + 1] >> 56 : 0);
    const uint64_t* e = slice + ((SLICES - 1) * 256 + static_cast<size_t>(u)) * W;
    for (int i = 0; i < W; ++i) reg[i] ^= e[i];
}

inline void word_bitstep(uint64_t* reg, int W, int bit, const uint64_t* genw)
{
    const int o = static_cast<int>(reg[0] >> 63);
    for (int i = 0; i < W; ++i)
        reg[i] = (reg[i] << 1) | (i + 1 < W ? reg[i + 1] >> 63 : 0);
    if (bit != o)
        for (int i = 0; i < W; ++i) reg[i] ^= genw[i];
}

// Whether the register may take its AVX2 step (tests and benchmarks switch
// it off to hold it against the scalar step).
bool vector_feed_allowed = true;

void word_feed_sliced(uint64_t* reg, const bch_ctx_fast* f, const uint8_t* p, uint64_t len)
{
    const uint64_t nc = len / 16;
    const feed_fn feed = vector_feed_allowed ? f->feed : scalar_feed(f->words);
    if (nc) feed(reg, p, nc, f->slice.data());
    for (uint64_t i = nc * 16; i < len; ++i)
        word_feed_byte(reg, f->words, p[i], f->slice.data());
}

// Input into the register.  A long input into an empty register is folded
// first; the folded state, a polynomial congruent to the folded bytes, then
// passes through the slices in their place (it has as many bytes), followed
// by the rest of the input.
void word_feed_bytes(uint64_t* reg, const bch_ctx_fast* f, const uint8_t* p, uint64_t len)
{
    const int F = f->fold_words;
    const uint64_t chunk = 8 * static_cast<uint64_t>(F);
    if (f->fold && fold_allowed && len >= FOLD_MIN_CHUNKS * chunk && words_zero(reg, f->words)) {
        const uint64_t nc = len / chunk;
        uint64_t state[12];
        f->fold(p, nc, f->fold_k.data(), state);
        uint8_t bytes[96];
        for (int q = 0; q < F; ++q) store_be64(bytes + 8 * (F - 1 - q), state[q]);
        word_feed_sliced(reg, f, bytes, chunk);
        p += nc * chunk;
        len -= nc * chunk;
    }
    word_feed_sliced(reg, f, p, len);
}

void words_to_bytes(const uint64_t* reg, int P, uint8_t* out)
{
    uint8_t tmp[8 * 12 + 8];
    for (int i = 0; i < (P + 7) / 8; ++i) store_be64(tmp + 8 * i, reg[i]);
    std::memcpy(out, tmp, static_cast<size_t>(P));
}

// Remainder of data (d bytes) followed by the parity of a stored block,
// left in the word register.
void word_rem_of_codeword(const bch_ctx* ctx, const uint8_t* data, uint64_t d,
                          const uint8_t* parity, uint64_t* reg)
{
    const bch_ctx_fast* f = ctx->fast;
    const int r = ctx->parity_bits;
    std::fill(reg, reg + f->words, 0);
    word_feed_bytes(reg, f, data, d);
    word_feed_bytes(reg, f, parity, static_cast<uint64_t>(r / 8));
    const int rest = r % 8;
    if (rest) {
        const uint8_t last = parity[r / 8];
        for (int b = 0; b < rest; ++b)
            word_bitstep(reg, f->words, (last >> (7 - b)) & 1, f->genw.data());
    }
}


// x^e mod g for e = 64(F+i), i = 0..F-1, lowest word first, paired per
// state lane as fold_clmul reads them; the fold is kept only when it
// reproduces the slices on a fixed input.
void fold_setup(bch_ctx_fast* f, const bch_poly* poly)
{
#if defined(__x86_64__)
    const int r = poly->parity_bits;
    const int W = (r + 63) / 64;
    const fold_fn fn = fold_for(W);
    if (!fn || !__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("ssse3")) return;
    const int F = fold_words_for(W);
    std::vector<uint64_t> glow(static_cast<size_t>(W), 0), x(static_cast<size_t>(W), 0);
    for (int i = 0; i < r; ++i)
        if ((bch_poly_bytes[poly->gen_off + i / 8] >> (i % 8)) & 1) glow[i / 64] |= 1ull << (i % 64);
    const uint64_t top = 1ull << ((r - 1) % 64);
    std::vector<uint64_t> k(static_cast<size_t>(F) * W);
    x[0] = 1;
    for (int e = 1; e < 64 * (2 * F); ++e) {
        // x <- x·x mod g: shift up one bit; the bit leaving degree r-1
        // comes back as g without x^r.
        const bool carry = x[W - 1] & top;
        for (int q = W - 1; q > 0; --q) x[q] = (x[q] << 1) | (x[q - 1] >> 63);
        x[0] <<= 1;
        if (r % 64) x[W - 1] &= (top << 1) - 1;
        if (carry)
            for (int q = 0; q < W; ++q) x[q] ^= glow[q];
        if (e >= 64 * F && e % 64 == 0) std::copy(x.begin(), x.end(), k.begin() + (e / 64 - F) * W);
    }
    f->fold_k.assign(static_cast<size_t>(F) * W, 0);
    for (int s = 0; s < F / 2; ++s)
        for (int j = 0; j < W; ++j) {
            f->fold_k[2 * (s * W + j)] = k[(2 * s) * W + j];
            f->fold_k[2 * (s * W + j) + 1] = k[(2 * s + 1) * W + j];
        }
    f->fold_words = F;
    f->fold = fn;

    std::vector<uint8_t> probe(8 * static_cast<size_t>(F) * (FOLD_MIN_CHUNKS + 1) + 5);
    for (size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<uint8_t>(i * 151 + 7);
    uint64_t a[12] = {}, b[12] = {};
    word_feed_sliced(a, f, probe.data(), probe.size());
    word_feed_bytes(b, f, probe.data(), probe.size());
    if (!std::equal(a, a + f->words, b)) {
        f->fold = nullptr;
        f->fold_words = 0;
    }
#else
    (void)f;
    (void)poly;
#endif
}

// Builds gen, the byte table and the word slices of a context.
bool ctx_build(bch_ctx* ctx, const bch_poly* poly)
{
    const int r = poly->parity_bits;
    const int P = (r + 7) / 8;
    ctx->poly = poly;
    ctx->parity_bits = r;
    ctx->parity_bytes = P;
    std::memset(ctx->gen, 0, sizeof ctx->gen);
    for (int i = 0; i < r; ++i) {
        if ((bch_poly_bytes[poly->gen_off + i / 8] >> (i % 8)) & 1) {
            const int pos = r - 1 - i;  // 0 = coefficient of x^(r-1)
            ctx->gen[pos / 8] |= static_cast<uint8_t>(0x80u >> (pos % 8));
        }
    }
    ctx->table = new (std::nothrow) uint8_t[256 * static_cast<size_t>(P)];
    if (!ctx->table) return false;
    for (int b = 0; b < 256; ++b) {
        uint8_t* row = ctx->table + static_cast<size_t>(b) * P;
        std::memset(row, 0, static_cast<size_t>(P));
        for (int k = 7; k >= 0; --k) rem_bitstep(row, (b >> k) & 1, ctx->gen, P);
    }
    try {
        auto f = std::make_unique<bch_ctx_fast>();
        int W = std::max(2, (r + 63) / 64);
        if (W > 4) W = (W + 3) / 4 * 4;
        f->words = W;
        f->genw.assign(static_cast<size_t>(W), 0);
        for (int i = 0; i < P; ++i)
            f->genw[i / 8] |= static_cast<uint64_t>(ctx->gen[i]) << (56 - 8 * (i % 8));
        f->slice.assign(static_cast<size_t>(SLICES) * 256 * W, 0);
        // The last slice is the byte table in word form; Sk is S(k+1)
        // pushed through one more zero byte.
        for (int v = 0; v < 256; ++v) {
            uint64_t* e = &f->slice[((SLICES - 1) * 256 + static_cast<size_t>(v)) * W];
            const uint8_t* row = ctx->table + static_cast<size_t>(v) * P;
            for (int i = 0; i < P; ++i)
                e[i / 8] |= static_cast<uint64_t>(row[i]) << (56 - 8 * (i % 8));
        }
        for (int k = SLICES - 2; k >= 0; --k)
            for (int v = 0; v < 256; ++v) {
                uint64_t* e = &f->slice[(static_cast<size_t>(k) * 256 + v) * W];
                std::copy_n(&f->slice[(static_cast<size_t>(k + 1) * 256 + v) * W], W, e);
                word_feed_byte(e, W, 0, f->slice.data());
            }
        f->feed = pick_feed(W, f->slice.data());
        fold_setup(f.get(), poly);
        ctx->fast = f.release();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A few contexts stay built between calls: a blob is many blocks of one
// code, and an archive mixes only a handful of codes.  Least recently used
// goes first; the bound keeps the memory at a few MiB.
constexpr int CTX_CACHE_SIZE = 8;
struct ctx_cache_slots {
    bch_ctx* slot[CTX_CACHE_SIZE] = {};
    ~ctx_cache_slots()
    {
        for (bch_ctx*& c : slot) {
            bch_ctx_free(c);
            c = nullptr;
        }
    }
};
thread_local ctx_cache_slots ctx_cache;

bch_ctx* ctx_get(const bch_poly* poly)
{
    bch_ctx** cache = ctx_cache.slot;
    for (int i = 0; i < CTX_CACHE_SIZE; ++i) {
        if (cache[i] && cache[i]->poly == poly) {
            bch_ctx* c = cache[i];
            for (int j = i; j > 0; --j) cache[j] = cache[j - 1];
            cache[0] = c;
            return c;
        }
    }
    bch_ctx* c = bch_ctx_new(poly);
    if (!c) return nullptr;
    bch_ctx_free(cache[CTX_CACHE_SIZE - 1]);
    for (int j = CTX_CACHE_SIZE - 1; j > 0; --j) cache[j] = cache[j - 1];
    cache[0] = c;
    return c;
}

// Reused work buffer of the decoder.
thread_local std::vector<uint8_t> work_buf;

uint8_t* work_get(uint64_t len)
{
    try {
        if (work_buf.size() < len) work_buf.resize(len);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
    return work_buf.data();
}

// Syndromes from the remainder: bit b of the left-aligned register is the
// coefficient of x^(r-1-b), so
//   S_j = R(α^j)·α^(-rj) = sum over set bits b of α^(-j(b+1)).
void syndromes_from_words(const uint64_t* reg, int r, int t,
                          const gf_tables* gf, uint32_t* S)
{
    const uint64_t n = gf->n;
    for (int j = 0; j < 2 * t; ++j) S[j] = 0;
    for (int b = 0; b < r; ++b) {
        if (!((reg[b / 64] >> (63 - b % 64)) & 1)) continue;
        const uint64_t e = static_cast<uint64_t>(b) + 1;
        for (int j = 1; j <= 2 * t; ++j) {
            const uint64_t k = (e * static_cast<uint64_t>(j)) % n;
            S[j - 1] ^= gf->exp[k ? n - k : 0];
        }
    }
}

// Remainder of a stored block through a context, syndromes if nonzero.
// Returns 1 clean, 0 syndromes written.
int syndromes_of_block(const uint8_t* cw, uint64_t d, const bch_ctx* ctx,
                       const gf_tables* gf, int t, uint32_t* S)
{
    uint64_t reg[12];
    word_rem_of_codeword(ctx, cw, d, cw + d, reg);
    if (words_zero(reg, ctx->fast->words)) return 1;
    syndromes_from_words(reg, ctx->parity_bits, t, gf, S);
    return 0;
}

bool block_is_codeword(const uint8_t* cw, uint64_t d, const bch_ctx* ctx)
{
    uint64_t reg[12];
    word_rem_of_codeword(ctx, cw, d, cw + d, reg);
    return words_zero(reg, ctx->fast->words);
}

inline void flip_bit(uint8_t* buf, uint64_t l)
{
    buf[l / 8] ^= static_cast<uint8_t>(0x80u >> (l % 8));
}

int decode_block_ctx(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                     const bch_ctx* ctx, uint8_t* out, int32_t* corrected)
{
    const bch_poly* poly = ctx->poly;
    const int t = poly->t;
    uint64_t reg[12];
    word_rem_of_codeword(ctx, cw, d, cw + d, reg);
    if (words_zero(reg, ctx->fast->words)) {
        if (d) std::memcpy(out, cw, d);
        return 0;
    }
    uint8_t* work = work_get(cw_len);
    if (!work) return -1;
    std::memcpy(work, cw, cw_len);
    const gf_tables* gf = gf_tables_for(poly->m);
    if (!gf) return -1;
    uint32_t S[2 * BCH_MAX_T];
    syndromes_from_words(reg, ctx->parity_bits, t, gf, S);
    uint32_t lambda[33];
    const int L = berlekamp_massey(S, t, gf->prim, gf->m, lambda);
    if (L <= 0 || L > t) return -1;
    uint64_t pos[BCH_MAX_T];
    const uint64_t N = 8 * d + static_cast<uint64_t>(ctx->parity_bits);
    const int found = bch_chien_search(gf, lambda, L, N, pos);
    if (found != L) return -1;
    for (int i = 0; i < found; ++i) flip_bit(work, pos[i]);
    if (!block_is_codeword(work, d, ctx)) return -1;
    if (d) std::memcpy(out, work, d);
    if (corrected) *corrected = L;
    return 0;
}

// ---------------------------------------------------------------------------
// GPU dispatch policy.

int gpu_mode()
{
    return bch_gpu_get_mode();
}

bool gpu_present() { return bch_cuda_available() != 0; }

bool gpu_wanted(uint64_t len, int t, bool batch)
{
    return bch_gpu_policy(gpu_mode(), len, t, batch ? 1 : 0) != 0;
}

uint64_t encode_cpu(const uint8_t* src, uint64_t len, const bch_poly* poly,
                    uint8_t* dst)
{
    bch_ctx* ctx = ctx_get(poly);
    if (!ctx) return 0;
    const int P = ctx->parity_bytes;
    uint64_t reg[12];
    if (len == 0) {
        std::memset(dst, 0, static_cast<size_t>(P));
        return static_cast<uint64_t>(P);
    }
    const uint64_t k = bch_max_data(poly);
    uint64_t out = 0;
    for (uint64_t off = 0; off < len; off += k) {
        const uint64_t d = std::min(k, len - off);
        std::fill(reg, reg + ctx->fast->words, 0);
        word_feed_bytes(reg, ctx->fast, src + off, d);
        std::memmove(dst + out, src + off, d);
        words_to_bytes(reg, P, dst + out + d);
        out += d + static_cast<uint64_t>(P);
    }
    return out;
}

uint64_t parity_cpu(const uint8_t* src, uint64_t len, const bch_poly* poly, uint8_t* parity)
{
    bch_ctx* ctx = ctx_get(poly);
    if (!ctx) return 0;
    const int P = ctx->parity_bytes;
    uint64_t reg[12];
    if (len == 0) {
        std::memset(parity, 0, static_cast<size_t>(P));
        return 1;
    }
    const uint64_t k = bch_max_data(poly);
    uint64_t blocks = 0;
    for (uint64_t off = 0; off < len; off += k, ++blocks) {
        const uint64_t d = std::min(k, len - off);
        std::fill(reg, reg + ctx->fast->words, 0);
        word_feed_bytes(reg, ctx->fast, src + off, d);
        words_to_bytes(reg, P, parity + blocks * static_cast<uint64_t>(P));
    }
    return blocks;
}

int decode_cpu(const uint8_t* enc, uint64_t enc_len, uint64_t data_len,
               const bch_poly* poly, uint8_t* out, int32_t* corrected)
{
    bch_ctx* ctx = ctx_get(poly);
    if (!ctx) return -1;
    const uint64_t P = static_cast<uint64_t>(ctx->parity_bytes);
    if (data_len == 0) {
        if (enc_len != P) return -1;
        int32_t c = 0;
        if (decode_block_ctx(enc, enc_len, 0, ctx, out, &c) != 0) return -1;
        if (corrected) *corrected = c;
        return 0;
    }
    const uint64_t k = bch_max_data(poly);
    uint64_t done = 0, in = 0;
    int64_t total = 0;
    while (done < data_len) {
        const uint64_t d = std::min(k, data_len - done);
        if (in > enc_len || enc_len - in < d + P) return -1;
        int32_t c = 0;
        if (decode_block_ctx(enc + in, d + P, d, ctx, out + done, &c) != 0)
            return -1;
        total += c;
        done += d;
        in += d + P;
    }
    if (in != enc_len) return -1;
    if (corrected) *corrected = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    return 0;
}

int batch_result(const bch_batch_item* items, int count)
{
    for (int i = 0; i < count; ++i)
        if (items[i].status != 0) return 1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Catalogue lookups.

int bch_t_slot(int t)
{
    switch (t) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    default: return -1;
    }
}

const bch_poly* bch_poly_by_id(unsigned id)
{
    const uint16_t want = static_cast<uint16_t>(id);
    for (const bch_poly& p : bch_polys)
        if (p.id == want) return &p;
    return nullptr;
}

int bch_t_for_level(unsigned level)
{
    static const int t_of_level[8] = {0, 1, 2, 4, 8, 16, 32, 32};
    return level <= 7 ? t_of_level[level] : -1;
}

const bch_poly* bch_poly_for_data(uint64_t len, int t)
{
    const int slot = bch_t_slot(t);
    if (slot < 0) return nullptr;
    for (int m = 7; m <= 22; ++m) {
        const uint16_t id = bch_poly_by_mt[m - 7][slot];
        if (!id) continue;
        const bch_poly* p = bch_poly_by_id(id);
        // n >= 8·len + r, written so that a huge len cannot overflow.
        if (p && len <= bch_max_data(p)) return p;
    }
    return nullptr;
}

uint32_t bch_max_data(const bch_poly* poly)
{
    return (poly->n - poly->parity_bits) / 8u;
}

uint64_t bch_block_stored_len(uint64_t d, const bch_poly* poly)
{
    return d + parity_bytes_of(poly);
}

uint64_t bch_encoded_len(uint64_t len, const bch_poly* poly)
{
    const uint64_t P = parity_bytes_of(poly);
    if (len == 0) return P;
    const uint64_t k = bch_max_data(poly);
    const uint64_t blocks = len / k + (len % k != 0);
    // Saturate instead of wrapping: no buffer of that size can exist, so
    // every caller's capacity check then fails as it should.
    if (blocks > (UINT64_MAX - len) / P) return UINT64_MAX;
    return len + blocks * P;
}

// ---------------------------------------------------------------------------
// Field arithmetic.

const gf_tables* gf_tables_for(int m)
{
    if (m < 7 || m > 22) return nullptr;
    gf_cache_slot& slot = gf_cache[m];
    if (const gf_tables* ready = slot.ready.load(std::memory_order_acquire)) return ready;
    std::lock_guard<std::mutex> lock(gf_build_mu);
    if (const gf_tables* ready = slot.ready.load(std::memory_order_relaxed)) return ready;
    const size_t size = static_cast<size_t>(1) << m;
    u32_table exp = alloc_u32_table(size);
    u32_table log = alloc_u32_table(size);
    if (!exp || !log) return nullptr;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    const uint32_t prim = bch_prim_poly[m];
    uint32_t e = 1;
    for (uint32_t i = 0; i < n; ++i) {
        exp[i] = e;
        log[e] = i;
        const bool carry = (e >> (m - 1)) & 1;
        e <<= 1;
        if (carry) e ^= prim;
        e &= n;
    }
    log[0] = 0;
    exp[n] = 1;
    slot.tab.m = m;
    slot.tab.n = n;
    slot.tab.prim = static_cast<int32_t>(prim);
    slot.tab.exp = exp.get();
    slot.tab.log = log.get();
    slot.exp = std::move(exp);
    slot.log = std::move(log);
    slot.ready.store(&slot.tab, std::memory_order_release);
    return &slot.tab;
}

uint32_t gf_mul_tab(uint32_t a, uint32_t b, const gf_tables* tables)
{
    if (a == 0 || b == 0) return 0;
    uint32_t s = tables->log[a] + tables->log[b];
    if (s >= tables->n) s -= tables->n;
    return tables->exp[s];
}

uint32_t gf_mul_bitwise(uint32_t a, uint32_t b, int prim, int m)
{
    const uint32_t mask = (1u << m) - 1;
    uint32_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        const bool carry = (a >> (m - 1)) & 1;
        a <<= 1;
        if (carry) a ^= static_cast<uint32_t>(prim);
        a &= mask;
        b >>= 1;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Contexts and the register.

bch_ctx* bch_ctx_new(const bch_poly* poly)
{
    if (!poly) return nullptr;
    bch_ctx* ctx = new (std::nothrow) bch_ctx{};
    if (!ctx) return nullptr;
    if (!ctx_build(ctx, poly)) {
        bch_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

void bch_ctx_free(bch_ctx* ctx)
{
    if (!ctx) return;
    delete[] ctx->table;
    delete ctx->fast;
    delete ctx;
}

void rem_bitstep(uint8_t* reg, int bit, const uint8_t* gen, int P)
{
    const int o = reg[0] >> 7;
    for (int i = 0; i < P; ++i)
        reg[i] = static_cast<uint8_t>((reg[i] << 1) | (i + 1 < P ? reg[i + 1] >> 7 : 0));
    if (bit != o)
        for (int i = 0; i < P; ++i) reg[i] ^= gen[i];
}

void rem_feed_byte(uint8_t* reg, uint8_t byte, const bch_ctx* ctx)
{
    const int P = ctx->parity_bytes;
    const uint8_t* row = ctx->table + static_cast<size_t>(byte ^ reg[0]) * P;
    for (int i = 0; i + 1 < P; ++i) reg[i] = reg[i + 1] ^ row[i];
    reg[P - 1] = row[P - 1];
}

void rem_of_codeword(const uint8_t* data, uint64_t d, const uint8_t* parity,
                     const bch_ctx* ctx, uint8_t* out)
{
    uint64_t reg[12];
    word_rem_of_codeword(ctx, data, d, parity, reg);
    words_to_bytes(reg, ctx->parity_bytes, out);
}

uint32_t rem_eval(const uint8_t* bits, int len, uint32_t x, int prim, int m)
{
    uint32_t v = 0;
    for (int i = 0; i < len; ++i)
        v = gf_mul_bitwise(v, x, prim, m) ^ ((bits[i / 8] >> (7 - i % 8)) & 1);
    return v;
}

int compute_syndrome(const uint8_t* cw, uint64_t cw_len, uint64_t d, int m,
                     int t, int r, bch_ctx* ctx, const gf_tables* tables,
                     uint32_t* S)
{
    if (!cw || !ctx || !tables || !S || tables->m != m || r != ctx->parity_bits)
        return -1;
    if (cw_len != d + static_cast<uint64_t>(ctx->parity_bytes)) return -1;
    if (t < 0 || t > BCH_MAX_T) return -1;
    return syndromes_of_block(cw, d, ctx, tables, t, S);
}

int berlekamp_massey(const uint32_t* S, int t, int prim, int m,
                     uint32_t* lambda)
{
    for (int i = 0; i < 33; ++i) lambda[i] = 0;
    lambda[0] = 1;
    if (t <= 0) return 0;
    const gf_tables* gf = gf_tables_for(m);
    // Without tables (allocation failure) fall back on the reference product.
    auto mul = [&](uint32_t a, uint32_t b) {
        return gf ? gf_mul_tab(a, b, gf) : gf_mul_bitwise(a, b, prim, m);
    };
    auto inv = [&](uint32_t b) {
        if (gf) return gf->exp[(gf->n - gf->log[b]) % gf->n];
        // b^(2^m - 2) = 1 / b
        uint32_t r = 1, base = b;
        for (uint32_t e = (1u << m) - 2; e; e >>= 1) {
            if (e & 1) r = gf_mul_bitwise(r, base, prim, m);
            base = gf_mul_bitwise(base, base, prim, m);
        }
        return r;
    };
    uint32_t B[33] = {1}, T[33];
    int L = 0, k = 1;
    uint32_t b = 1;
    for (int i = 0; i < 2 * t; ++i) {
        uint32_t delta = S[i];
        for (int j = 1; j <= std::min(L, 32); ++j)
            if (i - j >= 0) delta ^= mul(lambda[j], S[i - j]);
        if (delta == 0) {
            ++k;
            continue;
        }
        std::copy_n(lambda, 33, T);
        const uint32_t q = mul(delta, inv(b));
        for (int j = k; j <= 32; ++j) lambda[j] ^= mul(q, B[j - k]);
        if (2 * L <= i) {
            L = i + 1 - L;
            std::copy_n(T, 33, B);
            b = delta;
            k = 1;
        } else {
            ++k;
        }
    }
    return L;
}

int bch_chien_scan(const gf_tables* gf, const uint32_t* lambda, int L,
                     uint64_t N, uint64_t* positions)
{
    if (!gf || !lambda || !positions || L < 1 || L > 32 || N == 0) return -1;
    const uint64_t n = gf->n;
    if (L == 1) {
        // Λ_0 + Λ_1·x vanishes at x = Λ_0/Λ_1 = α^-(N-1-l), so the error
        // sits at N-1-l = log(Λ_1/Λ_0); at most one l inside the block.
        if (lambda[1] == 0 || lambda[0] == 0) return 0;
        const uint64_t e = (gf->log[lambda[1]] + n - gf->log[lambda[0]]) % n;
        if (e >= N) return 0;
        positions[0] = N - 1 - e;
        return 1;
    }
    // Term i at position l is exp[lg_i + i·l] with lg_i = log Λ_i - i(N-1).
    uint32_t lg[33], step[33];
    int nt = 0;
    const uint64_t a = (n - (N - 1) % n) % n;  // log of α^-(N-1)
    for (int i = 1; i <= L; ++i) {
        if (!lambda[i]) continue;
        lg[nt] = static_cast<uint32_t>((gf->log[lambda[i]] + a * static_cast<uint64_t>(i)) % n);
        step[nt] = static_cast<uint32_t>(i % n);
        ++nt;
    }
    const uint32_t* exp = gf->exp;
    const uint32_t nn = static_cast<uint32_t>(n);
    constexpr int CHUNK = 256;
    uint32_t acc[CHUNK];
    int found = 0;
    for (uint64_t base = 0; base < N && found < L; base += CHUNK) {
        const int len = static_cast<int>(std::min<uint64_t>(CHUNK, N - base));
        std::fill(acc, acc + len, lambda[0]);
        for (int i = 0; i < nt; ++i) {
            uint32_t v = lg[i];
            const uint32_t s = step[i];
            for (int c = 0; c < len; ++c) {
                acc[c] ^= exp[v];
                v += s;
                if (v >= nn) v -= nn;
            }
            lg[i] = v;
        }
        for (int c = 0; c < len && found < L; ++c)
            if (acc[c] == 0) positions[found++] = base + static_cast<uint64_t>(c);
    }
    return found;
}

namespace {

// Root finding by splitting, for long blocks.  The Chien scan costs N·L
// look-ups however few roots there are; a locator of degree L ≤ 32 can
// instead be factored in O(m·L²·log L) field products:
//   1. h = gcd(Λ, x^(2^m) + x) keeps exactly the distinct roots in GF(2^m)
//      (x^(2^m) + x is the product of all x + a);
//   2. h is split by gcd(h, Tr(βx)) with Tr(y) = y + y^2 + ... + y^(2^(m-1)),
//      which is 0 or 1 at every field element; trying β = α^0..α^(m-1)
//      separates any two distinct roots, since the trace form is
//      nondegenerate (Berlekamp's trace algorithm).
// Each root ρ = α^-(N-1-l) names position l; positions outside the block
// are dropped and the rest sorted, which is exactly what the scan yields.

constexpr int PMAX = 65;  // degree up to 64 before a reduction

struct gf_poly {
    int deg = -1;  // -1 for the zero polynomial
    uint32_t c[PMAX] = {};
    void trim()
    {
        while (deg >= 0 && c[deg] == 0) --deg;
    }
};

struct gf_ops {
    const gf_tables* g;
    uint32_t mul(uint32_t a, uint32_t b) const { return gf_mul_tab(a, b, g); }
    uint32_t inv(uint32_t a) const { return g->exp[(g->n - g->log[a]) % g->n]; }

    // a mod b, b nonzero.
    gf_poly mod(const gf_poly& a, const gf_poly& b) const
    {
        gf_poly r = a;
        const uint32_t li = inv(b.c[b.deg]);
        for (int i = r.deg; i >= b.deg; --i) {
            if (!r.c[i]) continue;
            const uint32_t q = mul(r.c[i], li);
            for (int j = 0; j <= b.deg; ++j) r.c[i - b.deg + j] ^= mul(q, b.c[j]);
        }
        r.deg = std::min(r.deg, b.deg - 1);
        r.trim();
        return r;
    }

    // Exact quotient a / b.
    gf_poly div(const gf_poly& a, const gf_poly& b) const
    {
        gf_poly r = a, q;
        const uint32_t li = inv(b.c[b.deg]);
        q.deg = a.deg - b.deg;
        for (int i = r.deg; i >= b.deg; --i) {
            if (!r.c[i]) continue;
            const uint32_t f = mul(r.c[i], li);
            q.c[i - b.deg] = f;
            for (int j = 0; j <= b.deg; ++j) r.c[i - b.deg + j] ^= mul(f, b.c[j]);
        }
        q.trim();
        return q;
    }

    gf_poly monic(gf_poly a) const
    {
        const uint32_t li = inv(a.c[a.deg]);
        for (int i = 0; i <= a.deg; ++i) a.c[i] = mul(a.c[i], li);
        return a;
    }

    gf_poly gcd(gf_poly a, gf_poly b) const
    {
        while (b.deg >= 0) {
            gf_poly r = mod(a, b);
            a = b;
            b = r;
        }
        return monic(a);
    }

    // a^2 mod f: squaring in characteristic 2 squares each coefficient.
    gf_poly sqr_mod(const gf_poly& a, const gf_poly& f) const
    {
        gf_poly s;
        if (a.deg < 0) return s;
        s.deg = 2 * a.deg;
        for (int i = 0; i <= a.deg; ++i) s.c[2 * i] = mul(a.c[i], a.c[i]);
        return s.deg >= f.deg ? mod(s, f) : s;
    }
};

bool split_roots(const gf_ops& op, const gf_poly& h, uint32_t* roots, int& nr)
{
    if (h.deg <= 0) return true;
    if (h.deg == 1) {  // monic x + h0
        roots[nr++] = h.c[0];
        return true;
    }
    const int m = op.g->m;
    for (int k = 0; k < m; ++k) {
        gf_poly y;  // βx mod h
        y.deg = 1;
        y.c[1] = op.g->exp[k];
        gf_poly tr = y;
        for (int i = 1; i < m; ++i) {
            y = op.sqr_mod(y, h);
            for (int j = 0; j <= std::max(y.deg, 0); ++j) tr.c[j] ^= y.c[j];
            tr.deg = std::max(tr.deg, y.deg);
        }
        tr.trim();
        if (tr.deg < 0) continue;
        const gf_poly g = op.gcd(h, tr);
        if (g.deg <= 0 || g.deg >= h.deg) continue;
        return split_roots(op, g, roots, nr) && split_roots(op, op.div(h, g), roots, nr);
    }
    return false;  // cannot happen for distinct linear factors
}

// Positions of the distinct roots of lambda inside an N-bit block, sorted;
// -1 when the factoring did not complete (the caller then scans).
int chien_by_splitting(const gf_tables* g, const uint32_t* lambda, int L,
                       uint64_t N, uint64_t* positions)
{
    const gf_ops op{g};
    gf_poly f;
    f.deg = L;
    std::copy_n(lambda, L + 1, f.c);
    f.trim();
    if (f.deg <= 0) return 0;
    if (f.c[0] == 0) return -1;  // not a locator; leave it to the scan
    f = op.monic(f);
    uint32_t roots[32];
    int nr = 0;
    if (f.deg == 1) {
        roots[nr++] = f.c[0];
    } else {
        gf_poly x;  // x^(2^m) + x mod f
        x.deg = 1;
        x.c[1] = 1;
        for (int i = 0; i < g->m; ++i) x = op.sqr_mod(x, f);
        x.c[1] ^= 1;
        x.deg = std::max(x.deg, 1);
        x.trim();
        const gf_poly h = x.deg < 0 ? op.monic(f) : op.gcd(f, x);
        if (!split_roots(op, h, roots, nr)) return -1;
    }
    const uint64_t n = g->n;
    int found = 0;
    for (int i = 0; i < nr; ++i) {
        const uint64_t e = (n - g->log[roots[i]]) % n;  // ρ = α^-e
        if (e < N) positions[found++] = N - 1 - e;
    }
    std::sort(positions, positions + found);
    return found;
}

}  // namespace

int bch_chien_search(const gf_tables* gf, const uint32_t* lambda, int L,
                     uint64_t N, uint64_t* positions)
{
    if (!gf || !lambda || !positions || L < 1 || L > 32 || N == 0) return -1;
    // The scan costs about N·L look-ups, the factoring some 48·m·L² products.
    // Factoring names one position per root, which is what the scan finds
    // as long as the block is at most n bits (no two positions alias).
    if (L >= 2 && N <= gf->n &&
        N > 48ull * static_cast<uint64_t>(gf->m) * static_cast<uint64_t>(L)) {
        const int found = chien_by_splitting(gf, lambda, L, N, positions);
        if (found >= 0) return found;
    }
    return bch_chien_scan(gf, lambda, L, N, positions);
}

int find_errors_in(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                   const bch_poly* poly, uint64_t* positions)
{
    if (!cw || !poly || !positions) return -1;
    bch_ctx* ctx = ctx_get(poly);
    if (!ctx) return -1;
    if (cw_len != d + static_cast<uint64_t>(ctx->parity_bytes)) return -1;
    if (d > bch_max_data(poly)) return -1;  // positions would alias (see bch_decode_block)
    const gf_tables* gf = gf_tables_for(poly->m);
    if (!gf) return -1;
    uint32_t S[2 * BCH_MAX_T];
    if (syndromes_of_block(cw, d, ctx, gf, poly->t, S) == 1) return 0;
    uint32_t lambda[33];
    const int L = berlekamp_massey(S, poly->t, gf->prim, gf->m, lambda);
    if (L < 1 || L > 32) return -1;
    const uint64_t N = 8 * d + static_cast<uint64_t>(ctx->parity_bits);
    const int found = bch_chien_search(gf, lambda, L, N, positions);
    return found > 0 ? found : -1;
}

// ---------------------------------------------------------------------------
// Block codec.

void bch_set_fold(int allowed) { fold_allowed = allowed != 0; }

void bch_set_vector_register(int allowed) { vector_feed_allowed = allowed != 0; }

int bch_vector_register_active(const bch_poly* poly)
{
    if (!poly || !vector_feed_allowed) return 0;
    const bch_ctx* ctx = ctx_get(poly);
    return ctx && ctx->fast->feed != scalar_feed(ctx->fast->words) ? 1 : 0;
}

int bch_fold_active(const bch_poly* poly)
{
    if (!poly || !fold_allowed) return 0;
    const bch_ctx* ctx = ctx_get(poly);
    return ctx && ctx->fast->fold ? 1 : 0;
}

int bch_encode_block(const uint8_t* src, uint64_t d, const bch_poly* poly,
                     uint8_t* dst)
{
    if (!poly || !dst || (d && !src)) return -1;
    bch_ctx* ctx = ctx_get(poly);
    if (!ctx) return -1;
    uint64_t reg[12] = {};
    word_feed_bytes(reg, ctx->fast, src, d);
    if (d) std::memmove(dst, src, d);
    words_to_bytes(reg, ctx->parity_bytes, dst + d);
    return 0;
}

int bch_decode_block(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                     const bch_poly* poly, uint8_t* out, int32_t* corrected)
{
    if (corrected) *corrected = 0;
    if (!cw || !poly || (d && !out)) return -1;
    if (cw_len != d + parity_bytes_of(poly)) return -1;
    // Beyond k data bytes the block is longer than n bits: positions n
    // apart have the same locator root, so a "correction" could flip the
    // wrong one of two bits and still pass the remainder check.
    if (d > bch_max_data(poly)) return -1;
    bch_ctx* ctx = ctx_get(poly);
    if (!ctx) return -1;
    return decode_block_ctx(cw, cw_len, d, ctx, out, corrected);
}

int bch_block_syndrome(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                       const bch_poly* poly, uint32_t* S)
{
    if (!cw || !poly || !S) return -1;
    if (cw_len != d + parity_bytes_of(poly)) return -1;
    bch_ctx* ctx = ctx_get(poly);
    const gf_tables* gf = ctx ? gf_tables_for(poly->m) : nullptr;
    if (!gf) return -1;
    return syndromes_of_block(cw, d, ctx, gf, poly->t, S);
}

int bch_remainder_bruteforce(const uint8_t* data, uint64_t len,
                             const bch_poly* poly, uint8_t* out)
{
    if (!poly || !out || (len && !data)) return -1;
    const int r = poly->parity_bits;
    const int P = (r + 7) / 8;
    uint8_t gen[96] = {};
    for (int i = 0; i < r; ++i)
        if ((bch_poly_bytes[poly->gen_off + i / 8] >> (i % 8)) & 1)
            gen[(r - 1 - i) / 8] |= static_cast<uint8_t>(0x80u >> ((r - 1 - i) % 8));
    uint8_t reg[96] = {};
    for (uint64_t i = 0; i < len; ++i)
        for (int b = 7; b >= 0; --b) rem_bitstep(reg, (data[i] >> b) & 1, gen, P);
    std::memcpy(out, reg, static_cast<size_t>(P));
    return 0;
}

// ---------------------------------------------------------------------------
// Blob framing and batches.

int bch_gpu_policy(int mode, uint64_t len, int t, int batch)
{
    if (mode == BCH_GPU_OFF) return 0;
    if (mode == BCH_GPU_ON) return 1;
    // Auto (and any unknown mode): small work stays off the GPU, where
    // transfer and launch would cost more than they save.  Batches go at
    // half the single-blob sizes.
    const uint64_t thr = t >= 32 ? 4194304 : t >= 16 ? 8388608 : 16777216;
    return len >= (batch ? thr / 2 : thr) ? 1 : 0;
}

uint64_t bch_encode(const uint8_t* src, uint64_t len, const bch_poly* poly,
                    uint8_t* dst)
{
    if (!poly || !dst || (len && !src)) return 0;
    if (len && gpu_wanted(len, poly->t, false) && gpu_present()) {
        const uint64_t w = bch_cuda_encode(src, len, poly, dst);
        if (w) return w;
    }
    return encode_cpu(src, len, poly, dst);
}

uint64_t bch_parity(const uint8_t* src, uint64_t len, const bch_poly* poly, uint8_t* parity)
{
    if (!poly || !parity || (len && !src)) return 0;
    return parity_cpu(src, len, poly, parity);
}

int bch_decode(const uint8_t* enc, uint64_t enc_len, uint64_t data_len,
               const bch_poly* poly, uint8_t* out, int32_t* corrected)
{
    if (corrected) *corrected = 0;
    if (!enc || !poly || (data_len && !out)) return -1;
    if (data_len && gpu_wanted(data_len, poly->t, false) && gpu_present()) {
        if (bch_cuda_decode(enc, enc_len, data_len, poly, out, corrected) == 0)
            return 0;
        if (corrected) *corrected = 0;
    }
    return decode_cpu(enc, enc_len, data_len, poly, out, corrected);
}

namespace {

enum class batch_kind { encode, decode };

bool batch_gpu_wanted(const bch_batch_item* items, int count, batch_kind kind)
{
    uint64_t sum = 0;
    int tmax = 0;
    for (int i = 0; i < count; ++i) {
        const uint64_t len = kind == batch_kind::encode ? items[i].in_len : items[i].raw_len;
        sum = sum + len < sum ? UINT64_MAX : sum + len;
        if (items[i].poly) tmax = std::max<int>(tmax, items[i].poly->t);
    }
    return gpu_wanted(sum, tmax, true);
}

void batch_reset(bch_batch_item* items, int count)
{
    for (int i = 0; i < count; ++i) {
        items[i].out_len = 0;
        items[i].corrected = 0;
        items[i].status = 0;
    }
}

}  // namespace

int bch_encode_batch(bch_batch_item* items, int count)
{
    if (!items || count < 0) return -1;
    batch_reset(items, count);
    if (count == 0) return 0;
    if (batch_gpu_wanted(items, count, batch_kind::encode) && gpu_present()) {
        const int rc = bch_cuda_encode_batch(items, count);
        if (rc == 0 || rc == 1) return rc;
        batch_reset(items, count);
    }
    for (int i = 0; i < count; ++i) {
        bch_batch_item& it = items[i];
        if (!it.poly || (!it.in && it.in_len > 0) || !it.out ||
            bch_encoded_len(it.in_len, it.poly) > it.out_cap) {
            it.status = -1;
            continue;
        }
        const uint64_t w = encode_cpu(it.in, it.in_len, it.poly, it.out);
        if (w == 0) {
            it.status = -1;
            continue;
        }
        it.out_len = w;
    }
    return batch_result(items, count);
}

int bch_decode_batch(bch_batch_item* items, int count)
{
    if (!items || count < 0) return -1;
    batch_reset(items, count);
    if (count == 0) return 0;
    if (batch_gpu_wanted(items, count, batch_kind::decode) && gpu_present()) {
        const int rc = bch_cuda_decode_batch(items, count);
        if (rc == 0 || rc == 1) return rc;
        batch_reset(items, count);
    }
    for (int i = 0; i < count; ++i) {
        bch_batch_item& it = items[i];
        if (!it.poly || !it.in || !it.out || it.out_cap < it.raw_len ||
            it.in_len != bch_encoded_len(it.raw_len, it.poly)) {
            it.status = -1;
            continue;
        }
        int32_t c = 0;
        if (decode_cpu(it.in, it.in_len, it.raw_len, it.poly, it.out, &c) != 0) {
            it.status = -1;
            continue;
        }
        it.corrected = c;
        it.out_len = it.raw_len;
    }
    return batch_result(items, count);
}

double bch_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
