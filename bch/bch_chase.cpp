// Candidate decoding, suspect positions and the Chase decoders.
// (Bodies in progress: every search reports nothing found yet.)
#include "bch/bch_chase.h"

namespace {
bch_chase_clock_fn g_clock = bch_now;
}  // namespace

int bch_decode_block_candidates(const uint8_t*, uint64_t, uint64_t,
                                const bch_poly*, uint8_t*, int) {
    return 0;
}

int bch_decode_candidates(const uint8_t*, uint64_t, uint64_t, const bch_poly*,
                          uint8_t*, int) {
    return 0;
}

int bch_suspect_positions(const uint8_t*, uint64_t, uint64_t, const bch_poly*,
                          uint64_t*, int) {
    return 0;
}

int bch_chase1_block(const uint8_t*, uint64_t, uint64_t, const bch_poly*,
                     uint8_t*, int, double, const uint64_t*, int,
                     chase_stats* stats) {
    if (stats) *stats = chase_stats{};
    return 0;
}

int bch_chase2_block(const uint8_t*, uint64_t, uint64_t, const bch_poly*,
                     uint8_t*, int, double, const uint64_t*, int,
                     chase_stats* stats) {
    if (stats) *stats = chase_stats{};
    return 0;
}

bch_chase_clock_fn bch_chase_set_clock(bch_chase_clock_fn clock) {
    bch_chase_clock_fn prev = g_clock;
    g_clock = clock ? clock : bch_now;
    return prev;
}
