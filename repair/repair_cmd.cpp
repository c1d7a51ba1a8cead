// SPDX-License-Identifier: BSD-2-Clause
// The repair command.
//
// The archive is read twice: once by the format's scanner, which refuses
// anything whose framing is not intact (repair works only where every entry
// header can be trusted), then entry by entry through the shared reading
// walk, handing each file's stored bytes to the deep repair engine.
//
// Entries read whole (all but the big ones) are repaired as -d decodes
// them: the walking thread reads each one and hands it to an ordered queue
// (core/pipeline) whose workers run its engine and spool its data to the
// output tree ahead of its turn, then finishes the entries strictly in
// archive order, telling and placing each.  Reading runs ahead of repairing
// only inside a window bounded by a count and by the bytes held, and
// everything is printed by the finishing step (what the walk says of damage
// it meets meanwhile is held until the entries before it are out), so the
// lines, the status and the files are those of one thread.  The queue's
// workers are lent to the engine's Chase searches, so a search runs on every
// core while the entries behind it wait, and entries that need searches run
// side by side.
//
// A big entry's data is not held at all: the entries before it are finished
// first, it is checked on its way from the file (its members on the queue's
// workers), and what the engine recovers of it is decompressed into a spool
// file in the output tree, never into memory (see streamed_entry and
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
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
#include "core/solid.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/archive_open.h"
#include "core/entry_header.h"
#include "core/entry_stream.h"
#include "core/format.h"
#include "core/lz.h"
#include "core/archive_reader.h"
#include "core/entry_fields.h"
#include "core/report.h"
#include "repair/deep_repair.h"
#include "repair/ordered_workers.h"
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

