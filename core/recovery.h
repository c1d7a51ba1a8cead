// SPDX-License-Identifier: BSD-2-Clause
// Recovery record: erasure-code parity over a byte range of the archive, so
// that lost slices (unreadable sectors, zeroed runs, bursts) are rebuilt
// exactly.  The layout follows from the protected length and the share alone
// (see the design note in recovery.cpp).
//
// Result convention: functions returning int give 0 for success and -1 for
// failure; nothing here prints or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Reads `len` bytes of the protected range at `off` into `out`.  Returns the
// bytes delivered (short only at the end of the source), or -1 on an error
// that is not a damaged range.  Pieces that could not be read are
// zero-filled and reported through `bad` as (offset, length) pairs, so the
// caller can treat them as erasures.
using recovery_read_fn =
    std::function<int64_t(uint64_t off, uint8_t* out, uint64_t len,
                          std::vector<std::pair<uint64_t, uint64_t>>* bad)>;
// Writes `len` bytes at `off` of the section being built.
using recovery_write_fn = std::function<int(uint64_t off, const uint8_t* in, uint64_t len)>;

constexpr size_t RECOVERY_HEADER_LEN = 64;
// The version new sections get.  Version 1 cut every section into 64 MiB
// segments; version 2 sizes them from the share (recovery_segment_bytes);
// version 3 keeps those segments but cuts them into 4 KiB slices, whatever
// the length, with the share counted over the whole file, in one stripe of
// up to 128 parity slices over any number of data slices, or stripes of 32
// beyond (see the design note in recovery.cpp).  All are read, checked and healed, and an append keeps
// a record's version.
constexpr uint8_t RECOVERY_VERSION_WIDE = 3;
constexpr uint8_t RECOVERY_VERSION = RECOVERY_VERSION_WIDE;
constexpr uint8_t RECOVERY_VERSION_SHARE = 2;
constexpr uint8_t RECOVERY_VERSION_64M = 1;
constexpr char RECOVERY_MAGIC[8] = {'U', 'L', 'V', 'R', 'R', 'C', 'V', 'R'};

// Geometry of a section.  Every field follows from protected_len, pct and
// slice_size; slice_size itself is chosen from the length when the section
// is first made (recovery_slice_size) and kept by appends.
struct recovery_layout {
    uint64_t protected_len;  // bytes covered: a head and a tail of the file
    // Where the protected bytes are in the file: the first head_len bytes of
    // the file, then protected_len - head_len bytes from file offset
    // tail_off (the archive up to its end marker, then its index section).
    uint64_t head_len;
    uint64_t tail_off;
    uint8_t version;         // RECOVERY_VERSION_64M, _SHARE or _WIDE
    uint32_t pct;            // parity share, 1..100
    uint32_t slice_size;     // bytes per slice, 4 KiB .. 64 KiB, a power of two
                             // (always 4 KiB in version 3)
    uint32_t segment_slices; // data slices of every segment but the last
    uint64_t data_slices;    // ceil(protected_len / slice_size)
    uint64_t segments;       // ceil(data_slices / segment_slices)
    uint64_t section_len;    // bytes of the whole section, both headers included
};

// One segment: its data slices, its parity slices and their stripes.
struct recovery_segment {
    uint64_t first_slice;   // global index of its first data slice
    uint32_t data;          // data slices D
    uint32_t parity;        // parity slices R
    uint32_t stripes;       // interleaved stripes; slice i is in stripe i % stripes
    uint64_t block_off;     // offset of its block (table, parity, table) in the section
};

// The share a record gets when none was asked for (-c and -a write one
// unless --recovery=0): chosen by measurement (bench/recovery_coverage) so
// that one lost 4 KiB sector, ten scattered ones and a zeroed run of 1 % of
// the archive are rebuilt.  2 % from 8 MiB of protected bytes on (about
// 2.0 to 2.4 % of the archive with the record's tables); a smaller archive
// has too few slices for 2 % to spread over its stripes, so it gets 5 %
// from 2 MiB and 10 % below (a floor of a few dozen KiB).
unsigned recovery_default_pct(uint64_t protected_len);
// The share a request carries when the user named none: the trailer writer
// replaces it with recovery_default_pct of what it protects.
constexpr unsigned RECOVERY_PCT_DEFAULT = ~0u;

// Slice size for a new section over `protected_len` bytes.
uint32_t recovery_slice_size(uint64_t protected_len);
// Protected bytes of a full segment of a section of that version and share:
// 64 MiB in version 1; in version 2 the largest power of two from 64 MiB to
// 2 GiB whose share stays within 32 MiB (2 GiB at 1 %, 64 MiB from 26 %).
// 0 for an unknown version.
uint64_t recovery_segment_bytes(uint8_t version, unsigned pct);
// Layout of a section; slice_size 0 chooses it from the length.  The
// protected bytes are the head of the file alone until recovery_place says
// otherwise.  -1 when pct is outside 1..100, slice_size is not a power of
// two in 4 KiB..64 KiB or the version is unknown.
[[nodiscard]] int recovery_plan(uint64_t protected_len, unsigned pct, uint32_t slice_size,
                                recovery_layout* out, uint8_t version = RECOVERY_VERSION);
