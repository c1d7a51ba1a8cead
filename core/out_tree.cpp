// SPDX-License-Identifier: BSD-2-Clause
// Output trees.
//
// Paths are resolved below one directory descriptor.  The fast way is one
// openat2 call with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, which the
// kernel refuses for any path that would leave the root or pass a link;
// it is tried first for every directory.  When the kernel lacks it, when a
// directory is missing, or when it refuses, the path is walked one
// component at a time with openat(O_NOFOLLOW | O_DIRECTORY), making
// missing directories with mkdirat on the way.  The walk is the authority:
// it decides what is made and which component gets the blame.  Either way
// every step starts from a descriptor, never from a path that could have
// been swapped since it was checked.
//
// A file is first written without a name in its directory (O_TMPFILE) and
// linked to its name once complete; linkat never replaces and never
// follows a name, so a new file (the common case: an extraction into an
// empty tree) takes one directory change and no check of the name before
// it.  When the name is taken, the type is checked (a link, FIFO, device
// or directory is never replaced), the file is linked to a temporary name
// and renamed over the old one.  Where O_TMPFILE is missing (or the file
// cannot be named later: no AT_EMPTY_PATH link for this user and no /proc),
// the file is written to ".ulvar-part-<pid>.XXXXXX" in its directory
// (created O_EXCL | O_NOFOLLOW | O_NONBLOCK, so it cannot be anything but a
// new regular file; locked while it lives) and renamed over its name, the
// type checked just before.  Such a file left by a killed run is removed
// by the next run that makes one in the same directory.
//
// Measured on ext4 (a few thousand files of 0-4 KiB in one directory):
// creating a temporary name and renaming it cost about 45 us each, an
// O_TMPFILE file and its link about 20 us each; resolving the directory is
// about 5 us, which is why it is done once per file, not three times.
#include "core/out_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base.h"
#include "core/temp_files.h"

namespace {

std::atomic<bool> have_openat2{true};

// Directories being filled, for the signal handler: a descriptor opened for
// reading (plus one; 0 marks a free slot) and the final bits in one word,
// so that the handler reads both in one load.  A slot is emptied before its
// descriptor is closed, and not closed at all once the handler has begun:
// a descriptor the handler loaded is still the directory's when it uses it.
constexpr int signal_dir_slots = 64;
std::atomic<uint64_t> signal_dirs[signal_dir_slots];
std::atomic<bool> signal_seen{false};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Runs in the signal handler: fchmod alone, async-signal-safe.
void settle_on_signal() {
    signal_seen.store(true);
    for (auto& d : signal_dirs) {
        const uint64_t v = d.load();
        if (v) (void)fchmod(static_cast<int>(uint32_t(v) - 1), static_cast<mode_t>(v >> 32));
    }
}

// How a file without a name gets one: not known yet, linkat with
// AT_EMPTY_PATH (allowed to privileged processes), linkat through
// /proc/self/fd, or not at all (files get a temporary name instead).
enum { LINK_UNKNOWN, LINK_EMPTY_PATH, LINK_PROC, LINK_NONE };
std::atomic<int> unnamed_link{LINK_UNKNOWN};

int link_with(int how, int fd, int dfd, const char* name) {
    if (how == LINK_EMPTY_PATH) return linkat(fd, "", dfd, name, AT_EMPTY_PATH);
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dfd, name, AT_SYMLINK_FOLLOW);
}

// Finds out once which way of naming fd works, without changing anything:
// a link to "." is refused with EEXIST only after the file itself was
// reached.
int unnamed_link_method(int fd, int dfd) {
    int how = unnamed_link.load(std::memory_order_relaxed);
    if (how != LINK_UNKNOWN) return how;
    how = LINK_NONE;
    for (int m : {LINK_EMPTY_PATH, LINK_PROC}) {
        if (link_with(m, fd, dfd, ".") != 0 && errno == EEXIST) {
            how = m;
            break;
        }
    }
    unnamed_link.store(how, std::memory_order_relaxed);
    return how;
}

