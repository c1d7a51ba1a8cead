// SPDX-License-Identifier: BSD-2-Clause
// The repair command.
//
// The archive is read twice: once by the format's scanner, which refuses
// anything whose framing is not intact (repair works only where every entry
// header can be trusted), then entry by entry, handing each file's stored
// bytes to the deep repair engine.  Only one entry's bytes and data are held
// at a time, and a big entry's data not even that: it is checked on its way
// from the file, and what the engine recovers of it is decompressed into a
// spool file in the output tree, never into memory (see streamed_entry and
// file_entry).
//
// Sectors the media refuses do not end the walk: they are read around in
// 4 KiB pieces (core/archive_io), each unreadable range is told, and its
// bytes reach the decoders as zeros, like any other damage, as extraction
// reads them; the entries after it are repaired as usual.
//
// The output tree is written by the same writer as extraction's
// (core/out_tree): below the output directory no symbolic link is followed,
// only regular files are replaced, each file appears whole or not at all,
// and directories get their stored modes (or 0755 when 0, less the umask)
// after the last entry, deepest first.  The output directory itself is the
// user's choice and may be reached through links.
#include "repair/repair_cmd.h"

#include "core/entry_index.h"
#include "core/entry_meta.h"
#include "core/reading_walk.h"
#include "repair/heal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "core/archive_io.h"
#include "core/append_journal.h"
#include "core/archive_lock.h"
#include "core/base.h"
#include "core/entry_members.h"
#include "core/names.h"
#include "core/out_tree.h"
#include "core/progress.h"
#include "core/archive_open.h"
#include "core/entry_header.h"
#include "core/entry_stream.h"
#include "core/format.h"
#include "core/lz.h"
#include "core/archive_reader.h"
#include "core/entry_fields.h"
#include "repair/deep_repair.h"
#include "repair/oxta_lib.h"

namespace ulvar_repair {
namespace {

// File entries bigger than this (stored, or claimed once decompressed) are
// not read whole; see streamed_entry.
constexpr uint64_t kStreamMin = 4u << 20;

// One entry header of either format, in the fields repair uses.
struct entry_view {
    char* path = nullptr;  // owned (malloc'd by the header reader)
    int level = 0;
    int flags = 0;
    int poly_id = 0;
    int rs_level = 0;
    uint64_t raw_size = 0;
    uint64_t stored_size = 0;
    uint64_t blob_size = 0;
    uint8_t sha256[32] = {};
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint16_t crc16 = 0;

    entry_view() = default;
    entry_view(const entry_view&) = delete;
    entry_view& operator=(const entry_view&) = delete;
    ~entry_view() { std::free(path); }
};

// The fields both formats' headers share; the view takes over the path.
template <class Header>
void copy_common_fields(const Header& h, entry_view& v) {
    v.path = h.path;
    v.level = h.level;
    v.flags = h.flags;
    v.raw_size = h.raw_size;
    v.stored_size = h.stored_size;
    v.blob_size = h.blob_size;
    std::memcpy(v.sha256, h.sha256, 32);
    v.mode = h.mode;
    v.mtime = h.mtime;
    v.crc16 = h.crc16;
}

// 1 at the end, 0 for an entry with f at its stored data, negative when
// f cannot be placed there.  The current format is read through the shared
// reading walk, which uses the archive's index or the resilient reader; the
// legacy one through reader.  Damage on the way is told on stderr.
int read_view(FILE* f, bool legacy, reading_walk* walk, arc_reader* reader, entry_view& v) {
    if (legacy) {
        arc_event ev;
        if (arc_next_entry(reader, &ev, true) == ARC_END) return 1;
        oxta_entry_header h{};
        oxta_entry_header_decode(ev.header, ev.path, &h);
        copy_common_fields(h, v);
        v.poly_id = h.poly_id;
        v.rs_level = h.rs_level;
        return fseeko(f, off_t(ev.data_offset), SEEK_SET) == 0 ? 0 : -1;
    }
    reading_walk_entry e;
    const int r = reading_walk_next(walk, &e);
    if (r == READING_WALK_END) return 1;
    if (r == READING_WALK_BAD_HEADER) return -1;
    // A size beyond the file is judged by the caller, against where the
    // stream is then.
    const entry_header h = e.take();
    copy_common_fields(h, v);
    v.poly_id = h.poly_id;
    v.rs_level = 0;
    return 0;
}

void print_levels(const repair_stats& st) {
    for (int L = 0; L < 4; ++L)
        std::printf("  L%d: %.3fs trials %ld split %ld codewords %ld%s\n", L, st.level_time[L],
                    long(st.trials[L]), long(st.split[L]), long(st.codewords[L]),
                    (L == 1 && st.cuda_used) ? " (CUDA)" : "");
    std::printf("  blocks %ld/%ld failed%s\n", long(st.blocks_failed), long(st.blocks_total),
                st.budget_hit ? " (partial: budget hit)" : "");
}

// One line per range of an entry's stored bytes that could not be read, as
// extraction words it.
void tell_unreadable(const char* path, const aio_ranges& bad) {
    for (const auto& [o, l] : bad)
        std::fprintf(stderr, "%s: %s: cannot read bytes %llu..%llu of the archive: %s\n", ulvar_progname, path,
                     (unsigned long long)o, (unsigned long long)(o + l - 1), std::strerror(EIO));
}

// Whether an entry's data is kept out of memory: its stored bytes are big,
// or it is compressed and claims data that is (a header may claim anything
// up to 2^64 - 1 bytes, and a hostile stream inflates to whatever it likes).
bool big_entry(const entry_view& v) {
    return v.stored_size > kStreamMin || (v.level != 0 && v.raw_size > kStreamMin);
}

class repair_run {
  public:
    repair_run(const char* archive, const char* out_dir, int max_level, const char* filter,
               int verbose, double budget)
        : archive_(archive),
          out_dir_(out_dir),
          max_level_(max_level),
          filter_(filter),
          verbose_(verbose),
          budget_(budget) {
        umask_bits_ = current_umask();
    }

