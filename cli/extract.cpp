// SPDX-License-Identifier: BSD-2-Clause
// Extract (-d) and test (-t).
//
// The archive is treated as hostile input.  The header reader has already
// refused absolute paths and '..' components; on top of that:
//  - a header's stored_size is checked against what the file still holds
//    before anything is allocated (core/reading_walk), and the decoder is
//    told the header's raw_size so that a compressed blob inflating beyond
//    it is refused early;
//  - everything is written through the output-tree writer (core/out_tree),
//    which resolves each path below one descriptor of the destination and
//    never follows a link, replaces only regular files, writes each file
//    under a temporary name and renames it into place once complete, and
//    gives the directories it made their stored bits at the end.
//
// A run is one extract_run, whose steps come in this order:
//  1. open: the archive is opened (and locked against a writer) by
//     open_archive; a global header it refuses still lets -t tell what the
//     recovery record says.  The destination is checked by name, but made
//     only when the first entry writes, so a run that matches nothing makes
//     nothing.
//  2. walk: the shared reading walk (core/reading_walk) hands out each
//     entry with where its stored data lies; the walk reads through a
//     read-ahead, and every size is checked before data is touched.
//  3. take_entry: an entry not selected is passed over; a selected one's
//     stored bytes are read, viewed in the read-ahead or left in the file
//     for a big one, and a lost SHA-256 recomputed (read_entry_data), and
//     what it will cost and where its data will wait is settled
//     (plan_file), all still on the walking thread.
//  4. hand_over: the entry joins the ordered window of pending entries and
//     is published to the decode queue (core/pipeline), whose workers, and
//     the walking thread while it waits, run decode_one (streamed from the
//     file, or in memory); idle workers are started a batch at a time.
//  5. finish: pending entries are finished on this thread strictly in
//     archive order, a directory (finish_dir) or a file (finish_file: test
//     line, or placed from memory, an early spool or a streamed spool).
//  6. close: the pipe's trailer, the walk's own damage, the summary and
//     --strict, and for -t the recovery record's verdict make the status;
//     for -d the metadata section's names and attributes are given
//     (cli/restore_meta).
// The order is what keeps the output of every thread count that of one
// thread: reading runs ahead of decoding only inside a bounded window, and
// everything printed is printed by the finishing step in archive order (the
// reading's own messages are held until the entries before them are out).

#include "cli/extract.h"
#include "core/entry_index.h"
#include "core/entry_meta.h"
#include "core/reading_walk.h"
#include "core/solid.h"
#include "core/trailer.h"

#include "core/archive_io.h"
#include "core/archive_lock.h"
#include "repair/heal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "cli/create.h"
#include "cli/protection_layers.h"
#include "cli/restore_meta.h"
#include "cli/output.h"
#include "cli/stream_tail.h"
#include "core/names.h"
#include "core/progress.h"
#include "core/out_tree.h"
#include "core/pipeline.h"
#include "core/workers.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/entry_stream.h"
#include "core/format.h"
#include "core/selectors.h"
#include "bch/bch.h"
#include "core/entry_fields.h"
#include "core/report.h"

namespace {

using owned_bytes = std::unique_ptr<uint8_t, bch_free_deleter>;
using owned_text = std::unique_ptr<char, bch_free_deleter>;

// One line per range of an entry's stored bytes the media refused.
void tell_unreadable(const char* path, const aio_ranges& bad) {
    for (const auto& [o, l] : bad)
        std::fprintf(stderr, "%s: %s: cannot read bytes %llu..%llu of the archive: %s\n",
                     ulvar_progname, path, (unsigned long long)o, (unsigned long long)(o + l - 1),
                     std::strerror(EIO));
}

// How the metadata restore gives owners and attributes, from the options.
out_tree_meta_policy meta_policy(const extract_report* report) {
    out_tree_meta_policy p;
    p.root = geteuid() == 0;
    p.same_owner = !(report && report->no_same_owner);
    p.numeric_owner = report && report->numeric_owner;
    p.xattrs = !(report && report->no_xattrs);
    return p;
}

// With -O standard output carries data only: the message goes to stderr.
void print_no_match(int selector_count, const date_filter* dates, FILE* to = stdout) {
    bool sel = selector_count > 0;
    bool dat = date_filter_active(dates) != 0;
    if (sel && dat)
        std::fputs("no entries match the given selector(s) and date filter(s)\n", to);
    else if (sel)
        std::fputs("no entries match the given selector(s)\n", to);
    else if (dat)
        std::fputs("no entries match the given date filter(s)\n", to);
}

auto space_error() { return errno == ENOSPC || errno == EDQUOT; }

// An entry between its reading and its finishing.  File entries are decoded
// on workers while the walking thread reads the entries after them; results
// are finished (reported, written) on the walking thread in archive order.
struct pending_decode {
    entry_header h{};  // owns path
    owned_bytes data, raw;
    // The stored bytes: data, or a view of the walk's read-ahead kept
    // alive by hold until the decode is done.
    const uint8_t* stored = nullptr;
    std::shared_ptr<const void> hold;
    uint64_t raw_len = 0;
    int corrected = 0, dr = -1;
    std::string messages;  // the codec's, printed before the entry's own
    uint64_t item = UINT64_MAX;  // in the decode queue (UINT64_MAX: decoded by the walk or a directory)
    uint64_t cost = 0;  // memory held while pending
    // A streamed entry: its stored bytes are read at stored_at by the
    // worker, and for -d its data spooled to disk, not held.
    bool streamed = false;
    uint64_t stored_at = 0;
    out_tree::file spool;
    bool spooled = false;
    int spool_errno = 0;  // the first failed write to the spool
    // -d from a pipe of a big compressed entry: its stored bytes are held
    // (the pipe gives them once), its data decoded into a spool, not held.
    bool piped_spool = false;
    bool is_dir = false;  // a directory entry: nothing to decode
    // A solid group (core/solid.h): decoded whole into memory, also for
    // -t, split (and its members checked) on the worker, and finished
    // member by member.
    bool solid = false;
    int parsed = SOLID_PARSE_CUT;
    std::vector<solid_member> members;
    // -d of a small file: the worker writes the decoded data into a
    // spool without a name in the destination, when it can (the
    // finishing thread then only names it); else it is kept in memory.
    bool early = false;
    // -d of a sparse file: its data runs, from the metadata section (the
    // writer skips what lies outside them); whether the writer met data
    // outside them.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    bool sparse = false, hole_bytes = false;
    // Stored bytes for the status line: counted when the entry is finished,
    // less what its streamed decode counted on the way.
    uint64_t count_at_finish = 0, counted = 0;
    ~pending_decode() { std::free(h.path); }
};

// The size thresholds of the walking thread.
// Idle workers are started once a batch of small entries waits, so that
// starting one does not cost more than decoding an entry; workers already
// at it take entries as they come.
constexpr size_t batch_entries = 64;
constexpr uint64_t batch_stored_bytes = 256u << 10;
// Entries bigger than this are streamed from the file block by block (and
// for -d spooled to disk as they are decoded), so that memory does not grow
// with an entry; smaller ones are read whole here, which costs fewer calls.
// What pending entries hold is bounded by the budget.
constexpr uint64_t stream_min = 4u << 20;
// Entries up to this size are decoded from the read-ahead's piece in place;
// bigger ones get a buffer of their own, so that one entry does not keep a
// piece alive for little.
constexpr uint64_t view_max = 64u << 10;

class extract_run {
  public:
    extract_run(const char* archive, const char* dest, overwrite_policy overwrite, int write,
                const char* const* selectors, int selector_count, const date_filter* dates,
                const extract_report* report)
        : archive_(archive), base_(dest ? dest : "."), overwrite_(overwrite), write_(write),
          selectors_(selectors), selector_count_(selector_count), dates_(dates), report_(report),
          meta_(archive_, base_, write_, overwrite_, selectors_, selector_count_, dates_, meta_policy(report),
                &status_) {}
    extract_run(const extract_run&) = delete;
    extract_run& operator=(const extract_run&) = delete;
    int run();

