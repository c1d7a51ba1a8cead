// SPDX-License-Identifier: BSD-2-Clause
// Create mode, and the pieces append reuses: gathering inputs into a sorted
// entry list, and writing that list with batched BCH encoding.
//
// File entries are independent, so workers (core/workers) read, compress,
// hash and protect them ahead of the writer, which takes the results in
// list order.  The writer keeps a queue of ready entries and writes it out
// at 512 entries, 32 MiB of blobs, a directory or the end, as it did when
// everything ran on one thread, so the bytes, the progress lines and what a
// failure leaves printed are the same for any worker count.  With a GPU
// present the parity is left to one bch_encode_batch call per queue, so
// that the backend sees many blobs at once; the bytes on disk are the same
// as encoding one blob at a time.  A directory entry flushes the queue
// first, so the archive is written strictly in list order and never has to
// be reordered.
//
// A new archive is written into a temporary file next to it and renamed into
// place only once it is complete and on stable storage: a failed run never
// leaves a half-written archive behind, and `-c -y` over an existing archive
// keeps the old one until the new one is whole.

#include "cli/create.h"
#include "cli/views.h"
#include "core/names.h"
#include "core/progress.h"

#include "core/entry_index.h"
#include "core/archive_lock.h"
#include "core/archive_io.h"
#include "core/recovery.h"

#include "core/sha256.h"
#include "core/temp_files.h"
#include "core/trailer.h"
#include "core/workers.h"

#include "bch/bch_cuda_stub.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using owned_text = std::unique_ptr<char, bch_free_deleter>;

bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The error of a failed archive write, for the caller's message.
thread_local int last_write_errno = 0;
int write_failed() {
    last_write_errno = errno ? errno : EIO;
    return -1;
}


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

// Adds the record of an entry just written with header h to idx (if any),
// at the offset where the entry before it ended.
void index_add(archive_index* idx, const entry_header& h) {
    if (!idx) return;
    index_record rec{};
    rec.offset = idx->end_marker;
    rec.path = h.path;
    rec.check = index_entry_check(&h, h.path, rec.path.size());
    rec.h = h;
    rec.h.path = nullptr;
    std::memset(rec.h.sha256, 0, 32);
    idx->end_marker += ULVAR_ENTRY_HEADER_LEN + rec.path.size() + h.stored_size;
    idx->records.push_back(std::move(rec));
}

void release_pending(pending_entry& p) {
    std::free(p.blob);
    std::free(p.out);
    p.blob = nullptr;
    p.out = nullptr;
}

// The line of one written entry; it also counts the entry (and, unless
// they were counted piece by piece, its bytes) for the status line.
void report_entry(const char* path, uint64_t original_size, uint64_t stored_size,
                  bool bytes_counted = false) {
    char a[32], b[32];
    double pct = original_size ? static_cast<double>(stored_size) * 100.0 /
                                     static_cast<double>(original_size)
                               : 0.0;
    progress_add(1, bytes_counted ? 0 : original_size, nullptr);
    progress_hold quiet;
    std::printf("  %s  %s -> %s (%.1f%%)\n", names_escape(path).c_str(), human_size(original_size, a),
                human_size(stored_size, b), pct);
}

// Reads until want bytes are in or the file ends; the count, or -1.
ssize_t read_full(int fd, uint8_t* buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Starts the kernel writing what has reached the archive so far, without
// waiting for it, so that the fsync ending a create waits for the last few
// MiB rather than the whole archive.  Only a hint: its errors (a pipe, a
// file system without it) are ignored, and the fsync still decides.
void start_writeback(FILE* file) {
    sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Archive bytes written between two writeback hints of the streamed path.
constexpr uint64_t writeback_every = 8u << 20;

// Data bytes per streamed piece: about this much, rounded down to whole
// blocks, so that a piece and its protected form stay in the core's cache
// while they are hashed, encoded and written.
constexpr uint64_t stream_piece_bytes = 524288;

// Buffers of the streamed path, kept for every big file of one run: the
// first piece, read before the code is chosen, and a ring of pieces read and
// protected on workers ahead of the writer; and the workers themselves,
// started with the first big file.
struct stream_buffers {
    struct piece {
        std::vector<uint8_t> in, out;
        ssize_t got = 0;       // bytes read, or -1
        int read_errno = 0;
        uint64_t out_len = 0;  // protected bytes, 0 when the encoder failed
        int write_errno = 0;   // of a piece its worker wrote
        uint16_t crc0 = 0;     // its CRC-16 from 0, when its worker wrote it
        std::vector<iovec> iov;
        uint64_t ticket = 0;
    };
    std::vector<uint8_t> first_in, first_out;
    std::vector<piece> ring;
    std::unique_ptr<std::atomic<uint32_t>[]> ready;  // by slot: its piece's index + 1 once done
    size_t ready_count = 0;
    std::unique_ptr<ulvar_workers> pool;
};

// Writes every byte the iovecs name at offset, resuming short and
// interrupted writes; 0, or -1 with errno.
int pwritev_all(int fd, iovec* iov, int count, uint64_t offset) {
    while (count > 0) {
        ssize_t n = pwritev(fd, iov, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        offset += static_cast<uint64_t>(n);
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

// Reads until want bytes are in or the file ends, at offset; the count, or -1.
ssize_t pread_full(int fd, uint8_t* buf, size_t want, uint64_t offset) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(fd, buf + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// SHA-256 and CRC-16 of a stored entry's pieces, computed on a second core
// while the caller encodes and writes the same pieces.  A digest cannot be
// split, and on one core it is the slowest step of a stored entry.  Pieces
// are summed in the order submitted; at most two are outstanding, and
// wait_until(n) returns once the first n are summed, after which their
// buffers may be reused.  When no thread can be started the pieces are
// summed at submission.
class piece_checksums {
public:
    // own_thread false: every piece is summed at submission, by the caller.
    explicit piece_checksums(bool own_thread = true) {
        ulvar_sha256_init(&sha_);
        if (!own_thread) return;
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~piece_checksums() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    piece_checksums(const piece_checksums&) = delete;
    piece_checksums& operator=(const piece_checksums&) = delete;

    void submit(const uint8_t* p, size_t n) {
        if (!worker_.joinable()) {
            sum(p, n);
            ++submitted_;
            done_ = submitted_;
            return;
        }
        // Slot submitted_ % 2 is free once the piece two back is summed.
        if (submitted_ >= 2) wait_until(submitted_ - 1);
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs_[submitted_ % 2] = {p, n};
            ++submitted_;
        }
        cv_.notify_all();
    }
    void wait_until(uint64_t n) {
        if (!worker_.joinable()) return;
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return done_ >= n; });
    }
    uint64_t submitted() const { return submitted_; }
    // Both sums, once every piece is in.
    uint16_t finish(uint8_t* digest) {
        wait_until(submitted_);
        ulvar_sha256_final(&sha_, digest);
        return crc_;
    }

private:
    struct job {
        const uint8_t* p;
        size_t n;
    };
    void sum(const uint8_t* p, size_t n) {
        ulvar_sha256_update(&sha_, p, n);
        crc_ = crc16_update(crc_, p, n);
    }
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || done_ < submitted_; });
            if (stop_) return;
            const job j = jobs_[done_ % 2];
            lock.unlock();
            sum(j.p, j.n);
            lock.lock();
            ++done_;
            cv_.notify_all();
        }
    }

    ulvar_sha256_ctx sha_;
    uint16_t crc_ = crc16_of(nullptr, 0);
    std::mutex mu_;
    std::condition_variable cv_;
    job jobs_[2] = {};
    uint64_t submitted_ = 0;  // written by the caller under mu_
    uint64_t done_ = 0;       // written by the worker under mu_
    bool stop_ = false;
    std::thread worker_;
};

