#include "repair/deep_repair.h"

#include <cstdlib>
#include <cstring>

void repair_stats_reset(repair_stats* stats) {
    std::memset(stats, 0, sizeof *stats);
    stats->level_reached = -1;
    stats->bch_corrected = -1;
    std::strcpy(stats->stage, "sha");
}

int deep_repair_entry(const uint8_t*, uint64_t, int, int, int, int, double, const uint8_t*, uint64_t,
                      uint16_t, int, uint8_t** out_raw, uint64_t* out_raw_len, repair_stats* stats,
                      uint64_t) {
    if (stats) repair_stats_reset(stats);
    if (out_raw) *out_raw = nullptr;
    if (out_raw_len) *out_raw_len = 0;
    return -1;
}

uint8_t* blob_to_raw(const uint8_t*, uint64_t, int, const uint8_t*, uint64_t*, uint64_t) { return nullptr; }

int pool_add(cand_pool*, uint64_t, const uint8_t*, uint64_t*) { return 0; }

void pool_release(cand_pool* pool, uint64_t* pool_bytes) {
    if (!pool) return;
    if (pool_bytes) *pool_bytes -= uint64_t(pool->count) * pool->item_len;
    std::free(pool->data);
    pool->data = nullptr;
    pool->count = 0;
}
