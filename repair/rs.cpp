// SPDX-License-Identifier: BSD-2-Clause
// Reed-Solomon codec over GF(256) for the outer layer of legacy entries.
//
// Design note.  The code is the classic narrow-sense-at-zero RS code: the
// generator g(x) = (x + a^0)(x + a^1)...(x + a^(n-1)), so every codeword has
// c(a^i) = 0 for i = 0..n-1.  Encoding is systematic long division by g.
// Decoding runs the textbook pipeline
//
//   syndromes S_i = c(a^i)          = R(a^i) for R = c mod g, n * n products
//   Berlekamp-Massey -> Lambda(x)   O(n^2)
//   Omega = S * Lambda mod x^n      O(n^2)
//   Chien search over 255 places    255 * (n/2) multiplications
//   Forney: e = X * Omega(X^-1) / Lambda'(X^-1)   (first root a^0 gives the
//           extra factor X = X^(1 - b) with b = 0)
//
// and then distrusts its own answer twice: the padding symbols between data
// and parity are known to be zero, so a "correction" there proves the block
// was beyond capacity; and the corrected word must leave no remainder
// modulo g (all its syndromes zero).
// Clean blocks are the common case, so they never reach the syndrome pass:
// a remainder register (one table row XOR per symbol, see
// remainder_of) recomputes the parity and a match ends the decode.  The
// same register is the encoder.  Syndromes, Berlekamp-Massey, Chien and
// Forney run only for damaged blocks, with plain log/antilog arithmetic.
//
// Symbol c[p] is the coefficient of x^(254 - p), so position p has locator
// X = a^(254 - p).  A short block (d < k) keeps its data at the top of the
// codeword and its parity at the bottom, with the unstored zeros between:
// this is the stored format of existing archives and must not be "fixed" to
// the more common front padding.
//
// Field arithmetic uses log/antilog tables; the antilog table is doubled
// (512 entries) so log a + log b needs no reduction modulo 255.  The tests
// check the encoder against a schoolbook division written independently.
#include "repair/rs.h"

#include <climits>
#include <cstring>

namespace {

constexpr int RS_N = 255;    // symbols per codeword
constexpr int RS_MAX_PARITY = 32;
constexpr unsigned RS_PRIM = 0x11D;  // x^8 + x^4 + x^3 + x^2 + 1

uint8_t rs_exp[512];
uint8_t rs_log[256];
bool rs_tables_ready = false;

void rs_init_tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; i++) {
        rs_exp[i] = static_cast<uint8_t>(x);
        rs_log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= RS_PRIM;
    }
    for (int i = 255; i < 512; i++) rs_exp[i] = rs_exp[i - 255];
    rs_log[0] = 0;  // never consulted: gf_mul and gf_div test for zero first
    rs_tables_ready = true;
}

inline void ensure_tables() {
    if (!rs_tables_ready) rs_init_tables();
}

inline uint8_t gf_mul(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return rs_exp[rs_log[a] + rs_log[b]];
}

// a / b for b != 0.
inline uint8_t gf_div(uint8_t a, uint8_t b) {
    if (a == 0) return 0;
    return rs_exp[rs_log[a] + 255 - rs_log[b]];
}

inline uint8_t gf_pow_alpha(int e) {
    e %= 255;
    if (e < 0) e += 255;
    return rs_exp[e];
}

inline bool parity_ok(int n) { return n >= 0 && n <= RS_MAX_PARITY && n % 2 == 0; }

// Evaluates a polynomial stored lowest degree first, p[0..deg], at x.
uint8_t poly_eval_low_first(const uint8_t* p, int deg, uint8_t x) {
    uint8_t r = 0;
    for (int j = deg; j >= 0; j--) r = static_cast<uint8_t>(gf_mul(r, x) ^ p[j]);
    return r;
}

// g(x) lowest degree first, g[0..n], monic.
void build_generator(int n, uint8_t* g) {
    std::memset(g, 0, RS_MAX_PARITY + 1);
    g[0] = 1;
    for (int i = 0; i < n; i++) {
        // multiply by (x + a^i): new g[j] = g[j-1] + a^i * g[j]
        const uint8_t root = rs_exp[i];
        for (int j = i + 1; j >= 0; j--) {
            const uint8_t below = j > 0 ? g[j - 1] : 0;
            const uint8_t here = j <= i ? g[j] : 0;
            g[j] = static_cast<uint8_t>(below ^ gf_mul(root, here));
        }
    }
}

// Remainder register, the fast form of the long division.
//
// Dividing by the monic g(x) one symbol at a time is a shift register of n
// bytes, rem[j] holding the coefficient of x^(n-1-j):
//
//   fb = rem[0] ^ next symbol;  shift rem left one byte;  rem ^= fb * g
//
// and fb * g is one row of a 256-row table per parity count, so a symbol
// costs one n-byte XOR instead of n log/antilog products.  The same register
// run over a stored block's k data-and-padding symbols yields the parity it
// should carry; XORed with the parity it does carry, that is c(x) mod g(x),
// zero exactly for a codeword.  Clean blocks, the common case, stop there.
struct remainder_table {
    bool ready = false;
    uint8_t row[256][RS_MAX_PARITY];  // row[c][j] = c * g[n-1-j]
};
remainder_table rs_rem_tables[RS_MAX_PARITY / 2 + 1];

