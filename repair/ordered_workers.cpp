// SPDX-License-Identifier: BSD-2-Clause
// Ordered work items on the run's workers: core's ordered window, with the
// pool claimed from the run's thread budget for one call.  The callers run
// seconds of work per call, so starting the pool's threads costs nothing
// that shows; a budget another stage holds leaves fewer workers, never a
// different result.
#include "repair/ordered_workers.h"

#include <algorithm>

#include "core/pipeline.h"
#include "core/workers.h"

int ordered_threads() { return ulvar_threads_total(); }

int ordered_set_threads(int threads) {
    const int prev = ulvar_threads();
    ulvar_set_threads(std::max(threads, 0));
    return prev;
}

uint64_t ordered_for(uint64_t n, int threads, int window,
                     const std::function<void(uint64_t, int)>& work,
                     const std::function<bool(uint64_t, int)>& take) {
    const int want = int(std::min<uint64_t>(uint64_t(std::max(threads, 1)), std::max<uint64_t>(n, 1)));
    auto work_at = [&work](uint64_t i, size_t slot) { work(i, int(slot)); };
    auto take_at = [&take](uint64_t i, size_t slot) { return take(i, int(slot)); };
    // Inside an entry of the repair queue, which holds the run's budget:
    // the queue's workers, which are idle or busy with the entries behind
    // this one, are shared through long jobs that never wait on the
    // queue's (core/pipeline.h), instead of a claim on a spent budget that
    // would leave the search to this thread alone.
    if (want > 1)
        if (ulvar_workers* lent = ulvar_pool_lent()) {
            ulvar_ordered_window win(lent, size_t(std::max(window, 1)), 0);
            return win.run_claiming(n, nullptr, work_at, take_at, std::min(want - 1, lent->size()), true);
        }
    ulvar_pool_claim workers(want);
    ulvar_ordered_window win(workers.get(), size_t(std::max(window, 1)), 0);
    return win.run(n, nullptr, work_at, take_at);
}
