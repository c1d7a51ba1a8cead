// SPDX-License-Identifier: BSD-2-Clause
// The reporter; see report.h for the contracts.

#include "core/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace {

// The one place in the core that writes to the terminal: the reporter of a
// program that installed none.  Standard error takes each message in one
// call, so that messages of several threads do not interleave inside a
// line.
void to_stderr(void*, const char* text) { std::fputs(text, stderr); }

std::mutex reporter_lock;
ulvar_reporter current{to_stderr, nullptr, nullptr};

ulvar_reporter reporter_now() {
    std::lock_guard<std::mutex> g(reporter_lock);
    return current;
}

}  // namespace

ulvar_reporter ulvar_set_reporter(ulvar_reporter r) {
    if (!r.message) r.message = to_stderr;
    std::lock_guard<std::mutex> g(reporter_lock);
    const ulvar_reporter before = current;
    current = r;
    return before;
}

void ulvar_report(const char* text) {
    // Called outside the lock: a reporter may report in turn.
    const ulvar_reporter r = reporter_now();
    r.message(r.ctx, text);
}

void ulvar_reportf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (size_t(n) < sizeof small) {
        va_end(again);
        ulvar_report(small);
        return;
    }
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    ulvar_report(text.c_str());
}

void ulvar_report_fatal(int status) {
    const ulvar_reporter r = reporter_now();
    if (r.fatal) r.fatal(r.ctx, status);
    // No callback, or one that broke its promise and returned: nothing of
    // the run can go on (the caller has nowhere to return to).
    std::terminate();
}

void held_stderr::hold() {
    std::fflush(stderr);
    mem = open_memstream(&text, &len);
    if (!mem) return;
    saved = stderr;
    stderr = mem;
}

std::string held_stderr::let_go() {
    if (!mem) return std::string();
    stderr = saved;
    std::fclose(mem);
    std::string t(text, len);
    std::free(text);
    mem = nullptr;
    text = nullptr;
    len = 0;
    return t;
}
