// SPDX-License-Identifier: BSD-2-Clause
// A core source as the probe must refuse it: it prints and ends the run.
// Mentioning exit(2) or stderr in a comment, or "abort()" in a string, is
// not what the probe looks for.
#include <cstdio>
#include <cstdlib>

struct window {
    void abort();  // a member of that name is no call
};
void window::abort() {}

// Gives up on the bytes in [from, to) and says so.
void give_up(window* w) {
    const char* words = "abort() exit(1) \\";
    (void)words;
    w->abort();
    std::fprintf(stderr, "giving up\n");
    std::exit(2);
}
