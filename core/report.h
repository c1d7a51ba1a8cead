// SPDX-License-Identifier: BSD-2-Clause
// Where the core's messages go.  No core file writes to the terminal: every
// message the core has for the user (an archive refused, a header
// corrected, a file that cannot be opened, a lock waited for) is handed
// whole, one call per message, to the reporter the command installs.  Until
// a command installs one, messages go to standard error.
//
// Nor does the core end the process.  The one failure it cannot return
// from, memory exhausted where the caller has no failure path (die_oom in
// core/base.h), is handed to the reporter's fatal callback, which the
// command owns and which ends the run with the status given.
//
// Nothing here fails.  Below everything else in the core: it includes
// nothing of the project.
#pragma once

#include <cstdio>
#include <string>

struct ulvar_reporter {
    // One message, its newline included.  Called on whichever thread has
    // the message, so it must be safe to call from several at once.
    void (*message)(void* ctx, const char* text) = nullptr;
    void* ctx = nullptr;
    // Ends the process with status (an ULVAR_EXIT_* value) and does not
    // return; the message saying why was reported before.  Null in a
    // program that installed none (a test, a benchmark): the run then ends
    // as C++ ends one whose allocation nobody handles, by std::terminate.
    void (*fatal)(void* ctx, int status) = nullptr;
};

// Installs r (a null message: standard error again, the other fields kept)
// and returns the reporter it replaces.
ulvar_reporter ulvar_set_reporter(ulvar_reporter r);
// Hands text, one whole message, to the reporter.
void ulvar_report(const char* text);
// Formats one message as printf does and hands it to the reporter.
void ulvar_reportf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Hands status to the reporter's fatal callback; never returns.
[[noreturn]] void ulvar_report_fatal(int status);

// Standard error held in memory while an entry is read with others still
// pending, so that what the walk says of the damage it meets is told after
// the lines of the entries before it.  hold() swaps the process's stderr
// for a memory stream; let_go() puts it back and returns what was held.
// Only the walking thread may hold, and only one holder at a time.
struct held_stderr {
    FILE* saved = nullptr;
    FILE* mem = nullptr;
    char* text = nullptr;
    size_t len = 0;
    void hold();
    // Restores stderr; the held text, or "".
    std::string let_go();
    ~held_stderr() { let_go(); }
};