// Writes file entry e, stored at level 0, by reading it in pieces of whole
// BCH blocks and writing each piece's protected form at once; blocks are
// encoded independently, so the bytes are those of encoding the whole blob.
// The entry header goes first with its sizes and checksums still empty and
// is written again once they are known.  The code depends on the blob's
// length only while it fits one codeword; the first piece holds at least two
// blocks of the largest field's code, so a file that fills it takes that
// code whatever its final length, and a shorter one is all in the buffer
// before anything is chosen.
//
// After the first piece, workers read the following pieces by offset and
// protect them ahead of this thread, which only writes them in order while
// a second thread sums them; the file ends at the first piece that comes
// short, and pieces read beyond it are dropped, so the entry holds exactly
// the bytes one reading from the start would have got.
// 0 when written, 1 when the output cannot seek back or the code cannot be
// chosen (the caller then takes the queued path, which reports it), -1
// after a failure (reported unless it is a write error).
int stream_stored_entry(FILE* file, const input_entry& e, const bch_request* req,
                        stream_buffers& sb, uint64_t* total_in, uint64_t* total_out, bool* changed,
                        archive_index* idx, uint8_t* sha256_out = nullptr, uint64_t* raw_out = nullptr) {
    const off_t header_at = ftello(file);
    const bch_poly* big = nullptr;
    if (header_at < 0 || entry_pick_poly(UINT64_MAX, req, &big) != 0) return 1;
    // An output opened for appending writes every piece (and the header
    // written again) at its end, wherever it was meant to go.
    const int flags = fileno(file) >= 0 ? fcntl(fileno(file), F_GETFL) : 0;
    if (flags > 0 && (flags & O_APPEND)) return 1;

    int fd = open(e.source_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot read %s, aborting\n", ulvar_progname, e.source_path);
        return -1;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat before;
    const bool watched = fstat(fd, &before) == 0;
    auto fail_read = [&] {
        std::fprintf(stderr, "%s: cannot read %s, aborting\n", ulvar_progname, e.source_path);
        close(fd);
        return -1;
    };
    auto fail_encode = [&] {
        std::fprintf(stderr, "%s: failed to encode %s\n", ulvar_progname, e.source_path);
        close(fd);
        return -1;
    };

    const uint64_t k = big ? bch_max_data(big) : stream_piece_bytes;
    const uint64_t blocks = std::max<uint64_t>(1, stream_piece_bytes / k);
    const size_t piece = static_cast<size_t>(blocks * k);
    const size_t first = std::max(piece, static_cast<size_t>(2 * k));
    if (sb.first_in.size() < first) sb.first_in.resize(first);
    ssize_t got = read_full(fd, sb.first_in.data(), first);
    if (got < 0) return fail_read();

    const bch_poly* poly = big;
    if (static_cast<size_t>(got) < first && entry_pick_poly(uint64_t(got), req, &poly) != 0) {
        close(fd);
        return 1;
    }

    entry_header h{};
    h.path = e.stored_path;
    if (write_entry_header(file, &h) != 0) {
        write_failed();
        close(fd);
        return -1;
    }

    // Where the code has few blocks per piece (or there is none), a piece
    // goes to the archive from the buffer it was read into, block and
    // parity in turn, by the worker that read it and while it is still in
    // that core's cache, at the offset its place in the file gives it (all
    // pieces but the last have the same length): the archive is written by
    // several threads at once and the data is copied once less.  Otherwise
    // each piece is protected into a buffer and written here, in order.
    const uint64_t P = poly ? bch_encoded_len(0, poly) : 0;
    const size_t per_piece = static_cast<size_t>(std::max<uint64_t>(first / k, 1));
    const int out_fd = fileno(file);
    const bool direct = out_fd >= 0 && per_piece <= 64 && std::fflush(file) == 0;
    const off_t data_at = direct ? ftello(file) : 0;
    if (data_at < 0) {
        write_failed();
        close(fd);
        return -1;
    }
    // Writes n bytes of data and, with a code, their parity at offset.
    auto write_direct = [&](const uint8_t* in, size_t n, const uint8_t* parity, uint64_t offset,
                            std::vector<iovec>& iov) {
        iov.resize(2 * per_piece);
        int c = 0;
        if (!poly) {
            iov[0] = {const_cast<uint8_t*>(in), n};
            c = n ? 1 : 0;
        }
        for (size_t off = 0, b = 0; poly && (off < n || b == 0); off += k, ++b) {
            const size_t d = static_cast<size_t>(std::min<uint64_t>(k, n - off));
            if (d) iov[size_t(c++)] = {const_cast<uint8_t*>(in + off), d};
            iov[size_t(c++)] = {const_cast<uint8_t*>(parity + b * P), static_cast<size_t>(P)};
            if (n == 0) break;
        }
        return pwritev_all(out_fd, iov.data(), c, offset);
    };
    // Protected length of n bytes; 0 when the encoder fails.
    auto encode = [poly, direct](const uint8_t* in, size_t n, uint8_t* out) -> uint64_t {
        if (!poly) return n;
        if (!direct) return bch_encode(in, n, poly, out);
        return bch_parity(in, n, poly, out) ? bch_encoded_len(n, poly) : 0;
    };

    // Written by the workers, the pieces are hashed by this thread as they
    // come in (a digest cannot be split), which is then the one thread that
    // sees every byte in order: handing them to yet another thread would
    // only add a wait per piece.  Their CRC-16s are taken by the workers
    // and joined here.
    piece_checksums sums(!direct);
    ulvar_sha256_ctx sha;
    ulvar_sha256_init(&sha);
    uint16_t crc = crc16_of(nullptr, 0);
    auto sum = [&](const uint8_t* in, size_t n, uint16_t crc0) {
        if (!direct) {
            sums.submit(in, n);
            return;
        }
        ulvar_sha256_update(&sha, in, n);
        crc = crc16_combine(crc, crc0, n);
    };
    uint64_t raw_len = 0, stored_len = 0, unhinted = 0;
    // Counts a written piece.
    auto count = [&](size_t n, uint64_t len) {
        raw_len += n;
        stored_len += len;
        unhinted += len;
        progress_add(0, n, nullptr);
        if (unhinted >= writeback_every && !direct) {
            start_writeback(file);
            unhinted = 0;
        }
    };
    // Writes one piece here (protected when there is a code).
    auto put = [&](const uint8_t* in, size_t n, const uint8_t* out, uint64_t out_len) {
        const uint8_t* bytes = poly ? out : in;
        if (out_len && std::fwrite(bytes, 1, out_len, file) != out_len) return write_failed();
        count(n, out_len);
        return 0;
    };
    // The first piece; an empty file still gets its one parity block.
    const size_t n0 = static_cast<size_t>(got);
    if (poly && sb.first_out.size() < bch_encoded_len(first, poly))
        sb.first_out.resize(static_cast<size_t>(bch_encoded_len(first, poly)));
    const uint64_t out0 = encode(sb.first_in.data(), n0, sb.first_out.data());
    if (poly && out0 == 0) return fail_encode();
    sum(sb.first_in.data(), n0, crc16_update(0, sb.first_in.data(), n0));
    if (direct) {
        std::vector<iovec> iov;
        if (write_direct(sb.first_in.data(), n0, sb.first_out.data(), uint64_t(data_at), iov) != 0) {
            write_failed();
            close(fd);
            return -1;
        }
        count(n0, out0);
    } else if (put(sb.first_in.data(), n0, sb.first_out.data(), out0) != 0) {
        close(fd);
        return -1;
    }

    bool overshot = false;  // a piece past the end wrote into the archive
    if (n0 == first) {
        if (!sb.pool) {
            int n = ulvar_threads_resolve(ulvar_threads());
            // Four keep up with the hashing with room to spare (each
            // protects and writes about 2 GB/s, SHA-256 takes 2.2 GB/s);
            // more only contend for the output file's inode lock, which
            // cost 0.7 cpu seconds a GiB at eight and no wall time.
            sb.pool = std::make_unique<ulvar_workers>(std::min(n, 4));
        }
        const size_t slots = 2 * static_cast<size_t>(sb.pool->size()) + 2;
        if (sb.ring.size() < slots) sb.ring.resize(slots);
        if (sb.ready_count < slots) {
            sb.ready.reset(new std::atomic<uint32_t>[slots]);
            sb.ready_count = slots;
        }
        for (size_t j = 0; j < slots; j++) sb.ready[j].store(0);
        const size_t out_cap = !poly ? 0 : direct ? per_piece * static_cast<size_t>(P)
                                                  : static_cast<size_t>(bch_encoded_len(piece, poly));
        const uint64_t piece_stored = poly ? bch_encoded_len(piece, poly) : piece;
        for (size_t j = 0; j < slots; j++) {
            if (sb.ring[j].in.size() < piece) sb.ring[j].in.resize(piece);
            if (sb.ring[j].out.size() < out_cap) sb.ring[j].out.resize(out_cap);
        }
        // Each worker claims the next piece itself and takes it on once its
        // slot is free (the piece `slots` before it is done with here); this
        // thread waits only for the piece it needs next.  Handing every
        // piece out from here cost a lock and a wake-up each, a fifth of a
        // second on a GiB, on the thread that also has to hash every byte.
        std::atomic<uint64_t> claimed{0};      // pieces claimed, counted after the first
        std::atomic<uint64_t> freed{0};        // pieces done with here
        std::atomic<uint64_t> waiting_for{UINT64_MAX};
        std::atomic<int> freed_waiters{0};
        // No more than the ring, or the piece waited for here could be one
        // no worker may take on.
        const uint64_t hand_back = std::max<uint64_t>(1, slots / 2);
        std::atomic<bool> halt{false};
        constexpr uint64_t halted = UINT64_MAX;
        // Reads, protects and (direct) writes piece i into its slot.
        auto do_piece = [&](uint64_t i) {
            stream_buffers::piece& pc = sb.ring[i % slots];
            const uint64_t from = first + i * piece;
            const uint64_t to = uint64_t(data_at) + out0 + i * piece_stored;
            pc.got = pread_full(fd, pc.in.data(), piece, from);
            pc.read_errno = pc.got < 0 ? errno : 0;
            pc.out_len = pc.got > 0 ? encode(pc.in.data(), size_t(pc.got), pc.out.data()) : 0;
            pc.crc0 = direct && pc.got > 0 ? crc16_update(0, pc.in.data(), size_t(pc.got)) : 0;
            pc.write_errno = 0;
            if (direct && pc.out_len) {
                if (write_direct(pc.in.data(), size_t(pc.got), pc.out.data(), to, pc.iov) != 0)
                    pc.write_errno = errno ? errno : EIO;
                else  // the piece's writeback starts now, off the writing thread
                    sync_file_range(out_fd, static_cast<off_t>(to), static_cast<off_t>(pc.out_len),
                                    SYNC_FILE_RANGE_WRITE);
            }
        };
        auto run_pieces = [&](int) {
            for (;;) {
                if (halt.load()) return;
                const uint64_t i = claimed.fetch_add(1);
                for (;;) {
                    const uint64_t f = freed.load();
                    if (f == halted) return;
                    if (i < f + slots) break;
                    freed_waiters.fetch_add(1);
                    if (freed.load() == f) freed.wait(f);
                    freed_waiters.fetch_sub(1);
                }
                do_piece(i);
                sb.ready[i % slots].store(uint32_t(i) + 1);
                if (waiting_for.load() == i) sb.ready[i % slots].notify_one();
            }
        };
        // Without threads (none could be started) each piece is done here.
        const bool inline_pieces = !sb.pool->threaded();
        std::vector<uint64_t> jobs;
        for (int w = 0; !inline_pieces && w < sb.pool->size(); w++)
            jobs.push_back(sb.pool->submit(run_pieces));
        // Stops the workers and returns once none of them runs; a piece read
        // beyond the end that wrote into the archive is told by overshot.
        uint64_t last = 0;
        auto stop_pieces = [&] {
            halt.store(true);
            freed.store(halted);
            freed.notify_all();
            for (uint64_t t : jobs) sb.pool->wait(t);
            for (size_t j = 0; direct && j < slots; j++) {
                const uint32_t r = sb.ready[j].load();
                // Slots hold pieces within `slots` of the last: compared
                // as a difference, the 32-bit index is enough.
                if (r != 0 && int32_t(uint32_t(r - 1) - uint32_t(last)) > 0 && sb.ring[j].out_len)
                    overshot = true;
            }
        };
        int rc = 0;
        for (uint64_t i = 0;; i++) {
            stream_buffers::piece& pc = sb.ring[i % slots];
            std::atomic<uint32_t>& ready = sb.ready[i % slots];
            const uint32_t want = uint32_t(i) + 1;
            if (inline_pieces) {
                do_piece(i);
                ready.store(want);
            } else if (ready.load() != want) {
                waiting_for.store(i);
                for (uint32_t v; (v = ready.load()) != want;) ready.wait(v);
                waiting_for.store(UINT64_MAX);
            }
            const size_t n = pc.got > 0 ? static_cast<size_t>(pc.got) : 0;
            if (pc.got < 0) {
                errno = pc.read_errno;
                rc = -2;
            } else if (n && pc.out_len == 0) {
                rc = -3;
            } else if (direct && pc.write_errno) {
                errno = pc.write_errno;
                write_failed();
                rc = -1;
            } else if (n) {
                sum(pc.in.data(), n, pc.crc0);
                if (!direct && put(pc.in.data(), n, pc.out.data(), pc.out_len) != 0)
                    rc = -1;
                else if (direct)
                    count(n, pc.out_len);
            }
            if (rc != 0 || n < piece) {
                last = i;
                const int saved = errno;
                stop_pieces();
                errno = saved;
                break;
            }
            // The slot is free again once it is summed.  Slots go back to
            // the workers half a ring at a time: they outrun the hashing
            // here, so they wait on nearly every slot, and waking them for
            // each one cost a futex wake per worker per piece on the thread
            // that sets the pace (a sixth of its time on a GiB).
            sums.wait_until(sums.submitted());
            if (i + 1 - freed.load() >= hand_back) {
                freed.store(i + 1);
                if (freed_waiters.load() != 0) freed.notify_all();
            }
        }
        // The summing thread may still read the last pieces: finish() below
        // waits for it before the buffers are touched again.
        if (rc != 0) {
            sums.finish(h.sha256);
            if (rc == -2) return fail_read();
            if (rc == -3) return fail_encode();
            close(fd);
            return -1;
        }
    }
    archive_test_pause("read");
    struct stat after;
    if (watched && fstat(fd, &after) == 0)
        *changed = !same_state(before, after) || static_cast<uint64_t>(after.st_size) != raw_len;
    close(fd);

    h.crc16 = sums.finish(h.sha256);
    if (direct) {
        ulvar_sha256_final(&sha, h.sha256);
        h.crc16 = crc;
    }
    h.level = 0;
    if (poly) {
        h.flags = ENTRY_FLAG_ECC;
        entry_header_set_poly_id(&h, poly->id);
    }
    h.raw_size = raw_len;
    h.stored_size = stored_len;
    h.blob_size = raw_len;
    h.mode = e.mode;
    h.mtime = e.mtime;
    // Written past the stream's back: it learns where the entry ends.  A
    // file that grew while it was read can have had pieces beyond the
    // entry's end written; they are cut off (the entry is last so far).
    const off_t end = direct ? data_at + static_cast<off_t>(stored_len) : ftello(file);
    if (overshot && ftruncate(out_fd, end) != 0) return write_failed();
    if (end < 0 || fseeko(file, header_at, SEEK_SET) != 0 || write_entry_header(file, &h) != 0 ||
        fseeko(file, end, SEEK_SET) != 0)
        return write_failed();

    index_add(idx, h);
    report_entry(e.stored_path, raw_len, stored_len, true);
    if (sha256_out) std::memcpy(sha256_out, h.sha256, 32);
    if (raw_out) *raw_out = raw_len;
    *total_in += raw_len;
    *total_out += stored_len;
    return 0;
}

}  // namespace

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

