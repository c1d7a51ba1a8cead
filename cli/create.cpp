// SPDX-License-Identifier: BSD-2-Clause
// Create mode, and what append shares with it: writing an entry list into an
// archive and saying so, a new archive put in place only once it is whole,
// and the trailer after the end marker.
//
// The entries themselves are encoded by the core's entry writer
// (core/entry_writer); this file turns what the writer tells (an entry
// written, a file that changed or vanished, a failure) into the lines of the
// command, in the order the writer tells it, which is list order for every
// thread count.  The inputs are gathered by cli/input_walk and the
// questions asked by cli/prompt.
//
// A new archive is written into a temporary file next to it and renamed into
// place only once it is complete and on stable storage: a failed run never
// leaves a half-written archive behind, and `-c -y` over an existing archive
// keeps the old one until the new one is whole.

#include "cli/create.h"
#include "cli/output.h"
#include "core/names.h"
#include "core/progress.h"

#include "core/entry_index.h"
#include "core/archive_lock.h"
#include "core/archive_io.h"
#include "core/recovery.h"
#include "core/solid.h"

#include "core/temp_files.h"
#include "core/trailer.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "bch/bch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using owned_text = std::unique_ptr<char, bch_free_deleter>;

// The groups of the run being written, for the lines of their members.
const solid_plan* lines_plan = nullptr;

// Copy of s, ending the program when memory runs out.
char* dup_text(const std::string& s) { return xstrdup(s.c_str()); }

// The lines of a run of the entry writer: one per entry on standard output,
// the rest on standard error.  The status line counts each entry as its
// line goes out.
class entry_lines : public entry_writer_events {
public:
    void written(const entry_header& h, uint64_t original_size, uint64_t stored_size,
                 bool bytes_counted) override {
        char a[32], b[32];
        double pct = original_size ? static_cast<double>(stored_size) * 100.0 /
                                         static_cast<double>(original_size)
                                   : 0.0;
        progress_add(1, bytes_counted ? 0 : original_size, nullptr);
        // A group's names entry is said by its group's line.
        if (lines_plan && solid_names_number(h.path)) return;
        progress_hold quiet;
        // A solid group: a line for each member it holds, then its own.
        if (const solid_group* g = lines_plan ? solid_plan_group(*lines_plan, h.path) : nullptr)
            for (const entry_source* m : solid_group_kept(*g))
                std::printf("  %s  %s (solid)\n", names_escape(m->stored_path).c_str(),
                            human_size(m->size, a));
        std::printf("  %s  %s -> %s (%.1f%%)\n", names_escape(h.path).c_str(),
                    human_size(original_size, a), human_size(stored_size, b), pct);
    }
    void dir_written(const entry_source& e) override {
        std::string shown(e.stored_path);
        if (!shown.empty() && shown.back() == '/') shown.pop_back();
        progress_add(1, 0, nullptr);
        progress_hold quiet;
        std::printf("  %s/ (dir)\n", names_escape(shown).c_str());
    }
    void changed(const entry_source& e) override {
        std::fprintf(stderr, "%s: %s changed while being read\n", ulvar_progname, e.source_path);
    }
    void left_out(const entry_source& e, int err) override {
        std::fprintf(stderr, "%s: cannot read %s any more, left out: %s\n", ulvar_progname,
                     e.source_path, std::strerror(err));
    }
    void failed(const entry_source& e, entry_writer_failure why) override {
        if (why == ENTRY_WRITER_READ)
            std::fprintf(stderr, "%s: cannot read %s, aborting\n", ulvar_progname, e.source_path);
        else if (why == ENTRY_WRITER_ENCODE)
            std::fprintf(stderr, "%s: failed to encode %s\n", ulvar_progname, e.source_path);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Writing entries

solid_lines::solid_lines(const solid_plan* plan) { lines_plan = plan; }
solid_lines::~solid_lines() { lines_plan = nullptr; }

int write_entries(FILE* file, const entry_list* list, int level, const bch_request* req,
                  uint64_t* total_in, uint64_t* total_out, write_report* report) {
    uint64_t total_bytes = 0;
    for (size_t i = 0; i < list->count; i++) total_bytes += list->items[i].size;
    progress_start(list->count, total_bytes);
    entry_writer_file_sink sink(file);
    entry_lines lines;
    entry_writer_options opt;
    opt.level = level;
    opt.req = req;
    opt.index = report ? report->index : nullptr;
    opt.leave_out_unreadable = report != nullptr;
    entry_writer_result res;
    const int rc = entry_writer_write(sink, list->items, list->count, opt, lines, &res);
    progress_stop();
    *total_in = res.total_in;
    *total_out = res.total_out;
    if (report) {
        report->left_out += res.left_out;
        report->changed += res.changed;
        report->members_left_out += res.members_left_out;
        report->write_errno = rc == 0 ? 0 : res.write_errno;
    }
    return rc;
}

int flush_pending(FILE* file, pending_entry* queue, size_t* count, uint64_t* queued_bytes,
                  uint64_t* total_in, uint64_t* total_out, archive_index* idx) {
    entry_writer_file_sink sink(file);
    entry_lines lines;
    return entry_writer_flush(sink, queue, count, queued_bytes, total_in, total_out, idx, lines,
                              nullptr);
}

void report_left_out(size_t left_out, size_t changed) {
    if (left_out == 0 && changed == 0) return;
    std::fprintf(stderr, "%s: %zu input%s left out, %zu changed while being read\n", ulvar_progname,
                 left_out, left_out == 1 ? "" : "s", changed);
}

// ---------------------------------------------------------------------------
// Shared helpers

char* human_size(uint64_t bytes, char* buf) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        std::snprintf(buf, 32, "%lu B", static_cast<unsigned long>(bytes));
        return buf;
    }
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        u++;
    }
    std::snprintf(buf, 32, "%.1f %s", v, units[u]);
    return buf;
}

