// SPDX-License-Identifier: BSD-2-Clause
// GPU interface of the BCH codec: the process-wide GPU mode, the control
// calls of the command line and the backend entry points the codec calls.
//
// This build has no GPU backend: the entry points below are stubs that
// report no device and decline every piece of work, so all BCH work runs on
// the CPU.  A real backend replacing them must give byte-identical results.
//
// The codec (bch.cpp) calls these entry points directly; the library holds
// exactly one definition of them (these stubs, or a backend built in their
// place), so which GPU code runs never depends on what the linker happens
// to pull in.
//
// Result convention of the BCH layer: an int result is 0 for success and -1
// for failure, a count is never negative but for -1 on failure, a length is 0
// and a pointer null on failure; nothing here prints or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/bch.h"

// GPU modes.
constexpr int BCH_GPU_AUTO = 0;  // only work above the size thresholds
constexpr int BCH_GPU_ON = 1;    // whenever a device is available
constexpr int BCH_GPU_OFF = 2;   // never

// Statistics of the last GPU operation; the layout belongs to the backend.
struct bch_gpu_stats {
    unsigned char bytes[64];
};

// Control (called by the command line at start-up).
int bch_gpu_set_mode(unsigned mode);  // -1 above 2, else stores it and 0
int bch_gpu_get_mode();
int bch_gpu_set_device(int index);    // 0 selected, -1 not available
int bch_gpu_get_device();             // selected index, or -1
int bch_gpu_device_count();           // 0 = none
int bch_gpu_available();              // nonzero when the GPU can be used
// Fills name (NUL-terminated, at most name_size bytes), compute capability
// and memory of a device; -1 when it cannot be queried.
int bch_gpu_device_info(int index, char* name, size_t name_size, int* major,
                        int* minor, uint64_t* total_mem);
void bch_gpu_last_stats(bch_gpu_stats* stats);

// Backend entry points.
int bch_cuda_available();
// Bytes written exactly as bch_encode writes them; 0 = work not done.
uint64_t bch_cuda_encode(const uint8_t* src, uint64_t len,
                         const bch_poly* poly, uint8_t* dst);
// 0 = done with the outputs of bch_decode; anything else = not done.
int bch_cuda_decode(const uint8_t* enc, uint64_t enc_len, uint64_t data_len,
                    const bch_poly* poly, uint8_t* out, int32_t* corrected);
// 0 or 1 = done exactly as the CPU batch; anything else = not done.
int bch_cuda_encode_batch(bch_batch_item* items, int count);
int bch_cuda_decode_batch(bch_batch_item* items, int count);
