// SPDX-License-Identifier: BSD-2-Clause
// The resilient archive reader: one walk over the entries of an archive that
// every reading command shares (test, extract, the views, repair, and the
// legacy format through its own format record).
//
// Result convention: arc_open returns an exit status (0, 2 or 3); the other
// int functions return 0 for success and -1 for failure.  Nothing here
// prints except arc_open (the messages of a refused global header) and
// arc_report, which the caller invokes for every event it wants told.
//
// What the walk does with damage, in the order it tries things at the
// offset where the next entry should start:
//  1. A header whose CRC-32 matches and whose fields are usable is an entry.
//     When its path breaks the path rules or a field is out of range, the
//     entry is refused and the walk goes on right after it (its sizes are
//     covered by the CRC); when its data runs past the end of the file, the
//     entry is cut and the walk ends there.
//  2. A header whose CRC-32 fails is corrected when flipping at most
//     ARC_HEADER_CORRECTABLE_BITS bits of its fixed part (the CRC itself
//     included) makes it valid and the result is plausible (see below).  At
//     the lengths of both formats' headers CRC-32 has Hamming distance 5,
//     so such a correction is unique; tests/core/test_archive_reader.cpp
//     computes the distance.  The flips are found through a table of the
//     syndrome each single bit contributes, not by re-hashing per try.
//  3. Otherwise the walk scans forward for the next offset holding a header
//     with a matching CRC-32 and plausible fields and a path that obeys the
//     rules, or for the end marker at file size - 2, and reports the bytes
//     it skipped.  Nothing between is trusted.
// "Plausible" is stricter than what a matching CRC alone asks: the sizes fit
// in the file and agree with each other and with the flags, the flags and
// level are valid, and the path obeys the rules.
//
// Checked ends: a path length of 0 is the end marker only at file size - 2
// (or right before the trailer of core/trailer.h, or before a trailer's lead
// copy), or when no header follows it (then the bytes after it are reported
// as trailing); a path length of 0 with a header after it is a damaged
// header.
// At the end the number of entries met (read, refused or cut) must equal
// the global header's count.  A file that ends without an end marker is
// reported truncated.
//
// A global header whose magic or version differs by a few bits from the
// format's is accepted, and reported, when what follows it parses as that
// format (see arc_open).  So is one destroyed outright (a zeroed or erased
// sector at offset 0) when entries follow it, and one of any other bytes
// when the file ends in this format's trailer: the count it held is lost,
// and the walk then reports the entries it meets against it.
//
// Limit: a resync that starts inside the damaged entry's stored data can
// land on a header stored there, for instance inside an archive that was
// itself stored at level 0.  Such entries are real headers with valid
// CRCs; they are read like any other, after the skip was reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/archive_io.h"

// Bits of a fixed header (CRC included) that a correction may flip: the
// unique-correction radius floor((5 - 1) / 2) of CRC-32 at these lengths.
constexpr int ARC_HEADER_CORRECTABLE_BITS = 2;

// What distinguishes one archive format for the walk.  In both formats the
// path length is the 16-bit field at offset 0, the level the byte at 2, the
// flags the byte at 4 and stored_size the 64-bit field at 14; the CRC-32 of
// bytes [0, crc_len) is stored at crc_len.
struct arc_format {
    const char* name;        // "ULVR", also the magic
    uint8_t version;         // the version byte this reader reads
    int refused_version;     // a version with a refusal of its own (never repaired), or -1
    uint32_t header_len;     // fixed header bytes before the path
    uint32_t crc_len;        // bytes covered by the header CRC-32
    // Fields of a CRC-valid header that every reader has always refused
    // (level, code id): false refuses the entry.
    bool (*usable)(const uint8_t* header);
    // The stricter check asked of a corrected or scanned-for header, sizes
    // against the file excepted (the walk checks those).
    bool (*plausible)(const uint8_t* header);
    // Prints the refusal of a global header: bad = -1 for a short header or
    // another magic, -2 for a version this reader does not read.
    void (*report_refused)(const char* archive, int bad, int version);
};

enum arc_kind {
    ARC_ENTRY,            // an entry: header (maybe corrected), path, where its data is
    ARC_HEADER_REPAIRED,  // the global header's magic or version was damaged
    ARC_REFUSED,          // a CRC-valid header refused (path rules, level, code id); skipped
    ARC_SKIPPED,          // bytes [offset, end) held no readable header; skipped
    ARC_CUT,              // a CRC-valid header whose data runs past the end of the file
    ARC_TRAILING,         // end marker at offset, then end - offset - 2 more bytes
    ARC_NO_END,           // the file ends at offset without an end marker
    ARC_COUNT,            // entries met (seen) differ from the global count (expected)
    ARC_END,              // the walk is over; always the last event
};

struct arc_event {
    arc_kind kind = ARC_END;
    uint64_t offset = 0;
    uint64_t end = 0;
    // ARC_ENTRY: bits flipped back in its fixed header (0 when intact).
    int corrected_bits = 0;
    // ARC_ENTRY, ARC_CUT: the stored path, valid until the next arc_next.
    const char* path = nullptr;
    // ARC_ENTRY: the fixed header bytes (corrected), valid until the next
    // arc_next; where the stored data lies.
    const uint8_t* header = nullptr;
    uint64_t data_offset = 0;
    uint64_t stored_size = 0;
    // ARC_COUNT.
    uint32_t seen = 0;
    uint32_t expected = 0;
};