    int run();

  private:
    void raise(int s) { status_ = std::max(status_, s); }
    void directory_entry(const entry_view& v);
    // Repairs one file entry from its stored bytes (taken over) and reports
    // it.  A big entry's data goes to spool (begun and perhaps partly
    // written already; one is begun here when null), not to memory.
    void file_entry(const entry_view& v, uint8_t* stored, uint64_t data_at,
                    out_tree::file* spool = nullptr);
    int streamed_entry(FILE* f, uint64_t at, const entry_view& v);
    // After an entry of several lzip members failed: its sound members'
    // data, at their places, in <path>.partial (the lost ranges zeros),
    // and the lost ranges told.
    void salvage_members(const entry_view& v, const uint8_t* stored);
    // Reports one file entry's outcome and writes its data: from raw, or
    // from spool when the data was spooled to disk on its way.
    void file_result(const entry_view& v, int rc, uint8_t* raw, uint64_t raw_len, out_tree::file* spool,
                     int spool_errno);

    const char* archive_;
    // What is read: the archive, or its copy healed from the recovery record.
    const char* source_ = archive_;

public:
    // Reads the healed copy instead, and takes the entries the heal's deep
    // searches gave up on as failed (same bytes, same search) instead of
    // searching them again.
    void read_from(const char* source, const std::map<uint64_t, heal_search>* searched) {
        source_ = source;
        searched_ = searched;
    }

private:
    const std::map<uint64_t, heal_search>* searched_ = nullptr;

private:
    const char* out_dir_;
    int max_level_;
    const char* filter_;
    int verbose_;
    double budget_;
    mode_t umask_bits_ = 022;

    // The metadata section, when the archive's trailer still gives it:
    // the links and nodes are made once every entry is out (symbolic links
    // last), and the recovered entries get their owners, attributes and
    // nanoseconds after the directories got their bits, as -d does.
    void restore_names();
    void restore_attrs();
    archive_meta meta_;
    std::vector<std::pair<std::string, int64_t>> recovered_paths_;
    // The data runs of the sparse files, read before the entries so that
    // their holes are never written (the rest of the section waits for
    // restore_names); keep_holes gives a file its runs.
    void load_hole_maps();
    void keep_holes(const char* path, out_tree::file* f) const;
    std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> holes_;

