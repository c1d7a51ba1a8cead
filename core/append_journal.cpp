// SPDX-License-Identifier: BSD-2-Clause
// The journal of an in-place append (see append_journal.h for the design,
// docs/format.md for the bytes).

#include "core/append_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "bch/bch.h"
#include "core/archive_lock.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/format.h"
#include "core/sha256.h"
#include "core/temp_files.h"
#include "core/trailer.h"

namespace {

// Byte offsets of the header.
constexpr size_t J_MAGIC = 0;           // 4: "ULVJ"
constexpr size_t J_VERSION = 4;         // 1
constexpr size_t J_FLAGS = 5;           // 1: bit 0, the append ends with a trailer
constexpr size_t J_NEW_FIRST = 6;       // 2: the bytes the join writes over the old end marker
constexpr size_t J_END_MARKER = 8;      // 8: old end marker offset
constexpr size_t J_OLD_SIZE = 16;       // 8: archive size before the append
constexpr size_t J_NEW_END_MARKER = 24; // 8: end marker offset after the join
constexpr size_t J_OLD_COUNT = 32;      // 4
constexpr size_t J_NEW_COUNT = 36;      // 4
constexpr size_t J_OLD_HEADER = 40;     // 16: the archive's global header before the append
constexpr size_t J_TAIL_LEN = 56;       // 8: bytes hashed right before the old end marker
constexpr size_t J_TAIL_SHA = 64;       // 32: their SHA-256
constexpr size_t J_SAVED_LEN = 96;      // 8: bytes kept, the old trailer
constexpr size_t J_SAVED_CRC = 104;     // 4: CRC-32C of them
constexpr size_t J_HEADER_CRC = 108;    // 4: CRC-32C of bytes 0..107
static_assert(J_HEADER_CRC + 4 == APPEND_JOURNAL_HEADER_LEN);

constexpr uint8_t J_MAGIC_BYTES[4] = {'U', 'L', 'V', 'J'};
constexpr uint8_t J_FLAG_TRAILER = 1;
constexpr uint64_t J_TAIL_MAX = 64 * 1024;
constexpr size_t CHUNK = 1 << 20;

int pread_full(int fd, void* buf, size_t len, uint64_t at) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        const ssize_t n = pread(fd, p, len, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        p += n;
        at += uint64_t(n);
        len -= size_t(n);
    }
    return 0;
}

// Copies len bytes from in at from to out at to (out may be null: only the
// CRC-32C is computed); *crc receives the CRC-32C of the bytes.
int copy_crc(int in, uint64_t from, int out, uint64_t to, uint64_t len, uint32_t* crc) {
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(len ? len : 1, CHUNK)));
    uint32_t c = crc32c_of(nullptr, 0);
    while (len > 0) {
        const size_t n = size_t(std::min<uint64_t>(len, buf.size()));
        if (pread_full(in, buf.data(), n, from) != 0) return -1;
        c = crc32c_update(c, buf.data(), n);
        if (out >= 0 && fd_write_all(out, buf.data(), n, int64_t(to)) != 0) return -1;
        from += n;
        to += n;
        len -= n;
    }
    *crc = c;
    return 0;
}

// SHA-256 of the bytes [end - len, end) of fd.
int tail_sha(int fd, uint64_t end, uint64_t len, uint8_t* digest) {
    std::vector<uint8_t> buf(size_t(len ? len : 1));
    if (len && pread_full(fd, buf.data(), size_t(len), end - len) != 0) return -1;
    ulvar_sha256(buf.data(), len, digest);
    return 0;
}

uint64_t tail_len_for(uint64_t end_marker) {
    return std::min<uint64_t>(end_marker - ULVAR_GLOBAL_HEADER_LEN, J_TAIL_MAX);
}

