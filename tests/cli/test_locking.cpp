// SPDX-License-Identifier: BSD-2-Clause
// Runs that meet on one archive: a heal and an append, two creates of one
// new archive, a create and an append that creates it; and the temporary
// files of runs ended by a signal.  The moments are set with the
// ULVAR_TEST_PAUSE seam (core/archive_lock.h), not with delays: the first
// run stops at a named point and says so through a file, the rival is
// started and seen waiting for the lock (its one line on stderr), and only
// then is the first one let go.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"

namespace {

using namespace ulvar_test;

constexpr const char* kWaitingNote = "is in use by another run; waiting for it to finish";

std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = char(rng());
    return s;
}

run_result ulvar(std::vector<std::string> args, const std::string& cwd,
                 const std::string& input = "") {
    run_spec spec;
    spec.args = std::move(args);
    spec.cwd = cwd;
    spec.input = input;
    spec.timeout_seconds = 120;
    return run(spec);
}

// Polls until done() holds or about a minute has passed (a loaded CI
// machine is slow, never this slow).
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A run in the background, for as long as the test needs it there.  The
// run() of child_process.h waits for its child; these must overlap.
struct background {
    pid_t pid = -1;
    fs::path out, err;
    int status = -1;
    bool reaped = false;

    background(const scratch_dir& io, const std::string& name, std::vector<std::string> args,
               const std::string& cwd, const std::vector<env_change>& env,
               const std::string& input = "") {
        out = io / (name + ".out");
        err = io / (name + ".err");
        const fs::path in = io / (name + ".in");
        spit(in, input);
        pid = fork();
        if (pid != 0) return;
        for (const char* v : {"ULVAR_THREADS", "ULVAR_TEST_PAUSE", "ULVAR_TEST_KILL_AT"}) unsetenv(v);
        // A test started in the background of a shell inherits SIGINT
        // ignored, and the program keeps what it finds ignored.
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        for (const auto& [k, v] : env)
            if (v) setenv(k.c_str(), v->c_str(), 1);
        const int i = open(in.c_str(), O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        ulvar_test::exec_program(ULVAR_BINARY, "ulvar", args);
    }
    background(const background&) = delete;
    background& operator=(const background&) = delete;

    bool exited() {
        if (reaped) return true;
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) != pid) return false;
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        reaped = true;
        return true;
    }
    int finish() {
        if (!eventually([&] { return exited(); })) {
            kill(pid, SIGKILL);
            int ws = 0;
            waitpid(pid, &ws, 0);
            reaped = true;
            status = -2;
        }
        return status;
    }
    std::string stdout_text() const { return slurp(out); }
    std::string stderr_text() const { return slurp(err); }
    ~background() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The pause of one run: the environment that sets it, and the file through
// which the run says it stopped (holding its process id) and is let go.
struct pause_point {
    fs::path file;
    std::string point;
    pause_point(const scratch_dir& io, std::string at) : file(io / ("pause-" + at)), point(std::move(at)) {}
    env_change env() const { return {"ULVAR_TEST_PAUSE", point + ":" + file.string()}; }
    // The process id, or -1 when the run never got there.
    pid_t reached(background& run) const {
        if (!eventually([&] { return fs::exists(file) || run.exited(); }) || !fs::exists(file)) return -1;
        return pid_t(std::stol(slurp(file)));
    }
    void release() const { fs::remove(file); }
};

bool waits_for_lock(background& rival) {
    return eventually([&] {
        return rival.stderr_text().find(kWaitingNote) != std::string::npos || rival.exited();
    }) && rival.stderr_text().find(kWaitingNote) != std::string::npos;
}

// A tree of a dozen incompressible files (about 0.5 MB archived with a 10 %
// record) and a few small files to append.
struct fixture {
    scratch_dir dir{"ulvar-lock"};
    scratch_dir io{"ulvar-lock-io"};
    std::string archive;
    fixture() {
        for (int i = 0; i < 12; ++i)
            spit(dir / ("tree/f" + std::to_string(i)), noise(9000 + 5000 * size_t(i), uint32_t(i)));
        for (int i = 0; i < 5; ++i) spit(dir / ("more/m" + std::to_string(i)), "appended " + std::to_string(i));
        spit(dir / "one/a", "from the first run");
        spit(dir / "two/b", "from the second run");
        archive = (dir / "a.ulvar").string();
    }
    enum damage { none, in_data, in_record };
    void make_archive(damage where) {
        ASSERT_EQ(ulvar({"-c", "-y", "--recovery=10", "tree", "a.ulvar"}, dir.path.string()).status, 0);
        if (where == none) return;
        // One lost sector run, which the record rebuilds: in the stored
        // data (an append refuses the archive then), or in the record's own
        // parity (an append takes the archive and writes a new record).
        std::string b = slurp(archive);
        ASSERT_GT(b.size(), 100000u);
        const size_t at = where == in_data ? 60000 : b.size() - 20000;
        for (size_t i = at; i < at + 4096; ++i) b[i] = 0;
        spit(archive, b);
    }
    std::string listing() { return ulvar({"-l", "a.ulvar"}, dir.path.string()).out; }
    std::vector<std::string> temps() {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(dir.path))
            if (e.path().filename().string().rfind(".ulvar-", 0) == 0)
                found.push_back(fs::relative(e.path(), dir.path));
        return found;
    }
};