  private:
    void read_through_record();
    // The steps, in order (see the note at the top).
    int open();
    void walk();
    // What became of an entry: the walk goes on, it stops, or (for the
    // entry's data) the entry was finished where it was read.
    enum class taken { next, stop, done };
    taken take_entry(reading_walk_entry& re, std::optional<progress_hold>& quiet);
    taken take_names(reading_walk_entry& re);
    taken read_entry_data(reading_walk_entry& re, std::optional<progress_hold>& quiet, pending_decode& e);
    void plan_file(pending_decode& e);
    void hand_over(std::unique_ptr<pending_decode> e);
    void decode_one(pending_decode& job);
    static entry_fields fields_of(const entry_header& jh);
    static void keep_unreadable(pending_decode& job, const aio_ranges& bad);
    bool read_unspooled(pending_decode& job);
    void decode_streamed(pending_decode& job, const entry_fields& fields);
    void decode_in_memory(pending_decode& job, const entry_fields& fields);
    bool finish(pending_decode& e);
    bool finish_dir(pending_decode& e, const std::string& target);
    bool finish_file(pending_decode& e, const std::string& target);
    bool finish_group(pending_decode& e, const std::string& target);
    bool member_selected(const entry_header& h) const {
        return path_matches_selectors(h.path, selectors_, selector_count_) &&
               date_filter_matches(dates_, h.mtime);
    }
    bool write_file_entry(pending_decode& e, const std::string& target, const char* note);
    int copy_to_stdout(const std::string& target);
    int place_file(pending_decode& e, mode_t bits, out_tree_where* w);
    int close();

    // The ordered window.
    void collect_one();
    void drain();
    bool settle(bool in_order);
    bool drop_early_spools(pending_decode& failed);
    bool open_tree();
    void report_link(const char* path, const out_tree_where& w);
    void raise(int s) {
        if (status_ < s) status_ = s;
    }
    // Runs f (a wait for a decode, or a decode) with the status line free
    // to be drawn: f prints nothing, and a big entry takes long.
    template <class F>
    void line_shown(F&& f) {
        const bool held = quiet_ && quiet_->has_value();
        if (held) quiet_->reset();
        f();
        if (held) quiet_->emplace();
    }

    const char* const archive_;
    const char* const base_;
    const overwrite_policy overwrite_;
    const int write_;
    const char* const* const selectors_;
    const int selector_count_;
    const date_filter* const dates_;
    const extract_report* const report_;

    FILE* f_ = nullptr;
    uint32_t entry_count_ = 0;
    uint64_t file_size_ = 0;
    int archive_fd_ = -1;
    int status_ = 0;
    unsigned long matched_ = 0;
    bool dest_names_entries_ = false;  // see extract_report::dest_named
    // For the closing summary and --strict: bits the decoder corrected,
    // entries it corrected, entries whose data could not be recovered.
    unsigned long long corrected_bits_ = 0;
    unsigned long corrected_entries_ = 0, failed_ = 0;

    // Opened on the first entry that writes, so that a run that matches
    // nothing makes nothing.
    out_tree tree_;
    bool tree_open_ = false;
    bool tried_early_open_ = false;

    reading_walk walk_;
    uint64_t seen_ = 0;
    uint64_t counted_to_ = 0;  // the archive's bytes up to here are on the status line
    std::optional<progress_hold>* quiet_ = nullptr;  // the walk's hold of the line
    // A pipe is read to its end, and the trailer that arrives checked
    // against the headers read (stream_tail).
    bool pipe_ = false;
    stream_tail tail_;
    bool at_end_ = false;