void sync_dir(const std::string& file) {
    std::unique_ptr<char, bch_free_deleter> dir(parent_dir(file.c_str()));
    const int dfd = open(dir.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

// A journal read back and checked on its own.
struct loaded {
    append_journal j;
    append_journal_plan plan;
    uint8_t old_header[ULVAR_GLOBAL_HEADER_LEN];
    uint64_t tail_len = 0;
    uint8_t tail_sha[32];
};

// 0 when the file at path is a journal whose header checks out and whose
// length agrees with it (the saved bytes' CRC is checked before they are
// used); 1 when it is not one; 2 when its header is still blank (an append
// that ended before it armed the journal, so before it changed the
// archive); -1 with errno when it cannot be read.
int load(const std::string& path, loaded* l) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ELOOP ? 1 : -1;  // a link is no journal, and is not followed
    l->j.fd = fd;
    l->j.path = path;
    struct stat st;
    uint8_t h[APPEND_JOURNAL_HEADER_LEN];
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) < sizeof h) return 1;
    if (pread_full(fd, h, sizeof h, 0) != 0) return -1;
    static const uint8_t blank[APPEND_JOURNAL_HEADER_LEN] = {};
    if (std::memcmp(h, blank, sizeof h) == 0) return 2;
    if (std::memcmp(h + J_MAGIC, J_MAGIC_BYTES, 4) != 0 || h[J_VERSION] != APPEND_JOURNAL_VERSION ||
        crc32c_of(h, J_HEADER_CRC) != get32le(h + J_HEADER_CRC))
        return 1;
    append_journal_plan& p = l->plan;
    p.new_trailer = (h[J_FLAGS] & J_FLAG_TRAILER) != 0;
    p.new_first[0] = h[J_NEW_FIRST];
    p.new_first[1] = h[J_NEW_FIRST + 1];
    p.end_marker = get64le(h + J_END_MARKER);
    p.old_size = get64le(h + J_OLD_SIZE);
    p.new_end_marker = get64le(h + J_NEW_END_MARKER);
    p.old_count = get32le(h + J_OLD_COUNT);
    p.new_count = get32le(h + J_NEW_COUNT);
    std::memcpy(l->old_header, h + J_OLD_HEADER, sizeof l->old_header);
    l->tail_len = get64le(h + J_TAIL_LEN);
    std::memcpy(l->tail_sha, h + J_TAIL_SHA, 32);
    l->j.saved_len = get64le(h + J_SAVED_LEN);
    l->j.saved_crc = get32le(h + J_SAVED_CRC);
    l->j.armed = true;
    // Every length must agree with the others before any is used.
    const bool sane = p.end_marker >= ULVAR_GLOBAL_HEADER_LEN && p.end_marker < UINT64_MAX / 4 &&
                      l->j.saved_len == uint64_t(st.st_size) - sizeof h &&
                      p.old_size == p.end_marker + ULVAR_END_MARKER_LEN + l->j.saved_len &&
                      p.new_end_marker > p.end_marker && p.new_end_marker < UINT64_MAX / 4 &&
                      l->tail_len == tail_len_for(p.end_marker);
    return sane ? 0 : 1;
}

// Whether the archive open on fd (size bytes) is still the one the journal
// was written for, before or after any step of the append.
bool describes(int fd, uint64_t size, const loaded& l) {
    const append_journal_plan& p = l.plan;
    if (size < p.end_marker + ULVAR_END_MARKER_LEN) return false;
    uint8_t h[ULVAR_GLOBAL_HEADER_LEN], at[2], digest[32];
    if (pread_full(fd, h, sizeof h, 0) != 0 || pread_full(fd, at, 2, p.end_marker) != 0) return false;
    if (std::memcmp(h, l.old_header, 4) != 0) return false;
    const uint32_t count = get32le(h + ULVAR_GH_COUNT);
    if (count != p.old_count && count != p.new_count) return false;
    const bool old_end = at[0] == 0 && at[1] == 0;
    const bool joined = at[0] == p.new_first[0] && at[1] == p.new_first[1];
    if (!old_end && !joined) return false;
    if (tail_sha(fd, p.end_marker, l.tail_len, digest) != 0) return false;
    return std::memcmp(digest, l.tail_sha, 32) == 0;
}