// 1 at the end, 0 for an entry whose stored data is at *data_at, negative
// when it cannot be placed.  The current format is read through the shared
// reading walk (through its read-ahead), which uses the archive's index or
// the resilient reader, and *e is the walk's entry, for reading or passing
// over its data; the legacy one through reader, f then at the stored data.
// Damage on the way is told on stderr.
int read_view(FILE* f, bool legacy, reading_walk* walk, arc_reader* reader, reading_walk_entry* e,
              entry_view& v, uint64_t* data_at) {
    if (legacy) {
        arc_event ev;
        if (arc_next_entry(reader, &ev, true) == ARC_END) return 1;
        oxta_entry_header h{};
        oxta_entry_header_decode(ev.header, ev.path, &h);
        copy_common_fields(h, v);
        v.poly_id = h.poly_id;
        v.rs_level = h.rs_level;
        *data_at = ev.data_offset;
        return fseeko(f, off_t(ev.data_offset), SEEK_SET) == 0 ? 0 : -1;
    }
    const int r = reading_walk_next(walk, e);
    if (r == READING_WALK_END) return 1;
    if (r == READING_WALK_BAD_HEADER) return -1;
    // A size beyond the file is judged by the caller, against where the
    // data begins.
    *data_at = e->data_at;
    // The walk keeps the sizes it reads or passes over the data by.
    entry_header h = e->h;
    h.path = e->h.path ? strdup(e->h.path) : nullptr;
    if (!h.path) die_oom();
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
std::string unreadable_text(const char* path, const aio_ranges& bad) {
    std::string text;
    for (const auto& [o, l] : bad) {
        char line[512];
        std::snprintf(line, sizeof line, "%s: %s: cannot read bytes %llu..%llu of the archive: %s\n", ulvar_progname,
                      path, (unsigned long long)o, (unsigned long long)(o + l - 1), std::strerror(EIO));
        text += line;
    }
    return text;
}

void tell_unreadable(const char* path, const aio_ranges& bad) {
    std::fputs(unreadable_text(path, bad).c_str(), stderr);
}

// Whether an entry's data is kept out of memory: its stored bytes are big,
// or it is compressed and claims data that is (a header may claim anything
// up to 2^64 - 1 bytes, and a hostile stream inflates to whatever it likes).
bool big_entry(const entry_view& v) {
    return v.stored_size > kStreamMin || (v.level != 0 && v.raw_size > kStreamMin);
}

// Entries read on the walking thread and not yet finished are held to
// this many per thread of the run, and to this many bytes (stored bytes and
// data) besides one entry per thread; a batch of this many entries, or of
// this many stored bytes, is worth starting an idle worker for.
constexpr size_t kWindowPerThread = 256;
constexpr uint64_t kPendingBytes = 32u << 20;
constexpr size_t kBatchEntries = 64;
constexpr uint64_t kBatchStored = 256u << 10;

// One entry read whole (a directory, or a file that is not big) on its way
// through the run: read on the walking thread, repaired by the engine on a
// worker, finished (told and placed) on the walking thread in archive
// order.  The engine's work depends on the entry's own bytes only, so what
// is finished is the same for every thread count.
struct repair_job {
    entry_view v;
    uint64_t at = 0;  // where its stored data begins in the file read
    bool dir = false;
    std::string told;  // what its reading had to say, told when it is finished
    std::unique_ptr<uint8_t, bch_free_deleter> stored;
    std::vector<repair_lost_range> lost;  // of the stored bytes, unreadable
    uint64_t cost = 0;  // bytes it holds while pending
    uint64_t item = UINT64_MAX;  // its number in the repair queue, when it went there
    uint64_t seen = 0;  // entries before it, for the status line
    bool early = false;  // its data may be spooled by its worker, ahead of its turn
    // The outcome.
    int rc = -1;
    std::unique_ptr<uint8_t, bch_free_deleter> raw;
    uint64_t raw_len = 0;
    repair_stats stats{};
    out_tree::file spool;  // an early spool holding the data, when spooled
    bool spooled = false;
};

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
                    out_tree::file* spool = nullptr, const aio_ranges* unreadable = nullptr);
    int streamed_entry(FILE* f, uint64_t at, const entry_view& v);
    // The search the heal gave up on for the entry whose data is at `at`,
    // when it was the search this run would make; else null.
    const heal_search* known_search(uint64_t at, const entry_view& v) const;
    // An entry read whole: handed to the repair queue (or, with one
    // thread, repaired and finished at once); the oldest pending entries
    // are finished until the window is within its bounds again.
    void hand_over(std::unique_ptr<repair_job> j);
    // The engine's part of a file entry read whole, on whichever thread
    // runs it: it touches its own job, the output tree's early spools and
    // early_off_ only.
    void repair_job_work(repair_job& j);
    // Finishes the oldest pending entry, once its work is done.
    void collect_one();
    void drain() {
        while (!pending_.empty()) collect_one();
    }
    void finish_job(repair_job& j);
    // After a placement that found the disk full: the early spools of the
    // entries after it are given up (their data is still in memory) and no
    // more are made.  True when there were any to give up.
    bool drop_early_spools();
    // After an entry of several lzip members failed: its sound members'
    // data, at their places, in <path>.partial (the lost ranges zeros),
    // and the lost ranges told.
    void salvage_members(const entry_view& v, const uint8_t* stored);
    // A solid group (core/solid.h): repaired whole, then its members
    // written one by one; when it cannot be, the members before the damage.
    void group_entry(const entry_view& v, uint8_t* stored);
    void group_members(const entry_view& v, const std::vector<solid_member>& members,
                       const std::vector<uint8_t>& raw, const char* how);
    // Reports one file entry's outcome and writes its data: from raw, or
    // from spool when the data was spooled to disk on its way.
    // With both raw and spool (an early spool), raw is written instead
    // when the spool cannot be placed for want of space.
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
    int meta_result_ = 0;
    std::string meta_why_;
    void keep_holes(const char* path, out_tree::file* f) const;
    // The hole runs of the sparse file stored at path, or null.
    const std::vector<std::pair<uint64_t, uint64_t>>* holes_of(const char* path) const;
    std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> holes_;

    // The nanoseconds of the entries' times, from the metadata section
    // read before the entries: a file gets them when it is placed, and
    // restore_attrs visits it again only when it needs more (timed_, by
    // recovered_paths_).
    std::unordered_map<std::string, uint32_t> nsec_;
    std::vector<bool> timed_;

    int status_ = 0;
    int64_t recovered_ = 0, failed_ = 0, directories_ = 0;
    int64_t recovered_at_[4] = {};
    repair_stats stats_{};
    out_tree tree_;

    // The window of entries read and not yet finished, and the repair
    // queue (core/pipeline) whose workers run their engines; the workers
    // are claimed from the run's thread budget with the first file entry
    // handed over, the walking thread counted (it repairs while it
    // waits), and lent to the engine's searches and to a big entry's
    // members.  Last, in this order, so that the queue's jobs are gone
    // before the pool and what they use.
    int threads_ = 1;
    size_t window_ = 1;
    size_t early_max_ = 0, early_spools_ = 0;
    std::atomic<bool> early_off_{false};
    std::deque<std::unique_ptr<repair_job>> pending_;
    uint64_t pending_bytes_ = 0;
    size_t batch_count_ = 0;
    uint64_t batch_bytes_ = 0;
    std::vector<repair_job*> slots_;
    std::unique_ptr<ulvar_pool_claim> pool_;
    std::unique_ptr<ulvar_ordered_queue> queue_;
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
    timed_.push_back(false);
    ++directories_;
}

