// SPDX-License-Identifier: BSD-2-Clause
// The run's hand-offs: the ordered window (and the queue a producer
// publishes into) keeps item order whatever order the work ends in, never admits past its count or byte budget, ends early
// and on abort without leaving work behind; the ring hands buffers over in
// order, waits both ways and ends on close and abort; the thread budget
// bounds every thread a pool or a stage claims.  The delays only shuffle
// completion order: no check depends on how long anything took.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/pipeline.h"
#include "core/workers.h"

namespace {

// The run's thread count for one test, put back after.
struct threads_scope {
    int prev;
    explicit threads_scope(int n) : prev(ulvar_threads()) { ulvar_set_threads(n); }
    ~threads_scope() { ulvar_set_threads(prev); }
};

void pause_us(unsigned us) {
    if (us) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// A pool of `threads` workers, or none for 0.
std::unique_ptr<ulvar_workers> pool_of(int threads) {
    return threads > 0 ? std::make_unique<ulvar_workers>(threads) : nullptr;
}

// The ways a window hands its work out: a pool job per item, or long jobs
// claiming items, with the taker helping or only waiting.  Every window
// property holds for each of them.
enum class hand_out { per_item, claiming, claiming_taker_waits };
const hand_out every_hand_out[] = {hand_out::per_item, hand_out::claiming, hand_out::claiming_taker_waits};
const char* name_of(hand_out h) {
    return h == hand_out::per_item ? " per item" : h == hand_out::claiming ? " claiming" : " claiming, taker waits";
}
uint64_t run_as(hand_out h, ulvar_ordered_window& win, uint64_t n, const ulvar_ordered_window::cost_fn& cost,
                const ulvar_ordered_window::work_fn& work, const ulvar_ordered_window::take_fn& take,
                int jobs = 1 << 20) {
    if (h == hand_out::per_item) return win.run(n, cost, work, take);
    return win.run_claiming(n, cost, work, take, jobs, h == hand_out::claiming);
}

// Later items of each window finish first: item i waits longer the
// earlier it is in its stretch of `window` items.
TEST(Pipeline, WindowTakesInOrderWhateverTheCompletionOrder) {
    struct row {
        int threads;
        size_t window;
    };
    const row rows[] = {{0, 4}, {1, 1}, {1, 5}, {3, 1}, {3, 4}, {8, 16}, {8, 3}};
    for (const hand_out how : every_hand_out)
    for (const row& r : rows) {
        SCOPED_TRACE("threads " + std::to_string(r.threads) + " window " + std::to_string(r.window) +
                     name_of(how));
        constexpr uint64_t n = 120;
        auto pool = pool_of(r.threads);
        ulvar_ordered_window win(pool.get(), r.window, 0);
        std::vector<uint64_t> slot_value(r.window, UINT64_MAX);
        std::vector<std::atomic<int>> worked(n);
        std::vector<uint64_t> seen;
        const uint64_t taken = run_as(how, win,
            n, nullptr,
            [&](uint64_t i, size_t slot) {
                pause_us(unsigned(r.window - 1 - i % r.window) * 40);
                slot_value[slot] = i * 3 + 1;
                worked[i].fetch_add(1);
            },
            [&](uint64_t i, size_t slot) {
                EXPECT_EQ(slot, r.threads ? i % r.window : 0);
                EXPECT_EQ(slot_value[slot], i * 3 + 1);
                seen.push_back(i);
                return true;
            });
        EXPECT_EQ(taken, n);
        ASSERT_EQ(seen.size(), n);
        for (uint64_t i = 0; i < n; i++) {
            EXPECT_EQ(seen[i], i);
            EXPECT_EQ(worked[i].load(), 1) << "item " << i;
        }
    }
}

// What the admitted items hold, as the items see it: bytes and items are
// counted from the start of an item's work to its take, which lies inside
// its admission, so neither may pass the window's bounds.  An item costing
// more than the whole budget runs, alone.
TEST(Pipeline, WindowKeepsTheByteBudgetAndTheCount) {
    struct row {
        int threads;
        size_t window;
        uint64_t budget;
        uint64_t huge_every;  // every so many items one costs more than the budget (0: none)
    };
    const row rows[] = {{4, 8, 1000, 0}, {4, 64, 700, 0}, {8, 32, 1500, 7}, {2, 3, 100, 0}, {6, 16, 300, 5}};
    for (const hand_out how : every_hand_out)
    for (const row& r : rows) {
        SCOPED_TRACE("threads " + std::to_string(r.threads) + " window " + std::to_string(r.window) +
                     " budget " + std::to_string(r.budget) + name_of(how));
        constexpr uint64_t n = 150;
        auto cost = [&](uint64_t i) -> uint64_t {
            if (r.huge_every && i % r.huge_every == 3) return r.budget * 2;
            return (i % 5) * (r.budget / 10) + 1;
        };
        auto pool = pool_of(r.threads);
        ulvar_ordered_window win(pool.get(), r.window, r.budget);
        std::atomic<uint64_t> bytes{0}, items{0};
        std::atomic<uint64_t> peak_items{0};
        std::atomic<int> over{0};
        const uint64_t taken = run_as(how, win,
            n, cost,
            [&](uint64_t i, size_t) {
                const uint64_t b = bytes.fetch_add(cost(i)) + cost(i);
                const uint64_t k = items.fetch_add(1) + 1;
                if (b > r.budget && k > 1) over.fetch_add(1);
                uint64_t p = peak_items.load();
                while (k > p && !peak_items.compare_exchange_weak(p, k)) {
                }
                pause_us(unsigned(i % 3) * 100);
            },
            [&](uint64_t i, size_t) {
                items.fetch_sub(1);
                bytes.fetch_sub(cost(i));
                return true;
            });
        EXPECT_EQ(taken, n);
        EXPECT_EQ(over.load(), 0) << "items ran together beyond the byte budget";
        EXPECT_LE(peak_items.load(), r.window);
    }
}

// take saying stop, or abort() from a worker's item: the run returns with
// no work running or queued (a stray job would still run on the pool,
// which outlives the run), nothing after the stop is taken, and nothing
// more than a window past the head was ever started.
TEST(Pipeline, WindowEndsEarlyAndOnAbort) {
    struct row {
        int threads;
        uint64_t stop_at;
        bool by_abort;  // the item's work aborts, rather than its take saying stop
    };
    const row rows[] = {{0, 0, false}, {0, 17, false},  {4, 0, false}, {4, 17, false},
                        {4, 99, false}, {0, 17, true}, {4, 0, true},  {4, 17, true}, {8, 60, true}};
    for (const hand_out how : every_hand_out)
    for (const row& r : rows) {
        SCOPED_TRACE("threads " + std::to_string(r.threads) + " stop at " + std::to_string(r.stop_at) +
                     (r.by_abort ? " by abort" : " by take") + name_of(how));
        constexpr uint64_t n = 100;
        constexpr size_t window = 6;
        std::atomic<int> running{0}, started{0};
        std::atomic<uint64_t> highest{0};
        uint64_t takes = 0, last = UINT64_MAX;
        uint64_t taken;
        {
            auto pool = pool_of(r.threads);
            ulvar_ordered_window win(pool.get(), window, 0);
            taken = run_as(how, win,
                n, nullptr,
                [&](uint64_t i, size_t) {
                    running.fetch_add(1);
                    started.fetch_add(1);
                    uint64_t h = highest.load();
                    while (i > h && !highest.compare_exchange_weak(h, i)) {
                    }
                    pause_us(unsigned(i % 4) * 50);
                    if (r.by_abort && i == r.stop_at) win.abort();
                    running.fetch_sub(1);
                },
                [&](uint64_t i, size_t) {
                    EXPECT_EQ(i, last + 1);
                    last = i;
                    ++takes;
                    return r.by_abort || i != r.stop_at;
                });
            EXPECT_EQ(running.load(), 0) << "work still running after run() returned";
            const int at_return = started.load();
            pool.reset();  // runs whatever the run left queued
            EXPECT_EQ(started.load(), at_return) << "work left queued after run() returned";
        }
        EXPECT_EQ(taken, takes);
        if (r.by_abort) {
            // The aborting item is never taken; the ones before it may be.
            EXPECT_LE(taken, r.stop_at);
            if (r.threads == 0) {
                EXPECT_EQ(taken, r.stop_at);
            }
        } else {
            EXPECT_EQ(taken, r.stop_at + 1);
        }
        EXPECT_LT(highest.load(), r.stop_at + window + 1);
    }
    // Admitted items not started when the run ends are skipped.  One worker
    // and the helping taker: whichever runs item 0 holds it until item 1,
    // on the other thread, has aborted, so items 2.. are all started after
    // the abort, whoever takes them.  (A taker that only waits would never
    // run item 1 here.)
    for (const hand_out how : {hand_out::per_item, hand_out::claiming}) {
        SCOPED_TRACE(name_of(how));
        ulvar_workers pool(1);
        ulvar_ordered_window win(&pool, 6, 0);
        std::atomic<bool> released{false};
        std::atomic<int> worked{0};
        const uint64_t taken = run_as(how, win,
            50, nullptr,
            [&](uint64_t i, size_t) {
                worked.fetch_add(1);
                if (i == 0) {
                    while (!released.load()) std::this_thread::yield();
                } else if (i == 1) {
                    win.abort();
                    released.store(true);
                }
            },
            [](uint64_t, size_t) { return true; });
        EXPECT_EQ(taken, 0u);
        EXPECT_EQ(worked.load(), 2);
    }
}

// A producer and a consumer with uneven delays on both sides: every value
// arrives once and in order, and the producer never refills a slot the
// consumer has not popped (it would overwrite a value not yet read).
TEST(Pipeline, RingHandsOverInOrderAndWaitsBothWays) {
    struct row {
        size_t capacity, wake_after;
        unsigned producer_us, consumer_us;
    };
    const row rows[] = {{1, 1, 0, 30}, {2, 1, 30, 0}, {4, 4, 0, 20}, {16, 4, 5, 5}, {3, 9, 20, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE("capacity " + std::to_string(r.capacity) + " wake after " + std::to_string(r.wake_after));
        constexpr uint64_t n = 300;
        ulvar_spsc_ring<std::vector<uint64_t>> ring(r.capacity, r.wake_after);
        std::atomic<uint64_t> popped{0};
        std::atomic<int> overfull{0};
        std::thread producer([&] {
            for (uint64_t i = 0; i < n; i++) {
                std::vector<uint64_t>* s = ring.acquire();
                if (!s) return;
                if (i - popped.load() >= r.capacity) overfull.fetch_add(1);
                s->assign(3, i);
                if (i % 7 == 0) pause_us(r.producer_us);
                ring.publish();
            }
            ring.close();
        });
        std::vector<uint64_t> got;
        while (std::vector<uint64_t>* s = ring.front()) {
            const std::vector<uint64_t> copy = *s;
            if (got.size() % 5 == 0) pause_us(r.consumer_us);
            // Still what it was: the producer did not write into it meanwhile.
            EXPECT_EQ(*s, copy);
            got.push_back(copy.at(0));
            EXPECT_EQ(copy, std::vector<uint64_t>(3, copy[0]));
            popped.fetch_add(1);  // before pop: the producer's check errs towards passing
            ring.pop();
        }
        producer.join();
        ASSERT_EQ(got.size(), n);
        for (uint64_t i = 0; i < n; i++) EXPECT_EQ(got[i], i);
        EXPECT_EQ(overfull.load(), 0);
    }
}

// close lets the consumer finish what was published; abort frees a side
// waiting on a full or an empty ring, whether it is already waiting or not.
TEST(Pipeline, RingEndsOnCloseAndAbort) {
    {
        ulvar_spsc_ring<int> ring(4);
        for (int v : {7, 8, 9}) {
            *ring.acquire() = v;
            ring.publish();
        }
        ring.close();
        std::vector<int> got;
        while (int* p = ring.front()) {
            got.push_back(*p);
            ring.pop();
        }
        EXPECT_EQ(got, (std::vector<int>{7, 8, 9}));
        EXPECT_EQ(ring.front(), nullptr);
    }
    for (const bool producer_side : {true, false}) {
        SCOPED_TRACE(producer_side ? "producer waits on a full ring" : "consumer waits on an empty ring");
        ulvar_spsc_ring<int> ring(2);
        if (producer_side) {
            for (int v = 0; v < 2; v++) {
                *ring.acquire() = v;
                ring.publish();
            }
        }
        std::atomic<bool> got_null{false};
        std::thread waiter([&] { got_null = producer_side ? ring.acquire() == nullptr : ring.front() == nullptr; });
        ring.abort();
        waiter.join();
        EXPECT_TRUE(got_null.load());
        EXPECT_TRUE(ring.aborted());
        // Published slots are not handed out after an abort either.
        EXPECT_EQ(ring.front(), nullptr);
        EXPECT_EQ(ring.acquire(), nullptr);
    }
}

// -T N is N threads in all: claims never pass N - 1 beside the running
// thread, a pool claimed beside a held claim gets what is left, a stage
// cannot start while the budget is spent, and a window's items that try
// to start a stage of their own run it on their own thread instead.
TEST(Pipeline, BudgetBoundsEveryThreadOfTheRun) {
    threads_scope scope(4);
    EXPECT_EQ(ulvar_threads_total(), 4);
    {
        ulvar_thread_claim a(2);
        EXPECT_EQ(a.count(), 2);
        ulvar_thread_claim b(5);
        EXPECT_EQ(b.count(), 1);
        ulvar_thread_claim c(1);
        EXPECT_EQ(c.count(), 0);
        ulvar_stage stage;
        EXPECT_FALSE(stage.start([] {}));
    }
    {
        ulvar_thread_claim held(1);
        ulvar_pool_claim pool(16);
        EXPECT_EQ(pool.threads(), 3);
        ASSERT_NE(pool.get(), nullptr);
        EXPECT_EQ(pool.get()->size(), 2);
    }
    {
        std::atomic<bool> ran{false};
        ulvar_stage stage;
        ASSERT_TRUE(stage.start([&] { ran = true; }));
        stage.join();
        EXPECT_TRUE(ran.load());
    }
    // Every thread that did work in a window claimed for all four, with
    // items trying to add a stage each: never more than four distinct ones.
    {
        ulvar_pool_claim pool(4);
        ulvar_ordered_window win(pool.get(), 12, 0);
        std::mutex mu;
        std::vector<std::thread::id> ids;
        std::atomic<int> stages{0};
        auto note = [&] {
            std::lock_guard<std::mutex> lock(mu);
            const auto id = std::this_thread::get_id();
            for (const auto& x : ids)
                if (x == id) return;
            ids.push_back(id);
        };
        win.run(
            60, nullptr,
            [&](uint64_t i, size_t) {
                note();
                ulvar_stage extra;
                if (extra.start(note)) stages.fetch_add(1);
                pause_us(unsigned(i % 3) * 50);
            },
            [](uint64_t, size_t) { return true; });
        EXPECT_EQ(stages.load(), 0);
        EXPECT_LE(ids.size(), 4u);
    }
    // All given back.
    ulvar_thread_claim all(10);
    EXPECT_EQ(all.count(), 3);
}

// A stage started inside work that lends its pool, with the budget spent
// (the decode queue holds it all), runs on an idle worker of that pool
// rather than inline; with every worker busy it is refused at once, never
// queued behind them, where the producer of its hand-off would wait on
// it for ever.
TEST(Pipeline, AStageTakesAnIdleWorkerOfTheLentPoolOnly) {
    threads_scope scope(3);
    ulvar_pool_claim pool(3);  // the whole budget: two workers and this thread
    ASSERT_NE(pool.get(), nullptr);
    ASSERT_EQ(pool.get()->size(), 2);
    ASSERT_EQ(ulvar_thread_claim(1).count(), 0) << "the budget should be spent";
    std::thread::id job_on{}, stage_on{};
    bool started = false, refused_when_busy = false;
    std::atomic<bool> busy_ran{false};
    std::mutex mu;
    std::condition_variable cv;
    bool release = false, holding = false;
    const uint64_t t = pool.get()->submit([&](int) {
        ulvar_pool_lend lend(pool.get());
        job_on = std::this_thread::get_id();
        {
            ulvar_stage stage;
            started = stage.start([&] { stage_on = std::this_thread::get_id(); });
        }  // joined
        // The other worker held: no worker is idle now.
        const uint64_t hold = pool.get()->submit([&](int) {
            std::unique_lock<std::mutex> lock(mu);
            holding = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        });
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding; });
        }
        ulvar_stage busy;
        refused_when_busy = !busy.start([&] { busy_ran = true; });
        {
            std::lock_guard<std::mutex> lock(mu);
            release = true;
        }
        cv.notify_all();
        pool.get()->wait(hold);
    });
    pool.get()->wait(t);
    EXPECT_TRUE(started) << "no stage beside a lent pool with idle workers";
    EXPECT_NE(stage_on, std::thread::id{});
    EXPECT_NE(stage_on, job_on) << "the stage ran inline";
    EXPECT_TRUE(refused_when_busy) << "a stage was queued behind busy workers";
    EXPECT_FALSE(busy_ran.load());
}

