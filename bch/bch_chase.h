// SPDX-License-Identifier: BSD-2-Clause
// Candidate (list) decoding, suspect positions and the Chase decoders.
//
// These operations work on blocks that carry more bit errors than the code
// corrects.  They never decide which alternative is right: every candidate
// is a codeword (its remainder was checked, or it came from the standard
// decoder), and the caller tests each one against the entry's CRC-16 and
// SHA-256.  Like the rest of the BCH subsystem nothing here prints, ends the
// process or allocates in the hot loops of the searches.
//
// Bit positions are numbers inside one block of d data bytes and P parity
// bytes (N = 8d + r positions): position 0 is the most significant bit of
// the first data byte, position l is the coefficient of x^(N - 1 - l).
//
// Result convention of the BCH layer: an int result is 0 for success and -1
// for failure, a count is never negative but for -1 on failure, a length is 0
// and a pointer null on failure; nothing here prints or ends the process.
#pragma once

#include <cstdint>

#include "bch/bch.h"

// Candidates per call of the candidate decoders, whatever the caller offers.
constexpr int BCH_MAX_CANDIDATES = 16;
// Candidates per call of the Chase decoders.
constexpr int BCH_CHASE_MAX_CANDIDATES = 64;
// Anchors of the second Chase-2 phase.
constexpr int BCH_CHASE2_ANCHORS = 128;

// Alternative corrections of one stored block (cw_len must be d + P) into
// out, d bytes each, back to back, distinct, in the order found: first the
// combination of two locator-root searches (when it is a codeword), then
// what the standard decoder makes of single flips next to the located bits.
// The caller provides room for min(cap, 16) candidates.  Returns their
// number (0 .. min(cap, 16)); 0 when cap <= 0 or the block shows no error;
// -1 when cw_len != d + P or the position arrays cannot be allocated.
[[nodiscard]] int bch_decode_block_candidates(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                                const bch_poly* poly, uint8_t* out, int cap);

// Alternative decodings of a whole protected blob (enc_len is expected to be
// bch_encoded_len(data_len, poly)) into out, data_len bytes each.  Every
// candidate is the standard decoding of the blob with exactly one block
// replaced by one of its block candidates; only failed blocks are searched,
// or every block when all of them decoded.  Room for min(cap, 16) blobs.
// Returns their number; 0 when cap <= 0; -1 when data_len is 0 and
// enc_len != P, or when working memory cannot be allocated.
[[nodiscard]] int bch_decode_candidates(const uint8_t* enc, uint64_t enc_len,
                          uint64_t data_len, const bch_poly* poly,
                          uint8_t* out, int cap);

// The bit positions of a stored block most likely to be wrong, most likely
// first, without repeats, at most cap of them: the located bits, then those
// a second search over the block with them flipped points to, then the
// neighbours of the located bits.  Returns the count; 0 when out or poly is
// missing, cap <= 0, or the block shows no error.
int bch_suspect_positions(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                          const bch_poly* poly, uint64_t* out, int cap);

// Work counters of one Chase call (zeroed on entry).
struct chase_stats {
    uint64_t trials;     // Berlekamp-Massey runs, one per test pattern
    uint64_t split;      // locators with L distinct roots (or degree <= 1)
    uint64_t codewords;  // patterns that gave a zero remainder (with repeats)
    int64_t candidates;  // distinct candidates returned
    int32_t timed_out;   // 1 when the deadline ended the search
};

// Chase decoders for blocks with t + 1 (Chase-1: one flipped bit per test
// pattern) or t + 2 (Chase-2: two flipped bits) errors.  cw holds the stored
// block of cw_len = d + P bytes.  out receives up to min(cap, 64) distinct
// candidates of d bytes each.  deadline is an absolute bch_now() time; a
// negative deadline means no limit and the clock is never read.  suspects
// (n_suspects positions in priority order, e.g. from bch_suspect_positions)
// are tried first; positions >= N are ignored; Chase-1 treats a missing
// array as empty.  stats may be null.
//
// Returns the number of candidates; 0 also when cap <= 0 and when the block
// is clean or the standard decoder corrects it (no Chase case); -1 when cw,
// poly or out is missing, cw_len != d + P, or working memory cannot be
// allocated.  Hitting the deadline is not an error: the candidates found so
// far are returned and stats->timed_out is 1.
[[nodiscard]] int bch_chase1_block(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                     const bch_poly* poly, uint8_t* out, int cap,
                     double deadline, const uint64_t* suspects,
                     int n_suspects, chase_stats* stats);
