// SPDX-License-Identifier: BSD-2-Clause
// The terminal status line.
//
// State is a few atomics written by the command's thread and read by the
// drawing thread; one mutex serialises every write of the line and every
// progress_hold, another guards the current entry's name.  The line is
// "\r" + text + "\033[K" (clear to the end of the line), cut to the
// terminal's width so that it never wraps; removing it is "\r\033[K".
#include "core/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/names.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr double first_draw_after = 1.0;  // seconds: short runs stay silent
constexpr auto redraw_every = std::chrono::milliseconds(250);

struct progress_state {
    std::atomic<bool> active{false};
    std::atomic<uint64_t> entries{0}, bytes{0};
    uint64_t total_entries = 0, total_bytes = 0;
    clock_type::time_point started;
    std::mutex mu;  // guards drawn, stopping and the terminal
    std::condition_variable wake;
    // The entry at hand has a lock of its own: the command reports it also
    // while it holds the line off the terminal (mu), and the drawer takes
    // this one only inside mu, so the two never wait for each other.
    std::mutex name_mu;
    std::string current;
    bool drawn = false;
    bool stopping = false;
    std::thread drawer;
};

// Never destroyed: a run that ends with exit() while the line is shown
// (out of memory, say) must not meet a joinable thread in a destructor.
progress_state& state() {
    static progress_state* s = new progress_state;
    return *s;
}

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

// The line's text for the state now; called with mu held.
std::string status_text(progress_state& s, double elapsed) {
    const uint64_t done = s.entries.load(), bytes = s.bytes.load();
    // Appended piece by piece (GCC 12 warns falsely about "lit" + string).
    std::string t("  ");
    t += std::to_string(done);
    if (s.total_entries) {
        t += '/';
        t += std::to_string(s.total_entries);
    }
    t += " entries, ";
    t += size_text(double(bytes));
    if (s.total_bytes) {
        t += " of ";
        t += size_text(double(s.total_bytes));
    }
    const double rate = elapsed > 0 ? double(bytes) / elapsed : 0;
    t += ", ";
    t += size_text(rate);
    t += "/s";
    double left = -1;
    if (s.total_bytes && rate > 0 && bytes <= s.total_bytes)
        left = double(s.total_bytes - bytes) / rate;
    else if (!s.total_bytes && s.total_entries && done > 0 && done <= s.total_entries)
        left = elapsed / double(done) * double(s.total_entries - done);
    if (left >= 0) {
        t += ", ETA ";
        t += time_text(left);
    }
    std::lock_guard<std::mutex> lock(s.name_mu);
    if (!s.current.empty()) {
        t += "  ";
        t += names_escape(s.current);
    }
    return t;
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

void draw_locked(progress_state& s) {
    const double elapsed = std::chrono::duration<double>(clock_type::now() - s.started).count();
    if (elapsed < first_draw_after) return;
    std::string line("\r");
    line += fit(status_text(s, elapsed), terminal_width() - 1);
    line += "\033[K";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    s.drawn = true;
}

void clear_locked(progress_state& s) {
    if (!s.drawn) return;
    (void)!write(STDERR_FILENO, "\r\033[K", 4);
    s.drawn = false;
}

void drawer_loop() {
    progress_state& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    while (!s.stopping) {
        s.wake.wait_for(lock, redraw_every);
        if (s.stopping) break;
        draw_locked(s);
    }
}

}  // namespace

namespace {
std::atomic<bool> silenced{false};
}  // namespace

void progress_silence() { silenced.store(true); }

void progress_start(uint64_t total_entries, uint64_t total_bytes) {
    progress_state& s = state();
    if (s.active.load() || silenced.load() || !isatty(STDERR_FILENO)) return;
    s.entries = 0;
    s.bytes = 0;
    s.total_entries = total_entries;
    s.total_bytes = total_bytes;
    s.started = clock_type::now();
    s.current.clear();
    s.drawn = false;
    s.stopping = false;
    s.drawer = std::thread(drawer_loop);
    s.active = true;
}

void progress_at(uint64_t entries_done, uint64_t bytes_done, const char* current) {
    progress_state& s = state();
    if (!s.active.load(std::memory_order_relaxed)) return;
    s.entries = entries_done;
    s.bytes = bytes_done;
    if (current) {
        std::lock_guard<std::mutex> lock(s.name_mu);
        s.current = current;
    }
}

void progress_add(uint64_t entries, uint64_t bytes, const char* current) {
    progress_state& s = state();
    if (!s.active.load(std::memory_order_relaxed)) return;
    progress_at(s.entries.load() + entries, s.bytes.load() + bytes, current);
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
    s.drawer.join();
    s.active = false;
}

progress_hold::progress_hold() : held_(state().active.load(std::memory_order_relaxed)) {
    if (!held_) return;
    progress_state& s = state();
    s.mu.lock();
    clear_locked(s);
}

progress_hold::~progress_hold() {
    if (!held_) return;
    std::fflush(stdout);
    state().mu.unlock();
}
