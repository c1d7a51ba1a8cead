// SPDX-License-Identifier: BSD-2-Clause
// The ULVR archive on disk: every magic, version, length, offset and flag
// that the writers and the readers of an archive share, in one place, so
// that no reader retypes a number a writer chose.  docs/format.md describes
// the same layout in prose, byte by byte; the two must agree.
//
// Nothing but constants: no code, no includes of the project.  Multi-byte
// fields are little-endian (see the put/get helpers of core/base.h).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The file: global header, entries, end marker, then an optional trailer.

// The version this program writes and reads.
constexpr int ULVAR_FORMAT_VERSION = 5;
// The version before the blob CRC-16 was added: refused with a message of
// its own, never taken for a damaged version byte.
constexpr int ULVAR_FORMAT_VERSION_PRE_CRC16 = 4;

// The end marker: a path length of 0 where the next entry would start.
constexpr size_t ULVAR_END_MARKER_LEN = 2;

// ---------------------------------------------------------------------------
// Global header (16 bytes).
//
//   0  magic "ULVR"      5  0
//   4  version           6  u32 entry count     10..15  0

constexpr uint8_t ULVAR_MAGIC[4] = {'U', 'L', 'V', 'R'};
constexpr size_t ULVAR_GLOBAL_HEADER_LEN = 16;
constexpr size_t ULVAR_GH_MAGIC = 0;
constexpr size_t ULVAR_GH_VERSION = 4;
constexpr size_t ULVAR_GH_COUNT = 6;

// ---------------------------------------------------------------------------
// Entry header (80 fixed bytes, then the path, then the stored data).
//
//   0 u16 path length (0: end marker)   22 u64 blob size
//   2 u8  level 0..9                    30 32  SHA-256 of the raw data
//   3 u8  poly id, low byte             62 u32 mode (07777 bits)
//   4 u8  flags                         66 i64 mtime
//   5 u8  poly id, high byte            74 u16 CRC-16 of the blob
//   6 u64 raw size                      76 u32 CRC-32 of bytes 0..75
//  14 u64 stored size                   80     path, path length bytes
//
// The poly id is high * 256 + low: the flag byte sits between its halves.

constexpr size_t ULVAR_ENTRY_HEADER_LEN = 80;
constexpr size_t ULVAR_EH_PATH_LEN = 0;
constexpr size_t ULVAR_EH_LEVEL = 2;
constexpr size_t ULVAR_EH_POLY_LO = 3;
constexpr size_t ULVAR_EH_FLAGS = 4;
constexpr size_t ULVAR_EH_POLY_HI = 5;
constexpr size_t ULVAR_EH_RAW_SIZE = 6;
constexpr size_t ULVAR_EH_STORED_SIZE = 14;
constexpr size_t ULVAR_EH_BLOB_SIZE = 22;
constexpr size_t ULVAR_EH_SHA256 = 30;
constexpr size_t ULVAR_EH_MODE = 62;
constexpr size_t ULVAR_EH_MTIME = 66;
constexpr size_t ULVAR_EH_CRC16 = 74;
// The header CRC-32 covers the bytes before it, [0, ULVAR_EH_CRC32).
constexpr size_t ULVAR_EH_CRC32 = 76;

// The longest stored path: the path length is a 16-bit field.
constexpr size_t ULVAR_PATH_MAX = 65535;

// Flag bits; every other bit is 0.
constexpr uint8_t ENTRY_FLAG_DIR = 0x02;  // a directory: no data
constexpr uint8_t ENTRY_FLAG_ECC = 0x04;  // the stored data is BCH-encoded

// The highest compression level; 0 stores the blob as the raw data.
constexpr int ULVAR_LEVEL_MAX = 9;
// The permission bits a mode may hold (set-id and sticky included).
constexpr uint32_t ULVAR_MODE_BITS = 07777;
// The CRC-16 of no bytes: what a directory entry carries.
constexpr uint16_t ULVAR_CRC16_EMPTY = 0xFFFF;

// ---------------------------------------------------------------------------
// The trailer (core/trailer.h) begins right after the end marker with its
// lead copy, whose first bytes are this magic.
constexpr uint8_t ULVAR_TRAILER_MAGIC[4] = {'U', 'L', 'T', 'R'};
