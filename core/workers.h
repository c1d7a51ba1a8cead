// SPDX-License-Identifier: BSD-2-Clause
// A small set of worker threads for work whose pieces are independent:
// the entries of an archive (each its own lzip member, checksums and BCH
// blocks), or the trials of one search.  Results never depend on which
// thread ran a piece or when it finished: callers collect them in the order
// they were submitted, which is the archive's order.
//
// Conventions: nothing here prints, throws across the interface or ends the
// process; a pool whose threads cannot be started runs every job on the
// submitting thread, so callers need no second path.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Most workers a pool starts, whatever was asked.
constexpr int ULVAR_MAX_THREADS = 256;

// The worker count for a request: n itself for 1..ULVAR_MAX_THREADS (larger
// requests are capped); for 0, the number of CPUs the process may run on
// (its affinity mask, lowered to a cgroup CPU quota where one is set), read
// once per process.
int ulvar_threads_resolve(int n);
// Whole CPUs a cgroup CPU quota grants, rounded up: quota and period as the
// cgroup files give them (v2 cpu.max's two fields, v1 cpu.cfs_quota_us and
// cpu.cfs_period_us).  0 when they set no limit ("max", -1) or do not parse.
int ulvar_threads_quota_parse(const char* quota, const char* period);
// Reads a thread count as given to -T / --threads= or in ULVAR_THREADS:
// decimal digits only, 0 meaning every usable CPU.  -1 when the text is
// empty, not a number or beyond 4096.
int ulvar_threads_parse(const char* text);
// The worker count the environment asks for: ULVAR_THREADS when set,
// non-empty and valid, else 0 (every usable CPU).  *bad is set when it is set to
// something that is not a valid count.
int ulvar_threads_from_env(bool* bad);

// n lowered so that n workers needing per_worker bytes each stay within
// half of the memory the system reports available (at least 1; n itself
// when the system does not say).
int ulvar_threads_fit_memory(int n, uint64_t per_worker);

// The run's thread budget.  -T N (or ULVAR_THREADS) sets it once for the
// run: N threads in all, the thread that started the run included; 0 until
// set means one per usable CPU (ulvar_threads_resolve(0)).  Every extra thread a run starts (pool
// workers, a stage of a pipeline) is claimed from it first, so stages
// nested in other stages, or started beside a pool, never add up to more
// than N.  A claim that gets nothing leaves the work on the claiming
// thread, which every user handles already, so the budget changes how fast
// a run goes, never what it produces.
//
// ulvar_set_threads sets the count asked for (0: every usable CPU); ulvar_threads
// returns it as set, ulvar_threads_total the count it resolves to.
void ulvar_set_threads(int n);
int ulvar_threads();
int ulvar_threads_total();
// Claims up to want extra threads (beyond the one running) from the budget
// and returns how many it got, 0 when the budget is spent.  Never blocks.
int ulvar_threads_claim(int want);
// Gives back n threads claimed before.
void ulvar_threads_release(int n);
// Extra threads claimed from the run's budget, given back when it goes.
class ulvar_thread_claim {
public:
    explicit ulvar_thread_claim(int want) : n_(ulvar_threads_claim(want)) {}
    ~ulvar_thread_claim() { ulvar_threads_release(n_); }
    ulvar_thread_claim(const ulvar_thread_claim&) = delete;
    ulvar_thread_claim& operator=(const ulvar_thread_claim&) = delete;
    int count() const { return n_; }

private:
    int n_;
};

class ulvar_workers {
public:
    // Starts `threads` workers (at least one).
    explicit ulvar_workers(int threads);
    // Waits for every submitted job, then stops the workers.
    ~ulvar_workers();
    ulvar_workers(const ulvar_workers&) = delete;
    ulvar_workers& operator=(const ulvar_workers&) = delete;

    // Number of workers; worker indices run from 0 to size() - 1.
    int size() const { return size_; }
    // Whether jobs run on threads of their own; false when none could be
    // started and every job runs inside submit().
    bool threaded() const { return !threads_.empty(); }

    // Queues job, which runs once on some worker as job(worker index).  The
    // result is a ticket, counting submissions from 0.  A job must not
    // throw.
    uint64_t submit(std::function<void(int worker)> job);
    // As submit, for work nested inside an item another thread may be
    // waiting for (the members of a big entry): a thread in help_until runs
    // such jobs too, and no others.
    uint64_t submit_nested(std::function<void(int worker)> job);
    // Returns once the job with that ticket has run.
    void wait(uint64_t ticket);
    // As wait, but while the job has not run, the calling thread runs queued
    // jobs itself (the oldest first, which is the ticket's own when it is
    // still queued), as worker size(): a consumer that would only sleep
    // works instead, so a pool of N - 1 workers and its consumer keep N
    // threads busy.  Callers keeping scratch by worker index need size() + 1
    // of them.
    void wait_helping(uint64_t ticket);
    // As submit, but only when a worker is idle to take the job at once
    // (with every job queued before it): for a stage whose producer would
    // wait for ever on a job left in the queue behind busy workers.  False,
    // and nothing queued, when none is idle.
    [[nodiscard]] bool submit_to_idle(std::function<void(int worker)> job, uint64_t* ticket);
    // Returns once done() holds, running queued nested jobs meanwhile (as
    // worker size(), the oldest first): a thread that waits for an item
    // whose work is spread over the pool does a share of it instead of
    // sleeping.  done() is asked under the pool's lock and must only read;
    // whoever makes it true calls poke() afterwards.
    void help_until(const std::function<bool()>& done);
    // Makes the threads in help_until ask done() again.
    void poke();
    // Runs fn(i, worker) for every i in [0, count), spread over the workers
    // and the calling thread (which runs as worker size(), as in
    // wait_helping), and returns when all have run.  Which worker takes which i varies from
    // run to run; callers that need a fixed outcome combine results by i.
    void for_each(size_t count, const std::function<void(size_t i, int worker)>& fn);

private:
    void run(int worker);

    int size_ = 1;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    struct queued {
        uint64_t ticket;
        bool nested;
        std::function<void(int)> job;
    };
    uint64_t enqueue(std::function<void(int)> job, bool nested);
    void run_job(std::unique_lock<std::mutex>& lock, queued& q, int worker);
    std::deque<queued> queue_;
    int helpers_ = 0;  // threads waiting in help_until
    size_t busy_ = 0;  // workers running a job
    std::vector<uint8_t> done_;  // by ticket: 1 once run
    uint64_t next_ticket_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
