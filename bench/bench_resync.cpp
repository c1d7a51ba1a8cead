// SPDX-License-Identifier: BSD-2-Clause
// The resync scan over stored data: its speed, and how often it would take
// bytes that are no header for one (its false-positive rate).
//
// The data scanned is what a resync meets: random bytes (compressed and
// already-compressed entries look like this; 1 GiB by default,
// ULVAR_BENCH_SCAN_MIB to change), and 16 MiB of stored data as the entry
// codec writes it (text and random files, compressed and BCH-protected).
// Each run reports, beside the time, the
// offsets that passed each stage: the cheap field tests, the format's
// plausibility test, and the CRC-32.  The last is a false header.  The
// argument is log2 of the file size the scan assumes: 40 (1 TiB, more than
// any archive here) and 63, where every size fits and only the other
// fields and the CRC stand between random bytes and a header.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/archive_reader.h"
#include "core/archive_open.h"
#include "core/entry_codec.h"
#include "core/format.h"
#include "bench/bench_support.h"

namespace {

constexpr size_t CHUNK = size_t(16) << 20;

uint64_t scan_mib() {
    const char* e = std::getenv("ULVAR_BENCH_SCAN_MIB");
    return e ? std::strtoull(e, nullptr, 10) : 1024;
}

void report(benchmark::State& state, const arc_scan_stats& st, uint64_t bytes) {
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["positions"] = double(st.positions);
    state.counters["pass_fields"] = double(st.fields);
    state.counters["pass_plausible"] = double(st.plausible);
    state.counters["false_headers"] = double(st.crc);
}

// Random bytes, regenerated per chunk from one seed.
void BM_ResyncScanRandom(benchmark::State& state) {
    std::vector<uint8_t> buf(CHUNK + ULVAR_ENTRY_HEADER_LEN);
    arc_scan_stats st;
    uint64_t bytes = 0;
    for (auto _ : state) {
        std::mt19937_64 rng(42);
        st = arc_scan_stats{};
        bytes = 0;
        for (uint64_t done = 0; done < scan_mib() << 20; done += CHUNK) {
            bench::random_words(buf.data(), buf.size(), rng);
            arc_scan_buffer(buf.data(), 0, CHUNK, 0, uint64_t(1) << state.range(0), &arc_format_ulvr, &st);
            bytes += CHUNK;
        }
    }
    report(state, st, bytes);
}
BENCHMARK(BM_ResyncScanRandom)->Arg(40)->Arg(63)->Unit(benchmark::kMillisecond)->Iterations(1);

// Stored data as create writes it: BCH-protected lzip members of text and
// of random files, laid end to end.
void BM_ResyncScanStoredData(benchmark::State& state) {
    std::vector<uint8_t> data;
    std::mt19937_64 rng(7);
    const bch_request req{4, nullptr};
    const char* words[] = {"photo ", "paper ", "backup ", "year ", "notes ", "draft "};
    while (data.size() < CHUNK) {
        std::vector<uint8_t> raw(4096 + rng() % 60000);
        if (rng() % 2)
            raw = bench::random_bytes(raw.size(), rng);
        else
            for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(words[(i / 7 + rng() % 3) % 6][i % 6]);
        entry_encoded e;
        if (entry_encode(raw.data(), raw.size(), 6, &req, &e) != 0) break;
        data.insert(data.end(), e.stored, e.stored + e.stored_len);
        std::free(e.stored);
    }
    data.resize(CHUNK + ULVAR_ENTRY_HEADER_LEN);
    arc_scan_stats st;
    uint64_t bytes = 0;
    for (auto _ : state) {
        st = arc_scan_stats{};
        arc_scan_buffer(data.data(), 0, CHUNK, 0, uint64_t(1) << state.range(0), &arc_format_ulvr, &st);
        bytes = CHUNK;
    }
    report(state, st, bytes);
}
BENCHMARK(BM_ResyncScanStoredData)->Arg(40)->Arg(63)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
