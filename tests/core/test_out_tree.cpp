// SPDX-License-Identifier: BSD-2-Clause
// The output-tree writer called directly, once for every way it can give a
// file its name (a file without a name linked in one step, the same named
// through /proc as an unprivileged process must, a temporary name and a
// rename): the same tree, bits, times and refusals from each, a lookup
// whose directory is reused by the write after it (also when the name was
// taken in between), directories replaced by a link between two files,
// writes that fail half way, and a process killed while writing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/out_tree.h"
#include "tests/child_process.h"

namespace fs = std::filesystem;

namespace {

struct kind_case {
    const char* name;
    out_tree_temp_kind kind;
};
const kind_case kinds[] = {
    {"auto", OUT_TREE_TEMP_AUTO},
    {"proc-link", OUT_TREE_TEMP_PROC_LINK},
    {"named", OUT_TREE_TEMP_NAMED},
};

// Puts the default back whatever a test forced.
struct kind_scope {
    explicit kind_scope(out_tree_temp_kind k) { out_tree_select_temp(k); }
    ~kind_scope() { out_tree_select_temp(OUT_TREE_TEMP_AUTO); }
};

// Every name below dir, relative, sorted.
std::vector<std::string> names_below(const fs::path& dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        v.push_back(it->path().lexically_relative(dir).string());
    std::sort(v.begin(), v.end());
    return v;
}

int write_text(out_tree& t, const std::string& rel, const std::string& text, unsigned bits = 0644,
               out_tree_where* w = nullptr, int64_t mtime = OUT_TREE_NO_TIME) {
    return t.write_file(rel, reinterpret_cast<const uint8_t*>(text.data()), text.size(), bits, w, mtime);
}

struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Runs fn in a child process (as uid/gid when given and the test is root);
// true when it returned true.
bool in_child(const std::function<bool()>& fn, uid_t uid = 0, gid_t gid = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (uid != 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(3);
        _exit(fn() ? 0 : 1);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The files of two directories, interleaved, lookups before each write as
// extract makes them, an old file replaced, every kind of thing at a name
// refused, bits and times exact: the same from every way of naming.
TEST(OutTree, EveryWayOfNamingWritesTheSameTreeAndRefusesTheSame) {
    for (const kind_case& k : kinds) {
        SCOPED_TRACE(k.name);
        kind_scope scope(k.kind);
        ulvar_test::scratch_dir dir("ulvar-out-tree");
        const fs::path dest = dir / "dest";
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        ulvar_test::spit(dest / "a/old", "old contents, longer than the new");
        ASSERT_EQ(::mkfifo((dest / "a/fifo").c_str(), 0644), 0);
        ASSERT_EQ(::symlink("/etc/passwd", (dest / "a/link").c_str()), 0);
        ASSERT_EQ(::mkdir((dest / "a/dir").c_str(), 0755), 0);

        out_tree t;
        ASSERT_EQ(t.open(dest.c_str(), false), 0);
        struct file_case {
            std::string rel;
            unsigned bits;
            int64_t mtime;
        };
        const std::vector<file_case> files = {
            {"a/x1", 0644, 1700000000}, {"b/y1", 0600, OUT_TREE_NO_TIME}, {"a/x2", 0444, 1600000000},
            {"b/y2", 04755, 1500000000}, {"a/old", 0640, 1400000000},       {"top", 01777, 1300000000},
            {"b/c/deep", 07777, 1200000000},
        };
        for (const file_case& f : files) {
            mode_t type = 0;
            const int present = t.lookup(f.rel, &type);
            EXPECT_EQ(present, f.rel == "a/old" ? 1 : 0) << f.rel;
            out_tree_where w;
            EXPECT_EQ(write_text(t, f.rel, "data of " + f.rel, f.bits, &w, f.mtime), 0) << f.rel << ": " << errno;
        }
        struct refused_case {
            const char* rel;
            int err;
            bool not_regular;
        };
        for (const refused_case& r : {refused_case{"a/fifo", EEXIST, true}, refused_case{"a/link", ELOOP, false},
                                      refused_case{"a/dir", EISDIR, false}}) {
            mode_t type = 0;
            EXPECT_EQ(t.lookup(r.rel, &type), 1) << r.rel;
            out_tree_where w;
            errno = 0;
            EXPECT_EQ(write_text(t, r.rel, "never", 0644, &w), -1) << r.rel;
            EXPECT_EQ(errno, r.err) << r.rel;
            EXPECT_EQ(w.not_regular, r.not_regular) << r.rel;
            EXPECT_EQ(w.prefix, r.rel);
        }
        t.finish();

        for (const file_case& f : files) {
            EXPECT_EQ(ulvar_test::slurp(dest / f.rel), "data of " + f.rel) << f.rel;
            const struct stat st = lstat_of(dest / f.rel);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << f.rel;
            EXPECT_EQ(st.st_mode & 07777, f.bits) << f.rel;
            if (f.mtime != OUT_TREE_NO_TIME) {
                EXPECT_EQ(int64_t(st.st_mtime), f.mtime) << f.rel;
            }
        }
        EXPECT_TRUE(S_ISFIFO(lstat_of(dest / "a/fifo").st_mode));
        EXPECT_TRUE(S_ISLNK(lstat_of(dest / "a/link").st_mode));
        EXPECT_TRUE(S_ISDIR(lstat_of(dest / "a/dir").st_mode));
        // Nothing else: no temporary name left anywhere.
        EXPECT_EQ(names_below(dest), (std::vector<std::string>{"a", "a/dir", "a/fifo", "a/link", "a/old", "a/x1",
                                                                "a/x2", "b", "b/c", "b/c/deep", "b/y1", "b/y2",
                                                                "top"}));
    }
}

// lookup() found nothing, then something took the name before the write:
// the write that reuses lookup's directory must still refuse a FIFO or a
// link there (as it would have before writing a byte) and replace only a
// regular file.
TEST(OutTree, ANameTakenBetweenLookupAndWriteIsRefusedOrReplacedAsBefore) {
    struct taken_case {
        const char* what;
        std::function<void(const fs::path&)> take;
        int result, err;
        bool not_regular;
    };
    const std::vector<taken_case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, -1, EEXIST, true},
        {"link", [](const fs::path& p) { ASSERT_EQ(::symlink("/etc/passwd", p.c_str()), 0); }, -1, ELOOP, false},
        {"dir", [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, -1, EISDIR, false},
        {"file", [](const fs::path& p) { ulvar_test::spit(p, "someone else's"); }, 0, 0, false},
    };
    for (const kind_case& k : kinds) {
        kind_scope scope(k.kind);
        for (const taken_case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + c.what);
            ulvar_test::scratch_dir dir("ulvar-out-tree");
            const fs::path dest = dir / "dest";
            ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((dest / "d").c_str(), 0755), 0);
            out_tree t;
            ASSERT_EQ(t.open(dest.c_str(), false), 0);
            mode_t type = 0;
            ASSERT_EQ(t.lookup("d/f", &type), 0);
            c.take(dest / "d/f");
            out_tree_where w;
            errno = 0;
            EXPECT_EQ(write_text(t, "d/f", "new", 0644, &w), c.result);
            if (c.result != 0) {
                EXPECT_EQ(errno, c.err);
                EXPECT_EQ(w.not_regular, c.not_regular);
                EXPECT_EQ(w.prefix, "d/f");
            } else {
                EXPECT_EQ(ulvar_test::slurp(dest / "d/f"), "new");
            }
            EXPECT_EQ(names_below(dest), (std::vector<std::string>{"d", "d/f"}));
        }
    }
}

