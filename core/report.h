// SPDX-License-Identifier: BSD-2-Clause
// Where the core's messages go.  No core file writes to the terminal: every
// message the core has for the user (an archive refused, a header
// corrected, a file that cannot be opened) is handed whole, one call per
// message, to the reporter the command installs.  Until a command installs
// one, messages go to standard error.
//
// Nothing here fails.  Below everything else in the core: it includes
// nothing of the project.
#pragma once

struct ulvar_reporter {
    // One message, its newline included.  Called on whichever thread has
    // the message, so it must be safe to call from several at once.
    void (*message)(void* ctx, const char* text) = nullptr;
    void* ctx = nullptr;
};

// Installs r (a record with a null message: standard error again) and
// returns the reporter it replaces.
ulvar_reporter ulvar_set_reporter(ulvar_reporter r);
// Hands text, one whole message, to the reporter.
void ulvar_report(const char* text);
// Formats one message as printf does and hands it to the reporter.
void ulvar_reportf(const char* format, ...) __attribute__((format(printf, 1, 2)));
