// Front end: the parsed command line and the usage text.
#pragma once

#include <cstdio>

enum overwrite_policy { OVERWRITE_ASK = 0, OVERWRITE_FORCE = 1, OVERWRITE_NEVER = 2 };

// Exit statuses of the whole program.
enum { ULVAR_EXIT_OK = 0, ULVAR_EXIT_USAGE = 1, ULVAR_EXIT_IO = 2, ULVAR_EXIT_CORRUPT = 3 };
