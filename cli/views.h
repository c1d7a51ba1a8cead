// The read-only views: list, inspect and tree.
#pragma once

#include "core/ulvar_lib.h"

int cmd_list(const char* archive, const char* const* selectors, int selector_count,
             const date_filter* dates);
int cmd_inspect(const char* archive, const char* const* selectors, int selector_count,
                const date_filter* dates);
int cmd_tree(const char* archive, const char* const* selectors, int selector_count,
             const date_filter* dates);
