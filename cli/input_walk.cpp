// SPDX-License-Identifier: BSD-2-Clause
// The input walk (see cli/input_walk.h).
//
// A directory is read in full and closed before the walk descends into it,
// so a deep tree does not hold one descriptor per level; its names are
// examined relative to the open directory, on the workers when there are
// many.  The list is sorted stably at the end, so inputs that share a stored
// path keep their order and the archive bytes stay deterministic.  Every
// file is then opened once, on the workers, to leave out what cannot be
// read before the archive is begun.

#include "cli/input_walk.h"

#include "cli/ulvar.h"
#include "core/pipeline.h"
#include "core/workers.h"
#include "core/base.h"
#include "bch/bch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using owned_text = std::unique_ptr<char, bch_free_deleter>;

// Copy of s, ending the program when memory runs out.
char* dup_text(const std::string& s) { return xstrdup(s.c_str()); }

bool is_root_path(const char* real) { return std::strcmp(real, "/") == 0; }

void report_root(const char* input) {
    std::fprintf(stderr, "%s: cannot archive %s: the root directory has no name to store it under\n",
                 ulvar_progname, input);
}

// Part of a resolved path after its last '/'.
const char* base_name(const char* real) {
    const char* slash = std::strrchr(real, '/');
    return slash ? slash + 1 : real;
}

input_walk_options walk_options;

// tar's unanchored match: the whole stored path or any tail of it that
// starts after a '/'.  stored may end in '/' (a directory).
bool excluded_name(const std::string& stored) {
    if (walk_options.excludes.empty()) return false;
    std::string p = stored;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    for (size_t from = 0;;) {
        const char* tail = p.c_str() + from;
        for (const std::string& pattern : walk_options.excludes)
            if (fnmatch(pattern.c_str(), tail, 0) == 0) return true;
        const size_t slash = p.find('/', from);
        if (slash == std::string::npos) return false;
        from = slash + 1;
    }
}

// input as a relative path: '.' and empty parts dropped, "x/.." folded,
// and ".." that would climb above the start dropped, as tar drops leading
// "../" (so nothing is stored outside the archive's root).
std::string folded_relative(const char* input) {
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = input;; ++p) {
        if (*p == '/' || *p == '\0') {
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
            if (*p == '\0') break;
        } else {
            part += *p;
        }
    }
    std::string out;
    for (const std::string& x : parts) out += (out.empty() ? "" : "/") + x;
    return out;
}

// Where an input resolved to real is stored: its base name, or with the
// relative option its folded path (its base name when that folds to
// nothing, as "." does).
std::string stored_name_of(const char* input, const char* real, bool relative) {
    if (relative) {
        std::string r = folded_relative(input);
        if (!r.empty()) return r;
    }
    return base_name(real);
}

}  // namespace

void input_walk_configure(const input_walk_options& options) { walk_options = options; }

const std::vector<std::string>& input_walk_vcs_names() {
    static const std::vector<std::string> names = {
        "CVS", "RCS", "SCCS", ".git", ".gitignore", ".gitattributes", ".gitmodules",
        ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update", ".bzr",
        ".bzrignore", ".bzrtags", ".hg", ".hgignore", ".hgtags", "_darcs", ".svn"};
    return names;
}

std::string input_stored_name(const char* input, bool relative) {
    owned_text real(realpath(input, nullptr));
    if (!real || is_root_path(real.get())) return "";
    return stored_name_of(input, real.get(), relative);
}

bool input_walk_relative() { return walk_options.relative; }

// ---------------------------------------------------------------------------
// Entry list

void entry_list_add(entry_list* list, const char* source_path, const char* stored_path, int is_dir,
                    uint32_t mode, uint64_t size, int64_t mtime) {
    if (list->count == list->capacity) {
        size_t cap = list->capacity ? list->capacity * 2 : 64;
        list->items = static_cast<input_entry*>(xrealloc(list->items, cap * sizeof(input_entry)));
        list->capacity = cap;
    }
    input_entry& e = list->items[list->count++];
    e.source_path = xstrdup(source_path);
    e.stored_path = xstrdup(stored_path);
    e.is_dir = is_dir ? 1 : 0;
    e.mode = mode;
    e.size = size;
    e.mtime = mtime;
    e.built = nullptr;
}