// One walk.  Owns its descriptor.
struct arc_reader {
    int fd = -1;
    const arc_format* fmt = nullptr;
    std::string archive;  // the name used in messages
    uint64_t size = 0;       // where the entries end: the file size, or the start of a trailer
    uint64_t file_size = 0;
    uint32_t expected = 0;  // the global header's entry count
    uint32_t seen = 0;
    uint64_t pos = 0;       // where the next entry should start
    bool damaged = false;   // any event other than ARC_ENTRY (intact) and ARC_END
    int stage = 0;          // internal: 0 walking, 1 end events queued, 2 over
    std::vector<arc_event> queued;
    std::vector<uint8_t> header;
    std::string path;
    std::vector<uint8_t> window;  // scan buffer
    // When set, the headers and paths of a walk from entry to entry are
    // read through it (on r's file); the scan of a resync reads directly.
    aio_readahead* ahead = nullptr;

    arc_reader() = default;
    arc_reader(const arc_reader&) = delete;
    arc_reader& operator=(const arc_reader&) = delete;
    ~arc_reader();
};

// Opens archive for a walk with the given format.  0: ready, the first entry
// at offset 16.  2: it cannot be opened ("cannot open" message) or sized.
// 3: the global header is refused (fmt->report_refused printed it).  A magic
// within 3 flipped bits and a version within 1 (never refused_version with
// the magic intact) are accepted when offset 16 holds a valid or
// correctable header, or the end marker of an empty archive.  A magic
// further off is accepted when a valid footer of the trailer ends the file,
// or when the 16 bytes are one byte repeated and an entry header is found
// at offset 16 or by a resync scan of the first 64 MiB.  The first event is
// then ARC_HEADER_REPAIRED.
[[nodiscard]] int arc_open(arc_reader* r, const char* archive, const arc_format* fmt);
// The same on an open descriptor, which the reader takes over (closed by
// the reader, also on failure).
[[nodiscard]] int arc_open_fd(arc_reader* r, int fd, const char* archive, const arc_format* fmt);

// Whether the global header of the file open on fd is damaged (not exact)
// but near enough to fmt's, with what follows reading as fmt, as arc_open
// accepts it.  Reads with pread.
bool arc_header_repairable(int fd, const arc_format* fmt);
// The message arc_report gives for ARC_HEADER_REPAIRED.
void arc_report_header_repaired(const char* archive, const arc_format* fmt);

// Bits in which the first 4 bytes of head differ from fmt's magic.
int arc_magic_distance(const uint8_t* head, const arc_format* fmt);

// The next event of the walk; after ARC_END it returns ARC_END again.
arc_kind arc_next(arc_reader* r, arc_event* ev);

// arc_next until the next entry or the end, with arc_report told every
// event on the way (ARC_HEADER_REPAIRED only when tell_header: a caller may
// have told it already).  ARC_ENTRY or ARC_END.
arc_kind arc_next_entry(arc_reader* r, arc_event* ev, bool tell_header);

// Reads the stored data of the ARC_ENTRY event ev (ev->stored_size bytes)
// into out.  Position-independent (pread), so entries may be read in any
// order and from several threads.  0, or -1 on a short read.
[[nodiscard]] int arc_read_data(const arc_reader* r, const arc_event* ev, uint8_t* out);

// Reports the message for an event: nothing for an intact
// ARC_ENTRY and for ARC_END.  The texts are listed in docs/ulvar.1.
void arc_report(const arc_reader* r, const arc_event* ev);

// Tries to make the fixed header h valid under fmt by flipping at most
// ARC_HEADER_CORRECTABLE_BITS bits of its first crc_len + 4 bytes.  Returns
// the number of bits flipped (h is corrected in place), 0 when it was
// already valid, or -1 when no such correction exists (h unchanged).  The
// fields are not judged here.
int arc_correct_header(uint8_t* h, const arc_format* fmt);

// What a resync scan looked at, stage by stage (for measurements).
struct arc_scan_stats {
    uint64_t positions = 0;  // offsets examined
    uint64_t fields = 0;     // passed the cheap field tests (length, level, flags, sizes)
    uint64_t plausible = 0;  // and the format's plausibility test
    uint64_t crc = 0;        // and the CRC-32: a header the scan would stop at
};

// The resync scan's test over a buffer: the first index i in [from, to)
// such that buf + i holds a fixed header with a matching CRC-32 and
// plausible fields whose entry (path and data included) would end inside a
// file of file_size bytes when the buffer starts at file offset base; buf
// must hold header_len bytes beyond to - 1.  Returns to when there is none.
// The path is not looked at.  Exposed for the false-positive measurement.
// With stats given, the scan does not stop at a match but counts every
// stage over the whole range (and returns to).
size_t arc_scan_buffer(const uint8_t* buf, size_t from, size_t to, uint64_t base,
                       uint64_t file_size, const arc_format* fmt, arc_scan_stats* stats = nullptr);