int read_file(const char* path, uint8_t** data, size_t* len) {
    bool changed = false;
    return read_file_watched(path, data, len, &changed);
}


int read_file_watched(const char* path, uint8_t** data, size_t* len, bool* changed) {
    *changed = false;
    FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    // Reads of 64 KiB into a doubling buffer, so a file that grew or shrank
    // since it was gathered is recorded with the bytes actually read.  The
    // buffer starts at the current size plus one read, so a file that keeps
    // its size is read without any regrowth.
    size_t cap = 65536, used = 0;
    struct stat st;
    const bool watched = fstat(fileno(f), &st) == 0;
    if (watched && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) < SIZE_MAX - 65536)
        cap = static_cast<size_t>(st.st_size) + 65536;
    auto* p = static_cast<uint8_t*>(xmalloc(cap));
    for (;;) {
        if (cap - used < 65536) {
            cap *= 2;
            p = static_cast<uint8_t*>(xrealloc(p, cap));
        }
        size_t n = std::fread(p + used, 1, 65536, f);
        used += n;
        if (n < 65536) break;
    }
    bool bad = std::ferror(f) != 0;
    archive_test_pause("read");
    struct stat after;
    if (watched && fstat(fileno(f), &after) == 0)
        *changed = !same_state(st, after) || static_cast<uint64_t>(after.st_size) != used;
    std::fclose(f);
    if (bad) {
        std::free(p);
        return -1;
    }
    *data = p;
    *len = used;
    return 0;
}