void entry_list_free(entry_list* list) {
    for (size_t i = 0; i < list->count; i++) {
        std::free(list->items[i].source_path);
        std::free(list->items[i].stored_path);
    }
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

int cmp_entry(const input_entry* a, const input_entry* b) {
    // strcmp compares as unsigned char and a proper prefix sorts first.
    int c = std::strcmp(a->stored_path, b->stored_path);
    return (c > 0) - (c < 0);
}

// ---------------------------------------------------------------------------
// Paths and files

char* abs_path(const char* path) {
    if (path[0] == '/') return xstrdup(path);
    char cwd[4097];
    if (!getcwd(cwd, sizeof cwd)) return xstrdup(path);
    std::string s(cwd);
    s += '/';
    s += path;
    return dup_text(s);
}
// ---------------------------------------------------------------------------
// Gathering

namespace {

// Names handed to one worker at a time when a gathering step is spread
// over workers.
constexpr size_t gather_chunk = 128;

// Workers for gathering, started the first time there is enough to do,
// claimed from the run's thread budget (the gathering thread helps).
struct gather_pool {
    int threads = 1;
    std::unique_ptr<ulvar_pool_claim> pool;
    ulvar_workers* get() {
        if (!pool && threads > 1) pool = std::make_unique<ulvar_pool_claim>(threads);
        return pool ? pool->get() : nullptr;
    }
};

// Runs fn(i) for every i below count, in chunks on the workers when there
// are any and enough to do, else here.  fn only fills what belongs to i;
// the caller acts on the results in order afterwards, so nothing seen
// depends on which call ran first.
void for_each_spread(gather_pool* workers, size_t count, const std::function<void(size_t)>& fn) {
    ulvar_workers* pool = workers && count >= 2 * gather_chunk ? workers->get() : nullptr;
    if (!pool) {
        for (size_t i = 0; i < count; i++) fn(i);
        return;
    }
    pool->for_each((count + gather_chunk - 1) / gather_chunk, [&](size_t c, int) {
        const size_t end = std::min(count, (c + 1) * gather_chunk);
        for (size_t i = c * gather_chunk; i < end; i++) fn(i);
    });
}

// What lstat said of one name of a directory.
struct child_stat {
    struct stat st;
    int err;  // 0, or the errno of the failed lstat
};

void walk_tree(const char* dir_path, const char* stored_prefix, entry_list* list, size_t* left_out,
               gather_pool* pool, meta_gather* gather = nullptr) {
    DIR* d = opendir(dir_path);
    if (!d) {
        std::fprintf(stderr, "%s: cannot open directory %s: %s\n", ulvar_progname, dir_path,
                     std::strerror(errno));
        if (left_out) ++*left_out;
        return;
    }
    // Names are read in full, and looked at relative to the open directory
    // (no walk of the whole path per name, and on workers when there are
    // many), and the directory is closed before descending, so a deep tree
    // does not hold one open descriptor per level (and run out of them,
    // silently losing whole subtrees).
    std::vector<std::string> names;
    while (dirent* de = readdir(d)) {
        const char* name = de->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names.emplace_back(name);
    }
    std::vector<child_stat> stats(names.size());
    const int dfd = dirfd(d);
    for_each_spread(pool, names.size(), [&](size_t i) {
        child_stat& c = stats[i];
        c.err = fstatat(dfd, names[i].c_str(), &c.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    });
    closedir(d);
    for (size_t i = 0; i < names.size(); i++) {
        const char* name = names[i].c_str();
        std::string child = std::string(dir_path) + "/" + name;
        std::string child_stored = std::string(stored_prefix) + "/" + name;
        const struct stat& st = stats[i].st;
        // Left out unseen, with everything below it, as tar leaves it.
        if (excluded_name(child_stored)) continue;
        if (stats[i].err) {
            std::fprintf(stderr, "%s: cannot stat %s: %s\n", ulvar_progname, child.c_str(),
                         std::strerror(stats[i].err));
            if (left_out) ++*left_out;
            continue;
        }
        uint32_t mode = st.st_mode & 07777;
        if (gather && S_ISSOCK(st.st_mode)) {
            gather->sockets++;
        } else if (gather && (S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) ||
                              S_ISBLK(st.st_mode))) {
            gather->specials.push_back({child, child_stored, st, {}});
        } else if (S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "%s: skipping symlink %s (not stored)\n", ulvar_progname,
                         child.c_str());
        } else if (S_ISDIR(st.st_mode)) {
            entry_list_add(list, child.c_str(), (child_stored + "/").c_str(), 1, mode, 0,
                           st.st_mtime);
            walk_tree(child.c_str(), child_stored.c_str(), list, left_out, pool, gather);
        } else if (S_ISREG(st.st_mode)) {
            entry_list_add(list, child.c_str(), child_stored.c_str(), 0, mode,
                           static_cast<uint64_t>(st.st_size), st.st_mtime);
        } else {
            std::fprintf(stderr, "%s: skipping special file %s\n", ulvar_progname, child.c_str());
        }
    }
}

}  // namespace