    int status_ = 0;
    int64_t recovered_ = 0, failed_ = 0, directories_ = 0;
    int64_t recovered_at_[4] = {};
    repair_stats stats_{};
    out_tree tree_;
};

void repair_run::directory_entry(const entry_view& v) {
    progress_hold quiet;
    const std::string out = std::string(out_dir_) + "/" + v.path;
    // Only a mode of 0 means "not recorded"; any other mode keeps its
    // permission bits, even when none of them is set.
    const mode_t mode = v.mode != 0 ? mode_t(v.mode & 07777) : 0755;
    if (tree_.make_dir(v.path, mode, nullptr, v.mtime) != 0) {
        std::fprintf(stderr, "%s: cannot create directory %s: %s\n", ulvar_progname, out.c_str(),
                     std::strerror(errno));
        raise(2);
        return;
    }
    recovered_paths_.emplace_back(v.path, v.mtime);
    ++directories_;
}

void repair_run::file_entry(const entry_view& v, uint8_t* stored, uint64_t data_at,
                            out_tree::file* spool) {
    uint8_t* raw = nullptr;
    uint64_t raw_len = 0;
    const int bch = (v.flags & ENTRY_FLAG_ECC) ? 1 : 0;
    out_tree::file own_spool;
    if (!spool && big_entry(v) && tree_.begin_spool(&own_spool) == 0) {
        keep_holes(v.path, &own_spool);
        spool = &own_spool;
    }
    const heal_search* known = nullptr;
    if (searched_) {
        const auto it = searched_->find(data_at);
        if (it != searched_->end() && it->second.end == data_at + v.stored_size &&
            it->second.level == max_level_)
            known = &it->second;
    }
    int rc = -1;
    uint8_t* blob = nullptr;
    if (known)
        stats_ = known->stats;
    else
        rc = deep_repair_entry(stored, v.stored_size, v.level, bch, v.poly_id, v.rs_level, budget_,
                               v.sha256, v.blob_size, v.crc16, max_level_, spool ? nullptr : &raw,
                               &raw_len, &stats_, v.raw_size, spool ? &blob : nullptr);
    if (rc != 0) {
        std::free(blob);
        file_result(v, rc, raw, raw_len, nullptr, 0);
        salvage_members(v, stored);
        std::free(stored);
        return;
    }
    std::free(stored);
    if (!spool) {
        file_result(v, rc, raw, raw_len, nullptr, 0);
        return;
    }
    // The engine only hashed the data: it is made again from the accepted
    // blob, straight into the spool (emptied of what a check on the way may
    // have left in it).  A size the header does not claim is refused by
    // file_result before the spool is placed, and an unplaced spool is
    // removed.
    int spool_errno = 0;
    if (rc == 0) {
        struct spool_sink {
            out_tree::file* file;
            int err = 0;
        } sink{spool, spool->rewind() == 0 ? 0 : (errno ? errno : EIO)};
        auto write = [](void* ctx, const uint8_t* p, size_t n) {
            auto& s = *static_cast<spool_sink*>(ctx);
            if (s.err == 0 && s.file->write(p, n) != 0) s.err = errno ? errno : EIO;
            return true;
        };
        uint8_t digest[32];
        uint64_t made = 0;
        if (v.level != 0) {
            if (lz_decompress_stream(blob, v.blob_size, write, &sink, digest, &made, v.raw_size) != 0 ||
                made != raw_len || std::memcmp(digest, v.sha256, 32) != 0)
                rc = -1;  // the blob the engine accepted no longer gives its data
        } else {
            write(&sink, blob, size_t(v.blob_size));
        }
        spool_errno = sink.err;
    }
    std::free(blob);
    file_result(v, rc, nullptr, raw_len, spool, spool_errno);
}

void repair_run::file_result(const entry_view& v, int rc, uint8_t* raw, uint64_t raw_len,
                             out_tree::file* spool, int spool_errno) {
    // The status line stays off the terminal while this entry's lines go out.
    progress_hold quiet;
    const repair_stats& st = stats_;
    if (rc != 0) {
        std::printf(
            "%s: FAILED (stage %s) after %.3fs, cands %ld crc-rejects %ld sha-rejects %ld\n",
            names_escape(v.path).c_str(), st.stage, st.total_time, long(st.cands), long(st.crc_rejects),
            long(st.sha_rejects));
        if (verbose_) print_levels(st);
        ++failed_;
        raise(3);
        return;
    }
    if (raw_len != v.raw_size) {
        std::fprintf(stderr, "%s: %s: size mismatch after repair (got %zu, expected %llu)\n",
                     ulvar_progname, v.path, size_t(raw_len), (unsigned long long)v.raw_size);
        std::free(raw);
        ++failed_;
        raise(3);
        return;
    }

    const std::string out = std::string(out_dir_) + "/" + v.path;
    out_tree_where where;
    const int dirs = tree_.make_parent(v.path, &where);
    const int dir_errno = errno;
    if (dirs != 0) {
        char* parent = parent_dir(out.c_str());
        std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, parent,
                     std::strerror(dir_errno));
        std::free(parent);
    }