// Claiming jobs: no more than `jobs` workers beside the taker work items
// at once, whether the taker helps or waits; a helping taker keeps off the
// items it is told to leave to the workers; items without a known end run
// until take stops them; and a claiming window run inside another's take,
// on the same pool whose workers the outer jobs may hold, still ends, each
// window's items taken in order (the jobs never wait for a taker).
TEST(Pipeline, ClaimingJobsAreCappedEndOnTakeAndNest) {
    for (const bool help : {true, false}) {
        SCOPED_TRACE(help ? "taker helps" : "taker waits");
        ulvar_workers pool(8);
        ulvar_ordered_window win(&pool, 16, 0);
        const std::thread::id taker = std::this_thread::get_id();
        std::atomic<int> on_workers{0}, peak{0};
        const uint64_t taken = win.run_claiming(
            200, nullptr,
            [&](uint64_t i, size_t) {
                const bool worker = std::this_thread::get_id() != taker;
                if (worker) {
                    const int k = on_workers.fetch_add(1) + 1;
                    int p = peak.load();
                    while (k > p && !peak.compare_exchange_weak(p, k)) {
                    }
                }
                pause_us(unsigned(i % 3) * 30);
                if (worker) on_workers.fetch_sub(1);
            },
            [](uint64_t, size_t) { return true; }, 2, help);
        EXPECT_EQ(taken, 200u);
        EXPECT_LE(peak.load(), 2) << "more jobs at work than asked for";
    }
    // A helping taker keeps off the items may_help refuses, but for the head.
    {
        ulvar_workers pool(3);
        ulvar_ordered_window win(&pool, 12, 0);
        const std::thread::id taker = std::this_thread::get_id();
        auto is_long = [](uint64_t i) { return i % 5 == 2; };
        std::atomic<uint64_t> head{0};
        std::atomic<int> strayed{0};
        const uint64_t taken = win.run_claiming(
            120, nullptr,
            [&](uint64_t i, size_t) {
                if (std::this_thread::get_id() == taker && is_long(i) && i != head.load()) strayed.fetch_add(1);
                pause_us(is_long(i) ? 200 : unsigned(i % 3) * 20);
            },
            [&](uint64_t i, size_t) {
                head = i + 1;
                return true;
            },
            3, true, [&](uint64_t i) { return !is_long(i); });
        EXPECT_EQ(taken, 120u);
        EXPECT_EQ(strayed.load(), 0) << "the taker worked a long item that was not the head";
    }
    for (const int threads : {0, 1, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        auto pool = pool_of(threads);
        ulvar_ordered_window outer(pool.get(), 8, 0), inner(pool.get(), 5, 0);
        std::vector<uint64_t> outer_slot(8), inner_slot(5), seen;
        std::atomic<int> running{0};
        const uint64_t taken = outer.run_claiming(
            30, nullptr,
            [&](uint64_t i, size_t slot) {
                pause_us(unsigned(7 - i % 8) * 20);
                outer_slot[slot] = i;
            },
            [&](uint64_t i, size_t slot) {
                EXPECT_EQ(outer_slot[slot], i);
                seen.push_back(i * 1000);
                // Every third item ends an inner run of unknown length
                // after i % 7 + 1 pieces.
                if (i % 3 == 0) {
                    const uint64_t pieces = i % 7 + 1;
                    const uint64_t got = inner.run_claiming(
                        UINT64_MAX, nullptr,
                        [&](uint64_t j, size_t s) {
                            running.fetch_add(1);
                            pause_us(unsigned(j % 4) * 25);
                            inner_slot[s] = j + 1;
                            running.fetch_sub(1);
                        },
                        [&](uint64_t j, size_t s) {
                            EXPECT_EQ(inner_slot[s], j + 1);
                            seen.push_back(i * 1000 + j + 1);
                            return j + 1 < pieces;
                        },
                        4, false);
                    EXPECT_EQ(got, pieces);
                    EXPECT_EQ(running.load(), 0) << "inner work still running after its run returned";
                }
                return true;
            },
            1 << 20, true);
        EXPECT_EQ(taken, 30u);
        std::vector<uint64_t> want;
        for (uint64_t i = 0; i < 30; i++) {
            want.push_back(i * 1000);
            for (uint64_t j = 0; i % 3 == 0 && j < i % 7 + 1; j++) want.push_back(i * 1000 + j + 1);
        }
        EXPECT_EQ(seen, want);
    }
}

// drain returns once the consumer popped everything published, even when
// fewer slots than wake_after are waiting (the consumer is woken for them).
TEST(Pipeline, RingDrainWaitsForTheConsumer) {
    ulvar_spsc_ring<uint64_t> ring(8, 8);
    std::atomic<uint64_t> popped{0};
    std::thread consumer([&] {
        while (uint64_t* p = ring.front()) {
            pause_us(50);
            popped.fetch_add(*p);
            ring.pop();
        }
    });
    uint64_t sent = 0;
    for (uint64_t round = 1; round <= 20; round++) {
        for (uint64_t k = 0; k < round % 3 + 1; k++) {
            *ring.acquire() = round;
            ring.publish();
            sent += round;
        }
        ASSERT_TRUE(ring.drain());
        EXPECT_EQ(popped.load(), sent) << "round " << round;
    }
    ring.close();
    consumer.join();
    ulvar_spsc_ring<int> aborted(2);
    *aborted.acquire() = 1;
    aborted.publish();
    aborted.abort();
    EXPECT_FALSE(aborted.drain());
}

// The queue: items published one by one, jobs started every `start_every`
// items (never, for 0: the producer then works everything while it
// waits), waited for in order once `capacity - 1` are outstanding.  Every
// item is worked once, in its own slot, before its wait returns; the
// producer never works a "long" item beyond the one it waits for; and
// what the producer reads is the same for every thread count.
TEST(Pipeline, QueueWorksEveryItemOnceAndTheProducerKeepsOffLongOnes) {
    struct row {
        int threads;
        size_t capacity;
        uint64_t start_every;
    };
    const row rows[] = {{0, 4, 1}, {1, 1, 1}, {1, 5, 3}, {3, 8, 4}, {3, 8, 0}, {8, 16, 1}, {8, 3, 7}};
    std::vector<uint64_t> first_seen;
    for (const row& r : rows) {
        SCOPED_TRACE("threads " + std::to_string(r.threads) + " capacity " + std::to_string(r.capacity) +
                     " start every " + std::to_string(r.start_every));
        constexpr uint64_t n = 150;
        auto is_long = [](uint64_t i) { return i % 9 == 4; };
        auto pool = pool_of(r.threads);
        std::vector<uint64_t> input(r.capacity), output(r.capacity);
        std::vector<std::atomic<int>> worked(n);
        const std::thread::id producer = std::this_thread::get_id();
        std::atomic<uint64_t> waiting_for{0};
        std::atomic<bool> in_wait{false};  // publish itself works items without a pool
        std::atomic<int> strayed{0}, wrong_slot{0};
        ulvar_ordered_queue q(
            pool.get(), r.capacity, r.threads,
            [&](uint64_t i, size_t slot) {
                if (slot != i % r.capacity || input[slot] != i) wrong_slot.fetch_add(1);
                if (std::this_thread::get_id() == producer && in_wait && is_long(i) && i > waiting_for.load())
                    strayed.fetch_add(1);
                pause_us(unsigned(is_long(i) ? 300 : (i % 4) * 20));
                output[slot] = i * i + 7;
                worked[i].fetch_add(1);
            },
            [&](uint64_t i) { return !is_long(i); });
        std::vector<uint64_t> seen;
        uint64_t oldest = 0;
        auto wait_oldest = [&] {
            waiting_for = oldest;
            in_wait = true;
            q.wait(oldest);
            in_wait = false;
            EXPECT_EQ(worked[oldest].load(), 1) << "item " << oldest;
            seen.push_back(output[q.slot_of(oldest)]);
            ++oldest;
        };
        for (uint64_t i = 0; i < n; i++) {
            ASSERT_EQ(q.published(), i);
            input[q.slot_of(i)] = i;
            q.publish(r.start_every && (i + 1) % r.start_every == 0);
            while (q.published() - oldest >= r.capacity) wait_oldest();
        }
        while (oldest < n) wait_oldest();
        EXPECT_EQ(strayed.load(), 0) << "the producer took up a long item beyond the one it waited for";
        EXPECT_EQ(wrong_slot.load(), 0);
        for (uint64_t i = 0; i < n; i++) EXPECT_EQ(worked[i].load(), 1) << "item " << i;
        if (first_seen.empty()) first_seen = seen;
        EXPECT_EQ(seen, first_seen);
    }
    // Gone with items published and never waited for: the jobs end, and
    // nothing runs on once it is gone.
    {
        ulvar_workers pool(3);
        std::atomic<int> running{0};
        {
            ulvar_ordered_queue q(&pool, 32, 3, [&](uint64_t i, size_t) {
                running.fetch_add(1);
                pause_us(unsigned(i % 3) * 50);
                running.fetch_sub(1);
            });
            for (int i = 0; i < 30; i++) q.publish(true);
        }
        EXPECT_EQ(running.load(), 0);
    }
}

// A producer waiting for an item it may not take up (a big entry, spread
// over the pool from inside its work) does the item's nested jobs itself
// rather than sleeping: here the one worker is inside item 0, whose
// nested job only the producer is left to run (item 0 gives up after half
// a minute, so a producer that sleeps fails the test instead of hanging
// it).  Jobs submitted plainly are left to the workers, and a producer
// whose item is done returns without running more.
TEST(Pipeline, AWaitingProducerRunsTheNestedJobsOfItsItem) {
    ulvar_workers pool(1);
    ASSERT_TRUE(pool.threaded());
    const std::thread::id producer = std::this_thread::get_id();
    std::mutex mu;
    std::condition_variable cv;
    bool nested_ran = false;
    std::thread::id nested_on{}, plain_on{};
    std::atomic<int> plain_runs{0};
    uint64_t plain_ticket = 0;
    bool in_time = false;
    std::atomic<bool> started{false};
    ulvar_ordered_queue q(
        &pool, 4, 1,
        [&](uint64_t i, size_t) {
            if (i != 0) return;
            started.store(true);
            // Queued first, so a waiter that ran any job would meet it first.
            plain_ticket = pool.submit([&](int) {
                plain_on = std::this_thread::get_id();
                plain_runs.fetch_add(1);
            });
            pool.submit_nested([&](int) {
                std::lock_guard<std::mutex> lock(mu);
                nested_on = std::this_thread::get_id();
                nested_ran = true;
                cv.notify_all();
            });
            std::unique_lock<std::mutex> lock(mu);
            in_time = cv.wait_for(lock, std::chrono::seconds(30), [&] { return nested_ran; });
        },
        [](uint64_t) { return false; });  // the producer may take up nothing
    q.publish(true);
    // The worker's job claims item 0 (the producer would, were it waiting).
    while (!started.load()) std::this_thread::yield();
    q.wait(0);
    EXPECT_TRUE(in_time) << "the nested job did not run while the producer waited";
    EXPECT_EQ(nested_on, producer);
    pool.wait(plain_ticket);
    EXPECT_EQ(plain_runs.load(), 1);
    EXPECT_NE(plain_on, producer) << "the waiting producer ran a job that was not nested";
}

// for_each, which gathering spreads its names with: every index runs once,
// on a worker or on the calling thread (index size(), as it helps while it
// waits), for pools of every size.
TEST(Pipeline, ForEachRunsEveryIndexOnceOnTheWorkersAndTheCaller) {
    for (const int threads : {1, 2, 5}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ulvar_workers pool(threads);
        for (const size_t count : {size_t(1), size_t(3), size_t(200)}) {
            std::vector<std::atomic<int>> ran(count);
            std::atomic<int> bad_worker{0};
            pool.for_each(count, [&](size_t i, int worker) {
                if (worker < 0 || worker > pool.size()) bad_worker.fetch_add(1);
                pause_us(unsigned(i % 3) * 20);
                ran[i].fetch_add(1);
            });
            for (size_t i = 0; i < count; i++) EXPECT_EQ(ran[i].load(), 1) << "index " << i << " of " << count;
            EXPECT_EQ(bad_worker.load(), 0);
        }
    }
}

// Random delays and costs over many threads, the window feeding a ring
// whose consumer is a stage: the consumer sees every item once, in order,
// with the value its work computed, and the byte budget holds throughout.
TEST(Pipeline, RandomDelayStress) {
    threads_scope scope(64);
    struct row {
        int threads;
        size_t window;
        uint64_t budget;
        size_t ring;
        uint32_t seed;
    };
    const row rows[] = {{2, 4, 0, 1, 1},      {16, 64, 5000, 4, 2}, {32, 16, 800, 2, 3},
                        {8, 200, 20000, 8, 4}, {24, 7, 0, 16, 5},   {16, 1, 100, 3, 6}};
    for (const hand_out how : every_hand_out)
    for (const row& r : rows) {
        SCOPED_TRACE("threads " + std::to_string(r.threads) + " seed " + std::to_string(r.seed) + name_of(how));
        constexpr uint64_t n = 400;
        std::mt19937 rng(r.seed);
        std::vector<unsigned> delay(n);
        std::vector<uint64_t> cost(n);
        for (uint64_t i = 0; i < n; i++) {
            delay[i] = rng() % 4 == 0 ? rng() % 300 : 0;
            cost[i] = 1 + rng() % 400;
        }
        auto value = [](uint64_t i) { return i * 0x9E3779B97F4A7C15ull; };
        ulvar_pool_claim pool(r.threads);
        ulvar_ordered_window win(pool.get(), r.window, r.budget);
        std::vector<uint64_t> slot_value(r.window);
        std::atomic<uint64_t> bytes{0}, items{0};
        std::atomic<int> over{0};
        ulvar_spsc_ring<std::pair<uint64_t, uint64_t>> ring(r.ring, 2);
        std::vector<uint64_t> got;
        ulvar_stage consumer;
        auto consume = [&] {
            while (auto* p = ring.front()) {
                if (p->second != value(p->first)) over.fetch_add(1000);
                got.push_back(p->first);
                if (p->first % 11 == 0) pause_us(delay[p->first] / 2);
                ring.pop();
            }
        };
        ASSERT_TRUE(consumer.start(consume));
        const uint64_t taken = run_as(how, win,
            n, [&](uint64_t i) { return cost[i]; },
            [&](uint64_t i, size_t slot) {
                const uint64_t b = bytes.fetch_add(cost[i]) + cost[i];
                const uint64_t k = items.fetch_add(1) + 1;
                if ((r.budget && b > r.budget && k > 1) || k > r.window) over.fetch_add(1);
                pause_us(delay[i]);
                slot_value[slot] = value(i);
            },
            [&](uint64_t i, size_t slot) {
                items.fetch_sub(1);
                bytes.fetch_sub(cost[i]);
                auto* p = ring.acquire();
                if (!p) return false;
                *p = {i, slot_value[slot]};
                ring.publish();
                return true;
            });
        ring.close();
        consumer.join();
        EXPECT_EQ(taken, n);
        EXPECT_EQ(over.load(), 0);
        ASSERT_EQ(got.size(), n);
        for (uint64_t i = 0; i < n; i++) EXPECT_EQ(got[i], i);
    }
}

}  // namespace
