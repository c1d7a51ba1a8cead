// SPDX-License-Identifier: BSD-2-Clause
// Ordered work items on the program's workers.
//
// The items go to a ulvar_workers pool as jobs, at most `window` ahead of
// the item being taken; the taker waits for each item's job in turn.  The
// window bounds both the memory the caller keeps per slot and how far work
// runs ahead of a take that may say stop; the pool's destructor runs the
// jobs already queued, so nothing touches a slot once this returns.  The
// pool lives for one call: the callers run seconds of work per call, so
// starting its threads costs nothing that shows.
#include "repair/ordered_workers.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/workers.h"

namespace {
std::atomic<int> g_threads{0};
}

int ordered_threads() {
    const int set = g_threads.load();
    return ulvar_threads_resolve(set > 0 ? set : ulvar_threads());
}

int ordered_set_threads(int threads) { return g_threads.exchange(std::max(threads, 0)); }

uint64_t ordered_for(uint64_t n, int threads, int window,
                     const std::function<void(uint64_t, int)>& work,
                     const std::function<bool(uint64_t, int)>& take) {
    if (window < 1) window = 1;
    if (threads <= 1 || n <= 1) {
        for (uint64_t i = 0; i < n; i++) {
            work(i, 0);
            if (!take(i, 0)) return i + 1;
        }
        return n;
    }
    std::vector<uint64_t> tickets(static_cast<size_t>(window));
    uint64_t done = 0;
    {
        ulvar_workers pool(int(std::min<uint64_t>(uint64_t(threads), n)));
        uint64_t next = 0;
        for (uint64_t i = 0; i < n; i++) {
            for (; next < n && next < i + uint64_t(window); next++) {
                const uint64_t item = next;
                tickets[size_t(item % uint64_t(window))] = pool.submit(
                    [&work, item, window](int) { work(item, int(item % uint64_t(window))); });
            }
            const int slot = int(i % uint64_t(window));
            pool.wait(tickets[size_t(slot)]);
            done = i + 1;
            if (!take(i, slot)) break;
        }
    }  // runs what is still queued, then stops the workers
    return done;
}
