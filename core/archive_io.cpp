// SPDX-License-Identifier: BSD-2-Clause
#include "core/archive_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

aio_ranges g_failing;
dev_t g_failing_dev = 0;
ino_t g_failing_ino = 0;

// pread that fails with EIO where the test seam says so.
ssize_t checked_pread(int fd, uint8_t* out, uint64_t len, uint64_t off) {
    struct stat st;
    if (!g_failing.empty() && fstat(fd, &st) == 0 && st.st_dev == g_failing_dev &&
        st.st_ino == g_failing_ino)
        for (const auto& [fo, fl] : g_failing)
            if (fo < off + len && fo + fl > off) {
                errno = EIO;
                return -1;
            }
    return pread(fd, out, len, static_cast<off_t>(off));
}

// Reads until len bytes, the end of the file, or an error.
int64_t read_full(int fd, uint64_t off, uint8_t* out, uint64_t len) {
    uint64_t done = 0;
    while (done < len) {
        const ssize_t n = checked_pread(fd, out + done, len - done, off + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += uint64_t(n);
    }
    return int64_t(done);
}

}  // namespace

int aio_pwrite_all(int fd, const uint8_t* p, uint64_t n, uint64_t off) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= uint64_t(w);
        off += uint64_t(w);
    }
    return 0;
}

void aio_ranges_add(aio_ranges* ranges, uint64_t off, uint64_t len) {
    if (!ranges || len == 0) return;
    if (!ranges->empty() && ranges->back().first + ranges->back().second >= off) {
        auto& last = ranges->back();
        last.second = std::max(last.first + last.second, off + len) - last.first;
        return;
    }
    ranges->emplace_back(off, len);
}

void aio_set_failing_ranges(const char* path, aio_ranges ranges) {
    struct stat st;
    g_failing.clear();
    if (!path || stat(path, &st) != 0) return;
    g_failing = std::move(ranges);
    g_failing_dev = st.st_dev;
    g_failing_ino = st.st_ino;
}

int64_t aio_pread(int fd, uint64_t off, uint8_t* out, uint64_t len, aio_ranges* bad) {
    const int64_t whole = read_full(fd, off, out, len);
    if (whole >= 0) return whole;
    if (errno != EIO) return -1;
    // Piece by piece: the first piece ends at the next 4 KiB boundary.  The
    // file size bounds the pieces, since a failed piece says nothing of it.
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    const uint64_t size = uint64_t(st.st_size);
    if (off >= size) return 0;
    len = std::min(len, size - off);
    uint64_t done = 0;
    while (done < len) {
        const uint64_t at = off + done;
        const uint64_t n = std::min(len - done, AIO_PIECE - at % AIO_PIECE);
        const int64_t got = read_full(fd, at, out + done, n);
        if (got < 0) {
            if (errno != EIO) return -1;
            std::memset(out + done, 0, n);
            aio_ranges_add(bad, at, n);
            done += n;
            continue;
        }
        done += uint64_t(got);
        if (uint64_t(got) < n) break;  // end of file
    }
    return int64_t(done);
}

const uint8_t* aio_readahead::find(uint64_t off, uint64_t len) {
    if (len == 0 || len > PIECE || off > UINT64_MAX - PIECE) return nullptr;
    if (!pieces_.empty() && !failed_ && off >= off_ && off + len <= off_ + len_)
        return pieces_[cur_].get() + (off - off_);
    // A request that does not fit starts the next piece, so that every
    // request up to a piece's size is served whole by one piece; a piece
    // that failed is not read again for requests inside it.
    if (failed_ && off >= off_ && off < off_ + PIECE) return nullptr;
    // A piece that no view holds any more (only this list does) is filled
    // again; the fence orders the holders' last reads of it before the
    // fill.  Holders are bounded by the caller, so the list stays short.
    size_t next = pieces_.size();
    for (size_t i = 0; i < pieces_.size(); ++i)
        if (pieces_[i].use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            next = i;
            break;
        }
    if (next == pieces_.size()) pieces_.emplace_back(new uint8_t[PIECE]);
    cur_ = next;
    ++fills_;
    const int64_t got = read_full(fd_, off, pieces_[cur_].get(), PIECE);
    off_ = off;
    failed_ = got < 0;
    len_ = failed_ ? 0 : uint64_t(got);
    if (failed_ || len > len_) return nullptr;
    return pieces_[cur_].get();
}

bool aio_readahead::copy(uint64_t off, uint8_t* out, uint64_t len) {
    if (len == 0) return true;
    const uint8_t* p = find(off, len);
    if (!p) return false;
    std::memcpy(out, p, len);
    return true;
}

const uint8_t* aio_readahead::view(uint64_t off, uint64_t len, std::shared_ptr<const void>* hold) {
    const uint8_t* p = find(off, len);
    if (p) *hold = std::shared_ptr<const void>(pieces_[cur_], p);
    return p;
}

int64_t aio_pread_via(aio_readahead* ahead, int fd, uint64_t off, uint8_t* out, uint64_t len,
                      aio_ranges* bad) {
    if (ahead && ahead->copy(off, out, len)) return int64_t(len);
    return aio_pread(fd, off, out, len, bad);
}
