// SPDX-License-Identifier: BSD-2-Clause
// Big entries as several lzip members; see entry_members.h for the
// contracts.
//
// Decoding, member by member:
//   1. the walk: the blocks holding each trailer and each header are
//      BCH-decoded one at a time (a block beyond t gives its stored bytes
//      as they are: the cut is only a guess to be confirmed), and
//      lz_member_walk chains the members back from the blob's end;
//   2. the members go to long jobs on the pool and to the calling thread:
//      a thread reads the stored blocks that hold its member a step of
//      about 1 MiB at a time, decodes them, takes the member's CRC-16 on
//      its own and feeds the decompressor as it goes;
//   3. whoever finishes the member next in line passes it on, and those
//      after it already done: joins the CRC-16s, hashes the data, hands it
//      to the sink, in order and one at a time.
// A block that holds the end of one member and the start of the next is
// decoded by both workers; its corrections are counted once, by the member
// its first byte belongs to, so the count is the one decoding the blob
// whole gives.  The data is hashed in order because a SHA-256 cannot be
// split; at about 2 GB/s it takes a member's data in 8 ms where the
// member's decompression takes 250 ms, so it is done by the thread that
// found the member ready instead of a thread of its own that waits: at
// N threads N members are decompressed at once, not N - 1.
//
// Memory: a member's data waits, whole, until the members before it are
// hashed, so the run holds the data of at most its window (a member per
// thread, and half as many and four more: members_ahead), plus per thread
// in work a step of stored and decoded bytes and lzlib's decoder (its
// dictionary, 8 MiB at -6).  The data of a member
// being decoded cannot go straight into the digest unless every member
// before it is done; with members all of one size, they rarely are.

#include "core/entry_members.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "bch/bch.h"
#include "core/archive_io.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/lz.h"
#include "core/pipeline.h"
#include "core/sha256.h"
#include "core/workers.h"

void (*members_work_hook)(size_t member) = nullptr;

namespace {
// Bytes the member decode holds in its own buffers, for the test seam.
std::atomic<uint64_t> held_now{0}, held_peak{0};
}  // namespace

uint64_t members_held_peak() { return held_peak.load(); }
void members_held_reset() { held_peak.store(held_now.load()); }

uint64_t members_piece_bytes(int level) {
    if (level < 1 || level > 9) return 0;
    return 2 * uint64_t(lz_dict_size[level]);
}

int members_compress(const uint8_t* raw, uint64_t raw_len, int level, uint8_t** out,
                     uint64_t* out_len) {
    const uint64_t M = members_piece_bytes(level);
    if (M == 0 || (!raw && raw_len)) return -1;
    if (raw_len <= M) return lz_compress_mem(raw, raw_len, level, out, out_len);
    buf blob;
    buf_init(&blob);
    for (uint64_t at = 0; at < raw_len; at += M) {
        uint8_t* m = nullptr;
        uint64_t n = 0;
        if (lz_compress_mem(raw + at, std::min(M, raw_len - at), level, &m, &n) != 0) {
            buf_free(&blob);
            return -1;
        }
        buf_append(&blob, m, n);
        std::free(m);
    }
    *out = blob.data;
    *out_len = blob.len;
    return 0;
}

namespace {

// The zero members made so far, the most recent last.  A member of zeros
// is a few KiB even at 64 MiB of data; eight lengths cover the full piece
// of each level in use and the last pieces of the files in flight.
struct zero_member {
    int level;
    uint64_t len;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};
constexpr size_t zero_members_kept = 8;
std::mutex zero_mu;
std::vector<zero_member> zero_members;  // under zero_mu
std::atomic<int> zero_reuse{1};
std::atomic<uint64_t> zero_handed{0};

}  // namespace

