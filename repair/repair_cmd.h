// SPDX-License-Identifier: BSD-2-Clause
// The repair command (-r): reads a possibly damaged ULVR or legacy OXTA
// archive and writes every entry it can recover below an output directory.
// The archive itself is written only by repair_in_place.
//
// Result convention of the repair layer: an int result is 0 for success and -1
// for failure, further outcomes named beside the function; the command entry
// points (repair_archive, repair_in_place) return a program exit status,
// ULVAR_EXIT_*.
#pragma once

#include <sys/types.h>

// Repairs the archive at archive_path into out_dir.  max_level caps the deep
// repair levels (0..3), entry_filter (or null) selects one stored path,
// verbose adds the per-level lines, time_budget is the per-entry budget in
// seconds.  Returns the exit status: 0 all recovered, 2 an I/O error, 3 a
// corrupt archive or an entry that could not be recovered.
// With source, the bytes read are source's (the archive assembled from
// several copies, repair/copies.h), named as archive_path.
[[nodiscard]] int repair_archive(const char* progname, const char* archive_path, const char* out_dir,
                   int max_level, const char* entry_filter, int verbose, double time_budget,
                   const char* source = nullptr);

// Heals the archive in place from its recovery record: its exact bytes are
// rebuilt into a temporary file beside it, checked, and renamed over it.
// Entries the record cannot carry are decoded by BCH and, when max_level
// allows it, by Chase-1 within time_budget seconds each.  When the
// bytes cannot all be rebuilt nothing is written and the entries that would
// be lost are named.  0 healed or undamaged, 2 I/O error, 3 no record or not
// healable.
int repair_in_place(const char* progname, const char* archive_path, int max_level = 3,
                    double time_budget = 120.0);

namespace ulvar_repair {

// Creates path and its missing parents with mode (the umask applies).
// Trailing slashes are ignored; an existing component that is not a
// directory fails at once (errno ENOTDIR).  0, or -1 with errno set.
int mkdir_p(const char* path, mode_t mode);

}  // namespace ulvar_repair
