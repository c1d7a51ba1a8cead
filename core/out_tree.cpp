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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/archive_lock.h"
#include "core/base.h"
#include "core/entry_meta.h"
#include "core/temp_files.h"

#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>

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
void set_mtime(int fd, int64_t mtime, uint32_t nsec = 0) {
    if (mtime == OUT_TREE_NO_TIME) return;
    timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = nsec < 1000000000 ? long(nsec) : 0;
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
    const int rc = begin(rel, out, where, make::unnamed_or_named);
    if (rc == 0 && holes_until_mapped_) out->leave_zero_holes();
    return rc;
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
                         out_tree_where* where, int64_t mtime, uint32_t nsec,
                         const std::vector<std::pair<uint64_t, uint64_t>>* runs, bool* hole_bytes) {
    file f;
    if (hole_bytes) *hole_bytes = false;
    if (begin_file(rel, &f, where) != 0) return -1;
    if (runs) f.keep_holes(*runs);
    const int w = f.write(data, len);
    if (hole_bytes) *hole_bytes = f.hole_bytes();
    const bool skipped = f.unmapped_ && f.skipped_;
    if (w != 0 || f.commit(bits, mtime, nsec) != 0) {
        if (where) {
            where->prefix = std::string(rel);
            if (f.refused_not_regular()) where->not_regular = true;
        }
        return -1;
    }
    if (skipped) remember_unmapped(rel);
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
    if (holes_until_mapped_) out->leave_zero_holes();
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
    const int rc = open_part(dfd, O_RDWR, out);
    if (rc == 0 && holes_until_mapped_) out->leave_zero_holes();
    return rc;
}

int out_tree::commit_spool(file* spooled, std::string_view rel, unsigned bits, out_tree_where* where,
                           int64_t mtime, uint32_t nsec) {
    if (spooled->fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const bool skipped = spooled->unmapped_ && spooled->skipped_;
    // Its length first: a spool that ends in a hole is copied or moved
    // whole.
    archive_test_pause("written");
    if (spooled->settle_length() != 0) {
        if (where) where->prefix = std::string(rel);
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
    if (placed.commit(bits, mtime, nsec) != 0) {
        if (where) {
            where->prefix = std::string(rel);
            if (placed.refused_not_regular()) where->not_regular = true;
        }
        return -1;
    }
    if (skipped) remember_unmapped(rel);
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
        runs_ = std::move(o.runs_);
        sparse_ = o.sparse_;
        pos_ = o.pos_;
        seek_ = o.seek_;
        hole_bytes_ = o.hole_bytes_;
        unmapped_ = o.unmapped_;
        skipped_ = o.skipped_;
        o.runs_.clear();
        o.sparse_ = o.seek_ = o.hole_bytes_ = o.unmapped_ = o.skipped_ = false;
        o.pos_ = 0;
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
    runs_.clear();
    sparse_ = seek_ = hole_bytes_ = unmapped_ = skipped_ = false;
    pos_ = 0;
    errno = e;
}

int out_tree::file::write(const uint8_t* data, uint64_t len) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (sparse_) return write_sparse(data, len);
    return fd_write_all(fd_, data, len, -1);
}

void out_tree::file::keep_holes(const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    // A map read from an archive may be in any order, overlap or wrap:
    // what counts is only whether a byte lies in some run.
    runs_.clear();
    for (const auto& [off, len] : runs)
        if (len > 0) runs_.emplace_back(off, len > UINT64_MAX - off ? UINT64_MAX - off : len);
    std::sort(runs_.begin(), runs_.end());
    size_t n = 0;
    for (const auto& r : runs_) {
        if (n > 0 && r.first <= runs_[n - 1].first + runs_[n - 1].second) {
            const uint64_t end = std::max(runs_[n - 1].first + runs_[n - 1].second, r.first + r.second);
            runs_[n - 1].second = end - runs_[n - 1].first;
        } else {
            runs_[n++] = r;
        }
    }
    runs_.resize(n);
    sparse_ = true;
    pos_ = 0;
    seek_ = false;
    hole_bytes_ = false;
    unmapped_ = skipped_ = false;
}

void out_tree::file::leave_zero_holes() {
    // No run at all: every block is judged, the zero ones skipped.
    runs_.clear();
    sparse_ = unmapped_ = true;
    pos_ = 0;
    seek_ = hole_bytes_ = skipped_ = false;
}

// Whether the n bytes at p are all zero (memcmp of the bytes against
// themselves one further on runs at memory speed).
static bool all_zero(const uint8_t* p, uint64_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, size_t(n - 1)) == 0);
}

