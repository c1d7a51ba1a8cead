// SPDX-License-Identifier: BSD-2-Clause
// Big entries as several lzip members.  A file bigger than one member's
// share of the data is cut at fixed offsets, every piece is compressed as
// a member of its own, and the members are concatenated into the blob.
// The blob is still one lzip data stream, so a reader that decodes it as
// one stream (every reader of version 5 archives) gets the same bytes;
// but its members can be compressed, and decoded again, on several cores
// at once, which one member cannot.
//
// The cut depends on the level alone, never on the thread count, so the
// archive is the same for every -T.  A member holds two dictionary sizes
// of data: members of one dictionary lose the matches a second dictionary
// of history gives, and longer ones only make fewer pieces to share out.
// A file of at most that size is one member, as before.
//
// The decoding side finds the members of a blob without decompressing
// anything: the trailer that ends every member gives the member's size,
// so a walk back from the blob's end meets every member's start
// (core/lz.h, lz_member_walk).  Members are then BCH-decoded, checked and
// decompressed on workers, and their data is hashed and handed on in blob
// order; the blob's CRC-16 is joined from the members' own.
//
// Result convention: that of core/base.h, with the MEMBERS_ outcomes
// below.  Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/entry_fields.h"

// Raw bytes of each member but the last of an entry at level 1..9 (0 for
// level 0, which stores).  Entries of no more raw bytes are one member.
uint64_t members_piece_bytes(int level);

// The blob of raw data at level 1..9 on the calling thread: its members,
// cut every members_piece_bytes(level) bytes, one after the other (one
// member, lz_compress_mem's, for data of at most that size).  The bytes
// every strategy of the entry writer gives.  0 with *out malloc'd, or -1.
[[nodiscard]] int members_compress(const uint8_t* raw, uint64_t raw_len, int level, uint8_t** out,
                                   uint64_t* out_len);

// The member members_compress makes of len zero bytes at level 1..9 (len
// at most members_piece_bytes(level)).  Every piece of a sparse file that
// lies wholly in a hole, and every piece that reads all zeros, is that
// member, so it is compressed once per (level, len) and its bytes handed
// out again: a 100 GiB file of holes is one compression, not 6,400.  The
// last few lengths asked for are kept for the run (a file's last piece has
// a length of its own).  Null when the compression failed, or while the
// reuse is switched off.
std::shared_ptr<const std::vector<uint8_t>> members_zero_member(int level, uint64_t len);
// Test switch: with 0, members_zero_member gives null and the writer reads
// and compresses every piece, holes included, as it did before the reuse
// (the reference the reuse is held against).  Returns the previous state.
int members_set_zero_reuse(int on);
// How many times members_zero_member has handed out a member, for tests
// that check the reuse took place.
uint64_t members_zero_reused();

// Where the stored bytes of an entry are: in memory, or at off of fd.
struct members_source {
    const uint8_t* stored = nullptr;  // the stored bytes, when in memory
    int fd = -1;                      // else the archive they are read from
    uint64_t off = 0;
    uint64_t stored_len = 0;
    // Unreadable stretches of fd met on the way (may be null), added once
    // each and in order.
    std::vector<std::pair<uint64_t, uint64_t>>* bad = nullptr;
};

// Outcomes of members_decode besides 0.
constexpr int MEMBERS_NONE = 1;     // not split as members_compress splits (one member, no
                                    // chain of trailers, members of other sizes): nothing
                                    // was done, decode the blob as one stream
constexpr int MEMBERS_FAILED = 2;   // a member failed (a block beyond t, the lzip data, the
                                    // CRC-16 or SHA-256): the sink may hold some of the data
constexpr int MEMBERS_SHORT = -2;   // the stored bytes end early in the file

// Decodes a compressed entry (fields.level != 0) member by member on
// workers claimed from the run's budget (one after the other on the
// calling thread when it has none; the sink gets one call per member's
// data, the same calls for every thread count).  The sink gets the data in order
// and *raw_len the size, *corrected_bits the bits corrected, the same as
// entry_decode's first try would give, when the result is 0.  MEMBERS_NONE
// leaves the sink untouched.  The sink's calls come one at a time and in
// order, though not always from the calling thread.  Memory, whatever the
// entry's size: the data of at most 1.5 x threads + 4 members (a
// member's share each) and, per thread, a step of about 1 MiB of stored
// bytes, their decoded blocks and the lzip decoder.
[[nodiscard]] int members_decode(const members_source& src, const entry_fields& fields,
                                 const entry_sink& sink, uint64_t* raw_len, int* corrected_bits);

// Members members_decode has taken for zeros without decompressing them
// (their bytes are those of a member met before that decoded to zeros
// alone), for tests.
uint64_t members_zero_skipped();

// Test seam: when set, called with a member's index on the thread that is
// about to work it (read, decode, decompress), before anything is read.
// Tests use it to see which members are worked at once; nothing else sets it.
extern void (*members_work_hook)(size_t member);
// Test seam: the most bytes the member decode held at once in its own
// buffers (members' data, stored and decoded steps; not lzlib's decoder)
// since members_held_reset, over every decode running in the process.
uint64_t members_held_peak();
void members_held_reset();

// For repair: every member of a compressed entry that decodes and checks
// on its own (its blocks within t, its lzip data and CRC-32 sound), when
// the entry as a whole could not be recovered.  good(ctx, at, data, len)
// gets a sound member's data at its offset in the file, lost(ctx, at, len)
// the range of the file a member that is not sound held (its size as its
// trailer tells it), both in file order.  0 with *raw_len the file's size
// by the trailers, or MEMBERS_NONE (not split: nothing can be told apart).
struct members_salvage_sink {
    void (*good)(void* ctx, uint64_t at, const uint8_t* data, size_t len) = nullptr;
    void (*lost)(void* ctx, uint64_t at, uint64_t len) = nullptr;
    void* ctx = nullptr;
};
[[nodiscard]] int members_salvage(const members_source& src, const entry_fields& fields,
                                  const members_salvage_sink& sink, uint64_t* raw_len);
