// SPDX-License-Identifier: BSD-2-Clause
// Chase decoder speed.
//
//   Chase1FullScan/80   one full id-80 block (m 22, t 8, N = 4194296 bits)
//                       with 9 bit errors and no suspects: every position is
//                       one trial.  This bounds the repair time of a block.
//   Chase1FullScan/20, /44, /56, /68   the same for m 12, 16, 18 and 20
//                       (all t 8).
//   Chase2Anchors/11    one full id-11 block (m 10, t 8) with 10 errors and
//                       no suspects: 128 anchors times N pair trials.
//
// Each reports trials per second.  /1 uses the carry-less multiply
// instruction; /0 is what a CPU without it runs (log/antilog tables up to
// m 19, the portable carry-less product above).
#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_chase.h"
#include "bench/bench_support.h"

namespace {

struct damaged_block {
    std::vector<uint8_t> data, rx;
    uint64_t d = 0;
};

damaged_block make_damaged(int id, int errors, unsigned seed) {
    const bch_poly* p = bch_poly_by_id(id);
    damaged_block b;
    b.d = bch_max_data(p);
    std::mt19937 rng(seed);
    b.data = bench::random_bytes(size_t(b.d), rng);
    b.rx.resize(b.d + (p->parity_bits + 7) / 8);
    if (bch_encode_block(b.data.data(), b.d, p, b.rx.data()) != 0) std::abort();
    const uint64_t N = 8 * b.d + p->parity_bits;
    std::set<uint64_t> pos;
    while (int(pos.size()) < errors) pos.insert(rng() % N);
    for (uint64_t q : pos) b.rx[q / 8] ^= uint8_t(0x80u >> (q % 8));
    return b;
}

void run(benchmark::State& state, int which, int id, int errors) {
    const bch_poly* p = bch_poly_by_id(id);
    damaged_block b = make_damaged(id, errors, 2024);
    std::vector<uint8_t> out(64 * b.d);
    int prev = bch_chase_set_clmul(int(state.range(0)));
    auto fn = which == 1 ? bch_chase1_block : bch_chase2_block;
    chase_stats st{};
    int found = 0;
    for (auto _ : state) {
        int n = fn(b.rx.data(), b.rx.size(), b.d, p, out.data(), 64, -1.0,
                   nullptr, 0, &st);
        benchmark::DoNotOptimize(n);
        found = 0;
        for (int i = 0; i < n; i++)
            if (std::equal(b.data.begin(), b.data.end(), out.begin() + i * b.d)) found = 1;
    }
    bch_chase_set_clmul(prev);
    state.counters["trials"] = double(st.trials);
    state.counters["split"] = double(st.split);
    state.counters["codewords"] = double(st.codewords);
    state.counters["candidates"] = double(st.candidates);
    state.counters["recovered"] = found;
    state.counters["trials_per_s"] =
        benchmark::Counter(double(st.trials), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Chase1FullScan_id80(benchmark::State& state) { run(state, 1, 80, 9); }
void BM_Chase1FullScan_id20(benchmark::State& state) { run(state, 1, 20, 9); }
void BM_Chase1FullScan_id44(benchmark::State& state) { run(state, 1, 44, 9); }
void BM_Chase1FullScan_id56(benchmark::State& state) { run(state, 1, 56, 9); }
void BM_Chase1FullScan_id68(benchmark::State& state) { run(state, 1, 68, 9); }
void BM_Chase2Anchors_id11(benchmark::State& state) { run(state, 2, 11, 10); }

}  // namespace

BENCHMARK(BM_Chase1FullScan_id80)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Chase1FullScan_id20)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chase1FullScan_id44)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chase1FullScan_id56)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chase1FullScan_id68)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chase2Anchors_id11)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
