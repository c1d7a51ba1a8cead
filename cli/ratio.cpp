// SPDX-License-Identifier: BSD-2-Clause
// The "ratio" hand-off: find the companion program ulvar-archratio and
// replace this process with it.  Nothing is waited for or read back; the
// companion's exit status becomes ours.
#include "cli/ratio.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base.h"

#ifndef ULVAR_INSTALL_BINDIR
#define ULVAR_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace {

constexpr const char* companion = "ulvar-archratio";
constexpr size_t max_path = 4096;  // bytes of a resolved path, NUL included

// Executes path when the real user may execute it.  Returns only when it
// did not start: either the permission test failed or execv itself did (a
// text file with the x bit, a directory), and the caller tries the next one.
void try_exec(const char* path, char* const* vec) {
    if (access(path, X_OK) == 0) execv(path, vec);
}

}  // namespace

int cmd_ratio(int argc, char** argv) {
    // "ulvar-archratio", then everything after the word "ratio".
    std::vector<char*> vec;
    vec.push_back(const_cast<char*>(companion));
    for (int i = 2; i < argc; ++i) vec.push_back(argv[i]);
    vec.push_back(nullptr);
    char* const* v = vec.data();

    const char* self = argc > 0 && argv[0] ? argv[0] : "";

    // Tell the companion where this program lives, so it runs the same
    // ulvar it was launched from; a value the user set already wins.
    char resolved[max_path];
    if (*self && realpath(self, resolved) && !std::getenv("ULVAR_BIN"))
        setenv("ULVAR_BIN", resolved, 0);

    const char* chosen = std::getenv("ULVAR_DIDIDEVEZ");
    if (chosen && access(chosen, X_OK) == 0) {
        // An explicit choice that fails must not quietly run some other copy.
        execv(chosen, v);
    } else {
        // Only places this installation chose: the program's own directory
        // (as it was started, or, started through PATH by its bare name,
        // where the running binary is), the install location, then PATH.
        // Never the current directory, where anyone may have planted a
        // program of that name.
        std::string dir;
        if (const char* slash = std::strrchr(self, '/')) {
            dir.assign(self, static_cast<size_t>(slash - self));
        } else if (char exe[max_path]; realpath("/proc/self/exe", exe)) {
            dir = exe;
            dir.erase(dir.rfind('/'));
        }
        if (!dir.empty() || std::strchr(self, '/'))
            for (const char* tail : {"/ulvar-archratio", "/tools/ulvar-archratio"}) {
                std::string candidate = dir + tail;
                if (candidate.size() <= max_path - 1) try_exec(candidate.c_str(), v);
            }
        try_exec(ULVAR_INSTALL_BINDIR "/ulvar-archratio", v);
        execvp(companion, v);
    }

    std::fprintf(stderr,
                 "%s: cannot run ulvar-archratio (not found beside ulvar, in " ULVAR_INSTALL_BINDIR
                 ", or on PATH; set ULVAR_DIDIDEVEZ)\n",
                 ulvar_progname);
    return ULVAR_EXIT_IO;
}
