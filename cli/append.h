// SPDX-License-Identifier: BSD-2-Clause
// Append mode: add inputs to an archive, in place or by rewriting it.
#pragma once

#include "core/ulvar_lib.h"

int cmd_append(const char* archive, const char* const* inputs, int input_count, int level,
               const bch_request* req);
