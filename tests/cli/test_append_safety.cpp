// SPDX-License-Identifier: BSD-2-Clause
// Changing an archive while things go wrong: appends killed at every step,
// interrupted by signals, or run eight at a time; readers and writers
// taking turns through the archive lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_create_support.h"

using namespace create_test;

namespace {

run_result run_in(const fs::path& cwd, const std::vector<std::string>& args,
                  std::vector<ulvar_test::env_change> env = {}) {
    ulvar_test::run_spec spec;
    spec.args = args;
    spec.cwd = cwd.string();
    spec.env = std::move(env);
    spec.timeout_seconds = 120;
    return ulvar_test::run(spec);
}

// The program started in the background, its output thrown away.
pid_t spawn(const fs::path& cwd, const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The signal tests expect the default dispositions; a run under
        // nohup (or any parent ignoring SIGHUP) would hand its "ignore" down,
        // and the program rightly keeps an inherited ignore.
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        ulvar_test::exec_program(ULVAR_BINARY, "ulvar", args);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid) return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// The "  path OK" lines of a test run, as a set of paths.
std::set<std::string> tested_ok(const std::string& out) {
    std::set<std::string> s;
    size_t i = 0;
    while (i < out.size()) {
        size_t j = out.find('\n', i);
        if (j == std::string::npos) j = out.size();
        std::string line = out.substr(i, j - i);
        if (line.size() > 5 && line.rfind("  ", 0) == 0 && line.substr(line.size() - 3) == " OK")
            s.insert(line.substr(2, line.size() - 5));
        i = j + 1;
    }
    return s;
}

std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".ulvar-tmp-", 0) == 0) v.push_back(e.path().string());
    return v;
}

// Every reader accepts the archive and sees exactly want; repair recovers
// the same files.
void expect_readable(const fs::path& d, const std::set<std::string>& want, const std::string& what) {
    auto t = run_in(d, {"-t", "arc.ulvar"});
    EXPECT_EQ(t.status, 0) << what << ": " << t.err;
    EXPECT_EQ(tested_ok(t.out), want) << what;
    auto l = run_in(d, {"-l", "arc.ulvar"});
    EXPECT_EQ(l.status, 0) << what << ": " << l.err;
    fs::remove_all(d / "rep");
    auto r = run_in(d, {"-r", "arc.ulvar", "-o", "rep"});
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    for (const std::string& p : want) EXPECT_TRUE(fs::exists(d / "rep" / p)) << what << ": " << p;
}

// A crash (SIGKILL) at every step boundary of an in-place append (after
// the temporary file, the cut, the copy, the sync, the join with the count,
// the trailer), with and without the index: before the join the old
// archive is what every mode reads, after it the new one, except that an
// indexed archive whose new trailer is not complete yet is put back as it
// was from the append's journal (the old index with it); the next append
// cleans up what the crash left (the temporary file, the bytes after the
// end marker) and works.
TEST(AppendCrash, KillAtEveryStepLeavesAnArchiveEveryModeReads) {
    struct step {
        int point;
        bool new_entries_visible;
    };
    const step steps[] = {{1, false}, {2, false}, {3, false}, {4, false}, {5, true}, {6, true}};
    for (bool index : {true, false}) {
        for (const step& s : steps) {
            const std::string what = "point " + std::to_string(s.point) + (index ? " indexed" : " plain");
            scratch_dir d;
            spit(d / "old/a.txt", "first file\n");
            spit(d / "old/b.bin", noise(70000, 7));
            spit(d / "new.bin", noise(50000, 8));
            spit(d / "later.txt", "after the crash\n");
            std::vector<std::string> c = {"-c", "--recovery=0"};
            if (!index) c.push_back("--no-index");
            c.insert(c.end(), {"old", "arc.ulvar"});
            ASSERT_EQ(run_in(d.path, c).status, 0);

            std::vector<std::string> a = {"-a", "--recovery=0"};
            if (!index) a.push_back("--no-index");
            a.insert(a.end(), {"arc.ulvar", "new.bin"});
            auto killed = run_in(d.path, a, {{"ULVAR_TEST_KILL_AT", std::to_string(s.point)}});
            ASSERT_EQ(killed.status, 128 + SIGKILL) << what << ": the step was never reached";

            std::set<std::string> want = {"old/a.txt", "old/b.bin"};
            if (s.new_entries_visible && !(index && s.point == 5)) want.insert("new.bin");
            expect_readable(d.path, want, what);

            a.back() = "later.txt";
            auto next = run_in(d.path, a);
            EXPECT_EQ(next.status, 0) << what << ": " << next.err;
            EXPECT_TRUE(temp_files(d.path).empty()) << what;
            want.insert("later.txt");
            expect_readable(d.path, want, what + ", then appended to");
        }
    }
}

