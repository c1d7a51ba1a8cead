// SPDX-License-Identifier: BSD-2-Clause
// Rescue of archives from a raw disk or partition image whose file system no
// longer finds them (--rescue IMAGE [DIR]).
//
// Result convention: as the repair layer's; the command entry point returns a
// program exit status, ULVAR_EXIT_*.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One archive a rescue found, as its report tells it.
struct rescued_archive {
    std::string path;          // where it was written
    uint64_t size = 0;         // its bytes
    uint64_t slices = 0;       // data slices of the archive proper (whole 4 KiB blocks)
    uint64_t found = 0;        // of them found in the image by their checksums
    uint64_t ambiguous = 0;    // of them matched by several different blocks: left to the record
    uint64_t rebuilt = 0;      // slices the record rebuilt
    uint64_t lost = 0;         // slices still damaged after the heal
    bool exact = false;        // every slice and every entry verifies
    uint64_t entries_end = 0;  // just past its end marker
};

// Scans the image (read-only, twice, in chunks: memory holds the found
// records' slice tables, not the image) for recovery record headers, takes
// every archive's slice checksums from its record, places every 4 KiB block
// of the image whose checksum a slice has at that slice's place in the
// archive, the bytes around them (index, record, trailer) in the order the
// blocks next to them had, and heals what is missing with the record.
// Archives without a record are taken where their entries follow each other
// in the image from a global header to the end marker.  The
// archives go below out_dir as rescued-N.ulvar when exact, else as
// rescued-N.incomplete.ulvar.  0 when at least one archive was found and
// every one found is exact, 3 when none was found or one is not exact, 2
// on an I/O error.
int rescue_image(const char* progname, const char* image, const char* out_dir,
                 std::vector<rescued_archive>* found = nullptr);