void walk_dir(const char* dir_path, const char* stored_prefix, entry_list* list, size_t* left_out) {
    walk_tree(dir_path, stored_prefix, list, left_out, nullptr);
}

int collect_inputs(const char* const* inputs, int input_count, const char* exclude_path,
                   const char* exclude_what, entry_list* list, size_t* skipped, meta_gather* gather) {
    // Directories that could not be read and names that could not be
    // examined: what they hold is missing, and the run must say so.
    size_t walk_problems = 0;
    // A tree of many small files is gathered on the workers too: one
    // thread looking at 100,000 names took a second while the rest waited.
    gather_pool workers;
    workers.threads = ulvar_threads_resolve(ulvar_threads());
    for (int i = 0; i < input_count; i++) {
        const char* in = inputs[i];
        struct stat st;
        if (stat(in, &st) != 0) {
            std::fprintf(stderr, "%s: cannot stat %s: %s\n", ulvar_progname, in,
                         std::strerror(errno));
            return -1;
        }
        owned_text real(realpath(in, nullptr));
        if (!real) {
            if (errno == ENOMEM) die_oom();
            std::fprintf(stderr, "%s: cannot resolve %s: %s\n", ulvar_progname, in,
                         std::strerror(errno));
            return -1;
        }
        // The root has no name of its own: storing its contents would give
        // paths that begin with '/', which no reader accepts.
        if (is_root_path(real.get())) {
            report_root(in);
            return -1;
        }
        const std::string stored = stored_name_of(in, real.get(), walk_options.relative);
        const char* base = stored.c_str();
        if (excluded_name(stored)) continue;
        uint32_t mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            entry_list_add(list, real.get(), (std::string(base) + "/").c_str(), 1, mode, 0,
                           st.st_mtime);
            walk_tree(real.get(), base, list, &walk_problems, &workers, gather);
        } else if (S_ISREG(st.st_mode)) {
            entry_list_add(list, real.get(), base, 0, mode, static_cast<uint64_t>(st.st_size),
                           st.st_mtime);
        } else {
            std::fprintf(stderr, "%s: %s is not a regular file or directory\n", ulvar_progname, in);
            return -1;
        }
    }

    // Stable, so inputs that happen to share a stored path keep their order
    // and the archive bytes stay deterministic.
    std::stable_sort(list->items, list->items + list->count,
                     [](const input_entry& a, const input_entry& b) { return cmp_entry(&a, &b) < 0; });

    // Every file is opened once to see that it can be read (the opens run
    // on the workers; what they found is said here, in list order).
    auto excluded = [&](const input_entry& e) {
        return exclude_path && std::strcmp(exclude_path, e.source_path) == 0;
    };
    std::vector<int> open_errno(list->count, 0);
    for_each_spread(&workers, list->count, [&](size_t i) {
        const input_entry& e = list->items[i];
        if (e.is_dir || excluded(e)) return;
        const int fd = open(e.source_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            open_errno[i] = errno;
        else
            close(fd);
    });
    workers.pool.reset();
    size_t kept = 0, left_out = 0;
    for (size_t i = 0; i < list->count; i++) {
        input_entry& e = list->items[i];
        bool drop = false;
        if (!e.is_dir) {
            if (excluded(e)) {
                std::fprintf(stderr, "%s: skipping %s (it is %s)\n", ulvar_progname,
                             e.source_path, exclude_what);
                drop = true;
            } else if (open_errno[i]) {
                std::fprintf(stderr, "%s: skipping unreadable %s: %s\n", ulvar_progname,
                             e.source_path, std::strerror(open_errno[i]));
                drop = true;
            }
        }
        if (drop) {
            std::free(e.source_path);
            std::free(e.stored_path);
            left_out++;
        } else {
            list->items[kept++] = e;
        }
    }
    list->count = kept;
    *skipped = left_out + walk_problems;
    return 0;
}