// Whether the append the journal describes had completed: joined, counted,
// its end marker in place and, when it wrote one, a whole trailer after it
// whose every section matches its CRC.
bool completed(int fd, uint64_t size, const append_journal_plan& p) {
    uint8_t h[ULVAR_GLOBAL_HEADER_LEN], at[2], end[2];
    if (size < p.new_end_marker + ULVAR_END_MARKER_LEN) return false;
    if (pread_full(fd, h, sizeof h, 0) != 0 || pread_full(fd, at, 2, p.end_marker) != 0 ||
        pread_full(fd, end, 2, p.new_end_marker) != 0)
        return false;
    if (get32le(h + ULVAR_GH_COUNT) != p.new_count || at[0] != p.new_first[0] || at[1] != p.new_first[1] ||
        end[0] != 0 || end[1] != 0)
        return false;
    if (!p.new_trailer) return size == p.new_end_marker + ULVAR_END_MARKER_LEN;
    trailer_info info;
    std::string problem;
    if (trailer_locate(fd, size, p.new_end_marker, &info, &problem) != TRAILER_FOUND ||
        info.start != p.new_end_marker + ULVAR_END_MARKER_LEN || info.start + info.length != size)
        return false;
    for (const trailer_section_ref& s : info.sections) {
        uint32_t crc = 0;
        if (s.offset < info.start || s.offset + s.length > size ||
            copy_crc(fd, s.offset, -1, 0, s.length, &crc) != 0 || crc != s.crc32c)
            return false;
    }
    return true;
}

void close_quietly(append_journal* j) {
    if (j->fd >= 0) close(j->fd);
    j->fd = -1;
}

std::string text(const char* archive, const std::string& rest) { return std::string(archive) + ": " + rest; }

}  // namespace

std::string append_journal_path(const char* archive) {
    // Through a link, the journal goes beside the file the link leads to;
    // else the name as given, which is what the messages show.
    struct stat st;
    std::unique_ptr<char, bch_free_deleter> real(
        lstat(archive, &st) == 0 && S_ISLNK(st.st_mode) ? realpath(archive, nullptr) : nullptr);
    std::string path = real ? real.get() : archive;
    const size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    static const std::string suffix = "-journal";
    if (name.size() + suffix.size() > NAME_MAX) {
        // FNV-1a of the whole name keeps two long names that share a
        // beginning apart.
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
        char hex[18];
        std::snprintf(hex, sizeof hex, ".%016llx", static_cast<unsigned long long>(hash));
        name = name.substr(0, NAME_MAX - suffix.size() - 17) + hex;
    }
    return dir + name + suffix;
}

int append_journal_open(const char* archive, int archive_fd, uint64_t end_marker, uint64_t old_size,
                        append_journal* j) {
    j->path = append_journal_path(archive);
    const uint64_t after = end_marker + ULVAR_END_MARKER_LEN;
    j->saved_len = old_size > after ? old_size - after : 0;
    // Any journal still there was settled under this same lock: what is
    // left is not one.
    unlink(j->path.c_str());
    j->fd = temp_open_guarded(AT_FDCWD, j->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600, &j->guard);
    if (j->fd < 0) return -1;
    static const uint8_t blank[APPEND_JOURNAL_HEADER_LEN] = {};
    if (fd_write_all(j->fd, blank, sizeof blank, 0) != 0 ||
        copy_crc(archive_fd, end_marker + ULVAR_END_MARKER_LEN, j->fd, APPEND_JOURNAL_HEADER_LEN, j->saved_len,
                 &j->saved_crc) != 0) {
        const int err = errno;
        append_journal_close(j);
        errno = err;
        return -1;
    }
    return 0;
}