    int threads_ = 1;
    size_t window_ = 0;
    uint64_t byte_budget_ = 0;
    size_t early_spool_max_ = 0;
    size_t early_spools_ = 0;
    std::atomic<bool> early_off_{false};
    std::weak_ptr<const void> last_piece_;  // the piece of the last entry viewed
    std::deque<std::unique_ptr<pending_decode>> pending_;
    uint64_t pending_bytes_ = 0;
    // Entries and stored bytes published since workers were last started.
    size_t batch_count_ = 0;
    uint64_t batch_bytes_ = 0;
    bool stopped_ = false;  // a finished entry ended the walk
    // The number of the group whose names entry, just read, selects none of
    // its members (0: none such).
    uint64_t names_unwanted_ = 0;
    held_stderr held_;
    // Reading through the record: the check of the archive and the heal
    // whose copy is read (null when the archive is read itself).
    std::unique_ptr<heal_outcome> checked_, healed_;
    // The metadata section (cli/restore_meta.h): loaded before the
    // entries, its names and attributes given once every entry is out.
    restore_meta meta_;
    // The decode queue (core/pipeline) and its entries by slot; its
    // workers are claimed from the run's thread budget with the first file
    // entry, the walking thread counted (it decodes while it waits).  Last,
    // in this order, so that the queue's jobs are gone before the pool and
    // what they use.
    std::vector<pending_decode*> slots_;
    std::unique_ptr<ulvar_pool_claim> pool_;
    std::unique_ptr<ulvar_ordered_queue> queue_;
};

// 0. Reading through the record (-d, -t).  When the archive's recovery
// record finds damaged data slices, a copy healed from it (rebuilt slices,
// entries in slices still lost decoded and re-encoded) is written to the
// temporary directory and every entry is read from that copy instead, so
// -d gives back what -r would, without a search, -t finds the files that
// -r brings back, and the archive itself is not touched.  The copy is
// unlinked as soon as it is open.  The run ends with status 0 when the
// record rebuilt everything (the warning names the heal that puts the
// archive right), 3 when it did not; -t still prints the record's report
// of where the damage lies (report_record).  -t keeps a check that found
// no damaged data slice for that report, so the archive is checked once.
void extract_run::read_through_record() {
    struct stat st;
    if (archive_is_stdio(archive_) || ::stat(archive_, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(archive_, R_OK) != 0)
        return;
    heal_outcome rec;
    if (heal_archive(archive_, &rec, false) != 0 || !rec.has_record) return;
    if (rec.found.data.empty()) {
        if (!write_) checked_ = std::make_unique<heal_outcome>(std::move(rec));
        return;
    }
    auto healed = std::make_unique<heal_outcome>();
    if (heal_scratch_copy(archive_, &rec, healed.get()) != 0 || healed->image.empty()) return;
    // What the media refused is read around in the copy: -t still says where.
    if (!write_) tell_unreadable(archive_, healed->unreadable);
    checked_ = std::make_unique<heal_outcome>(std::move(rec));
    healed_ = std::move(healed);
    std::fprintf(stderr,
                 "%s: %s: damaged; read through a copy %s from its recovery record; "
                 "%s -r --in-place %s heals the archive itself\n",
                 ulvar_progname, archive_, healed_->repairable ? "rebuilt" : "partly rebuilt",
                 ulvar_progname, archive_);
}

int extract_run::run() {
    read_through_record();
    const int rc = open();
    if (rc != 0) return rc;
    walk();
    return close();
}

// 1. Opening.
int extract_run::open() {
    int rc = open_archive(healed_ ? healed_->image.c_str() : archive_, &f_, &entry_count_, &file_size_);
    if (healed_) {
        unlink(healed_->image.c_str());
        healed_->image_guard.release();
    }
    if (rc != 0) {
        // A destroyed global header does not hide what the record can say.
        if (rc == ULVAR_EXIT_CORRUPT && !write_) report_record(archive_, &rc);
        return rc;
    }
    // An empty name (an unset variable in a script) would otherwise put
    // every entry below the root of the file system.
    if (write_ && base_[0] == '\0') {
        std::fprintf(stderr, "%s: the destination directory name is empty\n", ulvar_progname);
        std::fclose(f_);
        f_ = nullptr;
        return ULVAR_EXIT_IO;
    }
    archive_fd_ = fileno(f_);
    pipe_ = file_size_ == ULVAR_SIZE_UNKNOWN;
    threads_ = ulvar_threads_resolve(ulvar_threads());
    window_ = 4 * batch_entries * static_cast<size_t>(threads_);
    byte_budget_ = (32u << 20) + static_cast<uint64_t>(threads_) * (4u << 20);
    early_spool_max_ = out_tree::early_spool_limit(window_);
    if (!pipe_) meta_.load(archive_fd_, file_size_, nullptr, pipe_);
    // From a pipe the hole maps come last: zero blocks wait as holes.
    if (pipe_ && write_) tree_.holes_until_mapped();
    return 0;
}

bool extract_run::open_tree() {
    if (tree_open_) return true;
    if (tree_.open(base_, true) != 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, base_, std::strerror(errno));
        return false;
    }
    tree_open_ = true;
    return true;
}

void extract_run::report_link(const char* path, const out_tree_where& w) {
    std::fprintf(stderr, "%s: %s: not following the symbolic link %s/%s\n", ulvar_progname, path, base_,
                 w.prefix.c_str());
}

// 2. The walk.  The status line on a terminal is drawn only while stored
// data is read or decoded, or a decode is waited for; everything else of
// an entry, its lines included, runs with the line held off the terminal.
// Its bytes are the archive's: a header's as the walk reaches it, a
// streamed entry's as its decode takes them, the others' once finished.
void extract_run::walk() {
    progress_start(entry_count_, pipe_ ? 0 : file_size_);
    reading_walk_start(&walk_, f_, archive_, file_size_, true);
    for (;;) {
        std::optional<progress_hold> quiet(std::in_place);
        quiet_ = &quiet;
        reading_walk_entry re;
        if (!pending_.empty()) held_.hold();
        const int r = reading_walk_next(&walk_, &re);
        if (r != READING_WALK_ENTRY && !settle(true)) break;
        if (r == READING_WALK_END) {
            at_end_ = true;
            break;
        }
        if (r == READING_WALK_BAD_HEADER) {
            std::fprintf(stderr, "%s: truncated or corrupt entry header\n", ulvar_progname);
            status_ = ULVAR_EXIT_CORRUPT;
            break;
        }
        if (r == READING_WALK_OVERSIZED) {
            std::fprintf(stderr, "%s: entry %s claims more data than the file holds\n", ulvar_progname,
                         re.h.path);
            status_ = ULVAR_EXIT_CORRUPT;
            break;
        }
        // A header restored from the index (the walk said so on stderr)
        // still means a damaged archive.
        if (re.found != INDEX_HEADER_OK) status_ = ULVAR_EXIT_CORRUPT;
        if (pipe_) tail_.entry(re.entry_at, re.h);
        // The entries walked before this one, and the bytes up to its data
        // (its header, and what the walk passed over to reach it); the data
        // is counted as it is decoded.
        progress_add(seen_++ ? 1 : 0, re.data_at > counted_to_ ? re.data_at - counted_to_ : 0, re.h.path);
        counted_to_ = std::max(counted_to_, re.data_at + re.h.stored_size);
        if (take_entry(re, quiet) == taken::stop || stopped_) break;
    }
    std::optional<progress_hold> quiet(std::in_place);
    quiet_ = &quiet;
    drain();
    quiet_ = nullptr;
}

// 3. One entry handed out by the walk: passed over when not selected, else
// its stored bytes made ready and the entry handed over.
extract_run::taken extract_run::take_entry(reading_walk_entry& re, std::optional<progress_hold>& quiet) {
    if (report_ && report_->dest_named && !dest_names_entries_)
        dest_names_entries_ = path_matches_selectors(re.h.path, &report_->dest_named, 1) != 0;
    // A group may hold selected members whatever its own path and time:
    // it is decoded, and its members are selected one by one.
    const bool group = !(re.h.flags & ENTRY_FLAG_DIR) && solid_is_group_path(re.h.path);
    if (!(re.h.flags & ENTRY_FLAG_DIR) && solid_names_number(re.h.path)) return take_names(re);
    // The names entry before it may have told that no member is selected.
    const bool group_unwanted = group && names_unwanted_ == solid_group_number(re.h.path);
    if (group_unwanted || (!group && (!path_matches_selectors(re.h.path, selectors_, selector_count_) ||
                                      !date_filter_matches(dates_, re.h.mtime)))) {
        const bool skipped = reading_walk_skip(&walk_, re) == 0;
        if (skipped) progress_add(0, re.h.stored_size, nullptr);
        if (!settle(!skipped)) return taken::stop;
        if (!skipped) {
            std::fprintf(stderr, "%s: truncated archive\n", ulvar_progname);
            status_ = ULVAR_EXIT_CORRUPT;
            return taken::stop;
        }
        return taken::next;
    }
    if (!group) ++matched_;
    auto e = std::make_unique<pending_decode>();
    e->solid = group;
    const taken t = read_entry_data(re, quiet, *e);
    // A pipe's data was counted as it arrived.
    const uint64_t data_bytes = pipe_ ? 0 : re.h.stored_size;
    if (t == taken::stop) return t;
    if (t == taken::done) {
        progress_add(0, data_bytes, nullptr);
        return taken::next;
    }
    e->count_at_finish = data_bytes;
    e->h = re.take();
    if (e->h.flags & ENTRY_FLAG_DIR) {
        // Finished in order like a file, without a decode; waiting here
        // for every earlier entry would stall the workers at each
        // directory.
        e->is_dir = true;
        pending_.push_back(std::move(e));
        while (!pending_.empty() && (pending_.size() > window_ || threads_ == 1)) collect_one();
        return taken::next;
    }
    plan_file(*e);
    hand_over(std::move(e));
    return taken::next;
}

// 3'. A solid group's names entry (core/solid.h): decoded here, it is
// small, and tells whether the group after it holds any selected member;
// when it does not, the group is passed over undecoded.  One that cannot
// be decoded is damage, and the group is decoded to find its members.
extract_run::taken extract_run::take_names(reading_walk_entry& re) {
    names_unwanted_ = 0;
    std::unique_ptr<uint8_t, bch_free_deleter> stored;
    aio_ranges bad;
    const bool read_ok = reading_walk_read(&walk_, re, &stored, &bad) == 0;
    tell_unreadable(re.h.path, bad);
    progress_add(0, re.h.stored_size, nullptr);
    std::vector<solid_name> names;
    if (read_ok && solid_decode_names(stored.get(), re.h, &names) == 0) {
        const uint64_t number = solid_names_number(re.h.path);
        names_unwanted_ = number;
        for (const solid_name& n : names)
            if (path_matches_selectors(n.path.c_str(), selectors_, selector_count_) &&
                date_filter_matches(dates_, n.mtime))
                names_unwanted_ = 0;
        // What the walk held of stderr while reading it goes out now.
        return settle(false) ? taken::next : taken::stop;
    }
    if (!settle(true)) return taken::stop;
    if (!read_ok) {
        std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, re.h.path);
        status_ = ULVAR_EXIT_CORRUPT;
        return taken::stop;
    }
    std::fprintf(stderr, "%s: %s: corrupt or unrecoverable data\n", ulvar_progname, re.h.path);
    status_ = ULVAR_EXIT_CORRUPT;
    ++failed_;
    return taken::next;
}

