// SPDX-License-Identifier: BSD-2-Clause
// Append and delete: what a change of the archive is, decided after the
// checks that it may be changed (the lock, a damaged archive or index
// refused, the recovery record verified); cli/append_write writes it, in
// place or by rewriting the archive.

#include "cli/append.h"
#include "cli/append_write.h"

#include "core/recovery.h"
#include "repair/heal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/create.h"
#include "cli/solid_change.h"
#include "core/append_journal.h"
#include "core/archive_reader.h"
#include "core/archive_lock.h"
#include "core/entry_index.h"
#include "core/entry_meta.h"
#include "core/reading_walk.h"
#include "core/selectors.h"
#include "core/temp_files.h"
#include "cli/input_walk.h"
#include "cli/output.h"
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

// What --update compares: each stored file's size and mtime, by path (the
// last entry of a path is the one extraction leaves).  Read from the
// headers alone, through the index when there is one.  -1 when the archive
// cannot be read (told).
struct stored_file {
    uint64_t size;
    int64_t mtime;
    int64_t nsec = -1;  // from the metadata section; -1 when the archive has none for it
};
int stored_files(const char* archive, std::unordered_map<std::string, stored_file>* out,
                 const solid_change& solid) {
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
    solid_change_each_member(solid, [&](const char* path, uint64_t size, int64_t mtime) {
        (*out)[path] = {size, mtime};
    });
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
                const append_old_state& old, trailer_plan* plan, recovery_prior* prior) {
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

// The archive's entries into st->scan, its entry count and where its end
// marker lies, once it may be changed: a damaged archive (of this version,
// or with a header a few bits from it) is refused with a pointer to -r
// (doing: "appending to", "deleting from"), as is one whose headers
// disagree with its index.  0, or the status after the message.
int scan_for_change(const char* archive, const char* doing, append_state* st, uint32_t* old_count,
                    uint64_t* end_marker_offset) {
    int version = 0;
    uint64_t end_offset = 0;
    if (scan_archive(archive, &version, old_count, &end_offset, &st->scan, end_marker_offset) != 0) {
        if (version == ULVAR_FORMAT_VERSION || header_repairable(archive))
            std::fprintf(stderr, "%s: not %s a damaged archive; ulvar -r %s recovers its entries\n",
                         ulvar_progname, doing, archive);
        return ULVAR_EXIT_CORRUPT;
    }
    if (int bad = check_against_index(archive, *end_marker_offset)) return bad;
    // A solid archive's groups, to replace or delete their members.
    return solid_change_load(archive, st->scan, &st->solid) != 0 ? ULVAR_EXIT_CORRUPT : 0;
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
    uint32_t old_count = 0;
    uint64_t end_marker_offset = 0;
    if (int bad = scan_for_change(archive, "appending to", &st, &old_count, &end_marker_offset)) return bad;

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
    if (update && stored_files(archive, &stored, st.solid) != 0) return ULVAR_EXIT_CORRUPT;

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
        // A member of a group is replaced by rewriting its group.
        if (solid_change_drop(&st.solid, st.list.items[i].stored_path)) has_duplicates = true;
        auto it = entries_of.find(st.list.items[i].stored_path);
        if (it == entries_of.end()) continue;
        for (size_t k : it->second) replace_mark[k] = 1;
        has_duplicates = true;
    }
    // A link or node stored at the path of an entry replaces that entry.
    std::vector<std::string> replaced_paths;
    for (const special_input& sp : gather.specials) {
        if (solid_change_drop(&st.solid, sp.stored.c_str())) has_duplicates = true;
        auto it = entries_of.find(sp.stored);
        replaced_paths.push_back(sp.stored);
        if (it == entries_of.end()) continue;
        for (size_t k : it->second) replace_mark[k] = 1;
        has_duplicates = true;
    }
    for (size_t i = 0; i < st.list.count; i++) replaced_paths.push_back(st.list.items[i].stored_path);
    size_t replaced = 0;
    for (size_t i = 0; i < st.scan.count; i++) replaced += replace_mark[i];
    // Groups that lose members are rewritten, the new files grouped with
    // --solid: the entries written are then the plan's.
    size_t regrouped = 0;
    solid_change_finish(&st.solid, st.list, st.scan, &replace_mark, &regrouped);
    uint32_t new_total = static_cast<uint32_t>(st.scan.count - replaced - regrouped +
                                               (st.solid.planned ? st.solid.writing.count : st.list.count));
    replaced += st.solid.dropped;

    append_old_state old{end_marker_offset, old_count, {}};
    if (!append_read_old_trailer(archive, end_marker_offset, !has_duplicates, &old)) {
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
    uint32_t old_count = 0;
    uint64_t end_marker_offset = 0;
    if (int bad = scan_for_change(archive, "deleting from", &st, &old_count, &end_marker_offset)) return bad;

    std::vector<uint8_t> remove(st.scan.count ? st.scan.count : 1, 0);
    size_t removed = 0;
    for (size_t i = 0; i < st.scan.count; i++)
        if (!st.solid.member_of.empty() && !st.scan.items[i].is_dir && solid_is_group_path(st.scan.items[i].path))
            continue;  // a group goes only when its members do
        else if (path_matches_selectors(st.scan.items[i].path, selectors, selector_count)) {
            remove[i] = 1;
            ++removed;
        }
    // Members are deleted by rewriting their groups without them.
    for (const auto& [path, at] : st.solid.member_of)
        if (path_matches_selectors(path.c_str(), selectors, selector_count)) solid_change_drop(&st.solid, path.c_str());
    size_t regrouped = 0;
    solid_change_finish(&st.solid, st.list, st.scan, &remove, &regrouped);
    removed += st.solid.dropped;
    const size_t rewritten = st.solid.planned ? st.solid.writing.count : 0;
    if (removed == 0) {
        std::printf("no entries match the given selector(s)\n");
        return ULVAR_EXIT_OK;
    }
    // The rest is the rewrite of an append that replaces entries, with no
    // entries to add: kept ones copied byte for byte beside the archive, a
    // fresh trailer, one rename over it.
    append_old_state old{end_marker_offset, old_count, {}};
    if (!append_read_old_trailer(archive, end_marker_offset, false, &old)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    trailer_plan plan;
    plan.index = with_index;
    recovery_prior prior;
    if (int bad = plan_record(archive, uint64_t(ast.st_size), nullptr, true, old, &plan, &prior))
        return bad;
    return append_rewrite(archive, st, remove, 6, nullptr,
                          uint32_t(st.scan.count - (removed - st.solid.dropped) - regrouped + rewritten), removed,
                          0, plan);
}