const remainder_table& remainder_table_for(int n) {
    remainder_table& t = rs_rem_tables[n / 2];
    if (!t.ready) {
        uint8_t g[RS_MAX_PARITY + 1];
        build_generator(n, g);
        for (int c = 0; c < 256; c++)
            for (int j = 0; j < n; j++) t.row[c][j] = gf_mul(static_cast<uint8_t>(c), g[n - 1 - j]);
        t.ready = true;
    }
    return t;
}

// Parity (highest degree first) of the k = 255 - n symbols: d from data,
// then k - d zeros.
void remainder_of(const uint8_t* data, size_t d, int n, uint8_t* parity) {
    const remainder_table& t = remainder_table_for(n);
    uint8_t rem[RS_MAX_PARITY] = {};
    const size_t k = static_cast<size_t>(RS_N - n);
    const int last = n - 1;
    // shift and XOR in one pass; row 0 is all zeros, so no branch on fb
    auto step = [&](uint8_t symbol) {
        const uint8_t* r = t.row[rem[0] ^ symbol];
        for (int j = 0; j < last; j++) rem[j] = static_cast<uint8_t>(rem[j + 1] ^ r[j]);
        rem[last] = r[last];
    };
    for (size_t p = 0; p < d; p++) step(data[p]);
    for (size_t p = d; p < k; p++) step(0);
    std::memcpy(parity, rem, static_cast<size_t>(n));
}

// c(x) mod g(x) of a stored block, highest degree first, into rem.  True
// when it is all zero, i.e. the block is a codeword.
bool codeword_remainder(const uint8_t* data, size_t d, const uint8_t* parity, int n,
                        uint8_t* rem) {
    remainder_of(data, d, n, rem);
    uint8_t any = 0;
    for (int j = 0; j < n; j++) any |= (rem[j] ^= parity[j]);
    return any == 0;
}

// S_i = c(a^i) for i = 0..n-1.  Since g(a^i) = 0, c(a^i) = R(a^i) for the
// remainder R = c mod g, of degree < n: Horner over n symbols, not 255.
void syndromes_from_remainder(const uint8_t* rem, int n, uint8_t* s) {
    for (int i = 0; i < n; i++) {
        uint8_t acc = 0;
        for (int j = 0; j < n; j++)
            acc = static_cast<uint8_t>((acc ? rs_exp[rs_log[acc] + i] : 0) ^ rem[j]);
        s[i] = acc;
    }
}

}  // namespace

int rs_parity_for_level(int level) {
    if (level < 0 || level > 4) return -1;
    return 8 * level;
}

int rs_data_per_block(int n) {
    if (!parity_ok(n)) return -1;
    return RS_N - n;
}

uint64_t rs_encoded_len(uint64_t data_len, int n) {
    if (n == 0) return data_len;
    if (!parity_ok(n) || data_len == 0) return 0;
    const uint64_t k = static_cast<uint64_t>(RS_N - n);
    const uint64_t blocks = data_len / k + (data_len % k != 0 ? 1 : 0);
    if (blocks > (UINT64_MAX - data_len) / static_cast<uint64_t>(n)) return 0;
    return data_len + blocks * static_cast<uint64_t>(n);
}

int rs_encode_block(const uint8_t* data, size_t d, int n, uint8_t* out) {
    if (!parity_ok(n)) return -1;
    const int k = RS_N - n;
    if (d > static_cast<size_t>(k)) return -1;
    if (n == 0) {
        if (d) std::memmove(out, data, d);
        return 0;
    }
    ensure_tables();
    uint8_t parity[RS_MAX_PARITY];
    remainder_of(data, d, n, parity);
    // out may be data itself: the data bytes go first, then the parity
    if (d) std::memmove(out, data, d);
    std::memcpy(out + d, parity, static_cast<size_t>(n));
    return 0;
}

uint64_t rs_encode(const uint8_t* data, uint64_t len, int n, uint8_t* out) {
    if (!parity_ok(n)) return 0;
    if (n == 0) {
        if (len) std::memmove(out, data, len);
        return len;
    }
    const uint64_t k = static_cast<uint64_t>(RS_N - n);
    uint64_t written = 0;
    for (uint64_t pos = 0; pos < len; pos += k) {
        const uint64_t d = len - pos < k ? len - pos : k;
        if (rs_encode_block(data + pos, d, n, out + written) != 0) return written;
        written += d + static_cast<uint64_t>(n);
    }
    return written;
}

