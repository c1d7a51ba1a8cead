// SPDX-License-Identifier: BSD-2-Clause
// Throughput of the checksums on a 64 MiB buffer: SHA-256 on each of its
// two compression paths, CRC-16 and CRC-32 sliced and per byte.
//
// Targets on a current x86-64 server: SHA-256 at least 1.5 GB/s with the
// SHA extensions and 0.3 GB/s portable, CRC-16 at least 2 GB/s.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/sha256.h"
#include "core/crc.h"
#include "bench/bench_support.h"

namespace {

constexpr size_t kSize = size_t(64) << 20;

const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> v(kSize);
        std::mt19937_64 rng(1);
        bench::random_words(v.data(), v.size(), rng);
        return v;
    }();
    return buf;
}

void sha256_path(benchmark::State& state, ulvar_sha256_impl impl) {
    if (ulvar_sha256_select(impl) != 0) {
        state.SkipWithError("this CPU has no SHA extensions");
        return;
    }
    const auto& d = data();
    uint8_t digest[32];
    for (auto _ : state) {
        ulvar_sha256(d.data(), d.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
    ulvar_sha256_select(ULVAR_SHA256_AUTO);
}

void BM_sha256_shani(benchmark::State& s) { sha256_path(s, ULVAR_SHA256_SHANI); }
void BM_sha256_portable(benchmark::State& s) { sha256_path(s, ULVAR_SHA256_PORTABLE); }

template <typename F>
void checksum(benchmark::State& state, F f) {
    const auto& d = data();
    for (auto _ : state) benchmark::DoNotOptimize(f(d.data(), d.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void BM_crc16(benchmark::State& s) { checksum(s, crc16_of); }
void BM_crc16_bytewise(benchmark::State& s) { checksum(s, crc16_of_bytewise); }
void BM_crc32(benchmark::State& s) { checksum(s, crc32_of); }
void BM_crc32_bytewise(benchmark::State& s) { checksum(s, crc32_of_bytewise); }

}  // namespace

BENCHMARK(BM_sha256_shani)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc16_bytewise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32_bytewise)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
