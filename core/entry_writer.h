// SPDX-License-Identifier: BSD-2-Clause
// The entry writer: turns a list of files and directories into archive
// entries (header, then the stored and protected bytes) written to a byte
// sink, in list order.  Create and append decide what goes in; this module
// decides how each entry is encoded.
//
// Strategies, chosen per entry from its gathered size and the level:
//   whole blob       the file is read whole, compressed (or kept) and
//                    protected by a worker; entries are queued and written
//                    in batches (512 entries or 32 MiB of blobs);
//   compressed in    a big file at a level above 0 is fed to the encoder in
//   pieces           pieces on a worker, and its parity is made piece by
//                    piece while it is written; one that does not get
//                    smaller is stored as it is, read a second time;
//   members          a file bigger than a member's share at a level
//                    above 0 (core/entry_members.h) is cut at fixed
//                    offsets, the pieces compressed as lzip members by
//                    workers and written in order as they come, its header
//                    written again at the end (on a sink that cannot seek
//                    back, the members are held and written at the end);
//                    a piece that lies wholly in a hole is not read, and
//                    it and any piece that reads all zeros take the one
//                    zero member of their length (members_zero_member);
//   stored in pieces a big file at level 0 is copied to the sink in whole
//                    BCH blocks by a ring of workers, its header written
//                    again once the sizes and checksums are known (needs a
//                    sink that can seek back);
//   directory        a header only.
// Every strategy fills the header through one function, so a field added to
// the format is set in one place.  Whatever the strategy and the worker
// count, the bytes are those of encoding each file whole, one at a time.
//
// The module prints nothing: what the command reports (an entry written, a
// file that changed or vanished, a failure) is handed to an
// entry_writer_events in list order, on the thread that called the writer.
//
// Result convention of the core layer: 0 for success and -1 for failure,
// further outcomes named beside the function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/entry_codec.h"
#include "core/entry_header.h"

struct archive_index;
class entry_writer_events;
class entry_built_source;

// One file or directory to be written.  The caller owns both texts.
struct entry_source {
    char* source_path;  // where it is on disk (absolute for top-level inputs)
    char* stored_path;  // relative path to record; directories end in '/'
    int32_t is_dir;     // 1 directory, 0 regular file
    uint32_t mode;      // low 12 bits of st_mode (set-id and sticky kept)
    uint64_t size;      // size at gathering time; decides the strategy only
    int64_t mtime;      // seconds since 1970-01-01 UTC
    // An entry whose raw data is built in memory (a solid group,
    // core/solid.h) instead of read from source_path, or null.
    entry_built_source* built = nullptr;
};

// Raw data an entry is built from instead of one file.  read() runs on a
// worker, as a file's reading does: 0 with a malloc'd buffer (never null),
// or -1 with errno (the entry is then unreadable); *changed as for a file.
// told() runs on the writer's thread once the entry is taken, in list
// order, to tell what the reading met; it adds to *left_out the inputs it
// left out and to *changed those that changed while read.
class entry_built_source {
public:
    virtual ~entry_built_source() = default;
    virtual int read(uint8_t** data, size_t* len, bool* changed) = 0;
    virtual void told(entry_writer_events& events, size_t* left_out, size_t* changed) = 0;
    // The largest BCH block (data bytes) its blob gets when the run pins
    // neither a code nor a block size; 0 leaves the run's choice.
    virtual uint64_t bch_block_max() const { return 0; }
};

// Where the entries go.  write() is the only call every sink must support;
// the stored-in-pieces strategy also needs tell() and seek() (to fill in the
// header it wrote first) and, for positional writes from its workers, fd().
class entry_writer_sink {
public:
    virtual ~entry_writer_sink() = default;
    // Appends len bytes; 0, or -1 with errno set.
    virtual int write(const void* data, size_t len) = 0;
    // The current position, or -1 when the sink cannot tell.
    virtual int64_t tell() { return -1; }
    // Moves to at; 0, or -1 when the sink cannot seek.
    virtual int seek(int64_t at) {
        (void)at;
        return -1;
    }
    // Hands everything buffered on; 0, or -1 with errno.
    virtual int flush() { return 0; }
    // The descriptor the bytes land in (after flush()), or -1: then nothing
    // is written around write().
    virtual int fd() { return -1; }
};

// A sink over a stdio stream, which stays the caller's.
class entry_writer_file_sink : public entry_writer_sink {
public:
    explicit entry_writer_file_sink(FILE* file) : file_(file) {}
    int write(const void* data, size_t len) override;
    int64_t tell() override;
    int seek(int64_t at) override;
    int flush() override;
    int fd() override;

private:
    FILE* file_;
};

// Why an entry could not be written, besides a failed write to the sink.
enum entry_writer_failure {
    ENTRY_WRITER_OK = 0,
    ENTRY_WRITER_WRITE,   // the sink refused bytes (entry_writer_result::write_errno)
    ENTRY_WRITER_READ,    // the file could not be read
    ENTRY_WRITER_ENCODE,  // compression or the code refused it
};