// A heal and an append, each started while the other holds the archive:
// the second waits, and works on the archive the first one left.  No
// appended entry is lost to the heal's rename, and the heal does not answer
// from an archive that is being changed.
TEST(Locking, HealAndAppendTakeTurns) {
    for (const bool heal_first : {true, false}) {
        SCOPED_TRACE(heal_first ? "heal, then append" : "append, then heal");
        fixture fx;
        // Damage the append accepts, so that it could run while the heal is
        // under way; an append that ran first leaves nothing to heal.
        fx.make_archive(heal_first ? fixture::in_record : fixture::none);
        const std::string cwd = fx.dir.path.string();
        const std::vector<std::string> heal{"-r", "--in-place", "a.ulvar"}, append{"-a", "a.ulvar", "more"};
        // The heal stops with its healed copy made, about to rename it over
        // the archive: the moment an append must not slip in.
        const pause_point pause(fx.io, heal_first ? "heal-image" : "exclusive");
        background first(fx.io, "first", heal_first ? heal : append, cwd, {pause.env()});
        ASSERT_GT(pause.reached(first), 0) << first.stderr_text();
        background second(fx.io, "second", heal_first ? append : heal, cwd, {});
        const bool waited = waits_for_lock(second);
        pause.release();
        EXPECT_TRUE(waited) << "the second run did not wait: " << second.stdout_text();
        EXPECT_EQ(first.finish(), 0) << first.stderr_text();
        EXPECT_EQ(second.finish(), 0) << second.stderr_text();
        background& healer = heal_first ? first : second;
        background& appender = heal_first ? second : first;
        EXPECT_NE(healer.stdout_text().find(heal_first ? "ulvar: healed a.ulvar\n" : "ulvar: a.ulvar needs no healing\n"),
                  std::string::npos)
            << healer.stdout_text();
        EXPECT_NE(appender.stdout_text().find("ulvar: added 6 entries to a.ulvar"), std::string::npos)
            << appender.stdout_text() << appender.stderr_text();
        const std::string list = fx.listing();
        for (int i = 0; i < 5; ++i) EXPECT_NE(list.find("more/m" + std::to_string(i)), std::string::npos) << list;
        EXPECT_NE(list.find("tree/f11"), std::string::npos) << list;
        const run_result t = ulvar({"-t", "a.ulvar"}, cwd);
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_NE(t.out.find("recovery record: no damage\n"), std::string::npos) << t.out;
        EXPECT_TRUE(fx.temps().empty());
    }
}