void repair_run::file_entry(const entry_view& v, uint8_t* stored, uint64_t data_at,
                            out_tree::file* spool, const aio_ranges* unreadable) {
    std::vector<repair_lost_range> lost;
    if (unreadable)
        for (const auto& [o, l] : *unreadable) lost.push_back({o - data_at, l});
    uint8_t* raw = nullptr;
    uint64_t raw_len = 0;
    const int bch = (v.flags & ENTRY_FLAG_ECC) ? 1 : 0;
    out_tree::file own_spool;
    if (!spool && big_entry(v) && tree_.begin_spool(&own_spool) == 0) {
        keep_holes(v.path, &own_spool);
        spool = &own_spool;
    }
    const heal_search* known = known_search(data_at, v);
    int rc = -1;
    uint8_t* blob = nullptr;
    if (known)
        stats_ = known->stats;
    else
        rc = deep_repair_entry(stored, v.stored_size, v.level, bch, v.poly_id, v.rs_level, budget_,
                               v.sha256, v.blob_size, v.crc16, max_level_, spool ? nullptr : &raw,
                               &raw_len, &stats_, v.raw_size, spool ? &blob : nullptr, lost.data(),
                               lost.size());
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

const heal_search* repair_run::known_search(uint64_t at, const entry_view& v) const {
    if (!searched_) return nullptr;
    const auto it = searched_->find(at);
    if (it != searched_->end() && it->second.end == at + v.stored_size && it->second.level == max_level_)
        return &it->second;
    return nullptr;
}

void repair_run::hand_over(std::unique_ptr<repair_job> j) {
    if (!j->dir) {
        // What it holds while it waits: its stored bytes until it is
        // repaired, then its data (a header may claim any size: the
        // engine's own bound on what it inflates to is the data's).
        j->cost = j->v.stored_size + std::min<uint64_t>(j->v.raw_size, kStreamMin);
        if (threads_ <= 1) {
            repair_job_work(*j);
        } else {
            if (!queue_) {
                // A slot for every entry pending, and the one published
                // before the window is brought back.
                pool_ = std::make_unique<ulvar_pool_claim>(threads_);
                slots_.assign(window_ + 2, nullptr);
                queue_ = std::make_unique<ulvar_ordered_queue>(
                    pool_->get(), slots_.size(), threads_ - 1,
                    [this](uint64_t, size_t slot) { repair_job_work(*slots_[slot]); },
                    // The walking thread reads, finishes and places every
                    // entry: it works only the one it waits for (when no
                    // worker took it), since another would hold up all of
                    // that by a whole entry.
                    [](uint64_t) { return false; });
            }
            j->early = early_spools_ < early_max_ && !early_off_.load(std::memory_order_relaxed);
            if (j->early) ++early_spools_;
            j->item = queue_->published();
            slots_[queue_->slot_of(j->item)] = j.get();
            ++batch_count_;
            batch_bytes_ += j->v.stored_size;
            const bool start = batch_count_ >= kBatchEntries || batch_bytes_ >= kBatchStored;
            if (start) {
                batch_count_ = 0;
                batch_bytes_ = 0;
            }
            queue_->publish(start);
        }
    }
    pending_bytes_ += j->cost;
    pending_.push_back(std::move(j));
    while (!pending_.empty() &&
           (pending_.size() > window_ || pending_bytes_ > kPendingBytes + uint64_t(threads_) * kStreamMin ||
            threads_ <= 1))
        collect_one();
}

void repair_run::repair_job_work(repair_job& j) {
    // The test seam: the first entry's repair stops here while the run's
    // threads stand where they are.
    archive_test_pause("repairing");
    // The engine's searches share the queue's workers.
    ulvar_pool_lend lend(pool_ ? pool_->get() : nullptr);
    const entry_view& v = j.v;
    if (const heal_search* known = known_search(j.at, v)) {
        j.stats = known->stats;
        j.rc = -1;
        return;
    }
    const int bch = (v.flags & ENTRY_FLAG_ECC) ? 1 : 0;
    uint8_t* raw = nullptr;
    j.rc = deep_repair_entry(j.stored.get(), v.stored_size, v.level, bch, v.poly_id, v.rs_level, budget_,
                             v.sha256, v.blob_size, v.crc16, max_level_, &raw, &j.raw_len, &j.stats, v.raw_size,
                             nullptr, j.lost.data(), j.lost.size());
    j.raw.reset(raw);
    // Only an entry that failed needs its stored bytes again (its members
    // are salvaged).
    if (j.rc == 0) j.stored.reset();
    // The data stays in memory too: a spool that cannot be placed for want
    // of space is met by writing it from there.
    if (j.early && j.rc == 0 && j.raw_len == v.raw_size && !early_off_.load(std::memory_order_relaxed)) {
        j.spooled = tree_.spool_early(&j.spool, j.raw.get(), j.raw_len, holes_of(v.path)) == 0;
    }
}

void repair_run::collect_one() {
    std::unique_ptr<repair_job> j = std::move(pending_.front());
    pending_.pop_front();
    progress_at(j->seen, j->at, j->v.path);
    if (j->item != UINT64_MAX) queue_->wait(j->item);
    pending_bytes_ -= j->cost;
    if (j->early) --early_spools_;
    finish_job(*j);
}

void repair_run::finish_job(repair_job& j) {
    const entry_view& v = j.v;
    {
        progress_hold quiet;
        std::fputs(j.told.c_str(), stderr);
    }
    // Directories the entries have left get their bits now, as -d gives
    // them, so that an interrupted repair leaves them right.
    tree_.leave_for(v.path);
    if (j.dir) {
        directory_entry(v);
        return;
    }
    stats_ = j.stats;
    if (j.rc != 0) {
        file_result(v, j.rc, nullptr, 0, nullptr, 0);
        salvage_members(v, j.stored.get());
        return;
    }
    file_result(v, 0, j.raw.release(), j.raw_len, j.spooled ? &j.spool : nullptr, 0);
}

bool repair_run::drop_early_spools() {
    if (early_off_.exchange(true)) return false;
    bool dropped = false;
    for (auto& p : pending_) {
        if (p->dir || !p->early) continue;
        if (p->item != UINT64_MAX) queue_->wait(p->item);
        if (p->spooled) dropped = true;
        p->spool = out_tree::file{};
        p->spooled = false;
    }
    return dropped;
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
    // A mode of 0 was not recorded: the file gets what a plain create would
    // give it.
    const unsigned bits = v.mode != 0 ? (v.mode & 07777) : (0666 & ~umask_bits_);
    const auto map = holes_.find(v.path);
    // The nanoseconds go with the seconds, as -d gives them.
    const auto ns = nsec_.find(v.path);
    const uint32_t nsec = ns == nsec_.end() ? 0 : ns->second;
    bool hole_bytes = false;
    auto write_raw = [&] {
        return tree_.write_file(v.path, raw, raw_len, bits, &where, v.mtime, nsec,
                                map == holes_.end() ? nullptr : &map->second, &hole_bytes);
    };
    auto place = [&]() -> int {
        if (!spool) return write_raw();
        hole_bytes = spool->hole_bytes();
        if (spool_errno != 0) {
            where.prefix = v.path;
            errno = spool_errno;
            return -1;
        }
        const int r = tree_.commit_spool(spool, v.path, bits, &where, v.mtime, nsec);
        const int err = errno;
        if (r == 0 || !raw || (err != ENOSPC && err != EDQUOT)) {
            errno = err;
            return r;
        }
        // The early spools of the entries after this one may hold the
        // space it needs, which a run on one thread would not have spent
        // yet: they go, and this one is written from memory.
        drop_early_spools();
        *spool = out_tree::file{};
        where = out_tree_where{};
        hole_bytes = false;
        return write_raw();
    };
    // The writer makes the missing directories on its way; when it fails,
    // a failure there is told as the directories' before the file's.
    if (place() != 0) {
        int err = errno;
        out_tree_where dirs;
        if (tree_.make_parent(v.path, &dirs) != 0) {
            err = errno;
            where = dirs;
            char* parent = parent_dir(out.c_str());
            std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, parent, std::strerror(err));
            std::free(parent);
        }
        std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname, out.c_str(),
                     out_tree_error_text(err, where));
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
    timed_.push_back(true);
    if (st.level_reached >= 0 && st.level_reached < 4) ++recovered_at_[st.level_reached];
}

