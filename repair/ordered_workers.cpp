// SPDX-License-Identifier: BSD-2-Clause
// Ordered work items on a few threads.
//
// One mutex guards three numbers: the next item to hand out, the number
// taken so far, and a ready mark per slot.  A worker takes the next item
// while it is within `window` of the last one taken, works without the
// lock, marks its slot ready and wakes the taker; the taker waits for the
// slot of the item it needs next.  The window bounds both the memory the
// caller keeps per slot and how far work runs ahead of a take that may say
// stop.  Threads live for one call: the callers run seconds of work per
// call, so starting them costs nothing that shows.
#include "repair/ordered_workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {
std::atomic<int> g_threads{0};
}

int ordered_threads() {
    const int set = g_threads.load();
    if (set > 0) return set;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? int(std::min(hw, 256u)) : 1;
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
    std::mutex mu;
    std::condition_variable wake_workers, wake_taker;
    std::vector<char> ready(size_t(window), 0);
    uint64_t next = 0, taken = 0;
    bool stop = false;

    auto worker = [&] {
        std::unique_lock lock(mu);
        for (;;) {
            wake_workers.wait(lock, [&] { return stop || next >= n || next < taken + uint64_t(window); });
            if (stop || next >= n) return;
            const uint64_t i = next++;
            lock.unlock();
            work(i, int(i % uint64_t(window)));
            lock.lock();
            ready[size_t(i % uint64_t(window))] = 1;
            wake_taker.notify_one();
        }
    };
    uint64_t done = 0;
    {
        std::vector<std::jthread> pool;
        const int count = int(std::min<uint64_t>(uint64_t(threads), n));
        pool.reserve(size_t(count));
        for (int k = 0; k < count; k++) pool.emplace_back(worker);
        for (uint64_t i = 0; i < n; i++) {
            const size_t slot = size_t(i % uint64_t(window));
            {
                std::unique_lock lock(mu);
                wake_taker.wait(lock, [&] { return ready[slot] != 0; });
                ready[slot] = 0;
            }
            const bool go = take(i, int(slot));
            done = i + 1;
            std::lock_guard lock(mu);
            taken = i + 1;
            if (!go) stop = true;
            wake_workers.notify_all();
            if (!go) break;
        }
        std::lock_guard lock(mu);
        stop = true;
        wake_workers.notify_all();
    }  // the workers finish what they started and are joined here
    return done;
}
