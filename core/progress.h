// SPDX-License-Identifier: BSD-2-Clause
// The status line of a long run on a terminal: entries done of the total,
// bytes, rate, estimated time left and the entry at hand, redrawn in place
// on standard error.
//
// It exists only while standard error is a terminal and the run has lasted
// about a second; otherwise every call is a cheap no-op and not a byte of
// output changes, so pipes, files and every test that compares output see
// exactly what they saw before.  The commands (create, append, extract,
// test, repair) report what they have done, inside big entries too, as the
// bytes move (from any thread); a thread of this module draws about four
// times a second, so the line moves (time, rate) even while one big entry
// is being worked on.
//
// The rate is that of the last ten seconds.  An estimate of the time left
// is shown only once the rate has been measured over two seconds, and only
// while the counters move: after five seconds without a byte (or, when the
// bytes are not known, an entry) it is dropped rather than left to climb.
//
// Lines that go to the terminal while the status line may be shown are
// printed inside a progress_hold, which takes the line away first and keeps
// it away until the lines are out.  The line is also taken away when the
// run ends (progress_stop, exit) or is ended by SIGINT, SIGTERM or SIGHUP
// (the handler of core/temp_files calls progress_erase_on_signal).
//
// Test seam: with ULVAR_TEST_PROGRESS_STEP=<bytes> in the environment the
// line is drawn from the start, not by the timer but each time the byte
// count passes a multiple of that step (when the line is not held at that
// moment), so that a test can see the count move inside one entry without
// depending on how fast the machine is.
//
// Result convention of the core layer (see core/base.h): 0 for success
// and -1 for failure, further outcomes named beside the function, ULVAR_EXIT_*
// from what ends a command's set-up.
#pragma once

#include <cstdint>
#include <string>

// Starts the status line for a run of total_entries entries and
// total_bytes bytes (0 when not known; the line then shows what is known).
// A second start without a stop in between is ignored.
void progress_start(uint64_t total_entries, uint64_t total_bytes);

// Where the run is: entries and bytes done so far, and the entry being
// worked on now (copied; null keeps the previous one).  Called by the
// command's thread; progress_add may come from any thread meanwhile.
void progress_at(uint64_t entries_done, uint64_t bytes_done, const char* current);

// The same, counted from what has been reported before.  Safe from any
// thread (workers report the bytes of the pieces they finish).
void progress_add(uint64_t entries, uint64_t bytes, const char* current);

// -q: no status line for the rest of the run.
void progress_silence();

// Removes the line and ends the drawing thread.  Safe to call when nothing
// was started.
void progress_stop();

// Takes the line off the terminal and keeps it off; async-signal-safe, for
// a handler that is about to end the process.
void progress_erase_on_signal();

// What the status line would say for these figures (the entry's name
// aside), for tests: elapsed seconds since the start, the rate measured
// over the last rate_seconds (negative: not measured yet), and the seconds
// since bytes (or, without byte figures, entries) last moved.
struct progress_figures {
    uint64_t entries = 0, total_entries = 0;
    uint64_t bytes = 0, total_bytes = 0;
    double elapsed = 0;
    double rate = -1;          // bytes a second
    double rate_seconds = 0;   // over how long the rate was measured
    double still_for = 0;      // seconds since the counters last moved
};
// The text of the line for f ("  3/10 entries, 1.0 MiB of 4.0 MiB,
// 512.0 KiB/s, ETA 0:06"), without the entry's name.
std::string progress_text(const progress_figures& f);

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
