// SPDX-License-Identifier: BSD-2-Clause
// Reading an archive from media that may refuse some sectors.
//
// A read that fails with EIO is retried in 4 KiB pieces aligned to the
// file's 4 KiB boundaries (the sector size of every disk in use); pieces
// that still fail are zero-filled and reported, so the caller can treat
// them as erasures and go on instead of losing the whole file.
//
// Result convention: bytes delivered (short only at the end of the file), or
// -1 for a failure that is not EIO (errno set).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// (offset, length) of byte ranges that could not be read, ascending and
// merged where they touch.
using aio_ranges = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t AIO_PIECE = 4096;

// Reads len bytes at off of fd.  Unreadable pieces are zero-filled and added
// to *bad (may be null).
int64_t aio_pread(int fd, uint64_t off, uint8_t* out, uint64_t len, aio_ranges* bad);

// Writes all n bytes at off of fd (retrying short writes).  0, or -1 with
// errno set.
int aio_pwrite_all(int fd, const uint8_t* p, uint64_t n, uint64_t off);

// Adds (off, len) to ranges, merging with the last range when they touch.
void aio_ranges_add(aio_ranges* ranges, uint64_t off, uint64_t len);

// Read-ahead for a walk that reads an archive front to back in many small
// requests (the headers and data of small entries): one large read serves
// every request that falls inside it, instead of a call per request.
//
// It serves a request only from a piece that was read whole without any
// error; otherwise (an unreadable stretch, the end of the file, a request
// larger than a piece) it declines, and the caller reads the bytes itself
// exactly as it would without read-ahead.  So what a caller gets, and every
// unreadable range it reports, is the same with and without it.
class aio_readahead {
  public:
    static constexpr uint64_t PIECE = 1u << 20;
    explicit aio_readahead(int fd) : fd_(fd) {}
    aio_readahead(const aio_readahead&) = delete;
    aio_readahead& operator=(const aio_readahead&) = delete;

    // Copies [off, off + len) into out and returns true when it can serve
    // them; false when the caller must read them itself.
    bool copy(uint64_t off, uint8_t* out, uint64_t len);
    // The same bytes where they lie: a pointer to them, valid while *hold
    // is kept (on any thread), or null when it declines (and for len 0).
    // A piece still held is never refilled; a new one is made instead.
    const uint8_t* view(uint64_t off, uint64_t len, std::shared_ptr<const void>* hold);
    // Calls made to fill pieces so far (for tests and measurements).
    uint64_t fills() const { return fills_; }

  private:
    // The bytes in the current piece, filling the next piece first when
    // they are not in it; null when it declines.
    const uint8_t* find(uint64_t off, uint64_t len);
    int fd_;
    // Every piece made; pieces_[cur_] holds [off_, off_ + len_) of the
    // file, read whole.  Where a fill failed, failed_ keeps requests in
    // the PIECE bytes from off_ going to the caller without trying again.
    std::vector<std::shared_ptr<uint8_t[]>> pieces_;
    size_t cur_ = 0;
    uint64_t off_ = 0, len_ = 0;
    bool failed_ = false;
    uint64_t fills_ = 0;
};

// n bytes at off as aio_pread reads them, through ahead when it is given
// and can serve them.
int64_t aio_pread_via(aio_readahead* ahead, int fd, uint64_t off, uint8_t* out, uint64_t len,
                      aio_ranges* bad);

// Test seam: while set, every read through aio_pread of the file at `path`
// (the file itself, whatever name or descriptor reaches it) that overlaps
// one of these ranges fails with EIO, as the kernel reports a bad sector:
// the whole request fails.  A null path or an empty list switches it off.
void aio_set_failing_ranges(const char* path, aio_ranges ranges);