// A file without a name in directory dfd, open for writing, or -1 when the
// file system cannot make one or this process has no way to name it later.
int make_unnamed(int dfd) {
    if (unnamed_link.load(std::memory_order_relaxed) == LINK_NONE) return -1;
    const int fd = openat(dfd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (unnamed_link_method(fd, dfd) == LINK_NONE) {
        close(fd);
        return -1;
    }
    return fd;
}

int open_beneath(int root, const std::string& rel, int access) {
#ifdef SYS_openat2
    if (!have_openat2.load(std::memory_order_relaxed)) return -1;
    open_how how{};
    how.flags = static_cast<uint64_t>(access) | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) have_openat2.store(false);
    return static_cast<int>(fd);
#else
    (void)root;
    (void)rel;
    (void)access;
    return -1;
#endif
}

// The components of rel; false for a ".." (or a NUL) anywhere.
bool split_rel(std::string_view rel, std::vector<std::string_view>* parts) {
    size_t i = 0;
    while (i < rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        std::string_view c = rel.substr(i, j - i);
        if (c == "..") return false;
        if (c.find('\0') != std::string_view::npos) return false;
        if (!c.empty() && c != ".") parts->push_back(c);
        i = j + 1;
    }
    return true;
}

std::string join(const std::vector<std::string_view>& parts, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += '/';
        s.append(parts[i]);
    }
    return s;
}

// Sets the modification time of an open file or directory to mtime
// seconds, the access time untouched.  Failures are ignored, as for the
// permission bits: the data is what must not be lost.
void set_mtime(int fd, int64_t mtime) {
    if (mtime == OUT_TREE_NO_TIME) return;
    timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    (void)futimens(fd, ts);
}

// ".ulvar-part-<pid>.<six characters>": the process id lets a later run
// tell the file of a run that was killed from one still being written.
constexpr const char* kPartPrefix = ".ulvar-part-";
std::string part_name() { return kPartPrefix + std::to_string(getpid()) + "." + temp_random_tail(); }

// A run that was killed (SIGKILL cannot be caught) leaves its named
// temporary files behind.  Before this process makes the first one in a
// directory it removes those of runs that are gone, once per directory;
// files without a name, the common case, never need this.
// The directories looked at so far, forgotten whenever a tree is opened
// (a directory's number may be reused once it is gone).
std::mutex stale_mu;
std::vector<std::pair<dev_t, ino_t>> stale_seen;

void forget_stale_scans() {
    std::lock_guard<std::mutex> lock(stale_mu);
    stale_seen.clear();
}

void clear_stale_parts(int dfd) {
    auto& mu = stale_mu;
    auto& seen = stale_seen;
    struct stat st;
    if (fstat(dfd, &st) != 0) return;
    {
        std::lock_guard<std::mutex> lock(mu);
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
        seen.push_back(id);
    }
    char proc[40], shown[4096];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dfd);
    const ssize_t n = readlink(proc, shown, sizeof shown - 1);
    shown[n > 0 ? n : 0] = '\0';
    temp_remove_stale_at(dfd, kPartPrefix, n > 0 ? shown : ".");
}

// The error for something other than a regular file at a file's name.
int refuse_type(mode_t type, out_tree_where* where, std::string_view rel) {
    if (where) where->prefix = std::string(rel);
    if (S_ISLNK(type)) return ELOOP;
    if (S_ISDIR(type)) return EISDIR;
    if (where) where->not_regular = true;
    return EEXIST;
}

}  // namespace

const char* out_tree_error_text(int err, const out_tree_where& where) {
    return where.not_regular ? "not a regular file" : std::strerror(err);
}

out_tree::out_tree() = default;

out_tree::~out_tree() {
    for (size_t i = 0; i < made_.size(); ++i) unwatch(i);
    if (looked_.fd >= 0) close(looked_.fd);
    if (root_ >= 0) close(root_);
}

void out_tree_select_temp(out_tree_temp_kind kind) {
    unnamed_link.store(kind == OUT_TREE_TEMP_PROC_LINK ? LINK_PROC
                       : kind == OUT_TREE_TEMP_NAMED   ? LINK_NONE
                                                       : LINK_UNKNOWN);
}

int out_tree::take_looked_up(std::string_view rel) {
    std::lock_guard<std::mutex> lock(mu_);
    if (looked_.fd < 0 || looked_.owner != std::this_thread::get_id()) return -1;
    int fd = looked_.fd;
    looked_.fd = -1;
    if (looked_.rel == rel) return fd;
    close(fd);
    return -1;
}

void out_tree::keep_looked_up(std::string_view rel, int dfd) {
    std::lock_guard<std::mutex> lock(mu_);
    if (looked_.fd >= 0) close(looked_.fd);
    looked_.owner = std::this_thread::get_id();
    looked_.rel.assign(rel);
    looked_.fd = dfd;
}

