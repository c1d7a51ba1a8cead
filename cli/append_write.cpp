// SPDX-License-Identifier: BSD-2-Clause
// Writing an append or a delete.
//
// The whole change holds the archive's exclusive lock (cli/append takes it
// first), so changes of one archive take turns and readers wait until the
// change is complete.
//
// Without collisions the new entries are first written to a temporary file
// next to the archive (so encoding failures never touch it), then copied
// in after the archive's end marker, synced, and only then joined to the
// archive by one two-byte write over the old end marker (see
// append_incremental for the order, which a crash at any point survives).
// Should anything fail once the archive is being modified, it is put back
// as it was: cut to its old length, old end marker, trailer and entry
// count rewritten, synced.  The old trailer (index and recovery record),
// which the new entries overwrite, is kept in the append's journal beside
// the archive (core/append_journal.h), synced before the archive is
// touched and removed only once the new trailer is synced: a run killed
// half way leaves the journal, and the next run that locks the archive
// puts it back from there.
//
// When a stored path is replaced, the kept entries are copied byte for byte
// into a temporary file, the new entries follow, and the result is renamed
// over the archive in one step.

#include "cli/append_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "core/archive_lock.h"
#include "core/base.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "core/temp_files.h"

FILE* append_temp::open(const char* archive) {
    const int fd = temp_create_for(archive, nullptr, &path, &slot);
    if (fd < 0) {
        std::unique_ptr<char, bch_free_deleter> dir(parent_dir(archive));
        std::fprintf(stderr, "%s: cannot create temp file %s/%s*: %s\n", ulvar_progname, dir.get(),
                     temp_prefix_for(archive).c_str(), std::strerror(errno));
        return nullptr;
    }
    FILE* f = fdopen(fd, "w+b");
    if (!f) {
        close(fd);
        drop(nullptr);
    }
    return f;
}

void append_temp::drop(FILE* f) {
    if (f) std::fclose(f);
    if (!path.empty()) unlink(path.c_str());
    kept();
}

void append_temp::kept() {
    temp_guard_remove(slot);
    slot = -1;
    path.clear();
}

append_saved_bytes::~append_saved_bytes() {
    if (fd >= 0) close(fd);
}

namespace {

void drop_temp(FILE* temp, append_temp& t) { t.drop(temp); }

// Test seam: with ULVAR_TEST_KILL_AT=point in the environment the process
// ends itself with SIGKILL at that point of an in-place append, so that a
// test can prove the archive survives a crash at every write:
//   1            the new entries are in the temporary file
//   journal      the journal is armed (synced), the archive untouched
//   2            the archive is cut after its end marker
//   copy:K       K pieces of 64 KiB of the new entries are copied in
//   3            all of them are
//   4            the new end marker is written and synced
//   join         the join is written, the count not yet
//   5            the count is written
//   trailer:K    K bytes into the new trailer (the file size limit set to
//                where it would end then; the write over it is the kill)
//   6            the trailer is written
//   synced       the archive is synced, the journal not yet removed
const char* kill_at() {
    static const char* at = std::getenv("ULVAR_TEST_KILL_AT");
    return at;
}

void crash_point(const std::string& point) {
    const char* at = kill_at();
    if (at && point == at) raise(SIGKILL);
}
void crash_point(int n) { crash_point(std::to_string(n)); }

void kill_on_size_limit(int) { raise(SIGKILL); }

// For "trailer:K": the write that would take the archive (open on fd) K
// bytes past its size now ends the process instead.
void arm_trailer_kill(int fd) {
    const char* at = kill_at();
    if (!at || std::strncmp(at, "trailer:", 8) != 0) return;
    struct stat st;
    struct rlimit rl;
    if (fstat(fd, &st) != 0 || getrlimit(RLIMIT_FSIZE, &rl) != 0) return;
    rl.rlim_cur = rlim_t(st.st_size) + rlim_t(std::strtoull(at + 8, nullptr, 10));
    signal(SIGXFSZ, kill_on_size_limit);
    setrlimit(RLIMIT_FSIZE, &rl);
}

int pwrite_all(int fd, const uint8_t* buf, size_t len, uint64_t offset) {
    return fd_write_all(fd, buf, len, static_cast<int64_t>(offset));
}

// Copies bytes [from, from + len) of in to offset to of out, in the kernel
// where it can; 0, or -1 with errno.
int copy_range(int in, uint64_t from, int out, uint64_t to, uint64_t len) {
    std::vector<uint8_t> buf;
    while (len > 0) {
        loff_t a = loff_t(from), b = loff_t(to);
        ssize_t n = copy_file_range(in, &a, out, &b, size_t(std::min<uint64_t>(len, 1u << 30)), 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                errno = EIO;
                return -1;
            }
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
            // No kernel copy between these two: through a buffer.
            buf.resize(1u << 20);
            ssize_t r = pread(in, buf.data(), size_t(std::min<uint64_t>(len, buf.size())), off_t(from));
            if (r <= 0) {
                if (r == 0) errno = EIO;
                if (r < 0 && errno == EINTR) continue;
                return -1;
            }
            if (pwrite_all(out, buf.data(), size_t(r), to) != 0) return -1;
            n = r;
        }
        from += uint64_t(n);
        to += uint64_t(n);
        len -= uint64_t(n);
    }
    return 0;
}

