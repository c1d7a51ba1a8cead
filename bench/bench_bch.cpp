// SPDX-License-Identifier: BSD-2-Clause
// Throughput of the BCH codec on large blobs, single thread:
//   encode and clean decode of a 32 MiB blob with ids 80 (m 22, t 8) and
//   82 (m 22, t 32); decode of one full id-80 block with 8 bit errors and
//   of one full id-82 block with 32 bit errors.
// Targets: >= 1 GB/s for id 80, >= 0.5 GB/s for id 82, under 50 ms and
// 200 ms for the damaged blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "bch/bch.h"
#include "bench/bench_support.h"

namespace {

constexpr uint64_t BLOB = 32ull << 20;

std::vector<uint8_t> random_blob(uint64_t n)
{
    std::mt19937_64 rng(42);
    return bench::random_bytes(size_t(n), rng);
}

void BM_encode(benchmark::State& st)
{
    const bch_poly* p = bch_poly_by_id(static_cast<unsigned>(st.range(0)));
    const auto src = random_blob(BLOB);
    std::vector<uint8_t> dst(bch_encoded_len(BLOB, p));
    for (auto _ : st) {
        if (bch_encode(src.data(), BLOB, p, dst.data()) != dst.size()) {
            st.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * BLOB));
}

void BM_decode_clean(benchmark::State& st)
{
    const bch_poly* p = bch_poly_by_id(static_cast<unsigned>(st.range(0)));
    const auto src = random_blob(BLOB);
    std::vector<uint8_t> enc(bch_encoded_len(BLOB, p)), out(BLOB);
    if (bch_encode(src.data(), BLOB, p, enc.data()) != enc.size()) std::abort();
    for (auto _ : st) {
        int32_t c = 0;
        if (bch_decode(enc.data(), enc.size(), BLOB, p, out.data(), &c) != 0) {
            st.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * BLOB));
}

// One full block with t errors spread over data and parity.
void BM_decode_block_t_errors(benchmark::State& st)
{
    const bch_poly* p = bch_poly_by_id(static_cast<unsigned>(st.range(0)));
    const uint64_t d = bch_max_data(p), P = (p->parity_bits + 7u) / 8u;
    const uint64_t N = 8 * d + p->parity_bits;
    const auto src = random_blob(d);
    std::vector<uint8_t> cw(d + P), out(d);
    if (bch_encode_block(src.data(), d, p, cw.data()) != 0) std::abort();
    std::mt19937_64 rng(1);
    std::set<uint64_t> pos;
    while (pos.size() < p->t) pos.insert(rng() % N);
    pos.erase(pos.begin());
    pos.insert(N - 1);  // the last position forces a full Chien scan
    for (uint64_t l : pos) cw[l / 8] ^= static_cast<uint8_t>(0x80u >> (l % 8));
    for (auto _ : st) {
        int32_t c = 0;
        if (bch_decode_block(cw.data(), cw.size(), d, p, out.data(), &c) != 0 ||
            c != p->t) {
            st.SkipWithError("block not corrected");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_encode)->Arg(80)->Arg(82)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_clean)->Arg(80)->Arg(82)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_block_t_errors)->Arg(80)->Arg(82)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