void out_tree::drop_looked_up() {
    std::lock_guard<std::mutex> lock(mu_);
    if (looked_.fd >= 0 && looked_.owner == std::this_thread::get_id()) {
        close(looked_.fd);
        looked_.fd = -1;
    }
}

int out_tree::open(const char* dest, bool make_missing) {
    if (!dest || !*dest) {
        errno = ENOENT;
        return -1;
    }
    umask_ = current_umask();
    dest_ = dest;
    forget_stale_scans();
    if (make_missing) {
        // The destination and its parents, following links: where the
        // user points the output is the user's choice.
        std::string p(dest);
        for (size_t i = 1; i <= p.size(); ++i) {
            if (i < p.size() && p[i] != '/') continue;
            std::string prefix = p.substr(0, i);
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
                int e = errno;
                struct stat st;
                if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
                errno = e;
                return -1;
            }
        }
    }
    root_ = ::open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) return -1;
    struct stat st;
    early_ok_ = fstat(root_, &st) == 0 && fgetxattr(root_, "system.posix_acl_default", nullptr, 0) < 0;
    egid_ = getegid();
    if (early_ok_) spool_gid_ = (st.st_mode & S_ISGID) ? st.st_gid : egid_;
    return 0;
}

int out_tree::open_dir(std::string_view rel, bool make_missing, mode_t last_mode, out_tree_where* where,
                       bool readable) {
    const int access = readable ? O_RDONLY : O_PATH;
    std::vector<std::string_view> parts;
    if (!split_rel(rel, &parts)) {
        if (where) where->prefix = std::string(rel);
        errno = EINVAL;
        return -1;
    }
    if (parts.empty()) return fcntl(root_, F_DUPFD_CLOEXEC, 0);
    int fast = open_beneath(root_, join(parts, parts.size()), access);
    if (fast >= 0) return fast;

    int cur = root_;
    auto fail = [&](int err, size_t upto) {
        if (where) where->prefix = join(parts, upto);
        if (cur != root_) close(cur);
        errno = err;
        return -1;
    };
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string comp(parts[i]);
        int fd = openat(cur, comp.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && make_missing) {
            std::lock_guard<std::mutex> lock(mu_);
            bool made = mkdirat(cur, comp.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) return fail(errno, i + 1);
            fd = openat(cur, comp.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && made && fstat(fd, &st) == 0) {
                const mode_t want = (i + 1 == parts.size()) ? last_mode : 0755;
                made_.push_back({join(parts, i + 1), st.st_dev, st.st_ino,
                                 static_cast<mode_t>(want & ~umask_ & 01777), i + 1});
                open_.push_back(made_.size() - 1);
                watch(made_.size() - 1, fd);
            }
        }
        if (fd < 0) {
            int err = errno;
            struct stat st;
            if ((err == ENOTDIR || err == ELOOP) && fstatat(cur, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return fail(err, i + 1);
        }
        if (cur != root_) close(cur);
        cur = fd;
    }
    return cur;
}

int out_tree::open_parent(std::string_view rel, bool make_missing, std::string* leaf, out_tree_where* where,
                          bool* absent) {
    const int kept = take_looked_up(rel);
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    size_t slash = rel.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    std::string_view above = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
        if (kept >= 0) close(kept);
        if (where) where->prefix = std::string(rel);
        errno = EINVAL;
        return -1;
    }
    *leaf = std::string(name);
    if (kept >= 0) {
        if (absent) *absent = true;
        return kept;
    }
    return open_dir(above, make_missing, 0755, where);
}

int out_tree::make_dir(std::string_view rel, unsigned mode, out_tree_where* where, int64_t mtime) {
    drop_looked_up();
    int fd = open_dir(rel, true, static_cast<mode_t>(mode & 07777), where);
    if (fd < 0) return -1;
    struct stat st;
    if (mtime != OUT_TREE_NO_TIME && fstat(fd, &st) == 0) {
        std::vector<std::string_view> parts;
        split_rel(rel, &parts);
        std::lock_guard<std::mutex> lock(mu_);
        timed_.push_back({join(parts, parts.size()), st.st_dev, st.st_ino, mtime, parts.size()});
    }
    close(fd);
    return 0;
}

