// SPDX-License-Identifier: BSD-2-Clause
// The read-only views: list, inspect and tree.  All three are built from
// the entry headers alone; stored data is skipped by seeking, never read.
//
// Result convention of the command layer: every cmd_* function returns the
// program's exit status, ULVAR_EXIT_*; the helpers return 0 for success and -1
// for failure unless a comment names other outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/entry_header.h"
#include "core/selectors.h"

// Each view returns the exit status: 0 (also when nothing matched), 2 or 3
// from open_archive, 3 for a bad entry header or a failed seek.
[[nodiscard]] int cmd_list(const char* archive, const char* const* selectors, int selector_count,
             const date_filter* dates);
// -l --json: one JSON object per selected entry and line (path, type,
// mode, mtime, original, stored, blob, level, ecc, crc16, sha256; path_hex
// beside a path that is not UTF-8), nothing else on stdout.  The status is
// cmd_list's.
int cmd_list_json(const char* archive, const char* const* selectors, int selector_count,
                  const date_filter* dates);
[[nodiscard]] int cmd_inspect(const char* archive, const char* const* selectors, int selector_count,
                const date_filter* dates);
[[nodiscard]] int cmd_tree(const char* archive, const char* const* selectors, int selector_count,
             const date_filter* dates);

// One node of the tree view.  A node owns its name (malloc'd, no '/'; the
// root's is empty), its children array and every child.
struct tree_node {
    char* name;
    int32_t is_dir;       // 1 directory, 0 file
    uint64_t size;        // raw_size for a file, 0 for a directory
    tree_node** children;
    size_t child_count;
    size_t capacity;      // 8 on the first child, doubling when full
};

// The child of parent called name, found or newly added.  Asking for a
// directory turns an existing file node into one; asking for a file never
// changes an existing node.
tree_node* tree_child(tree_node* parent, const char* name, int is_dir, uint64_t size);
// Prints the subtree below node, children sorted by name, each line starting
// with prefix.
void tree_print_children(tree_node* node, const char* prefix);
// Adds the directory and file nodes of the whole subtrees to the counters.
void tree_count(tree_node* const* children, size_t child_count, unsigned* dirs, unsigned* files);
// Releases node, its subtree and every name.
void tree_node_free(tree_node* node);
// qsort-style comparison of two tree_node* (passed by address), by name,
// bytes as unsigned values.
int cmp_tree_node(const void* a, const void* b);

// Standard output, for every mode.  A listing or a status line that cannot
// be written (a full disk, a closed descriptor) is an I/O error, not a
// success with lines missing.  Every mode writes through stdio, so a failed
// write leaves the stream's error flag set; output_flush records the first
// error's errno where a mode flushes on its way, output_finish flushes at the
// end and, when any write failed, prints "write error on standard output"
// with that error and raises status to at least 2.
// output_install, called once before anything is printed, puts standard
// output behind a stream that keeps the first write error.
void output_install();
// -q: from now on standard output's text is dropped (data written to its
// descriptor directly, an archive or -O's files, is not).
void output_quiet();
bool output_is_quiet();
void output_flush();
[[nodiscard]] int output_finish(int status);
// The message alone, for a mode whose own output stream (the archive of
// -c to "-") failed.
void output_report_error(int err);

// The end of an archive read from a pipe.  A file's trailer is found by
// seeking; a pipe's arrives after the end marker, and a reader that stopped
// there would leave its writer (tee, ssh) to die of SIGPIPE with a copy
// that lacks it.  So the walk notes every header it read, and at the end
// marker finish reads the stream to its end and checks the trailer that
// came against those headers, with the file path's words and statuses.
//
// Memory: 16 bytes per entry, and of the trailer at most its first
// STREAM_TAIL_HEAD bytes (where the index is, written first) and its last
// STREAM_TAIL_LAST bytes (the section table and the footer); what lies
// between, a recovery record's parity, is read and dropped.
constexpr size_t STREAM_TAIL_HEAD = size_t(64) << 20;
constexpr size_t STREAM_TAIL_LAST = size_t(4) << 20;

class stream_tail {
public:
    // Each header as read from the stream, in order, at its offset.
    void entry(uint64_t offset, const entry_header& h);
    // After the end marker at offset end_marker (f right behind it): reads
    // f to its end and reports what followed (on stderr).  0 for a trailer
    // whose index agrees with the headers, for none at all and for a
    // damaged one (a warning, as for a file: the entries were read whole
    // without it); 3 when its index disagrees with the headers or bytes
    // that are no trailer follow; 2 when the stream cannot be read.  That
    // no trailer came is a note, given with -v only: a plain archive (and
    // one written with --no-index) ends there, and is told nothing as a
    // file either.
    static bool verbose;
    int finish(FILE* f, const char* archive, uint64_t end_marker);
    // Reads what is left of f and drops it, after a walk that stopped before
    // the end marker: the writer still gets to finish.
    static void drain(FILE* f);
    // After finish: the trailer's metadata section as it came (empty when
    // it had none, or it was not held whole).
    std::vector<uint8_t> meta_section;

private:
    struct seen {
        uint64_t offset;
        uint32_t check;
    };
    std::vector<seen> seen_;
};
