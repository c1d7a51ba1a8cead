// SPDX-License-Identifier: BSD-2-Clause
// The ordered window, the ordered queue and the stage thread; the ring is
// all in the header.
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

namespace {
thread_local ulvar_workers* pool_lent_here = nullptr;
}

ulvar_pool_lend::ulvar_pool_lend(ulvar_workers* pool) : before_(pool_lent_here) {
    pool_lent_here = pool && pool->threaded() ? pool : nullptr;
}
ulvar_pool_lend::~ulvar_pool_lend() { pool_lent_here = before_; }
ulvar_workers* ulvar_pool_lent() { return pool_lent_here; }

ulvar_ordered_window::ulvar_ordered_window(ulvar_workers* pool, size_t window, uint64_t byte_budget)
    : pool_(pool && pool->threaded() ? pool : nullptr), window_(std::max<size_t>(window, 1)),
      budget_(byte_budget) {}

void ulvar_ordered_window::abort() { stop_.store(true); }

uint64_t ulvar_ordered_window::run_serial(uint64_t n, const work_fn& work, const take_fn& take) {
    for (uint64_t i = 0; i < n; i++) {
        if (stop_.load()) return i;
        work(i, 0);
        if (stop_.load()) return i;
        if (!take(i, 0)) return i + 1;
    }
    return n;
}