// 3a. A selected entry's stored bytes, into e: a big file entry (or, for -d,
// one that claims to decompress to a lot) is left in the file for its
// worker to stream; a small one is used where the read-ahead holds it (no
// allocation and copy per entry on this thread), else read.  A header whose
// SHA-256 must be recomputed from the data needs the data here; done when
// that fails, and the entry is told as failed here.
extract_run::taken extract_run::read_entry_data(reading_walk_entry& re, std::optional<progress_hold>& quiet,
                                                pending_decode& e) {
    const entry_header& h = re.h;
    e.streamed = !pipe_ && !e.solid && !(h.flags & ENTRY_FLAG_DIR) && re.found != INDEX_HEADER_NO_SHA &&
                 (h.stored_size > stream_min || (write_ && h.level != 0 && h.raw_size > stream_min));
    const uint8_t* view = !e.streamed ? reading_walk_view(&walk_, re, view_max, &e.hold) : nullptr;
    quiet.reset();
    aio_ranges bad;
    const bool read_ok = view || (e.streamed ? reading_walk_skip(&walk_, re) == 0
                                             : reading_walk_read(&walk_, re, &e.data, &bad) == 0);
    tell_unreadable(h.path, bad);
    e.stored = view ? view : e.data.get();
    quiet.emplace();
    // The index copies every field but the SHA-256; when that was damaged
    // too, it is recomputed from the data, and accepted only when the
    // header it completes matches the index.
    const bool sha_lost = read_ok && re.found == INDEX_HEADER_NO_SHA &&
                          index_recover_sha(*re.record, e.stored, h.stored_size, re.h.sha256) != 0;
    if (!settle(!read_ok || sha_lost)) return taken::stop;
    if (!read_ok) {
        std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, h.path);
        status_ = ULVAR_EXIT_CORRUPT;
        return taken::stop;
    }
    if (sha_lost) {
        std::fprintf(stderr, "%s: %s: corrupt or unrecoverable data\n", ulvar_progname, h.path);
        status_ = ULVAR_EXIT_CORRUPT;
        ++failed_;
        return taken::done;
    }
    e.stored_at = re.data_at;
    if (h.flags & ENTRY_FLAG_DIR) {
        e.data.reset();
        e.hold.reset();
        e.stored = nullptr;
    }
    return taken::next;
}

// 3b. What a file entry will cost while pending, and where its decoded data
// will wait: a streamed entry in a spool in the destination, opened here
// (without one, a destination that cannot be made or written, it is
// decoded into memory and the writer tells the failure in order); a small
// one for -d in an early spool when descriptors allow.
void extract_run::plan_file(pending_decode& e) {
    if (e.solid) {
        // Its raw data stays in memory until its members are finished.
        e.cost = e.h.stored_size + e.h.raw_size;
        return;
    }
    if (write_) {
        const meta_record* m = meta_.find(e.h.path);
        if (m && m->sparse) {
            e.sparse = true;
            for (const meta_extent& x : m->extents) e.runs.emplace_back(x.offset, x.length);
        }
    }
    if (e.streamed) {
        e.cost = 2u << 20;  // its pieces
        if (write_) {
            if (!tree_open_ && tree_.open(base_, true) == 0) tree_open_ = true;
            e.spooled = tree_open_ && tree_.begin_spool(&e.spool) == 0;
            if (e.spooled && e.sparse) e.spool.keep_holes(e.runs);
            if (!e.spooled) e.cost = e.h.stored_size + std::min<uint64_t>(e.h.raw_size, UINT32_MAX);
        }
        return;
    }
    // A sparse file of 100 GiB is a few MiB stored: held in memory whole,
    // its data would need the 100 GiB.
    if (write_ && pipe_ && e.h.level != 0 && e.h.raw_size > stream_min && !(e.h.flags & ENTRY_FLAG_DIR)) {
        if (!tree_open_ && tree_.open(base_, true) == 0) tree_open_ = true;
        e.spooled = e.piped_spool = tree_open_ && tree_.begin_spool(&e.spool) == 0;
        if (e.spooled) {
            e.cost = e.h.stored_size + (2u << 20);
            return;
        }
    }
    e.cost = e.h.stored_size + (write_ ? (e.h.level != 0 ? e.h.raw_size : e.h.stored_size) : 0);
    // The first entry seen on a read-ahead piece counts the piece: entries
    // are finished in order, so the pieces still held are those of pending
    // entries, plus at most the one before.
    if (e.hold && (e.hold.owner_before(last_piece_) || last_piece_.owner_before(e.hold))) {
        e.cost += aio_readahead::PIECE;
        last_piece_ = e.hold;
    }
    // An existing destination is opened now (which changes nothing), a
    // missing one is made when the first entry is finished, as without
    // spools.  Each early spool holds a descriptor until it is named.
    if (write_ && !tree_open_ && !tried_early_open_) {
        tried_early_open_ = true;
        tree_open_ = tree_.open(base_, false) == 0;
    }
    if (write_ && tree_open_ && threads_ > 1 && early_spools_ < early_spool_max_) {
        e.early = true;
        ++early_spools_;
    }
}

