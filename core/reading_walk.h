// SPDX-License-Identifier: BSD-2-Clause
// The walk every reading mode makes over an archive's entries: the test and
// extraction, the deep repair and the views.
//
// It sits on entry_walk (core/entry_index.h), which finds each header by
// the index or by the resilient reader, and adds what each of those modes
// used to do on its own: a read-ahead for a file, so that the headers and
// data of small entries come out of large reads; where each entry's stored
// data lies, and whether the file still holds it (checked before anything
// is allocated for it); the count of bytes walked, which is all a pipe
// tells; and reading, viewing or passing over the stored bytes.
//
// It has no messages of its own: what entry_walk tells of damaged headers
// goes to the reporter (core/report.h) as it always has, and the ranges the
// media refused are handed back for the caller to report in its order.
//
// Result convention: 0 success, -1 failure, unless a comment says
// otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bch/bch.h"
#include "core/archive_io.h"
#include "core/entry_header.h"
#include "core/entry_index.h"

// One entry as the walk hands it out.
struct reading_walk_entry {
    entry_header h{};  // owns h.path (freed here unless taken)
    // Bytes walked before this entry's header: the archive's offset of it
    // when no damage was skipped, and for a pipe what has been read of it.
    uint64_t entry_at = 0;
    // Where the stored data begins: the file offset, or for a pipe the
    // count of bytes read up to it.
    uint64_t data_at = 0;
    index_check found = INDEX_HEADER_OK;  // how the header was found
    // The entry's index record when the walk goes by the index (needed to
    // recompute a lost SHA-256), else null.
    const index_record* record = nullptr;

    reading_walk_entry() = default;
    reading_walk_entry(const reading_walk_entry&) = delete;
    reading_walk_entry& operator=(const reading_walk_entry&) = delete;
    ~reading_walk_entry() { std::free(h.path); }
    // The header, its path now the caller's to free.
    entry_header take() {
        entry_header out = h;
        h = entry_header{};
        return out;
    }
};

struct reading_walk {
    entry_walk walk;
    FILE* f = nullptr;
    uint64_t file_size = 0;  // ULVAR_SIZE_UNKNOWN for a pipe
    // The read-ahead the walk reads through, null when there is none (a
    // pipe, or a walk started without one).
    aio_readahead* ahead = nullptr;
    std::unique_ptr<aio_readahead> ahead_owned;
    uint64_t walked = 0;  // bytes walked: global header, headers, paths, data
    // A walk by the index never reads the end marker, so it checks it at
    // the end: set when its two bytes are not zero there (the entries are
    // whole, but a reader without the index stops at that place).
    bool end_marker_damaged = false;
};

// What reading_walk_next found.
enum reading_walk_result {
    READING_WALK_ENTRY = 0,     // *e holds the next entry
    READING_WALK_END = 1,       // the end of the archive
    READING_WALK_BAD_HEADER = -1,  // a header that cannot be read
    READING_WALK_OVERSIZED = -2,   // *e holds an entry whose stored data the
                                   // file does not hold (never for a pipe):
                                   // nothing may be allocated for it, but a
                                   // view that reads no data may still show
                                   // it and skip
};

// Starts the walk over the archive open on f, positioned after its global
// header (entry_walk_start, which may print the trailer's warnings).
// file_size is ULVAR_SIZE_UNKNOWN for a pipe.  With read_ahead, a file is
// read through a read-ahead: its stream then stays where it is, and every
// stored byte must be read through this walk.
void reading_walk_start(reading_walk* w, FILE* f, const char* archive, uint64_t file_size,
                        bool read_ahead);

// Reads the next header into *e (its previous path freed first); see
// reading_walk_result.  On READING_WALK_ENTRY the caller passes over the
// entry's data (reading_walk_skip) or reads it (reading_walk_read or
// reading_walk_view) before the next call.
int reading_walk_next(reading_walk* w, reading_walk_entry* e);

// Passes over e's stored data without reading it (a pipe's is read and
// dropped).  -1 when the stream ends or cannot be moved.
int reading_walk_skip(reading_walk* w, const reading_walk_entry& e);

// e's stored bytes where the read-ahead holds them, valid while *hold is
// kept; null when there is no read-ahead or it declines (then read them
// with reading_walk_read).  Only for entries up to max_len bytes.
const uint8_t* reading_walk_view(reading_walk* w, const reading_walk_entry& e, uint64_t max_len,
                                 std::shared_ptr<const void>* hold);

// Reads e's stored bytes into *out (at least one byte allocated), the
// stream left after them.  From a file the size was checked by
// reading_walk_next, so the buffer is allocated at once; from a pipe it
// grows with what actually arrives, so a lying size cannot drive the
// allocation.  Ranges the media refused are zero-filled and added to *bad
// (ascending), for the caller to report.  -1 when the stream ends first.
int reading_walk_read(reading_walk* w, const reading_walk_entry& e,
                      std::unique_ptr<uint8_t, bch_free_deleter>* out, aio_ranges* bad);

// Whether the walk met damage that the entries it handed out do not show
// (entry_walk_damaged).
bool reading_walk_damaged(const reading_walk* w);