// Between two files of one directory, the directory is moved away and a
// link to a directory outside put in its place: the second file must be
// refused as a link, not written into the moved directory nor outside.  A
// lookup of a file in another directory between a lookup and its write
// must not hand the first directory to the write either.
TEST(OutTree, ADirectoryReplacedByALinkBetweenTwoFilesIsNotWrittenThrough) {
    for (const kind_case& k : kinds) {
        SCOPED_TRACE(k.name);
        kind_scope scope(k.kind);
        ulvar_test::scratch_dir dir("ulvar-out-tree");
        const fs::path dest = dir / "dest", outside = dir / "outside";
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
        out_tree t;
        ASSERT_EQ(t.open(dest.c_str(), false), 0);
        mode_t type = 0;
        ASSERT_EQ(t.lookup("s/a", &type), 0);
        ASSERT_EQ(write_text(t, "s/a", "first"), 0);
        ASSERT_EQ(t.lookup("s/b", &type), 0);
        ASSERT_EQ(write_text(t, "s/b", "second"), 0);

        ASSERT_EQ(::rename((dest / "s").c_str(), (dest / "moved").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (dest / "s").c_str()), 0);
        out_tree_where w;
        EXPECT_EQ(t.lookup("s/c", &type, &w), -1);
        EXPECT_EQ(errno, ELOOP);
        w = out_tree_where{};
        EXPECT_EQ(write_text(t, "s/c", "third", 0644, &w), -1);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_EQ(w.prefix, "s");

        // Interleaved: lookup of one path, then of one in another
        // directory, then the write of the first resolves its own
        // directory again (and meets the link now there).
        ASSERT_EQ(::mkdir((dest / "other").c_str(), 0755), 0);
        ASSERT_EQ(t.lookup("moved/d", &type), 0);
        ASSERT_EQ(t.lookup("other/d", &type), 0);
        ASSERT_EQ(::rename((dest / "moved").c_str(), (dest / "moved2").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (dest / "moved").c_str()), 0);
        w = out_tree_where{};
        EXPECT_EQ(write_text(t, "moved/d", "fourth", 0644, &w), -1);
        EXPECT_EQ(errno, ELOOP);
        t.finish();

        EXPECT_TRUE(names_below(outside).empty());
        EXPECT_EQ(names_below(dest),
                  (std::vector<std::string>{"moved", "moved2", "moved2/a", "moved2/b", "other", "s"}));
    }
}

