// SPDX-License-Identifier: BSD-2-Clause
// The entry codec: one file's data made into an entry's stored bytes
// (compressed when that is smaller, BCH-protected when asked) and back,
// with the blob's CRC-16 and the data's SHA-256 as the judges of every
// decoding.
//
// Result convention: that of core/base.h.  The decoders print at most the
// CRC-16 message of crc_fail_report (or hand it to entry_messages_to's
// sink); nothing else here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bch/bch.h"
#include "core/entry_fields.h"
#include "core/lz.h"

// The block limit -c and -a use unless --block says otherwise.  Chosen by
// measurement (bench/damage_bench.py, BER 1e-5 over the whole file, a
// 5,057-file tree, no recovery record, 3 seeds): without a limit 25 of
// 15,171 files were lost (a 512 KiB block of the largest field carries 22
// bytes of parity for 8 errors), with 64 KiB and 128 KiB the same 25, with
// 32 KiB 4 (99.97 % kept) for 0.022 % more bytes, with 16 KiB 1 for 0.07 %.
// Every limit picks a code of the catalogue, so older readers read it.
constexpr uint64_t ENTRY_BLOCK_MAX_DEFAULT = 32u << 10;

// What create and append ask of the entry codec.
struct bch_request {
    int t;                   // wanted correction capability, 0 = none
    const bch_poly* pinned;  // code pinned by the user, or null; wins over t
    // Largest data bytes per BCH block for blobs longer than that (0: no
    // limit): spreads the parity of big files over small blocks.
    uint64_t block_max = 0;
    // Parity share (percent, 0 = none) of the recovery record written after
    // the archive.  Not an entry-codec setting, but create and append take
    // their settings from this one record.
    unsigned recovery_pct = 0;
};

// The code a blob of blob_len bytes is protected with: null without error
// correction, the pinned code, or the smallest field's code of capability t
// holding it in one codeword (the m = 22 code beyond that).  With a block
// limit and a longer blob: the code of capability t with the largest blocks
// holding at most block_max data bytes (the smallest field's when none
// does).  -1 when t has no code.
[[nodiscard]] int entry_pick_poly(uint64_t blob_len, const bch_request* req, const bch_poly** poly);
// Builds the blob of raw data (compressed, as members of a fixed size for
// big data (core/entry_members.h), or stored when that is not strictly
// smaller) and picks the code.  *poly is null without error
// correction; *level_used is 0 when stored; sha256_out gets the raw data's
// digest, crc16_out (optional) the blob's CRC-16.
[[nodiscard]] int entry_blob_prepare(const uint8_t* raw, uint64_t raw_len, int level,
                       const bch_request* req, uint8_t** blob,
                       uint64_t* blob_len, const bch_poly** poly,
                       int* level_used, uint8_t* sha256_out,
                       uint16_t* crc16_out);
// What entry_encode makes of one file: the stored bytes and the header
// fields that describe them.  Records rather than positional parameters,
// because several of these are numbers of the same type (poly_id and crc16
// are both 16-bit, level_used and ecc both small ints) that would swap
// without a word from the compiler.
struct entry_encoded {
    uint8_t* stored = nullptr;  // malloc'd; the caller frees it
    uint64_t stored_len = 0;
    uint64_t blob_len = 0;
    uint16_t poly_id = 0;       // 0 without error correction
    int ecc = 0;                // 1 when the blob is BCH protected
    int level_used = 0;         // 0 when the blob is the raw data
    uint8_t sha256[32] = {};    // of the raw data
    uint16_t crc16 = 0;         // of the blob
};
// entry_blob_prepare followed by BCH encoding of the blob into *out
// (cleared first).  0, or -1 with nothing to free.
[[nodiscard]] int entry_encode(const uint8_t* raw, uint64_t raw_len, int level,
                               const bch_request* req, entry_encoded* out);
// Recovers and verifies one entry's raw data from its stored bytes and
// header fields.  *corrected_bits (optional): bits the standard BCH decode
// corrected.  Prints at most one CRC-16 message; other failures are silent.
// 0, or -1 with *raw null.
[[nodiscard]] int entry_decode(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                               uint8_t** raw, uint64_t* raw_len, int* corrected_bits);
// entry_decode without keeping the data: the same checks and messages,
// the decompressed data only hashed on its way, so memory does not grow
// with the entry and a header lying about raw_size cannot exhaust it.
// *raw_len receives the verified size.  0, or -1.
[[nodiscard]] int entry_verify(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                               uint64_t* raw_len, int* corrected_bits);
// entry_verify with the data passed to sink on its way.
[[nodiscard]] int entry_decode_to(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                                  const entry_sink& sink, uint64_t* raw_len, int* corrected_bits);
// Decompresses (compressed nonzero) or copies the blob and returns it only
// when its SHA-256 equals sha256; null otherwise.  Silent.
uint8_t* blob_to_raw_checked(const uint8_t* blob, uint64_t blob_len,
                             int compressed, const uint8_t* sha256,
                             uint64_t* raw_len,
                             uint64_t max_raw = UINT64_MAX);
// While sink is set, the messages the entry codec prints on this thread
// (the CRC-16 ones) are appended to *sink instead of going to the reporter;
// null sends them to the reporter again.  Work done on a worker thread is reported in
// order by the thread that collects it.
void entry_messages_to(std::string* sink);
// Prints the CRC-16 mismatch message (the pre-migration one when stored is
// 0).
void crc_fail_report(uint16_t stored_crc16, uint16_t computed_crc16);
