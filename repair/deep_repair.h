// SPDX-License-Identifier: BSD-2-Clause
// Deep repair engine: recovers the data of one archive entry from its stored
// bytes in escalating levels, stopping at the first candidate blob whose
// CRC-16 and decompressed SHA-256 both match the header.
//
//   L0  standard decode of every BCH block (after the Reed-Solomon layer of a
//       legacy entry);
//   L1  list-decoding and Chase-1 candidates, one failed block at a time;
//   L2  Chase-2 candidates, one failed block at a time;
//   L3  pairs of pooled candidates for two different failed blocks.
//
// The engine performs no file I/O and prints nothing; the repair command
// prints the statistics it fills in.
//
// Result convention of the repair layer: an int result is 0 for success and -1
// for failure, further outcomes named beside the function; the command entry
// points (repair_archive, repair_in_place) return a program exit status,
// ULVAR_EXIT_*.
#pragma once

#include <cstddef>
#include <cstdint>

// Work counters and outcome of one deep repair.  Reset on every call; the
// counters accumulate over the levels of that call.
struct repair_stats {
    int32_t level_reached;  // 0..3 when recovered, -1 when not
    int32_t rs_corrected;   // Reed-Solomon symbols corrected (legacy entries)
    int32_t bch_corrected;  // bit errors corrected by BCH, -1 when unknown
    int64_t cands;          // candidate blobs tested
    int64_t crc_rejects;    // ... rejected by the CRC-16
    int64_t sha_rejects;    // ... passing the CRC-16 but failing decompression or SHA-256
    int64_t trials[4];      // Chase counters summed per level (only L1, L2 move)
    int64_t split[4];
    int64_t codewords[4];
    double level_time[4];   // seconds spent per level
    double total_time;      // seconds for the whole call
    int64_t blocks_total;   // BCH blocks of the entry
    int64_t blocks_failed;  // blocks whose standard decode failed
    int32_t budget_hit;     // the time budget cut the search short
    int32_t cuda_used;      // the GPU scan produced the L1 candidates of some block
    char stage[24];         // "ok", "len", "rs", "crc", "sha", "nocand", "budget" or "erasure"
    // Failed blocks that no search can bring back (see "Erasures" in
    // deep_repair.cpp), and whether the searches were skipped for them:
    // stage "erasure" then, with no trial made.
    int64_t blocks_erased;
    int32_t searches_skipped;
};

// A range of an entry's stored bytes known lost: the media refused it and
// it was read as zeros.  `at` counts from the first stored byte.
struct repair_lost_range {
    uint64_t at;
    uint64_t len;
};

// Distinct alternative contents for the data of one block, in the order they
// were added.  `data` holds count * item_len bytes and is owned by the pool.
struct cand_pool {
    uint8_t* data;
    int32_t count;
    uint64_t item_len;
};

// Limits of the candidate pools of one entry.
inline constexpr int32_t REPAIR_POOL_MAX_ITEMS = 64;
inline constexpr uint64_t REPAIR_POOL_MAX_BYTES = 134217728;  // 128 MiB over all pools

// Resets a statistics record: every field 0, then level_reached = -1,
// bch_corrected = -1 and stage "sha".
void repair_stats_reset(repair_stats* stats);

// Recovers one entry.  `stored`/`stored_len` are the entry's bytes exactly as
// in the archive; `level` != 0 means the blob is an lzip stream; `bch` = 1 when
// BCH-protected with catalogue id `poly_id`; `rs_level` 0..4 is the legacy
// Reed-Solomon level (0 for ULVR).  `time_budget` seconds (<= 0 means 120)
// bound the whole call.  `max_level` caps the levels (<= 0: L0 only, >= 3: up
// to L3).  On success returns 0 and hands the raw data (caller frees it with
// free()) and its length through `out_raw`/`out_raw_len`; on failure returns
// -1 and leaves them null and 0.  `stats` may be null.
//
// `raw_limit` is an upper bound on the decompressed size (the header's
// raw_size): a blob that inflates to more than the header claims is corrupt,
// and stopping early keeps a hostile stream from exhausting memory.
//
// When `out_blob` is not null, a success also hands over a copy of the
// accepted blob (`blob_len` bytes, at least one allocated; free() it): its
// BCH encoding is the entry's stored bytes as written, which is how healing
// puts a recovered entry back.  Null on failure.
//
// `lost`/`n_lost` (ascending, may be null) name the stored bytes that were
// unreadable: a block that fails and holds any of them is an erasure.
//
// With `out_raw` null (then `out_blob` must be given) the engine keeps no
// data: every candidate's data is only hashed as it is decompressed, so
// memory does not grow with what the blob inflates to, and a success hands
// over the accepted blob and the data's length, from which the caller makes
// the data itself (lz_decompress_stream when `level` != 0, else the blob is
// the data).
int deep_repair_entry(const uint8_t* stored, uint64_t stored_len, int level, int bch, int poly_id,
                      int rs_level, double time_budget, const uint8_t* sha256, uint64_t blob_len,
                      uint16_t crc16, int max_level, uint8_t** out_raw, uint64_t* out_raw_len,
                      repair_stats* stats, uint64_t raw_limit = UINT64_MAX,
                      uint8_t** out_blob = nullptr, const repair_lost_range* lost = nullptr,
                      size_t n_lost = 0);

// Fills stats as deep_repair_entry fills them for an entry its first level
// recovered: every block (blocks of them, 0 without BCH) decoded, the one
// candidate accepted, corrected bits fixed by the standard decode (0
// without BCH), seconds spent.  For an entry that was checked on its way
// from the file instead of handed over whole (see repair_cmd).
void repair_stats_standard(repair_stats* stats, uint64_t blocks, int32_t corrected, double seconds);

// Turns a candidate blob into raw data: decompresses it when `level` != 0
// (else copies it) and returns the data only when its SHA-256 equals
// `sha256`.  Returns null when decompression fails, the output would exceed
// `raw_limit`, or the digest differs.  The caller frees the result with free().
uint8_t* blob_to_raw(const uint8_t* blob, uint64_t blob_len, int level, const uint8_t* sha256,
                     uint64_t* out_raw_len, uint64_t raw_limit = UINT64_MAX);

// Adds one content of `item_len` bytes to `pool`.  Returns 1 when added, 0
// when the pool is full (64 contents), the pools together would pass 128 MiB
// (`*pool_bytes` is their running total), the content is already pooled, or
// the pool cannot grow.
int pool_add(cand_pool* pool, uint64_t item_len, const uint8_t* item, uint64_t* pool_bytes);

// Releases a pool's contents, takes its bytes off `*pool_bytes` (may be null)
// and leaves it empty.
void pool_release(cand_pool* pool, uint64_t* pool_bytes);