recovery_segment recovery_segment_at(const recovery_layout& lay, uint64_t seg);
// Places the protected bytes: the file's first head_len bytes, the rest from
// tail_off.  -1 when head_len exceeds the protected length or the tail
// would overlap the head.
[[nodiscard]] int recovery_place(recovery_layout* lay, uint64_t head_len, uint64_t tail_off);
// Bytes of one segment's table (CRC-32C per data and parity slice, then the
// table's own CRC-32C).
uint64_t recovery_table_len(const recovery_segment& seg);

// Header bytes of a layout, and the layout back from header bytes (-1 when
// the magic, version, CRC or geometry do not hold).
void recovery_header_encode(const recovery_layout& lay, uint8_t out[RECOVERY_HEADER_LEN]);
[[nodiscard]] int recovery_header_decode(const uint8_t in[RECOVERY_HEADER_LEN],
                                         recovery_layout* out);

// Reads a section's bytes at `off` (relative to its start).
using recovery_section_read_fn = recovery_read_fn;

// The record an append replaces.  Appending changes nothing before the old
// end marker but the global header's entry count, and a segment's block
// (table, parity, table) depends on its own data slices alone, so the grown
// archive's record can take over the old blocks of every full segment that
// lies wholly before the marker instead of reading that data again; the
// first segment's block takes the change of the first slice as a delta.
struct recovery_prior {
    recovery_layout lay{};             // the old record's layout
    recovery_section_read_fn section;  // its bytes
    // Protected bytes before this offset are unchanged, but for the first
    // slice.
    uint64_t frozen_end = 0;
    // The first data slice as the old record protects it (recovery_verify_prior
    // reads and checks it), for the delta.
    std::vector<uint8_t> first_slice;
};

// Leading segments of `prior` the section with layout `lay` takes over:
// none unless share and slice size agree and the old first slice is known;
// else the full segments wholly before the frozen end.
uint64_t recovery_kept_segments(const recovery_layout& lay, const recovery_prior& prior);
// The same count for any grown layout of the same share and slice size.
uint64_t recovery_keepable_segments(const recovery_prior& prior);

// How recovery_build orders its work.  Parity is linear over GF(2^8), so
// every order writes the same bytes; they differ only in speed.
struct recovery_build_order {
    // A segment whose parity is at most this many bytes (it stays in the
    // core's cache) is built in file order, every slice added into its
    // stripe's parity as it is read.  A larger one is built a few rows at a
    // time, a group of stripes at a time (see the design note in
    // recovery.cpp).  0 builds every segment so, UINT64_MAX every segment
    // in file order: the plain form the tests compare with.
    uint64_t plain_parity_bytes = 1ull << 20;
    // The grouped order's read size (the slices of a group of stripes in
    // one row, at least one) and the data it holds at a time (at least one
    // row of a group).
    uint64_t run_bytes = 128ull << 10;
    uint64_t held_bytes = 1ull << 20;
};

// Streams through the protected range once and writes the whole section
// (offsets relative to its start).  Memory: one segment's parity and table,
// and up to 1 MiB of data.  With a prior, the blocks of its kept segments
// are copied from its section and their data is not read: the bytes equal
// those a fresh build over the same data writes.  -1 when a read or write
// fails or the source is shorter than the layout says; a source with
// unreadable pieces is refused too (the parity would protect the zeros).
[[nodiscard]] int recovery_build(const recovery_layout& lay, const recovery_read_fn& read,
                                 const recovery_write_fn& write,
                                 const recovery_prior* prior = nullptr,
                                 const recovery_build_order& order = {});

// Before an append changes the archive: whether what it will take over from
// the old record still holds.  The first `kept` segments' blocks must be
// whole as they are copied (both table copies verify and agree, every parity
// slice matches its checksum); every later data slice holding bytes before
// the frozen end is read again to be rebuilt, so it must match its stored
// checksum, or the new record would protect damaged bytes.  With kept
// segments the first data slice is checked too and kept in the prior.  0
// when all holds, 1 when something is damaged or unreadable, -1 when a read
// fails outright.
[[nodiscard]] int recovery_verify_prior(recovery_prior* prior, uint64_t kept,
                                        const recovery_read_fn& data);

