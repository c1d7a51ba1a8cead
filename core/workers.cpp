// SPDX-License-Identifier: BSD-2-Clause
// Worker threads.  One mutex guards the queue and the done flags; jobs run
// outside it.  A ticket's done flag is one byte, so a pool that runs
// millions of small jobs (one per archive entry) keeps a few MiB at most.

#include "core/workers.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace {

std::atomic<int> threads_chosen{0};
// Extra threads claimed from the budget and not given back.
std::atomic<int> threads_claimed{0};

}  // namespace

int ulvar_threads_quota_parse(const char* quota, const char* period) {
    // "max" (cgroup v2) or a negative quota (v1, "-1") is no limit; a
    // period missing, zero or unreadable leaves the count to the mask.
    if (!quota || !period) return 0;
    char* end = nullptr;
    const long long q = std::strtoll(quota, &end, 10);
    if (end == quota || q <= 0) return 0;
    const long long p = std::strtoll(period, &end, 10);
    if (end == period || p <= 0) return 0;
    // A quota of 1.5 periods lets 2 threads run part of the time each:
    // rounded up, so a fractional CPU is not left idle.
    const long long cores = (q + p - 1) / p;
    return cores < ULVAR_MAX_THREADS ? static_cast<int>(cores) : ULVAR_MAX_THREADS;
}