int archive_input_is_root(const char* input) {
    owned_text real(realpath(input, nullptr));
    if (!real || !is_root_path(real.get())) return 0;
    report_root(input);
    return 1;
}

// ---------------------------------------------------------------------------
// Metadata of the gathered names.

#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <map>
#include <set>
#include <unordered_set>

namespace {

// Names of owners, looked up once per number.
struct owner_names {
    std::map<uid_t, std::string> users;
    std::map<gid_t, std::string> groups;
    const std::string& user(uid_t u) {
        auto it = users.find(u);
        if (it != users.end()) return it->second;
        std::string name;
        if (const struct passwd* pw = getpwuid(u)) name = pw->pw_name;
        return users.emplace(u, name).first->second;
    }
    const std::string& group(gid_t g) {
        auto it = groups.find(g);
        if (it != groups.end()) return it->second;
        std::string name;
        if (const struct group* gr = getgrgid(g)) name = gr->gr_name;
        return groups.emplace(g, name).first->second;
    }
};

void set_owner(meta_record* r, const struct stat& st, owner_names& names) {
    r->has_owner = true;
    r->uid = st.st_uid;
    r->gid = st.st_gid;
    r->user = names.user(st.st_uid);
    r->group = names.group(st.st_gid);
}

// Every extended attribute of path (not following a link) the caller may
// read; the ones that cannot be read are counted.
void read_xattrs(const char* path, meta_record* r, size_t* unreadable) {
    ssize_t n = llistxattr(path, nullptr, 0);
    if (n <= 0) {
        if (n < 0 && errno != ENOTSUP && errno != ENODATA) ++*unreadable;
        return;
    }
    std::vector<char> names(size_t(n) + 1);
    n = llistxattr(path, names.data(), names.size());
    if (n < 0) {
        ++*unreadable;
        return;
    }
    std::set<std::string> sorted;
    for (ssize_t at = 0; at < n;) {
        const std::string name(names.data() + at);
        at += ssize_t(name.size()) + 1;
        if (!name.empty()) sorted.insert(name);
    }
    for (const std::string& name : sorted) {
        std::vector<char> value;
        ssize_t len = lgetxattr(path, name.c_str(), nullptr, 0);
        if (len >= 0) {
            value.resize(size_t(len));
            len = lgetxattr(path, name.c_str(), value.data(), value.size());
        }
        if (len < 0) {
            ++*unreadable;
            continue;
        }
        r->xattrs.push_back({name, std::string(value.data(), size_t(len))});
    }
}

// The data extents of a file with fewer blocks than its size would fill,
// found with SEEK_DATA and SEEK_HOLE (the holes are never read for this).
// Nothing when the file system cannot tell, or tells of no hole.
void find_extents(const char* path, meta_record* r) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st;
    std::vector<meta_extent> ext;
    bool ok = fstat(fd, &st) == 0;
    const off_t size = ok ? st.st_size : 0;
    for (off_t at = 0; ok && at < size;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            ok = errno == ENXIO;  // nothing but a hole up to the end
            break;
        }
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            ok = false;
            break;
        }
        const off_t end = std::min(hole, size);
        if (end > data) ext.push_back({uint64_t(data), uint64_t(end - data)});
        at = hole;
    }
    close(fd);
    const bool one_whole = ext.size() == 1 && ext[0].offset == 0 && ext[0].length == uint64_t(size);
    if (!ok || one_whole) return;
    r->sparse = true;
    r->extents = std::move(ext);
}

}  // namespace

