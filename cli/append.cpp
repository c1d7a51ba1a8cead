#include "cli/append.h"

int cmd_append(const char*, const char* const*, int, int, const bch_request*) {
    std::fprintf(stderr, "%s: this mode is not available yet\n", ulvar_progname);
    return 2;
}
