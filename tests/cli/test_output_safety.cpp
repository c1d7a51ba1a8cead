// SPDX-License-Identifier: BSD-2-Clause
// The output tree of extract (-d) and repair (-r), attacked: an empty
// destination name, a symbolic link swapped into the tree while many
// entries are written, a FIFO where a file should go, and writes that fail
// half way (file size limit).  Both modes share one writer; every case runs
// against both.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_extract_support.h"

using namespace xtest;

namespace {

struct mode_case {
    const char* flag;
    // The arguments that write archive into dest.
    std::vector<std::string> args(const std::string& archive, const std::string& dest) const {
        if (std::string(flag) == "-d") return {"-d", "-y", archive, dest};
        return {"-r", archive, "-o", dest};
    }
};

const mode_case modes[] = {{"-d"}, {"-r"}};

run_result run_with(const std::vector<std::string>& args, int timeout = 0, long fsize = -1,
                    const std::string& cwd = "") {
    ulvar_test::run_spec spec;
    spec.args = args;
    spec.timeout_seconds = timeout;
    spec.fsize_limit = fsize;
    spec.cwd = cwd;
    return ulvar_test::run(spec);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        v.push_back(it->path().string());
    return v;
}

bool has_part_files(const std::string& dir) {
    for (const std::string& p : names_in(dir))
        if (fs::path(p).filename().string().rfind(".ulvar-part-", 0) == 0) return true;
    return false;
}

TEST(OutputTree, EmptyDestinationNameIsRefusedByBothModes) {
    scratch dir;
    // A name that cannot exist at the root yet; the old extractor put it
    // there ("" + "/" + path).
    const std::string name = "ulvar-empty-dest-" + std::to_string(::getpid());
    const std::string arc = dir / "a.ulvar";
    spit(arc, archive_bytes({plain_file(name, "would land at the root")}));
    for (const mode_case& m : modes) {
        std::vector<std::string> args = m.args(arc, "");
        run_result r = run_with(args, 60);
        const bool escaped = exists("/" + name);
        if (escaped) ::unlink(("/" + name).c_str());
        EXPECT_FALSE(escaped) << m.flag;
        EXPECT_EQ(r.status, 2) << m.flag;
        EXPECT_EQ(r.out, "") << m.flag;
        EXPECT_NE(r.err, "") << m.flag;
    }
}

// Many entries below "s/"; while the program writes them, another thread
// keeps exchanging the directory dest/s with a link to a directory
// outside.  Whatever it manages, nothing may appear outside, and every
// entry is either written inside or reported.
TEST(OutputTree, ALinkSwappedInDuringTheRunNeverCarriesAWriteOutside) {
    constexpr int files = 6000;
    scratch dir;
    const std::string arc = dir / "many.ulvar";
    std::vector<raw_entry> entries = {dir_entry("s/"), dir_entry("s/sub/")};
    for (int i = 0; i < files; ++i)
        entries.push_back(plain_file((i % 2 ? "s/sub/f" : "s/f") + std::to_string(i), "data " + std::to_string(i)));
    spit(arc, archive_bytes(entries));

    for (const mode_case& m : modes) {
        const std::string dest = dir / (std::string("dest") + m.flag), outside = dir / (std::string("outside") + m.flag);
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((outside + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dest + "/s").c_str(), 0755), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (dest + "/t").c_str()), 0);