// What the command hears of a run, in list order, on the writer's thread.
class entry_writer_events {
public:
    virtual ~entry_writer_events() = default;
    // File entry h is in the archive: original_size bytes stored as
    // stored_size.  bytes_counted: its bytes were already handed to the
    // progress line piece by piece.
    virtual void written(const entry_header& h, uint64_t original_size, uint64_t stored_size,
                         bool bytes_counted) = 0;
    // Directory entry e is in the archive.
    virtual void dir_written(const entry_source& e) = 0;
    // e changed while it was read; it is stored as read.
    virtual void changed(const entry_source& e) = 0;
    // e could no longer be read (err) and was left out (only with
    // entry_writer_options::leave_out_unreadable).
    virtual void left_out(const entry_source& e, int err) = 0;
    // The run ends at e for why (never ENTRY_WRITER_WRITE, which the result
    // carries).
    virtual void failed(const entry_source& e, entry_writer_failure why) = 0;
};

struct entry_writer_options {
    int level = 6;                   // 0 stores, 1..9 compress
    const bch_request* req = nullptr;
    // When given, receives a record of every entry written, as the index
    // reads them back (its end_marker holds the first entry's offset on the
    // call and the offset after the last one on return).
    archive_index* index = nullptr;
    // A file that can no longer be read is left out (and counted) instead
    // of ending the run; the caller then corrects the entry count.
    bool leave_out_unreadable = false;
};

struct entry_writer_result {
    uint64_t total_in = 0;   // original bytes of the entries written
    uint64_t total_out = 0;  // their stored bytes
    size_t left_out = 0;     // files left out (see leave_out_unreadable)
    size_t members_left_out = 0;  // members of solid groups left out (their group is written)
    size_t changed = 0;      // files that changed while read
    entry_writer_failure failure = ENTRY_WRITER_OK;
    int write_errno = 0;     // with ENTRY_WRITER_WRITE: the failed write's error
};

// Queue limits of the whole-blob strategy: a batch is written at 512
// entries or once the queued blobs reach 32 MiB.
constexpr size_t pending_limit_entries = 512;
constexpr uint64_t pending_limit_bytes = 33554432;
// Files of at least this many bytes (by their gathered size) stored at
// level 0 take the stored-in-pieces strategy when the sink can seek back.
constexpr uint64_t stream_min_bytes = pending_limit_bytes / 8;
// Files of at least this size at a level above 0 take the
// compressed-in-pieces strategy.
constexpr uint64_t compress_stream_min_bytes = stream_min_bytes;

// Writes count entries of items to sink at its current position, in order.
// 0, or -1 with result->failure saying why (after events->failed for a
// file's failure).  result is filled in either way.
[[nodiscard]] int entry_writer_write(entry_writer_sink& sink, const entry_source* items, size_t count,
                                     const entry_writer_options& opt, entry_writer_events& events,
                                     entry_writer_result* result);

// One file entry ready but for its BCH parity (the whole-blob queue).
struct entry_pending {
    const entry_source* input;  // not owned
    entry_header header;        // as it will be written; path points at input's stored path
    uint8_t* blob;              // owned: compressed or stored data (null once it became out)
    uint64_t blob_len;
    const bch_poly* poly;       // code to protect the blob with, or null
    uint8_t* out;               // owned, at least 1 byte: the bytes after the header
    uint64_t out_len;
    uint64_t original_size;     // raw length, for the progress line and totals
    // The blob of a big file is protected piece by piece while it is
    // written, so that its protected form is never held whole (out stays
    // null until then).
    bool parity_at_write = false;
    // A big file whose compressed form came out no smaller than the file:
    // it is stored as it is, read a second time straight into the sink.
    bool restream = false;
    // Its bytes were handed to the progress line while it was read (on a
    // worker), so writing it adds only the entry.
    bool bytes_counted = false;
};

// Encodes the queued entries in one batch and writes them; always leaves
// *count and *queued_bytes at 0 and releases the queued buffers.  Adds the
// entries' bytes to *total_in and *total_out and, with idx, their records.
// 0, or -1: a failed write (*write_errno set) or an encoder failure (after
// events.failed for a blob protected while written; a failed batch writes
// nothing and says nothing).
[[nodiscard]] int entry_writer_flush(entry_writer_sink& sink, entry_pending* queue, size_t* count,
                                     uint64_t* queued_bytes, uint64_t* total_in,
                                     uint64_t* total_out, archive_index* idx,
                                     entry_writer_events& events, int* write_errno);

// Reads the whole file; 0 with a new buffer (caller frees, never null) and
// its length, and *changed = true when the file changed while it was read
// (its size, modification or change time differ between the start and the
// end); -1 when it cannot be opened or read (errno set).
[[nodiscard]] int entry_read_file_watched(const char* path, uint8_t** data, size_t* len,
                                          bool* changed);
