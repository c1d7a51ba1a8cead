// SPDX-License-Identifier: BSD-2-Clause
// Temporary files that must not outlive an interrupted run.
//
// The registry is a fixed array of slots so that the signal handler can
// walk it without allocating or locking: a slot is claimed with a
// compare-and-swap, filled, and only then marked ready; the handler looks
// at ready slots alone and calls nothing but unlinkat, the hooks (which
// promise the same), signal and raise, all async-signal-safe.
#include "core/temp_files.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/archive_lock.h"
#include "core/base.h"
#include "core/report.h"

namespace {

// Creates lock-held temporary files beside an archive, removes them when a signal ends the
// process, and clears leftovers of dead processes. temp_create_for builds a name and opens it
// through temp_open_guarded, which records the new file in the shared slot array that the signal
// handler reads. The caller gives the slot back with temp_guard_remove. temp_remove_stale shares
// no memory with this and relies only on the file name, the process id in it and the lock.
constexpr int slot_count = 128;
constexpr int slot_free = 0, slot_filling = 1, slot_ready = 2;

struct guard_slot {
    std::atomic<int> state{slot_free};
    int dir_fd = AT_FDCWD;
    char name[PATH_MAX];
};

guard_slot slots[slot_count];
std::atomic<bool> installed{false};

constexpr int hook_count = 4;
std::atomic<void (*)()> hooks[hook_count];
static_assert(std::atomic<void (*)()>::is_always_lock_free, "the handler reads the hooks");

void remove_all_and_reraise(int sig) {
    for (guard_slot& s : slots)
        if (s.state.load(std::memory_order_acquire) == slot_ready) unlinkat(s.dir_fd, s.name, 0);
    // After the removals: a hook may take the owner's write bit off a
    // directory that held one of the files.
    for (auto& h : hooks)
        if (void (*fn)() = h.load()) fn();
    signal(sig, SIG_DFL);
    raise(sig);
}

std::string base_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

std::string temp_random_tail() {
    // Multiplying the count by an odd constant gives successive calls different values even when
    // the clock has not advanced.
    static std::atomic<unsigned long long> counter{0};
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long x = (static_cast<unsigned long long>(ts.tv_nsec) << 20) ^
                           static_cast<unsigned long long>(getpid()) ^
                           (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 6; ++i) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        s += alphabet[x % 62];
    }
    return s;
}

void temp_guard_install() {
    if (installed.exchange(true)) return;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old{};
        // An ignored signal stays ignored, as SIGHUP is under nohup.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa{};
        sa.sa_handler = remove_all_and_reraise;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
}

void temp_guard_on_signal(void (*fn)()) {
    for (auto& h : hooks) {
        void (*expected)() = nullptr;
        if (h.compare_exchange_strong(expected, fn) || expected == fn) return;
    }
}

int temp_guard_add(int dir_fd, const char* name) {
    if (std::strlen(name) >= PATH_MAX) return -1;
    for (int i = 0; i < slot_count; ++i) {
        // Reset on each turn, because a failed exchange overwrites it with the state it found.
        int expected = slot_free;
        if (!slots[i].state.compare_exchange_strong(expected, slot_filling)) continue;
        slots[i].dir_fd = dir_fd;
        std::strcpy(slots[i].name, name);
        // The release store pairs with the handler's acquire load: whoever sees slot_ready also
        // sees the complete dir_fd and name.
        slots[i].state.store(slot_ready, std::memory_order_release);
        return i;
    }
    return -1;
}

int temp_open_guarded(int dir_fd, const char* name, int flags, mode_t mode, int* slot) {
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int fd = openat(dir_fd, name, flags | O_CREAT | O_EXCL, mode);
    // Saved because registering and restoring the mask may change errno, which temp_create_for
    // tests for EEXIST.
    int e = errno;
    *slot = fd >= 0 ? temp_guard_add(dir_fd, name) : -1;
    // Restores the caller's mask rather than unblocking, so signals the caller had blocked stay
    // blocked. One held back meanwhile arrives here, with the slot already filled.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return fd;
}

void temp_guard_remove(int slot) {
    // Accepts the -1 of a file that got no slot, so callers need not test for it.
    if (slot < 0 || slot >= slot_count) return;
    slots[slot].state.store(slot_free, std::memory_order_release);
}

// With a NAME_MAX of 255 the base keeps at most 226 bytes: 11 + 226 + 1 + 10 + 1 + 6 = 255.
std::string temp_prefix_for(const char* archive) {
    // Room for the process id and the random part within NAME_MAX.
    std::string base = base_of(archive).substr(0, NAME_MAX - 11 - 1 - 10 - 1 - 6);
    return ".ulvar-tmp-" + base + ".";
}

int temp_create_for(const char* archive, const char* dir, std::string* path, int* slot) {
    std::string d;
    if (dir) {
        d = dir;
    } else {
        char* p = parent_dir(archive);
        d = p;
        std::free(p);
    }
    const std::string stem = d + "/" + temp_prefix_for(archive) + std::to_string(getpid()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem + temp_random_tail();
        int fd = temp_open_guarded(AT_FDCWD, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600, slot);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Held while the file lives, so that a later run can tell a
        // leftover from a file someone is still writing.
        (void)flock(fd, LOCK_EX | LOCK_NB);
        *path = name;
        archive_test_pause("temp");
        return fd;
    }
    errno = EEXIST;
    return -1;
}

