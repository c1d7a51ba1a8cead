// SPDX-License-Identifier: BSD-2-Clause
// Worker threads.  One mutex guards the queue and the done flags; jobs run
// outside it.  A ticket's done flag is one byte, so a pool that runs
// millions of small jobs (one per archive entry) keeps a few MiB at most.

#include "core/workers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

std::atomic<int> threads_chosen{0};
// Extra threads claimed from the budget and not given back.
std::atomic<int> threads_claimed{0};

}  // namespace

int ulvar_threads_resolve(int n) {
    if (n <= 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? static_cast<int>(online < ULVAR_MAX_THREADS ? online : ULVAR_MAX_THREADS)
                       : 1;
    }
    return n < ULVAR_MAX_THREADS ? n : ULVAR_MAX_THREADS;
}

int ulvar_threads_parse(const char* text) {
    if (!text || !*text) return -1;
    long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        if (v > 4096) return -1;
    }
    return static_cast<int>(v);
}

int ulvar_threads_from_env(bool* bad) {
    *bad = false;
    const char* e = std::getenv("ULVAR_THREADS");
    if (!e || !*e) return 0;  // empty counts as unset, like ULVAR_GPU_DEVICE
    int n = ulvar_threads_parse(e);
    if (n < 0) {
        *bad = true;
        return 0;
    }
    return n;
}

int ulvar_threads_fit_memory(int n, uint64_t per_worker) {
    if (n <= 1 || per_worker == 0) return n < 1 ? 1 : n;
    // MemAvailable counts the page cache the kernel can drop; the physical
    // page count of sysconf does not, and would lower the count on any
    // machine that has been reading files.
    uint64_t avail = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kib = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                avail = kib * 1024;
                break;
            }
        }
        std::fclose(f);
    }
    if (avail == 0) return n;
    uint64_t fit = avail / 2 / per_worker;
    if (fit < 1) fit = 1;
    return fit < static_cast<uint64_t>(n) ? static_cast<int>(fit) : n;
}

void ulvar_set_threads(int n) { threads_chosen.store(n < 0 ? 0 : n); }
int ulvar_threads() { return threads_chosen.load(); }
int ulvar_threads_total() { return ulvar_threads_resolve(threads_chosen.load()); }

int ulvar_threads_claim(int want) {
    if (want <= 0) return 0;
    // The thread that runs the run is the budget's first, never claimed.
    const int extra = ulvar_threads_total() - 1;
    int used = threads_claimed.load();
    for (;;) {
        const int got = std::min(want, std::max(extra - used, 0));
        if (got == 0) return 0;
        if (threads_claimed.compare_exchange_weak(used, used + got)) return got;
    }
}

void ulvar_threads_release(int n) {
    if (n > 0) threads_claimed.fetch_sub(n);
}

ulvar_workers::ulvar_workers(int threads) {
    if (threads < 1) threads = 1;
    if (threads > ULVAR_MAX_THREADS) threads = ULVAR_MAX_THREADS;
    try {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { run(i); });
    } catch (const std::system_error&) {
        // Fewer threads than asked: the ones started do the work.
    }
    size_ = threads_.empty() ? 1 : static_cast<int>(threads_.size());
}

ulvar_workers::~ulvar_workers() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

uint64_t ulvar_workers::submit(std::function<void(int)> job) {
    if (threads_.empty()) {
        job(0);
        std::lock_guard<std::mutex> lock(mu_);
        done_.push_back(1);
        return next_ticket_++;
    }
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ticket = next_ticket_++;
        done_.push_back(0);
        queue_.emplace_back(ticket, std::move(job));
    }
    work_cv_.notify_one();
    return ticket;
}

void ulvar_workers::wait(uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return ticket >= done_.size() || done_[ticket] != 0; });
}

void ulvar_workers::wait_helping(uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mu_);
    while (ticket < done_.size() && done_[ticket] == 0) {
        if (queue_.empty()) {
            done_cv_.wait(lock);
            continue;
        }
        auto [t, job] = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job(size_);
        lock.lock();
        done_[t] = 1;
        done_cv_.notify_all();
    }
}

void ulvar_workers::for_each(size_t count, const std::function<void(size_t, int)>& fn) {
    if (count == 0) return;
    std::mutex next_mu;
    size_t next = 0;
    auto take = [&](int worker) {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> lock(next_mu);
                if (next >= count) return;
                i = next++;
            }
            fn(i, worker);
        }
    };
    const size_t jobs = count < static_cast<size_t>(size_) ? count : static_cast<size_t>(size_);
    std::vector<uint64_t> tickets;
    for (size_t j = 0; j < jobs; ++j) tickets.push_back(submit(take));
    // The caller takes a share too, as the thread of the budget it is.
    for (uint64_t t : tickets) wait_helping(t);
}

void ulvar_workers::run(int worker) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left to run
        auto [ticket, job] = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job(worker);
        lock.lock();
        done_[ticket] = 1;
        done_cv_.notify_all();
    }
}
