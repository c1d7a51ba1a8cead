// SPDX-License-Identifier: BSD-2-Clause
// The command's reporter; see reporter.h.

#include "cli/reporter.h"

#include <cstdio>
#include <cstdlib>

#include "core/report.h"

namespace {

// One call per message, so that the messages of several threads do not
// interleave inside a line.
void print_message(void*, const char* text) { std::fputs(text, stderr); }

// exit rather than _exit: what standard output still buffers (the lines
// printed before the allocation failed) is written first, as it always was.
[[noreturn]] void end_run(void*, int status) { std::exit(status); }

}  // namespace

void cli_reporter_install() { ulvar_set_reporter({print_message, nullptr, end_run}); }
