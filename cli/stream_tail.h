// SPDX-License-Identifier: BSD-2-Clause
// The trailer of an archive read from a pipe, checked against the headers
// read before it (for -t, -d and the views).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/entry_header.h"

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
    // After finish: the trailer holds an index that could not be used, so
    // the headers read were checked against none.
    bool paths_unchecked = false;

private:
    struct seen {
        uint64_t offset;
        uint32_t check;
    };
    std::vector<seen> seen_;
};