    // Without its directories the file cannot be written; the attempt
    // would only meet the same refusal.  A mode of 0 was not recorded: the
    // file gets what a plain create would give it.
    errno = dir_errno;
    const unsigned bits = v.mode != 0 ? (v.mode & 07777) : (0666 & ~umask_bits_);
    const auto map = holes_.find(v.path);
    bool hole_bytes = false;
    auto place = [&]() -> int {
        if (!spool)
            return tree_.write_file(v.path, raw, raw_len, bits, &where, v.mtime, 0,
                                    map == holes_.end() ? nullptr : &map->second, &hole_bytes);
        hole_bytes = spool->hole_bytes();
        if (spool_errno == 0) return tree_.commit_spool(spool, v.path, bits, &where, v.mtime);
        where.prefix = v.path;
        errno = spool_errno;
        return -1;
    };
    if (dirs != 0 || place() != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname, out.c_str(),
                     out_tree_error_text(errno, where));
        std::free(raw);
        raise(2);
        return;
    }
    std::free(raw);
    // Data where the map says hole: written all the same, and told as -d
    // tells it.
    if (hole_bytes) {
        std::fprintf(stderr, "%s: %s: its hole map does not fit its data\n", ulvar_progname, v.path);
        raise(3);
    }

    char rs_suffix[48] = "";
    if (st.rs_corrected > 0)
        std::snprintf(rs_suffix, sizeof rs_suffix, " (RS corrected %d symbols)", st.rs_corrected);
    std::printf(
        "%s: RECOVERED at L%d in %.3fs (L0 %.3fs, L1 %.3fs, L2 %.3fs, L3 %.3fs) cands %ld "
        "crc-rejects %ld sha-rejects %ld bch-corrected %d%s\n",
        names_escape(v.path).c_str(), st.level_reached, st.total_time, st.level_time[0], st.level_time[1],
        st.level_time[2], st.level_time[3], long(st.cands), long(st.crc_rejects),
        long(st.sha_rejects), st.bch_corrected, rs_suffix);
    if (verbose_) print_levels(st);
    ++recovered_;
    recovered_paths_.emplace_back(v.path, v.mtime);
    if (st.level_reached >= 0 && st.level_reached < 4) ++recovered_at_[st.level_reached];
}

void repair_run::load_hole_maps() {
    const int fd = open(source_, O_RDONLY | O_CLOEXEC);
    struct stat st;
    int corrected = 0;
    std::string why;
    archive_meta meta;
    // What goes wrong here is told by restore_names, which reads the
    // section again.
    if (fd >= 0 && fstat(fd, &st) == 0 && meta_load(fd, uint64_t(st.st_size), &meta, &corrected, &why) > 0)
        for (const meta_record& m : meta.records) {
            if (m.kind != META_ENTRY || !m.sparse) continue;
            auto& runs = holes_[m.path];
            runs.clear();
            for (const meta_extent& e : m.extents) runs.emplace_back(e.offset, e.length);
        }
    if (fd >= 0) close(fd);
}

void repair_run::keep_holes(const char* path, out_tree::file* f) const {
    const auto it = holes_.find(path);
    if (it != holes_.end()) f->keep_holes(it->second);
}

