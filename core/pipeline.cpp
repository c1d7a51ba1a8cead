// SPDX-License-Identifier: BSD-2-Clause
// The ordered window and the stage thread; the ring is all in the header.
//
// The window keeps its bookkeeping on the taking thread alone: it admits,
// submits and takes, so the head, the admission point and the bytes in
// flight need no lock.  The pool's own lock orders a job's writes to its
// slot before the taker's wait for its ticket returns.  While the head is
// not done the taker runs queued jobs itself (wait_helping), so the
// window's pool is claimed one thread short of the threads asked for.
#include "core/pipeline.h"

#include <algorithm>
#include <system_error>

ulvar_pool_claim::ulvar_pool_claim(int want) : claim_(want - 1) {
    if (claim_.count() > 0) {
        pool_ = std::make_unique<ulvar_workers>(claim_.count());
        if (!pool_->threaded()) pool_.reset();
    }
}

ulvar_ordered_window::ulvar_ordered_window(ulvar_workers* pool, size_t window, uint64_t byte_budget)
    : pool_(pool && pool->threaded() ? pool : nullptr), window_(std::max<size_t>(window, 1)),
      budget_(byte_budget) {}

void ulvar_ordered_window::abort() { stop_.store(true); }

uint64_t ulvar_ordered_window::run(uint64_t n, const cost_fn& cost, const work_fn& work,
                                   const take_fn& take) {
    stop_.store(false);
    const uint64_t w = window_;
    if (!pool_) {
        for (uint64_t i = 0; i < n; i++) {
            if (stop_.load()) return i;
            work(i, 0);
            if (stop_.load()) return i;
            if (!take(i, 0)) return i + 1;
        }
        return n;
    }
    std::vector<uint64_t> tickets(window_), costs(window_);
    uint64_t next = 0, in_flight = 0, taken = 0;
    for (uint64_t head = 0; head < n; head++) {
        for (; next < n && next < head + w && !stop_.load(); next++) {
            const uint64_t c = cost ? cost(next) : 0;
            if (next != head && budget_ != 0 && (c > budget_ || in_flight > budget_ - c)) break;
            const size_t slot = size_t(next % w);
            in_flight += c;
            costs[slot] = c;
            tickets[slot] = pool_->submit([this, &work, item = next, slot](int) {
                if (!stop_.load()) work(item, slot);
            });
        }
        const size_t slot = size_t(head % w);
        if (stop_.load()) break;
        if (taker_helps_)
            pool_->wait_helping(tickets[slot]);
        else
            pool_->wait(tickets[slot]);
        // Aborted while it ran: its work may have been skipped.
        if (stop_.load()) break;
        taken = head + 1;
        const bool more = take(head, slot);
        in_flight -= costs[slot];
        if (!more) break;
    }
    // What was admitted and not taken is skipped where it has not started;
    // the rest is waited for, so no slot is touched once this returns.
    stop_.store(true);
    for (uint64_t j = taken; j < next; j++) pool_->wait_helping(tickets[size_t(j % w)]);
    return taken;
}

bool ulvar_stage::start(std::function<void()> fn) {
    if (thread_.joinable()) return false;
    if (ulvar_threads_claim(1) != 1) return false;
    try {
        thread_ = std::thread(std::move(fn));
    } catch (const std::system_error&) {
        ulvar_threads_release(1);
        return false;
    }
    return true;
}

void ulvar_stage::join() {
    if (!thread_.joinable()) return;
    thread_.join();
    ulvar_threads_release(1);
}
