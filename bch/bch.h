// SPDX-License-Identifier: BSD-2-Clause
// BCH error correction: the catalogue of 82 codes, block arithmetic, the
// block codec, blob framing and batches.
//
// Result convention of the BCH layer: nothing here prints or ends the
// process; every failure, including a failed allocation, is reported
// through the result: an int result is 0 for success and -1 for failure
// (the batches also return 1 when some item failed), a count is never
// negative but for -1 on failure, a length is 0 and a pointer null on
// failure.  Results that must be checked are [[nodiscard]].
//
// The codec keeps process-wide caches (each field's tables, a few code
// contexts) and is therefore not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// One read-only record of the code catalogue.  Records are static; every
// lookup hands out pointers to constant records that nobody frees.
struct bch_poly {
    uint16_t id;           // 1..82, position in the catalogue plus one
    uint8_t m;             // field degree, GF(2^m), 7..22
    uint8_t t;             // correctable bits per block: 1, 2, 4, 8, 16, 32
    uint16_t parity_bits;  // r = m * t
    uint32_t n;            // 2^m - 1
    uint16_t gen_len;      // bytes of the generator in bch_poly_bytes
    uint16_t gen_off;      // offset of the generator in bch_poly_bytes
};

// Owner of malloc-family memory, for std::unique_ptr.  Every layer allocates
// its working memory with malloc rather than new (the program's new-handler
// ends the process, while a codec must only fail the call) and the C-like
// interfaces hand out such memory; this one deleter serves them all.
struct bch_free_deleter {
    void operator()(void* p) const { std::free(p); }
};

// ---------------------------------------------------------------------------
// Catalogue (part of the archive format: never change a byte of it).

constexpr int BCH_NUM_POLYS = 82;
constexpr int BCH_POLY_BYTES_LEN = 1613;
constexpr int BCH_MAX_T = 32;
constexpr int BCH_MAX_PARITY_BYTES = 88;  // r = 704 bits for m 22, t 32

// The 82 records in id order (ascending m, within one m ascending t).
extern const bch_poly bch_polys[BCH_NUM_POLYS];
// Primitive polynomial of GF(2^m), indexed by m (0..22); 0 for m < 7.
// Bit i is the coefficient of x^i.
extern const uint32_t bch_prim_poly[23];
// The generators back to back, each a little-endian bit string with its
// leading coefficient x^r included (bit i of byte j = coefficient of
// x^(8j+i)).
extern const uint8_t bch_poly_bytes[BCH_POLY_BYTES_LEN];
// Ids by (m - 7, slot of t); 0 where no code exists.
extern const uint16_t bch_poly_by_mt[16][6];

// Slot of t in bch_poly_by_mt (1->0, 2->1, 4->2, 8->3, 16->4, 32->5), or -1.
int bch_t_slot(int t);

// Record with that id (taken as 16 bits), or null.
const bch_poly* bch_poly_by_id(unsigned id);
// Correction level 0..7 to t (0, 1, 2, 4, 8, 16, 32, 32); -1 above 7.
int bch_t_for_level(unsigned level);
// Smallest-field code of capability t whose single block holds len bytes,
// or null (t without slot, or len beyond k of the m = 22 code).
const bch_poly* bch_poly_for_data(uint64_t len, int t);
// k = (n - r) / 8: data bytes of one full block.
uint32_t bch_max_data(const bch_poly* poly);
// d + P: stored bytes of one block carrying d data bytes.
uint64_t bch_block_stored_len(uint64_t d, const bch_poly* poly);
// Stored size of a protected blob of len bytes: len + ceil(len / k) * P,
// or P for the empty blob.
uint64_t bch_encoded_len(uint64_t len, const bch_poly* poly);

// ---------------------------------------------------------------------------
// GF(2^m) arithmetic.  Field elements are uint32_t, bit i = coefficient of
// alpha^i.

struct gf_tables {
    int32_t m;
    uint32_t n;         // 2^m - 1
    int32_t prim;       // bch_prim_poly[m]
    uint32_t* exp;      // n + 1 elements: exp[i] = alpha^i, exp[n] = 1
    uint32_t* log;      // 2^m elements: log[alpha^i] = i, log[0] = 0
};

