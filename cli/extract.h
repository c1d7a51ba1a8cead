// Extract and test modes.
#pragma once

#include "cli/ulvar.h"
#include "core/ulvar_lib.h"

int cmd_extract(const char* archive, const char* dest, overwrite_policy overwrite, int write,
                const char* const* selectors, int selector_count, const date_filter* dates);
