#include "cli/extract.h"

int cmd_extract(const char*, const char*, overwrite_policy, int, const char* const*, int,
                const date_filter*) {
    std::fprintf(stderr, "%s: this mode is not available yet\n", ulvar_progname);
    return 2;
}