int rs_decode_block(const uint8_t* in, size_t in_len, size_t d, int n, uint8_t* out,
                    int* corrected) {
    if (!parity_ok(n)) return -1;
    if (d > SIZE_MAX - static_cast<size_t>(n) || in_len != d + static_cast<size_t>(n)) return -1;
    if (n == 0) {
        if (d) std::memmove(out, in, d);
        if (corrected) *corrected = 0;
        return 0;
    }
    const int k = RS_N - n;
    if (d > static_cast<size_t>(k)) return -1;
    ensure_tables();

    uint8_t c[RS_N] = {};
    if (d) std::memcpy(c, in, d);
    std::memcpy(c + k, in + d, static_cast<size_t>(n));

    uint8_t rem[RS_MAX_PARITY];
    if (codeword_remainder(c, d, c + k, n, rem)) {
        if (d) std::memmove(out, c, d);
        if (corrected) *corrected = 0;
        return 0;
    }
    uint8_t s[RS_MAX_PARITY];
    syndromes_from_remainder(rem, n, s);

    // Berlekamp-Massey.  lambda and prev are lowest degree first.
    uint8_t lambda[RS_MAX_PARITY + 1] = {1};
    uint8_t prev[RS_MAX_PARITY + 1] = {1};
    int L = 0;
    int shift = 1;
    uint8_t prev_disc = 1;
    for (int r = 0; r < n; r++) {
        uint8_t delta = s[r];
        for (int i = 1; i <= L; i++) delta ^= gf_mul(lambda[i], s[r - i]);
        if (delta == 0) {
            shift++;
            continue;
        }
        const uint8_t coef = gf_div(delta, prev_disc);
        uint8_t saved[RS_MAX_PARITY + 1];
        const bool grow = 2 * L <= r;
        if (grow) std::memcpy(saved, lambda, sizeof lambda);
        for (int j = 0; j + shift <= RS_MAX_PARITY; j++)
            if (prev[j]) lambda[j + shift] ^= gf_mul(coef, prev[j]);
        if (grow) {
            L = r + 1 - L;
            std::memcpy(prev, saved, sizeof prev);
            prev_disc = delta;
            shift = 1;
        } else {
            shift++;
        }
    }
    if (L == 0 || L > n / 2) return -1;

    // Omega = S * Lambda mod x^n; Lambda' = odd terms of Lambda lowered by one.
    uint8_t omega[RS_MAX_PARITY] = {};
    for (int i = 0; i < n; i++) {
        uint8_t acc = 0;
        for (int j = 0; j <= i && j <= L; j++) acc ^= gf_mul(lambda[j], s[i - j]);
        omega[i] = acc;
    }
    uint8_t dlambda[RS_MAX_PARITY + 1] = {};
    for (int j = 1; j <= L; j += 2) dlambda[j - 1] = lambda[j];

    int found = 0;
    for (int p = 0; p < RS_N; p++) {
        const uint8_t xinv = gf_pow_alpha(p + 1);
        if (poly_eval_low_first(lambda, L, xinv) != 0) continue;
        const uint8_t om = poly_eval_low_first(omega, n - 1, xinv);
        const uint8_t dl = poly_eval_low_first(dlambda, L > 0 ? L - 1 : 0, xinv);
        if (om == 0 || dl == 0) return -1;
        const uint8_t x = gf_pow_alpha(254 - p);
        c[p] ^= gf_mul(x, gf_div(om, dl));
        found++;
    }
    if (found != L) return -1;

    // The padding is not stored, so it is known to be zero; a correction
    // there means the block was damaged beyond what the code can locate.
    for (int p = static_cast<int>(d); p < k; p++)
        if (c[p] != 0) return -1;

    if (!codeword_remainder(c, d, c + k, n, rem)) return -1;

    if (d) std::memmove(out, c, d);
    if (corrected) *corrected = found;
    return 0;
}

int rs_decode(const uint8_t* in, uint64_t in_len, uint64_t data_len, int n, uint8_t* out,
              int* corrected) {
    if (!parity_ok(n)) return -1;
    if (n == 0) {
        if (in_len != data_len) return -1;
        if (data_len) std::memmove(out, in, data_len);
        if (corrected) *corrected = 0;
        return 0;
    }
    if (data_len == 0) {
        if (in_len != 0) return -1;
        if (corrected) *corrected = 0;
        return 0;
    }
    const uint64_t expect = rs_encoded_len(data_len, n);
    if (expect == 0 || in_len != expect) return -1;

    const uint64_t k = static_cast<uint64_t>(RS_N - n);
    uint64_t in_pos = 0;
    long long total = 0;
    for (uint64_t pos = 0; pos < data_len; pos += k) {
        const uint64_t d = data_len - pos < k ? data_len - pos : k;
        int fixed = 0;
        if (rs_decode_block(in + in_pos, d + static_cast<uint64_t>(n), d, n, out + pos, &fixed) != 0)
            return -1;
        total += fixed;
        in_pos += d + static_cast<uint64_t>(n);
    }
    // The count is reported as an int; a stream large enough to overflow it
    // reports the largest value rather than a wrapped, negative one.
    if (corrected) *corrected = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    return 0;
}