// ---------------------------------------------------------------------------
// Gathering

namespace {

// Names handed to one worker at a time when a gathering step is spread
// over workers.
constexpr size_t gather_chunk = 128;

// Workers for gathering, started the first time there is enough to do.
struct gather_pool {
    int threads = 1;
    std::unique_ptr<ulvar_workers> pool;
    ulvar_workers* get() {
        if (!pool && threads > 1) pool = std::make_unique<ulvar_workers>(threads);
        return pool.get();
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
               gather_pool* pool) {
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
        if (stats[i].err) {
            std::fprintf(stderr, "%s: cannot stat %s: %s\n", ulvar_progname, child.c_str(),
                         std::strerror(stats[i].err));
            if (left_out) ++*left_out;
            continue;
        }
        uint32_t mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "%s: skipping symlink %s (not stored)\n", ulvar_progname,
                         child.c_str());
        } else if (S_ISDIR(st.st_mode)) {
            entry_list_add(list, child.c_str(), (child_stored + "/").c_str(), 1, mode, 0,
                           st.st_mtime);
            walk_tree(child.c_str(), child_stored.c_str(), list, left_out, pool);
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
                   const char* exclude_what, entry_list* list, size_t* skipped) {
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
        const char* base = base_name(real.get());
        uint32_t mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            entry_list_add(list, real.get(), (std::string(base) + "/").c_str(), 1, mode, 0,
                           st.st_mtime);
            walk_tree(real.get(), base, list, &walk_problems, &workers);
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

// ---------------------------------------------------------------------------
// Writing entries

namespace {

// Writes the protected form of blob piece by piece, a few whole blocks at a
// time: blocks are encoded independently, so the bytes are those of
// bch_encode over the whole blob, without a second copy of it in memory.
// 0, or -1 (a write error recorded for the caller's message, or an encoder
// failure, said here).
int write_protected(FILE* file, const char* source_path, const uint8_t* blob, uint64_t blob_len,
                    const bch_poly* poly) {
    const uint64_t k = bch_max_data(poly);
    const uint64_t blocks = std::max<uint64_t>(1, stream_piece_bytes / k);
    const uint64_t piece = blocks * k;
    std::vector<uint8_t> out(static_cast<size_t>(bch_encoded_len(std::min(piece, blob_len), poly)));
    for (uint64_t at = 0; at < blob_len; at += piece) {
        const uint64_t n = std::min(piece, blob_len - at);
        const uint64_t len = bch_encode(blob + at, n, poly, out.data());
        if (len == 0) {
            std::fprintf(stderr, "%s: failed to encode %s\n", ulvar_progname, source_path);
            return -1;
        }
        if (std::fwrite(out.data(), 1, len, file) != len) return write_failed();
    }
    return 0;
}

}  // namespace

int flush_pending(FILE* file, pending_entry* queue, size_t* count, uint64_t* queued_bytes,
                  uint64_t* total_in, uint64_t* total_out, archive_index* idx) {
    size_t n = *count;
    if (n == 0) return 0;

    std::vector<bch_batch_item> jobs;
    std::vector<size_t> job_of;  // queue index of each job
    jobs.reserve(n);
    for (size_t i = 0; i < n; i++) {
        pending_entry& p = queue[i];
        // No parity, a worker made it, or it is made while written.
        if (!p.poly || !p.blob || p.parity_at_write) continue;
        bch_batch_item job{};
        job.in = p.blob;
        job.in_len = p.blob_len;
        job.raw_len = 0;
        job.poly = p.poly;
        job.out = p.out;
        job.out_cap = p.out_len;
        jobs.push_back(job);
        job_of.push_back(i);
    }

    bool ok = true;
    if (!jobs.empty()) {
        if (bch_encode_batch(jobs.data(), static_cast<int>(jobs.size())) != 0) ok = false;
        for (size_t j = 0; ok && j < jobs.size(); j++)
            if (jobs[j].status != 0 || jobs[j].out_len != queue[job_of[j]].out_len) ok = false;
    }

    for (size_t i = 0; ok && i < n; i++) {
        pending_entry& p = queue[i];
        if (write_entry_header(file, &p.header) != 0) {
            write_failed();
            ok = false;
            break;
        }
        if (p.parity_at_write) {
            if (write_protected(file, p.input->source_path, p.blob, p.blob_len, p.poly) != 0) {
                ok = false;
                break;
            }
        } else if (p.out_len && std::fwrite(p.out, 1, p.out_len, file) != p.out_len) {
            write_failed();
            ok = false;
            break;
        }
        index_add(idx, p.header);
        report_entry(p.header.path, p.original_size, p.out_len);
        *total_in += p.original_size;
        *total_out += p.out_len;
    }

    if (ok) start_writeback(file);
    for (size_t i = 0; i < n; i++) release_pending(queue[i]);
    *count = 0;
    *queued_bytes = 0;
    return ok ? 0 : -1;
}

namespace {

// What a worker makes of one file entry: the entry ready to be queued, or
// why not.  Messages wait for the writer, which prints them in list order.
struct prepared_entry {
    enum { READY, UNREADABLE, REFUSED } status = READY;
    int read_errno = 0;    // why it was unreadable
    bool changed = false;  // it changed while it was read (stored as read)
    pending_entry p{};
};

// The piece a worker reads a big file in, one per thread and kept.
constexpr size_t read_piece_bytes = 1u << 20;
thread_local std::unique_ptr<uint8_t[]> read_piece;

// prepare_entry of a big file at a level above 0: the file is read in
// pieces into the encoder and hashed on the way, so only the compressed
// form is held.  Its parity is left to the writer, which protects and
// writes it piece by piece; a file that does not get smaller is marked to
// be streamed again as it is.  Same bytes as reading it whole.
void prepare_streamed(const input_entry& e, int level, const bch_request* req,
                      prepared_entry& out) {
    int fd = open(e.source_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.status = prepared_entry::UNREADABLE;
        out.read_errno = errno;
        return;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat before;
    const bool watched = fstat(fd, &before) == 0;
    if (!read_piece) read_piece.reset(new uint8_t[read_piece_bytes]);
    uint8_t* piece = read_piece.get();
    pending_entry& p = out.p;
    ulvar_sha256_ctx sha;
    ulvar_sha256_init(&sha);
    uint64_t raw_len = 0;
    uint8_t* blob = nullptr;
    uint64_t blob_len = 0;
    {
        lz_member_writer member(level);
        for (;;) {
            const ssize_t got = read_full(fd, piece, read_piece_bytes);
            if (got < 0) {
                out.status = prepared_entry::UNREADABLE;
                out.read_errno = errno;
                close(fd);
                return;
            }
            ulvar_sha256_update(&sha, piece, size_t(got));
            if (member.feed(piece, uint64_t(got)) != 0) {
                out.status = prepared_entry::REFUSED;
                close(fd);
                return;
            }
            raw_len += uint64_t(got);
            if (size_t(got) < read_piece_bytes) break;
        }
        archive_test_pause("read");
        struct stat after;
        if (watched && fstat(fd, &after) == 0)
            out.changed = !same_state(before, after) || static_cast<uint64_t>(after.st_size) != raw_len;
        close(fd);
        if (member.finish(&blob, &blob_len) != 0) {
            out.status = prepared_entry::REFUSED;
            return;
        }
    }
    ulvar_sha256_final(&sha, p.header.sha256);
    p.input = &e;
    p.header.path = e.stored_path;
    p.original_size = raw_len;
    p.header.mode = e.mode;
    p.header.mtime = e.mtime;
    if (blob_len >= raw_len) {
        std::free(blob);
        p.restream = true;
        return;
    }
    const bch_poly* poly = nullptr;
    if (entry_pick_poly(blob_len, req, &poly) != 0) {
        std::free(blob);
        out.status = prepared_entry::REFUSED;
        return;
    }
    p.header.crc16 = crc16_of(blob, blob_len);
    p.header.level = static_cast<uint8_t>(level);
    p.poly = poly;
    p.blob_len = blob_len;
    if (poly) {
        p.header.flags = ENTRY_FLAG_ECC;
        entry_header_set_poly_id(&p.header, poly->id);
        p.blob = blob;
        p.out_len = bch_encoded_len(blob_len, poly);
        p.parity_at_write = true;
    } else {
        p.out = blob;
        p.out_len = blob_len;
    }
    p.header.raw_size = raw_len;
    p.header.stored_size = p.out_len;
    p.header.blob_size = blob_len;
}

// Reads the file, builds its blob and checksums and, with parity_here,
// its protected form (the batch is then left nothing to do for it; without,
// the blob stays for flush_pending to encode with the others).  Runs on a
// worker; touches nothing but e and out.  whole: read the file whole even
// when it is big (the fallback of an output that cannot take pieces).
void prepare_entry(const input_entry& e, int level, const bch_request* req, bool parity_here,
                   prepared_entry& out, bool whole = false) {
    if (!whole && level > 0 && e.size >= compress_stream_min_bytes) {
        prepare_streamed(e, level, req, out);
        return;
    }
    uint8_t* raw = nullptr;
    size_t raw_len = 0;
    if (read_file_watched(e.source_path, &raw, &raw_len, &out.changed) != 0) {
        out.status = prepared_entry::UNREADABLE;
        out.read_errno = errno;
        return;
    }
    pending_entry& p = out.p;
    p.input = &e;
    p.header.path = e.stored_path;
    uint8_t* blob = nullptr;
    uint64_t blob_len = 0;
    const bch_poly* poly = nullptr;
    int level_used = level;
    if (entry_blob_prepare(raw, raw_len, level, req, &blob, &blob_len, &poly, &level_used,
                           p.header.sha256, &p.header.crc16) != 0) {
        std::free(raw);
        out.status = prepared_entry::REFUSED;
        return;
    }
    p.blob = blob;
    p.blob_len = blob_len;
    p.poly = poly;
    p.original_size = raw_len;
    p.header.level = static_cast<uint8_t>(level_used);
    if (poly) {
        p.header.flags = ENTRY_FLAG_ECC;
        entry_header_set_poly_id(&p.header, poly->id);
        p.out_len = bch_encoded_len(blob_len, poly);
        // The raw data is done with; its storage becomes the output
        // buffer, so a big file's pages are not given back and faulted
        // in again (the resize of a large block remaps, it copies
        // nothing).
        p.out = static_cast<uint8_t*>(xrealloc(raw, p.out_len ? p.out_len : 1));
        raw = nullptr;
        // Blocks are encoded independently, so one blob alone gives the
        // bytes of the batch.  Should it fail, the blob stays and the
        // batch tries again and reports it.
        if (parity_here && bch_encode(p.blob, blob_len, poly, p.out) == p.out_len) {
            std::free(p.blob);
            p.blob = nullptr;
        }
    } else {
        // Without parity the stored bytes are the blob itself: hand the
        // buffer over instead of copying it.
        std::free(raw);
        raw = nullptr;
        p.out_len = blob_len;
        p.out = blob ? blob : static_cast<uint8_t*>(xmalloc(1));
        p.blob = nullptr;
    }
    p.header.raw_size = raw_len;
    p.header.stored_size = p.out_len;
    p.header.blob_size = blob_len;
    p.header.mode = e.mode;
    p.header.mtime = e.mtime;
}

// Memory one worker of create needs besides its entry: its lzlib encoder
// (dictionary, hash table and positions, about ten dictionaries' worth)
// plus some slack for the piece in hand.
uint64_t create_worker_memory(int level) {
    return level == 0 ? (4u << 20) : uint64_t(lz_dict_size[level]) * 11 + (4u << 20);
}

// Gathered bytes of entries in flight per worker before the writer stops
// handing out more: enough to keep every worker busy on small files,
// little enough that a tree of big files does not fill the memory.
constexpr uint64_t create_bytes_per_worker = 64u << 20;

// The workers that prepare the file entries of a list ahead of the writer,
// which takes them in list order.  Each worker claims the next entry of the
// list itself, so the writer hands nothing out and is woken only when the
// entry it waits for is ready: with one wake-up per entry and a lock shared
// by every worker, the writer (one thread more than there are cores)
// waited for a core behind the workers it was to feed, and on 100,000
// small files the workers spent a sixth of their time asleep.
//
// An entry is taken on once it is within `window` entries and `budget`
// gathered bytes of the writer's head (the head itself always), so memory
// stays bounded behind a slow entry.  Which worker prepares an entry, and
// when, changes nothing the writer does with it.
class entry_feed {
public:
    entry_feed(size_t count, int threads, size_t window, uint64_t budget,
               std::function<bool(size_t)> is_work, const std::function<uint64_t(size_t)>& size_of,
               std::function<void(size_t, prepared_entry&)> prepare)
        : count_(count), window_(std::max<size_t>(window, 1)), budget_(budget),
          is_work_(std::move(is_work)), prepare_(std::move(prepare)),
          slots_(new slot[window_]), ahead_(count + 1, 0) {
        for (size_t i = 0; i < count; i++)
            ahead_[i + 1] = ahead_[i] + (is_work_(i) ? size_of(i) : 0);
        try {
            for (int t = 0; t < threads; t++) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            // Fewer workers than asked; with none, wait() prepares each entry.
        }
    }
    ~entry_feed() { stop(); }
    entry_feed(const entry_feed&) = delete;
    entry_feed& operator=(const entry_feed&) = delete;

    bool is_work(size_t i) const { return is_work_(i); }

    // Work entry i, prepared; i is the head (every entry before it consumed).
    prepared_entry& wait(size_t i) {
        slot& s = slots_[i % window_];
        const uint32_t want = uint32_t(i) + 1;
        if (threads_.empty()) {
            s.r = prepared_entry{};
            prepare_(i, s.r);
            return s.r;
        }
        uint32_t v = s.ready.load();
        if (v != want) {
            waiting_for_.store(i);
            while ((v = s.ready.load()) != want) s.ready.wait(v);
            waiting_for_.store(no_entry);
        }
        return s.r;
    }

    // Entry i is done with (its slot may be used again): the head moves on.
    void consumed(size_t i) {
        head_.store(i + 1);
        if (admission_waiters_.load() != 0) head_.notify_all();
    }

    // No entry is taken on any more; returns once every worker has ended,
    // and frees what was prepared and not consumed.
    void stop() {
        stopping_.store(true);
        head_.store(no_entry);
        head_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        for (size_t j = 0; j < window_; j++) release_pending(slots_[j].r.p);
    }

private:
    static constexpr size_t no_entry = SIZE_MAX;
    struct slot {
        std::atomic<uint32_t> ready{0};  // uint32_t(i) + 1 once entry i is prepared in it
        prepared_entry r;
    };

    bool admitted(size_t i, size_t head) const {
        if (head == no_entry) return false;
        return i == head || (i - head < window_ && ahead_[i + 1] - ahead_[head] <= budget_);
    }

    void run() {
        while (!stopping_.load()) {
            const size_t i = next_.fetch_add(1);
            if (i >= count_) return;
            if (!is_work_(i)) continue;
            // Announce the wait before looking at the head again, so that
            // consumed() either is seen here or sees the waiter.
            while (!admitted(i, head_.load())) {
                if (stopping_.load()) return;
                admission_waiters_.fetch_add(1);
                const size_t h = head_.load();
                if (!admitted(i, h) && !stopping_.load()) head_.wait(h);
                admission_waiters_.fetch_sub(1);
            }
            slot& s = slots_[i % window_];
            s.r = prepared_entry{};
            prepare_(i, s.r);
            s.ready.store(uint32_t(i) + 1);
            if (waiting_for_.load() == i) s.ready.notify_one();
        }
    }

    const size_t count_, window_;
    const uint64_t budget_;
    std::function<bool(size_t)> is_work_;
    std::function<void(size_t, prepared_entry&)> prepare_;
    std::unique_ptr<slot[]> slots_;
    std::vector<uint64_t> ahead_;  // gathered bytes of the work entries before i
    std::atomic<size_t> next_{0}, head_{0}, waiting_for_{no_entry};
    std::atomic<int> admission_waiters_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

// Entries are prepared (read, compressed, hashed, protected) on workers and
// written here in list order, through the same queue and flush rules as
// when everything ran on one thread, so the archive bytes, the lines and
// what a failure leaves printed do not depend on the worker count.
int write_entries(FILE* file, const entry_list* list, int level, const bch_request* req,
                  uint64_t* total_in, uint64_t* total_out, write_report* report) {
    last_write_errno = 0;
    archive_index* idx = report ? report->index : nullptr;
    std::vector<pending_entry> queue(pending_limit_entries);
    size_t count = 0;
    uint64_t queued = 0, in_sum = 0, out_sum = 0;
    stream_buffers pieces;
    bool ok = true;
    uint64_t total_bytes = 0;
    for (size_t i = 0; i < list->count; i++) total_bytes += list->items[i].size;
    progress_start(list->count, total_bytes);

    // With a GPU the parity is left to the batch, which hands it many blobs
    // at once; on the CPU each worker protects its own entry.
    const bool parity_on_workers = bch_gpu_available() == 0;
    auto streamed = [&](const input_entry& e) { return level == 0 && e.size >= stream_min_bytes; };
    size_t files = 0;
    for (size_t i = 0; i < list->count; i++)
        if (!list->items[i].is_dir && !streamed(list->items[i])) files++;
    int threads = ulvar_threads_resolve(ulvar_threads());
    threads = ulvar_threads_fit_memory(threads, create_worker_memory(level) +
                                                    create_bytes_per_worker);
    if (static_cast<size_t>(threads) > files) threads = static_cast<int>(files);
    // Entries in flight ahead of the writer.  The writer takes them in list
    // order, so while one slow entry (a big file) is at the head, the other
    // workers can only go on with what the window still admits: a window of
    // two entries per worker left them idle behind every file of a MiB in a
    // tree of small ones.  Memory stays bounded by the byte budget.
    const size_t window = 64 * static_cast<size_t>(threads);
    const uint64_t byte_budget = static_cast<uint64_t>(threads) * create_bytes_per_worker;

    entry_feed feed(
        list->count, threads, window, byte_budget,
        [&](size_t i) { return !list->items[i].is_dir && !streamed(list->items[i]); },
        [&](size_t i) { return list->items[i].size; },
        [&](size_t i, prepared_entry& r) {
            prepare_entry(list->items[i], level, req, parity_on_workers, r);
        });

    auto report_changed = [&](const input_entry& e) {
        std::fprintf(stderr, "%s: %s changed while being read\n", ulvar_progname, e.source_path);
        if (report) ++report->changed;
    };
    // Takes one prepared entry into the queue; false after its message.
    auto take = [&](const input_entry& e, prepared_entry& r) {
        if (r.status == prepared_entry::UNREADABLE) {
            if (report) {
                // Gone or unreadable since it was gathered: left out, named,
                // counted; the rest of the archive is still written.
                std::fprintf(stderr, "%s: cannot read %s any more, left out: %s\n", ulvar_progname,
                             e.source_path, std::strerror(r.read_errno));
                ++report->left_out;
                return true;
            }
            std::fprintf(stderr, "%s: cannot read %s, aborting\n", ulvar_progname, e.source_path);
            return false;
        }
        if (r.status == prepared_entry::REFUSED) {
            std::fprintf(stderr, "%s: failed to encode %s\n", ulvar_progname, e.source_path);
            return false;
        }
        // Stored as read: the checksums cover exactly the bytes stored.
        if (r.changed) report_changed(e);
        queue[count] = r.p;
        r.p = pending_entry{};
        count++;
        queued += queue[count - 1].blob_len;
        if (count == pending_limit_entries || queued >= pending_limit_bytes)
            return flush_pending(file, queue.data(), &count, &queued, &in_sum, &out_sum, idx) == 0;
        return true;
    };

    // A big file that did not compress: stored as it is, read again
    // straight into the archive (or, where the output cannot take pieces,
    // read whole).  A change between the two readings is reported like one
    // during a reading; the entry holds the bytes of the second.
    auto restream = [&](const input_entry& e, const prepared_entry& first) {
        if (first.changed) report_changed(e);
        if (flush_pending(file, queue.data(), &count, &queued, &in_sum, &out_sum, idx) != 0) return false;
        bool changed = false;
        uint8_t sha[32];
        uint64_t len = 0;
        int rc = stream_stored_entry(file, e, req, pieces, &in_sum, &out_sum, &changed, idx, sha, &len);
        if (rc < 0) return false;
        auto differs = [&](const uint8_t* d, uint64_t n) {
            return n != first.p.original_size || std::memcmp(d, first.p.header.sha256, 32) != 0;
        };
        if (rc == 0) {
            if (!first.changed && (changed || differs(sha, len))) report_changed(e);
            return true;
        }
        prepared_entry r;
        prepare_entry(e, level, req, parity_on_workers, r, true);
        if (first.changed)
            r.changed = false;
        else if (r.status == prepared_entry::READY && differs(r.p.header.sha256, r.p.original_size))
            r.changed = true;
        if (take(e, r)) return true;
        release_pending(r.p);
        return false;
    };

    for (size_t i = 0; i < list->count; i++) {
        const input_entry& e = list->items[i];
        progress_add(0, 0, e.stored_path);
        if (feed.is_work(i)) {
            prepared_entry& r = feed.wait(i);
            const bool taken = r.status == prepared_entry::READY && r.p.restream ? restream(e, r)
                                                                                  : take(e, r);
            if (!taken) release_pending(r.p);
            feed.consumed(i);
            if (!taken) {
                ok = false;
                break;
            }
            continue;
        }
        feed.consumed(i);
        if (e.is_dir) {
            if (flush_pending(file, queue.data(), &count, &queued, &in_sum, &out_sum, idx) != 0) {
                ok = false;
                break;
            }
            entry_header h{};
            h.path = e.stored_path;
            h.level = static_cast<uint8_t>(level);
            h.flags = ENTRY_FLAG_DIR;
            h.mode = e.mode;
            h.mtime = e.mtime;
            h.crc16 = crc16_of(nullptr, 0);
            ulvar_sha256(nullptr, 0, h.sha256);
            if (write_entry_header(file, &h) != 0) {
                write_failed();
                ok = false;
                break;
            }
            index_add(idx, h);
            std::string shown(e.stored_path);
            if (!shown.empty() && shown.back() == '/') shown.pop_back();
            progress_add(1, 0, nullptr);
            progress_hold quiet;
            std::printf("  %s/ (dir)\n", names_escape(shown).c_str());
            continue;
        }

        // A big stored file, written at once, so everything queued before
        // it goes first.
        if (flush_pending(file, queue.data(), &count, &queued, &in_sum, &out_sum, idx) != 0) {
            ok = false;
            break;
        }
        bool changed = false;
        int rc = stream_stored_entry(file, e, req, pieces, &in_sum, &out_sum, &changed, idx);
        if (rc < 0) {
            ok = false;
            break;
        }
        if (rc == 0) {
            if (changed) report_changed(e);
            continue;
        }
        // The output cannot take it in pieces: the queued path, here.
        prepared_entry r;
        prepare_entry(e, level, req, parity_on_workers, r);
        if (!take(e, r)) {
            release_pending(r.p);
            ok = false;
            break;
        }
    }
    if (ok && flush_pending(file, queue.data(), &count, &queued, &in_sum, &out_sum, idx) != 0) ok = false;

    // Work handed out beyond a failure is finished before its buffers go.
    feed.stop();
    for (size_t i = 0; i < count; i++) release_pending(queue[i]);
    progress_stop();
    *total_in = in_sum;
    *total_out = out_sum;
    if (report) report->write_errno = ok ? 0 : last_write_errno;
    return ok ? 0 : -1;
}

void report_left_out(size_t left_out, size_t changed) {
    if (left_out == 0 && changed == 0) return;
    std::fprintf(stderr, "%s: %zu input%s left out, %zu changed while being read\n", ulvar_progname,
                 left_out, left_out == 1 ? "" : "s", changed);
}

// ---------------------------------------------------------------------------
// Shared helpers

int confirm_overwrite(const char* path, overwrite_policy overwrite) {
    if (overwrite == OVERWRITE_FORCE) return 1;
    if (overwrite == OVERWRITE_NEVER) {
        std::fprintf(stderr, "%s: %s exists, skipping (--no-clobber)\n", ulvar_progname, path);
        return 0;
    }
    std::fprintf(stderr, "%s: %s exists. Overwrite? [y/N] ", ulvar_progname, path);
    std::fflush(stderr);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) {
        // Nobody answered (cron, </dev/null): the file is kept, and the
        // caller must not report the run as the success it was not.
        std::fprintf(stderr, "\n%s: no answer (end of input), %s left as it is\n", ulvar_progname, path);
        return -1;
    }
    // Swallow the rest of an overlong answer, so that it cannot answer the
    // next prompt of the same run.
    if (!std::strchr(line, '\n')) {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
    return line[0] == 'y' || line[0] == 'Y';
}

int ask_overwrite(const char* path, overwrite_policy overwrite) {
    struct stat st;
    if (overwrite == OVERWRITE_FORCE || stat(path, &st) != 0) return 1;
    return confirm_overwrite(path, overwrite);
}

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

int archive_input_is_root(const char* input) {
    owned_text real(realpath(input, nullptr));
    if (!real || !is_root_path(real.get())) return 0;
    report_root(input);
    return 1;
}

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
        if (recovery_write_trailer(fileno(file), static_cast<uint64_t>(end), index,
                                   plan.recovery_pct, plan.slice_size, plan.prior,
                                   plan.record_version ? plan.record_version
                                                       : RECOVERY_VERSION) != 0 ||
            fseeko(file, 0, SEEK_END) != 0)
            return -1;
        return 0;
    }
    std::vector<trailer_section_data> sections;
    if (plan.index) sections.push_back({TRAILER_SECTION_INDEX, index});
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
int tap_finish(FILE* tapped, index_tap* t) {
    if (std::fclose(tapped) != 0) return -1;
    if (!t->stream.done || t->stream.broken) {
        errno = EIO;
        return -1;
    }
    const std::vector<uint8_t> index = index_section_encode(t->stream.idx);
    const trailer_section_data sections[] = {{TRAILER_SECTION_INDEX, index}};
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

    if (input_count == 1) {
        owned_text real(realpath(inputs[0], nullptr));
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
    if (collect_inputs(inputs, input_count, abs_out.get(), "the output file", &list, &skipped) != 0) {
        entry_list_free(&list);
        return ULVAR_EXIT_IO;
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
    write_global_header(w, static_cast<uint32_t>(list.count), ULVAR_FORMAT_VERSION);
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
    if (write_entries(w, &list, level, req, &total_in, &total_out, na.temp_path ? &rep : nullptr) != 0) {
        if (rep.write_errno)
            std::fprintf(stderr, "%s: write failed on %s: %s\n", ulvar_progname, archive.c_str(),
                         std::strerror(rep.write_errno));
        else if (to_stdout)
            output_report_error(tap.write_errno ? tap.write_errno : errno);
        return fail();
    }
    const size_t written = list.count - rep.left_out;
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
    skipped += rep.left_out;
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
        if (tap_finish(t, &tap) != 0) {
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
        if (pct)
            std::fprintf(stderr, "%s: %s is not a regular file: written without a recovery record\n",
                         ulvar_progname, archive.c_str());
    } else if (with_index || pct) {
        trailer_plan plan;
        plan.index = with_index;
        plan.recovery_pct = pct;
        plan.entries = rep.index;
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
                written, human_size(total_in, a), human_size(total_out, b),
                skipped ? " [some files skipped]" : "");
    std::fflush(stdout);
    report_left_out(skipped, rep.changed);
    entry_list_free(&list);
    return skipped || rep.changed ? ULVAR_EXIT_IO : ULVAR_EXIT_OK;
}
