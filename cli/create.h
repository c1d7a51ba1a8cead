// SPDX-License-Identifier: BSD-2-Clause
// Create mode, and the entry writing, archive placing and trailer that
// append reuses.  The input walk is cli/input_walk, the prompts cli/prompt.
//
// Result convention of the command layer: every cmd_* function returns the
// program's exit status, ULVAR_EXIT_*; the helpers return 0 for success and -1
// for failure unless a comment names other outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cli/input_walk.h"
#include "cli/prompt.h"
#include "cli/ulvar.h"
#include "core/entry_writer.h"
#include "core/entry_codec.h"

struct archive_index;

// One file entry of the entry writer's queue (core/entry_writer).
using pending_entry = entry_pending;

// What a write_entries run left out or stored from a moving target.
struct write_report {
    // When given, receives a record of every entry written, as the index
    // would read them back from the archive (its end_marker must hold the
    // offset of the first entry on the call, and holds the offset after the
    // last one on return): the trailer then need not read the archive back.
    archive_index* index = nullptr;
    size_t left_out = 0;  // files that could no longer be read (named on stderr)
    size_t changed = 0;   // files that changed while being read (named; stored as read)
    size_t members_left_out = 0;  // members of solid groups that could no longer be read
    int write_errno = 0;  // on failure: the error of the failed write, 0 when it was not a write
};
// Writes every item of list as an archive entry at the current position of
// file, in list order, through the core's entry writer, printing a line per
// entry; reports the original and stored byte totals.
// With report given, a file that can no longer be read (deleted, made
// unreadable) is named and left out instead of ending the run, and the
// caller must then correct the entry count it wrote; without it, such a
// file ends the run as before.
// While one is alive, the lines of write_entries name the members of the
// solid groups of plan (null: none) before each group's own line.
struct solid_plan;
struct solid_lines {
    explicit solid_lines(const solid_plan* plan);
    ~solid_lines();
    solid_lines(const solid_lines&) = delete;
    solid_lines& operator=(const solid_lines&) = delete;
};
int write_entries(FILE* file, const entry_list* list, int level, const bch_request* req,
                  uint64_t* total_in, uint64_t* total_out, write_report* report = nullptr);
// The line that closes a run that left anything out or stored a file that
// changed while read, on stderr: how many of each.
void report_left_out(size_t left_out, size_t changed);
// Encodes the queued entries in one batch and writes them (the entry
// writer's entry_writer_flush, with the command's lines); always leaves
// *count and *queued_bytes at 0 and releases the queued buffers.
// With idx given, a record of each entry written is added to it.
int flush_pending(FILE* file, pending_entry* queue, size_t* count, uint64_t* queued_bytes,
                  uint64_t* total_in, uint64_t* total_out, archive_index* idx = nullptr);

// Byte count for people into buf (32 bytes): "%lu B" below 1024, else one
// decimal and KiB..TiB.  Returns buf.
char* human_size(uint64_t bytes, char* buf);

// A new archive under construction: written to a private temporary file in
// the archive's directory and renamed over the archive only when complete.
struct new_archive {
    char* temp_path;  // owned; null when the archive is a pipe or device
                      // written in place
    char* target;     // owned: the path the rename replaces
    int guard;        // signal-cleanup slot of the temporary file (-1: none)
    // What to do with a file found at target when the archive is put in
    // place, though there was none when the run started: OVERWRITE_FORCE
    // replaces it, the others ask or keep it as they would have at the start.
    overwrite_policy appeared = OVERWRITE_FORCE;
};
// Creates the temporary file; on failure prints "cannot create <archive>"
// and returns null.
FILE* new_archive_open(const char* archive, new_archive* na);
// Flushes, syncs, gives the file the mode (and where possible the owner)
// of the archive it replaces, or 0666 less the umask, closes it and renames
// it into place.  0; 1 when a file that appeared meanwhile was kept (see
// new_archive::appeared); or -1 after printing the reason.  In the last two
// cases the temporary file is gone and whatever was at the archive path is
// untouched.
int new_archive_commit(FILE* file, const char* archive, new_archive* na);
// Closes (file may be null) and deletes the temporary file.
void new_archive_discard(FILE* file, new_archive* na);

// The archive's absolute path with links and "." / ".." resolved, the way
// gathered inputs are named: the path itself when it exists, else its
// resolved directory and its name, else the plain absolute path.  The
// caller frees it.
char* resolved_output_path(const char* archive);

// Writes the trailer after the end marker that ends file (an archive open
// for reading and writing, its stream at the end): every section this
// version keeps, built from the archive as it now is.  Create and both
// kinds of append call it, so a section type added here is kept current by
// all of them.  0; -1 when a write fails (errno set, nothing printed, so
// each caller reports it in its own words); -2 after printing why the
// archive could not be indexed.
// What the trailer holds.
struct recovery_prior;
struct trailer_plan {
    bool index = true;          // the index section
    unsigned recovery_pct = 0;  // the recovery record's share, 0 for none
    uint32_t slice_size = 0;    // its slice size, 0 to choose it from the length
    uint8_t record_version = 0; // its section version, 0 for the current one
    // The record an append replaces, verified: its segments before the old
    // end marker are taken over instead of computed again (null: none).
    const recovery_prior* prior = nullptr;
    // The index's records when they are known already (write_report::index);
    // null: they are read back from the archive.
    const archive_index* entries = nullptr;
    // The metadata section's bytes (core/entry_meta.h), written after the
    // index; null or empty: none.
    const std::vector<uint8_t>* meta = nullptr;
};
// With nothing to hold, nothing is written.
int write_archive_trailer(FILE* file, const char* archive, const trailer_plan& plan);

// with_index false writes no trailer: the archive is then exactly what
// versions without the index wrote.
[[nodiscard]] int cmd_create(const char* const* inputs, int input_count, const char* output, int level,
               const bch_request* req, overwrite_policy overwrite, bool with_index = true);
