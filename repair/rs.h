// SPDX-License-Identifier: BSD-2-Clause
// Reed-Solomon codec over GF(256): the outer, byte-oriented error-correcting
// layer of legacy OXTA entries.
//
// Field GF(2^8) from x^8 + x^4 + x^3 + x^2 + 1 (0x11D), alpha = 2, generator
// roots alpha^0 .. alpha^(n-1).  n parity bytes per block (even, 0..32) correct
// up to n/2 wrong bytes in each block of at most 255 stored bytes.
//
// A block of d data bytes (1 <= d <= k = 255 - n) is stored as the d bytes
// followed by its n parity bytes.  Its 255-symbol codeword puts the padding
// zeros *between* data and parity, not in front of the data:
//
//   c[0 .. d-1]   data        (c[0] is the coefficient of x^254)
//   c[d .. k-1]   zeros       (never stored)
//   c[k .. 254]   parity
//
// Nothing here prints or allocates; every function is safe to call with
// arbitrary lengths and parity counts (bad arguments give -1, or 0 lengths).
//
// Result convention of the repair layer: an int result is 0 for success and -1
// for failure, further outcomes named beside the function; the command entry
// points (repair_archive, repair_in_place) return a program exit status,
// ULVAR_EXIT_*.
#pragma once

#include <cstddef>
#include <cstdint>

// Parity bytes for a legacy Reed-Solomon level: 8 * level for level 0..4,
// -1 for any other level.
int rs_parity_for_level(int level);

// Most data bytes in one block, 255 - n; -1 when n is odd or above 32.
int rs_data_per_block(int n);

// Stored length of data_len bytes with n parity bytes per block:
// data_len when n is 0; 0 when n is odd or above 32, or data_len is 0;
// else data_len + ceil(data_len / (255 - n)) * n.  A length whose encoding
// would not fit in 64 bits also gives 0, so a hostile header size can never
// wrap around to a plausible value.
uint64_t rs_encoded_len(uint64_t data_len, int n);

// Encodes one block of d bytes into out (d + n bytes: data, then parity).
// n = 0 copies the data.  -1 when n is odd or above 32, or d > 255 - n.
int rs_encode_block(const uint8_t* data, size_t d, int n, uint8_t* out);

// Encodes a whole stream: blocks of 255 - n data bytes, the last one shorter.
// out must hold rs_encoded_len(len, n) bytes.  Returns the bytes written
// (len for n = 0; 0 for an invalid n).
uint64_t rs_encode(const uint8_t* data, uint64_t len, int n, uint8_t* out);

// Decodes one stored block of in_len = d + n bytes into its d data bytes.
// corrected (optional) receives the number of corrected bytes, parity bytes
// included; it is written only on success.  0 on success, -1 when the block
// is malformed or beyond correction.
int rs_decode_block(const uint8_t* in, size_t in_len, size_t d, int n, uint8_t* out,
                    int* corrected);

// Decodes a whole stream of in_len bytes into data_len bytes at out (which
// must hold data_len bytes).  in_len must equal rs_encoded_len(data_len, n).
// corrected (optional) receives the total over all blocks, written only on
// success.  The first failing block fails the call; blocks before it have
// been written to out.
[[nodiscard]] int rs_decode(const uint8_t* in, uint64_t in_len, uint64_t data_len, int n, uint8_t* out,
              int* corrected);
