// SPDX-License-Identifier: BSD-2-Clause
// The "ratio" hand-off to the companion program ulvar-archratio.
//
// Result convention of the command layer: every cmd_* function returns the
// program's exit status, ULVAR_EXIT_*; the helpers return 0 for success and -1
// for failure unless a comment names other outcomes.
#pragma once

int cmd_ratio(int argc, char** argv);
