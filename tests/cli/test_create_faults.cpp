// SPDX-License-Identifier: BSD-2-Clause
// Create and append when the world does not hold still: a full disk, inputs
// that cannot be read, vanish or change while being read, and a replaced
// archive's permissions.  Every such run says what happened and ends with
// status 2; nothing is left out in silence.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_create_support.h"

using namespace create_test;

namespace {

run_result run_in(const fs::path& cwd, const std::vector<std::string>& args, long fsize = -1,
                  bool as_nobody = false) {
    ulvar_test::run_spec spec;
    spec.args = args;
    spec.cwd = cwd.string();
    spec.fsize_limit = fsize;
    spec.timeout_seconds = 120;
    if (as_nobody) spec.user = {{nobody_uid(), nobody_gid()}};
    return ulvar_test::run(spec);
}

bool has_temp(const fs::path& dir) {
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".ulvar-tmp-", 0) == 0) return true;
    return false;
}

size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
    return n;
}

// A write that fails (the file size limit stands in for a full disk) is
// named with the system's reason, in every phase that writes archive bytes.
TEST(CreateFaults, AFailedWriteNamesTheArchiveAndTheReason) {
    scratch_dir d;
    spit(d / "big", noise(3 << 20, 5));
    spit(d / "small", "small");
    struct write_case {
        const char* what;
        std::vector<std::string> setup;  // run first, without a limit
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<write_case> cases = {
        {"create", {}, {"-c", "-y", "-0", "big", "new.ulvar"}, "ulvar: write failed on new.ulvar: File too large\n"},
        {"append in place", {"-c", "-y", "small", "arc.ulvar"}, {"-a", "arc.ulvar", "big"},
         "ulvar: failed writing arc.ulvar: File too large\n"},
        {"append rewrite", {"-c", "-y", "small", "arc.ulvar"}, {"-a", "arc.ulvar", "small", "big"},
         "ulvar: failed writing arc.ulvar: File too large\n"},
    };
    for (const write_case& c : cases) {
        if (!c.setup.empty()) {
            ASSERT_EQ(run_in(d.path, c.setup).status, 0) << c.what;
        }
        const std::string before = fs::exists(d / "arc.ulvar") ? slurp(d / "arc.ulvar") : "";
        auto r = run_in(d.path, c.args, 1 << 20);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(has_temp(d.path)) << c.what;
        if (!c.setup.empty()) EXPECT_EQ(slurp(d / "arc.ulvar"), before) << c.what;
        else EXPECT_FALSE(fs::exists(d / "new.ulvar")) << c.what;
    }
}

// Content the gathering could not reach: a directory an ordinary user may
// not read, a name too long for the system's path limit.  Both were left
// out with status 0.
TEST(CreateFaults, UnreachableContentEndsWithStatus2AndACount) {
    scratch_dir d;
    chmod(d.path.c_str(), 0777);
    spit(d / "t/ok", "fine");
    spit(d / "t/closed/inside", "unreachable");
    chmod((d / "t").c_str(), 0777);
    // As root the run drops to nobody, to whom root's 0700 is closed (root
    // itself enters any directory); an ordinary user runs as itself and
    // closes the directory to itself.
    chmod((d / "t/closed").c_str(), geteuid() == 0 ? 0700 : 0);
    auto r = run_in(d.path, {"-c", "t", "t.ulvar"}, -1, true);
    ASSERT_NE(r.status, 126) << "could not drop privileges";
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot open directory " + (d / "t/closed").string() + ": Permission denied\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(" [some files skipped]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("ulvar: 1 input left out, 0 changed while being read\n"), std::string::npos);

    // Deeper than PATH_MAX: made one level at a time, relative to the last.
    scratch_dir e;
    spit(e / "deep/top", "top");
    std::string rel = "deep";
    const std::string name(200, 'n');
    int dfd = open((e / "deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(mkdirat(dfd, name.c_str(), 0755), 0);
        int next = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(dfd);
        dfd = next;
        ASSERT_GE(dfd, 0);
    }
    int f = openat(dfd, "lost", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "lost", 4), 4);
    close(f);
    close(dfd);
    auto deep = run_in(e.path, {"-c", "deep", "deep.ulvar"});
    EXPECT_EQ(deep.status, 2) << deep.err;
    EXPECT_NE(deep.err.find("File name too long"), std::string::npos) << deep.err;
    EXPECT_NE(deep.out.find(" [some files skipped]\n"), std::string::npos) << deep.out;
}

// Files deleted after they were gathered: each is named and left out, the
// archive holds the rest with a correct entry count, status 2.  The run was
// aborted and nothing was written.
TEST(CreateFaults, FilesThatVanishAreLeftOutAndTheRestIsWritten) {
    scratch_dir d;
    spit(d / "t/a_big", noise(6 << 20, 9));
    const int late = 40;
    for (int i = 0; i < late; ++i) spit(d / ("t/z" + std::to_string(100 + i)), "late " + std::to_string(i));
    ulvar_test::run_spec spec;
    spec.args = {"-c", "-6", "t", "t.ulvar"};
    spec.cwd = d.path.string();
    spec.timeout_seconds = 300;
    std::atomic<bool> done{false};
    std::thread deleter([&] {
        while (!done && !has_temp(d.path)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (int i = 0; i < late; ++i) fs::remove(d / ("t/z" + std::to_string(100 + i)));
    });
    run_result r = ulvar_test::run(spec);
    done = true;
    deleter.join();
    const size_t left_out = count_of(r.err, " any more, left out: No such file or directory\n");
    ASSERT_GT(left_out, 0u) << "every late file was read before it could be deleted; " << r.err;
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("ulvar: " + std::to_string(left_out) + " inputs left out"), std::string::npos) << r.err;
    auto t = run_in(d.path, {"-t", "t.ulvar"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(count_of(t.out, " OK\n"), 1 + late - left_out);
}

// A file that grows while it is read is reported, and its entry is what
// was read: it tests clean.  It was stored with status 0 and no word.
// Every way a file is read: whole (below 4 MiB) and in pieces, stored (-0)
// and compressed (-1, where a big file that does not compress is read
// twice: into the encoder, then as it is into the archive).  The run stops
// once it has read the file to its end (the "read" pause), the test makes
// the file grow, and lets the run go on to its check: no race with the
// scheduler, which on a busy two-core machine kept a writer thread off the
// processor for every attempt.
TEST(CreateFaults, AFileThatChangesWhileReadIsReportedAndStoredConsistently) {
    for (const char* level : {"-0", "-1"})
    for (size_t size : {size_t(3) << 20, size_t(12) << 20}) {
        SCOPED_TRACE(std::string(level) + " " + std::to_string(size));
        scratch_dir d;
        spit(d / "t/log", noise(size, 4));
        const fs::path pause = d / "pause-read";
        std::atomic<bool> done{false};
        std::thread grower([&] {
            while (!done && !fs::exists(pause)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (done) return;
            const int fd = open((d / "t/log").c_str(), O_WRONLY | O_APPEND);
            (void)!write(fd, "more\n", 5);
            close(fd);
            fs::remove(pause);
        });
        ulvar_test::run_spec spec;
        spec.args = {"-c", level, "t", "t.ulvar"};
        spec.cwd = d.path.string();
        spec.timeout_seconds = 120;
        spec.env = {{"ULVAR_TEST_PAUSE", "read:" + pause.string()}};
        auto r = ulvar_test::run(spec);
        done = true;
        grower.join();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("ulvar: " + (d / "t/log").string() + " changed while being read\n"), std::string::npos)
            << r.err;
        auto t = run_in(d.path, {"-t", "t.ulvar"});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "  t/ (dir)\n  t/log OK\n");
    }
}

// A private archive stays private when it is replaced, by create and by
// append's rewrite.
TEST(CreateFaults, AReplacedArchiveKeepsItsMode) {
    scratch_dir d;
    spit(d / "f", "data");
    ASSERT_EQ(run_in(d.path, {"-c", "f", "arc.ulvar"}).status, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "-y", "f", "arc.ulvar"}, std::vector<std::string>{"-a", "arc.ulvar", "f"}}) {
        chmod((d / "arc.ulvar").c_str(), 0600);
        auto r = run_in(d.path, args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        struct stat st;
        ASSERT_EQ(stat((d / "arc.ulvar").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << args[0];
    }
}

}  // namespace
