// SPDX-License-Identifier: BSD-2-Clause
// The global header and the entry header of core/format.h, encoded and
// decoded.  The decoders work on byte spans; the FILE* readers are thin
// wrappers over them that read the bytes a span needs.
//
// Result convention: that of core/base.h, with the two extra outcomes
// ULVAR_HEADER_END and ULVAR_HEADER_OTHER_VERSION below.  Nothing here
// prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "core/format.h"

// One entry header in memory.  The record owns path.
struct entry_header {
    char* path;  // zero-terminated stored path, or null
    uint8_t level;
    uint8_t flags;
    // The BCH code's catalogue id, 0 without error correction.  On disk its
    // two bytes sit either side of the flag byte; only the header codec
    // (and the index's own column codec) knows that.
    uint16_t poly_id;
    uint64_t raw_size;
    uint64_t stored_size;
    uint64_t blob_size;
    uint8_t sha256[32];
    uint32_t mode;
    int64_t mtime;
    uint16_t crc16;
};

// Outcomes of the header readers besides 0 and -1.
constexpr int ULVAR_HEADER_END = 1;             // read_entry_header met the end marker
constexpr int ULVAR_HEADER_OTHER_VERSION = -2;  // the global header's magic, another version

// ---------------------------------------------------------------------------
// Global header.

// Decodes the 16-byte global header at the start of bytes.  -1 when bytes
// is shorter or the magic is wrong (outputs untouched);
// ULVAR_HEADER_OTHER_VERSION when the version is not 5 (version set,
// entry_count untouched); 0 with both set.  Either output may be null.
[[nodiscard]] int global_header_decode(std::span<const uint8_t> bytes, int* version,
                                       uint32_t* entry_count);
// Reads the 16-byte global header from f and decodes it as above.
[[nodiscard]] int read_global_header_full(FILE* f, int* version, uint32_t* entry_count);
// As above without the version output.
[[nodiscard]] int read_global_header(FILE* f, uint32_t* entry_count);
// The 16 bytes of a global header: magic, version, 0, count, six zeros.
void global_header_encode(uint32_t entry_count, int version, uint8_t out[ULVAR_GLOBAL_HEADER_LEN]);
// Writes them.  Write errors are not checked here; callers check the stream.
void write_global_header(FILE* f, uint32_t entry_count, int version);

// ---------------------------------------------------------------------------
// Entry header.

// The 80 header bytes of h as they are written, header CRC-32 included.
void entry_header_encode(const entry_header* h, uint16_t path_len, uint8_t out[ULVAR_ENTRY_HEADER_LEN]);
// Writes the 80 header bytes (with their CRC-32) and the path.  -1 for a
// path that is empty or longer than 65535 bytes (nothing written) or a
// short write.
[[nodiscard]] int write_entry_header(FILE* f, const entry_header* h);
// The stored-path rules of both archive formats: 1 for a relative path of
// len bytes with no '..' component and no zero byte, else 0.
bool entry_path_acceptable(const char* path, size_t len);

// The fixed part of an entry header at the start of bytes: ULVAR_HEADER_END
// when its path length is 0 (only 2 bytes are needed for that), -1 when
// bytes is shorter than 80 or the header CRC-32 fails or the fields are
// unusable (see entry_header_usable), 0 with h's fields filled (h->path
// null).  The path length is get16le(bytes).
[[nodiscard]] int entry_header_parse_fixed(std::span<const uint8_t> bytes, entry_header* h);
// A whole entry header at the start of bytes, path included: as
// entry_header_parse_fixed, and -1 also when bytes ends inside the path or
// the path breaks the rules.  On 0, h owns a copy of the path and *used
// (may be null) is 80 + path length.  The record owns nothing on other
// results.
[[nodiscard]] int entry_header_parse(std::span<const uint8_t> bytes, entry_header* h,
                                     size_t* used);
// ULVAR_HEADER_END at the end marker, 0 for a valid entry (stream at its
// stored data, the record owns path), -1 for a short read or an invalid
// header (the record owns nothing).  Reads no further than the fixed part
// when that is refused.
[[nodiscard]] int read_entry_header(FILE* f, entry_header* h);
// Fills h from 80 fixed header bytes a reader has checked (see
// core/archive_reader.h) and a copy of path.
void entry_header_decode(const uint8_t* bytes, const char* path, entry_header* h);
// Frees path and clears the record.
void entry_header_free(entry_header* h);

// What every reader has always refused in a fixed header whose CRC
// matches: a level above 9, or the ECC flag with a code id the catalogue
// does not know.  False refuses the entry.
bool entry_header_usable(const uint8_t* header);
// What the writer produces, and so what a corrected or scanned-for header
// must look like: the sizes agree with each other and the flags, the code
// id is 0 without error correction, the mode has no file-type bits.
bool entry_header_plausible(const uint8_t* header);

// Whether the bytes after the end marker at end_marker are what an
// interrupted in-place append leaves: its new entries written from
// end_marker + 2 on, all but the first two bytes of the first header (the
// path length), which go over the end marker only once everything after
// them is on disk.  Recognised by that header's own CRC-32 and checks for
// some path length that fits.  Callers accept it only when the entries
// before the end marker are as many as the global header counts (the
// append writes the new count after the join): a header whose path length
// was damaged to 0 looks the same, but then the count also counts the
// entries after it.  The archive up to the end marker is then intact and
// the bytes after it are to be ignored (and cut by the next append).
// Reads fd with pread.
bool unfinished_append_at(int fd, uint64_t end_marker, uint64_t file_size);