int append_journal_arm(append_journal* j, int archive_fd, const append_journal_plan& p) {
    uint8_t h[APPEND_JOURNAL_HEADER_LEN] = {};
    std::memcpy(h + J_MAGIC, J_MAGIC_BYTES, 4);
    h[J_VERSION] = APPEND_JOURNAL_VERSION;
    h[J_FLAGS] = p.new_trailer ? J_FLAG_TRAILER : 0;
    h[J_NEW_FIRST] = p.new_first[0];
    h[J_NEW_FIRST + 1] = p.new_first[1];
    put64le(h + J_END_MARKER, p.end_marker);
    put64le(h + J_OLD_SIZE, p.old_size);
    put64le(h + J_NEW_END_MARKER, p.new_end_marker);
    put32le(h + J_OLD_COUNT, p.old_count);
    put32le(h + J_NEW_COUNT, p.new_count);
    const uint64_t tail = tail_len_for(p.end_marker);
    if (pread_full(archive_fd, h + J_OLD_HEADER, ULVAR_GLOBAL_HEADER_LEN, 0) != 0 ||
        tail_sha(archive_fd, p.end_marker, tail, h + J_TAIL_SHA) != 0)
        return -1;
    put64le(h + J_TAIL_LEN, tail);
    put64le(h + J_SAVED_LEN, j->saved_len);
    put32le(h + J_SAVED_CRC, j->saved_crc);
    put32le(h + J_HEADER_CRC, crc32c_of(h, J_HEADER_CRC));
    // Past this point a signal must leave the journal in place.
    temp_guard_remove(j->guard);
    j->guard = -1;
    if (fd_write_all(j->fd, h, sizeof h, 0) != 0 || fsync(j->fd) != 0) return -1;
    j->armed = true;
    sync_dir(j->path);
    return 0;
}

int append_journal_restore(int fd, const append_journal& j, const append_journal_plan& p) {
    static const uint8_t end_marker[2] = {0, 0};
    uint32_t crc = 0;
    if (ftruncate(fd, off_t(p.end_marker + ULVAR_END_MARKER_LEN)) != 0 ||
        fd_write_all(fd, end_marker, 2, int64_t(p.end_marker)) != 0 ||
        copy_crc(j.fd, APPEND_JOURNAL_HEADER_LEN, fd, p.end_marker + ULVAR_END_MARKER_LEN, j.saved_len, &crc) != 0)
        return -1;
    // The header bytes after the magic, as they were (the join rewrote the
    // version and the count).
    uint8_t h[APPEND_JOURNAL_HEADER_LEN];
    if (pread_full(j.fd, h, sizeof h, 0) == 0 && std::memcmp(h, J_MAGIC_BYTES, 4) == 0) {
        if (fd_write_all(fd, h + J_OLD_HEADER + 4, ULVAR_GLOBAL_HEADER_LEN - 4, 4) != 0) return -1;
    } else {
        // Not armed yet: the version and count the append found.
        uint8_t version = ULVAR_FORMAT_VERSION, count[4];
        put32le(count, p.old_count);
        if (fd_write_all(fd, &version, 1, 4) != 0 || fd_write_all(fd, count, 4, 6) != 0) return -1;
    }
    return fsync(fd);
}

void append_journal_close(append_journal* j, bool keep) {
    close_quietly(j);
    temp_guard_remove(j->guard);
    j->guard = -1;
    if (!keep && !j->path.empty()) {
        unlink(j->path.c_str());
        if (j->armed) sync_dir(j->path);
    }
    j->path.clear();
    j->armed = false;
}

