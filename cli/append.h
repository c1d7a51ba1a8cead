// SPDX-License-Identifier: BSD-2-Clause
// Append mode: add inputs to an archive, in place or by rewriting it.
//
// Result convention of the command layer: every cmd_* function returns the
// program's exit status, ULVAR_EXIT_*; the helpers return 0 for success and -1
// for failure unless a comment names other outcomes.
#pragma once

#include "core/entry_codec.h"

// with_index false leaves the result without a trailer (and drops the one
// the archive had).  With update, a file whose stored entry has its size
// and mtime is left as it is (counted as unchanged on the closing line);
// only new and changed files are added or replaced.
[[nodiscard]] int cmd_append(const char* archive, const char* const* inputs, int input_count, int level,
               const bch_request* req, bool with_index = true, bool update = false);

// Removes every entry the selectors match (as -d selects; wildcards when
// on) by rewriting the archive beside it and renaming it over, as an
// append that replaces entries does.  Selectors matching nothing change
// nothing: a message, status 0.
[[nodiscard]] int cmd_delete(const char* archive, const char* const* selectors, int selector_count,
                             bool with_index = true);
