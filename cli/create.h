// SPDX-License-Identifier: BSD-2-Clause
// Create mode, and the input gathering and entry writing that append reuses.
//
// Result convention of the command layer: every cmd_* function returns the
// program's exit status, ULVAR_EXIT_*; the helpers return 0 for success and -1
// for failure unless a comment names other outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cli/ulvar.h"
#include "core/ulvar_lib.h"

struct archive_index;

// One file or directory gathered for an archive.  The list that holds it
// owns both texts.
struct input_entry {
    char* source_path;  // where it is on disk (absolute for top-level inputs)
    char* stored_path;  // relative path to record; directories end in '/'
    int32_t is_dir;     // 1 directory, 0 regular file
    uint32_t mode;      // low 12 bits of st_mode (set-id and sticky kept)
    uint64_t size;      // size at gathering time; informational only
    int64_t mtime;      // seconds since 1970-01-01 UTC
};

// Growable array of inputs: 64 slots on first use, doubling when full.
struct entry_list {
    input_entry* items;
    size_t count;
    size_t capacity;
};

// Copies both texts into a new item at the end of the list.
void entry_list_add(entry_list* list, const char* source_path, const char* stored_path, int is_dir,
                    uint32_t mode, uint64_t size, int64_t mtime);
// Releases every item and the array; the list is left empty (count and capacity 0).
void entry_list_free(entry_list* list);
// Orders by stored path, bytes compared as unsigned; a prefix sorts first.
int cmp_entry(const input_entry* a, const input_entry* b);

// path itself when absolute, else cwd + "/" + path; a plain copy when the
// current directory cannot be determined.  The caller frees the result.
char* abs_path(const char* path);
// Reads the whole file; 0 with a new buffer (caller frees, never null) and
// its length, -1 when it cannot be opened or read.  Prints nothing.
int read_file(const char* path, uint8_t** data, size_t* len);
// The same, and *changed = true when the file changed while it was read
// (its size, modification or change time differ between the start and the
// end of the read); the data returned is then what was read, whole.
int read_file_watched(const char* path, uint8_t** data, size_t* len, bool* changed);

// Gathers the inputs (and everything below directories), sorts them and
// leaves out exclude_path and unreadable files, counting them in *skipped.
// Returns 0, or -1 after printing the reason; on -1 the items added so far
// stay in the list for the caller to free.
int collect_inputs(const char* const* inputs, int input_count, const char* exclude_path,
                   const char* exclude_what, entry_list* list, size_t* skipped);
// Adds everything below dir_path; problems inside the tree are warnings.
// With left_out given, every directory that cannot be read and every name
// that cannot be examined is counted there: their contents are missing.
void walk_dir(const char* dir_path, const char* stored_prefix, entry_list* list,
              size_t* left_out = nullptr);

// One file entry ready but for its BCH parity.
struct pending_entry {
    const input_entry* input;  // not owned
    entry_header header;       // as it will be written; path points at input's stored path
    uint8_t* blob;             // owned: compressed or stored data (null once it became out)
    uint64_t blob_len;
    const bch_poly* poly;      // code to protect the blob with, or null
    uint8_t* out;              // owned, at least 1 byte: the bytes after the header
    uint64_t out_len;
    uint64_t original_size;    // raw length, for the progress line and totals
    // The blob of a big file is protected piece by piece while it is
    // written, so that its protected form is never held whole (out stays
    // null until then).
    bool parity_at_write = false;
    // A big file whose compressed form came out no smaller than the file:
    // it is stored as it is, read a second time straight into the archive
    // (the sha256 and original_size of the first reading tell whether it
    // changed in between); nothing is held.
    bool restream = false;
};

// The queue limits: flush at 512 entries or when the queued blob bytes reach 32 MiB.
constexpr size_t pending_limit_entries = 512;
constexpr uint64_t pending_limit_bytes = 33554432;

// Files of at least this many bytes (by their gathered size) that are stored
// at level 0 are copied from the file to the archive in block-aligned pieces
// instead of being read whole and queued: the same bytes, without holding
// the file (and its protected copy) in memory.  Needs an output that can
// seek back to fill in the entry header; otherwise the queue is used.
constexpr uint64_t stream_min_bytes = pending_limit_bytes / 8;
// Files of at least this size compressed at a level above 0 are read into
// the encoder in pieces, so that a worker holds their compressed form but
// never the file itself.
constexpr uint64_t compress_stream_min_bytes = stream_min_bytes;

// Writes every item of list as an archive entry at the current position of
// file, in list order; reports the original and stored byte totals.
// What a write_entries run left out or stored from a moving target.
struct write_report {
    // When given, receives a record of every entry written, as the index
    // would read them back from the archive (its end_marker must hold the
    // offset of the first entry on the call, and holds the offset after the
    // last one on return): the trailer then need not read the archive back.
    archive_index* index = nullptr;
    size_t left_out = 0;  // files that could no longer be read (named on stderr)
    size_t changed = 0;   // files that changed while being read (named; stored as read)
    int write_errno = 0;  // on failure: the error of the failed write, 0 when it was not a write
};
// With report given, a file that can no longer be read (deleted, made
// unreadable) is named and left out instead of ending the run, and the
// caller must then correct the entry count it wrote; without it, such a
// file ends the run as before.
int write_entries(FILE* file, const entry_list* list, int level, const bch_request* req,
                  uint64_t* total_in, uint64_t* total_out, write_report* report = nullptr);
// The line that closes a run that left anything out or stored a file that
// changed while read, on stderr: how many of each.
void report_left_out(size_t left_out, size_t changed);
// Encodes the queued entries in one batch and writes them; always leaves
// *count and *queued_bytes at 0 and releases the queued buffers.
// With idx given, a record of each entry written is added to it.
int flush_pending(FILE* file, pending_entry* queue, size_t* count, uint64_t* queued_bytes,
                  uint64_t* total_in, uint64_t* total_out, archive_index* idx = nullptr);

// 1 when path may be written (forced, absent, or the user said yes), 0
// when it must be kept (refused by -n or declined at the prompt), -1 when
// the prompt got no answer (end of input), which keeps it too.
int ask_overwrite(const char* path, overwrite_policy overwrite);
// The same for a path the caller already knows to exist: no look at it.
int confirm_overwrite(const char* path, overwrite_policy overwrite);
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

// 1 after printing the refusal when input resolves to the root directory,
// whose contents would have to be stored under absolute paths; else 0.
int archive_input_is_root(const char* input);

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
};
// With nothing to hold, nothing is written.
int write_archive_trailer(FILE* file, const char* archive, const trailer_plan& plan);

// with_index false writes no trailer: the archive is then exactly what
// versions without the index wrote.
[[nodiscard]] int cmd_create(const char* const* inputs, int input_count, const char* output, int level,
               const bch_request* req, overwrite_policy overwrite, bool with_index = true);