append_journal_outcome append_journal_settle(const char* archive, std::string* note) {
    note->clear();
    const std::string path = append_journal_path(archive);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return APPEND_JOURNAL_NONE;
    // A lock this process holds already is not taken twice.
    archive_lock lock;
    if (lock.take_exclusive(archive) != 0) {
        *note = text(archive, std::string("cannot lock: ") + std::strerror(errno));
        return APPEND_JOURNAL_FAILED;
    }
    loaded l;
    const int r = load(path, &l);
    if (r == 2) {
        close_quietly(&l.j);
        unlink(path.c_str());
        *note = text(archive,
                     "removed " + path + ", left by an append that ended before it changed the archive");
        return APPEND_JOURNAL_FOREIGN;
    }
    const int fd = open(archive, O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // No archive: nothing to put back, nor to check the journal against.
        close_quietly(&l.j);
        return APPEND_JOURNAL_NONE;
    }
    struct stat ast;
    bool fits = false;
    if (r == 0 && fd >= 0 && fstat(fd, &ast) == 0 && S_ISREG(ast.st_mode))
        fits = describes(fd, uint64_t(ast.st_size), l);
    if (r < 0 || fd < 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        close_quietly(&l.j);
        *note = text(archive, "cannot undo an interrupted append from " + path + ": " + std::strerror(err));
        errno = err;
        return APPEND_JOURNAL_FAILED;
    }
    if (!fits) {
        close(fd);
        close_quietly(&l.j);
        unlink(path.c_str());
        *note = text(archive, "removed " + path + ", which is no journal of this archive");
        return APPEND_JOURNAL_FOREIGN;
    }
    if (completed(fd, uint64_t(ast.st_size), l.plan)) {
        close(fd);
        l.j.armed = true;
        append_journal_close(&l.j);
        *note = text(archive, "the interrupted append had completed; removed its journal " + path);
        return APPEND_JOURNAL_FINISHED;
    }
    // Kept bytes that no longer match their CRC are put back all the same:
    // the journal is this archive's (its header checked out against it),
    // the bytes after the old end marker are no part of the old archive
    // until then, and the old trailer carries its own checks and error
    // correction, which a heal then uses.
    uint32_t crc = 0;
    if (copy_crc(l.j.fd, APPEND_JOURNAL_HEADER_LEN, -1, 0, l.j.saved_len, &crc) != 0 ||
        append_journal_restore(fd, l.j, l.plan) != 0) {
        const int err = errno;
        close(fd);
        close_quietly(&l.j);
        *note = text(archive, "cannot undo an interrupted append from " + path + ": " + std::strerror(err));
        errno = err;
        return APPEND_JOURNAL_FAILED;
    }
    close(fd);
    append_journal_close(&l.j);
    if (crc != l.j.saved_crc)
        *note = text(archive, "undid an interrupted append from " + path + ", whose copy of the index and "
                              "recovery record is damaged; " + ulvar_progname + " -r --in-place " + archive +
                              " heals them");
    else
        *note = text(archive, "undid an interrupted append: the archive, its index and recovery record "
                              "are back as they were (from " + path + ")");
    return APPEND_JOURNAL_ROLLED_BACK;
}

append_journal_outcome append_journal_settle_shared(int fd, const char* archive, std::string* note) {
    note->clear();
    if (std::strcmp(archive, "-") == 0) return APPEND_JOURNAL_NONE;  // a pipe has no journal
    struct stat st;
    if ((fd >= 0 ? fstat(fd, &st) : stat(archive, &st)) != 0 || !S_ISREG(st.st_mode))
        return APPEND_JOURNAL_NONE;
    const std::string path = append_journal_path(archive);
    if (lstat(path.c_str(), &st) != 0) return APPEND_JOURNAL_NONE;
    // Tried once per archive and process: a second opener must not wait
    // for the shared lock this process itself still holds.
    static std::mutex tried_mu;
    static std::set<std::string> tried;
    {
        std::lock_guard<std::mutex> g(tried_mu);
        if (!tried.insert(path).second) return APPEND_JOURNAL_HELD;
    }
    loaded l;
    const int r = load(path, &l);
    close_quietly(&l.j);
    append_journal_outcome out = APPEND_JOURNAL_HELD;
    if (r >= 0 && access(archive, W_OK) == 0) {
        // flock cannot trade a shared lock for an exclusive one without
        // letting go: let go, wait for the exclusive lock (every other
        // reader and writer done), settle, and come back to the shared one.
        if (fd >= 0) flock(fd, LOCK_UN);
        out = append_journal_settle(archive, note);
        if (fd >= 0 && archive_lock_shared(fd, archive) != 0) {
            *note = text(archive, std::string("cannot lock: ") + std::strerror(errno));
            return APPEND_JOURNAL_FAILED;
        }
        if (out != APPEND_JOURNAL_HELD && out != APPEND_JOURNAL_FAILED) return out;
    }
    if (r > 0) return APPEND_JOURNAL_FOREIGN;  // no journal, or the archive never touched
    if (out == APPEND_JOURNAL_HELD)
        *note = text(archive, "warning: an interrupted append left the archive's index and recovery "
                              "record in " + path + "; " + ulvar_progname + " -r --in-place " + archive +
                              " (with write access) puts them back");
    return out;
}
