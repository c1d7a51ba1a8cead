// SPDX-License-Identifier: BSD-2-Clause
// The three CRCs of the format: CRC-32 over entry headers, CRC-16 over
// blobs, CRC-32C over the trailer and the index.  Each fast path is kept
// beside a plain reference it is tested against, and a CPU-specific path
// is used only after it has reproduced a known answer.
//
// Pure functions of their input (no errors, no output); the tables are
// filled once, and the _of functions fill them on first use when the _init
// call has not run.
#pragma once

#include <cstdint>

// CRC-32/ISO-HDLC (zlib's): 0 for no bytes, 0xCBF43926 for "123456789".
void crc32_init();
uint32_t crc32_of(const void* bytes, uint64_t n);
// CRC-16/IBM-3740 (CCITT-FALSE): 0xFFFF for no bytes, 0x29B1 for
// "123456789".
void crc16_init();
uint16_t crc16_of(const void* bytes, uint64_t n);
// Continues a CRC-16 over more bytes: crc16_of(a + b) equals
// crc16_update(crc16_of(a), b), so data read in pieces gets the same value.
uint16_t crc16_update(uint16_t running, const void* bytes, uint64_t n);
// The CRC-16 of a then b from the two pieces' own: crc_a = crc16_of(a),
// crc_b0 = crc16_update(0, b), len_b = b's length.  Lets pieces be summed
// on different threads and joined in order.
uint16_t crc16_combine(uint16_t crc_a, uint16_t crc_b0, uint64_t len_b);
// Inputs of 64 bytes and more are folded with carry-less multiplication
// when the CPU has PCLMUL and the fold reproduces the byte-at-a-time
// register on a known input, checked once before its first use; otherwise
// the sliced table loop runs.  Both give the same values.
// crc16_set_fold(0) forces the table loop on every length (tests and
// benchmarks hold one against the other), 1 allows the fold again; it
// returns the previous setting.  crc16_fold_active tells whether the fold
// runs now.
int crc16_set_fold(int allowed);
int crc16_fold_active();
// Plain one-table-per-byte forms of both CRCs, kept as the reference the
// faster paths are tested against.
uint32_t crc32_of_bytewise(const void* bytes, uint64_t n);
uint16_t crc16_of_bytewise(const void* bytes, uint64_t n);
// CRC-32C (Castagnoli, the iSCSI CRC): 0xE3069283 for "123456789".  Computed
// by ISA-L, which picks the CPU's CRC instructions when it has them; it
// checks the trailer and the copies the index keeps of every header.
// crc32c_update continues a value over more bytes, as crc16_update does.
uint32_t crc32c_of(const void* bytes, uint64_t n);
uint32_t crc32c_update(uint32_t running, const void* bytes, uint64_t n);