// Result of checking a section against the protected range.
struct recovery_damage {
    // Damaged data slices (global index) and damaged parity slices
    // (segment, index) as found by their checksums or unreadable.
    std::vector<uint64_t> data;
    std::vector<std::pair<uint64_t, uint32_t>> parity;
    // Data slices whose stripe has more erasures than parity: cannot be
    // rebuilt from this section alone.
    std::vector<uint64_t> unrepairable;
    // Segments whose table could be read from neither copy.
    std::vector<uint64_t> lost_tables;
    // Other damaged bytes of the section (offset, length relative to its
    // start): a header, or a table copy whose twin verifies.  They follow
    // from the rest and are written again when the archive is healed.
    std::vector<std::pair<uint64_t, uint64_t>> record_bytes;
    bool repairable() const { return unrepairable.empty() && lost_tables.empty(); }
    bool clean() const {
        return data.empty() && parity.empty() && lost_tables.empty() && record_bytes.empty();
    }
};

// Checks every slice against its stored CRC-32C, streaming.  -1 only when a
// read fails outright.
[[nodiscard]] int recovery_check(const recovery_layout& lay, const recovery_read_fn& data,
                                 const recovery_section_read_fn& section, recovery_damage* out);

// Rebuilds the damaged data slices in `dmg.data` that can be rebuilt and
// hands each one (global index, slice_size bytes, zero padded past the
// protected end) to `put`; only slices whose rebuilt bytes match their
// stored CRC-32C are handed over.  `bad_data(i)` tells whether data slice i
// is still an erasure (the caller may have healed some since the check).
// Returns the number of slices handed over, -1 when a read fails outright.
int64_t recovery_rebuild(const recovery_layout& lay, const recovery_read_fn& data,
                         const recovery_section_read_fn& section,
                         const std::vector<uint64_t>& bad_data,
                         const std::vector<std::pair<uint64_t, uint32_t>>& bad_parity,
                         const std::function<int(uint64_t slice, const uint8_t* bytes)>& put);

// Stored CRC-32C values of segment `seg` (data slices, then parity slices)
// from whichever table copy verifies; false when neither does.
bool recovery_load_table(const recovery_layout& lay, uint64_t seg,
                         const recovery_section_read_fn& section, std::vector<uint32_t>* crcs);
// Offset of parity slice r of a segment, relative to the section start.
uint64_t recovery_parity_offset(const recovery_layout& lay, const recovery_segment& seg,
                                uint32_t r);

// Stored CRC-32C of data slice `i` (from whichever table copy verifies);
// false when neither does.
bool recovery_slice_crc(const recovery_layout& lay, const recovery_section_read_fn& section,
                        uint64_t i, uint32_t* crc);

// CRC-32C (Castagnoli) of a slice as the section stores it.
uint32_t recovery_crc32c(const uint8_t* p, uint64_t n);

// ---------------------------------------------------------------------------
// Sections in archive files.

// Reader of fd's bytes from `base` on (reads past `limit` bytes deliver
// nothing), reading around unreadable sectors.
recovery_read_fn recovery_fd_reader(int fd, uint64_t base, uint64_t limit);
// Reader of bytes held in memory (which must outlive it).
recovery_read_fn recovery_bytes_reader(std::span<const uint8_t> bytes);
// Reader of the protected bytes of fd as the layout places them.
recovery_read_fn recovery_protected_reader(int fd, const recovery_layout& lay);
// File ranges (offset, length) of protected bytes [off, off + len).
std::vector<std::pair<uint64_t, uint64_t>> recovery_file_ranges(const recovery_layout& lay,
                                                                uint64_t off, uint64_t len);

// The whole section built over `data` into *out.
[[nodiscard]] int recovery_build_bytes(const recovery_layout& lay, const recovery_read_fn& data,
                                       std::vector<uint8_t>* out);

// The layout of the section stored at [off, off + len) of fd, from its
// opening header or, when that is damaged, its closing one.  -1 when
// neither describes a section of that length.
[[nodiscard]] int recovery_read_header(int fd, uint64_t off, uint64_t len, recovery_layout* lay);

// Writes the trailer [index section (when index is not empty), recovery
// record of pct percent] at `start` of fd, right after the end marker, and
// cuts the file after it.  The record covers the archive before start and
// the index; it is streamed to the file as it is built, so memory holds one
// segment's parity, not the record.  slice_size 0 chooses it.  -1 with errno
// set when a read or write fails.
// With a prior (the record an append replaces), its kept segments are
// copied instead of being computed.  `version` is the section version to
// write (an append or a heal keeps the record's own).
// When meta_len is not 0, the last meta_len bytes of index are the
// metadata section (core/entry_meta.h), written as a section of its own
// right after the index and covered as the index is.
[[nodiscard]] int recovery_write_trailer(int fd, uint64_t start, std::span<const uint8_t> index,
                                         unsigned pct, uint32_t slice_size,
                                         const recovery_prior* prior = nullptr,
                                         uint8_t version = RECOVERY_VERSION, uint64_t meta_len = 0);

// Searches fd backwards from file_size down to search_from for a section
// header (for a record whose place is no longer known).  0 with the layout
// and the section's offset, -1 when there is none.
[[nodiscard]] int recovery_search(int fd, uint64_t file_size, uint64_t search_from,
                                  recovery_layout* lay, uint64_t* off);
