// SPDX-License-Identifier: BSD-2-Clause
// The terminal status line.
//
// The counters are atomics that any thread may add to; the drawing thread
// reads them.  One mutex serialises every write of the line and every
// progress_hold, another guards the current entry's name.  The line is
// "\r" + text + "\033[K" (clear to the end of the line), cut to the
// terminal's width so that it never wraps; removing it is "\r\033[K".
//
// The rate comes from samples of the byte count taken at each drawing and
// kept for the last ten seconds: an average since the start would still
// show the speed of a fast first minute an hour later, and a rate taken
// between two drawings jumps with every piece.  The estimate needs two
// seconds of samples, and it is dropped once the counters have not moved
// for five: a counter held still by a slow stage would otherwise make it
// climb for as long as the stage lasts.
//
// A signal handler must be able to take the line away while another thread
// may be writing it.  Every write of the line is made with the three
// signals blocked on the writing thread and marked in `writing`; the
// handler first sets `dead`, which no later write passes, then waits for a
// write under way to end, and only then erases what is drawn.  It never
// runs on a thread inside such a write, so it never waits for itself.
#include "core/progress.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/names.h"
#include "core/temp_files.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr double first_draw_after = 1.0;  // seconds: short runs stay silent
constexpr auto redraw_every = std::chrono::milliseconds(250);
constexpr double rate_window = 10.0;      // seconds of samples behind the rate
constexpr double eta_needs = 2.0;         // seconds of samples before an estimate
constexpr double eta_still_limit = 5.0;   // seconds without movement that drop it

struct sample {
    double at;  // seconds since the start
    uint64_t bytes;
};

struct progress_state {
    std::atomic<bool> active{false};
    std::atomic<uint64_t> entries{0}, bytes{0};
    uint64_t total_entries = 0, total_bytes = 0;
    uint64_t step = 0;  // the test seam's byte step, 0 when off
    clock_type::time_point started;
    std::mutex mu;  // guards the samples, stopping and the terminal
    std::condition_variable wake;
    // The entry at hand has a lock of its own: the command reports it also
    // while it holds the line off the terminal (mu), and the drawer takes
    // this one only inside mu, so the two never wait for each other.
    std::mutex name_mu;
    std::string current;
    std::deque<sample> samples;
    uint64_t moved_entries = 0, moved_bytes = 0;  // the counters when last seen moving
    double moved_at = 0;
    bool stopping = false;
    std::thread drawer;
    // For the signal handler (see the note at the top).
    std::atomic<bool> drawn{false}, dead{false};
    std::atomic<int> writing{0};
};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler uses them");

// Never destroyed: a run that ends with exit() while the line is shown
// (out of memory, say) must not meet a joinable thread in a destructor.
progress_state& state() {
    static progress_state* s = new progress_state;
    return *s;
}

// The thread that holds the line off the terminal, which must not try to
// draw it (the seam draws from progress_add).
thread_local bool holding = false;

std::string size_text(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
    return buf;
}

