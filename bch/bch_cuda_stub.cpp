// SPDX-License-Identifier: BSD-2-Clause
// CPU-only build of the GPU interface: no device, every piece of work is
// declined, so the codec always takes its CPU path.  Only the mode is real
// state: the command line sets it and the dispatch policy reads it.
#include "bch/bch_cuda_stub.h"

#include <cstring>

namespace {
int stub_mode = BCH_GPU_AUTO;
}  // namespace

int bch_gpu_set_mode(unsigned mode)
{
    if (mode > 2) return -1;
    stub_mode = static_cast<int>(mode);
    return 0;
}

int bch_gpu_get_mode() { return stub_mode; }
int bch_gpu_set_device(int) { return -1; }
int bch_gpu_get_device() { return -1; }
int bch_gpu_device_count() { return 0; }
int bch_gpu_available() { return 0; }

int bch_gpu_device_info(int, char* name, size_t name_size, int*, int*,
                        uint64_t*)
{
    if (name && name_size) name[0] = '\0';
    return -1;
}

void bch_gpu_last_stats(bch_gpu_stats* stats)
{
    if (stats) std::memset(stats, 0, sizeof *stats);
}

int bch_cuda_available() { return 0; }

uint64_t bch_cuda_encode(const uint8_t*, uint64_t, const bch_poly*, uint8_t*)
{
    return 0;
}

int bch_cuda_decode(const uint8_t*, uint64_t, uint64_t, const bch_poly*,
                    uint8_t*, int32_t*)
{
    return -2;
}

int bch_cuda_encode_batch(bch_batch_item*, int) { return -2; }
int bch_cuda_decode_batch(bch_batch_item*, int) { return -2; }
