// SPDX-License-Identifier: BSD-2-Clause
// What an entry's stored bytes are decoded against, and where decoded data
// goes: the records the entry codec and the member decoder share.
//
// Result convention: that of core/base.h (nothing here but records).
#pragma once

#include <cstdint>

#include "core/entry_header.h"
#include "core/lz.h"

// The header fields an entry's stored bytes are decoded and checked against.
struct entry_fields {
    int level = 0;                    // 0: the blob is the raw data, else an lzip stream
    int ecc = 0;                      // nonzero: the blob is protected with code poly_id
    uint16_t poly_id = 0;
    uint16_t crc16 = 0;               // of the blob
    uint64_t blob_len = 0;
    const uint8_t* sha256 = nullptr;  // of the raw data, 32 bytes
    uint64_t max_raw = UINT64_MAX;    // bound on the decompressed size (the header's raw_size)
};
// The fields of header h, its raw_size the bound.  A reader that reports a
// stored entry (level 0) whose size disagrees with its header as the size
// mismatch it is, rather than as damage, lifts the bound for level 0.
inline entry_fields entry_fields_of(const entry_header& h) {
    return entry_fields{.level = h.level,
                        .ecc = (h.flags & ENTRY_FLAG_ECC) ? 1 : 0,
                        .poly_id = h.poly_id,
                        .crc16 = h.crc16,
                        .blob_len = h.blob_size,
                        .sha256 = h.sha256,
                        .max_raw = h.raw_size};
}
// Where a decode that does not keep the data sends it: write receives the
// verified entry's data in order, in pieces (false fails the decode);
// restart (optional) is called before every attempt at the data, so that a
// sink keeping what it got (a file) can drop what an earlier attempt that
// was then rejected gave it.  Data reaches the sink before the SHA-256 has
// judged it: only a successful decode makes what it received the entry's
// data.
struct entry_sink {
    raw_sink write = nullptr;
    bool (*restart)(void* ctx) = nullptr;
    void* ctx = nullptr;
    // Optional, for a progress line: the streamed decoder's count of
    // stored bytes taken, called in order as it goes.
    void (*consumed)(void* ctx, uint64_t stored_bytes) = nullptr;
};