uint64_t ulvar_ordered_window::run(uint64_t n, const cost_fn& cost, const work_fn& work,
                                   const take_fn& take) {
    stop_.store(false);
    const uint64_t w = window_;
    if (!pool_) return run_serial(n, work, take);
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

// The claiming run keeps its shared state in atomics: `next` (the first
// item nobody claimed) moves by compare-and-swap, only to an item admitted
// against the head the claimer saw; `head` (items taken) moves on the
// taking thread after each take, which is what frees a slot.  Admission
// only grows as the head moves, so an item admitted once stays admitted.
// A slot's `ready` is its item's number plus one once worked; the taker
// waits on it with the same handshake as the entry writer had (announce
// the wait, look again, sleep), so a worker wakes it only when it waits.
uint64_t ulvar_ordered_window::run_claiming(uint64_t n, const cost_fn& cost, const work_fn& work,
                                            const take_fn& take, int jobs, bool help,
                                            const std::function<bool(uint64_t item)>& may_help) {
    stop_.store(false);
    if (pool_) jobs = std::min(jobs, pool_->size());
    if (!pool_ || jobs < 1) return run_serial(n, work, take);
    const uint64_t w = window_;
    constexpr uint64_t none = UINT64_MAX;
    // Bytes of the items before i, for the budget.
    std::vector<uint64_t> before;
    if (budget_ != 0 && cost) {
        before.resize(size_t(n) + 1, 0);
        for (uint64_t i = 0; i < n; i++) before[size_t(i) + 1] = before[size_t(i)] + cost(i);
    }
    std::unique_ptr<std::atomic<uint64_t>[]> ready(new std::atomic<uint64_t>[window_]);
    for (size_t j = 0; j < window_; j++) ready[j].store(0);
    std::atomic<uint64_t> next{0}, head{0}, waiting_for{none};
    std::atomic<int> active{0};

    auto admitted = [&](uint64_t i, uint64_t h) {
        if (i >= n || i >= h + w) return false;
        return i == h || before.empty() || before[size_t(i) + 1] - before[size_t(h)] <= budget_;
    };
    // The next admitted item, claimed; none when there is none, or when
    // `only` refuses it.
    auto claim = [&](const std::function<bool(uint64_t)>* only = nullptr) -> uint64_t {
        uint64_t i = next.load();
        for (;;) {
            if (stop_.load() || !admitted(i, head.load())) return none;
            if (only && *only && !(*only)(i)) return none;
            if (next.compare_exchange_weak(i, i + 1)) return i;
        }
    };
    auto work_one = [&](uint64_t i) {
        std::atomic<uint64_t>& r = ready[size_t(i % w)];
        work(i, size_t(i % w));
        r.store(i + 1);
        if (waiting_for.load() == i) r.notify_one();
    };
    std::vector<uint64_t> tickets;
    const uint64_t stretch = std::max<uint64_t>(1, w / 4);
    // Starts jobs up to `jobs` once enough is admitted that they will not
    // return at once: one job for each admitted item nobody claimed, as
    // many as are idle.  Counting only up to a stretch started one job in
    // a small window (a big entry's members: workers + 2), so the members
    // ran on one thread until the takes had started the others, one per
    // take, and a job that waited on a later member waited for nothing.
    auto start_jobs = [&](uint64_t h) {
        const int idle = jobs - active.load();
        if (idle <= 0) return;
        const uint64_t from = next.load();
        const uint64_t want = std::max<uint64_t>(stretch, uint64_t(idle));
        uint64_t ahead = 0;
        while (ahead < want && admitted(from + ahead, h)) ahead++;
        if (ahead == 0) return;
        // Short of a stretch only because the window is full: wait for more.
        if (ahead < stretch && from + ahead == h + w && from + ahead < n) return;
        const int k = int(std::min<uint64_t>(uint64_t(idle), ahead));
        for (int j = 0; j < k; j++) {
            active.fetch_add(1);
            tickets.push_back(pool_->submit([&](int) {
                for (uint64_t i; (i = claim()) != none;) work_one(i);
                active.fetch_sub(1);
            }));
        }
    };

    uint64_t taken = 0;
    for (uint64_t h = 0; h < n && !stop_.load(); h++) {
        start_jobs(h);
        const size_t slot = size_t(h % w);
        bool have = true;
        while (ready[slot].load() != h + 1) {
            const uint64_t i = next.load() == h ? claim() : help ? claim(&may_help) : none;
            if (i != none) {
                work_one(i);
                continue;
            }
            // Nobody claimed the head and it cannot be claimed: stopped.
            if (next.load() == h) {
                have = false;
                break;
            }
            waiting_for.store(h);
            const uint64_t v = ready[slot].load();
            if (v != h + 1) ready[slot].wait(v);
            waiting_for.store(none);
        }
        if (!have || stop_.load()) break;
        taken = h + 1;
        const bool more = take(h, slot);
        head.store(h + 1);
        if (!more) break;
    }
    // Nothing is claimed from now on; the jobs end with the item in hand.
    stop_.store(true);
    for (uint64_t t : tickets) pool_->wait_helping(t);
    return taken;
}

// The queue's counters: `published` moves on the producer only, after the
// item's record is filled; `next` (the first item nobody claimed) moves by
// compare-and-swap, never past `published`.  A slot's `ready` is its
// item's number plus one once worked, waited on with the same handshake as
// the claiming window's.
ulvar_ordered_queue::ulvar_ordered_queue(ulvar_workers* pool, size_t capacity, int jobs, work_fn work,
                                         may_help_fn may_help)
    : pool_(pool && pool->threaded() ? pool : nullptr), capacity_(std::max<size_t>(capacity, 1)),
      jobs_(pool_ ? std::min(jobs, pool_->size()) : 0), work_(std::move(work)),
      may_help_(std::move(may_help)), ready_(new std::atomic<uint64_t>[capacity_]) {
    for (size_t j = 0; j < capacity_; j++) ready_[j].store(0);
}

ulvar_ordered_queue::~ulvar_ordered_queue() {
    stop_.store(true);
    for (uint64_t t : tickets_) pool_->wait(t);
}

uint64_t ulvar_ordered_queue::claim() {
    uint64_t i = next_.load();
    for (;;) {
        if (stop_.load() || i >= published_.load()) return none;
        if (next_.compare_exchange_weak(i, i + 1)) return i;
    }
}

void ulvar_ordered_queue::work_one(uint64_t i) {
    std::atomic<uint64_t>& r = ready_[slot_of(i)];
    work_(i, slot_of(i));
    r.store(i + 1);
    if (waiting_for_.load() == i) {
        if (waiting_in_pool_.load())
            pool_->poke();
        else
            r.notify_one();
    }
}

void ulvar_ordered_queue::publish(bool start) {
    const uint64_t i = published_.load();
    if (!pool_ || jobs_ < 1) {
        published_.store(i + 1);
        next_.store(i + 1);
        work_one(i);
        return;
    }
    published_.store(i + 1);
    // One job per start: a start stands for a batch's worth of work, and
    // waking every idle worker for it left each with an item or two and a
    // wake-up per item again.
    if (!start || active_.load() >= jobs_ || next_.load() > i) return;
    active_.fetch_add(1);
    tickets_.push_back(pool_->submit([this](int) {
        for (uint64_t c; (c = claim()) != none;) work_one(c);
        active_.fetch_sub(1);
    }));
}

void ulvar_ordered_queue::wait(uint64_t item) {
    std::atomic<uint64_t>& r = ready_[slot_of(item)];
    while (r.load() != item + 1) {
        // Items up to the one waited for must be worked for it to be;
        // later ones only as may_help says.
        uint64_t c = next_.load();
        if (c < published_.load() && (c <= item || !may_help_ || may_help_(c))) {
            if (next_.compare_exchange_weak(c, c + 1)) work_one(c);
            continue;
        }
        // Nothing the producer may take up.  Waiting for a long item (one
        // may_help keeps it off), it works the nested jobs on the pool (a
        // big entry's members) until the item is done, which otherwise kept
        // one of the run's threads asleep for a whole big entry; a short
        // one it waits for on the item's own flag, which costs no lock on
        // the pool per item.  work_one wakes it either way.
        const bool nested = pool_ && may_help_ && !may_help_(item);
        waiting_in_pool_.store(nested);
        waiting_for_.store(item);
        const uint64_t v = r.load();
        if (v != item + 1) {
            if (nested)
                pool_->help_until([&] { return r.load() == item + 1; });
            else
                r.wait(v);
        }
        waiting_for_.store(none);
    }
}

bool ulvar_stage::start(std::function<void()> fn) {
    if (running()) return false;
    if (ulvar_threads_claim(1) != 1) {
        ulvar_workers* pool = ulvar_pool_lent();
        if (!pool || !pool->submit_to_idle([fn = std::move(fn)](int) { fn(); }, &ticket_)) return false;
        lent_ = pool;
        return true;
    }
    try {
        thread_ = std::thread(std::move(fn));
    } catch (const std::system_error&) {
        ulvar_threads_release(1);
        return false;
    }
    return true;
}

void ulvar_stage::join() {
    if (lent_) {
        lent_->wait(ticket_);
        lent_ = nullptr;
        return;
    }
    if (!thread_.joinable()) return;
    thread_.join();
    ulvar_threads_release(1);
}