// A write that fails half way (the file size limit here; a full disk is
// the same to the writer) leaves the old file as it was and nothing new.
TEST(OutTree, AFailedWriteLeavesTheOldFileAndNoOtherName) {
    for (const kind_case& k : kinds) {
        SCOPED_TRACE(k.name);
        ulvar_test::scratch_dir dir("ulvar-out-tree");
        const fs::path dest = dir / "dest";
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        ulvar_test::spit(dest / "old", "old contents");
        const bool ok = in_child([&] {
            out_tree_select_temp(k.kind);
            signal(SIGXFSZ, SIG_IGN);
            rlimit rl{64 * 1024, 64 * 1024};
            setrlimit(RLIMIT_FSIZE, &rl);
            out_tree t;
            if (t.open(dest.c_str(), false) != 0) return false;
            const std::string big(256 * 1024, 'B');
            for (const char* rel : {"old", "fresh"}) {
                mode_t type = 0;
                (void)t.lookup(rel, &type);
                out_tree_where w;
                if (write_text(t, rel, big, 0644, &w) != -1 || errno != EFBIG || w.prefix != rel) return false;
            }
            return write_text(t, "small", "ok") == 0;
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(ulvar_test::slurp(dest / "old"), "old contents");
        EXPECT_EQ(ulvar_test::slurp(dest / "small"), "ok");
        EXPECT_EQ(names_below(dest), (std::vector<std::string>{"old", "small"}));
    }
}

// Killed (SIGKILL, which nothing can catch) half way through a file: no
// file under its name.  A file without a name leaves nothing at all; a
// named temporary one is left for the user to see (its name says what it
// is).
TEST(OutTree, AProcessKilledWhileWritingLeavesNoFileUnderItsName) {
    for (const kind_case& k : kinds) {
        SCOPED_TRACE(k.name);
        ulvar_test::scratch_dir dir("ulvar-out-tree");
        const fs::path dest = dir / "dest";
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            out_tree_select_temp(k.kind);
            out_tree t;
            out_tree::file f;
            const std::string half(8192, 'h');
            if (t.open(dest.c_str(), false) == 0 && t.begin_file("sub/f", &f) == 0 &&
                f.write(reinterpret_cast<const uint8_t*>(half.data()), half.size()) == 0)
                raise(SIGKILL);
            _exit(1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        const std::vector<std::string> left = names_below(dest);
        EXPECT_EQ(std::count(left.begin(), left.end(), "sub/f"), 0);
        // Whether this file system offers files without a name.
        int probe = ::open(dest.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
        if (probe >= 0) ::close(probe);
        if (k.kind != OUT_TREE_TEMP_NAMED && probe >= 0)
            EXPECT_EQ(left, std::vector<std::string>{"sub"});
        else
            EXPECT_EQ(left.size(), 2u);  // sub and sub/.ulvar-part-<pid>.XXXXXX
    }
}

// The named temporary file a killed run leaves is removed by the next run
// that makes one in the same directory; the file of a run still going is
// not, nor a user's file that only looks like one.
TEST(OutTree, TheNamedTemporaryFileOfAKilledRunIsRemovedByTheNextRun) {
    ulvar_test::scratch_dir dir("ulvar-out-tree");
    const fs::path dest = dir / "dest";
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dest / "sub").c_str(), 0755), 0);
    // A run that writes half of sub/<name> and then is killed, or waits.
    auto writer = [&](const char* name, int hold_fd) {
        const pid_t pid = fork();
        if (pid == 0) {
            out_tree_select_temp(OUT_TREE_TEMP_NAMED);
            out_tree t;
            out_tree::file f;
            const std::string half(8192, 'h');
            if (t.open(dest.c_str(), false) != 0 || t.begin_file(std::string("sub/") + name, &f) != 0 ||
                f.write(reinterpret_cast<const uint8_t*>(half.data()), half.size()) != 0)
                _exit(1);
            if (hold_fd < 0) raise(SIGKILL);
            char c;
            (void)!::write(hold_fd, "r", 1);
            (void)!::read(hold_fd, &c, 1);
            _exit(0);  // the part stays, as a killed run's would; the test removes its directory
        }
        return pid;
    };
    auto parts = [&] {
        std::vector<std::string> v;
        for (const std::string& n : names_below(dest))
            if (n.rfind("sub/.ulvar-part-", 0) == 0) v.push_back(n);
        return v;
    };
    // The run still going first, so that the killed one is the first to
    // leave a file that may be removed.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const pid_t live = writer("g", sv[1]);
    ::close(sv[1]);
    char c = 0;
    const bool started = ::read(sv[0], &c, 1) == 1;
    auto release = [&] {
        (void)!::write(sv[0], "g", 1);  // the live run reads it and ends
        ::close(sv[0]);
        int ignored = 0;
        waitpid(live, &ignored, 0);
    };
    if (!started) release();
    ASSERT_TRUE(started);
    const std::vector<std::string> live_part = parts();
    const pid_t killed = writer("f", -1);
    int st = 0;
    ASSERT_EQ(waitpid(killed, &st, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(st));
    std::vector<std::string> both = parts();
    std::vector<std::string> left;
    std::set_difference(both.begin(), both.end(), live_part.begin(), live_part.end(), std::back_inserter(left));
    if (live_part.size() != 1 || left.size() != 1) release();
    ASSERT_EQ(live_part.size(), 1u);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("sub/.ulvar-part-" + std::to_string(killed) + ".", 0), 0u) << left[0];
    const std::string lookalike = "sub/.ulvar-part-mine";
    { std::ofstream(dest / lookalike) << "a user's own file"; }

    {
        kind_scope named(OUT_TREE_TEMP_NAMED);
        out_tree t;
        ASSERT_EQ(t.open(dest.c_str(), false), 0);
        ASSERT_EQ(write_text(t, "sub/h", "whole"), 0);
    }
    std::vector<std::string> now = parts();
    std::vector<std::string> expect;
    for (const std::string& n : both)
        if (n != left[0]) expect.push_back(n);
    expect.push_back(lookalike);
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(now, expect);
    EXPECT_TRUE(fs::exists(dest / "sub/h"));
    release();
}

// An unprivileged process may not link a file by its descriptor alone; the
// writer finds that out by itself and names its files through /proc (or,
// without /proc, gives them temporary names).  Run as root, the test checks
// it as another user; run as that user, the default path is already it.
TEST(OutTree, AnUnprivilegedProcessFindsAWayToNameItsFiles) {
    ulvar_test::scratch_dir dir("ulvar-out-tree", 0755);
    const fs::path dest = dir / "dest";
    ASSERT_EQ(::mkdir(dest.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dest.c_str(), 0777), 0);
    const bool ok = in_child(
        [&] {
            out_tree_select_temp(OUT_TREE_TEMP_AUTO);
            out_tree t;
            if (t.open(dest.c_str(), false) != 0) return false;
            for (int i = 0; i < 3; ++i) {
                const std::string rel = "d/f" + std::to_string(i);
                mode_t type = 0;
                if (t.lookup(rel, &type) != 0 || write_text(t, rel, rel, 0640, nullptr, 1700000000 + i) != 0)
                    return false;
            }
            return write_text(t, "d/f1", "again") == 0;
        },
        geteuid() == 0 ? 65534 : 0, geteuid() == 0 ? 65534 : 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ulvar_test::slurp(dest / "d/f0"), "d/f0");
    EXPECT_EQ(ulvar_test::slurp(dest / "d/f1"), "again");
    EXPECT_EQ(lstat_of(dest / "d/f2").st_mode & 07777, 0640u);
    EXPECT_EQ(int64_t(lstat_of(dest / "d/f2").st_mtime), 1700000002);
    EXPECT_EQ(names_below(dest), (std::vector<std::string>{"d", "d/f0", "d/f1", "d/f2"}));
}

}  // namespace