int out_tree::make_parent(std::string_view rel, out_tree_where* where) {
    std::string leaf;
    int fd = open_parent(rel, true, &leaf, where);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

int out_tree::lookup(std::string_view rel, mode_t* type, out_tree_where* where) {
    std::string leaf;
    int dfd = open_parent(rel, false, &leaf, where);
    if (dfd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    int r = fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    int e = errno;
    if (r != 0 && e == ENOENT) {
        keep_looked_up(rel, dfd);  // for the write that usually follows
        return 0;
    }
    close(dfd);
    if (r != 0) {
        errno = e;
        return -1;
    }
    if (type) *type = st.st_mode & S_IFMT;
    return 1;
}

int out_tree::begin_file(std::string_view rel, file* out, out_tree_where* where) {
    return begin(rel, out, where, make::unnamed_or_named);
}

int out_tree::begin(std::string_view rel, file* out, out_tree_where* where, make what) {
    out->discard();
    std::string leaf;
    bool absent = false;
    int dfd = open_parent(rel, true, &leaf, where, &absent);
    if (dfd < 0) return -1;
    // Refused before any byte is written, unless lookup() just found
    // nothing there: a name taken since is refused when the file is named.
    struct stat st;
    if (!absent && fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        int e = refuse_type(st.st_mode, where, rel);
        close(dfd);
        errno = e;
        return -1;
    }
    if (what == make::none || (what == make::unnamed_or_named && open_unnamed(dfd, out) == 0)) {
        out->dir_fd_ = dfd;
        out->name_ = leaf;
        return 0;
    }
    if (open_part(dfd, O_WRONLY, out) != 0) {
        if (where && errno != EEXIST) where->prefix = std::string(rel);
        return -1;
    }
    out->name_ = leaf;
    return 0;
}

int out_tree::open_part(int dfd, int access, file* out) {
    clear_stale_parts(dfd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = part_name();
        int slot = -1;
        int fd = temp_open_guarded(dfd, temp.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600, &slot);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            int e = errno;
            close(dfd);
            errno = e;
            return -1;
        }
        // Held while the file lives: a later run's clean-up leaves it alone.
        (void)flock(fd, LOCK_EX | LOCK_NB);
        out->dir_fd_ = dfd;
        out->fd_ = fd;
        out->guard_ = slot;
        out->temp_name_ = temp;
        return 0;
    }
    close(dfd);
    errno = EEXIST;
    return -1;
}

int out_tree::open_unnamed(int dfd, file* out) {
    // Any failure (no O_TMPFILE here, or a refusal the named file will
    // meet too and report) leaves the choice to the named file.
    const int fd = make_unnamed(dfd);
    if (fd < 0) return -1;
    out->dir_fd_ = dfd;
    out->fd_ = fd;
    out->unnamed_ = true;
    return 0;
}

int out_tree::write_file(std::string_view rel, const uint8_t* data, uint64_t len, unsigned bits,
                         out_tree_where* where, int64_t mtime) {
    file f;
    if (begin_file(rel, &f, where) != 0) return -1;
    if (f.write(data, len) != 0 || f.commit(bits, mtime) != 0) {
        if (where) {
            where->prefix = std::string(rel);
            if (f.refused_not_regular()) where->not_regular = true;
        }
        return -1;
    }
    return 0;
}

int out_tree::begin_early(file* out) {
    out->discard();
    if (!early_ok_) return -1;
    // No directory of its own: a file without a name is never removed by
    // name, and commit_spool names it in the directory it finds.
    const int fd = make_unnamed(root_);
    if (fd < 0) return -1;
    out->fd_ = fd;
    out->unnamed_ = true;
    out->early_ = true;
    return 0;
}

bool out_tree::has_default_acl(int dfd, const struct stat& st) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (acl_seen_.known && acl_seen_.dev == st.st_dev && acl_seen_.ino == st.st_ino)
            return acl_seen_.has_default;
    }
    // An O_PATH descriptor has no attributes to read: the directory itself
    // is opened once.
    const int fd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool has = fd < 0 || fgetxattr(fd, "system.posix_acl_default", nullptr, 0) >= 0;
    if (fd >= 0) close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    acl_seen_ = {st.st_dev, st.st_ino, has, true};
    return has;
}

int out_tree::begin_spool(file* out) {
    drop_looked_up();
    out->discard();
    int dfd = fcntl(root_, F_DUPFD_CLOEXEC, 0);
    if (dfd < 0) return -1;
    return open_part(dfd, O_RDWR, out);
}

