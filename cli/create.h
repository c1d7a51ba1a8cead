// Create mode, and the input gathering and entry writing that append reuses.
#pragma once

#include "cli/ulvar.h"
#include "core/ulvar_lib.h"

int cmd_create(const char* const* inputs, int input_count, const char* output, int level,
               const bch_request* req, overwrite_policy overwrite);
