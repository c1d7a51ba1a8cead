// SPDX-License-Identifier: BSD-2-Clause
// Locks on archives.
#include "core/archive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base.h"
#include "core/report.h"

namespace {

// Exclusive locks this process holds, by file: flock locks belong to open
// file descriptions, so a second descriptor of the same file would wait for
// the first forever (append creating an archive through create does this).
std::mutex held_mu;
// Guarded by held_mu. take_exclusive adds an entry once its lock is confirmed and release erases
// it; an entry may name a directory as well as an archive.
std::vector<std::pair<dev_t, ino_t>> held;

bool no_locking(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS; }

// flock, first without waiting so that a wait can be announced.
int lock_waiting(int fd, int how, const char* path) {
    // Returns 0 when locked, 1 when the file system cannot lock, so that callers can go on
    // without, and -1 with errno for a real failure.
    if (flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return no_locking(errno) ? 1 : -1;
    ulvar_reportf("%s: %s is in use by another run; waiting for it to finish\n", ulvar_progname, path);
    while (flock(fd, how) != 0) {
        // A signal whose handler returns must not end the wait.
        if (errno == EINTR) continue;
        return no_locking(errno) ? 1 : -1;
    }
    return 0;
}

}  // namespace

// A return of 0 does not always leave a lock in this object: fd_ stays -1 when the process already
// held the lock or the file system has none, and release then does nothing.
int archive_lock::take_exclusive(const char* path) {
    release();
    for (;;) {
        bool is_dir = false;
        // O_NONBLOCK keeps the open from hanging when path is a FIFO without a writer.
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::string dir;
        if (fd < 0) {
            if (errno != ENOENT) return -1;
            char* d = parent_dir(path);
            dir = d;
            std::free(d);
            fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return -1;
            is_dir = true;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        {
            // This must come before flock, which would wait on our own lock. Closing fd here
            // leaves that lock in place, as it belongs to another open file description.
            std::lock_guard<std::mutex> g(held_mu);
            for (auto& h : held)
                if (h.first == st.st_dev && h.second == st.st_ino) {
                    close(fd);
                    return 0;  // already ours
                }
        }
        int r = lock_waiting(fd, LOCK_EX, is_dir ? dir.c_str() : path);
        if (r < 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (r > 0) {  // no locks on this file system
            close(fd);
            return 0;
        }
        // Still the file (or the absence) that was locked?
        struct stat now;
        // Say inode 10 was opened and a rewrite renamed inode 11 over path during the wait: the
        // lock on 10 then guards nothing, so the loop starts again with 11. A directory lock
        // counts only while the archive is still absent.
        const bool present = stat(path, &now) == 0;
        const bool same = is_dir ? !present : present && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
        if (!same) {
            close(fd);
            continue;
        }
        fd_ = fd;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        {
            std::lock_guard<std::mutex> g(held_mu);
            held.emplace_back(dev_, ino_);
        }
        archive_test_pause("exclusive");
        return 0;
    }
}

void archive_lock::release() {
    if (fd_ < 0) return;
    {
        // The entry goes before the lock does; in the other order a thread could find it in held
        // and go on with no lock behind it.
        std::lock_guard<std::mutex> g(held_mu);
        for (size_t i = 0; i < held.size(); ++i)
            if (held[i].first == dev_ && held[i].second == ino_) {
                held.erase(held.begin() + long(i));
                break;
            }
    }
    close(fd_);  // releases the flock
    fd_ = -1;
}

int archive_lock_shared(int fd, const char* path) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> g(held_mu);
        // A shared request through a second descriptor would block on this process's own exclusive
        // lock, which already covers reading.
        for (auto& h : held)
            if (h.first == st.st_dev && h.second == st.st_ino) return 0;
    }
    return lock_waiting(fd, LOCK_SH, path) < 0 ? -1 : 0;
}

void archive_test_pause(const char* point) {
    static const char* const spec = std::getenv("ULVAR_TEST_PAUSE");
    static std::atomic<bool> fired{false};
    if (!spec) return;
    const char* colon = std::strchr(spec, ':');
    const size_t len = std::strlen(point);
    // The length test demands the whole name: "temp:f" has its colon at 4, so it matches only the
    // point "temp".
    if (!colon || size_t(colon - spec) != len || std::strncmp(spec, point, len) != 0) return;
    // One pause per process, even when several threads reach the point together.
    if (fired.exchange(true)) return;
    // Written beside and renamed, so that the file never holds half a number.
    const std::string file = colon + 1, part = file + ".part";
    if (FILE* f = std::fopen(part.c_str(), "we")) {
        std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
        std::fclose(f);
        std::rename(part.c_str(), file.c_str());
    }
    // If the file could not be created, this ends at once instead of hanging.
    while (access(file.c_str(), F_OK) == 0) {
        timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

std::string archive_link_target(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        // realpath fails on a dangling link, and path is then returned unchanged.
        if (char* real = realpath(path, nullptr)) {
            std::string r = real;
            std::free(real);
            return r;
        }
    }
    return path;
}
