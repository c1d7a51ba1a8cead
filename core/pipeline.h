// SPDX-License-Identifier: BSD-2-Clause
// The hand-offs between the threads of a run, written once.
//
// A run moves data through a few shapes of hand-off only:
//   - an ordered window: items (entries, search pieces) worked on the pool
//     in any order and taken back strictly in item order, with the items in
//     flight bounded by a count (the slots the caller keeps results in) and
//     by the bytes they hold, so one slow item at the head cannot make
//     memory grow behind it;
//   - an ordered queue: the same for a producer that learns its items one
//     at a time (a walk through an archive) and bounds them itself;
//   - a single-producer/single-consumer ring: a bounded line of buffers
//     between two stages (a reader and a hasher, a decompressor and a
//     writer), blocking both ways, ended by the producer's close or by an
//     abort from either side;
//   - a stage: one extra thread for one side of a ring.
// Every thread any of them starts is claimed from the run's thread budget
// (core/workers.h), so -T N is N threads in all.  When the budget or the
// system gives no thread, the same work runs on the calling thread, in the
// same order: results never depend on how many threads ran them.
//
// Conventions: nothing here prints, throws across the interface or ends the
// process; a work or take callback must not throw either.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/workers.h"

// Workers for one piece of work, claimed from the run's budget: want
// threads in all, the calling thread counted as one of them (it helps while
// it waits, see ulvar_workers::wait_helping), so up to want - 1 workers.
// get() is nullptr when none could be had; the caller then runs everything
// itself.  The claim is given back when this goes.
class ulvar_pool_claim {
public:
    explicit ulvar_pool_claim(int want);
    ulvar_pool_claim(const ulvar_pool_claim&) = delete;
    ulvar_pool_claim& operator=(const ulvar_pool_claim&) = delete;
    ulvar_workers* get() { return pool_.get(); }
    // Threads working in all: the workers and the calling thread.
    int threads() const { return pool_ ? pool_->size() + 1 : 1; }

private:
    ulvar_thread_claim claim_;  // declared first: given back after the pool stopped
    std::unique_ptr<ulvar_workers> pool_;
};

// A pool lent to the work running on this thread.  A stage that holds the
// run's budget in a pool of its own (the decode queue of -t and -d) lends
// it while one of its items runs; work nested in that item (the members of
// a big entry) then shares those workers, which would otherwise sit idle
// behind it, instead of claiming from a budget already spent.  Nested work
// must share the pool through run_claiming, whose jobs never wait on
// another window's.  The previous lender is restored when this goes.
class ulvar_pool_lend {
public:
    explicit ulvar_pool_lend(ulvar_workers* pool);
    ~ulvar_pool_lend();
    ulvar_pool_lend(const ulvar_pool_lend&) = delete;
    ulvar_pool_lend& operator=(const ulvar_pool_lend&) = delete;

private:
    ulvar_workers* before_;
};
// The pool lent to this thread, nullptr when none (or none threaded).
ulvar_workers* ulvar_pool_lent();

// Items 0 .. n - 1 worked on a pool and taken back in order.
//
// Item i is admitted once it is fewer than `window` items past the head
// (the oldest item not yet taken) and, with a byte budget, once the costs
// of the admitted items from the head to i inclusive stay within it; the
// head itself is always admitted, so an item costing more than the budget
// still runs, alone.  An admitted item's work(i, slot) runs on some worker
// (or on the taking thread while it waits), in slot i % window (slot 0
// without a pool, below), so a caller keeps one result record per slot; take(i, slot) runs on the
// calling thread for i = 0, 1, 2, ... in order, each after its work.  A
// slot is reused only after its item was taken.  take returning false ends
// the run: nothing more is admitted or taken, admitted items not started
// are skipped, those started are finished and dropped.  run() returns once
// no work of it is running or queued, so nothing touches a slot afterwards.
//
// Without a threaded pool each item is worked then taken on the calling
// thread, all in slot 0 (one result record, kept warm in the cache, as a
// serial loop would keep it).  As long as work(i, slot) depends only on i, what take sees is
// the same for every pool and thread count.
class ulvar_ordered_window {
public:
    using cost_fn = std::function<uint64_t(uint64_t item)>;
    using work_fn = std::function<void(uint64_t item, size_t slot)>;
    using take_fn = std::function<bool(uint64_t item, size_t slot)>;

