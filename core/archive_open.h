// SPDX-License-Identifier: BSD-2-Clause
// The archive opener: an archive opened for a sequential walk (standard
// input included) and checked whole by a scan that lists its entries, with
// the ULVR format record the resilient reader walks by.  It stands above
// the reader, the lock and the trailer, and uses each of them.
//
// Result convention: that of core/base.h; open_archive returns an exit
// status.  What prints is said beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/archive_reader.h"

// The current format, for the resilient reader (core/archive_reader.h).
extern const arc_format arc_format_ulvr;

// One entry found by scan_archive.  The list owns path.
struct scan_entry {
    char* path;
    uint64_t offset;  // file offset of the entry's path-length field
    uint64_t size;    // 80 + path length + stored_size
    int32_t is_dir;
};

struct scan_list {
    scan_entry* items;
    size_t count;
    size_t capacity;
};

// Opens an archive for a sequential walk: ULVAR_EXIT_OK with the stream at
// offset 16, the entry count and the file size; ULVAR_EXIT_IO when it cannot
// be opened or sized; ULVAR_EXIT_CORRUPT when the global header is refused
// (message printed, file closed).
// The path "-" is standard input.  A stream that is not a regular file or a
// block device (a pipe, a socket, a terminal) has no size it could tell in
// advance: its file size is ULVAR_SIZE_UNKNOWN, and it can only be read
// forward (archive_skip).
constexpr uint64_t ULVAR_SIZE_UNKNOWN = UINT64_MAX;
// True for the archive name that stands for standard input or output.
bool archive_is_stdio(const char* path);
// Moves n bytes forward: by seeking where the stream can seek, else by
// reading and dropping them.  0, or -1 when the stream cannot seek and ends
// first, or a read fails.  Seeking past the end of a file succeeds, as
// fseeko does; the next read then comes short.
[[nodiscard]] int archive_skip(FILE* f, uint64_t n);
[[nodiscard]] int open_archive(const char* path, FILE** file, uint32_t* entry_count,
                 uint64_t* file_size);
// Checks the whole file and lists its entries.  0 for a well-formed archive
// (end_offset = file size; end_marker_offset = file size - 2, or before the
// trailer when one follows the end marker); -1 after one message, with the
// list empty.  version is set whenever the magic matched.  A trailer is
// accepted here even when damaged: its readers judge it.
[[nodiscard]] int scan_archive(const char* path, int* version, uint32_t* entry_count,
                 uint64_t* end_offset, scan_list* list,
                 uint64_t* end_marker_offset);
void scan_list_free(scan_list* list);
