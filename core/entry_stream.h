// SPDX-License-Identifier: BSD-2-Clause
// The streamed entry decoder: an entry decoded straight from the archive's
// descriptor, a piece of whole BCH blocks at a time, so that memory does not
// grow with the entry; the whole entry is held only when it is damaged and
// the entry codec's fallbacks need it.  On long entries, reading ahead and
// hashing run on threads of their own with the same outcome as on one.
//
// Result convention: that of core/base.h, with ENTRY_STREAM_RECHECK and
// ENTRY_STREAM_SHORT below.  Prints only the entry codec's CRC-16 message
// (entry_decode_from).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/entry_codec.h"

// Outcomes of the streamed decoders besides 0 and -1.
constexpr int ENTRY_STREAM_RECHECK = 1;  // not accepted on the way: the whole entry must be judged
constexpr int ENTRY_STREAM_SHORT = -2;   // the file ended before the entry's stored bytes
// Decodes an entry whose stored_len bytes start at off of fd without
// holding them: a piece of whole BCH blocks at a time is read (around
// unreadable sectors, which are added to *bad, may be null), decoded, its
// CRC-16 taken and its data decompressed into the SHA-256 and the sink.  0
// when the entry passes as entry_decode's first try would have passed it
// (same size and corrected count), -1 for what entry_decode refuses before
// it looks at the data, ENTRY_STREAM_SHORT, or ENTRY_STREAM_RECHECK when
// anything failed on the way (a block beyond t, the CRC-16, the lzip stream
// or the SHA-256): entry_decode's fallbacks then need the whole entry.
// Prints nothing.  Memory: two pieces of about 1 MiB and the decoder; with
// more than one worker allowed (ulvar_threads), an entry of at least 8
// pieces is read ahead on a second thread through four pairs of pieces and
// hashed on a third (which also passes decompressed data to the sink, from
// sixteen pieces of 64 KiB), with the same outcome.
[[nodiscard]] int entry_stream_decode(int fd, uint64_t off, uint64_t stored_len,
                                      const entry_fields& fields, const entry_sink& sink,
                                      uint64_t* raw_len, int* corrected_bits,
                                      std::vector<std::pair<uint64_t, uint64_t>>* bad);
// entry_stream_decode, and on ENTRY_STREAM_RECHECK the stored bytes read
// again whole (unreadable pieces not reported twice) and judged by
// entry_decode_to, which prints its CRC-16 message as entry_decode would.
// The result, size, corrected count and message are entry_decode's; only a
// damaged entry is held in memory.  0, -1 or ENTRY_STREAM_SHORT.
[[nodiscard]] int entry_decode_from(int fd, uint64_t off, uint64_t stored_len,
                                    const entry_fields& fields, const entry_sink& sink,
                                    uint64_t* raw_len, int* corrected_bits,
                                    std::vector<std::pair<uint64_t, uint64_t>>* bad);