// The granule in which bytes outside the runs are judged: a block that
// holds a byte other than zero is written whole (its zeros cost nothing
// more: the block is allocated anyway).
static constexpr uint64_t hole_granule = 4096;

int out_tree::file::write_sparse(const uint8_t* data, uint64_t len) {
    // The run that holds pos_ or comes next after it.
    auto next_run = [&](uint64_t at) {
        return std::upper_bound(runs_.begin(), runs_.end(), at,
                                [](uint64_t v, const std::pair<uint64_t, uint64_t>& r) {
                                    return v < r.first + r.second;
                                });
    };
    auto put = [&](const uint8_t* p, uint64_t n) {
        if (seek_) {
            if (lseek(fd_, off_t(pos_), SEEK_SET) < 0) return -1;
            seek_ = false;
        }
        if (fd_write_all(fd_, p, n, -1) != 0) return -1;
        pos_ += n;
        return 0;
    };
    while (len > 0) {
        const auto it = next_run(pos_);
        if (it != runs_.end() && it->first <= pos_) {
            const uint64_t n = std::min(len, it->first + it->second - pos_);
            if (put(data, n) != 0) return -1;
            data += n;
            len -= n;
            continue;
        }
        // A hole, up to the next run: skipped block by block, unless a
        // block holds data.
        const uint64_t hole_end = it == runs_.end() ? UINT64_MAX : it->first;
        uint64_t n = std::min(len, hole_end - pos_);
        n = std::min(n, hole_granule - pos_ % hole_granule);
        if (all_zero(data, n)) {
            pos_ += n;
            seek_ = skipped_ = true;
        } else {
            hole_bytes_ = hole_bytes_ || !unmapped_;
            if (put(data, n) != 0) return -1;
        }
        data += n;
        len -= n;
    }
    return 0;
}

int out_tree::file::settle_length() {
    if (fd_ < 0 || !sparse_ || !seek_) return 0;
    struct stat st;
    if (fstat(fd_, &st) != 0) return -1;
    if (uint64_t(st.st_size) < pos_ && ftruncate(fd_, off_t(pos_)) != 0) return -1;
    if (lseek(fd_, off_t(pos_), SEEK_SET) < 0) return -1;
    seek_ = false;
    return 0;
}

int out_tree::file::rewind() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    pos_ = 0;
    seek_ = false;
    hole_bytes_ = skipped_ = false;
    return ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0 ? 0 : -1;
}

int out_tree::file::commit(unsigned bits, int64_t mtime, uint32_t nsec) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    not_regular_ = false;
    archive_test_pause("written");
    if (settle_length() != 0) {
        const int e = errno;
        discard();
        errno = e;
        return -1;
    }
    // Exactly these bits, set-id and sticky included; a failure is ignored
    // (an ordinary user may not set set-group-id for a foreign group).
    (void)fchmod(fd_, bits & 07777);
    // After the last write, which would move the time again; neither the
    // link nor the rename changes it.
    set_mtime(fd_, mtime, nsec);
    return unnamed_ ? commit_unnamed(bits, mtime, nsec) : commit_named();
}