// Tables of GF(2^m) (7 <= m <= 22), or null when they cannot be allocated or
// m is out of range.  Each field's tables are built once and kept for the
// rest of the run, so the pointer stays valid and always describes m (its
// m field says which), whatever fields are asked for afterwards.
const gf_tables* gf_tables_for(int m);
// a * b in the field of the tables (log/antilog look-up for every m).
uint32_t gf_mul_tab(uint32_t a, uint32_t b, const gf_tables* tables);
// a * b by shift-and-add reduction with prim (the slow reference form).
uint32_t gf_mul_bitwise(uint32_t a, uint32_t b, int prim, int m);

// ---------------------------------------------------------------------------
// Per-code context and the remainder register.
//
// The register is P bytes holding the r-bit remainder left-aligned, most
// significant bit first (coefficient of x^(r-1) = bit 7 of byte 0); its
// 8P - r low bits are 0.  Parity bytes are exactly this register.

struct bch_ctx_fast;  // word-sliced tables and scratch (internal)

struct bch_ctx {
    const bch_poly* poly;  // not owned
    int32_t parity_bits;   // r
    int32_t parity_bytes;  // P
    uint8_t gen[96];       // generator without x^r, left-aligned, MSB first
    uint8_t* table;        // 256 rows of P bytes: row b = b * x^r mod g
    bch_ctx_fast* fast;    // owned: word-sliced tables of the fast register
};

// New context for poly (owned by the caller), or null on allocation failure
// or a missing poly.
[[nodiscard]] bch_ctx* bch_ctx_new(const bch_poly* poly);
void bch_ctx_free(bch_ctx* ctx);

// One bit into the register (gen and P as in the context).
void rem_bitstep(uint8_t* reg, int bit, const uint8_t* gen, int P);
// One byte into the register through the 256-row table; equals eight bit
// steps, most significant bit first.
void rem_feed_byte(uint8_t* reg, uint8_t byte, const bch_ctx* ctx);
// Remainder of the stored block (d data bytes, then the parity) times x^r
// modulo g into out (P bytes); zero exactly for a codeword.  The pad bits of
// the last parity byte are ignored.
void rem_of_codeword(const uint8_t* data, uint64_t d, const uint8_t* parity,
                     const bch_ctx* ctx, uint8_t* out);
// Value at x of the polynomial whose len coefficients are the bit string
// (most significant bit of bits[0] = highest coefficient); 0 when len <= 0.
uint32_t rem_eval(const uint8_t* bits, int len, uint32_t x, int prim, int m);

// Syndromes S_1..S_2t of a stored block into S[0..2t-1], computed from
// the block's remainder.  -1 when cw_len != d + P, an argument is missing,
// or m, r do not match the tables and the context; 1 when the remainder is
// zero (S untouched); 0 when S was written.
int compute_syndrome(const uint8_t* cw, uint64_t cw_len, uint64_t d, int m,
                     int t, int r, bch_ctx* ctx, const gf_tables* tables,
                     uint32_t* S);
// Berlekamp-Massey over the 2t syndromes S[0..2t-1].  Returns L, the degree
// of the error locator; lambda (33 elements, caller's) receives
// Lambda_0..Lambda_min(L,32) with Lambda_0 = 1.  A result above 32 means no
// usable locator (its coefficients were never formed).
int berlekamp_massey(const uint32_t* S, int t, int prim, int m,
                     uint32_t* lambda);
// Chien search of the locator lambda (degree L, 1 <= L <= 32) over the N
// bit positions of a block: writes the positions l where lambda vanishes at
// alpha^-(N-1-l), ascending, into positions (room for L), at most L of them.
// Returns the number found, -1 for bad arguments.  Long blocks are served
// by factoring the locator instead of scanning; the result is the same.
int bch_chien_search(const gf_tables* tables, const uint32_t* lambda, int L,
                     uint64_t N, uint64_t* positions);
// The plain position-by-position scan (reference for bch_chien_search).
int bch_chien_scan(const gf_tables* tables, const uint32_t* lambda, int L,
                   uint64_t N, uint64_t* positions);
// Bit positions that the block's error locator points to, ascending, into
// positions (room for 32).  0 for a clean block; -1 on a length mismatch,
// allocation failure, a locator of degree outside 1..32, or no root found;
// else the number found (1..L).  Locators of degree above t are accepted.
int find_errors_in(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                   const bch_poly* poly, uint64_t* positions);

