// SPDX-License-Identifier: BSD-2-Clause
// The status line of a long run on a terminal: entries done of the total,
// bytes, rate, estimated time left and the entry at hand, redrawn in place
// on standard error.
//
// It exists only while standard error is a terminal and the run has lasted
// about a second; otherwise every call is a cheap no-op and not a byte of
// output changes, so pipes, files and every test that compares output see
// exactly what they saw before.  The commands (create, append, extract,
// test, repair) report what they have done; a thread of this module draws
// about four times a second, so the line moves (time, rate) even while one
// big entry is being worked on.
//
// Lines that go to the terminal while the status line may be shown are
// printed inside a progress_hold, which takes the line away first and keeps
// it away until the lines are out.
//
// Result convention of the core layer (see core/base.h): 0 for success
// and -1 for failure, further outcomes named beside the function, ULVAR_EXIT_*
// from what ends a command's set-up.
#pragma once

#include <cstdint>

// Starts the status line for a run of total_entries entries and
// total_bytes bytes (0 when not known; the line then shows what is known).
// A second start without a stop in between is ignored.
void progress_start(uint64_t total_entries, uint64_t total_bytes);

// Where the run is: entries and bytes done so far, and the entry being
// worked on now (copied; null keeps the previous one).
void progress_at(uint64_t entries_done, uint64_t bytes_done, const char* current);

// The same, counted from what has been reported before.
void progress_add(uint64_t entries, uint64_t bytes, const char* current);

// -q: no status line for the rest of the run.
void progress_silence();

// Removes the line and ends the drawing thread.  Safe to call when nothing
// was started.
void progress_stop();

// While one lives, the status line is off the terminal; standard output is
// flushed when it goes.  Cheap when no status line was started.
class progress_hold {
  public:
    progress_hold();
    ~progress_hold();
    progress_hold(const progress_hold&) = delete;
    progress_hold& operator=(const progress_hold&) = delete;

  private:
    bool held_;
};