// ---------------------------------------------------------------------------
// New archive files

namespace {

// Where the finished archive goes: the path itself, or, when it is a
// symbolic link to a file, the file it points to, so that replacing the
// archive keeps writing through the link as truncating it would have.
std::string replace_target(const char* archive) {
    struct stat st;
    if (lstat(archive, &st) == 0 && S_ISLNK(st.st_mode)) {
        owned_text real(realpath(archive, nullptr));
        if (real) return real.get();
    }
    return archive;
}


}  // namespace

FILE* new_archive_open(const char* archive, new_archive* na) {
    *na = new_archive{};
    na->guard = -1;
    if (archive_is_stdio(archive)) {
        // The archive takes over standard output; the lines that would have
        // gone there (one per entry, the summary) go to standard error from
        // now on, so that they cannot land inside the archive.
        std::fflush(stdout);
        int fd = dup(STDOUT_FILENO);
        FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (!f || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            std::fprintf(stderr, "%s: cannot write the archive to standard output: %s\n",
                         ulvar_progname, std::strerror(errno));
            if (f) std::fclose(f);
            else if (fd >= 0) close(fd);
            return nullptr;
        }
        return f;
    }
    std::string target = replace_target(archive);
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        // Keep the answers the archive path itself would have given to a
        // plain open for writing.
        int err = 0;
        if (S_ISDIR(st.st_mode))
            err = EISDIR;
        else if (access(target.c_str(), W_OK) != 0)
            err = errno;
        if (err) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, archive,
                         std::strerror(err));
            return nullptr;
        }
        // A pipe or a device (ulvar -c -y x /dev/stdout) is written as it
        // is: renaming a file over it would replace the node itself.
        if (!S_ISREG(st.st_mode)) {
            FILE* f = std::fopen(target.c_str(), "wb");
            if (!f)
                std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, archive,
                             std::strerror(errno));
            return f;
        }
    }
    std::string name;
    int slot = -1;
    int fd = temp_create_for(target.c_str(), nullptr, &name, &slot);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        return nullptr;
    }
    FILE* f = fdopen(fd, "w+b");
    if (!f) {
        int err = errno;
        close(fd);
        unlink(name.c_str());
        temp_guard_remove(slot);
        std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, archive,
                     std::strerror(err));
        return nullptr;
    }
    na->guard = slot;
    na->temp_path = xstrdup(name.c_str());
    na->target = dup_text(target);
    return f;
}

void new_archive_discard(FILE* file, new_archive* na) {
    if (file) std::fclose(file);
    if (na->temp_path) unlink(na->temp_path);
    temp_guard_remove(na->guard);
    std::free(na->temp_path);
    std::free(na->target);
    *na = new_archive{};
    na->guard = -1;
}