namespace {

std::string first_line(const std::string& path) {
    std::string line;
    if (FILE* f = std::fopen(path.c_str(), "re")) {
        char buf[256];
        if (std::fgets(buf, sizeof buf, f)) line = buf;
        std::fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

// The smallest CPU quota set on the process's cgroup or any cgroup above
// it (a limit on a parent binds its children), in whole CPUs; 0 for none.
// cgroup v2 keeps "quota period" in cpu.max; v1 keeps the two in
// cpu.cfs_quota_us and cpu.cfs_period_us of the cpu controller's tree.
int cgroup_quota_cpus() {
    FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (!f) return 0;
    std::string v2_path, v1_root, v1_path;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        std::string l = line;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        const size_t a = l.find(':'), b = a == std::string::npos ? a : l.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = l.substr(a + 1, b - a - 1), path = l.substr(b + 1);
        if (l.compare(0, a, "0") == 0 && controllers.empty()) {
            v2_path = path;
            continue;
        }
        // "cpu" alone or among others ("cpu,cpuacct"), mounted under that name.
        const std::string list = "," + controllers + ",";
        if (list.find(",cpu,") != std::string::npos) {
            v1_root = "/sys/fs/cgroup/" + controllers;
            v1_path = path;
        }
    }
    std::fclose(f);
    int best = 0;
    auto take = [&](int cpus) {
        if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
    };
    auto walk_up = [](std::string path, auto&& visit) {
        for (;;) {
            visit(path);
            if (path.empty() || path == "/") return;
            const size_t slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    };
    if (!v2_path.empty())
        walk_up(v2_path, [&](const std::string& dir) {
            const std::string text = first_line("/sys/fs/cgroup" + (dir == "/" ? "" : dir) + "/cpu.max");
            const size_t space = text.find(' ');
            if (space == std::string::npos) return;
            take(ulvar_threads_quota_parse(text.substr(0, space).c_str(), text.substr(space + 1).c_str()));
        });
    if (!v1_path.empty())
        walk_up(v1_path, [&](const std::string& dir) {
            const std::string base = v1_root + (dir == "/" ? "" : dir);
            const std::string q = first_line(base + "/cpu.cfs_quota_us"), p = first_line(base + "/cpu.cfs_period_us");
            if (!q.empty() && !p.empty()) take(ulvar_threads_quota_parse(q.c_str(), p.c_str()));
        });
    return best;
}

// The CPUs this process may run on: its affinity mask (set by taskset, a
// cpuset cgroup or a container runtime), no more than a CPU quota allows.
// The online count is only the fallback when the mask cannot be read: a
// worker beyond the usable CPUs only waits for one, and holds its memory
// meanwhile.
int usable_cpus() {
    int cpus = 0;
    // The mask may be wider than cpu_set_t on machines of many CPUs: grown
    // until the kernel accepts it.
    for (int bits = 1024; bits <= (1 << 20) && cpus == 0; bits *= 2) {
        cpu_set_t* set = CPU_ALLOC(bits);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(bits);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0)
            cpus = CPU_COUNT_S(size, set);
        else if (errno != EINVAL)
            bits = 1 << 20;  // not a matter of size: give up on the mask
        CPU_FREE(set);
    }
    if (cpus <= 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<int>(online < ULVAR_MAX_THREADS ? online : ULVAR_MAX_THREADS) : 1;
    }
    const int quota = cgroup_quota_cpus();
    if (quota > 0 && quota < cpus) cpus = quota;
    return cpus < ULVAR_MAX_THREADS ? cpus : ULVAR_MAX_THREADS;
}

}  // namespace

int ulvar_threads_resolve(int n) {
    if (n <= 0) {
        // Asked once per process: the mask and the quota are read from files
        // and system calls, and every pool and claim of a run resolves the
        // count.  Kept with the pid that read it, so a forked child (which
        // may be given a mask of its own) reads its own.
        static std::atomic<long> cached{0};  // pid << 16 | count, 0 for none
        const long pid = static_cast<long>(getpid());
        long c = cached.load(std::memory_order_relaxed);
        if (c == 0 || (c >> 16) != pid) {
            c = pid << 16 | usable_cpus();
            cached.store(c, std::memory_order_relaxed);
        }
        n = static_cast<int>(c & 0xffff);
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

uint64_t ulvar_workers::enqueue(std::function<void(int)> job, bool nested) {
    if (threads_.empty()) {
        job(0);
        std::lock_guard<std::mutex> lock(mu_);
        done_.push_back(1);
        return next_ticket_++;
    }
    uint64_t ticket;
    bool helpers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ticket = next_ticket_++;
        done_.push_back(0);
        queue_.push_back(queued{ticket, nested, std::move(job)});
        helpers = nested && helpers_ > 0;
    }
    work_cv_.notify_one();
    if (helpers) done_cv_.notify_all();
    return ticket;
}

uint64_t ulvar_workers::submit(std::function<void(int)> job) { return enqueue(std::move(job), false); }

bool ulvar_workers::submit_to_idle(std::function<void(int)> job, uint64_t* ticket) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Workers not running a job take the queue from its front, one
        // job each (also one still starting up): one more of them than
        // jobs queued takes this one too.
        if (threads_.empty() || threads_.size() - busy_ <= queue_.size()) return false;
        *ticket = next_ticket_++;
        done_.push_back(0);
        queue_.push_back(queued{*ticket, false, std::move(job)});
    }
    work_cv_.notify_one();
    return true;
}
uint64_t ulvar_workers::submit_nested(std::function<void(int)> job) { return enqueue(std::move(job), true); }

// Runs a job taken off the queue (lock held on entry and exit).
void ulvar_workers::run_job(std::unique_lock<std::mutex>& lock, queued& q, int worker) {
    lock.unlock();
    q.job(worker);
    q.job = nullptr;  // what the job holds goes before its ticket is told done
    lock.lock();
    done_[q.ticket] = 1;
    done_cv_.notify_all();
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
        queued q = std::move(queue_.front());
        queue_.pop_front();
        run_job(lock, q, size_);
    }
}

void ulvar_workers::help_until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done()) {
        auto it = std::find_if(queue_.begin(), queue_.end(), [](const queued& q) { return q.nested; });
        if (it == queue_.end()) {
            ++helpers_;
            done_cv_.wait(lock);
            --helpers_;
            continue;
        }
        queued q = std::move(*it);
        queue_.erase(it);
        run_job(lock, q, size_);
    }
}

void ulvar_workers::poke() {
    std::lock_guard<std::mutex> lock(mu_);
    if (helpers_ > 0) done_cv_.notify_all();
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
        queued q = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        run_job(lock, q, worker);
        --busy_;
    }
}