namespace {

// What /proc says of a process: its state letter, its kernel flags and when
// it started (seconds since the epoch); false when it cannot be read.
struct proc_facts {
    char state = '?';
    unsigned long flags = 0;
    double started = 0;
};

bool read_proc(pid_t pid, proc_facts* out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold anything, spaces and parentheses included:
    // the fields start after its last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    unsigned long long start_ticks = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice threads itrealvalue starttime
    if (std::sscanf(p + 1,
                    " %c %*d %*d %*d %*d %*d %lu %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &out->state, &out->flags, &start_ticks) != 3)
        return false;
    static const double boot = [] {
        double b = 0;
        if (FILE* st = std::fopen("/proc/stat", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, st))
                if (std::sscanf(line, "btime %lf", &b) == 1) break;
            std::fclose(st);
        }
        return b;
    }();
    const long hz = sysconf(_SC_CLK_TCK);
    out->started = boot + double(start_ticks) / double(hz > 0 ? hz : 100);
    return true;
}

enum class owner_state { running, leaving, gone };

// Whether the run that made a temporary file (its process id is in the
// name) can still be using it.  A process that was killed is not gone at
// once: it closes its files, and so drops its locks, before its parent has
// reaped it, and a run that waited for the archive's lock wakes up in that
// moment; such a process, dying or a zombie, counts as leaving.  A process
// that started after the file was last written only reuses the number.
owner_state owner_of(long pid, const struct stat& file) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return owner_state::gone;
    proc_facts pf;
    if (!read_proc(static_cast<pid_t>(pid), &pf)) return owner_state::running;
    if (pf.state == 'Z' || pf.state == 'X' || pf.state == 'x') return owner_state::leaving;
    constexpr unsigned long pf_exiting = 0x4;  // PF_EXITING: in exit(), files being closed
    if (pf.flags & pf_exiting) return owner_state::leaving;
    if (pf.started > double(file.st_mtime) + 2) return owner_state::gone;
    return owner_state::running;
}

// Removes, in the directory open on dir_fd, the files named prefix +
// "<pid>.<six characters>" that belong to this user and that no run can
// still be using; shown is the directory's name for the note.
void remove_stale_at(int dir_fd, const std::string& prefix, const std::string& shown) {
    const int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* d = fdopendir(list_fd);
    if (!d) {
        close(list_fd);
        return;
    }
    std::vector<std::string> found;
    while (dirent* de = readdir(d))
        if (std::strncmp(de->d_name, prefix.c_str(), prefix.size()) == 0) found.emplace_back(de->d_name);
    closedir(d);
    for (const std::string& name : found) {
        // The rest must be "<pid>.<six characters>", from another process.
        const char* rest = name.c_str() + prefix.size();
        char* end = nullptr;
        errno = 0;
        long pid = std::strtol(rest, &end, 10);
        if (errno != 0 || end == rest || *end != '.' || std::strlen(end + 1) != 6 || pid <= 0) continue;
        if (pid == getpid()) continue;
        int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            close(fd);
            continue;
        }
        const owner_state owner = owner_of(pid, st);
        // The lock decides: its maker holds it for as long as the file
        // lives.  A leaving owner drops it within moments (its files are
        // being closed), so it is given a little while.
        bool free_now = owner != owner_state::running && flock(fd, LOCK_EX | LOCK_NB) == 0;
        for (int tries = 0; !free_now && owner == owner_state::leaving && tries < 200; ++tries) {
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            free_now = flock(fd, LOCK_EX | LOCK_NB) == 0;
        }
        if (free_now && unlinkat(dir_fd, name.c_str(), 0) == 0)
            ulvar_reportf("%s: removed %s/%s, left behind by an interrupted run\n", ulvar_progname,
                          shown.c_str(), name.c_str());
        close(fd);
    }
}

void remove_stale_in(const std::string& dir, const std::string& prefix) {
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    remove_stale_at(dfd, prefix, dir);
    close(dfd);
}

}  // namespace

void temp_remove_stale_at(int dir_fd, const char* prefix, const char* shown) {
    remove_stale_at(dir_fd, prefix, shown);
}

void temp_remove_stale(const char* archive, const char* dir) {
    const std::string prefix = temp_prefix_for(archive);
    if (dir) {
        remove_stale_in(dir, prefix);
        return;
    }
    char* p = parent_dir(archive);
    const std::string own = p;
    std::free(p);
    remove_stale_in(own, prefix);
    // Through a link, a run that rewrites the archive writes its temporary
    // files beside the file linked to, named for it.
    struct stat lst;
    if (lstat(archive, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = realpath(archive, nullptr)) {
            char* rd = parent_dir(real);
            const std::string real_dir = rd;
            std::free(rd);
            const std::string real_prefix = temp_prefix_for(real);
            std::free(real);
            if (real_dir != own || real_prefix != prefix) remove_stale_in(real_dir, real_prefix);
        }
    }
}
