// SPDX-License-Identifier: BSD-2-Clause
// The status line on a terminal: bytes that move inside one big entry in
// every mode, an estimate of the time left that is shown only when it can
// be honest, the line taken away when the run is interrupted, and the
// directories an interrupted extraction leaves with the bits the archive
// gives them.
//
// The line is drawn by a timer in normal runs; these tests set the seam
// ULVAR_TEST_PROGRESS_STEP, which draws it whenever the byte count passes a
// step instead, so that what they see does not depend on the machine's
// speed.  The interrupted run stops at the seam ULVAR_TEST_PAUSE=decoding
// (the first piece of a streamed entry) and is sent SIGINT or SIGTERM there.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/progress.h"
#include "test_extract_support.h"
#include "test_progress_support.h"

using namespace xtest;
using fixture::noise;
using fixture::text;
using ptytest::pty_run;
using ptytest::run_on_pty;
using ptytest::status_lines;

namespace {

constexpr size_t MiB = 1u << 20;

// "  3/10 entries, 1.5 MiB of 12.0 MiB, ..." -> 3 and 1.5 MiB in bytes;
// false when the line does not start that way.
bool parse_line(const std::string& l, uint64_t* entries, double* bytes) {
    unsigned long long n = 0;
    double v = 0;
    char unit[8] = {0};
    if (std::sscanf(l.c_str(), "  %llu", &n) != 1) return false;
    const size_t comma = l.find(" entries, ");
    if (comma == std::string::npos) return false;
    if (std::sscanf(l.c_str() + comma + 10, "%lf %7[A-Za-z]", &v, unit) != 2) return false;
    const std::string u = unit;
    const double scale = u == "B" ? 1 : u == "KiB" ? 1024.0 : u == "MiB" ? 1024.0 * 1024 : u == "GiB" ? 1024.0 * 1024 * 1024 : -1;
    if (scale < 0) return false;
    *entries = n;
    *bytes = v * scale;
    return true;
}

// The byte counts of the lines drawn while `name` was the entry at hand
// and the entry count stood still, in the order drawn.
std::vector<double> bytes_during(const std::vector<std::string>& lines, const std::string& name) {
    std::vector<double> seen;
    uint64_t first_entries = UINT64_MAX;
    for (const std::string& l : lines) {
        uint64_t e = 0;
        double b = 0;
        if (l.find("  " + name) == std::string::npos || !parse_line(l, &e, &b)) continue;
        if (first_entries == UINT64_MAX) first_entries = e;
        if (e != first_entries) break;
        seen.push_back(b);
    }
    return seen;
}

std::string seam(const std::string& cmd) {
    return "ULVAR_THREADS=1 ULVAR_TEST_PROGRESS_STEP=" + std::to_string(MiB) + " " + cmd;
}

}  // namespace

// The estimate: none until the rate has been measured for two seconds,
// none once the counters have stood still for five (so it cannot climb
// for as long as a stage holds them), and without byte totals one from
// the entries, under the same rule.
TEST(ProgressLine, EstimateOnlyWhenTheRateIsKnownAndMoving) {
    struct row {
        const char* what;
        progress_figures f;
        const char* text;
    };
    auto fig = [](uint64_t e, uint64_t te, uint64_t b, uint64_t tb, double elapsed, double rate,
                  double over, double still) {
        progress_figures f;
        f.entries = e;
        f.total_entries = te;
        f.bytes = b;
        f.total_bytes = tb;
        f.elapsed = elapsed;
        f.rate = rate;
        f.rate_seconds = over;
        f.still_for = still;
        return f;
    };
    const row rows[] = {
        {"measured and moving", fig(1, 4, 4 * MiB, 16 * MiB, 30, 1.0 * MiB, 10, 0),
         "  1/4 entries, 4.0 MiB of 16.0 MiB, 1.0 MiB/s, ETA 0:12"},
        {"measured over a second only", fig(0, 4, 1 * MiB, 16 * MiB, 1.2, 1.0 * MiB, 1.2, 0),
         "  0/4 entries, 1.0 MiB of 16.0 MiB, 1.0 MiB/s"},
        {"still for four seconds: bounded", fig(1, 4, 4 * MiB, 16 * MiB, 30, 0.6 * MiB, 10, 4),
         "  1/4 entries, 4.0 MiB of 16.0 MiB, 614.4 KiB/s, ETA 0:20"},
        {"still for six seconds: dropped", fig(1, 4, 4 * MiB, 16 * MiB, 30, 0.4 * MiB, 10, 6),
         "  1/4 entries, 4.0 MiB of 16.0 MiB, 409.6 KiB/s"},
        {"stuck for an hour", fig(0, 1, 0, 200 * MiB, 3600, 0, 10, 3600), "  0/1 entries, 0 B of 200.0 MiB, 0 B/s"},
        {"rate not measured: the average", fig(0, 0, 3 * MiB, 0, 2, -1, 0, 0), "  0 entries, 3.0 MiB, 1.5 MiB/s"},
        {"entries only", fig(2, 10, 5000, 0, 4, 1250, 4, 1), "  2/10 entries, 4.9 KiB, 1.2 KiB/s, ETA 0:16"},
        {"entries only, still", fig(2, 10, 5000, 0, 40, 0, 10, 30), "  2/10 entries, 4.9 KiB, 0 B/s"},
        {"entries only, too early", fig(2, 10, 5000, 0, 1.5, 3333, 1.5, 0), "  2/10 entries, 4.9 KiB, 3.3 KiB/s"},
        {"past the total: no estimate", fig(1, 1, 17 * MiB, 16 * MiB, 30, MiB, 10, 0),
         "  1/1 entries, 17.0 MiB of 16.0 MiB, 1.0 MiB/s"},
    };
    for (const row& r : rows) EXPECT_EQ(progress_text(r.f), r.text) << r.what;
}

