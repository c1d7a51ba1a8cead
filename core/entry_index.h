// SPDX-License-Identifier: BSD-2-Clause
// The index: a trailer section holding, for every entry, its offset, a
// copy of its header and path, and a CRC-32C of the header and path as they
// are on disk.  Readers check every header against it (a flipped bit in a
// path, which the header CRC-32 does not cover, no longer renames a file)
// and restore damaged headers from it.
//
// The copy leaves out the SHA-256 of the data: it is the one field that
// cannot be compressed (32 of a header's 80 bytes) and the one that can be
// recomputed.  When a damaged header's SHA-256 cannot be taken from disk,
// it is recomputed from the entry's data, which its BCH code, its CRC-16
// and (compressed entries) its lzip member's own CRC-32 and sizes verify;
// the header rebuilt with it must then match the index's CRC-32C.
//
// Result convention: 0 success, -1 failure, unless a comment says
// otherwise.  Nothing here prints but the walk (entry_walk_*), which reports
// per entry what it found, as the readers always have.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/archive_reader.h"
#include "core/entry_header.h"
#include "core/trailer.h"
#include "core/trailer_section.h"

// One entry as the index records it.  h.path is null and h.sha256 zero:
// the path is kept in path, the SHA-256 not at all.
struct index_record {
    uint64_t offset;  // of the entry's path-length field
    entry_header h;
    std::string path;
    uint32_t check;  // CRC-32C of the 80 header bytes and the path on disk
};

struct archive_index {
    std::vector<index_record> records;
    uint64_t end_marker = 0;  // offset of the end marker after the last entry
    // What reading its section put right: slices its parity rebuilt
    // (index_section_decode), and whether the section's bytes differed from
    // the trailer's CRC-32C of them at all (index_load: damage its own
    // protection corrected, which a scrub still tells).
    int rebuilt_slices = 0;
    bool mended = false;
};

// CRC-32C of the header bytes entry_header_encode gives for h, followed by
// path.
uint32_t index_entry_check(const entry_header* h, const char* path, size_t path_len);

// Reads every header of the archive open on fd, from the first entry to the
// end marker, into *out.  -1 (with *why set) when a header is refused or the
// walk does not end at an end marker before file_size.
int index_collect(int fd, uint64_t file_size, archive_index* out, std::string* why);

// The bytes of an index section for idx (records compressed, sliced and
// protected as core/trailer_section.h describes; SECTION_LAYOUT_ONE_RUN
// gives the first layout).
std::vector<uint8_t> index_section_encode(const archive_index& idx,
                                          uint8_t layout = SECTION_LAYOUT_SLICED);
// The section for records already in their column form, count of them:
// compressed and protected exactly as index_section_encode does, or in the
// first layout (SECTION_LAYOUT_ONE_RUN) as archives before the sliced one
// hold it.  Lets tests and fuzz corpora build indexes the encoder would
// never write.
std::vector<uint8_t> index_section_wrap(std::span<const uint8_t> records, uint32_t count,
                                        uint8_t layout = SECTION_LAYOUT_SLICED);
// Decodes an index section, correcting what BCH can.  0, or -1 with *why
// set (and out->records empty).  Every record's offsets and sizes are
// checked to describe entries that follow each other inside the file, its
// header and path included, before any path is expanded: the paths together
// never exceed file_size, nor the records file_size.  *corrected_bits
// counts the bit errors corrected in the section.
int index_section_decode(std::span<const uint8_t> bytes, uint64_t file_size,
                         archive_index* out, int* corrected_bits, std::string* why);

// index_collect followed by index_section_encode: the index section of the
// archive open on fd.
int index_build_section(int fd, uint64_t file_size, std::vector<uint8_t>* section,
                        std::string* why);

// Builds the index from an archive's bytes as they are written, for an
// output that cannot be read back (a pipe).  Feed every byte from the
// global header on, in order; after the end marker, done is set and idx
// holds the index.  A header that does not parse sets broken.
struct index_stream {
    archive_index idx;
    bool done = false, broken = false;
    uint64_t pos = 0;         // bytes fed so far
    uint64_t skip = 0;        // stored data still to pass over
    uint64_t entry_at = 0;    // offset of the header being gathered
    std::vector<uint8_t> head;  // the header (and path) being gathered
};
void index_stream_feed(index_stream* s, const uint8_t* bytes, size_t n);

// What index_load found.
enum index_state {
    INDEX_NONE = 0,      // no trailer, or a trailer without an index
    INDEX_LOADED = 1,    // *idx holds the index, verified
    INDEX_UNUSABLE = 2,  // a trailer or index was found but cannot be used;
                         // *why says why
};