int out_tree::commit_spool(file* spooled, std::string_view rel, unsigned bits, out_tree_where* where,
                           int64_t mtime) {
    if (spooled->fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    file placed;
    if (spooled->unnamed_) {
        // Named where it is now, in the directory found now.
        if (begin(rel, &placed, where, make::none) != 0) return -1;
        struct stat dir;
        bool copy = false;
        if (spooled->early_) {
            // What the file would have taken from its directory had it been
            // made there: the group of a set-group-id directory, a default
            // ACL (which cannot be given afterwards as it would have been
            // inherited: the bytes go into a file made there instead).
            copy = fstat(placed.dir_fd_, &dir) != 0 || has_default_acl(placed.dir_fd_, dir);
            const gid_t gid = (dir.st_mode & S_ISGID) ? dir.st_gid : egid_;
            if (!copy && gid != spool_gid_ && fchown(spooled->fd_, uid_t(-1), gid) != 0) copy = true;
        }
        if (copy) {
            const int dfd = fcntl(placed.dir_fd_, F_DUPFD_CLOEXEC, 0);
            file fresh;
            if (dfd < 0 || (open_unnamed(dfd, &fresh) != 0 && open_part(dfd, O_WRONLY, &fresh) != 0) ||
                fresh.copy_from(spooled->fd_) != 0) {
                if (where) where->prefix = std::string(rel);
                return -1;
            }
            fresh.name_ = placed.name_;
            placed = std::move(fresh);
        } else {
            placed.fd_ = spooled->fd_;
            placed.unnamed_ = true;
            spooled->fd_ = -1;
        }
        spooled->discard();
    } else if (begin(rel, &placed, where, make::named) != 0) {
        return -1;
    }
    // The spool moves to the temporary name begin_file made, in the file's
    // own directory; from there the commit is the ordinary one.  Below a
    // mount point inside the destination the move cannot be made, and the
    // bytes are copied instead.
    if (placed.unnamed_) {
        // Already in place.
    } else if (renameat(spooled->dir_fd_, spooled->temp_name_.c_str(), placed.dir_fd_,
                        placed.temp_name_.c_str()) == 0) {
        close(placed.fd_);
        placed.fd_ = spooled->fd_;
        spooled->fd_ = -1;
        temp_guard_remove(spooled->guard_);
        spooled->guard_ = -1;
        spooled->temp_name_.clear();
        spooled->discard();
    } else if (errno == EXDEV) {
        if (placed.copy_from(spooled->fd_) != 0) {
            if (where) where->prefix = std::string(rel);
            return -1;
        }
        spooled->discard();
    } else {
        if (where) where->prefix = std::string(rel);
        return -1;
    }
    if (placed.commit(bits, mtime) != 0) {
        if (where) {
            where->prefix = std::string(rel);
            if (placed.refused_not_regular()) where->not_regular = true;
        }
        return -1;
    }
    return 0;
}

void out_tree::watch(size_t i, int fd) {
    static const bool hooked = (temp_guard_on_signal(settle_on_signal), true);
    (void)hooked;
    if (signal_seen.load()) return;
    const int rfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (rfd < 0) return;
    if (fstat(rfd, &st) != 0) {
        close(rfd);
        return;
    }
    const uint64_t v = (uint64_t(made_[i].mode | (st.st_mode & S_ISGID)) << 32) | uint32_t(rfd + 1);
    for (int k = 0; k < signal_dir_slots; ++k) {
        uint64_t expected = 0;
        if (signal_dirs[k].compare_exchange_strong(expected, v)) {
            made_[i].signal_slot = k;
            return;
        }
    }
    close(rfd);  // every slot taken: this one stays owner-only on a signal
}

void out_tree::unwatch(size_t i) {
    const int k = made_[i].signal_slot;
    if (k < 0) return;
    made_[i].signal_slot = -1;
    const uint64_t v = signal_dirs[k].exchange(0);
    if (v && !signal_seen.load()) close(static_cast<int>(uint32_t(v) - 1));
}

bool out_tree::settle(size_t i) {
    made_dir& d = made_[i];
    unwatch(i);
    d.settled = true;
    const int fd = open_dir(d.rel, false, 0, nullptr, true);
    if (fd < 0) return false;
    struct stat st;
    bool ok = false;
    // Keep a set-group-id bit inherited from the parent, as mkdir does.
    if (fstat(fd, &st) == 0 && st.st_dev == d.dev && st.st_ino == d.ino)
        ok = fchmod(fd, d.mode | (st.st_mode & S_ISGID)) == 0;
    close(fd);
    return ok;
}

bool out_tree::unsettle(size_t i) {
    made_dir& d = made_[i];
    // Bits without the owner's r refuse a descriptor for reading (which
    // fchmod needs): the change goes through the descriptor's name in /proc,
    // which names exactly the directory reached.
    const int fd = open_dir(d.rel, false, 0, nullptr, false);
    if (fd < 0) return false;
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) == 0 && st.st_dev == d.dev && st.st_ino == d.ino) {
        char proc[40];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        const mode_t bits = (st.st_mode & 07777) | S_IRWXU;
        ok = ::chmod(proc, bits) == 0;
        if (!ok) {
            const int rfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ok = rfd >= 0 && fchmod(rfd, bits) == 0;
            if (rfd >= 0) close(rfd);
        }
    }
    if (ok) {
        d.settled = false;
        settled_.erase(d.rel);
        open_.push_back(i);
        watch(i, fd);
    }
    close(fd);
    return ok;
}

