// SPDX-License-Identifier: BSD-2-Clause
// Extract (-d) and test (-t).
//
// The archive is treated as hostile input.  The header reader has already
// refused absolute paths and '..' components; on top of that:
//  - a header's stored_size is checked against what the file still holds
//    before anything is allocated, and the decoder is told the header's
//    raw_size so that a compressed blob inflating beyond it is refused
//    early;
//  - everything is written through the output-tree writer (core/out_tree),
//    which resolves each path below one descriptor of the destination and
//    never follows a link, replaces only regular files, writes each file
//    under a temporary name and renames it into place once complete, and
//    gives the directories it made their stored bits at the end.

#include "cli/extract.h"
#include "core/entry_index.h"

#include "core/archive_io.h"
#include "repair/heal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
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
#include "cli/views.h"
#include "core/names.h"
#include "core/progress.h"
#include "core/out_tree.h"
#include "core/workers.h"

namespace {

using owned_bytes = std::unique_ptr<uint8_t, bch_free_deleter>;
using owned_text = std::unique_ptr<char, bch_free_deleter>;

// Frees the header's path on every way out of a loop iteration.
struct header_owner {
    entry_header h{};
    ~header_owner() { std::free(h.path); }
};

// Reads n stored bytes at off (through the walk's read-ahead when there is
// one; else at the stream's position, which moves past them).  When the
// media refuses some of them, they are read around in 4 KiB pieces, each
// unreadable range is reported, and the rest is decoded as far as it goes.
// 0, or -1 when the file ends early.
int read_around(FILE* f, aio_readahead* ahead, uint64_t off, uint8_t* out, uint64_t n,
                const char* path) {
    aio_ranges bad;
    if (aio_pread_via(ahead, fileno(f), off, out, n, &bad) != int64_t(n)) return -1;
    for (const auto& [o, l] : bad)
        std::fprintf(stderr, "%s: %s: cannot read bytes %llu..%llu of the archive: %s\n",
                     ulvar_progname, path, (unsigned long long)o, (unsigned long long)(o + l - 1),
                     std::strerror(EIO));
    if (ahead) return 0;  // the walk keeps its own place
    return fseeko(f, static_cast<off_t>(off + n), SEEK_SET) == 0 ? 0 : -1;
}

// Checks the recovery record, if the archive has one, and prints its damage
// report; damage that cannot be rebuilt makes the status 3.  "All
// repairable" promises what -r --in-place then does: when the record alone
// cannot rebuild the damage, a scratch copy in the temporary directory is
// healed the same way with BCH's standard decode, and the verdict is that
// heal's.  The deep decoders are left to -r: they may restore more, but a
// test does not spend their budget.
void report_record(const char* archive, int* status) {
    // Standard input that can seek (a file behind "<") is read again by
    // the name that opens it anew; a pipe has no record to read.
    if (archive_is_stdio(archive)) {
        if (lseek(STDIN_FILENO, 0, SEEK_CUR) < 0) return;
        archive = "/dev/stdin";
    }
    heal_outcome rec;
    if (heal_archive(archive, &rec, false) != 0) {
        if (*status < ULVAR_EXIT_IO) *status = ULVAR_EXIT_IO;
        return;
    }
    if (!rec.has_record) return;
    if (!rec.repairable) {
        const char* tmp = std::getenv("TMPDIR");
        heal_outcome healed;
        if (heal_archive(archive, &healed, true, tmp && tmp[0] ? tmp : "/tmp") != 0) {
            if (*status < ULVAR_EXIT_IO) *status = ULVAR_EXIT_IO;
        } else {
            rec.repairable = healed.repairable;
        }
        if (!healed.image.empty()) unlink(healed.image.c_str());
    }
    heal_report(stdout, rec);
    if (!rec.repairable) *status = ULVAR_EXIT_CORRUPT;
}

// Reads an entry's n stored bytes into *out (at least one byte allocated):
// at data_at through the read-ahead when there is one, else at the stream's
// position.  From a stream of known size n has been checked against what
// is left, so the buffer is allocated at once; from a pipe it grows with
// what actually arrives.  False when the stream ends first.
bool read_stored(FILE* f, uint64_t n, bool unknown_size, owned_bytes* out, const char* path,
                 aio_readahead* ahead, uint64_t data_at) {
    if (!unknown_size) {
        out->reset(static_cast<uint8_t*>(xmalloc(n ? n : 1)));
        const off_t at = ahead ? off_t(data_at) : ftello(f);
        return n == 0 || (at >= 0 && read_around(f, ahead, uint64_t(at), out->get(), n, path) == 0);
    }
    constexpr uint64_t first_piece = 1u << 20;
    uint64_t cap = std::max<uint64_t>(1, std::min(n, first_piece));
    out->reset(static_cast<uint8_t*>(xmalloc(cap)));
    uint64_t got = 0;
    while (got < n) {
        if (got == cap) {
            cap = std::min(n, cap * 2);
            uint8_t* grown = static_cast<uint8_t*>(xrealloc(out->get(), cap));
            (void)out->release();
            out->reset(grown);
        }
        size_t r = std::fread(out->get() + got, 1, cap - got, f);
        if (r == 0) return false;
        got += r;
        progress_add(0, r, nullptr);  // a big entry through a slow pipe
    }
    return true;
}

// How many small files may wait in spools of their own (one descriptor
// each): enough for every entry in flight when the descriptor limit allows
// (the soft limit is raised towards the hard one for that), else what
// leaves room for everything else.
size_t early_spool_limit(size_t in_flight) {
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

void print_no_match(int selector_count, const date_filter* dates) {
    bool sel = selector_count > 0;
    bool dat = date_filter_active(dates) != 0;
    if (sel && dat)
        std::fputs("no entries match the given selector(s) and date filter(s)\n", stdout);
    else if (sel)
        std::fputs("no entries match the given selector(s)\n", stdout);
    else if (dat)
        std::fputs("no entries match the given date filter(s)\n", stdout);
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
    FILE* f = nullptr;
    uint32_t entry_count = 0;
    uint64_t file_size = 0;
    int rc = open_archive(archive, &f, &entry_count, &file_size);
    if (rc != 0) {
        // A destroyed global header does not hide what the record can say.
        if (rc == ULVAR_EXIT_CORRUPT && !write) report_record(archive, &rc);
        return rc;
    }

    const char* base = dest ? dest : ".";
    // An empty name (an unset variable in a script) would otherwise put
    // every entry below the root of the file system.
    if (write && base[0] == '\0') {
        std::fprintf(stderr, "%s: the destination directory name is empty\n", ulvar_progname);
        std::fclose(f);
        return ULVAR_EXIT_IO;
    }
    // Opened on the first entry that writes, so that a run that matches
    // nothing makes nothing.
    out_tree tree;
    bool tree_open = false;
    auto open_tree = [&]() {
        if (tree_open) return true;
        if (tree.open(base, true) != 0) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, base, std::strerror(errno));
            return false;
        }
        tree_open = true;
        return true;
    };
    auto report_link = [&](const char* path, const out_tree_where& w) {
        std::fprintf(stderr, "%s: %s: not following the symbolic link %s/%s\n", ulvar_progname, path, base,
                     w.prefix.c_str());
    };
    int status = 0;
    unsigned long matched = 0;
    // For the closing summary and --strict: bits the decoder corrected,
    // entries it corrected, entries whose data could not be recovered.
    unsigned long long corrected_bits = 0;
    unsigned long corrected_entries = 0, failed = 0;

