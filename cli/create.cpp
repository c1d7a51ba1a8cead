#include "cli/create.h"

int cmd_create(const char* const*, int, const char*, int, const bch_request*, overwrite_policy) {
    std::fprintf(stderr, "%s: this mode is not available yet\n", ulvar_progname);
    return 2;
}
