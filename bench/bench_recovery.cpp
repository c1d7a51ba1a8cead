// SPDX-License-Identifier: BSD-2-Clause
// Recovery record speed on one core: building the section over the protected
// bytes, and checking every slice against it.  The bytes are held in memory
// (as from the page cache); ULVAR_BENCH_FILE names a file to read them from,
// so bench/recovery_bench.sh can time par2 on the same file beside these.
// Bytes per second are of the protected input.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "core/recovery.h"
#include "bench/bench_support.h"

namespace {

const std::vector<uint8_t>& input() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v;
        if (const char* path = std::getenv("ULVAR_BENCH_FILE")) {
            std::ifstream in(path, std::ios::binary);
            v.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (v.empty()) {
            v.resize(256u << 20);
            std::mt19937_64 rng(1);
            bench::random_words(v.data(), v.size(), rng);
        }
        return v;
    }();
    return bytes;
}

recovery_read_fn reader(const std::vector<uint8_t>& v) {
    return [&v](uint64_t off, uint8_t* out, uint64_t len,
                std::vector<std::pair<uint64_t, uint64_t>>*) -> int64_t {
        if (off >= v.size()) return 0;
        const uint64_t n = std::min<uint64_t>(len, v.size() - off);
        std::memcpy(out, v.data() + off, n);
        return int64_t(n);
    };
}

// Builds the section of the share state.range(0) in the given section
// version and order.
void build(benchmark::State& state, uint8_t version, const recovery_build_order& order) {
    const auto& data = input();
    recovery_layout lay{};
    if (recovery_plan(data.size(), unsigned(state.range(0)), 0, &lay, version) != 0) {
        state.SkipWithError("no layout");
        return;
    }
    std::vector<uint8_t> section(lay.section_len);
    const recovery_write_fn write = [&](uint64_t off, const uint8_t* in, uint64_t len) {
        if (off > section.size() || len > section.size() - off) return -1;
        std::memcpy(section.data() + off, in, len);
        return 0;
    };
    for (auto _ : state) {
        if (recovery_build(lay, reader(data), write, nullptr, order) != 0)
            state.SkipWithError("build");
        benchmark::DoNotOptimize(section.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.counters["slice"] = lay.slice_size;
    state.counters["overhead_pct"] = 100.0 * double(lay.section_len) / double(data.size());
}

// What -c and -a run: the current version, the default order.
void BM_RecoveryBuild(benchmark::State& state) { build(state, RECOVERY_VERSION, {}); }
BENCHMARK(BM_RecoveryBuild)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// Version 2 (stripes of at most 255 shards, slices up to 64 KiB), which -a
// keeps current in older archives, beside the current one.
void BM_RecoveryBuildV2(benchmark::State& state) { build(state, RECOVERY_VERSION_SHARE, {}); }
BENCHMARK(BM_RecoveryBuildV2)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// Version 1 (64 MiB segments), which -a keeps current in older archives.
void BM_RecoveryBuildV1(benchmark::State& state) { build(state, RECOVERY_VERSION_64M, {}); }
BENCHMARK(BM_RecoveryBuildV1)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// The plain order (every slice added into its stripe's parity as it is
// read, what the build did before the grouped order), beside them in the
// same run.
void BM_RecoveryBuildPlain(benchmark::State& state) {
    build(state, RECOVERY_VERSION, recovery_build_order{UINT64_MAX});
}
BENCHMARK(BM_RecoveryBuildPlain)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RecoveryBuildPlainV1(benchmark::State& state) {
    build(state, RECOVERY_VERSION_64M, recovery_build_order{UINT64_MAX});
}
BENCHMARK(BM_RecoveryBuildPlainV1)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecoveryCheck(benchmark::State& state) {
    const auto& data = input();
    recovery_layout lay{};
    std::vector<uint8_t> section;
    if (recovery_plan(data.size(), unsigned(state.range(0)), 0, &lay) != 0 ||
        recovery_build_bytes(lay, reader(data), &section) != 0) {
        state.SkipWithError("build");
        return;
    }
    for (auto _ : state) {
        recovery_damage dmg;
        if (recovery_check(lay, reader(data), reader(section), &dmg) != 0 || !dmg.clean())
            state.SkipWithError("check");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_RecoveryCheck)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rebuilding a burst of ten lost slices: the cost of a heal's first step.
void BM_RecoveryRebuildTen(benchmark::State& state) {
    const auto& data = input();
    recovery_layout lay{};
    std::vector<uint8_t> section;
    if (recovery_plan(data.size(), 1, 0, &lay) != 0 ||
        recovery_build_bytes(lay, reader(data), &section) != 0) {
        state.SkipWithError("build");
        return;
    }
    std::vector<uint64_t> lost;
    for (uint64_t i = 0; i < 10; ++i) lost.push_back(100 + i);  // a burst of ten slices
    for (auto _ : state) {
        const int64_t n = recovery_rebuild(lay, reader(data), reader(section), lost, {},
                                           [](uint64_t, const uint8_t*) { return 0; });
        if (n != int64_t(lost.size())) state.SkipWithError("rebuild");
    }
}
BENCHMARK(BM_RecoveryRebuildTen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