std::shared_ptr<const std::vector<uint8_t>> members_zero_member(int level, uint64_t len) {
    if (!zero_reuse.load() || len > members_piece_bytes(level)) return nullptr;
    // Made under the lock: the workers that meet a hole at once all want
    // the same member, and one compression serves them all.
    std::lock_guard<std::mutex> lock(zero_mu);
    for (size_t i = 0; i < zero_members.size(); i++) {
        if (zero_members[i].level != level || zero_members[i].len != len) continue;
        std::shared_ptr<const std::vector<uint8_t>> got = zero_members[i].bytes;
        std::rotate(zero_members.begin() + ptrdiff_t(i), zero_members.begin() + ptrdiff_t(i) + 1,
                    zero_members.end());
        zero_handed++;
        return got;
    }
    // Exactly as the writer compresses a piece it read (lz_member_writer,
    // fed a MiB at a time), from one MiB of zeros fed over and over.
    static const std::vector<uint8_t> zeros(size_t(1) << 20, 0);
    lz_member_writer w(level);
    bool ok = true;
    for (uint64_t at = 0; at < len && ok; at += zeros.size())
        ok = w.feed(zeros.data(), std::min<uint64_t>(zeros.size(), len - at)) == 0;
    uint8_t* m = nullptr;
    uint64_t n = 0;
    if (!ok || w.finish(&m, &n) != 0) return nullptr;
    auto bytes = std::make_shared<const std::vector<uint8_t>>(m, m + n);
    std::free(m);
    if (zero_members.size() == zero_members_kept) zero_members.erase(zero_members.begin());
    zero_members.push_back({level, len, bytes});
    zero_handed++;
    return bytes;
}

int members_set_zero_reuse(int on) { return zero_reuse.exchange(on ? 1 : 0); }

uint64_t members_zero_reused() { return zero_handed.load(); }

namespace {

// The blob of an entry, read and BCH-decoded by ranges.
struct blob_reader {
    const members_source& src;
    const bch_poly* poly = nullptr;  // null: the stored bytes are the blob
    uint64_t blob_len = 0;
    uint64_t k = 0, P = 0;           // data and parity bytes of a full block

