// SPDX-License-Identifier: BSD-2-Clause
// The entry writer (see core/entry_writer.h for the strategies).
//
// File entries are independent, so workers read, compress, hash and
// protect them ahead of the writer, which takes the results in list order
// (an ordered window of core/pipeline, on one pool claimed for the run).  The writer keeps a queue of ready entries and writes it out
// at 512 entries, 32 MiB of blobs, a directory or the end, as it did when
// everything ran on one thread, so the bytes, the events and what a failure
// leaves reported are the same for any worker count.  With a GPU present
// the parity is left to one bch_encode_batch call per queue, so that the
// backend sees many blobs at once; the bytes on disk are the same as
// encoding one blob at a time.  A directory entry flushes the queue first,
// so the archive is written strictly in list order and never has to be
// reordered.
//
// Every event reaches the command on the thread that called
// entry_writer_write, at the point in the run where the old single-threaded
// writer printed it, so the command's lines come out in the same order.

#include "core/entry_writer.h"

#include "core/archive_lock.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/entry_index.h"
#include "core/entry_members.h"
#include "core/format.h"
#include "core/lz.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/sha256.h"
#include "core/workers.h"

#include "bch/bch.h"
#include "bch/bch_cuda_stub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// The stdio sink

int entry_writer_file_sink::write(const void* data, size_t len) {
    return std::fwrite(data, 1, len, file_) == len ? 0 : -1;
}
int64_t entry_writer_file_sink::tell() { return static_cast<int64_t>(ftello(file_)); }
int entry_writer_file_sink::seek(int64_t at) { return fseeko(file_, static_cast<off_t>(at), SEEK_SET); }
int entry_writer_file_sink::flush() { return std::fflush(file_); }
int entry_writer_file_sink::fd() { return fileno(file_); }