    // pool may be nullptr; window is at least 1; byte_budget 0 means no
    // bound but the count.
    ulvar_ordered_window(ulvar_workers* pool, size_t window, uint64_t byte_budget);
    ulvar_ordered_window(const ulvar_ordered_window&) = delete;
    ulvar_ordered_window& operator=(const ulvar_ordered_window&) = delete;

    size_t window() const { return window_; }
    // Whether the taking thread runs queued work while it waits for the
    // head (the default).  A taker with serial work of its own per item (a
    // digest over every item in order) keeps up better without: a work
    // item it picked up would hold the head back by a whole item's time.
    void set_taker_helps(bool helps) { taker_helps_ = helps; }

    // Runs the items as above; cost may be empty (every item costs 0).
    // Returns the number of items taken.  One run at a time.
    uint64_t run(uint64_t n, const cost_fn& cost, const work_fn& work, const take_fn& take);

    // As run(), with the work handed out the other way round: instead of a
    // pool job per item, up to `jobs` long jobs (no more than the pool has
    // workers) claim the next admitted item themselves, work it and go on,
    // so the taking thread hands nothing out per item and is woken only
    // when the item it waits for is done.  For many small items (the files
    // of a tree, the pieces of one big file) a job per item costs the taker
    // a lock and a wake-up each, about as much as the item.
    //
    // A job that finds nothing admitted returns rather than waiting for the
    // taker, so windows sharing one pool (one run inside another's take)
    // never wait on each other's jobs; the taker starts jobs again once a
    // stretch of a quarter window is admitted (at once when the budget or
    // the end of the items is what stops them).  The head nobody claimed is
    // worked by the taker; with help, so is any admitted item while the
    // head is worked elsewhere (the taker is then one of the run's threads,
    // as with run()), or only those may_help allows when it is given (a
    // taker that also writes keeps off the long ones, which would hold it
    // up long after the head is done).  Without help the taker only waits,
    // which suits a taker that has work of its own on every item.
    //
    // With a byte budget, cost is asked for every item before the run
    // starts (n must be a count then); without one, n may be UINT64_MAX
    // for items that end when take says so.  Bounds, slots, order, the
    // serial path without a pool, stop and abort are those of run(), except
    // that a claimed item is always worked to its end.
    uint64_t run_claiming(uint64_t n, const cost_fn& cost, const work_fn& work, const take_fn& take,
                          int jobs, bool help, const std::function<bool(uint64_t item)>& may_help = nullptr);

    // Ends the current run from any thread (a work item that failed, a
    // signal): no item is admitted or taken after it is seen, items not
    // started are skipped, and run() returns once the started ones ended.
    void abort();

private:
    uint64_t run_serial(uint64_t n, const work_fn& work, const take_fn& take);

    ulvar_workers* pool_;
    const size_t window_;
    const uint64_t budget_;
    std::atomic<bool> stop_{false};
    bool taker_helps_ = true;
};

