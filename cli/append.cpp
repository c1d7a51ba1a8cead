// SPDX-License-Identifier: BSD-2-Clause
// Append mode.
//
// The whole append holds the archive's exclusive lock, so appends to one
// archive take turns and readers wait until the change is complete.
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

#include "cli/append.h"

#include "core/recovery.h"
#include "repair/heal.h"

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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/create.h"
#include "core/append_journal.h"
#include "core/archive_reader.h"
#include "core/archive_lock.h"
#include "core/entry_index.h"
#include "core/entry_meta.h"
#include "core/reading_walk.h"
#include "core/selectors.h"
#include "core/temp_files.h"
#include "cli/input_walk.h"
#include "cli/views.h"
#include "core/trailer.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "bch/bch.h"

namespace {

// A magic or version with a few flipped bits before entries that read as
// this format: damaged, not foreign, so the refusal points at -r.
bool header_repairable(const char* archive) {
    const int fd = ::open(archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool near = arc_header_repairable(fd, &arc_format_ulvr);
    ::close(fd);
    return near;
}

// The temporary file of one append: named for the archive, locked and
// guarded against SIGINT/SIGTERM/SIGHUP while it exists, removed on every
// failure path.
struct append_temp {
    std::string path;
    int slot = -1;

    FILE* open(const char* archive) {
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
    // Closes (f may be null) and removes the file.
    void drop(FILE* f) {
        if (f) std::fclose(f);
        if (!path.empty()) unlink(path.c_str());
        kept();
    }
    // The file took the archive's place: nothing left to remove.
    void kept() {
        temp_guard_remove(slot);
        slot = -1;
        path.clear();
    }
    ~append_temp() { drop(nullptr); }
};

// Everything one append owns, released on every path.
struct append_state {
    scan_list scan{};
    entry_list list{};
    append_temp temp;
    bool update = false;    // --update: unchanged files were left out
    size_t unchanged = 0;   // how many
    bool deleting = false;  // --delete: entries are removed, none added
    ~append_state() {
        scan_list_free(&scan);
        entry_list_free(&list);
    }
};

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

// Bytes kept aside in a file beside the archive (the journal, or an
// unlinked file when the archive is rewritten instead), from offset base
// on: the old trailer holds the recovery record, a share of the archive's
// size (all of it at --recovery=100), too much to hold in memory.
struct saved_bytes {
    int fd = -1;
    uint64_t base = 0;
    uint64_t len = 0;
    saved_bytes() = default;
    saved_bytes(const saved_bytes&) = delete;
    saved_bytes& operator=(const saved_bytes&) = delete;
    ~saved_bytes() {
        if (fd >= 0) close(fd);
    }
};

// Puts the archive back as it was before the append touched it: entries,
// end marker, the trailer that followed it, entry count.  The stream is
// unbuffered, so the descriptor sees everything that was ever written.
int restore_archive(FILE* arc, uint64_t end_marker_offset, uint32_t old_count,
                    const saved_bytes& old_trailer) {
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

// What the in-place phase must put back when it fails.
struct old_state {
    uint64_t end_marker_offset;
    uint32_t count;
    saved_bytes trailer;  // the bytes after the end marker
    append_journal journal{};  // holds them for an in-place append
    append_journal_plan change{};  // what the journal says, once armed
    bool journal_failed = false;   // it could not be written (reported)
    ~old_state() { append_journal_close(&journal, journal.armed); }
};

// Reports a failure of the in-place phase (format null: already reported),
// restores the archive and closes it.  An armed journal is what restores
// it, and it is kept when that fails, for a later run to try again.
int fail_in_place(FILE* arc, const char* format, const char* archive, int err,
                  old_state& old) {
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

// Keeps the bytes after the end marker aside, to be put back should the
// append fail: in the journal for an append in place (in_place), else in
// an unlinked file.
bool read_old_trailer(const char* archive, uint64_t end_marker_offset, bool in_place, old_state* old) {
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

// What --update compares: each stored file's size and mtime, by path (the
// last entry of a path is the one extraction leaves).  Read from the
// headers alone, through the index when there is one.  -1 when the archive
// cannot be read (told).
struct stored_file {
    uint64_t size;
    int64_t mtime;
    int64_t nsec = -1;  // from the metadata section; -1 when the archive has none for it
};
int stored_files(const char* archive, std::unordered_map<std::string, stored_file>* out) {
    FILE* f = std::fopen(archive, "rb");
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        if (f) std::fclose(f);
        return -1;
    }
    reading_walk rw;
    if (fseeko(f, ULVAR_GLOBAL_HEADER_LEN, SEEK_SET) != 0) {
        std::fclose(f);
        return -1;
    }
    reading_walk_start(&rw, f, archive, uint64_t(st.st_size), false);
    int rc = 0;
    for (;;) {
        reading_walk_entry e;
        const int r = reading_walk_next(&rw, &e);
        if (r == READING_WALK_END) break;
        if (r != READING_WALK_ENTRY || reading_walk_skip(&rw, e) != 0) {
            std::fprintf(stderr, "%s: %s: truncated or corrupt entry header\n", ulvar_progname, archive);
            rc = -1;
            break;
        }
        if (!(e.h.flags & ENTRY_FLAG_DIR)) (*out)[e.h.path] = {e.h.raw_size, e.h.mtime};
    }
    // The headers hold whole seconds; the metadata section, when there is
    // one, the nanoseconds, so that a file rewritten within the second it
    // was stored in, at the same size, is still seen as changed.  A section
    // that cannot be read leaves the comparison to the seconds.
    archive_meta meta;
    int corrected = 0;
    std::string why;
    if (rc == 0 && meta_load(fileno(f), uint64_t(st.st_size), &meta, &corrected, &why) == 1)
        for (const meta_record& m : meta.records)
            if (m.kind == META_ENTRY && m.has_nsec) {
                auto it = out->find(m.path);
                if (it != out->end()) it->second.nsec = m.nsec;
            }
    std::fclose(f);
    return rc;
}

// The inputs given with a directory part ("docs/a/f.txt") are stored under
// their base name; when the archive already holds the path as given, the
// user most likely meant to replace that entry, and is told how.
void hint_relative(const char* archive, const char* const* inputs, int input_count,
                   const std::unordered_map<std::string_view, std::vector<size_t>>& entries_of) {
    if (input_walk_relative() || output_is_quiet()) return;
    for (int i = 0; i < input_count; i++) {
        const std::string base = input_stored_name(inputs[i], false);
        std::string given = input_stored_name(inputs[i], true);
        if (base.empty() || given == base) continue;
        if (!entries_of.count(given)) given += '/';
        if (!entries_of.count(given)) continue;
        std::fprintf(stderr,
                     "%s: note: %s is stored as %s, while %s holds %s; --relative stores it "
                     "under that path\n",
                     ulvar_progname, inputs[i], base.c_str(), archive, given.c_str());
    }
}

// The new entries into the temporary file; on failure the reason is told
// (naming the archive), the file removed, and -1 returned.
int write_new_entries(FILE* temp, append_state& st, int level, const bch_request* req,
                      const char* archive, write_report* rep) {
    uint64_t total_in = 0, total_out = 0;
    if (write_entries(temp, &st.list, level, req, &total_in, &total_out, rep) == 0) return 0;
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

int append_incremental(const char* archive, append_state& st, int level, const bch_request* req,
                       old_state& old, uint32_t new_total, size_t skipped,
                       const trailer_plan& plan) {
    const uint64_t end_marker_offset = old.end_marker_offset;
    FILE* temp = st.temp.open(archive);
    if (!temp) return ULVAR_EXIT_IO;
    write_report rep;
    if (write_new_entries(temp, st, level, req, archive, &rep) != 0) return ULVAR_EXIT_IO;
    if (rep.left_out == st.list.count) {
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

// Checks the stored headers against the archive's index before anything is
// added: the new index is built from the headers, so one that disagrees with
// the old index (a flipped bit in a path, which no header CRC covers) would
// otherwise be made permanent.  0, or the exit status after the message.
int check_against_index(const char* archive, uint64_t end_marker_offset) {
    int fd = open(archive, O_RDONLY);
    if (fd < 0) return 0;  // the reads below report it
    struct stat st;
    int status = 0;
    archive_index idx, now;
    std::string why;
    if (fstat(fd, &st) == 0) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const index_state s = index_load(fd, size, end_marker_offset, &idx, &why);
        if (s == INDEX_UNUSABLE || (s == INDEX_LOADED && !why.empty()))
            std::fprintf(stderr, "%s: %s: warning: damaged trailer (%s); it is rebuilt\n",
                         ulvar_progname, archive, why.c_str());
        if (s == INDEX_LOADED && index_collect(fd, size, &now, &why) == 0) {
            for (size_t i = 0; i < idx.records.size(); i++) {
                const bool same = i < now.records.size() &&
                                  now.records[i].offset == idx.records[i].offset &&
                                  now.records[i].check == idx.records[i].check;
                if (same) continue;
                std::fprintf(stderr,
                             "%s: %s: entry %zu (%s): header or path differs from the index; "
                             "repair the archive first (%s -r)\n",
                             ulvar_progname, archive, i + 1, idx.records[i].path.c_str(),
                             ulvar_progname);
                status = ULVAR_EXIT_CORRUPT;
                break;
            }
            if (status == 0 && now.records.size() != idx.records.size()) {
                std::fprintf(stderr, "%s: %s: its entries differ from the index; repair the archive first (%s -r)\n",
                             ulvar_progname, archive, ulvar_progname);
                status = ULVAR_EXIT_CORRUPT;
            }
        }
    }
    close(fd);
    return status;
}

// The record the append writes: its share and slice size, and what it
// takes over from the archive's record.  The old record is checked first:
// the new one must never protect damaged bytes, nor silently go missing, so
// an archive whose record (or the data under it) no longer verifies is
// refused until it is healed.  An append that only adds keeps the old
// record's segments before the end marker as they are (their data is not
// read); a new share or a rewrite builds the record afresh, after checking
// every slice the old record covers.  0, or the exit status after the
// message.
int plan_record(const char* archive, uint64_t size, const bch_request* req, bool rewrite,
                const old_state& old, trailer_plan* plan, recovery_prior* prior) {
    const int fd = open(archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;  // the append's own reads report it
    recovery_layout lay{};
    uint64_t record_at = 0;
    int status = 0;
    auto refuse = [&]() {
        std::fprintf(stderr,
                     "%s: not appending to %s: the archive or its recovery record is damaged; "
                     "%s -r --in-place %s heals it\n",
                     ulvar_progname, archive, ulvar_progname, archive);
        return ULVAR_EXIT_CORRUPT;
    };
    const uint64_t start = old.end_marker_offset + ULVAR_END_MARKER_LEN;
    if (heal_locate_record(fd, size, &lay, &record_at) == 0) {
        plan->recovery_pct = lay.pct;
        if (req && req->recovery_pct && req->recovery_pct != RECOVERY_PCT_DEFAULT)
            plan->recovery_pct = req->recovery_pct;
        // Kept current, a record keeps its version and slice size (and so
        // its segments); built afresh (a new share, or stored paths
        // replaced), it gets the current version and its slices.
        if (!rewrite && plan->recovery_pct == lay.pct) {
            plan->record_version = lay.version;
            plan->slice_size = lay.slice_size;
        }
        // A record found by searching that covers some other length is not
        // this archive's: nothing to check it against, it is replaced.
        if (lay.head_len == start) {
            prior->lay = lay;
            prior->frozen_end = old.end_marker_offset;
            const bool held = old.trailer.fd >= 0 && record_at >= start &&
                              record_at - start <= old.trailer.len &&
                              lay.section_len <= old.trailer.len - (record_at - start);
            prior->section = held ? recovery_fd_reader(old.trailer.fd,
                                                       old.trailer.base + record_at - start,
                                                       lay.section_len)
                                  : recovery_fd_reader(fd, record_at, lay.section_len);
            // The old trailer is overwritten by the new entries: only what
            // is kept aside can be taken over.
            const uint64_t kept = held && !rewrite && plan->recovery_pct == lay.pct
                                      ? recovery_keepable_segments(*prior)
                                      : 0;
            const int v = recovery_verify_prior(prior, kept, recovery_protected_reader(fd, lay));
            if (v < 0) {
                std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, archive,
                             std::strerror(errno));
                status = ULVAR_EXIT_IO;
            } else if (v > 0) {
                status = refuse();
            } else if (kept) {
                plan->prior = prior;
            }
        }
    } else {
        trailer_info info;
        std::string problem;
        const trailer_state ts = trailer_locate(fd, size, old.end_marker_offset, &info, &problem);
        if ((ts == TRAILER_FOUND || ts == TRAILER_PARTIAL) &&
            trailer_find_section(info, TRAILER_SECTION_RECOVERY))
            status = refuse();
        else if (req && req->recovery_pct)
            plan->recovery_pct = req->recovery_pct;
    }
    close(fd);
    return status;
}

// Before the archive is changed (an append, a delete): the exclusive lock,
// held by the caller to the end so that changes take turns and readers
// wait for a complete one; leftovers of killed runs removed; and a journal
// an append killed half way left settled (the archive put back, or the
// journal dropped when the append had completed).  0, or the status.
int take_for_change(const char* archive, archive_lock* lock) {
    if (lock->take_exclusive(archive) != 0) {
        std::fprintf(stderr, "%s: cannot lock %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    temp_remove_stale(archive);
    std::string note;
    const append_journal_outcome settled = append_journal_settle(archive, &note);
    if (!note.empty()) std::fprintf(stderr, "%s: %s\n", ulvar_progname, note.c_str());
    return settled == APPEND_JOURNAL_FAILED ? ULVAR_EXIT_IO : 0;
}

}  // namespace

int cmd_append(const char* archive, const char* const* inputs, int input_count, int level,
               const bch_request* req, bool with_index, bool update) {
    archive_lock lock;
    if (const int rc = take_for_change(archive, &lock)) return rc;
    struct stat ast;
    if (stat(archive, &ast) != 0) {
        if (errno == ENOENT)
            return cmd_create(inputs, input_count, archive, level, req, OVERWRITE_FORCE,
                              with_index);
        std::fprintf(stderr, "%s: cannot stat %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }

    append_state st;
    int version = 0;
    uint32_t old_count = 0;
    uint64_t end_offset = 0, end_marker_offset = 0;
    if (scan_archive(archive, &version, &old_count, &end_offset, &st.scan, &end_marker_offset) != 0) {
        if (version == ULVAR_FORMAT_VERSION || header_repairable(archive))
            std::fprintf(stderr, "%s: not appending to a damaged archive; ulvar -r %s recovers its entries\n",
                         ulvar_progname, archive);
        return ULVAR_EXIT_CORRUPT;
    }
    if (int bad = check_against_index(archive, end_marker_offset)) return bad;

    for (int i = 0; i < input_count; i++)
        if (archive_input_is_root(inputs[i])) return ULVAR_EXIT_USAGE;

    // Gathered files are named by their resolved paths, so the archive is
    // left out by its resolved path too: named as "./x.ulvar", "../d/x.ulvar"
    // or through a link, it would otherwise not be recognised in the tree and
    // be stored inside itself.
    std::unique_ptr<char, bch_free_deleter> abs_archive(resolved_output_path(archive));
    size_t skipped = 0;
    meta_gather gather;
    if (collect_inputs(inputs, input_count, abs_archive.get(), "the archive", &st.list, &skipped,
                       with_index ? &gather : nullptr) != 0)
        return ULVAR_EXIT_IO;
    if (with_index) meta_split_hardlinks(&st.list, &gather);

    // Every scan entry of each stored path.  An archive can already hold a
    // path twice (two inputs of one append with the same name); replacing
    // only the first would leave an old version behind the new one, and
    // extraction, which writes entries in order, would bring the old one back.
    std::unordered_map<std::string_view, std::vector<size_t>> entries_of;
    entries_of.reserve(st.scan.count);
    for (size_t i = 0; i < st.scan.count; i++) entries_of[st.scan.items[i].path].push_back(i);

    hint_relative(archive, inputs, input_count, entries_of);

    // With --update, what each stored file was when it was added: its size
    // and mtime, to the nanosecond where the archive has the nanoseconds.
    std::unordered_map<std::string, stored_file> stored;
    st.update = update;
    if (update && stored_files(archive, &stored) != 0) return ULVAR_EXIT_CORRUPT;

    // Directories already stored are neither added again nor replaced; with
    // --update neither are files whose size and mtime are those stored.
    size_t kept = 0;
    for (size_t i = 0; i < st.list.count; i++) {
        input_entry& e = st.list.items[i];
        bool same = e.is_dir && entries_of.count(e.stored_path);
        if (update && !e.is_dir) {
            auto it = stored.find(e.stored_path);
            same = it != stored.end() && it->second.size == e.size && it->second.mtime == e.mtime;
            struct stat now;
            if (same && it->second.nsec >= 0)
                same = lstat(e.source_path, &now) == 0 && now.st_mtim.tv_nsec == it->second.nsec;
            st.unchanged += same;
        }
        if (same) {
            std::free(e.source_path);
            std::free(e.stored_path);
            continue;
        }
        st.list.items[kept++] = e;
    }
    st.list.count = kept;

    if (st.list.count == 0 && gather.specials.empty()) {
        std::printf("%s: nothing to add to %s%s\n", ulvar_progname, archive,
                    update ? (" (" + std::to_string(st.unchanged) + " unchanged)").c_str() : "");
        return ULVAR_EXIT_OK;
    }

    std::vector<uint8_t> replace_mark(st.scan.count ? st.scan.count : 1, 0);
    bool has_duplicates = false;
    for (size_t i = 0; i < st.list.count; i++) {
        auto it = entries_of.find(st.list.items[i].stored_path);
        if (it == entries_of.end()) continue;
        for (size_t k : it->second) replace_mark[k] = 1;
        has_duplicates = true;
    }
    // A link or node stored at the path of an entry replaces that entry.
    std::vector<std::string> replaced_paths;
    for (const special_input& sp : gather.specials) {
        auto it = entries_of.find(sp.stored);
        replaced_paths.push_back(sp.stored);
        if (it == entries_of.end()) continue;
        for (size_t k : it->second) replace_mark[k] = 1;
        has_duplicates = true;
    }
    for (size_t i = 0; i < st.list.count; i++) replaced_paths.push_back(st.list.items[i].stored_path);
    size_t replaced = 0;
    for (size_t i = 0; i < st.scan.count; i++) replaced += replace_mark[i];
    uint32_t new_total = static_cast<uint32_t>(st.scan.count + st.list.count - replaced);

    old_state old{end_marker_offset, old_count, {}};
    if (!read_old_trailer(archive, end_marker_offset, !has_duplicates, &old)) {
        if (!old.journal_failed)
            std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    // The trailer: an index unless refused, and the recovery record at the
    // share asked for, else at the archive's own share and slice size, so
    // that the record stays current.
    trailer_plan plan;
    plan.index = with_index;
    // The metadata: the archive's own, less what the new entries and names
    // replace, then theirs (entries that end up left out keep a record
    // no entry answers to, which readers ignore).
    std::vector<uint8_t> meta;
    if (with_index) {
        archive_meta before;
        int corrected = 0;
        std::string why;
        const int mfd = open(archive, O_RDONLY | O_CLOEXEC);
        if (mfd >= 0 && meta_load(mfd, uint64_t(ast.st_size), &before, &corrected, &why) < 0)
            std::fprintf(stderr, "%s: %s: %s: its links, owners and extended attributes are not kept\n",
                         ulvar_progname, archive, why.c_str());
        if (mfd >= 0) close(mfd);
        std::vector<std::string> added;
        for (size_t i = 0; i < st.list.count; i++) added.push_back(st.list.items[i].stored_path);
        meta = meta_section_encode(meta_after_append(before, meta_build(st.list, added, &gather), replaced_paths));
        plan.meta = &meta;
    }
    recovery_prior prior;
    if (int bad = plan_record(archive, uint64_t(ast.st_size), req, has_duplicates, old, &plan, &prior))
        return bad;
    if (has_duplicates)
        return append_rewrite(archive, st, replace_mark, level, req, new_total, replaced, skipped,
                              plan);
    return append_incremental(archive, st, level, req, old, new_total, skipped, plan);
}

int cmd_delete(const char* archive, const char* const* selectors, int selector_count, bool with_index) {
    archive_lock lock;
    if (const int rc = take_for_change(archive, &lock)) return rc;
    struct stat ast;
    if (stat(archive, &ast) != 0) {
        std::fprintf(stderr, "%s: cannot stat %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    append_state st;
    st.deleting = true;
    int version = 0;
    uint32_t old_count = 0;
    uint64_t end_offset = 0, end_marker_offset = 0;
    if (scan_archive(archive, &version, &old_count, &end_offset, &st.scan, &end_marker_offset) != 0) {
        if (version == ULVAR_FORMAT_VERSION || header_repairable(archive))
            std::fprintf(stderr, "%s: not deleting from a damaged archive; ulvar -r %s recovers its entries\n",
                         ulvar_progname, archive);
        return ULVAR_EXIT_CORRUPT;
    }
    if (int bad = check_against_index(archive, end_marker_offset)) return bad;

    std::vector<uint8_t> remove(st.scan.count ? st.scan.count : 1, 0);
    size_t removed = 0;
    for (size_t i = 0; i < st.scan.count; i++)
        if (path_matches_selectors(st.scan.items[i].path, selectors, selector_count)) {
            remove[i] = 1;
            ++removed;
        }
    if (removed == 0) {
        std::printf("no entries match the given selector(s)\n");
        return ULVAR_EXIT_OK;
    }
    // The rest is the rewrite of an append that replaces entries, with no
    // entries to add: kept ones copied byte for byte beside the archive, a
    // fresh trailer, one rename over it.
    old_state old{end_marker_offset, old_count, {}};
    if (!read_old_trailer(archive, end_marker_offset, false, &old)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    trailer_plan plan;
    plan.index = with_index;
    recovery_prior prior;
    if (int bad = plan_record(archive, uint64_t(ast.st_size), nullptr, true, old, &plan, &prior))
        return bad;
    return append_rewrite(archive, st, remove, 6, nullptr, uint32_t(st.scan.count - removed), removed,
                          0, plan);
}