// During one big entry the byte count moves, in every mode that works on
// entries: create and append read and compress it, test, extract and
// repair decode it.  The per-entry lines on stdout are those of a run
// without a terminal, and the line is gone at the end.
TEST(ProgressLine, BytesMoveInsideOneBigEntryInEveryMode) {
    scratch s;
    spit(s / "big.bin", text(12 * MiB));
    spit(s / "more.bin", text(12 * MiB).substr(7));
    spit(s / "stored.ulvar", archive_bytes({plain_file("big.bin", noise(12 * MiB, 7))}));
    struct row {
        const char* args;  // after "$U"
        const char* entry;
        bool writes_stdout;
    };
    const row rows[] = {
        {"-c -1 -y big.bin c.ulvar", "big.bin", true},
        {"-a -1 c.ulvar more.bin", "more.bin", true},
        {"-t stored.ulvar", "big.bin", true},
        {"-d -y stored.ulvar out", "big.bin", true},
        {"-r stored.ulvar fixed", "big.bin", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        pty_run p = run_on_pty(seam("\"$U\" " + std::string(r.args) + " > stdout.txt"), s.path);
        ASSERT_EQ(p.status, 0) << p.terminal;
        const std::vector<double> bytes = bytes_during(status_lines(p.terminal), r.entry);
        // Twelve steps of a MiB pass inside the entry; a few may fall while
        // a line of output holds the status line off the terminal.
        if (bytes.size() < 8u) {
            ADD_FAILURE() << bytes.size() << " lines inside the entry:\n" << p.terminal;
            continue;
        }
        for (size_t i = 1; i < bytes.size(); ++i) EXPECT_GT(bytes[i], bytes[i - 1]) << p.terminal;
        EXPECT_GE(bytes.back() - bytes.front(), 7.0 * MiB) << p.terminal;
        // Nothing but status lines and their erasing reached the terminal
        // (-t adds its summary on a clean line), and the last thing drawn
        // was taken away.
        const std::string tail = p.terminal.substr(p.terminal.rfind("\033[K") + 3);
        EXPECT_TRUE(tail.empty() || tail.rfind("ulvar: ", 0) == 0) << tail;
        EXPECT_EQ(p.terminal.substr(p.terminal.rfind("\033[K") - 1, 4), "\r\033[K");
        EXPECT_EQ(p.terminal.find('\n'), tail.empty() ? std::string::npos : p.terminal.rfind('\n'));
        if (r.writes_stdout) {
            EXPECT_NE(slurp(s / "stdout.txt"), "");
        }
    }
    // Without a terminal, the same runs write their lines as ever: the
    // extraction's are the test's with its words.
    const run_result t = run_ulvar({"-t", "stored.ulvar"}, in_dir(s.path));
    EXPECT_EQ(t.out, "  big.bin OK\n");
    EXPECT_EQ(t.err, "");
}

// SIGINT in the middle of an extraction: the directory the walk has left
// already has its bits, the one still being filled gets them from the
// handler, no directory stays at the owner-only bits it was made with, the
// half-written file is gone, and the status line is taken away.
TEST(ProgressLine, InterruptedExtractionLeavesTheArchiveModesAndErasesTheLine) {
    scratch s;
    spit(s / "x.ulvar",
         archive_bytes({dir_entry("a/", 0555), plain_file("a/small", "small", 0644), dir_entry("b/", 0751),
                        dir_entry("b/c/", 0705), plain_file("b/c/big", noise(6 * MiB, 3)),
                        dir_entry("d/", 0755), plain_file("d/late", "late")}));
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::string out = s / ("out" + std::to_string(sig));
        const std::string pause = s / ("paused" + std::to_string(sig));
        std::atomic<bool> paused{false};
        unsigned left_bits = 0, filling_bits = 0;
        std::thread watcher([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (std::chrono::steady_clock::now() < until) {
                std::ifstream in(pause);
                long pid = 0;
                if (in >> pid && pid > 0) {
                    // At the pause: a/ was left when b/ came, b/c/ is being filled.
                    left_bits = mode_of(out + "/a");
                    filling_bits = mode_of(out + "/b/c");
                    paused = true;
                    ::kill(static_cast<pid_t>(pid), sig);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        pty_run p = run_on_pty("umask 022; ULVAR_TEST_PAUSE=decoding:" + pause + " " +
                                   seam("exec \"$U\" -d x.ulvar " + out + " > stdout.txt"),
                               s.path);
        watcher.join();
        ASSERT_TRUE(paused) << p.terminal;
        EXPECT_EQ(p.signal, sig) << p.status << p.terminal;
        EXPECT_EQ(left_bits, 0555u);
        // What was chosen: a directory still being filled stays writable
        // for the owner until it is left.
        EXPECT_EQ(filling_bits, 0700u);
        EXPECT_EQ(mode_of(out + "/a"), 0555u);
        EXPECT_EQ(mode_of(out + "/b"), 0751u);
        EXPECT_EQ(mode_of(out + "/b/c"), 0705u);
        std::vector<std::string> left;
        for (const auto& f : fs::recursive_directory_iterator(out))
            left.push_back(f.path().lexically_relative(out).string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"a", "a/small", "b", "b/c"}));
        // A line was drawn inside the big entry, and the last bytes on the
        // terminal take it away.
        EXPECT_FALSE(status_lines(p.terminal).empty()) << p.terminal;
        ASSERT_GE(p.terminal.size(), 4u);
        EXPECT_EQ(p.terminal.substr(p.terminal.size() - 4), "\r\033[K") << p.terminal;
        EXPECT_EQ(slurp(s / "stdout.txt"), "  a/ (dir)\n  a/small OK\n  b/ (dir)\n  b/c/ (dir)\n");
    }
}

// Directories get their bits as the walk leaves them; an entry appended
// later that comes back to one (its bits read-only by now) still lands in
// it, and every directory ends as the archive says.  Run as an ordinary
// user where the tests run as root, who could write there anyway.
TEST(ProgressLine, AnEntryComingBackToALeftDirectoryStillLands) {
    scratch s;
    const std::string out = s / "out";
    ::mkdir(out.c_str(), 0755);
    run_opts o = in_dir(s.path);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
        o.as_uid = 65534;
    }
    spit(s / "x.ulvar",
         archive_bytes({dir_entry("ro/", 0555), dir_entry("ro/in/", 0500), plain_file("ro/in/f", "f"),
                        dir_entry("other/", 0750), plain_file("other/g", "g"), plain_file("ro/in/later", "later"),
                        plain_file("ro/later", "later too"), dir_entry("last/", 0700)}));
    ::chmod((s / "x.ulvar").c_str(), 0644);
    const run_result r = run_ulvar({"-d", "x.ulvar", out}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(out + "/ro/in/later"), "later");
    EXPECT_EQ(slurp(out + "/ro/later"), "later too");
    EXPECT_EQ(mode_of(out + "/ro"), 0555u);
    EXPECT_EQ(mode_of(out + "/ro/in"), 0500u);
    EXPECT_EQ(mode_of(out + "/other"), 0750u);
    EXPECT_EQ(mode_of(out + "/last"), 0700u);
}