std::string time_text(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

size_t terminal_width() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

// Cuts text to at most width columns, never inside a UTF-8 character.
std::string fit(const std::string& text, size_t width) {
    if (names_display_width(text) <= width) return text;
    size_t end = text.size();
    while (end > 0) {
        --end;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
        std::string cut = text.substr(0, end);
        if (names_display_width(cut) <= width) return cut;
    }
    return std::string();
}

// Writes the bytes of the line, unless a signal handler has taken over.
void write_line(progress_state& s, const std::string& bytes) {
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    s.writing.store(1);
    if (!s.dead.load()) (void)!write(STDERR_FILENO, bytes.data(), bytes.size());
    s.writing.store(0);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The figures now, the samples brought up to date; called with mu held.
progress_figures figures_locked(progress_state& s, double elapsed) {
    progress_figures f;
    f.entries = s.entries.load();
    f.bytes = s.bytes.load();
    f.total_entries = s.total_entries;
    f.total_bytes = s.total_bytes;
    f.elapsed = elapsed;
    // Movement of the figure the estimate rests on: the bytes when their
    // total is known, else the entries (with the bytes as a sign of life).
    if (f.bytes != s.moved_bytes || (!s.total_bytes && f.entries != s.moved_entries)) {
        s.moved_bytes = f.bytes;
        s.moved_entries = f.entries;
        s.moved_at = elapsed;
    }
    f.still_for = elapsed - s.moved_at;
    // A count set back (progress_at) starts the samples again.
    if (!s.samples.empty() && s.samples.back().bytes > f.bytes) s.samples.clear();
    s.samples.push_back({elapsed, f.bytes});
    // Keep the newest sample at or before the window's start.
    while (s.samples.size() > 2 && s.samples[1].at <= elapsed - rate_window) s.samples.pop_front();
    const sample& from = s.samples.front();
    f.rate_seconds = elapsed - from.at;
    if (f.rate_seconds > 0.1) f.rate = double(f.bytes - from.bytes) / f.rate_seconds;
    return f;
}

void draw_locked(progress_state& s, bool forced) {
    const double elapsed = std::chrono::duration<double>(clock_type::now() - s.started).count();
    if (!forced && elapsed < first_draw_after) return;
    std::string t = progress_text(figures_locked(s, elapsed));
    {
        std::lock_guard<std::mutex> lock(s.name_mu);
        if (!s.current.empty()) {
            t += "  ";
            t += names_escape(s.current);
        }
    }
    std::string line("\r");
    line += fit(t, terminal_width() - 1);
    line += "\033[K";
    s.drawn.store(true);
    write_line(s, line);
}

void clear_locked(progress_state& s) {
    if (!s.drawn.load()) return;
    write_line(s, "\r\033[K");
    s.drawn.store(false);
}

void drawer_loop() {
    progress_state& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    while (!s.stopping) {
        s.wake.wait_for(lock, redraw_every);
        if (s.stopping) break;
        draw_locked(s, false);
    }
}

// The seam: the line drawn when the byte count passed a step, by the
// thread that moved it, unless the line is held (then it waits for the
// next step).
void step_moved(progress_state& s, uint64_t before, uint64_t after) {
    if (!s.step || before / s.step == after / s.step || holding) return;
    if (!s.mu.try_lock()) return;
    draw_locked(s, true);
    s.mu.unlock();
}

void erase_at_exit() { progress_erase_on_signal(); }

}  // namespace

namespace {
std::atomic<bool> silenced{false};  // -q
}  // namespace

void progress_silence() { silenced.store(true); }

std::string progress_text(const progress_figures& f) {
    // Appended piece by piece (GCC 12 warns falsely about "lit" + string).
    std::string t("  ");
    t += std::to_string(f.entries);
    if (f.total_entries) {
        t += '/';
        t += std::to_string(f.total_entries);
    }
    t += " entries, ";
    t += size_text(double(f.bytes));
    if (f.total_bytes) {
        t += " of ";
        t += size_text(double(f.total_bytes));
    }
    // Until the rate is measured, the average so far.
    const double rate = f.rate >= 0 ? f.rate : f.elapsed > 0 ? double(f.bytes) / f.elapsed : 0;
    t += ", ";
    t += size_text(rate);
    t += "/s";
    double left = -1;
    if (f.still_for < eta_still_limit) {
        if (f.total_bytes && f.rate > 0 && f.rate_seconds >= eta_needs && f.bytes <= f.total_bytes)
            left = double(f.total_bytes - f.bytes) / f.rate;
        else if (!f.total_bytes && f.total_entries && f.entries > 0 && f.entries <= f.total_entries &&
                 f.elapsed >= eta_needs)
            left = f.elapsed / double(f.entries) * double(f.total_entries - f.entries);
    }
    if (left >= 0) {
        t += ", ETA ";
        t += time_text(left);
    }
    return t;
}

void progress_start(uint64_t total_entries, uint64_t total_bytes) {
    progress_state& s = state();
    if (s.active.load() || silenced.load() || !isatty(STDERR_FILENO)) return;
    static const bool hooked = [] {
        temp_guard_on_signal(progress_erase_on_signal);
        std::atexit(erase_at_exit);
        return true;
    }();
    (void)hooked;
    const char* step = std::getenv("ULVAR_TEST_PROGRESS_STEP");
    s.step = step ? std::strtoull(step, nullptr, 10) : 0;
    s.entries = 0;
    s.bytes = 0;
    s.total_entries = total_entries;
    s.total_bytes = total_bytes;
    s.started = clock_type::now();
    s.current.clear();
    s.samples.clear();
    s.samples.push_back({0, 0});
    s.moved_entries = s.moved_bytes = 0;
    s.moved_at = 0;
    s.drawn = false;
    s.stopping = false;
    if (!s.step) {
        // The drawer never takes the three signals: their handler may wait
        // for a write of the line to end, which it must not do on the
        // thread making that write.
        sigset_t block, old;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        s.drawer = std::thread(drawer_loop);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    s.active = true;
}

void progress_at(uint64_t entries_done, uint64_t bytes_done, const char* current) {
    progress_state& s = state();
    if (!s.active.load(std::memory_order_relaxed)) return;
    if (current) {
        std::lock_guard<std::mutex> lock(s.name_mu);
        s.current = current;
    }
    s.entries = entries_done;
    const uint64_t before = s.bytes.exchange(bytes_done);
    step_moved(s, before, bytes_done);
}

void progress_add(uint64_t entries, uint64_t bytes, const char* current) {
    progress_state& s = state();
    if (!s.active.load(std::memory_order_relaxed)) return;
    if (current) {
        std::lock_guard<std::mutex> lock(s.name_mu);
        s.current = current;
    }
    if (entries) s.entries.fetch_add(entries);
    if (!bytes) return;
    const uint64_t before = s.bytes.fetch_add(bytes);
    step_moved(s, before, before + bytes);
}

void progress_stop() {
    progress_state& s = state();
    if (!s.active.load()) return;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.stopping = true;
        clear_locked(s);
    }
    s.wake.notify_all();
    if (s.drawer.joinable()) s.drawer.join();
    s.active = false;
}

void progress_erase_on_signal() {
    progress_state& s = state();
    s.dead.store(true);
    // A write under way on another thread ends within microseconds; the
    // bound only keeps a wedged terminal from holding the handler forever.
    for (long spins = 0; s.writing.load() != 0 && spins < 200000000L; ++spins) {
    }
    if (s.drawn.exchange(false)) (void)!write(STDERR_FILENO, "\r\033[K", 4);
}

progress_hold::progress_hold() : held_(state().active.load(std::memory_order_relaxed) && !holding) {
    if (!held_) return;
    progress_state& s = state();
    s.mu.lock();
    holding = true;
    clear_locked(s);
}

progress_hold::~progress_hold() {
    if (!held_) return;
    std::fflush(stdout);
    holding = false;
    state().mu.unlock();
}
