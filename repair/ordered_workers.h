// SPDX-License-Identifier: BSD-2-Clause
// Work items run on several threads, their results taken in item order.
//
// ordered_for(n, threads, window, work, take) calls work(i, slot) for the
// items i = 0 .. n - 1 on up to `threads` threads in all (the calling
// thread one of them, the others claimed from the run's thread budget),
// and take(i, slot) on the calling thread for i = 0, 1, 2, ... in
// ascending order, each after its work has finished.  Item i works in slot
// i % window, and its work starts only once item i - window has been
// taken, so a caller keeps one result record per slot.  take returns false
// to stop: no further item is taken, items not started are skipped and
// those already started are finished and dropped.  With threads <= 1, a
// single item or a spent budget everything runs on the calling thread,
// work then take for each item in slot 0; as long as work(i, slot)
// depends only on i, what take sees is the same for every thread count.
// Returns the number of items taken.  It is core's ordered window without
// a byte budget (core/pipeline.h).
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

// Threads the repair searches use: the run's thread budget in all (-T /
// ULVAR_THREADS; every online core by default).
int ordered_threads();
// Sets the run's thread count (0: every core), the one the whole program
// draws from; returns the previous setting.
int ordered_set_threads(int threads);