// ---------------------------------------------------------------------------
// Block codec.  Bit position l of a block is bit 7 - (l % 8) of byte l / 8;
// the block is d data bytes followed by P parity bytes (N = 8d + r bits).

// Writes the d data bytes and their P parity bytes to dst.  d may be 0.
// 0, or -1 on allocation failure or missing arguments.
[[nodiscard]] int bch_encode_block(const uint8_t* src, uint64_t d, const bch_poly* poly,
                     uint8_t* dst);
// Decodes a stored block of cw_len = d + P bytes into out (d bytes, written
// only on success).  *corrected (optional) is 0 on entry and the number of
// bits flipped on success.  0 or -1 (length mismatch, allocation failure,
// uncorrectable).
[[nodiscard]] int bch_decode_block(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                     const bch_poly* poly, uint8_t* out, int32_t* corrected);
// Diagnostics: syndromes S_1..S_2t into S (2t elements).  -1 missing
// arguments / length mismatch / allocation failure, 1 clean, 0 written.
int bch_block_syndrome(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                       const bch_poly* poly, uint32_t* S);
// Long inputs are folded with carry-less multiplication when the CPU has it
// (same results as the sliced register).  Tests and benchmarks switch it
// off to hold one against the other; bch_fold_active tells whether poly's
// code folds now.
void bch_set_fold(int allowed);
int bch_fold_active(const bch_poly* poly);
// Codes with eight and more register words step the sliced register in
// AVX2 vectors when the CPU has them and the vector step reproduces the
// scalar one on a fixed input.  bch_set_vector_register(0) forces the
// scalar step (1 allows the vectors again); bch_vector_register_active
// tells whether poly's code takes the vector step now.
void bch_set_vector_register(int allowed);
int bch_vector_register_active(const bch_poly* poly);
// Reference: the P parity bytes of data computed with the bit step alone.
// 0, or -1 on allocation failure or missing arguments.
[[nodiscard]] int bch_remainder_bruteforce(const uint8_t* data, uint64_t len,
                             const bch_poly* poly, uint8_t* out);

// ---------------------------------------------------------------------------
// Blob framing and batches.

// One blob of a batch.  The caller owns the array and every buffer.
struct bch_batch_item {
    const uint8_t* in;   // encode: the blob; decode: the stored blob
    uint64_t in_len;
    uint64_t raw_len;    // decode: blob length after decoding; encode: 0
    const bch_poly* poly;
    uint8_t* out;        // caller's buffer
    uint64_t out_cap;
    uint64_t out_len;    // written
    int32_t corrected;   // written (decode): bits corrected in all blocks
    int32_t status;      // written: 0 success, -1 failure
};

// Protects len bytes into dst (bch_encoded_len(len, poly) bytes).  Returns
// the bytes written, 0 on failure.
[[nodiscard]] uint64_t bch_encode(const uint8_t* src, uint64_t len, const bch_poly* poly,
                    uint8_t* dst);
// The parity bytes alone of what bch_encode writes: P bytes per block of
// len into parity (P bytes for an empty len), for callers that write the
// data bytes from where they already are.  Returns the number of blocks, 0
// on failure.  Always on the CPU.
[[nodiscard]] uint64_t bch_parity(const uint8_t* src, uint64_t len, const bch_poly* poly,
                                  uint8_t* parity);
// Corrects a stored blob into out (data_len bytes).  *corrected (optional)
// is 0 on entry, the total of bits corrected on success.  0 or -1; on
// failure out may hold the blocks decoded so far.
[[nodiscard]] int bch_decode(const uint8_t* enc, uint64_t enc_len, uint64_t data_len,
               const bch_poly* poly, uint8_t* out, int32_t* corrected);
// -1 for a missing array or negative count; 0 when every item succeeded
// (or count is 0); 1 when at least one item failed (status -1).
[[nodiscard]] int bch_encode_batch(bch_batch_item* items, int count);
[[nodiscard]] int bch_decode_batch(bch_batch_item* items, int count);

// GPU dispatch policy: nonzero when work of len bytes (a batch: the sum of
// its blob lengths) whose largest t is t is to be tried on the GPU in the
// given mode (0 auto, 1 gpu, 2 cpu).  The GPU is then used only if the
// backend reports a device; otherwise the CPU path runs silently.
int bch_gpu_policy(int mode, uint64_t len, int t, int batch);

// CLOCK_MONOTONIC in seconds; deadlines are absolute values of this clock.
double bch_now();
