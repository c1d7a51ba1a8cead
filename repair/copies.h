// SPDX-License-Identifier: BSD-2-Clause
// Repair from several copies of one archive (-r ARCHIVE --copy COPY ...):
// the bytes of every piece are taken from whichever copy has them right, as
// the piece's own check tells, before the recovery record rebuilds what no
// copy has.
//
// Result convention: as the repair layer's (0 done, -1 failure, other
// outcomes named beside the function); the command entry points return a
// program exit status, ULVAR_EXIT_*.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the assembly found, for its report line.
struct copies_report {
    bool record = false;     // pieces checked by the recovery record's slice checksums
    uint64_t pieces = 0;     // slices (with a record) or entries and sections (without)
    uint64_t first = 0;      // right in the archive named first
    uint64_t other = 0;      // right, whole, in another copy only
    uint64_t pieced = 0;     // right in no copy, but put together sector by sector from several
    uint64_t missing = 0;    // right in none: left to the record, or lost
};

// Writes into `out` (an empty regular file open for writing) the archive the
// files in `paths` are copies of (paths[0] the archive named first).  With a
// recovery record: every data and parity slice is taken from a copy whose
// bytes match its stored CRC-32C, or put together from the 4 KiB sectors of
// several copies when no copy has it whole; the record's tables and headers
// from a copy where they verify; everything else by a vote of the copies.
// Without one: every entry from a copy (or sectors of several) whose bytes
// decode and match their CRC-16 and SHA-256, every trailer section from a
// copy that matches its CRC-32C.  0 assembled (what is still damaged is for
// the record or the repair), 1 refused because a file is not a copy of the
// same archive (message printed), -1 an I/O error (message printed).
int copies_assemble(const std::vector<std::string>& paths, int out, copies_report* rep);

// -r with copies: the assembled archive is healed through its record and its
// entries written below out_dir, as repair_archive does with one archive.
int repair_copies(const char* progname, const std::vector<std::string>& paths, const char* out_dir,
                  int max_level, const char* entry_filter, int verbose, double time_budget);

// -r --in-place with copies: paths[0] is replaced by the exact archive when
// the copies and its record give it back, else left untouched.
int repair_copies_in_place(const char* progname, const std::vector<std::string>& paths,
                           int max_level, double time_budget);