    // The status line on a terminal is drawn only while stored data is read
    // or decoded; everything else of an entry, its lines included, runs
    // with the line held off the terminal.
    progress_start(entry_count, file_size == ULVAR_SIZE_UNKNOWN ? 0 : file_size);
    uint64_t seen = 0, consumed = ULVAR_GLOBAL_HEADER_LEN;
    entry_walk walk;
    entry_walk_start(&walk, f, archive, file_size);
    // A file is walked through a read-ahead: the headers and data of small
    // entries come out of large reads, not a few calls each.
    aio_readahead ahead(fileno(f));
    aio_readahead* const walk_ahead =
        file_size != ULVAR_SIZE_UNKNOWN && entry_walk_read_ahead(&walk, &ahead) ? &ahead : nullptr;

    // File entries are decoded on workers while this thread reads the
    // entries after them; results are finished (reported, written) here in
    // archive order.  What the reading prints itself (a corrected header, an
    // unreadable stretch) is held back while earlier entries are still being
    // decoded, and let out after them, so every line comes in the order of
    // a walk on one thread whatever the worker count.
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
        uint64_t ticket = 0;
        uint64_t cost = 0;  // memory held while pending
        // A streamed entry: its stored bytes are read at stored_at by the
        // worker, and for -d its data spooled to disk, not held.
        bool streamed = false;
        uint64_t stored_at = 0;
        out_tree::file spool;
        bool spooled = false;
        int spool_errno = 0;  // the first failed write to the spool
        bool is_dir = false;  // a directory entry: nothing to decode
        bool waiting = false;  // in the batch not yet handed out
        // -d of a small file: the worker writes the decoded data into a
        // spool without a name in the destination, when it can (the
        // finishing thread then only names it); else it is kept in memory.
        bool early = false;
        ~pending_decode() { std::free(h.path); }
    };
    const int threads = ulvar_threads_resolve(ulvar_threads());
    // Small entries go to the workers in batches, so that handing one over
    // does not cost more than decoding it.
    constexpr size_t batch_entries = 64;
    constexpr uint64_t batch_stored_bytes = 256u << 10;
    const size_t window = 4 * batch_entries * static_cast<size_t>(threads);
    // Entries bigger than this are streamed from the file block by block
    // (and for -d spooled to disk as they are decoded), so that memory does
    // not grow with an entry; smaller ones are read whole here, which costs
    // fewer calls.  What pending entries hold is bounded by the budget.
    constexpr uint64_t stream_min = 4u << 20;
    const uint64_t byte_budget = (32u << 20) + static_cast<uint64_t>(threads) * (4u << 20);
    // Entries up to this size are decoded from the read-ahead's piece in
    // place; bigger ones get a buffer of their own, so that one entry does
    // not keep a piece alive for little.
    constexpr uint64_t view_max = 64u << 10;
    std::weak_ptr<const void> last_piece;  // the piece of the last entry viewed
    const int archive_fd = fileno(f);
    bool tried_early_open = false;
    size_t early_spools = 0;
    std::atomic<bool> early_off{false};
    const size_t early_spool_max = early_spool_limit(window);
    std::deque<std::unique_ptr<pending_decode>> pending;
    uint64_t pending_bytes = 0;
    std::unique_ptr<ulvar_workers> pool;
    std::vector<pending_decode*> batch;  // in pending, not handed out yet
    uint64_t batch_bytes = 0;
    bool stopped = false;  // a finished entry ended the walk
    std::function<bool(pending_decode&)> finish;
    // Decodes one entry (on a worker, or here with one worker).
    auto decode_one = [write, archive_fd, &tree, &early_off](pending_decode& job) {
        const entry_header& jh = job.h;
        // Only decompression can grow data beyond what the archive holds,
        // so only a compressed blob is bounded by the header's raw_size.
        // Stored data is already in memory; a raw_size that disagrees with
        // it is then reported as the size mismatch it is, not as damage.
        const entry_fields fields{
            .level = jh.level,
            .ecc = (jh.flags & ENTRY_FLAG_ECC) ? 1 : 0,
            .poly_id = entry_header_poly_id(jh),
            .crc16 = jh.crc16,
            .blob_len = jh.blob_size,
            .sha256 = jh.sha256,
            .max_raw = jh.level != 0 ? jh.raw_size : UINT64_MAX};
        // A test keeps nothing: the data is only hashed on its way, so its
        // memory does not grow with the entry, even when raw_size lies.
        // Unreadable stretches are told before the codec's messages, as the
        // reading thread tells them for an entry it read.
        auto tell_unreadable = [&](const aio_ranges& bad) {
            for (const auto& [o, l] : bad) {
                char line[512];
                std::snprintf(line, sizeof line, "%s: %s: cannot read bytes %llu..%llu of the archive: %s\n",
                              ulvar_progname, jh.path, (unsigned long long)o,
                              (unsigned long long)(o + l - 1), std::strerror(EIO));
                job.messages += line;
            }
        };
        if (job.streamed && write && !job.spooled) {
            // No spool in the destination: the entry is decoded in memory
            // as a small one is, and the writer tells the failure in order.
            aio_ranges bad;
            job.data.reset(static_cast<uint8_t*>(xmalloc(jh.stored_size ? jh.stored_size : 1)));
            job.stored = job.data.get();
            const bool got = aio_pread(archive_fd, job.stored_at, job.data.get(), jh.stored_size, &bad) ==
                             int64_t(jh.stored_size);
            tell_unreadable(bad);
            if (!got) {
                job.dr = ENTRY_STREAM_SHORT;
                job.data.reset();
                return;
            }
            job.streamed = false;
        }
        if (job.streamed) {
            std::string codec;
            entry_messages_to(&codec);
            aio_ranges bad;
            entry_sink sink;
            if (job.spooled) {
                sink.ctx = &job;
                // A failed write is the writer's failure, told once the
                // entry's data was judged: the decode goes on without it.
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
            job.dr = entry_decode_from(archive_fd, job.stored_at, jh.stored_size, fields, sink,
                                       &job.raw_len, &job.corrected, &bad);
            entry_messages_to(nullptr);
            tell_unreadable(bad);
            job.messages += codec;
            return;
        }
        entry_messages_to(&job.messages);
        uint8_t* raw_ptr = nullptr;
        job.dr = write ? entry_decode(job.stored, jh.stored_size, fields, &raw_ptr, &job.raw_len,
                                      &job.corrected)
                       : entry_verify(job.stored, jh.stored_size, fields, &job.raw_len,
                                      &job.corrected);
        entry_messages_to(nullptr);
        job.raw.reset(raw_ptr);
        job.stored = nullptr;
        job.data.reset();
        job.hold.reset();
        // The data stays in memory too: anything that goes wrong with the
        // spool, or a full disk that the spools of later files may have
        // caused, is met by writing it from there as if no spool had been
        // tried.
        if (job.early && !early_off.load(std::memory_order_relaxed) && job.dr == 0 &&
            job.raw_len == jh.raw_size) {
            if (tree.begin_early(&job.spool) == 0 && job.spool.write(job.raw.get(), job.raw_len) == 0)
                job.spooled = true;
            else
                job.spool = out_tree::file{};
        }
    };
    auto submit_batch = [&] {
        if (batch.empty()) return;
        if (!pool) pool = std::make_unique<ulvar_workers>(threads);
        const uint64_t ticket = pool->submit([jobs = batch, decode_one](int) {
            for (pending_decode* j : jobs) decode_one(*j);
        });
        for (pending_decode* j : batch) {
            j->ticket = ticket;
            j->waiting = false;
        }
        batch.clear();
        batch_bytes = 0;
    };
    auto collect_one = [&] {
        // Only when the entry needed next is still in the open batch: handing
        // out a batch of one on every collect would cost more than the
        // decodes.
        if (pending.front()->waiting) submit_batch();
        std::unique_ptr<pending_decode> e = std::move(pending.front());
        pending.pop_front();
        if (pool && !e->is_dir) pool->wait(e->ticket);
        pending_bytes -= e->cost;
        if (e->early) --early_spools;
        if (!stopped && !finish(*e)) stopped = true;
    };
    auto drain = [&] {
        while (!pending.empty()) collect_one();
    };
    // After a write that found the disk (or quota) full: the spools of the
    // files after it may hold the space it needed, which a run without
    // them would not have spent yet.  They are given up (their data is
    // still in memory) and no more are made; true when there were any, and
    // the write is worth trying again.
    auto drop_early_spools = [&](pending_decode& failed) {
        if (early_off.exchange(true)) return false;
        bool dropped = false;
        if (failed.early && failed.spooled) {
            failed.spool = out_tree::file{};
            failed.spooled = false;
            dropped = true;
        }
        for (auto& p : pending) {
            if (p->is_dir || !p->early) continue;
            if (pool && !p->waiting) pool->wait(p->ticket);
            if (p->spooled) dropped = true;
            p->spool = out_tree::file{};
            p->spooled = false;
        }
        return dropped;
    };
    auto space_error = [] { return errno == ENOSPC || errno == EDQUOT; };
    // stderr of one entry's reading, while decodes are pending.
    struct held_stderr {
        FILE* saved = nullptr;
        FILE* mem = nullptr;
        char* text = nullptr;
        size_t len = 0;
        void hold() {
            std::fflush(stderr);
            mem = open_memstream(&text, &len);
            if (!mem) return;
            saved = stderr;
            stderr = mem;
        }
        // Restores stderr; the held text, or "".
        std::string let_go() {
            if (!mem) return std::string();
            stderr = saved;
            std::fclose(mem);
            std::string t(text, len);
            std::free(text);
            mem = nullptr;
            text = nullptr;
            len = 0;
            return t;
        }
        ~held_stderr() { let_go(); }
    };
    held_stderr held;
    // Ends the holding of one entry's reading: anything but a decode handed
    // to a worker (in_order), or anything it printed, waits for every
    // earlier entry to be finished first.  False when a finished entry ended
    // the walk, so that what this one printed is dropped as it would never
    // have been read.
    auto settle = [&](bool in_order) {
        std::string text = held.let_go();
        if (in_order || !text.empty()) drain();
        if (stopped) return false;
        std::fputs(text.c_str(), stderr);
        return true;
    };

    finish = [&](pending_decode& e) -> bool {
        std::fputs(e.messages.c_str(), stderr);
        std::string target = std::string(base) + "/" + e.h.path;
        if (e.is_dir) {
            const entry_header& h = e.h;
            if (write) {
                if (!open_tree()) {
                    status = ULVAR_EXIT_IO;
                    return false;
                }
                unsigned mode = h.mode != 0 ? (h.mode & 07777) : 0755;
                out_tree_where w;
                int made = tree.make_dir(h.path, mode, &w, h.mtime);
                if (made != 0 && space_error() && drop_early_spools(e)) {
                    w = out_tree_where{};
                    made = tree.make_dir(h.path, mode, &w, h.mtime);
                }
                if (made != 0) {
                    if (errno == ELOOP)
                        report_link(h.path, w);
                    else
                        std::fprintf(stderr, "%s: cannot create directory %s: %s\n", ulvar_progname,
                                     target.c_str(), std::strerror(errno));
                    // Not made: neither listed as extracted nor a success.
                    if (status < ULVAR_EXIT_IO) status = ULVAR_EXIT_IO;
                    return true;
                }
            }
            std::string shown(h.path);
            if (!shown.empty() && shown.back() == '/') shown.pop_back();
            std::printf("  %s/ (dir)\n", names_escape(shown).c_str());
            return true;
        }
        if (e.dr == ENTRY_STREAM_SHORT) {
            std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, e.h.path);
            status = ULVAR_EXIT_CORRUPT;
            return false;
        }
        if (e.dr != 0) {
            std::fprintf(stderr, "%s: %s: corrupt or unrecoverable data\n", ulvar_progname, e.h.path);
            status = ULVAR_EXIT_CORRUPT;
            ++failed;
            return true;
        }
        if (e.raw_len != e.h.raw_size) {
            std::fprintf(stderr, "%s: %s: size mismatch after decode\n", ulvar_progname, e.h.path);
            status = ULVAR_EXIT_CORRUPT;
            ++failed;
            return true;
        }
        if (e.corrected > 0) {
            corrected_bits += static_cast<unsigned>(e.corrected);
            ++corrected_entries;
        }
        const char* note = e.corrected > 0 ? " (BCH corrected bit errors)" : "";
        if (!write) {
            std::printf("  %s OK%s\n", names_escape(e.h.path).c_str(), note);
            return true;
        }

        if (!open_tree()) {
            status = ULVAR_EXIT_IO;
            return false;
        }
        // A link already in the destination tree must not carry the write
        // (or the directories made for it) somewhere else; the writer
        // refuses it again should one be swapped in later.
        out_tree_where w;
        mode_t type = 0;
        int present = tree.lookup(e.h.path, &type, &w);
        if ((present < 0 && errno == ELOOP) || (present == 1 && S_ISLNK(type))) {
            if (present == 1) w.prefix = e.h.path;
            report_link(e.h.path, w);
            if (status < ULVAR_EXIT_IO) status = ULVAR_EXIT_IO;
            return true;
        }
        if (present == 1) {
            int answer = confirm_overwrite(target.c_str(), overwrite);
            if (answer <= 0) {
                std::printf("  %s skipped\n", names_escape(e.h.path).c_str());
                // No answer is no decision: the run did not write what it
                // was asked to, and its status says so.
                if (answer < 0 && status < ULVAR_EXIT_IO) status = ULVAR_EXIT_IO;
                return true;
            }
        }
        mode_t bits = e.h.mode != 0 ? (e.h.mode & 07777) : 0644;
        w = out_tree_where{};
        // The writer makes the missing directories on its way (one walk per
        // file); a failure there is told as the directory's before the file's.
        // A spooled file gets its place now; a write that failed while it
        // was spooled is told as write_file would tell it, after its
        // directories.
        auto place = [&]() -> int {
            if (!e.spooled) return tree.write_file(e.h.path, e.raw.get(), e.raw_len, bits, &w, e.h.mtime);
            if (e.spool_errno == 0) return tree.commit_spool(&e.spool, e.h.path, bits, &w, e.h.mtime);
            if (tree.make_parent(e.h.path, &w) != 0) return -1;
            w.prefix = e.h.path;
            errno = e.spool_errno;
            return -1;
        };
        int placed = place();
        if (placed != 0 && space_error() && drop_early_spools(e)) {
            w = out_tree_where{};
            placed = place();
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
            if (status < ULVAR_EXIT_IO) status = ULVAR_EXIT_IO;
            return true;
        }
        std::printf("  %s OK%s\n", names_escape(e.h.path).c_str(), note);
        return true;
    };

    // A pipe is read to its end, and the trailer that arrives checked
    // against the headers read (stream_tail).
    const bool pipe = file_size == ULVAR_SIZE_UNKNOWN;
    stream_tail tail;
    bool at_end = false;
    for (;;) {
        std::optional<progress_hold> quiet(std::in_place);
        header_owner ho;
        entry_header& h = ho.h;
        if (!pending.empty()) held.hold();
        int r = entry_walk_next(&walk, &h);
        if (r != 0 && !settle(true)) break;
        if (r == 1) {
            at_end = true;
            break;
        }
        if (r != 0) {
            std::fprintf(stderr, "%s: truncated or corrupt entry header\n", ulvar_progname);
            status = ULVAR_EXIT_CORRUPT;
            break;
        }
        // A header restored from the index (the walk said so on stderr)
        // still means a damaged archive.
        if (walk.last != INDEX_HEADER_OK) status = ULVAR_EXIT_CORRUPT;
        // Checked for every entry, selected or not, before any data is read
        // or skipped: a lying size must not drive an allocation.
        // A pipe tells no size; its data is read in growing pieces instead,
        // so a lying size still cannot drive a big allocation.
        off_t pos = file_size == ULVAR_SIZE_UNKNOWN ? 0 : walk_ahead ? off_t(walk.data_at) : ftello(f);
        if (file_size != ULVAR_SIZE_UNKNOWN &&
            (pos < 0 || static_cast<uint64_t>(pos) > file_size ||
             h.stored_size > file_size - static_cast<uint64_t>(pos))) {
            if (!settle(true)) break;
            std::fprintf(stderr, "%s: entry %s claims more data than the file holds\n", ulvar_progname,
                         h.path);
            status = ULVAR_EXIT_CORRUPT;
            break;
        }
        // Where the walk is: the file position where there is one, else
        // what has been read from the pipe.
        if (pipe) tail.entry(consumed, h);
        consumed += ULVAR_ENTRY_HEADER_LEN + std::strlen(h.path);
        progress_at(seen++, pos > 0 ? uint64_t(pos) : consumed, h.path);
        consumed += h.stored_size;
        if (!path_matches_selectors(h.path, selectors, selector_count) ||
            !date_filter_matches(dates, h.mtime)) {
            // Through the read-ahead the walk's own place moves, not the
            // stream's; the size was checked against the file above.
            const bool skipped = walk_ahead || archive_skip(f, h.stored_size) == 0;
            if (!settle(!skipped)) break;
            if (!skipped) {
                std::fprintf(stderr, "%s: truncated archive\n", ulvar_progname);
                status = ULVAR_EXIT_CORRUPT;
                break;
            }
            continue;
        }
        ++matched;

        // A big file entry (or, for -d, one that claims to decompress to a
        // lot) is left in the file for its worker to stream.  A header whose
        // SHA-256 must be recomputed from the data needs the data here.
        const bool streamed = file_size != ULVAR_SIZE_UNKNOWN && !(h.flags & ENTRY_FLAG_DIR) &&
                              walk.last != INDEX_HEADER_NO_SHA &&
                              (h.stored_size > stream_min || (write && h.level != 0 && h.raw_size > stream_min));
        owned_bytes data;
        // A small entry's bytes are used where the read-ahead holds them:
        // no allocation and copy per entry on this thread.
        std::shared_ptr<const void> hold;
        const uint8_t* view = !streamed && walk_ahead && h.stored_size <= view_max
                                  ? walk_ahead->view(uint64_t(pos), h.stored_size, &hold)
                                  : nullptr;
        quiet.reset();
        bool read_ok = view ? true
                       : streamed
                           ? walk_ahead || fseeko(f, pos + off_t(h.stored_size), SEEK_SET) == 0
                           : read_stored(f, h.stored_size, file_size == ULVAR_SIZE_UNKNOWN, &data, h.path,
                                         walk_ahead, uint64_t(pos));
        const uint8_t* stored = view ? view : data.get();
        quiet.emplace();
        // The index copies every field but the SHA-256; when that was
        // damaged too, it is recomputed from the data, and accepted only
        // when the header it completes matches the index.
        const bool sha_lost = read_ok && walk.last == INDEX_HEADER_NO_SHA &&
                              index_recover_sha(*walk.last_record, stored, h.stored_size,
                                                h.sha256) != 0;
        if (!settle(!read_ok || sha_lost)) break;
        if (!read_ok) {
            std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, h.path);
            status = ULVAR_EXIT_CORRUPT;
            break;
        }

        if (sha_lost) {
            std::fprintf(stderr, "%s: %s: corrupt or unrecoverable data\n", ulvar_progname, h.path);
            status = ULVAR_EXIT_CORRUPT;
            ++failed;
            continue;
        }

        if (h.flags & ENTRY_FLAG_DIR) {
            // Finished in order like a file, without a decode; waiting
            // here for every earlier entry would stall the workers at each
            // directory.
            auto e = std::make_unique<pending_decode>();
            e->h = h;
            ho.h = entry_header{};
            e->is_dir = true;
            pending.push_back(std::move(e));
            while (!pending.empty() && (pending.size() > window || threads == 1)) collect_one();
            if (stopped) break;
            continue;
        }

        // A file entry: decoded on a worker, finished here in order.
        auto e = std::make_unique<pending_decode>();
        e->h = h;
        ho.h = entry_header{};
        e->data = std::move(data);
        e->stored = stored;
        e->hold = std::move(hold);
        if (streamed) {
            e->streamed = true;
            e->stored_at = uint64_t(pos);
            e->cost = 2u << 20;  // its pieces
            // The spool lives in the destination, opened here; without one
            // (a destination that cannot be made or written) the entry is
            // decoded into memory and the writer tells the failure in order.
            if (write) {
                if (!tree_open && tree.open(base, true) == 0) tree_open = true;
                e->spooled = tree_open && tree.begin_spool(&e->spool) == 0;
                if (!e->spooled) e->cost = e->h.stored_size + std::min<uint64_t>(e->h.raw_size, UINT32_MAX);
            }
        } else {
            e->cost = e->h.stored_size + (write ? (e->h.level != 0 ? e->h.raw_size : e->h.stored_size) : 0);
            // The first entry seen on a read-ahead piece counts the piece:
            // entries are finished in order, so the pieces still held are
            // those of pending entries, plus at most the one before.
            if (e->hold && (e->hold.owner_before(last_piece) || last_piece.owner_before(e->hold))) {
                e->cost += aio_readahead::PIECE;
                last_piece = e->hold;
            }
            // An existing destination is opened now (which changes
            // nothing), a missing one is made when the first entry is
            // finished, as without spools.  Each early spool holds a
            // descriptor until it is named.
            if (write && !tree_open && !tried_early_open) {
                tried_early_open = true;
                tree_open = tree.open(base, false) == 0;
            }
            if (write && tree_open && threads > 1 && early_spools < early_spool_max) {
                e->early = true;
                ++early_spools;
            }
        }
        pending_bytes += e->cost;
        if (threads == 1) {
            decode_one(*e);  // one worker: no hand-over at all
        } else if (e->streamed) {
            // A big entry is a job of its own, so a batch does not wait on it.
            submit_batch();
            batch.push_back(e.get());
            submit_batch();
        } else {
            e->waiting = true;
            batch.push_back(e.get());
            batch_bytes += e->h.stored_size;
        }
        pending.push_back(std::move(e));
        if (batch.size() >= batch_entries || batch_bytes >= batch_stored_bytes) submit_batch();
        while (!pending.empty() &&
               (pending.size() > window || pending_bytes > byte_budget || threads == 1))
            collect_one();
        if (stopped) break;
    }
    {
        progress_hold quiet;
        drain();
    }
    if (pipe && at_end && !stopped) {
        const int tr = tail.finish(f, archive, consumed);
        if (status < tr) status = tr;
    } else if (pipe) {
        stream_tail::drain(f);
    }

    // Damage the walk went past (a corrected or skipped header, a missing
    // end marker, a wrong entry count) was told where it was met.
    if (entry_walk_damaged(&walk) && status < ULVAR_EXIT_CORRUPT) status = ULVAR_EXIT_CORRUPT;
    progress_stop();
    if (matched == 0) print_no_match(selector_count, dates);
    if (tree_open) tree.finish();
    std::fclose(f);
    // Everything on stdout is out before the lines below, wherever the two
    // streams go.
    output_flush();
    if (report && report->strict && corrected_entries > 0) {
        std::fprintf(stderr, "%s: %lu entr%s needed correction (--strict)\n", ulvar_progname,
                     corrected_entries, corrected_entries == 1 ? "y" : "ies");
        if (status < ULVAR_EXIT_CORRUPT) status = ULVAR_EXIT_CORRUPT;
    }
    if (!write && report && (report->verbose || isatty(STDERR_FILENO)))
        std::fprintf(stderr, "%s: %lu entries tested, %llu bits corrected, %lu failed\n",
                     ulvar_progname, matched, corrected_bits, failed);
    // The recovery record, when there is one, says what is damaged anywhere
    // in the archive and whether -r can rebuild it.
    if (!write && file_size != ULVAR_SIZE_UNKNOWN) report_record(archive, &status);
    return status;
}
