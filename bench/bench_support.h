// SPDX-License-Identifier: BSD-2-Clause
// Random bytes for the benchmarks, drawn as the tests draw theirs: the same
// seed gives the same bytes on every run and machine, so that figures taken
// on different days measure the same input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "core/base.h"
// random_bytes(n, rng): one low byte a draw, the generator left to draw
// error positions or lengths afterwards.
#include "tests/fixtures/helpers.h"

namespace bench {

using ulvar_test::random_bytes;

// Fills the whole 8-byte words of n bytes at out with one draw each, in
// little-endian order, leaving a shorter tail as it is: the form for
// hundreds of MiB, or for data made anew inside a timed loop, where a draw
// a byte would be what is measured.
inline void random_words(uint8_t* out, size_t n, std::mt19937_64& rng) {
    for (size_t i = 0; i + 8 <= n; i += 8) put64le(out + i, rng());
}

}  // namespace bench
