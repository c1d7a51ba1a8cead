// SPDX-License-Identifier: BSD-2-Clause
// Extract and test modes.
//
// Result convention of the command layer: every cmd_* function returns the
// program's exit status, ULVAR_EXIT_*; the helpers return 0 for success and -1
// for failure unless a comment names other outcomes.
#pragma once

#include "cli/ulvar.h"
#include "core/selectors.h"

// Walks the archive front to back and recovers every selected entry: with
// write = 1 the files and directories are made below dest (null means "."),
// with write = 0 they are only decoded and verified.  Returns the exit
// status: 0, 2 when something could not be written, 3 when the archive or
// an entry's data is damaged.  Data errors in one entry do not stop the
// walk; structural damage does.
//
// report (may be null: neither) asks for the closing summary on stderr
// ("-t"; verbose, or whenever stderr is a terminal unless quiet) and for
// status 3 when any entry needed BCH correction (strict).  dest_named is
// the destination when it was named without selectors and did not exist:
// should it name entries of the archive, a warning says at the end that it
// was taken as the destination.
struct extract_report {
    int verbose;
    int strict;
    // Owners as stored numbers, never by name (--numeric-owner); owners
    // not restored at all (--no-same-owner); extended attributes and ACLs
    // not restored (--no-xattrs).
    int numeric_owner = 0;
    int no_same_owner = 0;
    int no_xattrs = 0;
    int quiet = 0;
    const char* dest_named = nullptr;
    // -O: each file, once written below dest (a private scratch directory),
    // is copied to standard output's descriptor and removed; no per-entry
    // lines are printed.
    int to_stdout = 0;
};
[[nodiscard]] int cmd_extract(const char* archive, const char* dest, overwrite_policy overwrite, int write,
                const char* const* selectors, int selector_count, const date_filter* dates,
                const extract_report* report = nullptr);

// The repair command has a mkdir_p of its own with different rules, hence
// the namespace.
namespace ulvar_extract {

// Makes path and every missing directory above it, each with the low 12
// bits of mode (the umask applies).  A directory that already exists counts
// as made.  0, or -1 when some directory could not be made; errno then
// holds the error of the last failure.
int mkdir_p(const char* path, unsigned mode);

}  // namespace ulvar_extract