// 4. Handing a file entry to decoding: with one worker it is decoded here
// at once, else it is published to the decode queue, whose workers take it
// in archive order (idle ones are started for a batch of small entries or
// for a big one).  The window is then brought back within its bounds by
// finishing the oldest entries.
void extract_run::hand_over(std::unique_ptr<pending_decode> e) {
    pending_bytes_ += e->cost;
    if (threads_ == 1) {
        line_shown([&] { decode_one(*e); });  // one worker: no hand-over at all
    } else {
        if (!queue_) {
            // A slot for every entry pending, and the one published before
            // the window is brought back.
            pool_ = std::make_unique<ulvar_pool_claim>(threads_);
            slots_.assign(window_ + 2, nullptr);
            queue_ = std::make_unique<ulvar_ordered_queue>(
                pool_->get(), slots_.size(), threads_ - 1,
                [this](uint64_t, size_t slot) { decode_one(*slots_[slot]); },
                // A big entry would keep the walk from its reading long
                // after the entry it waits for is done.
                [this](uint64_t item) { return !slots_[queue_->slot_of(item)]->streamed; });
        }
        e->item = queue_->published();
        slots_[queue_->slot_of(e->item)] = e.get();
        ++batch_count_;
        batch_bytes_ += e->h.stored_size;
        const bool start = e->streamed || batch_count_ >= batch_entries || batch_bytes_ >= batch_stored_bytes;
        if (start) {
            batch_count_ = 0;
            batch_bytes_ = 0;
        }
        queue_->publish(start);
    }
    pending_.push_back(std::move(e));
    while (!pending_.empty() &&
           (pending_.size() > window_ || pending_bytes_ > byte_budget_ || threads_ == 1))
        collect_one();
}

// 4b. The decode of one file entry, on a worker (or on the walking thread
// with one worker).  It touches only its own entry, the archive by
// descriptor, the output tree's early spools and early_off_.  A streamed
// entry that has no spool is read whole first and decoded as a small one
// is; the writer then tells the failure in order.
void extract_run::decode_one(pending_decode& job) {
    if (job.streamed && write_ && !job.spooled && !read_unspooled(job)) return;
    const entry_fields fields = fields_of(job.h);
    if (job.streamed || job.piped_spool) {
        // A big entry's members share the queue's workers.
        ulvar_pool_lend lend(pool_ ? pool_->get() : nullptr);
        decode_streamed(job, fields);
    } else {
        decode_in_memory(job, fields);
    }
}

// The codec's view of a header.  Only decompression can grow data beyond
// what the archive holds, so only a compressed blob is bounded by the
// header's raw_size.  Stored data is already in memory; a raw_size that
// disagrees with it is then reported as the size mismatch it is, not as
// damage.
entry_fields extract_run::fields_of(const entry_header& jh) {
    entry_fields f = entry_fields_of(jh);
    if (jh.level == 0) f.max_raw = UINT64_MAX;
    return f;
}

// Unreadable stretches are told before the codec's messages, as the
// reading thread tells them for an entry it read.
void extract_run::keep_unreadable(pending_decode& job, const aio_ranges& bad) {
    for (const auto& [o, l] : bad) {
        char line[512];
        std::snprintf(line, sizeof line, "%s: %s: cannot read bytes %llu..%llu of the archive: %s\n",
                      ulvar_progname, job.h.path, (unsigned long long)o, (unsigned long long)(o + l - 1),
                      std::strerror(EIO));
        job.messages += line;
    }
}

// A streamed entry without a spool in the destination, read whole into
// memory; false (dr set) when the file ends first.
bool extract_run::read_unspooled(pending_decode& job) {
    const entry_header& jh = job.h;
    aio_ranges bad;
    job.data.reset(static_cast<uint8_t*>(xmalloc(jh.stored_size ? jh.stored_size : 1)));
    job.stored = job.data.get();
    const bool got =
        aio_pread(archive_fd_, job.stored_at, job.data.get(), jh.stored_size, &bad) == int64_t(jh.stored_size);
    keep_unreadable(job, bad);
    if (!got) {
        job.dr = ENTRY_STREAM_SHORT;
        job.data.reset();
        return false;
    }
    job.streamed = false;
    return true;
}

// A big entry, decoded block by block from the file.  A test keeps
// nothing: the data is only hashed on its way, so its memory does not grow
// with the entry, even when raw_size lies.  For -d it goes to its spool;
// so does the data of a big entry read from a pipe, whose stored bytes are
// in memory.
void extract_run::decode_streamed(pending_decode& job, const entry_fields& fields) {
    std::string codec;
    entry_messages_to(&codec);
    aio_ranges bad;
    entry_sink sink;
    sink.ctx = &job;
    // The status line moves inside a big entry.  The test seam's pause
    // "decoding" comes with the first piece (a signal then finds the line
    // drawn and the directories above the entry still being filled).
    sink.consumed = [](void* ctx, uint64_t n) {
        static_cast<pending_decode*>(ctx)->counted += n;
        progress_add(0, n, nullptr);
        archive_test_pause("decoding");
    };
    if (job.spooled) {
        // A failed write is the writer's failure, told once the entry's
        // data was judged: the decode goes on without it.
        sink.write = [](void* ctx, const uint8_t* p, size_t n) {
            auto& j = *static_cast<pending_decode*>(ctx);
            if (j.spool_errno == 0 && j.spool.write(p, n) != 0) j.spool_errno = errno ? errno : EIO;
            return true;
        };
        sink.restart = [](void* ctx) {
            auto& j = *static_cast<pending_decode*>(ctx);
            if (j.spool_errno == 0 && j.spool.rewind() != 0) j.spool_errno = errno ? errno : EIO;
            return true;
        };
    }
    if (job.piped_spool) {
        job.dr = entry_decode_to(job.stored, job.h.stored_size, fields, sink, &job.raw_len, &job.corrected);
        job.stored = nullptr;
        job.data.reset();
        job.hold.reset();
    } else {
        job.dr = entry_decode_from(archive_fd_, job.stored_at, job.h.stored_size, fields, sink, &job.raw_len,
                                   &job.corrected, &bad);
    }
    entry_messages_to(nullptr);
    keep_unreadable(job, bad);
    job.messages += codec;
}

