// SPDX-License-Identifier: BSD-2-Clause
// The overwrite prompt of create, append and extract: whether a path that
// exists may be replaced, decided by -y / -n or asked on the terminal.
//
// An answer is one line of standard input; the rest of an overlong answer
// is swallowed so that it cannot answer the next prompt of the same run.
// End of input is no answer (cron, </dev/null), told apart from a refusal,
// because a run that was never answered must not report success.
//
// Result convention of the command layer (see cli/create.h).
#pragma once

#include "cli/ulvar.h"

// 1 when path may be written (forced, absent, or the user said yes), 0
// when it must be kept (refused by -n or declined at the prompt), -1 when
// the prompt got no answer (end of input), which keeps it too.
int ask_overwrite(const char* path, overwrite_policy overwrite);
// The same for a path the caller already knows to exist: no look at it.
int confirm_overwrite(const char* path, overwrite_policy overwrite);