[[nodiscard]] int bch_chase2_block(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                     const bch_poly* poly, uint8_t* out, int cap,
                     double deadline, const uint64_t* suspects,
                     int n_suspects, chase_stats* stats);

// The clock the Chase decoders compare their deadline with (bch_now unless
// replaced).  Replacing it lets tests count or fake clock reads; returns the
// previous clock.  A null argument restores bch_now.
using bch_chase_clock_fn = double (*)();
bch_chase_clock_fn bch_chase_set_clock(bch_chase_clock_fn clock);

// Whether the Chase trials may use the CPU's carry-less multiply (on by
// default; used only when the CPU has it and it reproduces the reference
// product).  Without it, fields up to m = 19 multiply through the
// log/antilog tables and bigger ones compute the carry-less product in
// portable code.  Every way gives the same results; tests run them all.
// Returns the previous setting.
int bch_chase_set_clmul(int on);
// Whether the splitting test of the trials may multiply eight coefficients
// at a time with the 512-bit carry-less multiply (on by default; used only
// with the carry-less product and when the CPU has the instruction).  The
// results are the same either way.  Searches keep the setting they were
// created with.  Returns the previous setting.
int bch_chase_set_wide(int on);
// Whether the trials over GF(2^m) take the carry-less product, and whether
// they take the 512-bit splitting step: allowed by the settings above, the
// CPU has the instructions, and the path reproduced its reference over that
// field before its first use.  -1 for m outside 7..22.
int bch_chase_clmul_active(int m);
int bch_chase_wide_active(int m);

// The root finder of the Chase trials: when lambda (degree L, 1 <= L <= 32,
// lambda[L] != 0) has L distinct roots alpha^-(N - 1 - l), all at positions
// l of an N-bit block of a code over GF(2^m), writes those l ascending to
// positions and returns L; 0 when it has not (a repeated root, a root
// outside the field or outside the block, a zero root); -1 for bad
// arguments (m outside 7..22, N = 0 or N > 2^m - 1).  The Chien search over
// the block (bch_chien_scan) is its reference; the carry-less product
// setting applies as in the trials.
int bch_chase_locator_roots(int m, const uint32_t* lambda, int L, uint64_t N,
                            uint64_t* positions);

// A Chase search over one received block, numbered so that it can be run
// in pieces, in any order and on several threads at once, and tested as it
// goes.  order 1 flips one bit per test pattern, order 2 two bits; the
// in-range suspects (repeats dropped, at most 32) come first, then every
// position (order 1) or every pair of positions (order 2), each tried once.
// The block may be one the standard decoder corrects, or a codeword: a
// trial flips bits of the block as received.
//
// A piece reports the codewords at distance exactly t + order from the
// received block (nearer ones are the standard decoder's or the lower
// order's), each by the one trial of the whole numbering that is first to
// reach it, as the t + order bit positions in which it differs from the
// received block, ascending.  So the union of all pieces lists every such
// codeword that the patterns reach exactly once, whichever pieces ran
// first.  When the numbering runs out before the time does, order 2 has
// tried every pair; when not, it has tried every pair among the positions
// reached so far (after the suspects), and those are spread over the block.
//
// Null when an argument is missing, order is not 1 or 2, cw_len != d + P,
// d > k, or memory is short.  The search keeps pointers to the field tables
// of the code's m: tables for another m must not be requested while it is
// in use.  bch_chase_search_run may be called on one search from several
// threads at once; nothing else here may.
struct bch_chase_search;
bch_chase_search* bch_chase_search_new(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                                       const bch_poly* poly, int order,
                                       const uint64_t* suspects, int n_suspects);
void bch_chase_search_free(bch_chase_search* search);
// Number of trials in the numbering (some indices try nothing).
uint64_t bch_chase_search_patterns(const bch_chase_search* search);
// Positions per reported codeword: t + order.
int bch_chase_search_hit_len(const bch_chase_search* search);
// Runs the trials numbered first .. first + count - 1 (clipped to the
// numbering), adding its work to *stats (trials, split, codewords; nothing
// else is touched).  hits must have room for count codewords of
// bch_chase_search_hit_len positions each; returns how many were written,
// in the order of their trials.  Reads no clock and allocates nothing.
int bch_chase_search_run(const bch_chase_search* search, uint64_t first, uint64_t count,
                         uint64_t* hits, chase_stats* stats);