// A create that finds, when it would put its archive in place, a file that
// was not there when it started (another create, or an append that created
// it, finished first) treats it as it would have at the start: -n keeps
// it, the question is asked and answered, and no answer keeps it too.
TEST(Locking, CreateAsksAboutAnArchiveThatAppearedWhileItRan) {
    struct rival_case {
        const char* first_mode;  // "-c" or "-a"
        std::vector<std::string> second_options;
        std::string answer;
        int status;
        bool replaced;
        const char* note;
    };
    const std::vector<rival_case> cases{
        {"-c", {"-n"}, "", 0, false, "ulvar: a.ulvar exists, skipping (--no-clobber)\n"},
        {"-a", {"-n"}, "", 0, false, "ulvar: a.ulvar exists, skipping (--no-clobber)\n"},
        {"-c", {}, "n\n", 0, false, "ulvar: a.ulvar exists. Overwrite? [y/N] "},
        {"-a", {}, "y\n", 0, true, "ulvar: a.ulvar exists. Overwrite? [y/N] "},
        {"-c", {}, "", 2, false, "no answer (end of input), a.ulvar left as it is"},
        {"-c", {"-y"}, "", 0, true, ""},
    };
    for (const rival_case& c : cases) {
        SCOPED_TRACE(std::string(c.first_mode) + " first, answer '" + c.answer + "', " +
                     (c.second_options.empty() ? "asking" : c.second_options[0]));
        fixture fx;
        const std::string cwd = fx.dir.path.string();
        const pause_point pause(fx.io, "exclusive");
        const std::vector<std::string> first_args =
            std::string(c.first_mode) == "-c" ? std::vector<std::string>{"-c", "one", "a.ulvar"}
                                              : std::vector<std::string>{"-a", "a.ulvar", "one"};
        background first(fx.io, "first", first_args, cwd, {pause.env()});
        ASSERT_GT(pause.reached(first), 0) << first.stderr_text();
        ASSERT_FALSE(fs::exists(fx.archive));
        std::vector<std::string> second_args{"-c"};
        second_args.insert(second_args.end(), c.second_options.begin(), c.second_options.end());
        second_args.insert(second_args.end(), {"two", "a.ulvar"});
        background second(fx.io, "second", second_args, cwd, {}, c.answer);
        const bool waited = waits_for_lock(second);
        pause.release();
        EXPECT_TRUE(waited) << second.stdout_text() << second.stderr_text();
        EXPECT_EQ(first.finish(), 0) << first.stderr_text();
        EXPECT_EQ(second.finish(), c.status) << second.stderr_text();
        EXPECT_NE(second.stderr_text().find(c.note), std::string::npos) << second.stderr_text();
        const std::string list = fx.listing();
        EXPECT_EQ(list.find("two/b") != std::string::npos, c.replaced) << list;
        EXPECT_EQ(list.find("one/a") != std::string::npos, !c.replaced) << list;
        EXPECT_EQ(second.stdout_text().find("ulvar: wrote a.ulvar") != std::string::npos, c.replaced)
            << second.stdout_text();
        EXPECT_TRUE(fx.temps().empty());
    }
}

// Temporary files of an in-place heal (a copy as large as the archive), of
// an in-place append, of a repair (its healed copy in the output directory)
// and of a create, at a moment they exist: SIGINT, SIGTERM and SIGHUP
// remove them before the run ends; after SIGKILL the next run of the same
// mode removes them, even when it starts while the killed run has not been
// reaped yet (its parent busy elsewhere), and does its work.
TEST(Locking, TemporaryFilesDoNotOutliveTheirRun) {
    struct mode_case {
        const char* name;
        const char* point;
        std::vector<std::string> args;
        fixture::damage damaged;
        // Whether -t finds the archive damaged after the next run (it
        // reads through the record then, so its status is 0 either way).
        bool still_damaged;
    };
    const std::vector<mode_case> modes{
        {"heal", "heal-image", {"-r", "--in-place", "a.ulvar"}, fixture::in_data, false},
        {"append", "temp", {"-a", "a.ulvar", "more"}, fixture::none, false},
        {"repair", "temp", {"-r", "a.ulvar", "out"}, fixture::in_data, true},  // repairs into out/ only
        {"create", "temp", {"-c", "-y", "tree", "a.ulvar"}, fixture::none, false},
    };
    for (const mode_case& m : modes) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
            SCOPED_TRACE(std::string(m.name) + ", signal " + std::to_string(sig));
            fixture fx;
            fx.make_archive(m.damaged);
            const std::string cwd = fx.dir.path.string();
            const pause_point pause(fx.io, m.point);
            background victim(fx.io, "victim", m.args, cwd, {pause.env()});
            const pid_t pid = pause.reached(victim);
            ASSERT_GT(pid, 0) << victim.stderr_text();
            ASSERT_EQ(fx.temps().size(), 1u);
            ASSERT_EQ(kill(pid, sig), 0);
            if (sig != SIGKILL) {
                EXPECT_EQ(victim.finish(), 128 + sig);
                EXPECT_TRUE(fx.temps().empty()) << fx.temps()[0];
                continue;
            }
            // Dead, its files closed, not yet reaped.
            ASSERT_TRUE(eventually([&] {
                return slurp("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
            }));
            const run_result next = ulvar(m.args, cwd);
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_NE(next.err.find("left behind by an interrupted run"), std::string::npos) << next.err;
            EXPECT_TRUE(fx.temps().empty()) << fx.temps()[0];
            EXPECT_EQ(victim.finish(), 128 + SIGKILL);
            const run_result t = ulvar({"-t", "a.ulvar"}, cwd);
            EXPECT_EQ(t.status, 0) << t.out << t.err;
            EXPECT_EQ(t.out.find("recovery record: no damage\n") == std::string::npos, m.still_damaged)
                << t.out;
            EXPECT_EQ(t.err.find("read through a copy rebuilt from its recovery record") != std::string::npos,
                      m.still_damaged)
                << t.err;
        }
    }
}

}  // namespace
