#include "repair/repair_cmd.h"

#include <cstdio>

#include "core/ulvar_lib.h"

int repair_archive(const char* progname, const char*, const char*, int, const char*, int, double) {
    ulvar_set_progname(progname);
    std::fprintf(stderr, "%s: this mode is not available yet\n", progname);
    return 2;
}