void repair_run::restore_names() {
    // The healed copy when there is one: its trailer is whole again.
    const int fd = open(source_, O_RDONLY | O_CLOEXEC);
    struct stat st;
    int corrected = 0;
    std::string why;
    const int r = fd >= 0 && fstat(fd, &st) == 0 ? meta_load(fd, uint64_t(st.st_size), &meta_, &corrected, &why) : 0;
    if (fd >= 0) close(fd);
    if (r < 0) {
        std::fprintf(stderr, "%s: %s: %s: links, owners and extended attributes are not recovered\n", ulvar_progname,
                     archive_, why.c_str());
        raise(3);
        return;
    }
    std::map<std::string, bool> recovered;
    for (const auto& p : recovered_paths_) recovered[p.first] = true;
    long made = 0, lost = 0;
    for (int pass = 0; pass < 2; pass++)
        for (const meta_record& m : meta_.records) {
            if (m.kind == META_ENTRY || (m.kind == META_SYMLINK) != (pass == 1)) continue;
            if (filter_ && m.path != filter_) continue;
            // A hard link only to a file recovered in this run; a device
            // only by root.
            const bool can = m.kind == META_HARDLINK ? recovered.count(m.target) > 0
                                                     : (m.kind != META_CHARDEV && m.kind != META_BLOCKDEV) || geteuid() == 0;
            out_tree_where w;
            if (can) tree_.leave_for(m.path);
            if (!can || out_tree_make_name(tree_, m, &w) != 0) {
                std::printf("%s: FAILED (%s)\n", m.path.c_str(),
                            can ? std::strerror(errno) : m.kind == META_HARDLINK ? "its file was not recovered"
                                                                                  : "a device is made only by root");
                ++lost;
                continue;
            }
            if (m.kind != META_HARDLINK) {
                out_tree_attr_store store;
                out_tree_meta_policy p;
                p.root = geteuid() == 0;
                bool skipped = false;
                std::vector<int> errs;
                (void)tree_.set_attrs(m.path, out_tree_attrs_for(m, m.mtime, p, &store, &skipped), &errs);
            }
            std::printf("%s: RECOVERED%s%s\n", m.path.c_str(), m.kind == META_SYMLINK ? " -> " : "",
                        m.kind == META_SYMLINK ? m.target.c_str() : "");
            ++made;
        }
    if (made || lost) std::printf("links and nodes: %ld recovered, %ld failed\n", made, lost);
    if (lost) raise(3);
}

void repair_run::restore_attrs() {
    const std::unordered_map<std::string, size_t> by_path = meta_entry_map(meta_);
    out_tree_meta_policy p;
    p.root = geteuid() == 0;
    out_tree_attr_store store;
    for (const auto& [path, sec] : recovered_paths_) {
        auto it = by_path.find(path);
        if (it == by_path.end()) continue;
        bool skipped = false;
        std::vector<int> errs;
        (void)tree_.set_attrs(path, out_tree_attrs_for(meta_.records[it->second], sec, p, &store, &skipped), &errs);
    }
}

// A big entry is several lzip members (core/entry_members.h), each of which
// decodes on its own: when the entry cannot be recovered whole, the members
// that are sound still are, so a lost member costs its own bytes only.
void repair_run::salvage_members(const entry_view& v, const uint8_t* stored) {
    if (v.level == 0) return;
    const int ecc = (v.flags & ENTRY_FLAG_ECC) ? 1 : 0;
    const entry_fields fields{.level = v.level,
                              .ecc = ecc,
                              .poly_id = static_cast<uint16_t>(v.poly_id),
                              .crc16 = v.crc16,
                              .blob_len = v.blob_size,
                              .sha256 = v.sha256,
                              .max_raw = v.raw_size};
    members_source src;
    src.stored = stored;
    src.stored_len = v.stored_size;
    struct partial {
        out_tree::file file;
        int err = 0;
        uint64_t good = 0;
        std::vector<std::pair<uint64_t, uint64_t>> lost;
        void put(const uint8_t* p, uint64_t n) {
            if (err == 0 && n && file.write(p, n) != 0) err = errno ? errno : EIO;
        }
    } out;
    if (tree_.begin_spool(&out.file) != 0) return;
    keep_holes(v.path, &out.file);
    members_salvage_sink sink;
    sink.ctx = &out;
    sink.good = [](void* ctx, uint64_t, const uint8_t* data, size_t len) {
        auto& o = *static_cast<partial*>(ctx);
        o.put(data, len);
        o.good += len;
    };
    sink.lost = [](void* ctx, uint64_t at, uint64_t len) {
        auto& o = *static_cast<partial*>(ctx);
        o.lost.emplace_back(at, len);
        static const uint8_t zeros[65536] = {};
        for (uint64_t done = 0; done < len;) {
            const uint64_t n = std::min<uint64_t>(sizeof zeros, len - done);
            o.put(zeros, n);
            done += n;
        }
    };
    uint64_t total = 0;
    if (members_salvage(src, fields, sink, &total) != 0 || out.good == 0) return;
    progress_hold quiet;
    const std::string rel = std::string(v.path) + ".partial";
    const std::string where_to = std::string(out_dir_) + "/" + rel;
    const unsigned bits = (v.mode != 0 ? (v.mode & 0777) : (0666 & ~umask_bits_)) & ~0111u;
    out_tree_where where;
    errno = out.err;
    if (out.err != 0 || tree_.commit_spool(&out.file, rel, bits, &where, v.mtime) != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname, where_to.c_str(),
                     out_tree_error_text(errno, where));
        raise(2);
        return;
    }
    std::printf("%s: PARTIAL: %llu of %llu bytes recovered member by member into %s\n", v.path,
                (unsigned long long)out.good, (unsigned long long)total, where_to.c_str());
    for (const auto& [at, len] : out.lost)
        std::printf("%s: lost bytes %llu..%llu of the file\n", v.path, (unsigned long long)at,
                    (unsigned long long)(at + len - 1));
}