// An entry whose stored bytes are in memory (its own buffer or the
// read-ahead's piece): verified for -t, decoded for -d, and then for an
// early spool written there.
void extract_run::decode_in_memory(pending_decode& job, const entry_fields& fields) {
    const entry_header& jh = job.h;
    entry_messages_to(&job.messages);
    uint8_t* raw_ptr = nullptr;
    job.dr = write_ || job.solid ? entry_decode(job.stored, jh.stored_size, fields, &raw_ptr, &job.raw_len, &job.corrected)
                    : entry_verify(job.stored, jh.stored_size, fields, &job.raw_len, &job.corrected);
    entry_messages_to(nullptr);
    job.raw.reset(raw_ptr);
    if (job.solid && job.dr == 0 && job.raw_len == jh.raw_size)
        job.parsed = solid_group_parse(job.raw.get(), job.raw_len, &job.members);
    job.stored = nullptr;
    job.data.reset();
    job.hold.reset();
    // The data stays in memory too: anything that goes wrong with the
    // spool, or a full disk that the spools of later files may have
    // caused, is met by writing it from there as if no spool had been
    // tried.
    if (job.early && !early_off_.load(std::memory_order_relaxed) && job.dr == 0 &&
        job.raw_len == jh.raw_size) {
        job.spooled = tree_.spool_early(&job.spool, job.raw.get(), job.raw_len,
                                        job.sparse ? &job.runs : nullptr) == 0;
    }
}

// The ordered window: the oldest pending entry is finished once its
// decode is done, the walking thread decoding entries meanwhile.
void extract_run::collect_one() {
    std::unique_ptr<pending_decode> e = std::move(pending_.front());
    pending_.pop_front();
    if (e->item != UINT64_MAX) {
        progress_add(0, 0, e->h.path);  // the entry waited for
        line_shown([&] { queue_->wait(e->item); });
    }
    pending_bytes_ -= e->cost;
    if (e->early) --early_spools_;
    if (!stopped_ && !finish(*e)) stopped_ = true;
    progress_add(0, e->count_at_finish > e->counted ? e->count_at_finish - e->counted : 0, nullptr);
}

void extract_run::drain() {
    while (!pending_.empty()) collect_one();
}

// Ends the holding of one entry's reading: anything but a decode handed to
// a worker (in_order), or anything it printed, waits for every earlier
// entry to be finished first.  False when a finished entry ended the walk,
// so that what this one printed is dropped as it would never have been
// read.
bool extract_run::settle(bool in_order) {
    std::string text = held_.let_go();
    if (in_order || !text.empty()) drain();
    if (stopped_) return false;
    std::fputs(text.c_str(), stderr);
    return true;
}

// After a write that found the disk (or quota) full: the spools of the
// files after it may hold the space it needed, which a run without them
// would not have spent yet.  They are given up (their data is still in
// memory) and no more are made; true when there were any, and the write is
// worth trying again.
bool extract_run::drop_early_spools(pending_decode& failed) {
    if (early_off_.exchange(true)) return false;
    bool dropped = false;
    if (failed.early && failed.spooled) {
        failed.spool = out_tree::file{};
        failed.spooled = false;
        dropped = true;
    }
    for (auto& p : pending_) {
        if (p->is_dir || !p->early) continue;
        if (p->item != UINT64_MAX) queue_->wait(p->item);
        if (p->spooled) dropped = true;
        p->spool = out_tree::file{};
        p->spooled = false;
    }
    return dropped;
}

// 5. Finishing an entry, in archive order: what its decode printed first,
// then its own lines.  False when the walk must end.
bool extract_run::finish(pending_decode& e) {
    std::fputs(e.messages.c_str(), stderr);
    // The archive lists a directory's entries right after it: the
    // directories this entry is not in are done with and get their bits
    // now, so that an interrupted run leaves them as the archive says.
    if (write_ && tree_open_) tree_.leave_for(e.h.path);
    const std::string target = std::string(base_) + "/" + e.h.path;
    if (e.solid) return finish_group(e, target);
    return e.is_dir ? finish_dir(e, target) : finish_file(e, target);
}

// A solid group, once decoded: each selected member is finished as a file
// entry of its own would be (its line, its file), from the group's data.
// A group that cannot be decoded costs its members; a group cut by damage
// gives back the members before the damage.  Data that is no group at all
// (a file of the reserved name in an archive that has no groups) is a file.
bool extract_run::finish_group(pending_decode& e, const std::string& target) {
    std::vector<solid_member>& members = e.members;
    const int parsed = e.parsed;
    if (e.dr != 0 || e.raw_len != e.h.raw_size || parsed == SOLID_PARSE_NOT_A_GROUP) {
        if (parsed == SOLID_PARSE_NOT_A_GROUP && !member_selected(e.h)) return true;
        ++matched_;
        return finish_file(e, target);
    }
    bool first = true;
    for (solid_member& m : members) {
        if (!member_selected(m.h)) continue;
        ++matched_;
        pending_decode one;
        one.h = m.h;
        m.h.path = nullptr;
        one.raw_len = one.h.raw_size;
        one.raw.reset(static_cast<uint8_t*>(xmalloc(one.raw_len ? one.raw_len : 1)));
        if (one.raw_len) std::memcpy(one.raw.get(), e.raw.get() + m.data_at, one.raw_len);
        one.dr = m.intact ? 0 : -1;
        // The group's corrections are counted once, on its first member.
        one.corrected = first ? e.corrected : 0;
        first = false;
        if (write_ && tree_open_) tree_.leave_for(one.h.path);
        if (!finish_file(one, std::string(base_) + "/" + one.h.path)) return false;
    }
    if (parsed != SOLID_PARSE_WHOLE) {
        std::fprintf(stderr, "%s: %s: solid group damaged after %zu members\n", ulvar_progname,
                     e.h.path, members.size());
        status_ = ULVAR_EXIT_CORRUPT;
        ++failed_;
    }
    return true;
}