void meta_split_hardlinks(entry_list* list, meta_gather* gather) {
    std::map<std::pair<dev_t, ino_t>, size_t> first;
    size_t kept = 0;
    for (size_t i = 0; i < list->count; i++) {
        input_entry& e = list->items[i];
        struct stat st;
        bool linked = false;
        if (!e.is_dir && lstat(e.source_path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
            auto [it, fresh] = first.emplace(std::make_pair(st.st_dev, st.st_ino), kept);
            if (!fresh) {
                gather->specials.push_back({e.source_path, e.stored_path, st, list->items[it->second].stored_path});
                linked = true;
            }
        }
        if (linked) {
            std::free(e.source_path);
            std::free(e.stored_path);
        } else {
            list->items[kept++] = e;
        }
    }
    list->count = kept;
}

archive_meta meta_build(const entry_list& list, const std::vector<std::string>& written, meta_gather* gather) {
    archive_meta meta;
    owner_names names;
    std::unordered_set<std::string> in(written.begin(), written.end());
    for (size_t i = 0; i < list.count; i++) {
        const input_entry& e = list.items[i];
        if (!in.count(e.stored_path)) continue;
        struct stat st;
        if (lstat(e.source_path, &st) != 0) {
            gather->vanished++;
            continue;
        }
        meta_record r;
        r.kind = META_ENTRY;
        r.path = e.stored_path;
        set_owner(&r, st, names);
        r.has_nsec = true;
        r.nsec = uint32_t(st.st_mtim.tv_nsec);
        read_xattrs(e.source_path, &r, &gather->xattrs_unreadable);
        if (S_ISREG(st.st_mode) && uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size)) find_extents(e.source_path, &r);
        meta.records.push_back(std::move(r));
    }
    for (const special_input& s : gather->specials) {
        meta_record r;
        r.path = s.stored;
        if (!s.link_to.empty()) {
            if (!in.count(s.link_to)) continue;
            r.kind = META_HARDLINK;
            r.target = s.link_to;
            meta.records.push_back(std::move(r));
            continue;
        }
        const struct stat& st = s.st;
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
            const ssize_t n = readlink(s.source.c_str(), buf.data(), buf.size());
            if (n <= 0 || size_t(n) >= buf.size()) {
                gather->vanished++;
                continue;
            }
            r.kind = META_SYMLINK;
            r.target.assign(buf.data(), size_t(n));
        } else if (S_ISFIFO(st.st_mode)) {
            r.kind = META_FIFO;
        } else {
            r.kind = S_ISCHR(st.st_mode) ? META_CHARDEV : META_BLOCKDEV;
            r.major = major(st.st_rdev);
            r.minor = minor(st.st_rdev);
        }
        set_owner(&r, st, names);
        r.has_time = true;
        r.mtime = st.st_mtim.tv_sec;
        r.has_nsec = true;
        r.nsec = uint32_t(st.st_mtim.tv_nsec);
        r.has_mode = true;
        r.mode = st.st_mode & 07777;
        // A link's own attributes (trusted.*, security.*: Linux refuses
        // user.* on links), never its target's.
        read_xattrs(s.source.c_str(), &r, &gather->xattrs_unreadable);
        meta.records.push_back(std::move(r));
    }
    meta_sort(&meta);
    return meta;
}

void meta_report_skipped(const meta_gather& gather) {
    std::string line;
    auto part = [&](size_t n, const char* one, const char* many) {
        if (!n) return;
        if (!line.empty()) line += ", ";
        line += std::to_string(n) + " " + (n == 1 ? one : many);
    };
    part(gather.sockets, "socket skipped", "sockets skipped");
    part(gather.xattrs_unreadable, "extended attribute unreadable", "extended attributes unreadable");
    if (!line.empty()) std::fprintf(stderr, "%s: %s\n", ulvar_progname, line.c_str());
}
