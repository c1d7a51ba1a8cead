#include "cli/views.h"

namespace {
int not_yet() {
    std::fprintf(stderr, "%s: this mode is not available yet\n", ulvar_progname);
    return 2;
}
}  // namespace

int cmd_list(const char*, const char* const*, int, const date_filter*) { return not_yet(); }
int cmd_inspect(const char*, const char* const*, int, const date_filter*) { return not_yet(); }
int cmd_tree(const char*, const char* const*, int, const date_filter*) { return not_yet(); }
