// SPDX-License-Identifier: BSD-2-Clause
// Builds the code catalogue from its defining rule.  The catalogue ships as
// constant data (bch/bch_catalogue.cpp); this is how that file is made, and
// the unit tests rebuild it with the same functions to prove the shipped
// bytes follow the rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Primitive polynomial of GF(2^m) used by the format, m = 7..22 (0 else).
uint32_t bch_gen_prim(int m);

// Generator of the narrow-sense primitive BCH code (m, t): the product of
// the distinct minimal polynomials of alpha^1 .. alpha^2t, alpha a root of
// prim.  Coefficients little-endian: bit i of byte j = coefficient of
// x^(8j+i), leading coefficient included.  *degree receives deg g.
std::vector<uint8_t> bch_gen_generator(int m, int t, uint32_t prim,
                                       int* degree);

// The whole text of bch/bch_catalogue.cpp.
std::string bch_gen_catalogue_source();
