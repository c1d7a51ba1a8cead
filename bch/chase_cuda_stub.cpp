// SPDX-License-Identifier: BSD-2-Clause
// CPU-only build of the GPU Chase-1 scan: no device, the work is declined.
#include "bch/chase_cuda_stub.h"

int chase_cuda_available() { return 0; }

int chase_cuda_scan1(const uint8_t*, uint64_t, uint64_t, const bch_poly*,
                     uint8_t*, int, const uint64_t*, int, uint64_t*,
                     uint64_t*, uint64_t*)
{
    return -2;
}