// The same crash without any help from the program: the child is killed
// as soon as the archive starts to grow, while the new entries are being
// copied in.
TEST(AppendCrash, KillWhileTheArchiveGrowsLosesNothing) {
    scratch_dir d;
    spit(d / "old/a.txt", "first file\n");
    spit(d / "big.bin", noise(48 << 20, 11));
    spit(d / "later.txt", "after the crash\n");
    ASSERT_EQ(run_in(d.path, {"-c", "--no-index", "old", "arc.ulvar"}).status, 0);
    const std::string original = slurp(d / "arc.ulvar");
    bool caught = false;
    for (int attempt = 0; attempt < 6 && !caught; ++attempt) {
        spit(d / "arc.ulvar", original);
        const pid_t pid = spawn(d.path, {"-a", "--no-index", "-0", "-e", "0", "arc.ulvar", "big.bin"});
        int ws = 0;
        for (;;) {
            struct stat st;
            if (stat((d / "arc.ulvar").c_str(), &st) == 0 &&
                static_cast<size_t>(st.st_size) > original.size() + 4096) {
                kill(pid, SIGKILL);
                caught = wait_status(pid) == 128 + SIGKILL;
                break;
            }
            if (waitpid(pid, &ws, WNOHANG) == pid) break;  // finished before it could be caught
        }
        caught = caught && fs::file_size(d / "arc.ulvar") < original.size() + (48u << 20);
    }
    ASSERT_TRUE(caught) << "the append always finished before it could be killed";
    expect_readable(d.path, {"old/a.txt"}, "killed while growing");
    auto next = run_in(d.path, {"-a", "--no-index", "arc.ulvar", "later.txt"});
    EXPECT_EQ(next.status, 0) << next.err;
    expect_readable(d.path, {"old/a.txt", "later.txt"}, "then appended to");
}

// SIGINT, SIGTERM and SIGHUP remove the temporary file of a create and of
// an append, and end the run with the signal.
TEST(AppendCrash, SignalsRemoveTemporaryFiles) {
    scratch_dir d;
    spit(d / "big.bin", noise(24 << 20, 3));
    spit(d / "small", "x");
    ASSERT_EQ(run_in(d.path, {"-c", "small", "arc.ulvar"}).status, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const char* mode : {"-c", "-a"}) {
            std::vector<std::string> args = std::string(mode) == "-c"
                                                ? std::vector<std::string>{"-c", "-y", "big.bin", "other.ulvar"}
                                                : std::vector<std::string>{"-a", "arc.ulvar", "big.bin"};
            const pid_t pid = spawn(d.path, args);
            bool seen = false;
            for (int i = 0; i < 200000 && !seen; ++i) {
                seen = !temp_files(d.path).empty();
                if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            ASSERT_TRUE(seen) << mode;
            kill(pid, sig);
            EXPECT_EQ(wait_status(pid), 128 + sig) << mode << " " << sig;
            EXPECT_TRUE(temp_files(d.path).empty()) << mode << " " << sig;
        }
    }
    EXPECT_EQ(run_in(d.path, {"-t", "arc.ulvar"}).status, 0);
}

// Eight appends of distinct trees at once, first onto an archive that does
// not exist yet, then onto the result: every entry of every tree is there
// afterwards and the archive scans cleanly.
TEST(AppendConcurrency, EightAppendsAtOnceKeepEveryEntry) {
    scratch_dir d;
    std::set<std::string> want;
    for (int round = 0; round < 2; ++round) {
        std::vector<pid_t> pids;
        for (int i = 0; i < 8; ++i) {
            const std::string tree = "t" + std::to_string(round) + "_" + std::to_string(i);
            for (int k = 0; k < 12; ++k) {
                const std::string rel = tree + "/f" + std::to_string(k);
                spit(d / rel, noise(3000 + 977 * k, static_cast<uint32_t>(round * 100 + i * 12 + k)));
                want.insert(rel);
            }
            spit(d / (tree + "/big"), noise(600 << 10, static_cast<uint32_t>(round * 10 + i)));
            want.insert(tree + "/big");
        }
        for (int i = 0; i < 8; ++i)
            pids.push_back(spawn(d.path, {"-a", "arc.ulvar", "t" + std::to_string(round) + "_" + std::to_string(i)}));
        for (pid_t p : pids) EXPECT_EQ(wait_status(p), 0) << "round " << round;
        auto t = run_in(d.path, {"-t", "arc.ulvar"});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(tested_ok(t.out), want) << "round " << round;
        EXPECT_TRUE(temp_files(d.path).empty());
    }
    // Appending again finds a clean archive (no bytes after its end).
    spit(d / "last", "last");
    auto more = run_in(d.path, {"-a", "arc.ulvar", "last"});
    EXPECT_EQ(more.status, 0) << more.err;
    EXPECT_EQ(more.err, "");
}

// A reader waits while another run holds the archive for a change, says so,
// and goes on once it is released.
TEST(ArchiveLock, ReadersWaitForAWriter) {
    scratch_dir d;
    spit(d / "f", "data");
    ASSERT_EQ(run_in(d.path, {"-c", "--recovery=0", "f", "arc.ulvar"}).status, 0);
    const int fd = open((d / "arc.ulvar").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    run_result r;
    std::atomic<bool> finished{false};
    std::thread reader([&] {
        r = run_in(d.path, {"-t", "arc.ulvar"});
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(finished.load()) << "the reader did not wait";
    flock(fd, LOCK_UN);
    close(fd);
    reader.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "  f OK\n");
    EXPECT_EQ(r.err, "ulvar: arc.ulvar is in use by another run; waiting for it to finish\n");
}

}  // namespace
