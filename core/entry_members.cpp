// SPDX-License-Identifier: BSD-2-Clause
// Big entries as several lzip members; see entry_members.h for the
// contracts.
//
// Decoding, member by member:
//   1. the walk: the blocks holding each trailer and each header are
//      BCH-decoded one at a time (a block beyond t gives its stored bytes
//      as they are: the cut is only a guess to be confirmed), and
//      lz_member_walk chains the members back from the blob's end;
//   2. the members go to workers through the ordered window (core/pipeline):
//      a worker reads the stored blocks that hold its member, decodes them,
//      takes the member's CRC-16 on its own and decompresses it;
//   3. the calling thread takes them in order: joins the CRC-16s, hashes
//      the data, hands it to the sink.
// A block that holds the end of one member and the start of the next is
// decoded by both workers; its corrections are counted once, by the member
// its first byte belongs to, so the count is the one decoding the blob
// whole gives.  The data is hashed in order on one thread because a SHA-256
// cannot be split; it runs at about 2 GB/s, well ahead of the members'
// decompression spread over the workers.

#include "core/entry_members.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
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

// Decompressed data of one member, into a buffer kept in its slot.
struct member_out final : lz_output {
    std::vector<uint8_t>& buf;
    uint64_t len = 0, max_out;
    member_out(std::vector<uint8_t>& b, uint64_t max) : buf(b), max_out(max) {}
    uint8_t* room(int* n) override {
        if (len == max_out) {
            // Full: room for one byte more, which took() refuses.
            if (buf.size() < len + 1) buf.resize(size_t(len + 1));
            *n = 1;
            return buf.data() + len;
        }
        if (buf.size() < max_out) buf.resize(size_t(max_out));
        const uint64_t left = max_out - len;
        *n = left > uint64_t(LZ_PIECE) ? LZ_PIECE : int(left);
        return buf.data() + len;
    }
    bool took(int n) override {
        if (uint64_t(n) > max_out - len) return false;
        len += uint64_t(n);
        return true;
    }
};

// The scratch of a member in work: the stored bytes and the decoded blob,
// done with once the member is decompressed, so they are kept per member
// in work rather than per slot (the slots ahead of the head hold data
// only).  A run keeps them on a free list: no more are made than members
// are worked at once, and all go with the run, also when the threads that
// used them are a lent pool's, which live on.
struct member_scratch {
    std::vector<uint8_t> in, blob;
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

// One member as a worker leaves it for the taking thread.
struct member_slot {
    std::vector<uint8_t> data;
    uint64_t data_len = 0;
    uint16_t crc0 = 0;      // crc16_update(0, member bytes)
    int64_t corrected = 0;  // in the blocks this member owns
    int status = 0;         // 0, MEMBERS_FAILED or MEMBERS_SHORT
    aio_ranges bad;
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

// Reads, decodes, checks and decompresses member m into s.
void member_work(const blob_reader& r, const lz_member_span& m, bool want_bad, member_scratch& sc,
                 member_slot& s) {
    s.status = 0;
    s.corrected = 0;
    s.data_len = 0;
    s.bad.clear();
    aio_ranges* bad = want_bad ? &s.bad : nullptr;
    const uint8_t* bytes = nullptr;
    if (!r.poly) {
        if (r.src.stored) {
            bytes = r.src.stored + m.at;
        } else {
            sc.in.resize(size_t(m.len));
            if ((s.status = r.stored(m.at, m.len, sc.in.data(), bad)) != 0) return;
            bytes = sc.in.data();
        }
    } else {
        const uint64_t b0 = m.at / r.k, b1 = (m.at + m.len - 1) / r.k;
        const uint64_t span = b1 * r.k + r.block_data(b1) - b0 * r.k;
        const uint64_t slen = span + (b1 - b0 + 1) * r.P;
        sc.in.resize(size_t(slen));
        sc.blob.resize(size_t(span));
        if ((s.status = r.stored(b0 * (r.k + r.P), slen, sc.in.data(), bad)) != 0) return;
        // Block by block, so that only the blocks this member owns (those
        // whose first byte lies in it) are counted.
        for (uint64_t b = b0; b <= b1; b++) {
            const uint64_t d = r.block_data(b);
            int32_t corr = 0;
            if (bch_decode(sc.in.data() + (b - b0) * (r.k + r.P), d + r.P, d, r.poly,
                           sc.blob.data() + (b - b0) * r.k, &corr) != 0) {
                s.status = MEMBERS_FAILED;
                return;
            }
            if (b * r.k >= m.at) s.corrected += corr;
        }
        bytes = sc.blob.data() + (m.at - b0 * r.k);
    }
    s.crc0 = crc16_update(0, bytes, m.len);
    if (zero_met.known(bytes, m.len, m.data_len)) {
        if (s.data.size() < m.data_len) s.data.resize(size_t(m.data_len));
        std::memset(s.data.data(), 0, size_t(m.data_len));
        s.data_len = m.data_len;
        zero_skipped++;
        return;
    }
    member_out out(s.data, m.data_len);
    lz_feeder feeder(out);
    if (!feeder.usable() || feeder.feed(bytes, m.len) != 0 || feeder.finish() != 0 ||
        out.len != m.data_len) {
        s.status = MEMBERS_FAILED;
        return;
    }
    s.data_len = out.len;
    zero_met.learn(bytes, m.len, s.data.data(), s.data_len);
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

    // Runs every member through member_work and take(j, slot) in order
    // (one after the other here when the budget gives no thread); take
    // returns false to stop.
    template <class Take>
    void run(bool want_bad, Take&& take) {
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
        const int workers = pool ? pool->size() : 0;
        // A member per worker, one for the taker's head and one more, each
        // holding its data only once decoded: the data of at most
        // workers + 2 members, whatever the entry's size.
        const size_t window = size_t(workers) + 2;
        std::vector<member_slot> slots(window);
        scratch_list scratch;
        ulvar_ordered_window win(pool, window, 0);
        // Long jobs claim the members: the taking thread hands out nothing
        // per member, and a job that finds nothing admitted returns, so a
        // lent pool's other windows never wait on these.  The taking thread
        // hashes every member's data in order; picking up a member of its
        // own to decode held the head back by a whole member (-t of a GiB
        // at 15 threads took half as long again as decoding the members
        // alone), so it works only a head no job claimed.
        win.run_claiming(
            spans_.size(), nullptr,
            [&](uint64_t j, size_t slot) {
                if (members_work_hook) members_work_hook(size_t(j));
                std::unique_ptr<member_scratch> sc = scratch.get();
                member_work(r_, spans_[size_t(j)], want_bad, *sc, slots[slot]);
                scratch.put(std::move(sc));
            },
            [&](uint64_t j, size_t slot) { return take(size_t(j), slots[slot]); }, workers, false);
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
