// SPDX-License-Identifier: BSD-2-Clause
// The trailer: typed sections stored after an archive's end marker.
//
// Everything up to and including the end marker is a plain version 5
// archive, byte for byte; the trailer only follows it.  A reader finds the
// trailer by its footer at the very end of the file (magic, version,
// lengths, offsets and its own CRC-32C), or, when the footer is damaged, by
// the identical lead copy written right after the end marker.  The footer
// leads to a table of sections, each with a type, its place and a CRC-32C
// of its bytes.  A reader skips section types it does not know.
//
//   end marker | lead (48) | section 1 | ... | section n | table (32 n) | footer (48)
//
// docs/format.md describes every byte.
//
// Result convention: 0 success, -1 failure, unless a comment says otherwise.
// Nothing here prints; problems are handed back as text for the caller to
// report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr uint8_t TRAILER_VERSION = 1;
constexpr size_t TRAILER_FOOTER_LEN = 48;
constexpr size_t TRAILER_TABLE_RECORD_LEN = 32;

// Section types.  A new kind of section takes the next free number here and
// a paragraph in docs/format.md; readers that predate it skip it.
constexpr uint32_t TRAILER_SECTION_INDEX = 1;     // copies of every entry header and path
constexpr uint32_t TRAILER_SECTION_RECOVERY = 2;  // erasure-code parity over the archive
constexpr uint32_t TRAILER_SECTION_META = 3;      // owners, times, links, xattrs (core/entry_meta.h)

// One section as the table describes it.
struct trailer_section_ref {
    uint32_t type;
    uint64_t offset;  // file offset of its first byte
    uint64_t length;
    uint32_t crc32c;  // of its bytes
};

// A trailer found in a file.
struct trailer_info {
    uint64_t start = 0;   // its first byte: the end marker's offset + 2
    uint64_t length = 0;  // lead copy to footer, inclusive
    std::vector<trailer_section_ref> sections;
};

// One section to write.
struct trailer_section_data {
    uint32_t type;
    std::span<const uint8_t> bytes;
};

// The bytes of a trailer whose first byte will be at file offset start
// (right after the end marker), holding the sections in the order given.
std::vector<uint8_t> trailer_build(uint64_t start, std::span<const trailer_section_data> sections);

// What trailer_locate found.
enum trailer_state {
    TRAILER_ABSENT = 0,   // no trailer: the file is a plain archive
    TRAILER_FOUND = 1,    // a whole trailer, footer at the end of the file
    TRAILER_PARTIAL = 2,  // found by its lead copy; *problem says what is wrong
                          // with the rest (cut, damaged footer, bytes after it)
    TRAILER_DAMAGED = 3,  // trailer magic present but nothing usable
};

// Looks for the trailer of the archive open on fd (file_size bytes).
// end_marker is the end marker's offset when the caller knows it (it has
// walked the entries), else UINT64_MAX: then the footer at the end of the
// file is looked at; when it is damaged or the file does not end in an end
// marker the lead copy is searched for backwards from the end, and when the
// file ends in zeros, a footer right before them.  Reads with pread, so a stream on fd keeps its
// position.  *problem receives a short description for every state but
// TRAILER_FOUND and TRAILER_ABSENT.
trailer_state trailer_locate(int fd, uint64_t file_size, uint64_t end_marker, trailer_info* info,
                             std::string* problem);

// The same trailer's frame alone, for sections too big to hold in memory
// that the caller writes itself: the lead (written at start) and the table
// with the footer (written right after the last section).  Each section is
// given by its type, length and CRC-32C; offsets follow from the order.
void trailer_build_frame(uint64_t start, std::span<const trailer_section_ref> sections,
                         std::vector<uint8_t>* lead, std::vector<uint8_t>* tail);

// 1 when the bytes at offset (right after an end marker) begin like a
// trailer's lead copy, so that they are a trailer, perhaps damaged, rather
// than stray trailing bytes; else 0.
int trailer_begins_at(int fd, uint64_t offset, uint64_t file_size);

// The first section of that type, or null.
const trailer_section_ref* trailer_find_section(const trailer_info& info, uint32_t type);

// Reads a section's bytes.  0 when they match its CRC-32C, 1 when they were
// read but differ (a section may carry its own error correction and still
// be usable), -1 when they cannot be read.
int trailer_read_section(int fd, const trailer_section_ref& ref, std::vector<uint8_t>* bytes);

// The end of an archive read from a stream that cannot seek (a pipe), as
// its reader kept it: the bytes from head_at on (the trailer's first ones)
// and, when the stream went on beyond what the reader holds, its last bytes
// from tail_at on, where the section table and the footer are.  file_size
// is the length of the whole stream.
struct trailer_held {
    std::span<const uint8_t> head;
    uint64_t head_at = 0;
    std::span<const uint8_t> tail;
    uint64_t tail_at = 0;
    uint64_t file_size = 0;
};

// trailer_locate over held bytes; a read that falls outside both pieces
// fails as an unreadable one would.
trailer_state trailer_locate_held(const trailer_held& held, uint64_t end_marker, trailer_info* info,
                                  std::string* problem);
// trailer_read_section over held bytes: -1 as well when the section is not
// held whole.
int trailer_read_held_section(const trailer_held& held, const trailer_section_ref& ref,
                              std::vector<uint8_t>* bytes);