int out_tree::leave_for(std::string_view rel) {
    std::vector<std::string_view> parts;
    if (!split_rel(rel, &parts)) return 0;
    const std::string at = join(parts, parts.size());
    auto holds = [&](const std::string& dir) {
        return at.size() >= dir.size() && at.compare(0, dir.size(), dir) == 0 &&
               (at.size() == dir.size() || at[dir.size()] == '/');
    };
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<size_t> left;
    for (size_t k = 0; k < open_.size();) {
        if (holds(made_[open_[k]].rel)) {
            ++k;
            continue;
        }
        left.push_back(open_[k]);
        open_.erase(open_.begin() + std::ptrdiff_t(k));
    }
    std::stable_sort(left.begin(), left.end(),
                     [&](size_t a, size_t b) { return made_[a].depth > made_[b].depth; });
    for (size_t i : left) {
        settle(i);
        settled_[made_[i].rel] = i;
    }
    // Back to a directory already left: the directories above rel that
    // were settled are opened again, outermost first, so that each can be
    // reached and written.  In archive order rel's parent is the directory
    // last made or opened, whose own parents are then open too.
    if (!settled_.empty() && parts.size() > 1 &&
        (open_.empty() || made_[open_.back()].rel != join(parts, parts.size() - 1))) {
        for (size_t n = 1; n < parts.size(); ++n) {
            const auto it = settled_.find(join(parts, n));
            if (it != settled_.end()) unsettle(it->second);
        }
    }
    return static_cast<int>(left.size());
}

void out_tree::finish() {
    drop_looked_up();
    std::stable_sort(made_.begin(), made_.end(),
                     [](const made_dir& a, const made_dir& b) { return a.depth > b.depth; });
    for (size_t i = 0; i < made_.size(); ++i)
        if (!made_[i].settled) settle(i);
    made_.clear();
    open_.clear();
    settled_.clear();
    // Times last: nothing below these directories changes any more.  A
    // directory named twice gets the time given last.
    std::stable_sort(timed_.begin(), timed_.end(),
                     [](const timed_dir& a, const timed_dir& b) { return a.depth > b.depth; });
    for (const timed_dir& d : timed_) {
        int fd = open_dir(d.rel, false, 0, nullptr, true);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_dev == d.dev && st.st_ino == d.ino) set_mtime(fd, d.mtime);
        close(fd);
    }
    timed_.clear();
}

// ---------------------------------------------------------------------------
// Files written in pieces

out_tree::file::~file() { discard(); }

out_tree::file::file(file&& o) noexcept { *this = std::move(o); }

out_tree::file& out_tree::file::operator=(file&& o) noexcept {
    if (this != &o) {
        discard();
        dir_fd_ = o.dir_fd_;
        fd_ = o.fd_;
        guard_ = o.guard_;
        unnamed_ = o.unnamed_;
        early_ = o.early_;
        not_regular_ = o.not_regular_;
        temp_name_ = std::move(o.temp_name_);
        name_ = std::move(o.name_);
        o.dir_fd_ = o.fd_ = o.guard_ = -1;
        o.unnamed_ = false;
    }
    return *this;
}

