// SPDX-License-Identifier: BSD-2-Clause
// Standard output for every mode (see output.h).
#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/types.h>
#include <unistd.h>

#include "core/base.h"

namespace {

int first_output_errno = 0;
bool output_dropped = false;  // -q

// Standard output's own writes, so that the error of the first one that
// fails is kept: stdio drops what it could not write, and a later flush then
// succeeds with nothing to say.
ssize_t output_write(void*, const char* buf, size_t n) {
    if (output_dropped) return ssize_t(n);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(STDOUT_FILENO, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (first_output_errno == 0) first_output_errno = w < 0 && errno ? errno : EIO;
            return -1;
        }
        done += size_t(w);
    }
    return ssize_t(n);
}

}  // namespace

void output_install() {
    cookie_io_functions_t io{};
    io.write = output_write;
    FILE* f = fopencookie(nullptr, "w", io);
    if (!f) return;  // the plain stream still works, only its error goes unnamed
    std::fflush(stdout);
    // The buffering stdio gives standard output itself.
    std::setvbuf(f, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = f;
}

void output_quiet() {
    std::fflush(stdout);
    output_dropped = true;
}

bool output_is_quiet() { return output_dropped; }

void output_report_error(int err) {
    // After the lines already printed (for -c to "-" they go to stderr too).
    output_flush();
    std::fprintf(stderr, "%s: write error on standard output: %s\n", ulvar_progname,
                 std::strerror(err ? err : EIO));
}

void output_flush() {
    errno = 0;
    if (std::fflush(stdout) != 0 && first_output_errno == 0) first_output_errno = errno ? errno : EIO;
}

int output_finish(int status) {
    output_flush();
    if (!std::ferror(stdout) && first_output_errno == 0) return status;
    // glibc drops what a failed flush could not write, so a later flush
    // succeeds; the error of the first failure is the one to name.
    output_report_error(first_output_errno);
    return status < ULVAR_EXIT_IO ? ULVAR_EXIT_IO : status;
}
