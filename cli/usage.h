// SPDX-License-Identifier: BSD-2-Clause
// The usage text (-h, and after a mistake on the command line).
#pragma once

#include <cstdio>

// Writes the usage text with ulvar_progname in each "%s" place.
void usage(FILE* stream);
// After a mistake on the command line: the usage text on stderr, and the
// status ULVAR_EXIT_USAGE to return.
int usage_error();
