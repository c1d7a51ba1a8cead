// SPDX-License-Identifier: BSD-2-Clause
// The legacy "OXTA" v1 archive format, read by the repair command only.
//
// Same architecture as the current format (16-byte global header, entries,
// two-byte end marker) with an 82-byte entry header and an outer
// Reed-Solomon layer around each entry's BCH-protected blob:
//
//   stored data = RS( BCH( blob ) )     RS with 8 * rs_level parity bytes per
//                                       block, or absent when rs_level is 0;
//                                       BCH only with OXTA_FLAG_ECC.
//
// Entry header, little-endian:
//   0  u16 path length (0 = end marker)   30 sha256[32] of the raw data
//   2  u8  level 0..9                     62 u32 mode
//   3  u8  rs_level 0..4                  66 i64 mtime
//   4  u8  flags (0x02 dir, 0x04 ECC)     74 u16 poly_id (0 without ECC)
//   5  u8  reserved                       76 u16 crc16 of the blob
//   6  u64 raw_size                       78 u32 CRC-32 of bytes 0..77
//   14 u64 stored_size                    82 path, then stored_size bytes
//   22 u64 blob_size
//
// No command writes this format; the writing side exists so that tests and
// fuzz corpora can build real legacy archives.
//
// Result convention of the repair layer: an int result is 0 for success and -1
// for failure, further outcomes named beside the function; the command entry
// points (repair_archive, repair_in_place) return a program exit status,
// ULVAR_EXIT_*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/archive_reader.h"
#include "core/archive_open.h"
#include "core/entry_codec.h"

struct scan_list;

constexpr size_t OXTA_GLOBAL_HEADER_SIZE = 16;
constexpr size_t OXTA_ENTRY_HEADER_SIZE = 82;
constexpr uint8_t OXTA_VERSION = 1;
constexpr uint8_t OXTA_FLAG_DIR = 0x02;
constexpr uint8_t OXTA_FLAG_ECC = 0x04;

// In-memory form of one entry header.  The record owns path (malloc'd,
// zero-terminated); whoever receives a filled record frees it.
struct oxta_entry_header {
    char* path;
    uint8_t level;
    uint8_t rs_level;
    uint8_t flags;
    uint8_t reserved;
    uint64_t raw_size;
    uint64_t stored_size;
    uint64_t blob_size;
    uint8_t sha256[32];
    uint32_t mode;
    int64_t mtime;
    uint16_t poly_id;
    uint16_t crc16;
};

// ---- Reading side --------------------------------------------------------

// Reads the 16-byte global header.  Short read, wrong magic or a version
// other than 1: -1 with the outputs untouched; else version = 1, the entry
// count, 0.  Prints nothing.
int oxta_read_global_header_full(FILE* f, int* version, uint32_t* entry_count);
int oxta_read_global_header(FILE* f, uint32_t* entry_count);

// Reads one entry header and its path.  1 at the end marker; 0 for a valid
// entry (f is then at the first stored byte, h owns path); -1 for a short
// read or an invalid header (CRC, level > 9, rs_level > 4, inconsistent
// poly_id, unsafe path), h then owns nothing.  Prints nothing.
int oxta_read_entry_header(FILE* f, oxta_entry_header* h);

// The format record for the resilient reader (core/archive_reader.h).
extern const arc_format arc_format_oxta;

// Fills h from 82 fixed header bytes the reader has checked and a copy of
// path.
void oxta_entry_header_decode(const uint8_t* bytes, const char* path, oxta_entry_header* h);

// Checks that the whole file at path is a well-formed legacy archive and
// lists its entries (scan_entry size = 82 + path length + stored_size).
// Outputs as scan_archive: on success 0, end_offset = file size,
// end_marker_offset = file size - 2; on failure one message on stderr, the
// list freed and empty, -1.  version is set whenever the magic matched.
int oxta_scan_archive(const char* path, int* version, uint32_t* entry_count,
                      uint64_t* end_offset, scan_list* list, uint64_t* end_marker_offset);

// Recovers and verifies one entry's raw data through the three layers.
// raw (malloc'd, owned by the caller) and raw_len on success; rs_corrected =
// bytes the Reed-Solomon layer corrected, bch_corrected = bits the standard
// BCH decode corrected.  Outputs are cleared first.  0 or -1; prints only the
// CRC-16 messages of entry_decode.  max_raw bounds the decompressed size as
// in entry_decode (pass the header's raw_size for hostile input).
int oxta_entry_decode(const uint8_t* stored, uint64_t stored_len, int level, int ecc,
                      uint16_t poly_id, int rs_level, const uint8_t* sha256, uint64_t blob_len,
                      uint8_t** raw, uint64_t* raw_len, int* rs_corrected, int* bch_corrected,
                      uint16_t crc16, uint64_t max_raw = UINT64_MAX);

// ---- Writing side (tests and fixtures only) --------------------------------

// Magic, version byte, zero, count, six zeros.  The write is not checked.
void oxta_write_global_header(FILE* f, uint32_t entry_count, uint8_t version);

// The 82 header bytes (CRC-32 over bytes 0..77, path length taken from
// strlen(path)), then the path.  Path longer than 65535 bytes: -1, nothing
// written.  Any short write: -1.
int oxta_write_entry_header(FILE* f, const oxta_entry_header* h);

// entry_encode followed by the Reed-Solomon layer with
// rs_parity_for_level(rs_level) parity bytes per block.  stored (malloc'd)
// and the header fields come back to the caller.  0 or -1.
int oxta_entry_encode(const uint8_t* raw, uint64_t raw_len, int level, const bch_request* req,
                      int rs_level, uint8_t** stored, uint64_t* stored_len, uint64_t* blob_len,
                      uint16_t* poly_id, int* ecc, int* level_used, uint8_t* sha256_out,
                      uint16_t* crc16_out);

// Convenience for fixtures: encodes raw with oxta_entry_encode and writes a
// complete file entry (header, path, stored data) at the current position.
// 0 or -1.
int oxta_write_file_entry(FILE* f, const char* path, const uint8_t* raw, uint64_t raw_len,
                          int level, const bch_request* req, int rs_level, uint32_t mode,
                          int64_t mtime);

// Convenience for fixtures: a directory entry (no stored data, flags 0x02,
// crc16 0xFFFF, SHA-256 of no bytes).  0 or -1.
int oxta_write_dir_entry(FILE* f, const char* path, int level, uint32_t mode, int64_t mtime);
