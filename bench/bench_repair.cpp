// SPDX-License-Identifier: BSD-2-Clause
// Deep repair of one 4 MiB entry written with the default settings
// (error-correction level 4, so t = 8; the blob is longer than one m = 22
// block holds, so it is protected by code 80 in 9 blocks of up to 524265
// bytes).  One block carries t + 1 or t + 2 bit errors at random positions.
//
//   BM_RepairL1  t + 1 = 9 errors: Chase-1 must find the codeword (target:
//                RECOVERED at L1 in at most 5 s on all cores);
//   BM_RepairL2  t + 2 = 10 errors: Chase-2 over a 4-Mbit block, under the
//                default budget of 120 s; reports whether it recovered or
//                how it stopped.  Every pair of a block this long is far
//                beyond any budget, so the search tries the suspect pairs
//                and then rows anchored at bits spread over the block until
//                the budget ends it (stage "budget" unless an anchor was
//                one of the errors).
//
// Each case runs once per seed (a repair is far too long to repeat); the
// label says how the entry ended and the counters carry the engine's
// statistics.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "bch/bch.h"
#include "core/entry_codec.h"
#include "repair/deep_repair.h"
#include "bench/bench_support.h"

namespace {

constexpr uint64_t kRawSize = 4u << 20;

struct damaged_entry {
    std::vector<uint8_t> raw, stored;
    uint64_t blob_len = 0;
    uint16_t poly_id = 0, crc16 = 0;
    int level_used = 0;
    uint8_t sha256[32] = {};
};

damaged_entry build(int errors, uint64_t seed) {
    damaged_entry e;
    std::mt19937_64 rng(seed);
    e.raw = bench::random_bytes(kRawSize, rng);
    // What `ulvar -c` does with its defaults: level 6, -e 4.
    const bch_request req{bch_t_for_level(4), nullptr};
    entry_encoded enc;
    if (entry_encode(e.raw.data(), e.raw.size(), 6, &req, &enc) != 0 || !enc.ecc) {
        std::fprintf(stderr, "bench_repair: cannot encode the entry\n");
        std::exit(2);
    }
    e.stored.assign(enc.stored, enc.stored + enc.stored_len);
    std::free(enc.stored);
    e.blob_len = enc.blob_len;
    e.poly_id = enc.poly_id;
    e.level_used = enc.level_used;
    std::memcpy(e.sha256, enc.sha256, 32);
    e.crc16 = enc.crc16;

    // Damage block 4 (of 9) at distinct random bit positions.
    const bch_poly* poly = bch_poly_by_id(e.poly_id);
    const uint64_t k = bch_max_data(poly);
    const uint64_t block = 4;
    const uint64_t d = std::min<uint64_t>(k, e.blob_len - block * k);
    const uint64_t N = 8 * d + poly->parity_bits;
    const uint64_t start = block * bch_block_stored_len(k, poly);
    std::set<uint64_t> pos;
    while (pos.size() < size_t(errors)) pos.insert(rng() % N);
    for (uint64_t l : pos) e.stored[size_t(start + l / 8)] ^= uint8_t(0x80 >> (l % 8));
    return e;
}

void run_repair(benchmark::State& state, int errors) {
    // The argument picks the random data and error positions.
    const damaged_entry e =
        build(errors, 20261221 + 1000 * uint64_t(state.range(0)) + uint64_t(errors));
    repair_stats st{};
    int rc = -1;
    for (auto _ : state) {
        uint8_t* raw = nullptr;
        uint64_t raw_len = 0;
        rc = deep_repair_entry(e.stored.data(), e.stored.size(), e.level_used, 1, e.poly_id, 0,
                               120.0, e.sha256, e.blob_len, e.crc16, 3, &raw, &raw_len, &st,
                               e.raw.size());
        if (rc == 0 && (raw_len != e.raw.size() || std::memcmp(raw, e.raw.data(), raw_len) != 0))
            state.SkipWithError("recovered data differs");
        std::free(raw);
    }
    char label[160];
    if (rc == 0)
        std::snprintf(label, sizeof label, "RECOVERED at L%d in %.3fs, bch-corrected %d%s",
                      st.level_reached, st.total_time, st.bch_corrected,
                      st.budget_hit ? ", budget hit" : "");
    else
        std::snprintf(label, sizeof label, "FAILED (stage %s) after %.3fs", st.stage,
                      st.total_time);
    state.SetLabel(label);
    state.counters["blocks"] = double(st.blocks_total);
    state.counters["cands"] = double(st.cands);
    state.counters["L1_s"] = st.level_time[1];
    state.counters["L1_trials"] = double(st.trials[1]);
    state.counters["L2_s"] = st.level_time[2];
    state.counters["L2_trials"] = double(st.trials[2]);
    state.SetBytesProcessed(int64_t(e.raw.size()) * int64_t(state.iterations()));
}

void BM_RepairL1(benchmark::State& state) { run_repair(state, 9); }
void BM_RepairL2(benchmark::State& state) { run_repair(state, 10); }

BENCHMARK(BM_RepairL1)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_RepairL2)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