// Items published one at a time by a producer thread, worked on a pool by
// long jobs that claim them in order, and waited for by the producer in
// order: the ordered window for a producer that learns its items as it
// goes (a walk through an archive) and bounds them itself.
//
// The producer fills its record for item published() (in slot item %
// capacity), then publish()es it; work(item, slot) runs once for it, on a
// worker or on the producer.  wait(item) returns once that item was
// worked; while it waits the producer works published items itself, the
// oldest first, so with N - 1 workers N threads are busy: every item up to
// the one it waits for, and those after it that may_help allows (all when
// it is empty; a producer that also reads and finishes items keeps off the
// long ones, which would hold it up long after the item it waits for).
// With nothing left it may take up, while it waits for an item may_help
// keeps it off, it runs the pool's nested jobs (ulvar_workers::
// submit_nested: a big entry's members) until the item is done: work
// spread out from inside the very item it waits for.  The
// producer publishes item i only after it waited for item i - capacity, so a slot
// is reused only once its item is done with.
//
// Jobs: up to `jobs` long jobs (no more than the pool has workers) claim
// published items and return when none is left, never waiting for the
// producer.  publish(start) with start true starts one (when fewer than
// `jobs` run and something is left to claim): the producer says when
// enough waits to be worth a job (a batch of small items, or one big
// item), because a job started for every small item costs about what the
// item does.  Jobs already running take up every item as it is published.
//
// Without a threaded pool (or with jobs < 1) publish() works the item
// at once, on the producer, in slot item % capacity.  As long as work
// depends only on the item's own record, what the producer sees after
// wait() is the same for every thread count.  The destructor stops the
// claiming and waits for the jobs; items published and not waited for
// may be left unworked then.
class ulvar_ordered_queue {
public:
    using work_fn = std::function<void(uint64_t item, size_t slot)>;

    using may_help_fn = std::function<bool(uint64_t item)>;

    ulvar_ordered_queue(ulvar_workers* pool, size_t capacity, int jobs, work_fn work,
                        may_help_fn may_help = nullptr);
    ~ulvar_ordered_queue();
    ulvar_ordered_queue(const ulvar_ordered_queue&) = delete;
    ulvar_ordered_queue& operator=(const ulvar_ordered_queue&) = delete;

    size_t capacity() const { return capacity_; }
    // The number the next publish() gives its item.
    uint64_t published() const { return published_.load(); }
    size_t slot_of(uint64_t item) const { return size_t(item % capacity_); }

    void publish(bool start);
    void wait(uint64_t item);

private:
    static constexpr uint64_t none = UINT64_MAX;
    uint64_t claim();
    void work_one(uint64_t item);

    ulvar_workers* pool_;
    const size_t capacity_;
    const int jobs_;
    const work_fn work_;
    const may_help_fn may_help_;
    std::unique_ptr<std::atomic<uint64_t>[]> ready_;  // by slot: its item + 1 once worked
    std::atomic<uint64_t> published_{0}, next_{0}, waiting_for_{none};
    std::atomic<bool> waiting_in_pool_{false};  // the producer waits in the pool's help_until
    std::atomic<int> active_{0};
    std::atomic<bool> stop_{false};
    std::vector<uint64_t> tickets_;  // the producer's
};

// A bounded hand-off of T buffers from one producer thread to one consumer
// thread, in order.  The producer fills acquire()'s slot and publish()es
// it; the consumer reads front() and pop()s it, which frees the slot.
// Both wait when there is nothing to do: the producer while all capacity
// slots are published and not popped, the consumer while none is
// published.  close() (producer) lets the consumer take what is published,
// then front() returns nullptr; abort() (either side) makes every wait
// return nullptr at once, whatever is left.
//
// wake_after: a waiting consumer is woken only once that many slots are
// published (or on close or abort), because a wake-up per small buffer can
// cost the producer a good part of what it hands over.  It is capped at the
// capacity, so a producer that waits for room has always woken the
// consumer.
//
// The slots are built once, with T's default constructor, and reused: a
// stage that needs buffers sizes them through slot() before the threads
// start, or on first use.
template <class T>
class ulvar_spsc_ring {
public:
    explicit ulvar_spsc_ring(size_t capacity, size_t wake_after = 1)
        : slots_(capacity ? capacity : 1),
          wake_after_(wake_after < 1 ? 1 : wake_after > slots_.size() ? slots_.size() : wake_after) {}
    ulvar_spsc_ring(const ulvar_spsc_ring&) = delete;
    ulvar_spsc_ring& operator=(const ulvar_spsc_ring&) = delete;