void out_tree::file::discard() {
    int e = errno;
    if (fd_ >= 0) close(fd_);
    if (dir_fd_ >= 0) {
        if (!temp_name_.empty()) unlinkat(dir_fd_, temp_name_.c_str(), 0);
        temp_guard_remove(guard_);
        close(dir_fd_);
    }
    dir_fd_ = fd_ = guard_ = -1;
    unnamed_ = early_ = false;
    temp_name_.clear();
    errno = e;
}

int out_tree::file::write(const uint8_t* data, uint64_t len) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return fd_write_all(fd_, data, len, -1);
}

int out_tree::file::rewind() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0 ? 0 : -1;
}

int out_tree::file::commit(unsigned bits, int64_t mtime) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    not_regular_ = false;
    // Exactly these bits, set-id and sticky included; a failure is ignored
    // (an ordinary user may not set set-group-id for a foreign group).
    (void)fchmod(fd_, bits & 07777);
    // After the last write, which would move the time again; neither the
    // link nor the rename changes it.
    set_mtime(fd_, mtime);
    return unnamed_ ? commit_unnamed(bits, mtime) : commit_named();
}

int out_tree::file::copy_from(int from) {
    std::vector<uint8_t> piece(1u << 20);
    for (uint64_t at = 0;;) {
        const ssize_t n = pread(from, piece.data(), piece.size(), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && write(piece.data(), uint64_t(n)) != 0)) return -1;
        if (n == 0) return 0;
        at += uint64_t(n);
    }
}

int out_tree::file::commit_unnamed(unsigned bits, int64_t mtime) {
    const int how = unnamed_link.load(std::memory_order_relaxed);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (link_with(how, fd_, dir_fd_, name_.c_str()) == 0) {
            // A close that fails (a network file system reporting a lost
            // write) takes the name back: nothing was there before.
            if (close(fd_) != 0) {
                fd_ = -1;
                const int e = errno;
                unlinkat(dir_fd_, name_.c_str(), 0);
                discard();
                errno = e;
                return -1;
            }
            fd_ = -1;
            close(dir_fd_);
            dir_fd_ = -1;
            unnamed_ = false;
            return 0;
        }
        if (errno == EXDEV) {
            // A spool made before its directory was replaced by one on
            // another file system: its bytes go there the ordinary way.
            file there;
            const int dfd = fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0);
            if (dfd < 0 || open_part(dfd, O_WRONLY, &there) != 0 || there.copy_from(fd_) != 0) break;
            there.name_ = name_;
            const int r = there.commit(bits, mtime);
            not_regular_ = there.not_regular_;
            const int e = errno;
            discard();
            errno = e;
            return r;
        }
        if (errno != EEXIST) break;
        struct stat st;
        if (fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone again: link once more
            break;
        }
        if (!S_ISREG(st.st_mode)) {
            not_regular_ = !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
            const int e = refuse_type(st.st_mode, nullptr, name_);
            discard();
            errno = e;
            return -1;
        }
        // A regular file is replaced in one step: the new one gets a
        // temporary name first (guarded like a created one), then the
        // rename.
        sigset_t block, old;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
        for (int tries = 0; tries < 100 && temp_name_.empty(); ++tries) {
            std::string temp = part_name();
            pthread_sigmask(SIG_BLOCK, &block, &old);
            (void)flock(fd_, LOCK_EX | LOCK_NB);
            const int r = link_with(how, fd_, dir_fd_, temp.c_str());
            const int e = errno;
            if (r == 0) {
                guard_ = temp_guard_add(dir_fd_, temp.c_str());
                temp_name_ = temp;
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            if (r != 0 && e != EEXIST) {
                discard();
                errno = e;
                return -1;
            }
        }
        if (temp_name_.empty()) {
            discard();
            errno = EEXIST;
            return -1;
        }
        unnamed_ = false;
        return commit_named();
    }
    discard();
    return -1;
}

int out_tree::file::commit_named() {
    int r = close(fd_);
    fd_ = -1;
    if (r != 0) {
        discard();
        return -1;
    }
    // Something other than a file may have taken the name meanwhile.
    struct stat st;
    if (fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        not_regular_ = !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
        int e = refuse_type(st.st_mode, nullptr, name_);
        discard();
        errno = e;
        return -1;
    }
    if (renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
        discard();
        return -1;
    }
    temp_guard_remove(guard_);
    guard_ = -1;
    temp_name_.clear();
    close(dir_fd_);
    dir_fd_ = -1;
    return 0;
}