namespace {

// Renames from to to unless to exists (then -1 with EEXIST): in one step
// where the file system can, else by a hard link, which fails on an
// existing name just as atomically.
int place_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
    if (link(from, to) == 0) {
        unlink(from);
        return 0;
    }
    if (errno == EEXIST) return -1;
    // Neither (a file system without hard links): the test just before.
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

}  // namespace

int new_archive_commit(FILE* file, const char* archive, new_archive* na) {
    if (!na->temp_path) {  // written in place: a pipe or a device
        if (std::fclose(file) != 0) {
            std::fprintf(stderr, "%s: error closing %s: %s\n", ulvar_progname, archive,
                         std::strerror(errno));
            return -1;
        }
        return 0;
    }
    // The temporary file is private (0600).  An archive it replaces lends
    // it its mode, and its owner and group where this process may give
    // them, so that "-c -y" over a private archive keeps it private; a new
    // archive gets what a plain create would have given it.  The streamed
    // path's checksum thread has ended by now, so reading the umask races
    // with nothing.
    mode_t mode = 0666 & ~current_umask();
    struct stat old_st;
    if (stat(na->target, &old_st) == 0 && S_ISREG(old_st.st_mode)) {
        mode = old_st.st_mode & 07777;
        (void)fchown(fileno(file), old_st.st_uid, old_st.st_gid);
        (void)fchown(fileno(file), static_cast<uid_t>(-1), old_st.st_gid);
    }
    if (std::fflush(file) != 0 || fchmod(fileno(file), mode) != 0 || fsync(fileno(file)) != 0) {
        std::fprintf(stderr, "%s: write failed on %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        new_archive_discard(file, na);
        return -1;
    }
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "%s: error closing %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        new_archive_discard(nullptr, na);
        return -1;
    }
    // The replacement waits for a run that is changing or reading the old
    // archive, so that an append in progress is not silently undone.
    archive_lock lock;
    if (lock.take_exclusive(na->target) != 0) {
        std::fprintf(stderr, "%s: cannot lock %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        new_archive_discard(nullptr, na);
        return -1;
    }
    temp_remove_stale(na->target);
    int placed = 0;
    if (na->appeared == OVERWRITE_FORCE) {
        placed = rename(na->temp_path, na->target);
    } else {
        // Nothing was there at the start, so nothing was asked: a file that
        // another run put there meanwhile must not be replaced unasked, and
        // the test and the rename are one step.
        placed = place_no_replace(na->temp_path, na->target);
        if (placed != 0 && errno == EEXIST) {
            struct stat now;
            const int answer = stat(na->target, &now) != 0 ? 1 : confirm_overwrite(archive, na->appeared);
            if (answer != 1) {
                new_archive_discard(nullptr, na);
                return answer == 0 ? 1 : -1;
            }
            placed = rename(na->temp_path, na->target);
        }
    }
    if (placed != 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        new_archive_discard(nullptr, na);
        return -1;
    }
    temp_guard_remove(na->guard);
    // Make the rename itself durable.
    owned_text dir(parent_dir(na->target));
    int dfd = open(dir.get(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    std::free(na->temp_path);
    std::free(na->target);
    *na = new_archive{};
    na->guard = -1;
    return 0;
}

// ---------------------------------------------------------------------------
// Create mode

char* resolved_output_path(const char* archive) {
    if (char* real = realpath(archive, nullptr)) return real;
    owned_text dir(parent_dir(archive));
    owned_text real_dir(realpath(dir.get(), nullptr));
    if (!real_dir) return abs_path(archive);
    const char* slash = std::strrchr(archive, '/');
    std::string joined(real_dir.get());
    if (joined != "/") joined += '/';
    joined += slash ? slash + 1 : archive;
    return xstrdup(joined.c_str());
}

int write_archive_trailer(FILE* file, const char* archive, const trailer_plan& plan) {
    off_t end = -1;
    if (std::fflush(file) != 0 || fseeko(file, 0, SEEK_END) != 0 || (end = ftello(file)) < 0)
        return -1;
    std::vector<uint8_t> index;
    std::string why;
    // Records the writer kept are used when they end at the end marker, the
    // last two bytes so far; otherwise (and for appends) the headers are
    // read back.
    if (plan.index && plan.entries && plan.entries->end_marker + 2 == static_cast<uint64_t>(end)) {
        index = index_section_encode(*plan.entries);
        if (index.empty()) {
            std::fprintf(stderr, "%s: cannot index %s: the index cannot be encoded\n", ulvar_progname,
                         archive);
            return -2;
        }
    } else if (plan.index && index_build_section(fileno(file), static_cast<uint64_t>(end), &index, &why) != 0) {
        std::fprintf(stderr, "%s: cannot index %s: %s\n", ulvar_progname, archive, why.c_str());
        return -2;
    }
    // The recovery record comes last and covers the archive up to its end
    // marker and the index section.  The lead, the table and the footer are
    // not covered: they depend on the record itself and are written again
    // by a heal.
    if (plan.recovery_pct) {
        // The metadata section follows the index, so the record covers both
        // as one run of bytes.
        const uint64_t meta_len = plan.index && plan.meta ? plan.meta->size() : 0;
        if (meta_len) index.insert(index.end(), plan.meta->begin(), plan.meta->end());
        const unsigned pct = plan.recovery_pct == RECOVERY_PCT_DEFAULT
                                 ? recovery_default_pct(uint64_t(end) + index.size())
                                 : plan.recovery_pct;
        if (recovery_write_trailer(fileno(file), static_cast<uint64_t>(end), index,
                                   pct, plan.slice_size, plan.prior,
                                   plan.record_version ? plan.record_version
                                                       : RECOVERY_VERSION, meta_len) != 0 ||
            fseeko(file, 0, SEEK_END) != 0)
            return -1;
        return 0;
    }
    std::vector<trailer_section_data> sections;
    if (plan.index) sections.push_back({TRAILER_SECTION_INDEX, index});
    if (plan.meta && !plan.meta->empty()) sections.push_back({TRAILER_SECTION_META, *plan.meta});
    if (sections.empty()) return 0;
    const std::vector<uint8_t> trailer = trailer_build(static_cast<uint64_t>(end), sections);
    if (fseeko(file, end, SEEK_SET) != 0 ||
        std::fwrite(trailer.data(), 1, trailer.size(), file) != trailer.size() ||
        std::fflush(file) != 0)
        return -1;
    return 0;
}

namespace {

// An output that cannot be read back (a pipe) is written through this tap,
// which passes every byte on and builds the index from them on the way.
struct index_tap {
    FILE* out;
    index_stream stream;
    int write_errno = 0;  // the first failed write's, for the message
};

ssize_t tap_write(void* cookie, const char* buf, size_t n) {
    auto* t = static_cast<index_tap*>(cookie);
    const size_t put = std::fwrite(buf, 1, n, t->out);
    if (put != n && t->write_errno == 0) t->write_errno = errno ? errno : EIO;
    index_stream_feed(&t->stream, reinterpret_cast<const uint8_t*>(buf), put);
    return put == n ? static_cast<ssize_t>(n) : -1;
}

// The tap's stream, or null (then the output is written without an index).
FILE* tap_open(index_tap* t) {
    cookie_io_functions_t io{};
    io.write = tap_write;
    FILE* f = fopencookie(t, "w", io);
    if (f) std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    return f;
}

// Ends the tap and writes the trailer of the index it built to the output.
// 0, or -1 after a failed write (errno set).
int tap_finish(FILE* tapped, index_tap* t, const entry_list* list, meta_gather* gather,
               const solid_plan* plan) {
    if (std::fclose(tapped) != 0) return -1;
    if (!t->stream.done || t->stream.broken) {
        errno = EIO;
        return -1;
    }
    const std::vector<uint8_t> index = index_section_encode(t->stream.idx);
    std::vector<std::string> written;
    for (const index_record& r : t->stream.idx.records) written.push_back(r.path);
    solid_add_member_paths(*plan, &written);
    const std::vector<uint8_t> meta = meta_section_encode(meta_build(*list, written, gather));
    std::vector<trailer_section_data> sections = {{TRAILER_SECTION_INDEX, index}};
    if (!meta.empty()) sections.push_back({TRAILER_SECTION_META, meta});
    const std::vector<uint8_t> trailer = trailer_build(t->stream.pos, sections);
    if (index.empty() || std::fwrite(trailer.data(), 1, trailer.size(), t->out) != trailer.size())
        return -1;
    return 0;
}

}  // namespace

int cmd_create(const char* const* inputs, int input_count, const char* output, int level,
               const bch_request* req, overwrite_policy overwrite, bool with_index) {
    if (input_count < 1) return ULVAR_EXIT_USAGE;
    std::string first(inputs[0]);
    while (first.size() > 1 && first.back() == '/') first.pop_back();
    std::string archive = output ? std::string(output) : first + ".ulvar";
    const bool to_stdout = archive_is_stdio(archive.c_str());
    if (to_stdout && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "%s: not writing an archive to a terminal\n", ulvar_progname);
        return ULVAR_EXIT_USAGE;
    }
    // Inputs are gathered under their resolved paths, so the archive is
    // compared by its resolved path too: "-c x ./x" must be refused, and an
    // old "./x.ulvar" inside the tree must not be stored in the new one.
    // Standard output is no path in the tree.
    owned_text abs_out(to_stdout ? xstrdup("") : resolved_output_path(archive.c_str()));

    for (int i = 0; i < input_count; i++) {
        owned_text real(realpath(inputs[i], nullptr));
        if (real && std::strcmp(real.get(), abs_out.get()) == 0) {
            std::fprintf(stderr, "%s: output would overwrite the input\n", ulvar_progname);
            return ULVAR_EXIT_USAGE;
        }
    }
    // Refuse the root before asking anything or writing anything.
    for (int i = 0; i < input_count; i++)
        if (archive_input_is_root(inputs[i])) return ULVAR_EXIT_USAGE;

    // Declined (at the prompt or by -n) is a decision and ends with 0; no
    // answer at all (end of input: cron, </dev/null) leaves the archive
    // stale without anyone having chosen so, and the status must tell the
    // caller that nothing was written.
    // Standard output is written whatever it leads to.
    struct stat at_start;
    const bool absent_at_start = !to_stdout && stat(archive.c_str(), &at_start) != 0;
    switch (to_stdout ? 1 : ask_overwrite(archive.c_str(), overwrite)) {
    case 0:
        return ULVAR_EXIT_OK;
    case -1:
        return ULVAR_EXIT_IO;
    default:
        break;
    }

    entry_list list{};
    size_t skipped = 0;
    // Links, nodes and owners live in the trailer: without one (--no-index)
    // they are skipped as before.
    meta_gather gather;
    if (collect_inputs(inputs, input_count, abs_out.get(), "the output file", &list, &skipped,
                       with_index ? &gather : nullptr) != 0) {
        entry_list_free(&list);
        return ULVAR_EXIT_IO;
    }
    if (with_index) meta_split_hardlinks(&list, &gather);
    // --solid: the writer takes the planned list, groups in place of their
    // members; the metadata is still gathered from the files' own list.
    solid_plan splan;
    entry_list wlist = list;
    solid_lines shown(&splan);
    if (const uint64_t group = solid_group_bytes()) {
        solid_make_plan(list.items, list.count, group, solid_member_max(group), 1, {}, &splan);
        wlist = entry_list{splan.items.data(), splan.items.size(), splan.items.size()};
    }

    new_archive na;
    FILE* f = new_archive_open(archive.c_str(), &na);
    if (!f) {
        entry_list_free(&list);
        return ULVAR_EXIT_IO;
    }
    // A pipe or a device cannot be read back: its index is built from the
    // bytes on their way out.
    const unsigned pct = req ? req->recovery_pct : 0;
    index_tap tap{f, {}};
    FILE* tapped = with_index && !na.temp_path ? tap_open(&tap) : nullptr;
    FILE* w = tapped ? tapped : f;
    auto fail = [&] {
        if (tapped) std::fclose(tapped);
        new_archive_discard(f, &na);
        entry_list_free(&list);
        return ULVAR_EXIT_IO;
    };
    write_global_header(w, static_cast<uint32_t>(wlist.count), ULVAR_FORMAT_VERSION);
    uint64_t total_in = 0, total_out = 0;
    // Into a file of our own a vanished input is left out and the count
    // corrected afterwards; a pipe cannot be corrected, so there it still
    // ends the run.
    write_report rep;
    archive_index written_index;
    if (with_index && na.temp_path && !tapped) {
        const off_t first_entry = ftello(w);
        if (first_entry >= 0) {
            written_index.end_marker = static_cast<uint64_t>(first_entry);
            rep.index = &written_index;
        }
    }
    if (write_entries(w, &wlist, level, req, &total_in, &total_out, na.temp_path ? &rep : nullptr) != 0) {
        if (rep.write_errno)
            std::fprintf(stderr, "%s: write failed on %s: %s\n", ulvar_progname, archive.c_str(),
                         std::strerror(rep.write_errno));
        else if (to_stdout)
            output_report_error(tap.write_errno ? tap.write_errno : errno);
        return fail();
    }
    const size_t written = wlist.count - rep.left_out;
    if (rep.left_out) {
        uint8_t count[4];
        put32le(count, static_cast<uint32_t>(written));
        if (std::fflush(f) != 0 || fseeko(f, 6, SEEK_SET) != 0 || std::fwrite(count, 1, 4, f) != 4 ||
            fseeko(f, 0, SEEK_END) != 0) {
            std::fprintf(stderr, "%s: write failed on %s: %s\n", ulvar_progname, archive.c_str(),
                         std::strerror(errno));
            return fail();
        }
    }
    skipped += rep.left_out + rep.members_left_out;
    static const uint8_t end_marker[2] = {0, 0};
    if (std::fwrite(end_marker, 1, 2, w) != 2) {
        if (to_stdout)
            output_report_error(tap.write_errno ? tap.write_errno : errno);
        else
            std::fprintf(stderr, "%s: write failed on %s: %s\n", ulvar_progname, archive.c_str(),
                         std::strerror(errno));
        return fail();
    }
    if (tapped) {
        FILE* t = tapped;
        tapped = nullptr;
        if (tap_finish(t, &tap, &list, &gather, &splan) != 0) {
            if (to_stdout)
                output_report_error(tap.write_errno ? tap.write_errno : errno);
            else
                std::fprintf(stderr, "%s: write failed on %s: %s\n", ulvar_progname,
                             archive.c_str(), std::strerror(errno));
            return fail();
        }
    }
    if ((with_index || pct) && !na.temp_path) {
        if (with_index && w == f)
            std::fprintf(stderr, "%s: %s is not a regular file: written without an index\n",
                         ulvar_progname, archive.c_str());
        if (pct && pct != RECOVERY_PCT_DEFAULT)
            std::fprintf(stderr, "%s: %s is not a regular file: written without a recovery record\n",
                         ulvar_progname, archive.c_str());
    } else if (with_index || pct) {
        trailer_plan plan;
        plan.index = with_index;
        plan.recovery_pct = pct;
        plan.entries = rep.index;
        std::vector<uint8_t> meta;
        if (with_index && rep.index) {
            std::vector<std::string> written;
            for (const index_record& r : rep.index->records) written.push_back(r.path);
            solid_add_member_paths(splan, &written);
            meta = meta_section_encode(meta_build(list, written, &gather));
            plan.meta = &meta;
        }
        int tr = write_archive_trailer(f, archive.c_str(), plan);
        if (tr == -1)
            std::fprintf(stderr, "%s: write failed on %s: %s\n", ulvar_progname, archive.c_str(),
                         std::strerror(errno));
        if (tr != 0) {
            new_archive_discard(f, &na);
            entry_list_free(&list);
            return ULVAR_EXIT_IO;
        }
    }
    // What standard output still buffers is written now, so that a full
    // disk is told in the words every mode uses for standard output.
    if (to_stdout && std::fflush(f) != 0) {
        output_report_error(errno);
        new_archive_discard(f, &na);
        entry_list_free(&list);
        return ULVAR_EXIT_IO;
    }
    if (absent_at_start) na.appeared = overwrite;
    if (const int placed = new_archive_commit(f, archive.c_str(), &na); placed != 0) {
        entry_list_free(&list);
        return placed > 0 ? ULVAR_EXIT_OK : ULVAR_EXIT_IO;
    }

    char a[32], b[32];
    std::printf("%s: wrote %s (%zu entries, %s -> %s)%s\n", ulvar_progname, archive.c_str(),
                written + solid_members_written(splan) - 2 * splan.groups.size(), human_size(total_in, a), human_size(total_out, b),
                skipped ? " [some files skipped]" : "");
    std::fflush(stdout);
    report_left_out(skipped, rep.changed);
    meta_report_skipped(gather);
    entry_list_free(&list);
    return skipped || rep.changed ? ULVAR_EXIT_IO : ULVAR_EXIT_OK;
}