        std::atomic<bool> done{false};
        std::atomic<long> swaps{0};
        std::thread attacker([&] {
            const std::string s = dest + "/s", t = dest + "/t";
            while (!done.load()) {
                if (::renameat2(AT_FDCWD, s.c_str(), AT_FDCWD, t.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            }
        });
        run_result r = run_with(m.args(arc, dest), 300);
        done = true;
        attacker.join();

        EXPECT_GT(swaps.load(), 0) << m.flag;
        std::vector<std::string> leaked;
        for (const std::string& p : names_in(outside))
            if (p != outside + "/sub") leaked.push_back(p);
        EXPECT_TRUE(leaked.empty()) << m.flag << ": " << leaked.size() << " written outside, first "
                                    << (leaked.empty() ? "" : leaked[0]);
        // Nothing silently lost: each file is on disk below dest (under s/
        // or, swapped away, under t/) or named in a message.
        int accounted = 0;
        for (int i = 0; i < files; ++i) {
            const std::string rel = (i % 2 ? "sub/f" : "f") + std::to_string(i);
            if (exists(dest + "/s/" + rel) || exists(dest + "/t/" + rel) ||
                r.err.find((i % 2 ? "s/sub/f" : "s/f") + std::to_string(i) + ":") != std::string::npos ||
                r.err.find((i % 2 ? "s/sub/f" : "s/f") + std::to_string(i) + "\n") != std::string::npos)
                ++accounted;
        }
        EXPECT_EQ(accounted, files) << m.flag;
        EXPECT_FALSE(has_part_files(dest)) << m.flag;
    }
}

TEST(OutputTree, SpecialFilesAtATargetAreRefusedWithoutBlocking) {
    scratch dir;
    const std::string arc = dir / "a.ulvar";
    spit(arc, archive_bytes({plain_file("pipe", "into a fifo?"), plain_file("after", "still written")}));
    for (const mode_case& m : modes) {
        const std::string dest = dir / (std::string("out") + m.flag);
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo((dest + "/pipe").c_str(), 0644), 0);
        run_result r = run_with(m.args(arc, dest), 20);
        EXPECT_NE(r.status, 128 + SIGKILL) << m.flag << ": blocked on the FIFO";
        EXPECT_EQ(r.status, 2) << m.flag;
        EXPECT_NE(r.err.find("cannot write " + dest + "/pipe: not a regular file\n"), std::string::npos)
            << m.flag << r.err;
        struct stat st;
        ASSERT_EQ(::lstat((dest + "/pipe").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << m.flag;
        EXPECT_EQ(slurp(dest + "/after"), "still written") << m.flag;
    }
}

// A write that fails half way (here the file size limit; a full disk
// behaves the same) names the file and the system's reason, keeps the old
// file exactly as it was, and leaves no partial file.  A later -n run then
// finds the old file, not a truncated one posing as good.
TEST(OutputTree, AFailedWriteKeepsTheOldFileAndLeavesNoPartOfTheNewOne) {
    scratch dir;
    const std::string big(256 * 1024, 'B');
    const std::string arc = dir / "a.ulvar";
    spit(arc, archive_bytes({plain_file("big", big), plain_file("fresh", big), plain_file("small", "ok")}));
    for (const mode_case& m : modes) {
        const std::string dest = dir / (std::string("out") + m.flag);
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        spit(dest + "/big", "old contents");
        run_result r = run_with(m.args(arc, dest), 60, 64 * 1024);
        EXPECT_EQ(r.status, 2) << m.flag;
        EXPECT_NE(r.err.find("cannot write " + dest + "/big: File too large\n"), std::string::npos) << m.flag << r.err;
        EXPECT_NE(r.err.find("cannot write " + dest + "/fresh: File too large\n"), std::string::npos) << m.flag;
        EXPECT_EQ(slurp(dest + "/big"), "old contents") << m.flag;
        EXPECT_FALSE(exists(dest + "/fresh")) << m.flag;
        EXPECT_EQ(slurp(dest + "/small"), "ok") << m.flag;
        EXPECT_FALSE(has_part_files(dest)) << m.flag;
    }
}

// A directory that cannot be made (a file stands where it should go) is an
// I/O failure: named, not listed as extracted, status 2 even when no file
// inside it would have told.
TEST(OutputTree, ADirectoryThatCannotBeMadeIsAFailure) {
    scratch dir;
    const std::string arc = dir / "a.ulvar";
    spit(arc, archive_bytes({dir_entry("top/"), dir_entry("top/empty/"), plain_file("top/f", "made")}));
    for (const mode_case& m : modes) {
        const std::string dest = dir / (std::string("out") + m.flag);
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dest + "/top").c_str(), 0755), 0);
        spit(dest + "/top/empty", "a file in the way");
        run_result r = run_with(m.args(arc, dest), 20);
        EXPECT_EQ(r.status, 2) << m.flag << r.out << r.err;
        EXPECT_NE(r.err.find("cannot create directory " + dest + "/top/empty/: Not a directory\n"),
                  std::string::npos)
            << m.flag << r.err;
        EXPECT_EQ(r.out.find("top/empty/ (dir)"), std::string::npos) << m.flag << r.out;
        EXPECT_EQ(slurp(dest + "/top/empty"), "a file in the way") << m.flag;
        EXPECT_EQ(slurp(dest + "/top/f"), "made") << m.flag;
    }
}

}  // namespace
