// SPDX-License-Identifier: BSD-2-Clause
// From the scanned command line to exactly one mode: the GPU set-up, -C's
// change of directory, and the call of the mode with its operands.
//
// Result convention of the command layer: the cli_* functions return the
// program's exit status, ULVAR_EXIT_*, unless a comment names other
// outcomes.
#pragma once

#include <string>
#include <vector>

#include "cli/ulvar.h"
#include "core/entry_codec.h"

// Applies the GPU mode and device before any mode runs.  A GPU that was asked
// for but is missing is a warning, never an error: the output is the same on
// the CPU, only slower.
void cli_apply_gpu_settings(const cli_options* o);

// -C DIR: the inputs, and -d's destination, are taken relative to DIR,
// the archive relative to where the program was started (as tar's -f
// file is).  So the archive's name is made absolute, -c's default one
// included, before the working directory changes.  -1 to go on, else the
// status.
// owned keeps the names rewritten, which o's positionals then point into.
int cli_change_directory(cli_options* o, std::vector<std::string>* owned);

// Runs the mode o names on its operands (usage text and status 1 when they
// do not fit the mode); req is the BCH and record request of -c and -a.
[[nodiscard]] int cli_dispatch(const cli_options* o, const bch_request* req);