// Puts the archive back as it was before the append touched it: entries,
// end marker, the trailer that followed it, entry count.  The stream is
// unbuffered, so the descriptor sees everything that was ever written.
int restore_archive(FILE* arc, uint64_t end_marker_offset, uint32_t old_count,
                    const append_saved_bytes& old_trailer) {
    int fd = fileno(arc);
    uint8_t end_marker[2] = {0, 0};
    uint8_t version = ULVAR_FORMAT_VERSION;
    uint8_t count[4];
    put32le(count, old_count);
    if (ftruncate(fd, static_cast<off_t>(end_marker_offset + ULVAR_END_MARKER_LEN)) != 0) return -1;
    if (pwrite(fd, end_marker, 2, static_cast<off_t>(end_marker_offset)) != 2) return -1;
    if (old_trailer.len &&
        copy_range(old_trailer.fd, old_trailer.base, fd, end_marker_offset + ULVAR_END_MARKER_LEN,
                   old_trailer.len) != 0)
        return -1;
    if (pwrite(fd, &version, 1, ULVAR_GH_VERSION) != 1) return -1;
    if (pwrite(fd, count, 4, ULVAR_GH_COUNT) != 4) return -1;
    return fsync(fd);
}

// Reports a failure of the in-place phase (format null: already reported),
// restores the archive and closes it.  An armed journal is what restores
// it, and it is kept when that fails, for a later run to try again.
int fail_in_place(FILE* arc, const char* format, const char* archive, int err,
                  append_old_state& old) {
    if (format) std::fprintf(stderr, format, ulvar_progname, archive, std::strerror(err));
    const int r = old.journal.armed ? append_journal_restore(fileno(arc), old.journal, old.change)
                                    : restore_archive(arc, old.end_marker_offset, old.count, old.trailer);
    if (r != 0)
        std::fprintf(stderr, "%s: could not restore %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
    else
        append_journal_close(&old.journal);
    std::fclose(arc);
    return ULVAR_EXIT_IO;
}

// An unlinked file for bytes to keep aside, in the archive's directory (an
// append writes there anyway); -1 with errno.
int unlinked_file_beside(const char* archive) {
    std::unique_ptr<char, bch_free_deleter> dir(parent_dir(archive));
    const int fd = open(dir.get(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // No O_TMPFILE on this file system: a temporary file, removed at once.
    std::string path;
    int slot = -1;
    const int named = temp_create_for(archive, nullptr, &path, &slot);
    if (named >= 0) {
        unlink(path.c_str());
        temp_guard_remove(slot);
    }
    return named;
}

void sync_dir_of(const char* path) {
    std::unique_ptr<char, bch_free_deleter> dir(parent_dir(path));
    int dfd = open(dir.get(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

const char* skipped_suffix(size_t skipped) { return skipped ? " [some files skipped]" : ""; }

// ", N unchanged" on the closing line of an --update.
std::string unchanged_text(const append_state& st) {
    return st.update ? ", " + std::to_string(st.unchanged) + " unchanged" : "";
}

// The new entries into the temporary file; on failure the reason is told
// (naming the archive), the file removed, and -1 returned.
int write_new_entries(FILE* temp, append_state& st, int level, const bch_request* req,
                      const char* archive, write_report* rep) {
    uint64_t total_in = 0, total_out = 0;
    solid_lines shown(st.solid.planned ? &st.solid.plan : nullptr);
    const entry_list* writing = st.solid.planned ? &st.solid.writing : &st.list;
    if (write_entries(temp, writing, level, req, &total_in, &total_out, rep) == 0) return 0;
    if (rep->write_errno)
        std::fprintf(stderr, "%s: failed writing %s: %s\n", ulvar_progname, archive,
                     std::strerror(rep->write_errno));
    drop_temp(temp, st.temp);
    return -1;
}

// Copies the new entries but their first two bytes (see below) in; under
// the test seam for the copy, 64 KiB at a time.
int copy_new_entries(int tfd, int afd, uint64_t end_marker_offset, uint64_t len) {
    const char* at = kill_at();
    if (!at || std::strncmp(at, "copy:", 5) != 0)
        return copy_range(tfd, 2, afd, end_marker_offset + 2, len - 2);
    constexpr uint64_t piece = 64 * 1024;
    for (uint64_t done = 2, k = 1; done < len; done += piece, ++k) {
        if (copy_range(tfd, done, afd, end_marker_offset + done, std::min(piece, len - done)) != 0)
            return -1;
        crash_point("copy:" + std::to_string(k));
    }
    return 0;
}

}  // namespace

bool append_read_old_trailer(const char* archive, uint64_t end_marker_offset, bool in_place,
                             append_old_state* old) {
    const int fd = open(archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const uint64_t from = end_marker_offset + ULVAR_END_MARKER_LEN;
    bool ok = fstat(fd, &st) == 0;
    const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
    old->trailer.len = size > from ? size - from : 0;
    old->change.old_size = size;
    // In place, even an archive without a trailer gets a journal: an
    // append killed inside its new trailer is undone, not left as an
    // archive with a broken one.
    if (ok && in_place) {
        ok = append_journal_open(archive, fd, end_marker_offset, size, &old->journal) == 0;
        if (!ok) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname,
                         append_journal_path(archive).c_str(), std::strerror(errno));
            old->journal_failed = true;
            close(fd);
            return false;
        }
        old->trailer.fd = dup(old->journal.fd);
        old->trailer.base = APPEND_JOURNAL_HEADER_LEN;
        ok = old->trailer.fd >= 0;
    } else if (ok && old->trailer.len) {
        old->trailer.fd = unlinked_file_beside(archive);
        ok = old->trailer.fd >= 0 && copy_range(fd, from, old->trailer.fd, 0, old->trailer.len) == 0;
    }
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

int append_incremental(const char* archive, append_state& st, int level, const bch_request* req,
                       append_old_state& old, uint32_t new_total, size_t skipped,
                       const trailer_plan& plan) {
    const uint64_t end_marker_offset = old.end_marker_offset;
    FILE* temp = st.temp.open(archive);
    if (!temp) return ULVAR_EXIT_IO;
    write_report rep;
    if (write_new_entries(temp, st, level, req, archive, &rep) != 0) return ULVAR_EXIT_IO;
    if (rep.left_out == (st.solid.planned ? st.solid.writing.count : st.list.count)) {
        drop_temp(temp, st.temp);
        std::printf("%s: nothing to add to %s\n", ulvar_progname, archive);
        report_left_out(skipped + rep.left_out, rep.changed);
        return ULVAR_EXIT_IO;
    }
    new_total -= static_cast<uint32_t>(rep.left_out);
    skipped += rep.left_out;
    off_t temp_len = -1;
    if (std::fflush(temp) != 0 || fseeko(temp, 0, SEEK_END) != 0 || (temp_len = ftello(temp)) < 0) {
        std::fprintf(stderr, "%s: failed writing %s: %s\n", ulvar_progname, st.temp.path.c_str(),
                     std::strerror(errno));
        drop_temp(temp, st.temp);
        return ULVAR_EXIT_IO;
    }
    crash_point(1);

    FILE* arc = std::fopen(archive, "r+b");
    if (!arc) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        drop_temp(temp, st.temp);
        return ULVAR_EXIT_IO;
    }
    std::setvbuf(arc, nullptr, _IONBF, 0);
    const int afd = fileno(arc), tfd = fileno(temp);
    const uint64_t len = static_cast<uint64_t>(temp_len);
    uint8_t first[2];
    if (pread(tfd, first, 2, 0) != 2) {
        std::fprintf(stderr, "%s: failed writing %s: %s\n", ulvar_progname, st.temp.path.c_str(),
                     std::strerror(errno ? errno : EIO));
        drop_temp(temp, st.temp);
        std::fclose(arc);
        return ULVAR_EXIT_IO;
    }
    // The old trailer is about to be overwritten: the journal that keeps it
    // must be on disk first.
    if (old.journal.fd >= 0) {
        old.change.end_marker = end_marker_offset;
        old.change.old_count = old.count;
        old.change.new_count = new_total;
        old.change.new_end_marker = end_marker_offset + len;
        old.change.new_first[0] = first[0];
        old.change.new_first[1] = first[1];
        old.change.new_trailer = plan.index || plan.recovery_pct;
        if (append_journal_arm(&old.journal, afd, old.change) != 0) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname, old.journal.path.c_str(),
                         std::strerror(errno));
            append_journal_close(&old.journal);
            drop_temp(temp, st.temp);
            std::fclose(arc);
            return ULVAR_EXIT_IO;
        }
    }
    crash_point("journal");

    // From here on the archive changes; every failure restores it.  The
    // order makes a crash at any point harmless (with the journal putting
    // back the old trailer):
    //  0. the journal, synced (above);
    //  1. cut whatever follows the end marker (the old trailer, or what an
    //     interrupted append left): a plain, complete archive;
    //  2. the new entries from the second byte on, then the new end marker,
    //     after the old end marker, and sync: still the old archive, with
    //     bytes after its end marker that readers recognise as an
    //     unfinished append and ignore;
    //  3. the first two bytes (the first new header's path length) over the
    //     old end marker: one small write turns the old archive into the
    //     new one; the new entry count right after it;
    //  4. the trailer, sync;
    //  5. the journal removed.
    auto fail_copy = [&]() {
        int err = errno ? errno : EIO;
        drop_temp(temp, st.temp);
        return fail_in_place(arc, "%s: failed appending to %s: %s\n", archive, err, old);
    };
    errno = 0;
    if (ftruncate(afd, static_cast<off_t>(end_marker_offset + ULVAR_END_MARKER_LEN)) != 0) return fail_copy();
    crash_point(2);
    if (copy_new_entries(tfd, afd, end_marker_offset, len) != 0) return fail_copy();
    crash_point(3);
    static const uint8_t end_marker[2] = {0, 0};
    if (pwrite_all(afd, end_marker, 2, end_marker_offset + len) != 0 || fdatasync(afd) != 0)
        return fail_copy();
    drop_temp(temp, st.temp);
    crash_point(4);
    // The join, then the count, with nothing between the two writes: only
    // a crash between these two system calls leaves an archive whose count
    // disagrees with its (complete) entries.
    uint8_t version = ULVAR_FORMAT_VERSION;
    uint8_t count[4];
    put32le(count, new_total);
    if (pwrite_all(afd, first, 2, end_marker_offset) != 0)
        return fail_in_place(arc, "%s: failed appending to %s: %s\n", archive, errno, old);
    crash_point("join");
    if (pwrite_all(afd, &version, 1, ULVAR_GH_VERSION) != 0 ||
        pwrite_all(afd, count, 4, ULVAR_GH_COUNT) != 0)
        return fail_in_place(arc, "%s: failed updating header of %s: %s\n", archive, errno,
                             old);
    crash_point(5);
    arm_trailer_kill(afd);
    if (plan.index || plan.recovery_pct) {
        int tr = write_archive_trailer(arc, archive, plan);
        if (tr != 0)
            return fail_in_place(arc, tr == -1 ? "%s: failed appending to %s: %s\n" : nullptr,
                                 archive, errno, old);
    }
    crash_point(6);

    if (std::fflush(arc) != 0 || fsync(afd) != 0)
        return fail_in_place(arc, "%s: failed writing %s: %s\n", archive, errno,
                             old);
    std::fclose(arc);
    crash_point("synced");
    append_journal_close(&old.journal);

    std::printf("%s: added %zu entries to %s (%u entries total%s)%s\n", ulvar_progname,
                st.list.count - rep.left_out, archive, static_cast<unsigned>(new_total),
                unchanged_text(st).c_str(), skipped_suffix(skipped));
    std::fflush(stdout);
    report_left_out(skipped, rep.changed);
    return skipped || rep.changed ? ULVAR_EXIT_IO : ULVAR_EXIT_OK;
}

int append_rewrite(const char* archive, append_state& st, const std::vector<uint8_t>& replace_mark,
                   int level, const bch_request* req, uint32_t new_total, size_t replaced,
                   size_t skipped, const trailer_plan& plan) {
    const std::string target = archive_link_target(archive);
    FILE* temp = st.temp.open(target.c_str());
    if (!temp) return ULVAR_EXIT_IO;
    write_global_header(temp, new_total, ULVAR_FORMAT_VERSION);

    FILE* arc = std::fopen(archive, "rb");
    if (!arc) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        drop_temp(temp, st.temp);
        return ULVAR_EXIT_IO;
    }
    for (size_t i = 0; i < st.scan.count; i++) {
        if (replace_mark[i]) continue;
        const scan_entry& e = st.scan.items[i];
        errno = 0;
        if (fseeko(arc, static_cast<off_t>(e.offset), SEEK_SET) != 0 ||
            copy_bytes(arc, temp, e.size) != 0) {
            std::fprintf(stderr, "%s: failed rewriting %s: %s\n", ulvar_progname, archive,
                         std::strerror(errno));
            std::fclose(arc);
            drop_temp(temp, st.temp);
            return ULVAR_EXIT_IO;
        }
    }
    std::fclose(arc);

    write_report rep;
    if (write_new_entries(temp, st, level, req, archive, &rep) != 0) return ULVAR_EXIT_IO;
    if (rep.left_out) {
        // Vanished inputs are not in the file: the count written first
        // must say so.
        new_total -= static_cast<uint32_t>(rep.left_out);
        skipped += rep.left_out;
        uint8_t count[4];
        put32le(count, new_total);
        if (std::fflush(temp) != 0 || fseeko(temp, ULVAR_GH_COUNT, SEEK_SET) != 0 ||
            std::fwrite(count, 1, 4, temp) != 4 ||
            fseeko(temp, 0, SEEK_END) != 0) {
            std::fprintf(stderr, "%s: failed writing %s: %s\n", ulvar_progname, archive,
                         std::strerror(errno));
            drop_temp(temp, st.temp);
            return ULVAR_EXIT_IO;
        }
    }
    static const uint8_t end_marker[2] = {0, 0};
    if (std::fwrite(end_marker, 1, 2, temp) != 2) {
        std::fprintf(stderr, "%s: failed writing %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        drop_temp(temp, st.temp);
        return ULVAR_EXIT_IO;
    }
    if (plan.index || plan.recovery_pct) {
        int tr = write_archive_trailer(temp, archive, plan);
        if (tr == -1)
            std::fprintf(stderr, "%s: failed writing %s: %s\n", ulvar_progname, archive,
                         std::strerror(errno));
        if (tr != 0) {
            drop_temp(temp, st.temp);
            return ULVAR_EXIT_IO;
        }
    }
    // The replacement keeps the archive's permission bits, and its owner
    // and group where this process may give them (root, or a group the
    // user belongs to).
    struct stat ast;
    if (stat(target.c_str(), &ast) == 0) {
        (void)fchown(fileno(temp), ast.st_uid, ast.st_gid);
        (void)fchown(fileno(temp), static_cast<uid_t>(-1), ast.st_gid);
        fchmod(fileno(temp), ast.st_mode & 07777);
    }
    if (std::fflush(temp) != 0 || fsync(fileno(temp)) != 0) {
        std::fprintf(stderr, "%s: failed writing %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        drop_temp(temp, st.temp);
        return ULVAR_EXIT_IO;
    }
    if (std::fclose(temp) != 0) {
        std::fprintf(stderr, "%s: failed writing %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        st.temp.drop(nullptr);
        return ULVAR_EXIT_IO;
    }
    if (rename(st.temp.path.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot replace %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        st.temp.drop(nullptr);
        return ULVAR_EXIT_IO;
    }
    st.temp.kept();
    sync_dir_of(target.c_str());

    if (st.deleting)
        std::printf("%s: deleted %zu entries from %s (%u entries total)\n", ulvar_progname, replaced,
                    archive, static_cast<unsigned>(new_total));
    else
        std::printf("%s: added %zu entries to %s (%u entries total, %zu replaced%s)%s\n",
                    ulvar_progname, st.list.count - rep.left_out, archive,
                    static_cast<unsigned>(new_total), replaced, unchanged_text(st).c_str(),
                    skipped_suffix(skipped));
    std::fflush(stdout);
    report_left_out(skipped, rep.changed);
    return skipped || rep.changed ? ULVAR_EXIT_IO : ULVAR_EXIT_OK;
}
