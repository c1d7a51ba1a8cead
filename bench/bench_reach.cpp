// SPDX-License-Identifier: BSD-2-Clause
// Repair reach: how often deep repair brings back an entry with t + 1 or
// t + 2 bit errors in one block, and how long it takes, for every code of
// the catalogue.
//
//   Reach/id:I/m:M/t:T/LAYOUT/t+E   entries of code I, E = 1 or 2 errors
//                                    beyond t in one block, LAYOUT one of
//       small   one block of min(k, 2048) data bytes;
//       full    one block of k data bytes (the longest block of the code);
//       multi   2.5 blocks of k bytes, the middle block damaged.
//   Scaling/threads:N                a full m 22, t 8 block with 9 errors
//                                    on N threads (0: every core), so the
//                                    speed-up of the threads shows in one run.
//
// Each instance repairs REACH_SEEDS entries (default 3) of random stored
// data (level 0) with seeded random error positions, at REACH_BUDGET seconds
// per entry (default 120, the command's default), on REACH_THREADS threads
// (default 0: every core), and reports
//   recovered  share of the entries that came back (byte for byte),
//   wrong      entries accepted with other data (must stay 0),
//   median_s   median repair time, max_s the longest,
//   trials_per_s  Chase trials (L1 and L2) per second of repair time.
// All instances together take hours (every t + 2 search that cannot win
// runs to the budget); pick classes with --benchmark_filter, e.g.
//   bench_reach --benchmark_filter='small/t\+1'
// and bench/reach_table.py turns the output into a table per m and t.
// The machine's load changes the times: say so beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "core/sha256.h"
#include "core/crc.h"
#include "repair/deep_repair.h"
#include "repair/ordered_workers.h"
#include "bench/bench_support.h"

namespace {

double env_or(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

enum class layout { small, full, multi };

struct one_result {
    bool recovered = false, wrong = false;
    double seconds = 0;
    double trials = 0;  // Chase trials of L1 and L2
};

one_result repair_one(const bch_poly* p, layout lay, int extra, uint64_t seed, double budget) {
    const uint64_t k = bch_max_data(p);
    uint64_t len = 0, damaged = 0;
    switch (lay) {
    case layout::small: len = std::min<uint64_t>(k, 2048); break;
    case layout::full: len = k; break;
    case layout::multi:
        len = 2 * k + k / 2;
        damaged = 1;
        break;
    }
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> raw = bench::random_bytes(size_t(len), rng);
    std::vector<uint8_t> stored(bch_encoded_len(len, p));
    if (bch_encode(raw.data(), len, p, stored.data()) != stored.size()) std::abort();
    uint8_t sha[32];
    ulvar_sha256(raw.data(), len, sha);
    const uint16_t crc = crc16_of(raw.data(), len);
    const uint64_t d = std::min<uint64_t>(k, len - damaged * k);
    const uint64_t N = 8 * d + p->parity_bits;
    const uint64_t start = damaged * bch_block_stored_len(k, p);
    std::set<uint64_t> pos;
    while (pos.size() < size_t(p->t + extra)) pos.insert(rng() % N);
    for (uint64_t l : pos) stored[size_t(start + l / 8)] ^= uint8_t(0x80 >> (l % 8));

    repair_stats st{};
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    const int rc = deep_repair_entry(stored.data(), stored.size(), 0, 1, p->id, 0, budget, sha,
                                     len, crc, 3, &out, &out_len, &st, len);
    one_result r;
    r.seconds = st.total_time;
    r.trials = double(st.trials[1] + st.trials[2]);
    if (rc == 0) {
        r.recovered = out_len == len && std::memcmp(out, raw.data(), len) == 0;
        r.wrong = !r.recovered;
    }
    std::free(out);
    return r;
}

void report(benchmark::State& state, std::vector<one_result>& rs) {
    int ok = 0, wrong = 0;
    double trials = 0, seconds = 0;
    std::vector<double> times;
    for (const auto& r : rs) {
        ok += r.recovered;
        wrong += r.wrong;
        times.push_back(r.seconds);
        trials += r.trials;
        seconds += r.seconds;
    }
    state.counters["trials_per_s"] = seconds > 0 ? trials / seconds : 0;
    std::sort(times.begin(), times.end());
    state.counters["recovered"] = rs.empty() ? 0 : double(ok) / double(rs.size());
    state.counters["entries"] = double(rs.size());
    state.counters["wrong"] = wrong;
    state.counters["median_s"] = times.empty() ? 0 : times[times.size() / 2];
    state.counters["max_s"] = times.empty() ? 0 : times.back();
    if (wrong) state.SkipWithError("an entry was accepted with other data");
}

void reach(benchmark::State& state, int id, layout lay, int extra) {
    const bch_poly* p = bch_poly_by_id(unsigned(id));
    const int prev = ordered_set_threads(int(env_or("REACH_THREADS", 0)));
    const int seeds = int(env_or("REACH_SEEDS", 3));
    const double budget = env_or("REACH_BUDGET", 120);
    std::vector<one_result> rs;
    for (auto _ : state) {
        rs.clear();
        for (int s = 0; s < seeds; s++)
            rs.push_back(repair_one(p, lay, extra, 1000003ull * uint64_t(id) + 7919ull * uint64_t(s) +
                                                       uint64_t(extra) + 100 * uint64_t(lay),
                                    budget));
    }
    ordered_set_threads(prev);
    report(state, rs);
}

void scaling(benchmark::State& state) {
    const int prev = ordered_set_threads(int(state.range(0)));
    const int seeds = int(env_or("REACH_SEEDS", 3));
    std::vector<one_result> rs;
    for (auto _ : state) {
        rs.clear();
        for (int s = 0; s < seeds; s++)
            rs.push_back(repair_one(bch_poly_by_id(80), layout::full, 1, 424242 + uint64_t(s), 120));
    }
    state.counters["threads"] = ordered_threads();
    ordered_set_threads(prev);
    report(state, rs);
}

const int kRegistered = [] {
    const char* names[] = {"small", "full", "multi"};
    for (int extra : {1, 2})
        for (int lay = 0; lay < 3; lay++)
            for (int id = 1; id <= BCH_NUM_POLYS; id++) {
                const bch_poly* p = bch_poly_by_id(unsigned(id));
                char name[96];
                std::snprintf(name, sizeof name, "Reach/id:%d/m:%d/t:%d/%s/t+%d", id, p->m, p->t,
                              names[lay], extra);
                benchmark::RegisterBenchmark(name, [=](benchmark::State& s) {
                    reach(s, id, layout(lay), extra);
                })->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
            }
    benchmark::RegisterBenchmark("Scaling", scaling)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(0)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
