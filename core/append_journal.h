// SPDX-License-Identifier: BSD-2-Clause
// The journal of an in-place append: what puts the archive back after a
// crash.
//
// Result convention: 0, or -1 with errno set, unless a comment names other
// outcomes.  Nothing here prints; what a later run found and did is handed
// back as text for the caller to report.
//
// An in-place append writes its new entries over the old trailer (index
// and recovery record).  Before the first byte of the archive changes, the
// old trailer and what is needed to put it back are written to a journal
// file beside the archive ("<archive name>-journal") and synced, file and
// directory.  The journal is removed only once the new trailer is synced.
// So a journal that exists ("hot") means an append that may not have
// finished; any later run that holds the exclusive lock settles it first:
//  - the append had completed (new entry count, the join, the new end
//    marker and a whole trailer whose sections match their CRCs at the end
//    of the file): the journal is simply removed;
//  - otherwise the archive is put back exactly as it was: cut after the old
//    end marker, the old end marker, the old trailer, the old header bytes
//    after the magic, synced; then the journal is removed.
// A journal is used only when it checks out: its own CRCs, and that it
// describes this archive's current prefix (the magic, a count and the two
// bytes at the old end marker that are either the old or the new ones, a
// SHA-256 of up to 64 KiB before the old end marker).  Anything else is a
// journal of some other archive (or one torn before the archive was
// touched) and never written into the archive.
//
// docs/format.md describes the file byte by byte.
#pragma once

#include <cstdint>
#include <string>

constexpr size_t APPEND_JOURNAL_HEADER_LEN = 112;
constexpr uint8_t APPEND_JOURNAL_VERSION = 1;

// The journal's file name for archive: its name with "-journal" added, in
// the directory of the file the archive path leads to (links followed), so
// that the archive named through a link finds the same journal.  A name
// too long for a directory entry is cut and ends in a hash of the whole.
std::string append_journal_path(const char* archive);

// What an append is about to change: the archive as it is, and what the
// append will make of it.
struct append_journal_plan {
    uint64_t end_marker = 0;      // offset of the old end marker
    uint64_t old_size = 0;        // the archive's size now
    uint32_t old_count = 0;       // entry count in the global header now
    uint32_t new_count = 0;       // the count the join writes
    uint64_t new_end_marker = 0;  // offset of the end marker after the join
    uint8_t new_first[2] = {0, 0};  // the two bytes the join writes over the old end marker
    bool new_trailer = false;     // the append ends with a trailer
};

// One journal being written by an append.
struct append_journal {
    int fd = -1;
    std::string path;
    int guard = -1;  // temp guard slot while the journal is not armed yet
    uint64_t saved_len = 0;
    uint32_t saved_crc = 0;
    bool armed = false;
};

// Creates the journal for the archive open on archive_fd (size old_size)
// and copies the bytes after the end marker at end_marker into it, at
// APPEND_JOURNAL_HEADER_LEN.  Its header stays blank (not a usable
// journal) until append_journal_arm; until then a signal removes it.
int append_journal_open(const char* archive, int archive_fd, uint64_t end_marker, uint64_t old_size,
                        append_journal* j);

// Writes the header for plan and syncs the journal and its directory: from
// now on the journal stands for the archive's old state.
int append_journal_arm(append_journal* j, int archive_fd, const append_journal_plan& plan);

// Puts the archive open on archive_fd back as plan describes its old state,
// from the bytes the journal keeps, and syncs it.
int append_journal_restore(int archive_fd, const append_journal& j, const append_journal_plan& plan);

// Closes the journal and, unless keep, removes it and syncs the directory
// (the archive must be synced first).  keep leaves it for a later run (the
// archive could not be restored).  Safe to call twice.
void append_journal_close(append_journal* j, bool keep = false);

// What settling an archive's journal came to.
enum append_journal_outcome {
    APPEND_JOURNAL_NONE = 0,      // no journal: nothing done, *note empty
    APPEND_JOURNAL_ROLLED_BACK,   // the archive was put back as it was
    APPEND_JOURNAL_FINISHED,      // the append had completed; journal removed
    APPEND_JOURNAL_FOREIGN,       // a journal that does not describe this archive
                                  // (removed when the caller may write)
    APPEND_JOURNAL_HELD,          // hot, but this run may not act on it
    APPEND_JOURNAL_FAILED,        // hot, and putting the archive back failed (errno)
};

// For a run that may change archive: settles a journal left by an
// interrupted append (see above), under the archive's exclusive lock (taken
// here when this process does not hold it yet).  *note receives one line to report
// (without the program's name) for every outcome but NONE.
append_journal_outcome append_journal_settle(const char* archive, std::string* note);

// For a reader whose descriptor fd holds the shared lock on archive (fd -1:
// a reader that holds no lock yet): with
// no journal, nothing (one stat).  With one, when the archive can be opened
// for writing, the shared lock is given up for the exclusive one, the
// journal settled as above (as a writer would), and the shared lock taken
// back; when it cannot,
// HELD, with a warning that names the command that puts the protection
// back (an unusable journal is then left alone: FOREIGN, empty note).
append_journal_outcome append_journal_settle_shared(int fd, const char* archive, std::string* note);