// An entry whose stored bytes are read in pieces, corrected block by block
// and decompressed into its SHA-256 and a spool file in the output tree, so
// that it is not held in memory.  When that passes, the entry was
// recovered at L0, exactly as the engine would have recovered it, and its
// statistics are the engine's; anything else (a block beyond t, a CRC-16 or
// SHA-256 mismatch, a size the engine refuses) hands the whole entry to the
// engine as before, which holds its stored bytes but writes its data to
// the same spool (see file_entry).  Unreadable pieces are taken as zeros
// and told once.  -1 when the file ends first.
int repair_run::streamed_entry(FILE* f, uint64_t at, const entry_view& v) {
    const int ecc = (v.flags & ENTRY_FLAG_ECC) ? 1 : 0;
    const bch_poly* poly = ecc ? bch_poly_by_id(unsigned(v.poly_id)) : nullptr;
    out_tree::file spool;
    struct spool_state {
        out_tree::file* file;
        int err = 0;
    } state{&spool};
    entry_sink sink;
    sink.ctx = &state;
    // A failed write is the writer's failure, told once the data was judged.
    sink.write = [](void* ctx, const uint8_t* p, size_t n) {
        auto& s = *static_cast<spool_state*>(ctx);
        if (s.err == 0 && s.file->write(p, n) != 0) s.err = errno ? errno : EIO;
        return true;
    };
    // The status line moves inside the entry (it was set at its start).
    sink.consumed = [](void*, uint64_t n) { progress_add(0, n, nullptr); };
    const entry_fields fields{.level = v.level,
                              .ecc = ecc,
                              .poly_id = static_cast<uint16_t>(v.poly_id),
                              .crc16 = v.crc16,
                              .blob_len = v.blob_size,
                              .sha256 = v.sha256,
                              .max_raw = v.level != 0 ? v.raw_size : UINT64_MAX};
    const double start = bch_now();
    uint64_t raw_len = 0;
    int corrected = 0;
    aio_ranges bad;
    int r = ENTRY_STREAM_RECHECK;
    const bool spooled = tree_.begin_spool(&spool) == 0;
    if (spooled) keep_holes(v.path, &spool);
    if (spooled)
        r = entry_stream_decode(fileno(f), at, v.stored_size, fields, sink, &raw_len, &corrected, &bad);
    {
        progress_hold quiet;
        tell_unreadable(v.path, bad);
    }
    if (r == ENTRY_STREAM_SHORT) return -1;
    if (fseeko(f, off_t(at + v.stored_size), SEEK_SET) != 0) return -1;
    if (r == 0) {
        const uint64_t blocks =
            poly ? (v.blob_size == 0 ? 1 : (v.blob_size + bch_max_data(poly) - 1) / bch_max_data(poly)) : 0;
        repair_stats_standard(&stats_, blocks, corrected, bch_now() - start);
        file_result(v, 0, nullptr, raw_len, &spool, state.err);
        return 0;
    }
    auto* stored = static_cast<uint8_t*>(xmalloc(size_t(v.stored_size ? v.stored_size : 1)));
    aio_ranges again;
    if (aio_pread(fileno(f), at, stored, v.stored_size, &again) != int64_t(v.stored_size)) {
        std::free(stored);
        return -1;
    }
    if (!spooled) {
        // Nothing was read on the way: these are the entry's only reads.
        progress_hold quiet;
        tell_unreadable(v.path, again);
    }
    file_entry(v, stored, at, spooled ? &spool : nullptr);
    return 0;
}

