#include "cli/ratio.h"

#include <cstdio>

#include "core/ulvar_lib.h"

int cmd_ratio(int, char**) {
    std::fprintf(stderr, "%s: this mode is not available yet\n", ulvar_progname);
    return 2;
}
