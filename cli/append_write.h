// SPDX-License-Identifier: BSD-2-Clause
// Writing an append (or a delete) that cli/append decided: in place after
// the archive's end marker, or by rewriting the archive beside it.  See
// append_write.cpp for the order of the writes, which a crash at any point
// survives.
//
// Result convention: append_incremental and append_rewrite return the
// program's exit status, ULVAR_EXIT_*, after their messages and the closing
// line; append_read_old_trailer returns false with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/create.h"
#include "cli/input_walk.h"
#include "core/append_journal.h"
#include "core/archive_open.h"
#include "core/entry_codec.h"
#include "cli/solid_change.h"

// The temporary file of one append: named for the archive, locked and
// guarded against SIGINT/SIGTERM/SIGHUP while it exists, removed on every
// failure path.
struct append_temp {
    std::string path;
    int slot = -1;

    // Creates it beside archive; null after the message.
    FILE* open(const char* archive);
    // Closes (f may be null) and removes the file.
    void drop(FILE* f);
    // The file took the archive's place: nothing left to remove.
    void kept();
    ~append_temp() { drop(nullptr); }
};

// Everything one append owns, released on every path.
struct append_state {
    scan_list scan{};
    entry_list list{};
    append_temp temp;
    bool update = false;    // --update: unchanged files were left out
    size_t unchanged = 0;   // how many
    bool deleting = false;  // --delete: entries are removed, none added
    solid_change solid;     // the archive's groups, and what is written instead of list
    ~append_state() {
        scan_list_free(&scan);
        entry_list_free(&list);
    }
};

// Bytes kept aside in a file beside the archive (the journal, or an
// unlinked file when the archive is rewritten instead), from offset base
// on: the old trailer holds the recovery record, a share of the archive's
// size (all of it at --recovery=100), too much to hold in memory.
struct append_saved_bytes {
    int fd = -1;
    uint64_t base = 0;
    uint64_t len = 0;
    append_saved_bytes() = default;
    append_saved_bytes(const append_saved_bytes&) = delete;
    append_saved_bytes& operator=(const append_saved_bytes&) = delete;
    ~append_saved_bytes();
};

// What the in-place phase must put back when it fails.
struct append_old_state {
    uint64_t end_marker_offset;
    uint32_t count;
    append_saved_bytes trailer;  // the bytes after the end marker
    append_journal journal{};  // holds them for an in-place append
    append_journal_plan change{};  // what the journal says, once armed
    bool journal_failed = false;   // it could not be written (reported)
    ~append_old_state() { append_journal_close(&journal, journal.armed); }
};

// Keeps the bytes after the end marker aside, to be put back should the
// append fail: in the journal for an append in place (in_place), else in
// an unlinked file.  A journal that cannot be written is told here (and
// journal_failed set); other failures are the caller's to tell.
bool append_read_old_trailer(const char* archive, uint64_t end_marker_offset, bool in_place,
                             append_old_state* old);

// The new entries of st.list (none replaces a stored one) after the end
// marker of the archive, then the entry count and the trailer plan says;
// every failure once the archive is touched puts it back from old.
// new_total: the entry count after the append; skipped: inputs already
// left out, for the closing line and the status.
int append_incremental(const char* archive, append_state& st, int level, const bch_request* req,
                       append_old_state& old, uint32_t new_total, size_t skipped,
                       const trailer_plan& plan);

// The archive written anew beside itself and renamed over it: the stored
// entries but those replace_mark marks (replaced ones, or deleted ones when
// st.deleting), then the new entries of st.list and the trailer.
int append_rewrite(const char* archive, append_state& st, const std::vector<uint8_t>& replace_mark,
                   int level, const bch_request* req, uint32_t new_total, size_t replaced,
                   size_t skipped, const trailer_plan& plan);