    size_t capacity() const { return slots_.size(); }
    // Slot i, for setting buffers up while no thread uses the ring.
    T& slot(size_t i) { return slots_[i]; }

    // Producer: the next slot to fill, once it is free; nullptr once aborted.
    T* acquire() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!aborted_ && published_ - consumed_ >= slots_.size()) {
            room_waiting_ = true;
            room_cv_.wait(lock);
            room_waiting_ = false;
        }
        return aborted_ ? nullptr : &slots_[size_t(published_ % slots_.size())];
    }
    // Producer: hands the slot acquire() gave over to the consumer.
    void publish() {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++published_;
            wake = data_waiting_ && published_ - consumed_ >= wake_after_;
        }
        if (wake) data_cv_.notify_one();
    }
    // Producer: nothing more will be published.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closed_ = true;
        }
        data_cv_.notify_one();
    }

    // Consumer: the oldest published slot, once there is one; nullptr when
    // the ring is closed and empty, or aborted.
    T* front() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!aborted_ && !closed_ && consumed_ == published_) {
            data_waiting_ = true;
            data_cv_.wait(lock);
            data_waiting_ = false;
        }
        if (aborted_ || consumed_ == published_) return nullptr;
        return &slots_[size_t(consumed_ % slots_.size())];
    }
    // Consumer: done with front()'s slot, which the producer may fill again.
    void pop() {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++consumed_;
            wake = room_waiting_;
        }
        if (wake) room_cv_.notify_one();
    }

    // Producer: returns once the consumer popped every published slot
    // (their buffers are the producer's again); false once aborted.
    bool drain() {
        std::unique_lock<std::mutex> lock(mu_);
        // A consumer still waiting for wake_after slots is woken for fewer.
        if (data_waiting_ && consumed_ < published_) data_cv_.notify_one();
        while (!aborted_ && consumed_ < published_) {
            room_waiting_ = true;
            room_cv_.wait(lock);
            room_waiting_ = false;
        }
        return !aborted_;
    }

    // Either side: both sides stop waiting and get nullptr from now on.
    void abort() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            aborted_ = true;
        }
        data_cv_.notify_all();
        room_cv_.notify_all();
    }
    bool aborted() {
        std::lock_guard<std::mutex> lock(mu_);
        return aborted_;
    }

private:
    std::vector<T> slots_;
    const size_t wake_after_;
    std::mutex mu_;
    std::condition_variable data_cv_, room_cv_;
    uint64_t published_ = 0, consumed_ = 0;
    bool closed_ = false, aborted_ = false, data_waiting_ = false, room_waiting_ = false;
};

// One side of a hand-off run on a thread of its own, claimed from the
// run's budget, or, when the budget is spent, on an idle worker of the
// pool lent to this thread (the decode queue of -t and -d holds the whole
// budget, and while it decodes one big entry its other workers have
// nothing to do).  A lent worker is taken only when it is idle at once,
// never queued behind busy ones, whose wait would stall the hand-off.
// start() is false when neither could be had; fn did not run then, and
// the caller does its work itself.  join() (or the destructor) waits for fn
// and gives the thread back.
class ulvar_stage {
public:
    ulvar_stage() = default;
    ~ulvar_stage() { join(); }
    ulvar_stage(const ulvar_stage&) = delete;
    ulvar_stage& operator=(const ulvar_stage&) = delete;

    [[nodiscard]] bool start(std::function<void()> fn);
    void join();
    bool running() const { return thread_.joinable() || lent_; }

private:
    std::thread thread_;
    ulvar_workers* lent_ = nullptr;  // the lent pool fn runs on, as ticket_
    uint64_t ticket_ = 0;
};