int out_tree::file::copy_from(int from) {
    std::vector<uint8_t> piece(1u << 20);
    struct stat st;
    if (fstat(from, &st) != 0) return -1;
    const uint64_t size = uint64_t(st.st_size);
    // Only the data is copied: a hole of the source stays a hole here.
    // Where the file system cannot tell, everything is data.
    uint64_t at = 0;
    while (at < size) {
        off_t data = lseek(from, off_t(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // a hole to the end
        if (data < 0) data = off_t(at);
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0) hole = off_t(size);
        for (at = uint64_t(data); at < uint64_t(hole);) {
            const ssize_t n = pread(from, piece.data(), std::min<uint64_t>(piece.size(), uint64_t(hole) - at), off_t(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;  // shorter than it said: its length is kept
            if (fd_write_all(fd_, piece.data(), uint64_t(n), int64_t(at)) != 0) return -1;
            at += uint64_t(n);
        }
    }
    if (ftruncate(fd_, off_t(size)) != 0 || lseek(fd_, off_t(size), SEEK_SET) < 0) return -1;
    return 0;
}

int out_tree::file::commit_unnamed(unsigned bits, int64_t mtime, uint32_t nsec) {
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
            const int r = there.commit(bits, mtime, nsec);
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

// ---------------------------------------------------------------------------
// Links, nodes and attributes.

namespace {

// Makes a name in dfd through make(dfd, name): at leaf directly when it is
// free, else at a private name renamed over what is there, unless that is
// a directory.  0, or -1 with errno.
template <class Make>
int place_name(int dfd, const std::string& leaf, Make make) {
    if (make(dfd, leaf.c_str()) == 0) return 0;
    if (errno != EEXIST) return -1;
    struct stat st;
    if (fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    const std::string temp = part_name();
    if (make(dfd, temp.c_str()) != 0) return -1;
    if (renameat(dfd, temp.c_str(), dfd, leaf.c_str()) != 0) {
        const int e = errno;
        unlinkat(dfd, temp.c_str(), 0);
        errno = e;
        return -1;
    }
    return 0;
}

}  // namespace

int out_tree::make_symlink(std::string_view rel, const std::string& target, out_tree_where* where) {
    std::string leaf;
    const int dfd = open_parent(rel, true, &leaf, where);
    if (dfd < 0) return -1;
    const int r = place_name(dfd, leaf, [&](int d, const char* n) { return symlinkat(target.c_str(), d, n); });
    const int e = errno;
    close(dfd);
    if (r != 0 && where) where->prefix = std::string(rel);
    errno = e;
    return r;
}

int out_tree::make_hardlink(std::string_view existing, std::string_view rel, out_tree_where* where) {
    std::string from_leaf, leaf;
    const int from = open_parent(existing, false, &from_leaf, where);
    if (from < 0) return -1;
    struct stat st;
    if (fstatat(from, from_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno == ENOENT ? ENOENT : EPERM;
        close(from);
        if (where) where->prefix = std::string(existing);
        errno = e;
        return -1;
    }
    const int dfd = open_parent(rel, true, &leaf, where);
    if (dfd < 0) {
        const int e = errno;
        close(from);
        errno = e;
        return -1;
    }
    // linkat without AT_SYMLINK_FOLLOW links the name itself, never what
    // a link swapped in meanwhile would point at.
    const int r = place_name(dfd, leaf, [&](int d, const char* n) { return linkat(from, from_leaf.c_str(), d, n, 0); });
    const int e = errno;
    close(from);
    close(dfd);
    if (r != 0 && where) where->prefix = std::string(rel);
    errno = e;
    return r;
}

int out_tree::make_node(std::string_view rel, mode_t mode, dev_t dev, out_tree_where* where) {
    std::string leaf;
    const int dfd = open_parent(rel, true, &leaf, where);
    if (dfd < 0) return -1;
    const int r = place_name(dfd, leaf, [&](int d, const char* n) { return mknodat(d, n, mode, dev); });
    const int e = errno;
    close(dfd);
    if (r != 0 && where) where->prefix = std::string(rel);
    errno = e;
    return r;
}

// Writes zeros over the holes of a file in [from, to) (read through rfd,
// written through wfd): the zero blocks a file written before its map was
// known left as holes where its source had data.  0, or -1 with errno.
static int fill_holes(int rfd, int wfd, uint64_t from, uint64_t to) {
    static const uint8_t zeros[1u << 16] = {};
    while (from < to) {
        const off_t h = lseek(rfd, off_t(from), SEEK_HOLE);
        if (h < 0) return errno == ENXIO ? 0 : -1;  // from lies past the end
        if (uint64_t(h) >= to) return 0;
        const off_t d = lseek(rfd, h, SEEK_DATA);
        if (d < 0 && errno != ENXIO) return -1;
        const uint64_t end = d < 0 ? to : std::min<uint64_t>(uint64_t(d), to);
        for (uint64_t at = uint64_t(h); at < end;) {
            const uint64_t n = std::min<uint64_t>(sizeof zeros, end - at);
            if (fd_write_all(wfd, zeros, n, int64_t(at)) != 0) return -1;
            at += n;
        }
        from = end;
    }
    return 0;
}

void out_tree::holes_until_mapped() { holes_until_mapped_ = true; }

void out_tree::remember_unmapped(std::string_view rel) {
    std::lock_guard<std::mutex> lock(mu_);
    unmapped_.emplace(rel);
}

bool out_tree::forget_unmapped(std::string_view rel) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = unmapped_.find(std::string(rel));
    if (it == unmapped_.end()) return false;
    unmapped_.erase(it);
    return true;
}

std::vector<std::pair<std::string, int>> out_tree::fill_unmapped() {
    std::set<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mu_);
        names.swap(unmapped_);
    }
    std::vector<std::pair<std::string, int>> failed;
    for (const std::string& rel : names) {
        std::string leaf;
        const int dfd = open_parent(rel, false, &leaf, nullptr);
        // Gone or replaced since: nothing of this run's to fill.
        if (dfd < 0) continue;
        const int fd = openat(dfd, leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        close(dfd);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            continue;
        }
        const bool ok = fill_holes(fd, fd, 0, uint64_t(st.st_size)) == 0;
        const int e = errno;
        // Its time as it was given: the zeros change nothing of it.
        const struct timespec ts[2] = {{0, UTIME_OMIT}, st.st_mtim};
        (void)futimens(fd, ts);
        close(fd);
        if (!ok) failed.emplace_back(rel, e);
    }
    return failed;
}

int out_tree::set_attrs(std::string_view rel, const attrs& a, std::vector<int>* xattr_errnos) {
    xattr_errnos->clear();
    std::string leaf;
    const int dfd = open_parent(rel, false, &leaf, nullptr);
    if (dfd < 0) return ATTR_GONE;
    int failed = 0;
    struct stat st;
    if (fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        close(dfd);
        return ATTR_GONE;
    }
    // Regular files and directories are changed through a descriptor of
    // their own; links, FIFOs and devices by name, never followed (opening
    // a device may act on it).
    int fd = -1;
    // An owner it has already is not given again (a change of owner costs
    // a call and clears set-id bits); a time alone is set by name.
    const bool owner = a.owner && (st.st_uid != a.uid || st.st_gid != a.gid);
    const bool xattrs = a.xattrs && !a.xattrs->empty();
    const bool need_fd = owner || xattrs || a.extents || a.mode;
    if (need_fd && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        fd = openat(dfd, leaf.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
        struct stat now;
        if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
            close(fd);
            close(dfd);
            return ATTR_GONE;
        }
    }
    if (a.extents && S_ISREG(st.st_mode) && fd >= 0) {
        // Holes first: punching them changes the file's time.
        const int wfd = openat(dfd, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat now;
        const bool unmapped = forget_unmapped(rel);
        if (wfd < 0 || fstat(wfd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
            failed |= ATTR_HOLES;
        } else {
            uint64_t at = 0;
            const uint64_t size = uint64_t(st.st_size);
            // Written before its map was known: the zeros of its data runs
            // were left as holes too, and are data again now.
            if (unmapped)
                for (const auto& [off, len] : *a.extents)
                    if (off < size && fill_holes(fd, wfd, off, std::min(size, off + std::min(len, size - off))) != 0)
                        failed |= ATTR_HOLES;
            // The writer leaves a recorded hole unwritten (file::keep_holes);
            // what a file written otherwise (from a pipe, whose map comes
            // last) holds there is given back here, block by block, but only
            // where it is zeros: a wrong map never costs data.
            std::vector<uint8_t> piece;
            auto punch_zeros = [&](uint64_t from, uint64_t to) {
                if (piece.empty()) piece.resize(1u << 20);
                uint64_t zero_from = UINT64_MAX;
                auto give_back = [&](uint64_t upto) {
                    if (zero_from != UINT64_MAX && upto > zero_from &&
                        fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(zero_from),
                                  off_t(upto - zero_from)) != 0)
                        failed |= ATTR_HOLES;
                    zero_from = UINT64_MAX;
                };
                while (from < to) {
                    const ssize_t n = pread(fd, piece.data(), std::min<uint64_t>(piece.size(), to - from),
                                            off_t(from));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        failed |= ATTR_HOLES;
                        break;
                    }
                    for (uint64_t i = 0; i < uint64_t(n);) {
                        const uint64_t b = from + i;
                        const uint64_t e = std::min(from + uint64_t(n), (b / 4096 + 1) * 4096);
                        const bool zero = all_zero(piece.data() + i, e - from - i);
                        if (zero && zero_from == UINT64_MAX) zero_from = b;
                        if (!zero) {
                            give_back(b);
                            failed |= ATTR_HOLE_DATA;
                        }
                        i = e - from;
                    }
                    from += uint64_t(n);
                }
                give_back(from);
            };
            auto punch = [&](uint64_t from, uint64_t to) {
                // Only where the file has data: a hole already is one.
                while (from < to) {
                    off_t d = lseek(fd, off_t(from), SEEK_DATA);
                    if (d < 0 && errno == ENXIO) return;
                    if (d < 0) d = off_t(from);
                    if (uint64_t(d) >= to) return;
                    off_t h = lseek(fd, d, SEEK_HOLE);
                    if (h < 0 || uint64_t(h) > to) h = off_t(to);
                    punch_zeros(uint64_t(d), uint64_t(h));
                    from = uint64_t(h);
                }
            };
            for (const auto& [off, len] : *a.extents) {
                if (off > size) break;
                punch(at, off);
                at = std::max(at, std::min(size, off + len));
            }
            punch(at, size);
            // Filling and punching moved the time; it is given again below
            // when the record has one, else put back here.
            if (!a.time) {
                const struct timespec ts[2] = {{0, UTIME_OMIT}, st.st_mtim};
                (void)futimens(wfd, ts);
            }
        }
        if (wfd >= 0) close(wfd);
    }
    if (owner) {
        const int r = fd >= 0 ? fchown(fd, a.uid, a.gid)
                              : fchownat(dfd, leaf.c_str(), a.uid, a.gid, AT_SYMLINK_NOFOLLOW);
        if (r != 0) failed |= ATTR_OWNER;
        // A change of owner clears the set-id bits of a file: they were
        // given on purpose, so they are given again.
        if (r == 0 && fd >= 0 && (st.st_mode & (S_ISUID | S_ISGID))) (void)fchmod(fd, st.st_mode & 07777);
    }
    if (a.mode && !S_ISLNK(st.st_mode)) {
        const int r = fd >= 0 ? fchmod(fd, a.bits & 07777) : fchmodat(dfd, leaf.c_str(), a.bits & 07777, AT_SYMLINK_NOFOLLOW);
        (void)r;
    }
    if (xattrs) {
        // A link, FIFO or device is never opened: its attributes are set by
        // name below the descriptor of its directory (lsetxattr does not
        // follow the last component, and there is no *at form of it).
        const std::string by_name = "/proc/self/fd/" + std::to_string(dfd) + "/" + leaf;
        for (const auto& [name, value] : *a.xattrs) {
            const int r = fd >= 0 ? fsetxattr(fd, name.c_str(), value.data(), value.size(), 0)
                                  : lsetxattr(by_name.c_str(), name.c_str(), value.data(), value.size(), 0);
            xattr_errnos->push_back(r != 0 ? errno : 0);
            if (r != 0) failed |= ATTR_XATTR;
        }
    }
    if (a.time) {
        struct timespec ts[2];
        ts[0].tv_sec = 0;
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = static_cast<time_t>(a.sec);
        ts[1].tv_nsec = long(a.nsec);
        const int r = fd >= 0 ? futimens(fd, ts) : utimensat(dfd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
        if (r != 0) failed |= ATTR_TIME;
    }
    if (fd >= 0) close(fd);
    close(dfd);
    return failed;
}

out_tree::attrs out_tree_attrs_for(const meta_record& r, int64_t sec, const out_tree_meta_policy& p,
                                   out_tree_attr_store* store, bool* owner_skipped) {
    out_tree::attrs a;
    *owner_skipped = false;
    if (r.has_owner && p.same_owner) {
        if (p.root) {
            a.owner = true;
            a.uid = r.uid;
            a.gid = r.gid;
            if (!p.numeric_owner) {
                if (!r.user.empty())
                    if (const struct passwd* pw = getpwnam(r.user.c_str())) a.uid = pw->pw_uid;
                if (!r.group.empty())
                    if (const struct group* gr = getgrnam(r.group.c_str())) a.gid = gr->gr_gid;
            }
        } else if (r.uid != geteuid() || r.gid != getegid()) {
            *owner_skipped = true;
        }
    }
    if (r.has_nsec && sec != OUT_TREE_NO_TIME) {
        a.time = true;
        a.sec = sec;
        a.nsec = r.nsec;
    }
    if (r.has_mode && r.kind != META_SYMLINK && r.kind != META_HARDLINK) {
        a.mode = true;
        a.bits = r.mode;
    }
    store->extents.clear();
    store->xattrs.clear();
    if (r.sparse && r.kind == META_ENTRY) {
        for (const meta_extent& e : r.extents) store->extents.emplace_back(e.offset, e.length);
        a.extents = &store->extents;
    }
    if (p.xattrs && r.kind != META_HARDLINK) {
        for (const meta_xattr& x : r.xattrs) store->xattrs.emplace_back(x.name, x.value);
        a.xattrs = &store->xattrs;
    }
    return a;
}

int out_tree_make_name(out_tree& tree, const meta_record& r, out_tree_where* where) {
    switch (r.kind) {
    case META_SYMLINK:
        return tree.make_symlink(r.path, r.target, where);
    case META_HARDLINK:
        return tree.make_hardlink(r.target, r.path, where);
    case META_FIFO:
        return tree.make_node(r.path, S_IFIFO | 0600, 0, where);
    case META_CHARDEV:
    case META_BLOCKDEV:
        return tree.make_node(r.path, (r.kind == META_CHARDEV ? S_IFCHR : S_IFBLK) | 0600,
                              makedev(r.major, r.minor), where);
    default:
        errno = EINVAL;
        return -1;
    }
}

size_t out_tree::early_spool_limit(size_t in_flight) {
    constexpr rlim_t reserve = 256;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    const rlim_t want = rlim_t(in_flight) + 2 * reserve;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    if (rl.rlim_cur == RLIM_INFINITY) return in_flight;
    return rl.rlim_cur > reserve ? std::min<size_t>(in_flight, size_t(rl.rlim_cur - reserve)) : 0;
}

int out_tree::spool_early(file* out, const uint8_t* data, uint64_t len,
                          const std::vector<std::pair<uint64_t, uint64_t>>* holes) {
    if (begin_early(out) == 0) {
        if (holes) out->keep_holes(*holes);
        if (out->write(data, len) == 0) return 0;
    }
    *out = file{};
    return -1;
}
