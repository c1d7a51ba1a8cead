// SPDX-License-Identifier: BSD-2-Clause
// GPU entry points of the Chase-1 scan used by the repair engine.  This
// build has no GPU backend: the stubs report no device and decline.
//
// Result convention of the BCH layer: an int result is 0 for success and -1
// for failure, a count is never negative but for -1 on failure, a length is 0
// and a pointer null on failure; nothing here prints or ends the process.
#pragma once

#include <cstdint>

#include "bch/bch.h"

int chase_cuda_available();
// Chase-1 search without deadline: candidates (d bytes each, at most cap)
// into out, work counts into the three caller-zeroed counters.  A negative
// result means the work was not done and the caller runs the CPU scan.
int chase_cuda_scan1(const uint8_t* cw, uint64_t cw_len, uint64_t d,
                     const bch_poly* poly, uint8_t* out, int cap,
                     const uint64_t* suspects, int n_suspects,
                     uint64_t* trials, uint64_t* split, uint64_t* codewords);