    // Stored bytes [at, at + n) into out; MEMBERS_SHORT when they are not
    // all there.  Unreadable stretches go to bad.
    int stored(uint64_t at, uint64_t n, uint8_t* out, aio_ranges* bad) const {
        if (at > src.stored_len || n > src.stored_len - at) return MEMBERS_SHORT;
        if (src.stored) {
            std::memcpy(out, src.stored + at, size_t(n));
            return 0;
        }
        return aio_pread(src.fd, src.off + at, out, n, bad) == int64_t(n) ? 0 : MEMBERS_SHORT;
    }
    uint64_t block_data(uint64_t b) const { return std::min(k, blob_len - b * k); }
};

// Scratch of the walk: the last block decoded, kept since a member's
// header usually sits in the block of the trailer before it.
struct walk_cache {
    std::vector<uint8_t> in, out;
    uint64_t block = UINT64_MAX;
};

// Blob bytes [at, at + n) for the walk.  A block the code cannot correct
// gives its stored data bytes: the members cut from them are judged by
// their own decoding.
bool walk_read(const blob_reader& r, walk_cache& c, uint64_t at, uint8_t* out, size_t n) {
    if (at > r.blob_len || n > r.blob_len - at) return false;
    if (!r.poly) {
        if (r.src.stored) {
            std::memcpy(out, r.src.stored + at, n);
            return true;
        }
        return aio_pread(r.src.fd, r.src.off + at, out, n, nullptr) == int64_t(n);
    }
    while (n > 0) {
        const uint64_t b = at / r.k;
        if (c.block != b) {
            const uint64_t d = r.block_data(b);
            c.in.resize(size_t(d + r.P));
            c.out.resize(size_t(d));
            c.block = UINT64_MAX;
            if (r.stored(b * (r.k + r.P), d + r.P, c.in.data(), nullptr) != 0) return false;
            int32_t corr = 0;
            if (bch_decode(c.in.data(), d + r.P, d, r.poly, c.out.data(), &corr) != 0)
                std::memcpy(c.out.data(), c.in.data(), size_t(d));
            c.block = b;
        }
        const uint64_t from = at - b * r.k;
        const size_t take = size_t(std::min<uint64_t>(n, c.out.size() - from));
        std::memcpy(out, c.out.data() + from, take);
        out += take;
        at += take;
        n -= take;
    }
    return true;
}

// Blob bytes [at, at + n) for the walk, from the stored bytes as they are
// (no block decoded); n is small, so the bytes lie in one block or two.
bool walk_read_stored(const blob_reader& r, uint64_t at, uint8_t* out, size_t n) {
    if (at > r.blob_len || n > r.blob_len - at) return false;
    while (n > 0) {
        const uint64_t b = r.poly ? at / r.k : 0;
        const uint64_t from = r.poly ? at - b * r.k : at;
        const uint64_t left = r.poly ? r.block_data(b) - from : n;
        const size_t take = size_t(std::min<uint64_t>(n, left));
        const uint64_t stored_at = r.poly ? b * (r.k + r.P) + from : at;
        if (r.src.stored) {
            std::memcpy(out, r.src.stored + stored_at, take);
        } else if (aio_pread(r.src.fd, r.src.off + stored_at, out, take, nullptr) != int64_t(take)) {
            return false;
        }
        out += take;
        at += take;
        n -= take;
    }
    return true;
}

void held_change(uint64_t add, uint64_t sub) {
    if (sub) held_now.fetch_sub(sub);
    if (!add) return;
    const uint64_t now = held_now.fetch_add(add) + add;
    uint64_t peak = held_peak.load();
    while (now > peak && !held_peak.compare_exchange_weak(peak, now)) {
    }
}

// A buffer that only grows, left uninitialised (a member's data is written
// whole before it is read, so clearing 16 MiB first would only cost), and
// counted for members_held_peak.
class held_buf {
public:
    held_buf() = default;
    held_buf(const held_buf&) = delete;
    held_buf& operator=(const held_buf&) = delete;
    ~held_buf() { held_change(0, cap_); }
    uint8_t* reserve(uint64_t n) {
        if (n > cap_) {
            p_.reset();
            held_change(0, cap_);
            p_.reset(new uint8_t[size_t(n)]);
            held_change(n, 0);
            cap_ = n;
        }
        return p_.get();
    }
    uint8_t* data() const { return p_.get(); }

private:
    std::unique_ptr<uint8_t[]> p_;
    uint64_t cap_ = 0;
};

// One member as a worker leaves it for the one who passes it on.
struct member_slot {
    held_buf data;
    uint64_t data_len = 0;
    uint16_t crc0 = 0;      // crc16_update(0, member bytes)
    int64_t corrected = 0;  // in the blocks this member owns
    int status = 0;         // 0, MEMBERS_FAILED or MEMBERS_SHORT
    aio_ranges bad;
};

// Decompressed data of one member, into the buffer kept in its slot.
struct member_out final : lz_output {
    held_buf& buf;
    uint64_t len = 0, max_out;
    member_out(held_buf& b, uint64_t max) : buf(b), max_out(max) {}
    uint8_t* room(int* n) override {
        // One byte beyond the data the trailer tells, which took() refuses.
        uint8_t* p = buf.reserve(max_out + 1);
        if (len == max_out) {
            *n = 1;
            return p + len;
        }
        const uint64_t left = max_out - len;
        *n = left > uint64_t(LZ_PIECE) ? LZ_PIECE : int(left);
        return p + len;
    }
    bool took(int n) override {
        if (uint64_t(n) > max_out - len) return false;
        len += uint64_t(n);
        return true;
    }
};

// Members worked beyond one per thread, for `threads` threads.  A
// member's decode time follows its stored size, which varies tenfold from
// member to member of one file (text, binaries, data that does not
// compress), and a member cannot be passed on before the slow one ahead of
// it: with one member ahead, -t of the bench's GiB at 15 threads kept half
// of them idle for a third of its time.  An in-order schedule of that
// file's measured member times at 15 threads takes 1.70 s with two ahead,
// 1.39 s with eight, 1.31 s with twelve and 1.29 s with no bound; at 11
// threads 2.01, 1.72, 1.69 and 1.69 s; at 5 threads four ahead are as good
// as no bound.  Half the threads and four more is within 2 % of no bound
// at each count; each one costs a member's data (16 MiB at -6) at most.
size_t members_ahead(int threads) { return size_t(std::max(threads, 1)) / 2 + 4; }

// Stored bytes a worker reads and decodes per step of its member: whole
// blocks of about this much, fed to the decoder as they come, so that a
// member in work holds a piece of its stored bytes and not all of them
// (4.5 MiB stored and 4.5 MiB decoded per member of a GiB at -6, twice
// per worker).
constexpr uint64_t MEMBER_STEP = 1u << 20;

// The scratch of a member in work: a step's stored bytes and their
// decoded blocks.  A run keeps them on a free list: no more are made than
// members are worked at once, and all go with the run, also when the
// threads that used them are a lent pool's, which live on.
struct member_scratch {
    held_buf in, blob;
};
class scratch_list {
public:
    std::unique_ptr<member_scratch> get() {
        std::lock_guard<std::mutex> lock(mu_);
        if (free_.empty()) return std::make_unique<member_scratch>();
        std::unique_ptr<member_scratch> s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void put(std::unique_ptr<member_scratch> s) {
        std::lock_guard<std::mutex> lock(mu_);
        free_.push_back(std::move(s));
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<member_scratch>> free_;
};

// Members that decoded to zeros alone, by their bytes: a member with the
// same bytes decodes to the same data, so the next one is not decompressed
// (a sparse file's holes are thousands of one such member; decompressing
// each cost more than everything else -d does with it).  Only members that
// shrank their data at least 64-fold and are at most 64 KiB are looked at,
// and a few are kept for the run.
class zero_members_met {
public:
    static bool candidate(uint64_t len, uint64_t data_len) {
        return len <= 65536 && data_len / 64 >= len;
    }
    bool known(const uint8_t* bytes, uint64_t len, uint64_t data_len) {
        if (!candidate(len, data_len)) return false;
        std::lock_guard<std::mutex> lock(mu_);
        for (const seen& z : seen_)
            if (z.data_len == data_len && z.bytes.size() == len && std::memcmp(z.bytes.data(), bytes, size_t(len)) == 0)
                return true;
        return false;
    }
    void learn(const uint8_t* bytes, uint64_t len, const uint8_t* data, uint64_t data_len) {
        if (!candidate(len, data_len) || data_len == 0 || data[0] != 0 ||
            std::memcmp(data, data + 1, size_t(data_len - 1)) != 0)
            return;
        std::lock_guard<std::mutex> lock(mu_);
        for (const seen& z : seen_)
            if (z.data_len == data_len && z.bytes.size() == len && std::memcmp(z.bytes.data(), bytes, size_t(len)) == 0)
                return;
        if (seen_.size() == 8) seen_.erase(seen_.begin());
        seen_.push_back({std::vector<uint8_t>(bytes, bytes + len), data_len});
    }

private:
    struct seen {
        std::vector<uint8_t> bytes;
        uint64_t data_len;
    };
    std::mutex mu_;
    std::vector<seen> seen_;
};
zero_members_met zero_met;
std::atomic<uint64_t> zero_skipped{0};

// Reads, decodes, checks and decompresses member m into s, a step at a
// time.  Once something failed (a block beyond t, the lzip data) the steps
// left are still read, so that the member's unreadable ranges, and an
// archive that ends early, are told as when it was read whole.
void member_work(const blob_reader& r, const lz_member_span& m, bool want_bad, member_scratch& sc,
                 member_slot& s) {
    s.status = 0;
    s.corrected = 0;
    s.data_len = 0;
    s.bad.clear();
    aio_ranges* bad = want_bad ? &s.bad : nullptr;
    member_out out(s.data, m.data_len);
    lz_feeder feeder(out);
    bool failed = !feeder.usable();
    uint16_t crc0 = 0;
    // A member that may be one met before that decoded to zeros alone (a
    // few KiB at most) is gathered whole before it is decompressed.
    const bool maybe_zeros = zero_members_met::candidate(m.len, m.data_len);
    std::vector<uint8_t> whole;
    auto put = [&](const uint8_t* p, uint64_t n) {
        if (failed) return;
        crc0 = crc16_update(crc0, p, n);
        if (maybe_zeros)
            whole.insert(whole.end(), p, p + n);
        else if (feeder.feed(p, n) != 0)
            failed = true;
    };
    if (!r.poly) {
        if (r.src.stored) {
            put(r.src.stored + m.at, m.len);
        } else {
            for (uint64_t at = 0; at < m.len; at += MEMBER_STEP) {
                const uint64_t n = std::min(MEMBER_STEP, m.len - at);
                uint8_t* in = sc.in.reserve(n);
                if ((s.status = r.stored(m.at + at, n, in, bad)) != 0) return;
                put(in, n);
            }
        }
    } else {
        const uint64_t stride = r.k + r.P;
        const uint64_t b0 = m.at / r.k, b1 = (m.at + m.len - 1) / r.k;
        const uint64_t per_step = std::max<uint64_t>(1, MEMBER_STEP / stride);
        for (uint64_t b = b0; b <= b1; b += per_step) {
            const uint64_t be = std::min(b1, b + per_step - 1);
            const uint64_t dlen = be * r.k + r.block_data(be) - b * r.k;
            const uint64_t slen = dlen + (be - b + 1) * r.P;
            const uint8_t* in = nullptr;
            if (r.src.stored) {
                if (b * stride > r.src.stored_len || slen > r.src.stored_len - b * stride) {
                    s.status = MEMBERS_SHORT;
                    return;
                }
                in = r.src.stored + b * stride;
            } else {
                uint8_t* p = sc.in.reserve(slen);
                if ((s.status = r.stored(b * stride, slen, p, bad)) != 0) return;
                in = p;
            }
            if (failed) continue;
            uint8_t* blob = sc.blob.reserve(dlen);
            // Block by block, so that only the blocks this member owns
            // (those whose first byte lies in it) are counted.
            for (uint64_t x = b; x <= be && !failed; x++) {
                const uint64_t d = r.block_data(x);
                int32_t corr = 0;
                if (bch_decode(in + (x - b) * stride, d + r.P, d, r.poly, blob + (x - b) * r.k, &corr) != 0)
                    failed = true;
                else if (x * r.k >= m.at)
                    s.corrected += corr;
            }
            const uint64_t from = std::max(m.at, b * r.k), to = std::min(m.at + m.len, b * r.k + dlen);
            put(blob + (from - b * r.k), to - from);
        }
    }
    if (!failed && maybe_zeros) {
        if (zero_met.known(whole.data(), whole.size(), m.data_len)) {
            std::memset(s.data.reserve(m.data_len + 1), 0, size_t(m.data_len));
            s.crc0 = crc0;
            s.data_len = m.data_len;
            zero_skipped++;
            return;
        }
        if (feeder.feed(whole.data(), whole.size()) != 0) failed = true;
    }
    if (!failed && (feeder.finish() != 0 || out.len != m.data_len)) failed = true;
    if (failed) {
        s.status = MEMBERS_FAILED;
        return;
    }
    s.crc0 = crc0;
    s.data_len = out.len;
    if (maybe_zeros) zero_met.learn(whole.data(), whole.size(), s.data.data(), s.data_len);
}

// What decode and salvage share: the checks entry_decode makes before it
// looks at any byte, the walk, and the workers.
class members_run {
public:
    members_run(const members_source& src, const entry_fields& f) : r_{src} {
        // Only data bigger than a member's share is ever cut (max_raw is
        // the header's raw size): smaller entries, nearly all of them, are
        // spared the walk's decode of their last block.
        if (f.level == 0 || !f.sha256 || f.max_raw <= members_piece_bytes(f.level)) return;
        r_.blob_len = f.blob_len;
        if (f.ecc) {
            r_.poly = bch_poly_by_id(f.poly_id);
            if (!r_.poly || f.blob_len > src.stored_len ||
                bch_encoded_len(f.blob_len, r_.poly) != src.stored_len)
                return;
            r_.k = bch_max_data(r_.poly);
            r_.P = bch_block_stored_len(0, r_.poly);
            if (r_.k == 0) return;
        } else if (src.stored_len != f.blob_len) {
            return;
        }
        if (f.blob_len < 2 * LZ_MEMBER_MIN) return;
        // First from the stored bytes as they are, a few bytes a read: the
        // blocks are decoded anyway by the members' workers, which judge
        // the cut; only when that walk fails are the trailers' blocks
        // decoded (a flipped bit in a trailer).
        walk_cache cache;
        bool decode = false;
        auto read = [&](uint64_t at, uint8_t* out, size_t n) {
            return decode ? walk_read(r_, cache, at, out, n) : walk_read_stored(r_, at, out, n);
        };
        // No more members than the claimed data makes shares.
        const uint64_t share_count = f.max_raw / members_piece_bytes(f.level) + 1;
        const size_t max_members = size_t(std::min<uint64_t>(share_count, SIZE_MAX));
        int walked = lz_member_walk(f.blob_len, read, f.max_raw, max_members, &spans_);
        if (walked != 0 && r_.poly) {
            decode = true;
            walked = lz_member_walk(f.blob_len, read, f.max_raw, max_members, &spans_);
        }
        if (walked != 0 || spans_.size() < 2) {
            spans_.clear();
            return;
        }
        // Split as this program splits: every member but the last holds a
        // member's share of the data, the last at most that.  Anything
        // else (tiny members, each costing the decode of whole blocks, or
        // members claiming more data than their share) is left to the
        // one-stream decoder, which copes with any stream in bounded memory.
        const uint64_t share = members_piece_bytes(f.level);
        for (size_t j = 0; j < spans_.size(); j++)
            if (spans_[j].data_len > share || (j + 1 < spans_.size() && spans_[j].data_len != share)) {
                spans_.clear();
                return;
            }
    }
    bool split() const { return !spans_.empty(); }
    // Stored bytes up to the start of member j + 1 (all of them after the
    // last): what the members up to j have consumed of the entry.
    uint64_t stored_through(size_t j) const {
        if (j + 1 >= spans_.size()) return r_.src.stored_len;
        const uint64_t x = spans_[j + 1].at;
        return r_.poly ? x / r_.k * (r_.k + r_.P) + x % r_.k : x;
    }
    const std::vector<lz_member_span>& spans() const { return spans_; }

    // Runs every member through member_work, and pass(j, slot) for each
    // in order; pass returns false to stop.  Members are worked by long
    // jobs on the pool and by this thread; whoever finishes the member next
    // in line passes it on (and those after it already worked), one at a
    // time, so the digest of the data, which must be taken in order, is
    // never a thread of its own waiting for members: every thread of the
    // run decodes.  A member is worked only once it is fewer than the
    // window's count past the next one to be passed on, so at most that
    // many members hold their data, whatever the entry's size.
    template <class Pass>
    void run(bool want_bad, Pass&& pass) {
        // The workers of the stage this entry is decoded in, when it lends
        // them (the decode queue of -t and -d holds the whole budget, and
        // its other workers wait behind a big entry anyway); else those the
        // budget still gives.
        ulvar_workers* pool = ulvar_pool_lent();
        std::unique_ptr<ulvar_pool_claim> claim;
        if (!pool) {
            claim = std::make_unique<ulvar_pool_claim>(ulvar_threads_total());
            pool = claim->get();
        }
        const int jobs = pool ? pool->size() : 0;
        // A member for every worker and this thread, and members_ahead
        // more, so that the threads go on past a member that takes long
        // (a lent pool's workers may include this thread: then one more).
        const uint64_t n = spans_.size();
        const size_t window = pool ? size_t(jobs) + 1 + members_ahead(jobs + 1) : 1;
        std::vector<member_slot> slots(window);
        scratch_list scratch;
        std::mutex mu;
        std::condition_variable cv;
        uint64_t next = 0, passed = 0;           // members claimed, passed on
        std::vector<uint64_t> done(window, 0);   // by slot: its member + 1 once worked
        bool passing = false, stop = false;
        int active = 0;                          // jobs submitted and not ended
        std::vector<uint64_t> tickets;
        auto admitted = [&] { return !stop && next < n && next < passed + window; };
        std::function<void(std::unique_lock<std::mutex>&)> work_some;
        // Jobs for the members admitted and not claimed, as many as the
        // pool has workers (lock held).  A job that finds nothing admitted
        // returns rather than waiting, so windows sharing a lent pool never
        // wait on each other's jobs; new ones are started as the members
        // are passed on.
        auto start_jobs = [&] {
            if (!pool || stop) return;
            uint64_t left = std::min(n, passed + window) - std::min(next, std::min(n, passed + window));
            for (; active < jobs && left > 0; left--) {
                ++active;
                // Nested: the thread waiting for this entry (the walk of -t
                // and -d) takes them up too.
                tickets.push_back(pool->submit_nested([&](int) {
                    std::unique_lock<std::mutex> lock(mu);
                    work_some(lock);
                    --active;
                }));
            }
        };
        // Works members while any is admitted (lock held on entry and exit).
        work_some = [&](std::unique_lock<std::mutex>& lock) {
            while (admitted()) {
                const uint64_t j = next++;
                const size_t slot = size_t(j % window);
                lock.unlock();
                if (members_work_hook) members_work_hook(size_t(j));
                std::unique_ptr<member_scratch> sc = scratch.get();
                member_work(r_, spans_[size_t(j)], want_bad, *sc, slots[slot]);
                scratch.put(std::move(sc));
                lock.lock();
                done[slot] = j + 1;
                // The one passing on looks again under the lock before it
                // stops, so it takes this member up when it is next.
                if (passing) continue;
                passing = true;
                while (!stop && passed < n && done[size_t(passed % window)] == passed + 1) {
                    const uint64_t k = passed;
                    lock.unlock();
                    const bool more = pass(size_t(k), slots[size_t(k % window)]);
                    lock.lock();
                    passed = k + 1;
                    if (!more) stop = true;
                }
                passing = false;
                start_jobs();
                cv.notify_all();
            }
        };
        std::unique_lock<std::mutex> lock(mu);
        start_jobs();
        for (;;) {
            work_some(lock);
            if (stop || passed == n) break;
            cv.wait(lock, [&] { return admitted() || stop || passed == n; });
        }
        // Nothing is claimed from now on; the jobs end with the member in
        // hand, and are waited for, as they use what lives here.
        stop = true;
        lock.unlock();
        for (uint64_t t : tickets) pool->wait_helping(t);
    }

private:
    blob_reader r_;
    std::vector<lz_member_span> spans_;
};

// Adds the unreadable ranges of one member to bad, leaving out what an
// earlier member (which read the block they share) added already.
void add_bad(aio_ranges* bad, const aio_ranges& got, uint64_t* upto) {
    for (auto [o, l] : got) {
        if (o + l <= *upto) continue;
        if (o < *upto) {
            l -= *upto - o;
            o = *upto;
        }
        aio_ranges_add(bad, o, l);
        *upto = o + l;
    }
}

}  // namespace

uint64_t members_zero_skipped() { return zero_skipped.load(); }

int members_decode(const members_source& src, const entry_fields& fields, const entry_sink& sink,
                   uint64_t* raw_len, int* corrected_bits) {
    members_run run(src, fields);
    if (!run.split()) return MEMBERS_NONE;
    uint16_t crc = crc16_of(nullptr, 0);
    ulvar_sha256_ctx sha;
    ulvar_sha256_init(&sha);
    uint64_t len = 0, bad_upto = 0, consumed = 0;
    int64_t corrected = 0;
    int status = 0;
    // With one thread the members are taken one after the other here, so
    // that the sink gets the same calls whatever the thread count.
    run.run(src.bad != nullptr, [&](size_t j, member_slot& s) {
        add_bad(src.bad, s.bad, &bad_upto);
        if (s.status != 0) {
            status = s.status;
            return false;
        }
        if (sink.consumed) {
            const uint64_t through = run.stored_through(j);
            sink.consumed(sink.ctx, through - consumed);
            consumed = through;
        }
        corrected += s.corrected;
        crc = crc16_combine(crc, s.crc0, run.spans()[j].len);
        ulvar_sha256_update(&sha, s.data.data(), size_t(s.data_len));
        len += s.data_len;
        if (sink.write && s.data_len) {
            if (!sink.write(sink.ctx, s.data.data(), size_t(s.data_len))) {
                status = MEMBERS_FAILED;
                return false;
            }
        }
        return true;
    });
    if (status != 0) return status;
    uint8_t d[32];
    ulvar_sha256_final(&sha, d);
    if (crc != fields.crc16 || std::memcmp(d, fields.sha256, 32) != 0) return MEMBERS_FAILED;
    *raw_len = len;
    if (corrected_bits) *corrected_bits = int(std::min<int64_t>(corrected, INT32_MAX));
    return 0;
}

int members_salvage(const members_source& src, const entry_fields& fields,
                    const members_salvage_sink& sink, uint64_t* raw_len) {
    members_run run(src, fields);
    if (!run.split()) return MEMBERS_NONE;
    uint64_t at = 0, bad_upto = 0;
    run.run(src.bad != nullptr, [&](size_t j, member_slot& s) {
        add_bad(src.bad, s.bad, &bad_upto);
        const uint64_t n = run.spans()[j].data_len;
        if (s.status == 0) {
            if (sink.good) sink.good(sink.ctx, at, s.data.data(), size_t(s.data_len));
        } else if (sink.lost) {
            sink.lost(sink.ctx, at, n);
        }
        at += n;
        return true;
    });
    *raw_len = at;
    return 0;
}