int repair_run::run() {
    const file_ptr owner(std::fopen(source_, "rb"));
    FILE* f = owner.get();
    if (!f) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", ulvar_progname, archive_,
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    if (archive_lock_shared(fileno(f), archive_) != 0) {
        std::fprintf(stderr, "%s: cannot lock %s: %s\n", ulvar_progname, archive_,
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    uint8_t magic[4];
    if (std::fread(magic, 1, 4, f) < 4) {
        std::fprintf(stderr, "%s: %s is too short to be an archive\n", ulvar_progname, archive_);
        return ULVAR_EXIT_CORRUPT;
    }
    // The format is the one whose magic is nearest, within a few flipped
    // bits; the reader then accepts a damaged magic only when the entries
    // after it read as that format.
    const int d_legacy = arc_magic_distance(magic, &arc_format_oxta);
    const int d_current = arc_magic_distance(magic, &arc_format_ulvr);
    // A magic beyond a few flips of both is a destroyed header when entries
    // of the current format follow it (the reader tells when).
    const bool destroyed = std::min(d_legacy, d_current) > 3;
    if (destroyed && !arc_header_repairable(fileno(f), &arc_format_ulvr)) {
        std::fprintf(stderr, "%s: %s is not an ULVR or OXTA archive\n", ulvar_progname, archive_);
        return ULVAR_EXIT_CORRUPT;
    }
    const bool legacy = !destroyed && d_legacy < d_current;
    // The reader checks the global header; it walks a legacy archive.  The
    // current format is walked by its index when it has a usable one, else
    // by a resilient reader of the walk's own.  Either way nothing is
    // refused for damage: every entry still found is repaired.
    arc_reader reader;
    const arc_format* fmt = legacy ? &arc_format_oxta : &arc_format_ulvr;
    if (const int r = source_ == archive_
                          ? arc_open(&reader, archive_, fmt)
                          : arc_open_fd(&reader, open(source_, O_RDONLY | O_CLOEXEC), archive_, fmt))
        return r;
    struct stat fst;
    const uint64_t file_size = fstat(fileno(f), &fst) == 0 ? uint64_t(fst.st_size) : UINT64_MAX;
    reading_walk walk;
    if (!legacy) {
        if (reader.damaged) {
            arc_report_header_repaired(archive_, &arc_format_ulvr);
            raise(3);
        }
        reading_walk_start(&walk, f, archive_, file_size, false);
    }

    // An empty name would put every entry at the root of the file system.
    if (out_dir_[0] == '\0') {
        std::fprintf(stderr, "%s: cannot create output directory %s: %s\n", ulvar_progname,
                     out_dir_, std::strerror(ENOENT));
        return ULVAR_EXIT_IO;
    }
    if (mkdir_p(out_dir_, 0755) != 0 || tree_.open(out_dir_, false) != 0) {
        std::fprintf(stderr, "%s: cannot create output directory %s: %s\n", ulvar_progname,
                     out_dir_, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    if (!legacy) load_hole_maps();
    if (fseeko(f, off_t(legacy ? OXTA_GLOBAL_HEADER_SIZE : ULVAR_GLOBAL_HEADER_LEN), SEEK_SET) != 0) {
        std::fprintf(stderr, "%s: cannot seek in %s: %s\n", ulvar_progname, archive_,
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }

    const double start = bch_now();
    // The entry count is not known on every path; the bytes are.
    progress_start(0, file_size == UINT64_MAX ? 0 : file_size);
    uint64_t seen = 0;
    for (;;) {
        entry_view v;
        std::optional<progress_hold> quiet(std::in_place);
        const int r = read_view(f, legacy, &walk, &reader, v);
        if (r == 1) break;
        if (r < 0) {
            std::fprintf(stderr, "%s: truncated or corrupt entry header\n", ulvar_progname);
            raise(3);
            break;
        }
        // The scan vouched for the sizes, but the file may have changed since:
        // never allocate more than it still holds.
        const off_t pos = ftello(f);
        if (pos < 0 || v.stored_size > file_size - std::min<uint64_t>(file_size, uint64_t(pos))) {
            std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, v.path);
            raise(3);
            break;
        }
        // An entry not asked for is passed over unread: the size check
        // above is all the walk needs of its data.
        if (filter_ && std::strcmp(filter_, v.path) != 0) {
            if (fseeko(f, pos + off_t(v.stored_size), SEEK_SET) != 0) {
                std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, v.path);
                raise(3);
                break;
            }
            continue;
        }
        // Directories the entries have left get their bits now, as -d
        // gives them, so that an interrupted repair leaves them right.
        tree_.leave_for(v.path);
        // A big file entry of the current format is checked on its way
        // from the file (see streamed_entry); the rest is read whole.
        if (!legacy && !(v.flags & ENTRY_FLAG_DIR) && walk.walk.last != INDEX_HEADER_NO_SHA &&
            big_entry(v)) {
            progress_at(seen++, uint64_t(pos), v.path);
            quiet.reset();
            if (streamed_entry(f, uint64_t(pos), v) != 0) {
                std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, v.path);
                raise(3);
                break;
            }
            continue;
        }
        auto* stored = static_cast<uint8_t*>(xmalloc(size_t(v.stored_size ? v.stored_size : 1)));
        aio_ranges bad;
        if (aio_pread(fileno(f), uint64_t(pos), stored, v.stored_size, &bad) != int64_t(v.stored_size) ||
            fseeko(f, pos + off_t(v.stored_size), SEEK_SET) != 0) {
            std::free(stored);
            std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, v.path);
            raise(3);
            break;
        }
        tell_unreadable(v.path, bad);
        // A header whose SHA-256 was lost with the rest gets it back from
        // the data, checked against the index, before the engine needs it.
        if (walk.walk.last == INDEX_HEADER_NO_SHA &&
            index_recover_sha(*walk.walk.last_record, stored, v.stored_size, v.sha256) != 0)
            std::fprintf(stderr, "%s: %s: the SHA-256 of its damaged header cannot be recomputed\n",
                         ulvar_progname, v.path);
        // Counted from where this entry's data starts: its repair is the
        // slow part, and its bytes are done only when it is.
        progress_at(seen++, uint64_t(pos), v.path);
        quiet.reset();
        if (v.flags & ENTRY_FLAG_DIR) {
            std::free(stored);
            directory_entry(v);
            continue;
        }
        file_entry(v, stored, uint64_t(pos));
    }
    progress_stop();
    if (!legacy) restore_names();
    tree_.finish();
    if (!legacy) restore_attrs();
    if (legacy ? reader.damaged : reading_walk_damaged(&walk)) raise(3);

    std::printf(
        "deep repair: %ld recovered (L0 %ld, L1 %ld, L2 %ld, L3 %ld), %ld failed, %ld "
        "directories, %.3fs total\n",
        long(recovered_), long(recovered_at_[0]), long(recovered_at_[1]), long(recovered_at_[2]),
        long(recovered_at_[3]), long(failed_), long(directories_), bch_now() - start);
    std::fflush(stdout);
    return status_;
}

}  // namespace