bool extract_run::finish_dir(pending_decode& e, const std::string& target) {
    const entry_header& h = e.h;
    if (write_) {
        if (!open_tree()) {
            status_ = ULVAR_EXIT_IO;
            return false;
        }
        unsigned mode = h.mode != 0 ? (h.mode & 07777) : 0755;
        out_tree_where w;
        int made = tree_.make_dir(h.path, mode, &w, h.mtime);
        if (made != 0 && space_error() && drop_early_spools(e)) {
            w = out_tree_where{};
            made = tree_.make_dir(h.path, mode, &w, h.mtime);
        }
        if (made != 0) {
            if (errno == ELOOP)
                report_link(h.path, w);
            else
                std::fprintf(stderr, "%s: cannot create directory %s: %s\n", ulvar_progname,
                             target.c_str(), std::strerror(errno));
            // Not made: neither listed as extracted nor a success.
            raise(ULVAR_EXIT_IO);
            return true;
        }
    }
    if (write_) meta_.placed(h.path, h.mtime);
    std::string shown(h.path);
    if (!shown.empty() && shown.back() == '/') shown.pop_back();
    std::printf("  %s/ (dir)\n", names_escape(shown).c_str());
    return true;
}

// A file: judged by its decode, then for -t its line, for -d written.
bool extract_run::finish_file(pending_decode& e, const std::string& target) {
    if (e.dr == ENTRY_STREAM_SHORT) {
        std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, e.h.path);
        status_ = ULVAR_EXIT_CORRUPT;
        return false;
    }
    if (e.dr != 0) {
        std::fprintf(stderr, "%s: %s: corrupt or unrecoverable data\n", ulvar_progname, e.h.path);
        status_ = ULVAR_EXIT_CORRUPT;
        ++failed_;
        return true;
    }
    if (e.raw_len != e.h.raw_size) {
        std::fprintf(stderr, "%s: %s: size mismatch after decode\n", ulvar_progname, e.h.path);
        status_ = ULVAR_EXIT_CORRUPT;
        ++failed_;
        return true;
    }
    if (e.corrected > 0) {
        corrected_bits_ += static_cast<unsigned>(e.corrected);
        ++corrected_entries_;
    }
    const char* note = e.corrected > 0 ? " (BCH corrected bit errors)" : "";
    if (!write_ && !meta_.hole_map_fits(e.h, e.raw.get(), e.raw_len)) {
        std::fprintf(stderr, "%s: %s: its hole map does not fit its data\n", ulvar_progname, e.h.path);
        status_ = ULVAR_EXIT_CORRUPT;
        ++failed_;
        return true;
    }
    if (!write_) {
        std::printf("  %s OK%s\n", names_escape(e.h.path).c_str(), note);
        return true;
    }
    return write_file_entry(e, target, note);
}

// -d of a file whose data was judged good: placed below the destination
// unless a link or the overwrite policy stands in the way.
bool extract_run::write_file_entry(pending_decode& e, const std::string& target, const char* note) {
    if (!open_tree()) {
        status_ = ULVAR_EXIT_IO;
        return false;
    }
    // A link already in the destination tree must not carry the write (or
    // the directories made for it) somewhere else; the writer refuses it
    // again should one be swapped in later.
    out_tree_where w;
    mode_t type = 0;
    int present = tree_.lookup(e.h.path, &type, &w);
    if ((present < 0 && errno == ELOOP) || (present == 1 && S_ISLNK(type))) {
        if (present == 1) w.prefix = e.h.path;
        report_link(e.h.path, w);
        raise(ULVAR_EXIT_IO);
        return true;
    }
    if (present == 1) {
        int answer = confirm_overwrite(target.c_str(), overwrite_);
        if (answer <= 0) {
            std::printf("  %s skipped\n", names_escape(e.h.path).c_str());
            // No answer is no decision: the run did not write what it was
            // asked to, and its status says so.
            if (answer < 0) raise(ULVAR_EXIT_IO);
            return true;
        }
    }
    mode_t bits = e.h.mode != 0 ? (e.h.mode & 07777) : 0644;
    w = out_tree_where{};
    int placed = place_file(e, bits, &w);
    if (placed != 0 && space_error() && drop_early_spools(e)) {
        w = out_tree_where{};
        placed = place_file(e, bits, &w);
    }
    if (placed != 0) {
        if (errno != ELOOP && w.prefix != e.h.path) {
            const int err = errno;
            owned_text parent(parent_dir(target.c_str()));
            std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, parent.get(),
                         std::strerror(err));
            errno = err;
        }
        if (errno == ELOOP)
            report_link(e.h.path, w);
        else
            std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname, target.c_str(),
                         out_tree_error_text(errno, w));
        raise(ULVAR_EXIT_IO);
        return true;
    }
    // A map that puts data in a hole is damaged or hostile: the data was
    // written all the same, and the map is told as -t tells it.
    if (e.hole_bytes) {
        std::fprintf(stderr, "%s: %s: its hole map does not fit its data\n", ulvar_progname, e.h.path);
        raise(ULVAR_EXIT_CORRUPT);
    }
    if (report_ && report_->to_stdout) {
        if (copy_to_stdout(target) != 0) raise(ULVAR_EXIT_IO);
        return true;
    }
    meta_.placed(e.h.path, e.h.mtime);
    std::printf("  %s OK%s\n", names_escape(e.h.path).c_str(), note);
    return true;
}

// -O: the file just placed at target goes to standard output and away.  0,
// or -1 after the message (a write error names standard output).
int extract_run::copy_to_stdout(const std::string& target) {
    chmod(target.c_str(), 0600);  // placed with its stored bits, maybe unreadable
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, target.c_str(), std::strerror(errno));
        return -1;
    }
    unlink(target.c_str());
    std::vector<char> buf(1 << 16);
    int rc = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, target.c_str(), std::strerror(errno));
            rc = -1;
            break;
        }
        if (n == 0) break;
        if (fd_write_all(STDOUT_FILENO, reinterpret_cast<const uint8_t*>(buf.data()), size_t(n), -1) != 0) {
            output_report_error(errno);
            rc = -1;
            stopped_ = true;
            break;
        }
    }
    ::close(fd);
    return rc;
}

// The writer makes the missing directories on its way (one walk per file);
// a failure there is told as the directory's before the file's.  A spooled
// file (streamed, or spooled early by its worker) gets its place now; a
// write that failed while it was spooled is told as write_file would tell
// it, after its directories.  Else the file is written from memory.
int extract_run::place_file(pending_decode& e, mode_t bits, out_tree_where* w) {
    // The nanoseconds go with the seconds; the rest of the metadata waits
    // for restore_attrs.
    const meta_record* m = meta_.find(e.h.path);
    const uint32_t nsec = m ? m->nsec : 0;
    if (!e.spooled)
        return tree_.write_file(e.h.path, e.raw.get(), e.raw_len, bits, w, e.h.mtime, nsec,
                                e.sparse ? &e.runs : nullptr, &e.hole_bytes);
    e.hole_bytes = e.spool.hole_bytes();
    if (e.spool_errno == 0) return tree_.commit_spool(&e.spool, e.h.path, bits, w, e.h.mtime, nsec);
    if (tree_.make_parent(e.h.path, w) != 0) return -1;
    w->prefix = e.h.path;
    errno = e.spool_errno;
    return -1;
}