void repair_run::load_hole_maps() {
    const int fd = open(source_, O_RDONLY | O_CLOEXEC);
    struct stat st;
    int corrected = 0;
    // What goes wrong here is told by restore_names, which takes the
    // section as it was read here.
    meta_result_ = fd >= 0 && fstat(fd, &st) == 0 ? meta_load(fd, uint64_t(st.st_size), &meta_, &corrected, &meta_why_) : 0;
    if (meta_result_ > 0)
        for (const meta_record& m : meta_.records) {
            if (m.kind == META_ENTRY && m.has_nsec) nsec_[m.path] = m.nsec;
            if (m.kind != META_ENTRY || !m.sparse) continue;
            auto& runs = holes_[m.path];
            runs.clear();
            for (const meta_extent& e : m.extents) runs.emplace_back(e.offset, e.length);
        }
    if (fd >= 0) close(fd);
}

const std::vector<std::pair<uint64_t, uint64_t>>* repair_run::holes_of(const char* path) const {
    const auto it = holes_.find(path);
    return it != holes_.end() ? &it->second : nullptr;
}

void repair_run::keep_holes(const char* path, out_tree::file* f) const {
    if (const auto* runs = holes_of(path)) f->keep_holes(*runs);
}

void repair_run::restore_names() {
    // The healed copy when there is one: its trailer is whole again.  The
    // section was read before the entries (load_hole_maps).
    const int r = meta_result_;
    const std::string& why = meta_why_;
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
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    for (size_t i = 0; i < recovered_paths_.size(); ++i) {
        const auto& [path, sec] = recovered_paths_[i];
        auto it = by_path.find(path);
        if (it == by_path.end()) continue;
        // A file that got its time when it was placed (its nanoseconds come
        // from this same section) and needs nothing else is not visited
        // again (-d leaves it the same way).
        const meta_record& r = meta_.records[it->second];
        if (timed_[i] && !(r.has_owner && (r.uid != uid || r.gid != gid)) && r.xattrs.empty() && !r.sparse)
            continue;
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

void repair_run::group_entry(const entry_view& v, uint8_t* stored) {
    uint8_t* raw = nullptr;
    uint64_t raw_len = 0;
    const int bch = (v.flags & ENTRY_FLAG_ECC) ? 1 : 0;
    const int rc = deep_repair_entry(stored, v.stored_size, v.level, bch, v.poly_id, v.rs_level, budget_,
                                     v.sha256, v.blob_size, v.crc16, max_level_, &raw, &raw_len, &stats_,
                                     v.raw_size, nullptr);
    entry_header h{};
    h.level = uint8_t(v.level);
    h.flags = uint8_t(v.flags);
    h.poly_id = uint16_t(v.poly_id);
    h.raw_size = v.raw_size;
    h.stored_size = v.stored_size;
    h.blob_size = v.blob_size;
    std::vector<solid_member> members;
    std::vector<uint8_t> data;
    if (rc == 0 && raw_len == v.raw_size) {
        data.assign(raw, raw + raw_len);
        const int parsed = solid_group_parse(data.data(), data.size(), &members);
        if (parsed == SOLID_PARSE_NOT_A_GROUP) {
            // A file of the reserved name: repaired as the file it is.
            std::free(stored);
            file_result(v, rc, raw, raw_len, nullptr, 0);
            return;
        }
        std::free(raw);
        std::free(stored);
        group_members(v, members, data, nullptr);
        if (parsed != SOLID_PARSE_WHOLE) {
            std::fprintf(stderr, "%s: %s: solid group damaged after %zu members\n", ulvar_progname, v.path,
                         members.size());
            raise(3);
        }
        return;
    }
    std::free(raw);
    if (!filter_) file_result(v, -1, nullptr, 0, nullptr, 0);
    else raise(3);
    solid_salvage_group(stored, h, &members, &data);
    std::free(stored);
    group_members(v, members, data, "before the damage in its solid group");
}

// Writes the intact members (those filter_ names, when given) as recovered
// files, and tells the others as failed.  how: null for a group repaired
// whole, else how the members were found.
void repair_run::group_members(const entry_view& v, const std::vector<solid_member>& members,
                               const std::vector<uint8_t>& raw, const char* how) {
    for (const solid_member& m : members) {
        if (filter_ && std::strcmp(filter_, m.h.path) != 0) continue;
        entry_view mv;
        mv.path = xstrdup(m.h.path);
        mv.raw_size = mv.stored_size = mv.blob_size = m.h.raw_size;
        std::memcpy(mv.sha256, m.h.sha256, 32);
        mv.mode = m.h.mode;
        mv.mtime = m.h.mtime;
        mv.crc16 = m.h.crc16;
        if (!m.intact) {
            progress_hold quiet;
            std::printf("%s: FAILED (its data in solid group %s is damaged)\n", names_escape(m.h.path).c_str(),
                        names_escape(v.path).c_str());
            ++failed_;
            raise(3);
            continue;
        }
        auto* copy = static_cast<uint8_t*>(xmalloc(size_t(m.h.raw_size ? m.h.raw_size : 1)));
        if (m.h.raw_size) std::memcpy(copy, raw.data() + m.data_at, size_t(m.h.raw_size));
        tree_.leave_for(mv.path);
        file_result(mv, 0, copy, m.h.raw_size, nullptr, 0);
        if (how) {
            progress_hold quiet;
            std::printf("%s: recovered %s\n", names_escape(m.h.path).c_str(), how);
        }
    }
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
    file_entry(v, stored, at, spooled ? &spool : nullptr, &again);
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
        // Read from the global header on, through a read-ahead: the headers
        // and data of small entries come out of large reads.
        if (fseeko(f, off_t(ULVAR_GLOBAL_HEADER_LEN), SEEK_SET) != 0) {
            std::fprintf(stderr, "%s: cannot seek in %s: %s\n", ulvar_progname, archive_, std::strerror(errno));
            return ULVAR_EXIT_IO;
        }
        reading_walk_start(&walk, f, archive_, file_size, true);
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
    if (legacy && fseeko(f, off_t(OXTA_GLOBAL_HEADER_SIZE), SEEK_SET) != 0) {
        std::fprintf(stderr, "%s: cannot seek in %s: %s\n", ulvar_progname, archive_,
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }

    const double start = bch_now();
    // The entry count is not known on every path; the bytes are.
    progress_start(0, file_size == UINT64_MAX ? 0 : file_size);
    uint64_t seen = 0;
    threads_ = std::max(1, ordered_threads());
    window_ = kWindowPerThread * size_t(threads_);
    early_max_ = threads_ > 1 ? out_tree::early_spool_limit(window_) : 0;
    // Something the walk says while entries are pending waits for them to
    // be finished, so that it comes where a walk on one thread says it.
    auto settle = [this](held_stderr& held) {
        const std::string text = held.let_go();
        if (text.empty()) return;
        drain();
        std::fputs(text.c_str(), stderr);
    };
    for (;;) {
        auto job = std::make_unique<repair_job>();
        entry_view& v = job->v;
        std::optional<progress_hold> quiet(std::in_place);
        held_stderr held;
        if (!pending_.empty()) held.hold();
        reading_walk_entry re;
        uint64_t data_at = 0;
        const int r = read_view(f, legacy, &walk, &reader, &re, v, &data_at);
        settle(held);
        if (r == 1) break;
        if (r < 0) {
            drain();
            std::fprintf(stderr, "%s: truncated or corrupt entry header\n", ulvar_progname);
            raise(3);
            break;
        }
        // The scan vouched for the sizes, but the file may have changed since:
        // never allocate more than it still holds.
        const uint64_t pos = data_at;
        if (v.stored_size > file_size - std::min<uint64_t>(file_size, pos)) {
            drain();
            std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, v.path);
            raise(3);
            break;
        }
        // An entry not asked for is passed over unread: the size check
        // above is all the walk needs of its data.
        const bool group = !legacy && !(v.flags & ENTRY_FLAG_DIR) && solid_is_group_path(v.path);
        if (!legacy && !(v.flags & ENTRY_FLAG_DIR) && solid_names_number(v.path)) {
            // A group's names entry tells nothing the group does not.
            if (reading_walk_skip(&walk, re) != 0) {
                drain();
                std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, v.path);
                raise(3);
                break;
            }
            continue;
        }
        if (filter_ && !group && std::strcmp(filter_, v.path) != 0) {
            if (legacy ? fseeko(f, off_t(pos + v.stored_size), SEEK_SET) != 0 : reading_walk_skip(&walk, re) != 0) {
                drain();
                std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, v.path);
                raise(3);
                break;
            }
            continue;
        }
        // A big file entry of the current format is checked on its way
        // from the file (see streamed_entry), after the entries before it
        // are finished, its members sharing the queue's workers; the rest
        // is read whole.
        job->dir = (v.flags & ENTRY_FLAG_DIR) != 0;
        if (!legacy && !group && !job->dir && walk.walk.last != INDEX_HEADER_NO_SHA && big_entry(v)) {
            drain();
            // Directories the entries have left get their bits now, as -d
            // gives them, so that an interrupted repair leaves them right.
            tree_.leave_for(v.path);
            progress_at(seen++, pos, v.path);
            quiet.reset();
            ulvar_pool_lend lend(pool_ ? pool_->get() : nullptr);
            if (streamed_entry(f, pos, v) != 0 || reading_walk_skip(&walk, re) != 0) {
                std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, v.path);
                raise(3);
                break;
            }
            continue;
        }
        aio_ranges bad;
        bool read_ok;
        if (legacy) {
            job->stored.reset(static_cast<uint8_t*>(xmalloc(size_t(v.stored_size ? v.stored_size : 1))));
            read_ok = aio_pread(fileno(f), pos, job->stored.get(), v.stored_size, &bad) == int64_t(v.stored_size) &&
                      fseeko(f, off_t(pos + v.stored_size), SEEK_SET) == 0;
        } else {
            read_ok = reading_walk_read(&walk, re, &job->stored, &bad) == 0;
        }
        if (!read_ok) {
            drain();
            std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, v.path);
            raise(3);
            break;
        }
        job->told = unreadable_text(v.path, bad);
        for (const auto& [o, l] : bad) job->lost.push_back({o - pos, l});
        // A header whose SHA-256 was lost with the rest gets it back from
        // the data, checked against the index, before the engine needs it.
        if (walk.walk.last == INDEX_HEADER_NO_SHA &&
            index_recover_sha(*walk.walk.last_record, job->stored.get(), v.stored_size, v.sha256) != 0)
            job->told += std::string(ulvar_progname) + ": " + v.path +
                         ": the SHA-256 of its damaged header cannot be recomputed\n";
        // Counted from where this entry's data starts, once it is the one
        // waited for (collect_one): its repair is the slow part, and its
        // bytes are done only when it is.
        quiet.reset();
        if (group) {
            // A group is repaired here, after the entries before it, and
            // its members written in order.
            drain();
            std::fputs(job->told.c_str(), stderr);
            progress_at(seen++, pos, v.path);
            group_entry(v, job->stored.release());
            continue;
        }
        job->seen = seen++;
        job->at = pos;
        if (job->dir) job->stored.reset();
        hand_over(std::move(job));
    }
    drain();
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