namespace {

bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Why the run on this thread ended, and the error of a failed write, for
// the result.  Every failure is met on the thread that called the writer.
thread_local entry_writer_failure last_failure = ENTRY_WRITER_OK;
thread_local int last_write_errno = 0;
int write_failed() {
    last_write_errno = errno ? errno : EIO;
    last_failure = ENTRY_WRITER_WRITE;
    return -1;
}
// A failure of file e, told to the command at once, where the run stops.
int file_failed(entry_writer_events& events, const entry_source& e, entry_writer_failure why) {
    last_failure = why;
    events.failed(e, why);
    return -1;
}

// The header fields of entry e but for its checksums, which each strategy
// computes where the bytes pass (h.sha256 and h.crc16 are left as they
// are): the one place an entry's header is filled in.  A code sets the ECC
// flag and its id; extra_flags adds the type (ENTRY_FLAG_DIR).
void fill_header(entry_header& h, const entry_source& e, int level, const bch_poly* poly,
                 uint64_t raw_size, uint64_t blob_size, uint64_t stored_size,
                 uint8_t extra_flags = 0) {
    h.path = e.stored_path;
    h.level = static_cast<uint8_t>(level);
    h.flags = poly ? uint8_t(extra_flags | ENTRY_FLAG_ECC) : extra_flags;
    h.poly_id = poly ? poly->id : 0;
    h.raw_size = raw_size;
    h.stored_size = stored_size;
    h.blob_size = blob_size;
    h.mode = e.mode;
    h.mtime = e.mtime;
}

// The 80 header bytes and the path of h; 0, or -1 (a path that is empty
// or longer than 65535 bytes, nothing written, or a failed write).
int write_header(entry_writer_sink& sink, const entry_header& h) {
    const size_t plen = h.path ? std::strlen(h.path) : 0;
    // An empty path would be written as a path length of 0, which readers
    // take for the end marker: everything after it would be lost.
    if (plen == 0 || plen > ULVAR_PATH_MAX) return -1;
    uint8_t b[ULVAR_ENTRY_HEADER_LEN];
    entry_header_encode(&h, uint16_t(plen), b);
    if (sink.write(b, sizeof b) != 0) return -1;
    return sink.write(h.path, plen);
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

void release_pending(entry_pending& p) {
    std::free(p.blob);
    std::free(p.out);
    p.blob = nullptr;
    p.out = nullptr;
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
void start_writeback(entry_writer_sink& sink) {
    const int fd = sink.fd();
    if (fd >= 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Archive bytes written between two writeback hints of the streamed path.
constexpr uint64_t writeback_every = 8u << 20;

// Data bytes per streamed piece: about this much, rounded down to whole
// blocks, so that a piece and its protected form stay in the core's cache
// while they are hashed, encoded and written.
constexpr uint64_t stream_piece_bytes = 524288;

// Buffers of the streamed path, kept for every big file of one run: the
// first piece, read before the code is chosen, and the slots of the window
// of pieces read and protected on the run's workers ahead of the writer.
struct stream_buffers {
    struct piece {
        std::vector<uint8_t> in, out;
        ssize_t got = 0;       // bytes read, or -1
        int read_errno = 0;
        uint64_t out_len = 0;  // protected bytes, 0 when the encoder failed
        int write_errno = 0;   // of a piece its worker wrote
        uint16_t crc0 = 0;     // its CRC-16 from 0, when its worker wrote it
        uint64_t item = 0;     // the piece last worked in this slot
        std::vector<iovec> iov;
    };
    std::vector<uint8_t> first_in, first_out;
    std::vector<piece> ring;
    // The run's workers (nullptr: none), shared with the entries' window.
    ulvar_workers* pool = nullptr;
};

// Workers that read and protect the pieces of one big file.  Four keep up
// with the hashing with room to spare (each protects and writes about
// 2 GB/s, SHA-256 takes 2.2 GB/s); more only contend for the output file's
// inode lock, which cost 0.7 cpu seconds a GiB at eight and no wall time.
constexpr int stream_piece_workers = 4;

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

// SHA-256 and CRC-16 of a stored entry's pieces, computed on a stage of
// their own (core/pipeline) while the caller writes the same pieces.  A
// digest cannot be split, and on one core it is the slowest step of a
// stored entry.  Pieces are summed in the order submitted, at most two
// outstanding; after settle() every piece submitted is summed and its
// buffer may be reused.  The stage is claimed from the run's thread budget
// like any other thread: when it is spent (the workers hold it all) or
// when own_thread is false, every piece is summed at submission.
class piece_checksums {
public:
    explicit piece_checksums(bool own_thread) : ring_(2) {
        ulvar_sha256_init(&sha_);
        threaded_ = own_thread && stage_.start([this] { run(); });
    }
    ~piece_checksums() {
        ring_.close();
        stage_.join();
    }
    piece_checksums(const piece_checksums&) = delete;
    piece_checksums& operator=(const piece_checksums&) = delete;

    void submit(const uint8_t* p, size_t n) {
        job* j = threaded_ ? ring_.acquire() : nullptr;
        if (!j) {
            sum(p, n);
            return;
        }
        *j = {p, n};
        ring_.publish();
    }
    void settle() {
        if (threaded_) (void)ring_.drain();
    }
    // Both sums, once every piece is in.
    uint16_t finish(uint8_t* digest) {
        settle();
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
        while (job* j = ring_.front()) {
            sum(j->p, j->n);
            ring_.pop();
        }
    }

    ulvar_sha256_ctx sha_;
    uint16_t crc_ = crc16_of(nullptr, 0);
    ulvar_spsc_ring<job> ring_;
    bool threaded_ = false;
    ulvar_stage stage_;  // last: joined before the ring goes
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
// 0 when written, 1 when the sink cannot seek back or the code cannot be
// chosen (the caller then takes the queued path, which tells it), -1
// after a failure (told to events unless it is a write error).
int stream_stored_entry(entry_writer_sink& sink, const entry_source& e, const bch_request* req,
                        stream_buffers& sb, uint64_t* total_in, uint64_t* total_out, bool* changed,
                        archive_index* idx, entry_writer_events& events,
                        uint8_t* sha256_out = nullptr, uint64_t* raw_out = nullptr,
                        uint64_t counted_before = 0) {
    const int64_t header_at = sink.tell();
    const bch_poly* big = nullptr;
    if (header_at < 0 || entry_pick_poly(UINT64_MAX, req, &big) != 0) return 1;
    // A descriptor opened for appending writes every piece (and the header
    // written again) at its end, wherever it was meant to go.
    const int flags = sink.fd() >= 0 ? fcntl(sink.fd(), F_GETFL) : 0;
    if (flags > 0 && (flags & O_APPEND)) return 1;

    int fd = open(e.source_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file_failed(events, e, ENTRY_WRITER_READ);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat before;
    const bool watched = fstat(fd, &before) == 0;
    auto fail_read = [&] {
        close(fd);
        return file_failed(events, e, ENTRY_WRITER_READ);
    };
    auto fail_encode = [&] {
        close(fd);
        return file_failed(events, e, ENTRY_WRITER_ENCODE);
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

    // The sizes and checksums are known only at the end: the header goes
    // first with them empty and is written again then.
    entry_header h{};
    h.path = e.stored_path;
    if (write_header(sink, h) != 0) {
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
    const int out_fd = sink.fd();
    const bool direct = out_fd >= 0 && per_piece <= 64 && sink.flush() == 0;
    const int64_t data_at = direct ? sink.tell() : 0;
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
    // Counts a written piece.  A file read before (to be compressed, which
    // it would not be) had its bytes counted then: only what goes past
    // that reading moves the progress line.
    auto count = [&](size_t n, uint64_t len) {
        const uint64_t fresh = raw_len + n > counted_before ? raw_len + n - std::max(raw_len, counted_before) : 0;
        raw_len += n;
        stored_len += len;
        unhinted += len;
        progress_add(0, fresh, nullptr);
        if (unhinted >= writeback_every && !direct) {
            start_writeback(sink);
            unhinted = 0;
        }
    };
    // Writes one piece here (protected when there is a code).
    auto put = [&](const uint8_t* in, size_t n, const uint8_t* out, uint64_t out_len) {
        const uint8_t* bytes = poly ? out : in;
        if (out_len && sink.write(bytes, out_len) != 0) return write_failed();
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
        // The pieces after the first go through an ordered window on the
        // run's workers, whose jobs claim the next piece themselves (taking
        // it on once its slot is free): this thread waits only for the
        // piece it needs next and hands nothing out per piece; handing
        // every piece out from here cost a lock and a wake-up each, a fifth
        // of a second on a GiB, on the thread that also has to hash every
        // byte.  It does not help with pieces either: it sets the pace.
        const int jobs = sb.pool ? std::min(stream_piece_workers, sb.pool->size()) : 0;
        const size_t slots = 2 * static_cast<size_t>(std::max(jobs, 1)) + 2;
        if (sb.ring.size() < slots) sb.ring.resize(slots);
        const size_t out_cap = !poly ? 0 : direct ? per_piece * static_cast<size_t>(P)
                                                  : static_cast<size_t>(bch_encoded_len(piece, poly));
        const uint64_t piece_stored = poly ? bch_encoded_len(piece, poly) : piece;
        for (size_t j = 0; j < slots; j++) {
            if (sb.ring[j].in.size() < piece) sb.ring[j].in.resize(piece);
            if (sb.ring[j].out.size() < out_cap) sb.ring[j].out.resize(out_cap);
            sb.ring[j].item = UINT64_MAX;
        }
        // Reads, protects and (direct) writes piece i into its slot.
        auto do_piece = [&](uint64_t i, size_t slot) {
            stream_buffers::piece& pc = sb.ring[slot];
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
            pc.item = i;
        };
        int rc = 0, saved = 0;
        uint64_t last = 0;
        // Takes piece i in order; false at the file's end or a failure.
        auto take_piece = [&](uint64_t i, size_t slot) {
            stream_buffers::piece& pc = sb.ring[slot];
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
                saved = errno;
                return false;
            }
            // The slot is free again once it is summed.
            sums.settle();
            return true;
        };
        ulvar_ordered_window pieces(sb.pool, slots, 0);
        pieces.run_claiming(UINT64_MAX, nullptr, do_piece, take_piece, jobs, false);
        // A piece read beyond the end that wrote into the archive: slots
        // hold pieces within `slots` of the last.
        for (size_t j = 0; direct && j < slots; j++) {
            const stream_buffers::piece& pc = sb.ring[j];
            if (pc.item != UINT64_MAX && pc.item > last && pc.out_len) overshot = true;
        }
        errno = saved;
        // The summing stage may still read the last pieces: finish() below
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
    fill_header(h, e, 0, poly, raw_len, raw_len, stored_len);
    // Written past the stream's back: it learns where the entry ends.  A
    // file that grew while it was read can have had pieces beyond the
    // entry's end written; they are cut off (the entry is last so far).
    const int64_t end = direct ? data_at + static_cast<int64_t>(stored_len) : sink.tell();
    if (overshot && ftruncate(out_fd, static_cast<off_t>(end)) != 0) return write_failed();
    if (end < 0 || sink.seek(header_at) != 0 || write_header(sink, h) != 0 || sink.seek(end) != 0)
        return write_failed();

    index_add(idx, h);
    events.written(h, raw_len, stored_len, true);
    if (sha256_out) std::memcpy(sha256_out, h.sha256, 32);
    if (raw_out) *raw_out = raw_len;
    *total_in += raw_len;
    *total_out += stored_len;
    return 0;
}

}  // namespace

int entry_read_file_watched(const char* path, uint8_t** data, size_t* len, bool* changed) {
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

namespace {

// Writes the protected form of blob piece by piece, a few whole blocks at a
// time: blocks are encoded independently, so the bytes are those of
// bch_encode over the whole blob, without a second copy of it in memory.
// 0, or -1 (a write error recorded for the result, or an encoder failure,
// told to events).
int write_protected(entry_writer_sink& sink, const entry_source& e, const uint8_t* blob, uint64_t blob_len,
                    const bch_poly* poly, entry_writer_events& events) {
    const uint64_t k = bch_max_data(poly);
    const uint64_t blocks = std::max<uint64_t>(1, stream_piece_bytes / k);
    const uint64_t piece = blocks * k;
    std::vector<uint8_t> out(static_cast<size_t>(bch_encoded_len(std::min(piece, blob_len), poly)));
    for (uint64_t at = 0; at < blob_len; at += piece) {
        const uint64_t n = std::min(piece, blob_len - at);
        const uint64_t len = bch_encode(blob + at, n, poly, out.data());
        if (len == 0) return file_failed(events, e, ENTRY_WRITER_ENCODE);
        if (sink.write(out.data(), len) != 0) return write_failed();
    }
    return 0;
}

int flush_queue(entry_writer_sink& sink, entry_pending* queue, size_t* count, uint64_t* queued_bytes,
                uint64_t* total_in, uint64_t* total_out, archive_index* idx,
                entry_writer_events& events) {
    size_t n = *count;
    if (n == 0) return 0;

    std::vector<bch_batch_item> jobs;
    std::vector<size_t> job_of;  // queue index of each job
    jobs.reserve(n);
    for (size_t i = 0; i < n; i++) {
        entry_pending& p = queue[i];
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
        // Nothing of the batch is written, and nothing is said: the entry
        // the encoder refused cannot be told from the others.
        if (!ok) last_failure = ENTRY_WRITER_ENCODE;
    }

    for (size_t i = 0; ok && i < n; i++) {
        entry_pending& p = queue[i];
        if (write_header(sink, p.header) != 0) {
            write_failed();
            ok = false;
            break;
        }
        if (p.parity_at_write) {
            if (write_protected(sink, *p.input, p.blob, p.blob_len, p.poly, events) != 0) {
                ok = false;
                break;
            }
        } else if (p.out_len && sink.write(p.out, p.out_len) != 0) {
            write_failed();
            ok = false;
            break;
        }
        index_add(idx, p.header);
        events.written(p.header, p.original_size, p.out_len, p.bytes_counted);
        *total_in += p.original_size;
        *total_out += p.out_len;
    }

    if (ok) start_writeback(sink);
    for (size_t i = 0; i < n; i++) release_pending(queue[i]);
    *count = 0;
    *queued_bytes = 0;
    return ok ? 0 : -1;
}

// What a worker makes of one file entry: the entry ready to be queued, or
// why not.  Events wait for the writer, which tells them in list order.
struct prepared_entry {
    enum { READY, UNREADABLE, REFUSED } status = READY;
    int read_errno = 0;    // why it was unreadable
    bool changed = false;  // it changed while it was read (stored as read)
    entry_pending p{};
};

// The piece a worker reads a big file in, one per thread and kept.
constexpr size_t read_piece_bytes = 1u << 20;
thread_local std::unique_ptr<uint8_t[]> read_piece;

// prepare_entry of a big file at a level above 0: the file is read in
// pieces into the encoder and hashed on the way, so only the compressed
// form is held.  Its parity is left to the writer, which protects and
// writes it piece by piece; a file that does not get smaller is marked to
// be streamed again as it is.  Same bytes as reading it whole.
void prepare_streamed(const entry_source& e, int level, const bch_request* req,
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
    entry_pending& p = out.p;
    ulvar_sha256_ctx sha;
    ulvar_sha256_init(&sha);
    uint64_t raw_len = 0;
    uint8_t* blob = nullptr;
    uint64_t blob_len = 0;
    {
        // A file that grew past a member's share since it was gathered is
        // cut into members as members_compress cuts it (the share is a
        // whole number of pieces).
        const uint64_t member_bytes = members_piece_bytes(level);
        auto member = std::make_unique<lz_member_writer>(level);
        uint64_t in_member = 0;
        buf done;  // the members finished before the current one
        buf_init(&done);
        auto refused = [&] {
            buf_free(&done);
            out.status = prepared_entry::REFUSED;
        };
        for (;;) {
            const ssize_t got = read_full(fd, piece, read_piece_bytes);
            if (got < 0) {
                buf_free(&done);
                out.status = prepared_entry::UNREADABLE;
                out.read_errno = errno;
                close(fd);
                return;
            }
            ulvar_sha256_update(&sha, piece, size_t(got));
            if (got > 0 && in_member == member_bytes) {
                uint8_t* m = nullptr;
                uint64_t n = 0;
                if (member->finish(&m, &n) != 0) {
                    refused();
                    close(fd);
                    return;
                }
                buf_append(&done, m, n);
                std::free(m);
                member = std::make_unique<lz_member_writer>(level);
                in_member = 0;
            }
            if (member->feed(piece, uint64_t(got)) != 0) {
                refused();
                close(fd);
                return;
            }
            raw_len += uint64_t(got);
            in_member += uint64_t(got);
            progress_add(0, uint64_t(got), nullptr);  // the status line moves inside the file
            if (size_t(got) < read_piece_bytes) break;
        }
        archive_test_pause("read");
        struct stat after;
        if (watched && fstat(fd, &after) == 0)
            out.changed = !same_state(before, after) || static_cast<uint64_t>(after.st_size) != raw_len;
        close(fd);
        if (member->finish(&blob, &blob_len) != 0) {
            refused();
            return;
        }
        if (done.len) {
            buf_append(&done, blob, blob_len);
            std::free(blob);
            blob = done.data;
            blob_len = done.len;
        }
    }
    ulvar_sha256_final(&sha, p.header.sha256);
    p.input = &e;
    p.header.path = e.stored_path;
    p.original_size = raw_len;
    p.bytes_counted = true;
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
    p.poly = poly;
    p.blob_len = blob_len;
    if (poly) {
        p.blob = blob;
        p.out_len = bch_encoded_len(blob_len, poly);
        p.parity_at_write = true;
    } else {
        p.out = blob;
        p.out_len = blob_len;
    }
    fill_header(p.header, e, level, poly, raw_len, blob_len, p.out_len);
}

// Reads the file, builds its blob and checksums and, with parity_here,
// its protected form (the batch is then left nothing to do for it; without,
// the blob stays for flush_queue to encode with the others).  Runs on a
// worker; touches nothing but e and out.  whole: read the file whole even
// when it is big (the fallback of a sink that cannot take pieces).
void prepare_entry(const entry_source& e, int level, const bch_request* req, bool parity_here,
                   prepared_entry& out, bool whole = false) {
    if (!whole && !e.built && level > 0 && e.size >= compress_stream_min_bytes) {
        prepare_streamed(e, level, req, out);
        return;
    }
    uint8_t* raw = nullptr;
    size_t raw_len = 0;
    // A solid group's raw data is built from its members' files.
    if ((e.built ? e.built->read(&raw, &raw_len, &out.changed)
                 : entry_read_file_watched(e.source_path, &raw, &raw_len, &out.changed)) != 0) {
        out.status = prepared_entry::UNREADABLE;
        out.read_errno = errno;
        return;
    }
    entry_pending& p = out.p;
    p.input = &e;
    uint8_t* blob = nullptr;
    uint64_t blob_len = 0;
    const bch_poly* poly = nullptr;
    int level_used = level;
    // A built entry may ask for BCH blocks of its own size (a solid group
    // holds many files: one block's damage must not cost them all), when
    // they are smaller than the limit asked for (--block is "at most").
    bch_request built_req;
    if (e.built && req && !req->pinned && e.built->bch_block_max() &&
        (req->block_max == 0 || req->block_max > e.built->bch_block_max())) {
        built_req = *req;
        built_req.block_max = e.built->bch_block_max();
        req = &built_req;
    }
    if (entry_blob_prepare(raw, raw_len, level, req, &blob, &blob_len, &poly, &level_used,
                           p.header.sha256, &p.header.crc16) != 0) {
        std::free(raw);
        out.status = prepared_entry::REFUSED;
        return;
    }
    // Counted when compressed, not when its batch is written: a batch
    // holds up to 32 MiB of blobs, minutes of work at -9.  A whole reading
    // after a streamed one was counted by that one.
    if (!whole) progress_add(0, raw_len, nullptr);
    p.bytes_counted = true;
    p.blob = blob;
    p.blob_len = blob_len;
    p.poly = poly;
    p.original_size = raw_len;
    if (poly) {
        p.out_len = bch_encoded_len(blob_len, poly);
        // The raw data is done with; its storage becomes the output
        // buffer, so a big file's pages are not given back and faulted
        // in again (the resize of a large block remaps, it copies
        // nothing).
        p.out = static_cast<uint8_t*>(xrealloc(raw, p.out_len ? p.out_len : 1));
        raw = nullptr;
        // Blocks are encoded independently, so one blob alone gives the
        // bytes of the batch.  Should it fail, the blob stays and the
        // batch tries again, and fails the run if it fails too.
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
    fill_header(p.header, e, level_used, poly, raw_len, blob_len, p.out_len);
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

}  // namespace

// ---------------------------------------------------------------------------
// Members of a fixed size (core/entry_members.h): a file bigger than one
// member's share of the data at its level is read in pieces of that size
// by workers, each piece compressed as an lzip member of its own, and the
// members are taken back here in file order, hashed and written one after
// the other into the blob.
//
// The header needs the blob's size, CRC-16 and code, known only at the end.
// On a sink that can seek back and be cut short (a file), the header goes
// first with them empty and is written again at the end, so only the
// members in flight are held: a few per worker.  The code of a long blob
// does not depend on its length (entry_pick_poly gives the same code to
// every blob longer than one block of it, or than the block limit), so the
// members are protected and written as they come once the blob has grown
// past that length; before, and on a sink that cannot seek (a pipe), they
// are held and the blob is written whole once it is known, as a file of one
// member always was.

namespace {

// Writes a blob's protected form as its bytes arrive in pieces of any
// size: whole blocks are encoded as soon as they are complete, the bytes
// of a block still short wait in carry_.  Blocks are encoded independently,
// so the bytes are those of bch_encode over the whole blob.
class protected_writer {
public:
    protected_writer(entry_writer_sink& sink, const bch_poly* poly) : sink_(sink), poly_(poly) {
        if (!poly_) return;
        k_ = bch_max_data(poly_);
        piece_ = std::max<uint64_t>(1, stream_piece_bytes / k_) * k_;
        out_.resize(size_t(bch_encoded_len(piece_, poly_)));
    }
    // 0, -1 after a failed write (errno set) or -2 when the code refused.
    int put(const uint8_t* p, uint64_t n) {
        stored_ += poly_ ? 0 : n;
        if (!poly_) return sink_.write(p, size_t(n));
        if (!carry_.empty()) {
            const uint64_t t = std::min<uint64_t>(n, k_ - carry_.size());
            carry_.insert(carry_.end(), p, p + t);
            p += t;
            n -= t;
            if (carry_.size() == k_) {
                if (const int rc = encode(carry_.data(), k_)) return rc;
                carry_.clear();
            }
        }
        const uint64_t whole = n / k_ * k_;
        for (uint64_t at = 0; at < whole; at += piece_)
            if (const int rc = encode(p + at, std::min(piece_, whole - at))) return rc;
        carry_.insert(carry_.end(), p + whole, p + n);
        return 0;
    }
    // The last, short block; as put.
    int finish() {
        if (!poly_ || carry_.empty()) return 0;
        const int rc = encode(carry_.data(), carry_.size());
        carry_.clear();
        return rc;
    }
    uint64_t stored() const { return stored_; }

private:
    int encode(const uint8_t* p, uint64_t n) {
        const uint64_t len = bch_encode(p, n, poly_, out_.data());
        if (len == 0) return -2;
        stored_ += len;
        return sink_.write(out_.data(), size_t(len));
    }
    entry_writer_sink& sink_;
    const bch_poly* poly_;
    uint64_t k_ = 0, piece_ = 0, stored_ = 0;
    std::vector<uint8_t> carry_, out_;
};

// One piece of a file as a worker leaves it: the raw bytes (hashed here,
// in order) and their member.  A piece of zeros (in a hole, or read all
// zeros) has no raw bytes and the shared zero member instead.
struct member_piece {
    std::vector<uint8_t> raw;
    ssize_t got = 0;
    int read_errno = 0;
    uint8_t* member = nullptr;  // malloc'd
    uint64_t member_len = 0;
    bool refused = false;
    std::shared_ptr<const std::vector<uint8_t>> zero;  // members_zero_member's, or null
};

// The length of the piece of at most M bytes at `at` of fd when the file
// system says it lies wholly in a hole (no data from at to at + M, or none
// to the end of the file): those bytes read as zeros, so they need not be
// read.  -1 when it may hold data or the system cannot tell (a file system
// without SEEK_DATA reports every byte as data).  A write racing this is
// the change the writer's before-and-after look at the file reports.
int64_t piece_in_hole(int fd, uint64_t at, uint64_t M) {
    const off_t d = lseek(fd, off_t(at), SEEK_DATA);
    if (d >= 0) return uint64_t(d) - at >= M ? int64_t(M) : -1;
    struct stat st;
    if (errno != ENXIO || fstat(fd, &st) != 0 || uint64_t(st.st_size) <= at) return -1;
    return int64_t(std::min<uint64_t>(M, uint64_t(st.st_size) - at));
}

// Adds n zero bytes to a digest, from a small buffer that stays in cache.
void sha256_zeros(ulvar_sha256_ctx* sha, uint64_t n) {
    static const uint8_t zeros[1u << 16] = {};
    for (; n > 0; n -= std::min<uint64_t>(n, sizeof zeros))
        ulvar_sha256_update(sha, zeros, std::min<uint64_t>(n, sizeof zeros));
}

bool bytes_all_zero(const uint8_t* p, size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// What write_members_entry leaves for its caller besides its result.
struct members_outcome {
    bool changed = false;   // the file changed while it was read
    // With 1: the file did not get smaller.  Its size and digest, for the
    // caller that stores it as it is instead (first.p); truncate: the sink
    // is back where the entry started and, once the stored entry is
    // written, is to be cut at its end, since members were written beyond.
    prepared_entry first;
    bool truncate = false;
};

// Threads in all (the writer's counted) for the members of a run at level
// whose memory fits: each holds its encoder and a piece with its member.
int members_threads(int level) {
    return ulvar_threads_fit_memory(ulvar_threads_resolve(ulvar_threads()),
                                    create_worker_memory(level) + 2 * members_piece_bytes(level));
}

// Writes file entry e (level above 0, bigger than a member's share) as
// members of a fixed size, compressed on workers.  0 when written (the
// written event told), 1 when it is to be stored as it is (see
// members_outcome), -1 after a failure (told to events unless it is a
// write error).
int write_members_entry(entry_writer_sink& sink, const entry_source& e, int level,
                        const bch_request* req, archive_index* idx, entry_writer_events& events,
                        uint64_t* total_in, uint64_t* total_out, ulvar_workers* pool,
                        members_outcome* out) {
    const uint64_t M = members_piece_bytes(level);
    int fd = open(e.source_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file_failed(events, e, ENTRY_WRITER_READ);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat before;
    const bool watched = fstat(fd, &before) == 0;

    // Whether the members can be written as they come (see above), and
    // from which blob length on the code is that of any longer blob.
    const int64_t header_at = sink.tell();
    const int out_fd = sink.fd();
    const int flags = out_fd >= 0 ? fcntl(out_fd, F_GETFL) : -1;
    const bch_poly* big = nullptr;
    bool can_commit = header_at >= 0 && out_fd >= 0 && flags >= 0 && !(flags & O_APPEND) &&
                      entry_pick_poly(UINT64_MAX, req, &big) == 0;
    uint64_t commit_at = 0;
    if (can_commit && big) {
        commit_at = (req->block_max ? std::max<uint64_t>(req->block_max, bch_max_data(big))
                                    : bch_max_data(big)) + 1;
        const bch_poly* p = nullptr;
        can_commit = entry_pick_poly(commit_at, req, &p) == 0 && p == big;
    }

    ulvar_sha256_ctx sha;
    ulvar_sha256_init(&sha);
    uint16_t crc = crc16_of(nullptr, 0);
    uint64_t raw_len = 0, blob_len = 0;
    buf held;  // the members while not written as they come
    buf_init(&held);
    std::unique_ptr<protected_writer> prot;
    enum { GOING, ENDED, READ_FAILED, ENCODE_FAILED, WRITE_FAILED } state = GOING;
    auto fail = [&] {
        const int rc = state == READ_FAILED     ? file_failed(events, e, ENTRY_WRITER_READ)
                       : state == ENCODE_FAILED ? file_failed(events, e, ENTRY_WRITER_ENCODE)
                                                : write_failed();
        buf_free(&held);
        close(fd);
        return rc;
    };
    // Hands one member on: held, or protected and written.
    auto deliver = [&](const uint8_t* m, uint64_t n) {
        if (!prot) {
            buf_append(&held, m, n);
            if (!can_commit || held.len < commit_at) return true;
            entry_header h{};
            h.path = e.stored_path;
            if (write_header(sink, h) != 0) {
                state = WRITE_FAILED;
                return false;
            }
            prot = std::make_unique<protected_writer>(sink, big);
            m = held.data;
            n = held.len;
        }
        const int rc = prot->put(m, n);
        if (held.data) {
            buf_free(&held);
            buf_init(&held);
        }
        if (rc == -2) state = ENCODE_FAILED;
        if (rc == -1) state = WRITE_FAILED;
        return rc == 0;
    };

    // The run's pool (sized for members, see members_threads) and this
    // thread.  A piece per thread: the one a thread compresses, or one done
    // and waiting for the pieces before it.  A piece more let the workers
    // run no faster and held another 16 MiB at -6.
    const size_t window = pool && pool->threaded() ? size_t(pool->size()) + 1 : 1;
    std::vector<member_piece> slots(window);
    ulvar_ordered_window win(pool, window, 0);
    // The file is cut at multiples of M from its start; it ends at the
    // first piece that comes short, and pieces read beyond that are
    // dropped, so the entry holds what one reading from the start got.
    // A file grown past the size it had when opened is read on in rounds.
    uint64_t base = 0;
    while (state == GOING) {
        struct stat now;
        const uint64_t size = fstat(fd, &now) == 0 && now.st_size > 0 ? uint64_t(now.st_size) : 0;
        const uint64_t pieces = size > base * M ? (size - base * M) / M + 1 : 1;
        auto work = [&](uint64_t i, size_t slot) {
            member_piece& pc = slots[slot];
            pc.member = nullptr;
            pc.refused = false;
            pc.zero.reset();
            pc.read_errno = 0;
            // A piece in a hole is zeros of a known length, whose member is
            // the same for every such piece: neither read nor compressed
            // (unless the reuse is switched off: then it is read as before).
            const int64_t hole = piece_in_hole(fd, (base + i) * M, M);
            if (hole > 0 && (pc.zero = members_zero_member(level, uint64_t(hole)))) {
                pc.got = ssize_t(hole);
                progress_add(0, uint64_t(hole), nullptr);
                return;
            }
            if (pc.raw.size() < M) pc.raw.resize(size_t(M));
            pc.got = pread_full(fd, pc.raw.data(), size_t(M), (base + i) * M);
            pc.read_errno = pc.got < 0 ? errno : 0;
            // An empty piece makes no member, but for a file that is empty
            // by now, which is one empty member as always.
            if (pc.got < 0 || (pc.got == 0 && base + i != 0)) return;
            // Zeros that were data on disk (written, or allocated and never
            // written) make the same member as a hole.
            if (pc.got > 0 && bytes_all_zero(pc.raw.data(), size_t(pc.got)) &&
                (pc.zero = members_zero_member(level, uint64_t(pc.got)))) {
                progress_add(0, uint64_t(pc.got), nullptr);
                return;
            }
            // Fed a MiB at a time (the bytes of one call), so that the status
            // line moves inside the piece, counted by the worker that
            // compresses it.
            lz_member_writer w(level);
            for (size_t at = 0; at < size_t(pc.got) && !pc.refused; at += read_piece_bytes) {
                const size_t n = std::min(read_piece_bytes, size_t(pc.got) - at);
                pc.refused = w.feed(pc.raw.data() + at, n) != 0;
                progress_add(0, n, nullptr);
            }
            pc.refused = pc.refused || w.finish(&pc.member, &pc.member_len) != 0;
        };
        auto take = [&](uint64_t i, size_t slot) {
            member_piece& pc = slots[slot];
            struct freer {
                member_piece& p;
                ~freer() {
                    std::free(p.member);
                    p.member = nullptr;
                }
            } free_member{pc};
            if (pc.got < 0) {
                errno = pc.read_errno;
                state = READ_FAILED;
                return false;
            }
            if (pc.refused) {
                state = ENCODE_FAILED;
                return false;
            }
            if (!pc.member && !pc.zero) {
                state = ENDED;
                return false;
            }
            const size_t n = size_t(pc.got);
            // The digest of a hole is taken over zeros like any data: a
            // SHA-256 has no shortcut for a run of them.
            if (pc.zero)
                sha256_zeros(&sha, n);
            else
                ulvar_sha256_update(&sha, pc.raw.data(), n);
            raw_len += n;
            const uint8_t* member = pc.zero ? pc.zero->data() : pc.member;
            const uint64_t member_len = pc.zero ? pc.zero->size() : pc.member_len;
            crc = crc16_update(crc, member, member_len);
            blob_len += member_len;
            const bool delivered = deliver(member, member_len);
            pc.zero.reset();
            if (!delivered) return false;
            if (uint64_t(pc.got) < M) {
                state = ENDED;
                return false;
            }
            (void)i;
            return true;
        };
        base += win.run(pieces, nullptr, work, take);
    }
    if (state != ENDED) return fail();
    archive_test_pause("read");
    struct stat after;
    if (watched && fstat(fd, &after) == 0)
        out->changed = !same_state(before, after) || static_cast<uint64_t>(after.st_size) != raw_len;
    close(fd);

    if (blob_len >= raw_len) {
        // No smaller: stored as it is, over what was written of it.
        buf_free(&held);
        out->first.changed = out->changed;
        out->first.p.original_size = raw_len;
        ulvar_sha256_final(&sha, out->first.p.header.sha256);
        out->truncate = prot != nullptr;
        if (prot && (sink.flush() != 0 || sink.seek(header_at) != 0)) return write_failed();
        return 1;
    }

    entry_header h{};
    ulvar_sha256_final(&sha, h.sha256);
    h.crc16 = crc;
    const bch_poly* poly = nullptr;
    if (entry_pick_poly(blob_len, req, &poly) != 0 || (prot && poly != big)) {
        buf_free(&held);
        return file_failed(events, e, ENTRY_WRITER_ENCODE);
    }
    const uint64_t stored_len = poly ? bch_encoded_len(blob_len, poly) : blob_len;
    fill_header(h, e, level, poly, raw_len, blob_len, stored_len);
    if (prot) {
        const int rc = prot->finish();
        if (rc == -2) return file_failed(events, e, ENTRY_WRITER_ENCODE);
        const int64_t end = rc == 0 && sink.flush() == 0 ? sink.tell() : -1;
        if (end < 0 || sink.seek(header_at) != 0 || write_header(sink, h) != 0 || sink.seek(end) != 0)
            return write_failed();
    } else {
        if (write_header(sink, h) != 0) {
            buf_free(&held);
            return write_failed();
        }
        // write_protected tells its own failure.
        const int rc = poly ? write_protected(sink, e, held.data, blob_len, poly, events)
                            : sink.write(held.data, size_t(blob_len)) != 0 ? write_failed() : 0;
        buf_free(&held);
        if (rc != 0) return -1;
    }
    index_add(idx, h);
    events.written(h, raw_len, stored_len, true);
    *total_in += raw_len;
    *total_out += stored_len;
    return 0;
}

}  // namespace

int entry_writer_flush(entry_writer_sink& sink, entry_pending* queue, size_t* count, uint64_t* queued_bytes,
                       uint64_t* total_in, uint64_t* total_out, archive_index* idx,
                       entry_writer_events& events, int* write_errno) {
    last_write_errno = 0;
    const int rc = flush_queue(sink, queue, count, queued_bytes, total_in, total_out, idx, events);
    if (write_errno) *write_errno = last_write_errno;
    return rc;
}

// Entries are prepared (read, compressed, hashed, protected) on workers and
// written here in list order, through the same queue and flush rules as
// when everything ran on one thread, so the archive bytes, the events and
// what a failure leaves reported do not depend on the worker count.
int entry_writer_write(entry_writer_sink& sink, const entry_source* items, size_t item_count,
                       const entry_writer_options& opt, entry_writer_events& events,
                       entry_writer_result* result) {
    last_write_errno = 0;
    last_failure = ENTRY_WRITER_OK;
    const int level = opt.level;
    const bch_request* req = opt.req;
    archive_index* idx = opt.index;
    entry_writer_result res;
    std::vector<entry_pending> queue(pending_limit_entries);
    size_t count = 0;
    uint64_t queued = 0;
    stream_buffers pieces;
    bool ok = true;

    // With a GPU the parity is left to the batch, which hands it many blobs
    // at once; on the CPU each worker protects its own entry.
    const bool parity_on_workers = bch_gpu_available() == 0;
    // A file bigger than a member's share is written as members, here.
    const uint64_t member_bytes = members_piece_bytes(level);
    // A solid group is always read whole (core/solid.h bounds its size).
    auto in_members = [&](const entry_source& e) {
        return member_bytes != 0 && !e.built && e.size > member_bytes;
    };
    auto streamed = [&](const entry_source& e) {
        return (level == 0 && !e.built && e.size >= stream_min_bytes) || in_members(e);
    };
    size_t files = 0;
    for (size_t i = 0; i < item_count; i++)
        if (!items[i].is_dir && !streamed(items[i])) files++;
    int threads = ulvar_threads_resolve(ulvar_threads());
    threads = ulvar_threads_fit_memory(threads, create_worker_memory(level) +
                                                    create_bytes_per_worker);
    if (static_cast<size_t>(threads) > files) threads = static_cast<int>(files);
    // Entries in flight ahead of the writer.  The writer takes them in list
    // order, so while one slow entry (a big file) is at the head, the other
    // workers can only go on with what the window still admits: a window of
    // two entries per worker left them idle behind every file of a MiB in a
    // tree of small ones.  Memory stays bounded by the byte budget.
    const size_t window = 64 * static_cast<size_t>(std::max(threads, 1));
    const uint64_t byte_budget = static_cast<uint64_t>(std::max(threads, 1)) * create_bytes_per_worker;

    // One pool for the run, claimed from its thread budget, this thread
    // counted: the entries' window and every big file's pieces share it,
    // so -T N is N threads in all.  The pieces want a few workers even
    // where there are few small files.
    bool big = false, members = false;
    for (size_t i = 0; i < item_count; i++) {
        big = big || (!items[i].is_dir && !items[i].built &&
                      items[i].size >= std::min(stream_min_bytes, compress_stream_min_bytes));
        members = members || (!items[i].is_dir && in_members(items[i]));
    }
    const int all = ulvar_threads_resolve(ulvar_threads());
    // A file written as members wants every thread the memory allows.
    const int for_big = members ? std::max(members_threads(level), std::min(all, stream_piece_workers + 1))
                                : std::min(all, stream_piece_workers + 1);
    ulvar_pool_claim workers(std::max(threads, big ? for_big : 1));
    pieces.pool = workers.get();
    auto is_work = [&](size_t i) { return !items[i].is_dir && !streamed(items[i]); };
    // The window's jobs claim the entries themselves, so the writer hands
    // nothing out and is woken only when the entry it waits for is ready:
    // with a hand-over and a wake-up per entry, the writer waited for a core
    // behind the workers it was to feed, and on 100,000 small files the
    // workers spent a sixth of their time asleep.  While it waits, the
    // writer prepares small entries too, as the thread of the budget it is.
    ulvar_ordered_window feed(workers.get(), window, byte_budget);
    std::vector<prepared_entry> slots(feed.window());

    auto flush = [&] {
        return flush_queue(sink, queue.data(), &count, &queued, &res.total_in, &res.total_out, idx,
                           events);
    };
    auto report_changed = [&](const entry_source& e) {
        events.changed(e);
        ++res.changed;
    };
    // Takes one prepared entry into the queue; false after its failure.
    auto take = [&](const entry_source& e, prepared_entry& r) {
        if (r.status == prepared_entry::UNREADABLE) {
            if (opt.leave_out_unreadable) {
                // Gone or unreadable since it was gathered: left out, told,
                // counted; the rest of the archive is still written.
                events.left_out(e, r.read_errno);
                ++res.left_out;
                return true;
            }
            file_failed(events, e, ENTRY_WRITER_READ);
            return false;
        }
        if (r.status == prepared_entry::REFUSED) {
            file_failed(events, e, ENTRY_WRITER_ENCODE);
            return false;
        }
        // Stored as read: the checksums cover exactly the bytes stored.
        if (e.built) {
            // A group tells of its members: those left out, those changed.
            e.built->told(events, &res.members_left_out, &res.changed);
        } else if (r.changed) {
            report_changed(e);
        }
        queue[count] = r.p;
        r.p = entry_pending{};
        count++;
        queued += queue[count - 1].blob_len;
        if (count == pending_limit_entries || queued >= pending_limit_bytes) return flush() == 0;
        return true;
    };

    // A big file that did not compress: stored as it is, read again
    // straight into the archive (or, where the sink cannot take pieces,
    // read whole).  A change between the two readings is reported like one
    // during a reading; the entry holds the bytes of the second.
    auto restream = [&](const entry_source& e, const prepared_entry& first) {
        if (first.changed) report_changed(e);
        if (flush() != 0) return false;
        bool changed = false;
        uint8_t sha[32];
        uint64_t len = 0;
        int rc = stream_stored_entry(sink, e, req, pieces, &res.total_in, &res.total_out, &changed,
                                     idx, events, sha, &len, first.p.original_size);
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

    // Item i, in list order, once its work is done; false ends the run.
    // The status line names each entry while it is waited for: the next
    // one is named as one is done with.
    auto take_one = [&](size_t i, size_t slot) {
        const entry_source& e = items[i];
        if (is_work(i)) {
            prepared_entry& r = slots[slot];
            const bool taken = r.status == prepared_entry::READY && r.p.restream ? restream(e, r)
                                                                                  : take(e, r);
            if (!taken) release_pending(r.p);
            return taken;
        }
        if (e.is_dir) {
            if (flush() != 0) return false;
            entry_header h{};
            fill_header(h, e, level, nullptr, 0, 0, 0, ENTRY_FLAG_DIR);
            h.crc16 = crc16_of(nullptr, 0);
            ulvar_sha256(nullptr, 0, h.sha256);
            if (write_header(sink, h) != 0) {
                write_failed();
                return false;
            }
            index_add(idx, h);
            events.dir_written(e);
            return true;
        }

        // A big stored file, written at once, so everything queued before
        // it goes first.
        if (flush() != 0) return false;
        if (in_members(e)) {
            members_outcome mo;
            const int rc = write_members_entry(sink, e, level, req, idx, events, &res.total_in,
                                               &res.total_out, workers.get(), &mo);
            if (rc == 0 && mo.changed) report_changed(e);
            if (rc != 1) return rc == 0;
            if (!restream(e, mo.first)) return false;
            // Members were written beyond the stored entry's end.
            if (mo.truncate &&
                (sink.flush() != 0 || ftruncate(sink.fd(), static_cast<off_t>(sink.tell())) != 0)) {
                write_failed();
                return false;
            }
            return true;
        }
        bool changed = false;
        int rc = stream_stored_entry(sink, e, req, pieces, &res.total_in, &res.total_out, &changed,
                                     idx, events);
        if (rc < 0) return false;
        if (rc == 0) {
            if (changed) report_changed(e);
            return true;
        }
        // The sink cannot take it in pieces: the queued path, here.
        prepared_entry r;
        prepare_entry(e, level, req, parity_on_workers, r);
        if (!take(e, r)) {
            release_pending(r.p);
            return false;
        }
        return true;
    };
    auto take_item = [&](uint64_t item, size_t slot) {
        const size_t i = size_t(item);
        if (!take_one(i, slot)) return false;
        if (i + 1 < item_count) progress_add(0, 0, items[i + 1].stored_path);
        return true;
    };
    if (item_count > 0) progress_add(0, 0, items[0].stored_path);
    feed.run_claiming(
        item_count, [&](uint64_t i) { return is_work(size_t(i)) ? items[i].size : 0; },
        [&](uint64_t i, size_t slot) {
            prepared_entry& r = slots[slot];
            r = prepared_entry{};
            if (is_work(size_t(i))) prepare_entry(items[i], level, req, parity_on_workers, r);
        },
        [&](uint64_t i, size_t slot) { return take_item(i, slot) || (ok = false); }, threads - 1, true,
        // A big file would keep the writer from the entries it holds up; a
        // solid group is work like a small file's, only longer, and the
        // writer takes its share of it (a run of groups has few items).
        [&](uint64_t i) { return items[i].size < compress_stream_min_bytes || items[i].built; });
    if (ok && flush() != 0) ok = false;

    // The window finished the work handed out beyond a failure; what it
    // prepared and nobody took goes now.
    for (prepared_entry& r : slots) release_pending(r.p);
    for (size_t i = 0; i < count; i++) release_pending(queue[i]);
    if (!ok) {
        res.failure = last_failure != ENTRY_WRITER_OK ? last_failure : ENTRY_WRITER_WRITE;
        res.write_errno = last_write_errno;
    }
    if (result) *result = res;
    return ok ? 0 : -1;
}