// 6. Closing: what the walk leaves to say, the summary and the status.
int extract_run::close() {
    if (pipe_ && at_end_ && !stopped_) {
        raise(tail_.finish(f_, archive_, walk_.walked));
        if (!tail_.meta_section.empty()) meta_.load(-1, 0, &tail_.meta_section, pipe_);
    } else if (pipe_) {
        stream_tail::drain(f_);
    }
    // Damage the walk went past (a corrected or skipped header, a missing
    // end marker, a wrong entry count) was told where it was met.
    if (reading_walk_damaged(&walk_)) raise(ULVAR_EXIT_CORRUPT);
    // The archive has an index that could not be used: no entry's path was
    // checked, and a flipped path byte (no header check covers the path)
    // would name a file wrongly unseen.  Names nobody vouched for are not
    // reported as good.
    if ((walk_.walk.paths_unchecked || tail_.paths_unchecked) && seen_ > 0) {
        std::fprintf(stderr, "%s: %s: the paths of %llu entries could not be checked (the index is unusable)\n",
                     ulvar_progname, archive_, static_cast<unsigned long long>(seen_));
        raise(ULVAR_EXIT_CORRUPT);
    }
    progress_stop();
    // -O writes no tree of its own: no names are made and no metadata given.
    const bool names = write_ && !stopped_ && !(report_ && report_->to_stdout);
    if (names)
        meta_.restore_names(tree_, restore_meta_hooks{[this] { return open_tree(); },
                                                      [this](const char* path, const out_tree_where& w) {
                                                          report_link(path, w);
                                                      }},
                            &matched_);
    if (matched_ == 0) print_no_match(selector_count_, dates_, report_ && report_->to_stdout ? stderr : stdout);
    if (tree_open_) tree_.finish();
    if (names) meta_.restore_attrs(tree_);
    for (const auto& [rel, err] : tree_.fill_unmapped()) {
        std::fprintf(stderr, "%s: %s/%s: its zero blocks could not be written back: %s\n", ulvar_progname, base_,
                     rel.c_str(), std::strerror(err));
        raise(ULVAR_EXIT_IO);
    }
    std::fclose(f_);
    f_ = nullptr;
    // Everything on stdout is out before the lines below, wherever the two
    // streams go.
    output_flush();
    if (report_ && report_->strict && corrected_entries_ > 0) {
        std::fprintf(stderr, "%s: %lu entr%s needed correction (--strict)\n", ulvar_progname,
                     corrected_entries_, corrected_entries_ == 1 ? "y" : "ies");
        raise(ULVAR_EXIT_CORRUPT);
    }
    if (report_ && report_->strict && walk_.end_marker_damaged) {
        std::fprintf(stderr, "%s: %s: the end marker at offset %llu is damaged; read past it by the index (--strict)\n",
                     ulvar_progname, archive_, (unsigned long long)walk_.walk.idx.end_marker);
        raise(ULVAR_EXIT_CORRUPT);
    }
    if (dest_names_entries_)
        std::fprintf(stderr,
                     "%s: warning: %s was taken as the destination directory, but it names "
                     "entries of %s; to extract only those, name the destination first: "
                     "-d ARCHIVE DEST %s\n",
                     ulvar_progname, report_->dest_named, archive_, report_->dest_named);
    // The recovery record, when there is one, says what is damaged anywhere
    // in the archive and whether -r can rebuild it.
    std::string record;
    if (healed_ && write_) {
        // Every entry was read from the rebuilt copy: the run failed only
        // where the record could not rebuild the damage (the warning above
        // already named the heal), as -t's verdict on the record says.
        if (!checked_->repairable) raise(ULVAR_EXIT_CORRUPT);
    } else if (!write_ && !pipe_) {
        report_record(archive_, &status_, &record, checked_.get(), healed_ != nullptr);
    }
    // The layers that protect the entries, on the summary line of a test of
    // a file (a pipe's trailer was judged as it arrived).
    std::string layers;
    bool layers_damaged = false;
    if (!write_ && !pipe_ && !archive_is_stdio(archive_)) {
        // Through a healed copy the walk found the copy's index: the line
        // tells the archive's own.
        index_state is = walk_.walk.index_found;
        bool mended = walk_.walk.idx.mended;
        if (healed_) {
            const int fd = ::open(archive_, O_RDONLY | O_CLOEXEC);
            archive_index idx;
            std::string why;
            is = fd < 0 ? INDEX_UNUSABLE : index_load(fd, file_size_, UINT64_MAX, &idx, &why);
            mended = idx.mended;
            if (fd >= 0) ::close(fd);
        }
        layers = "; " + protection_layers(archive_, record, is, mended, &layers_damaged);
    }
    if (!write_ && report_ && (report_->verbose || (!report_->quiet && isatty(STDERR_FILENO))))
        std::fprintf(stderr, "%s: %lu entries tested, %llu bits corrected, %lu failed%s\n",
                     ulvar_progname, matched_, corrected_bits_, failed_, layers.c_str());
    if (!write_ && report_ && report_->verbose && meta_.record_count() > 0)
        std::fprintf(stderr, "%s: %zu metadata records checked\n", ulvar_progname, meta_.record_count());
    if (report_ && report_->strict && layers_damaged) {
        std::fprintf(stderr, "%s: %s: a layer that protects the entries is damaged or missing (--strict)\n",
                     ulvar_progname, archive_);
        raise(ULVAR_EXIT_CORRUPT);
    }
    return status_;
}

}  // namespace

namespace ulvar_extract {

int mkdir_p(const char* path, unsigned mode) {
    mode &= 07777;
    std::string copy(path);
    int result = 0;
    int last_errno = 0;
    auto make_one = [&](const std::string& dir) {
        if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return;
        result = -1;
        last_errno = errno;
    };
    for (size_t i = 1; i < copy.size(); ++i) {
        if (copy[i] != '/') continue;
        make_one(copy.substr(0, i));
    }
    make_one(copy);
    if (result != 0) errno = last_errno;
    return result;
}

}  // namespace ulvar_extract

int cmd_extract(const char* archive, const char* dest, overwrite_policy overwrite, int write,
                const char* const* selectors, int selector_count, const date_filter* dates,
                const extract_report* report) {
    extract_run run(archive, dest, overwrite, write, selectors, selector_count, dates, report);
    return run.run();
}
