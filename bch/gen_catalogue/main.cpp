// SPDX-License-Identifier: BSD-2-Clause
// Writes the constant catalogue source to standard output:
//   bch_gen_catalogue > bch/bch_catalogue.cpp
#include <cstdio>

#include "bch/gen_catalogue/bch_generator.h"

int main()
{
    const std::string s = bch_gen_catalogue_source();
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) return 2;
    return std::fflush(stdout) == 0 ? 0 : 2;
}