int mkdir_p(const char* path, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    std::string p = path;
    if (p.empty()) return 0;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/') continue;
        // An empty component ("a//b") names the prefix already checked.
        if (p[i - 1] == '/') continue;
        const std::string prefix = p.substr(0, i);
        struct stat sb;
        if (stat(prefix.c_str(), &sb) == 0) {
            if (S_ISDIR(sb.st_mode)) continue;
            errno = ENOTDIR;
            return -1;
        }
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

}  // namespace ulvar_repair

int repair_archive(const char* progname, const char* archive_path, const char* out_dir,
                   int max_level, const char* entry_filter, int verbose, double time_budget,
                   const char* source) {
    ulvar_set_progname(progname);
    if (std::string n; !source && (append_journal_settle_shared(-1, archive_path, &n), !n.empty())) std::fprintf(stderr, "%s: %s\n", ulvar_progname, n.c_str());
    heal_outcome healed;
    const char* dir = out_dir ? out_dir : "./repaired";
    if (heal_archive(source ? source : archive_path, &healed, true, dir[0] ? dir : nullptr,
                     heal_decoders{max_level, time_budget}) != 0)
        return ULVAR_EXIT_IO;
    if (healed.has_record) heal_report(stdout, healed);
    ulvar_repair::repair_run run(archive_path, out_dir ? out_dir : "./repaired", max_level,
                                 entry_filter, verbose, time_budget);
    if (!healed.image.empty()) run.read_from(healed.image.c_str(), &healed.searched);
    else if (source) run.read_from(source, nullptr);
    const int status = run.run();
    if (!healed.image.empty()) unlink(healed.image.c_str());
    return status;
}
