// SPDX-License-Identifier: BSD-2-Clause
// Work items run on several threads, their results taken in item order.
//
// ordered_for(n, threads, window, work, take) calls work(i, slot) for the
// items i = 0 .. n - 1 on up to `threads` worker threads, and take(i, slot)
// on the calling thread for i = 0, 1, 2, ... in ascending order, each after
// its work has finished.  Item i works in slot i % window, and its work
// starts only once item i - window has been taken, so a caller keeps one
// result record per slot.  take returns false to stop: no further item is
// taken, and items already started are finished and dropped.  With threads
// <= 1 (or a single item) everything runs on the calling thread, work then take for each item;
// as long as work(i, slot) depends only on i, what take sees is the same
// for every thread count.  Returns the number of items taken.
//
// Result convention of the repair layer: an int result is 0 for success and -1
// for failure, further outcomes named beside the function; the command entry
// points (repair_archive, repair_in_place) return a program exit status,
// ULVAR_EXIT_*.
#pragma once

#include <cstdint>
#include <functional>

uint64_t ordered_for(uint64_t n, int threads, int window,
                     const std::function<void(uint64_t item, int slot)>& work,
                     const std::function<bool(uint64_t item, int slot)>& take);

// Threads the repair searches use: the value set last, else the program's
// worker count (-T / ULVAR_THREADS; every online core by default).
int ordered_threads();
// Sets the thread count for the searches (0: every core); returns the
// previous setting.
int ordered_set_threads(int threads);