// Finds the trailer of the archive open on fd and decodes its index.
// end_marker as for trailer_locate.  *why says what is wrong: with
// INDEX_UNUSABLE why nothing can be used, with INDEX_LOADED what is wrong
// with the trailer around a good index (empty when nothing is).
//
// An index that contradicts the archive proper is INDEX_UNUSABLE too (*why
// begins "its index disagrees with the archive"): an intact header (CRC-32
// holds, fields usable, path acceptable) must be the record at its place,
// save a few path bits that rot can flip unseen by that CRC; no intact
// header may begin between records; and a global header of this format
// must count as many entries.  Every header is read once for this.
index_state index_load(int fd, uint64_t file_size, uint64_t end_marker, archive_index* idx,
                       std::string* why);
// The same steps over the end of an archive read from a pipe, as its reader
// held it (core/trailer.h), the end marker at end_marker: the index is
// decoded and checked against the trailer's place, not against headers on
// disk (the reader compares it with the headers it read).  *no_trailer is
// set when the bytes after the end marker are no trailer at all (then
// INDEX_NONE, as for a trailer without an index).
index_state index_load_held(const trailer_held& held, uint64_t end_marker, archive_index* idx,
                            std::string* why, bool* no_trailer);

// How a header read through the index compares with its record.
enum index_check {
    INDEX_HEADER_OK = 0,      // header and path as the index says
    INDEX_HEADER_FIXED = 1,   // damaged on disk; rebuilt from the index, SHA-256 from disk
    INDEX_HEADER_NO_SHA = 2,  // damaged on disk, SHA-256 included: rebuilt from the
                              // index, SHA-256 still to be recomputed from the data
};

// Reads the header of record rec from fd and checks it.  *h receives the
// header to use (owning its path) in every case: the one on disk when it
// matches, else the index's copy.  -1 only when nothing can be read.
// With ahead given, the bytes are read through it.
int index_read_header(int fd, const index_record& rec, entry_header* h, index_check* result,
                      aio_readahead* ahead = nullptr);

// The SHA-256 of a header rebuilt without it (INDEX_HEADER_NO_SHA),
// recomputed from the entry's stored bytes: they are decoded (BCH, CRC-16,
// and for compressed entries the lzip member's CRC-32 and sizes) and the
// digest of the data is accepted only when the whole header then matches
// the index's check.  0 with sha256 set, -1 when the data cannot be decoded
// or the check fails.
int index_recover_sha(const index_record& rec, const uint8_t* stored, uint64_t stored_len,
                      uint8_t sha256[32]);

// A sequential walk over an archive's entries for the reading modes: by the
// index when the archive has a usable one, else by the headers alone.  The
// index gives every entry's place, so a damaged header costs neither its
// entry nor the rest of the archive.
struct entry_walk {
    FILE* f = nullptr;
    const char* archive = nullptr;
    uint64_t file_size = 0;
    archive_index idx;
    // What the start found of the index (as index_load says it), kept so
    // that a summary of the layers need not load and check it again.
    index_state index_found = INDEX_NONE;
    bool indexed = false;  // walking by the index
    size_t next = 0;       // next record
    size_t damaged = 0;    // headers found damaged and restored so far
    bool warned = false;   // the damaged-trailer warning was given
    // The archive has an index (its trailer lists one) that could not be
    // used: the walk goes by the headers, whose CRC-32 does not cover the
    // path, so no path it hands out was checked.
    bool paths_unchecked = false;
    index_check last = INDEX_HEADER_OK;  // how the last header was found
    const index_record* last_record = nullptr;
    // Without a usable index, a file (not a pipe) is walked by the
    // resilient reader of core/archive_reader.h, which corrects or skips
    // damaged headers and checks the ends; broken is set once it met
    // damage (already reported), or the global header was damaged.
    std::unique_ptr<arc_reader> reader;
    bool broken = false;
    // Set by entry_walk_read_ahead: headers are then read through it, the
    // stream is not moved, and data_at says where each entry's stored data
    // begins.
    aio_readahead* ahead = nullptr;
    uint64_t data_at = 0;
};

// Reads the headers of a walk over a file through ahead (on the walk's
// file), and leaves the stream where it is: the caller then reads stored
// data at w->data_at itself.  False (and nothing changed) when this walk
// reads the stream from front to back (a pipe).
bool entry_walk_read_ahead(entry_walk* w, aio_readahead* ahead);

// Whether the walk met damage that the entries it handed out do not show:
// the caller's status is then at least 3.
bool entry_walk_damaged(const entry_walk* w);

// Looks for the index of the archive open on f (positioned after the global
// header) and prints a warning when a trailer exists but cannot be used, in
// which case the walk goes by the headers alone.  An index that contradicts
// the archive proper (see index_load) is told as such, the walk goes by the
// headers, and entry_walk_damaged is then true.
void entry_walk_start(entry_walk* w, FILE* f, const char* archive, uint64_t file_size);
// As read_entry_header: 1 at the end, 0 with *h filled and f at the entry's
// stored data, -1 for a header that cannot be read.  Through the index a
// damaged header is restored from it, with one message reported naming the
// entry, and w->last says so.
int entry_walk_next(entry_walk* w, entry_header* h);
