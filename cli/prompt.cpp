// SPDX-License-Identifier: BSD-2-Clause
// The overwrite prompt (see cli/prompt.h).

#include "cli/prompt.h"
#include "core/base.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

int confirm_overwrite(const char* path, overwrite_policy overwrite) {
    if (overwrite == OVERWRITE_FORCE) return 1;
    if (overwrite == OVERWRITE_NEVER) {
        std::fprintf(stderr, "%s: %s exists, skipping (--no-clobber)\n", ulvar_progname, path);
        return 0;
    }
    std::fprintf(stderr, "%s: %s exists. Overwrite? [y/N] ", ulvar_progname, path);
    std::fflush(stderr);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) {
        // Nobody answered (cron, </dev/null): the file is kept, and the
        // caller must not report the run as the success it was not.
        std::fprintf(stderr, "\n%s: no answer (end of input), %s left as it is\n", ulvar_progname, path);
        return -1;
    }
    // Swallow the rest of an overlong answer, so that it cannot answer the
    // next prompt of the same run.
    if (!std::strchr(line, '\n')) {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
    return line[0] == 'y' || line[0] == 'Y';
}

int ask_overwrite(const char* path, overwrite_policy overwrite) {
    struct stat st;
    if (overwrite == OVERWRITE_FORCE || stat(path, &st) != 0) return 1;
    return confirm_overwrite(path, overwrite);
}
