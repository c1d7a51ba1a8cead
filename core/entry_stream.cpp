// SPDX-License-Identifier: BSD-2-Clause
// The streamed entry decoder; see entry_stream.h for the contracts.

#include "core/entry_stream.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "bch/bch.h"
#include "core/archive_io.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/lz.h"
#include "core/pipeline.h"
#include "core/sha256.h"
#include "core/workers.h"

namespace {

using bytes_ptr = std::unique_ptr<uint8_t, bch_free_deleter>;


// Stored bytes read per step of a streamed entry: whole BCH blocks of about
// this much, so that the reads are large and the buffers stay small.
constexpr uint64_t STREAM_PIECE = 1u << 20;

// Decoded data hashed and passed to an entry_sink; nothing is kept.
struct stream_out final : lz_output {
    ulvar_sha256_ctx sha;
    uint64_t len = 0, max_out;
    const entry_sink& sink;
    uint8_t* piece;
    bool hash;
    stream_out(uint64_t max_out_, const entry_sink& s, bool hash_)
        : max_out(max_out_), sink(s), piece(lz_thread_piece()), hash(hash_) {
        ulvar_sha256_init(&sha);
    }
    uint8_t* room(int* n) override {
        *n = LZ_PIECE;
        return piece;
    }
    bool took(int n) override { return put(piece, size_t(n)); }
    bool put(const uint8_t* p, size_t n) {
        if (uint64_t(n) > max_out - len) return false;
        if (hash) ulvar_sha256_update(&sha, p, n);
        len += uint64_t(n);
        return !sink.write || n == 0 || sink.write(sink.ctx, p, n);
    }
};

// Decompressed data hashed and passed to the sink on a thread of its own,
// while the decompressing thread fills the next pieces of a ring.  The
// pieces are as large as stream_out's, so the decoder is asked for the
// same reads and the sink gets the calls stream_out would make, in the same
// order, none after one it refused, and all of them before the object is
// gone.  The thread is woken a few pieces at a time: a wake-up for each
// 64 KiB would cost the decompressing thread a tenth of what it hands off.
class stream_out_apart final : public lz_output {
  public:
    stream_out_apart(uint64_t max_out, const entry_sink& sink)
        : max_out_(max_out), sink_(sink), ring_(RING, WAKE_AFTER) {
        ulvar_sha256_init(&sha_);
    }
    ~stream_out_apart() override { drain(); }
    stream_out_apart(const stream_out_apart&) = delete;
    stream_out_apart& operator=(const stream_out_apart&) = delete;

    // Starts the thread, claimed from the run's budget; false when there is
    // none to have.
    bool start() { return stage_.start([this] { run(); }); }
    uint8_t* room(int* n) override {
        // A piece is free once the one a ring before it was passed on; the
        // ring is never aborted, so there always is one in the end.
        filling_ = ring_.acquire();
        *n = LZ_PIECE;
        return filling_->data.get();
    }
    bool took(int n) override {
        if (uint64_t(n) > max_out_ - len_ || refused_.load()) return false;
        len_ += uint64_t(n);
        filling_->len = size_t(n);
        ring_.publish();
        return true;
    }
    // Waits until every piece is passed on; false when the sink refused one.
    bool finish(uint8_t digest[32]) {
        drain();
        ulvar_sha256_final(&sha_, digest);
        return !refused_.load();
    }
    uint64_t len() const { return len_; }

  private:
    static constexpr size_t RING = 16, WAKE_AFTER = 4;
    struct piece {
        std::unique_ptr<uint8_t[]> data{new uint8_t[LZ_PIECE]};
        size_t len = 0;
    };
    void run() {
        while (const piece* pc = ring_.front()) {
            ulvar_sha256_update(&sha_, pc->data.get(), pc->len);
            if (!refused_.load() && sink_.write && pc->len && !sink_.write(sink_.ctx, pc->data.get(), pc->len))
                refused_.store(true);
            ring_.pop();
        }
    }
    void drain() {
        if (!stage_.running()) return;
        ring_.close();
        stage_.join();
    }

    const uint64_t max_out_;
    const entry_sink& sink_;
    ulvar_sha256_ctx sha_;
    uint64_t len_ = 0;           // the decompressing thread's
    piece* filling_ = nullptr;   // the slot room() gave out
    ulvar_spsc_ring<piece> ring_;
    std::atomic<bool> refused_{false};
    ulvar_stage stage_;  // declared last: stopped before the ring goes
};

// One step of a streamed entry as read and decoded.
struct stream_step {
    std::vector<uint8_t> in, blob;
    const uint8_t* data = nullptr;  // the step's data: in, or blob once decoded
    uint64_t dlen = 0;
    uint64_t in_len = 0;  // stored bytes of the step
    int status = 0;  // 0, or ENTRY_STREAM_SHORT / _RECHECK when it ends the entry
    int32_t corrected = 0;
    aio_ranges bad;  // unreadable ranges met reading it
};

// Entries of fewer steps are streamed on one thread: a thread or two per
// entry costs more than it saves on a few MiB.
constexpr uint64_t STREAM_AHEAD_MIN_STEPS = 8;
// Steps read ahead of the one being passed on.
constexpr size_t STREAM_AHEAD_SLOTS = 4;

// What stream_ahead returns when its threads cannot be started; nothing
// was taken then.
constexpr int STREAM_NOT_AHEAD = INT_MIN;

// Runs steps 0..steps-1 of an entry through read(j, step) on a thread of
// its own, up to STREAM_AHEAD_SLOTS ahead, and take(step) here, in order;
// with sha, the data of every step that read without failing is hashed
// into it on a third thread (here, when the run's budget has none).  Returns the first nonzero take() (the steps
// after it are dropped, as if never read), else 0, or STREAM_NOT_AHEAD.
template <class Read, class Take>
int stream_ahead(uint64_t steps, Read& read, Take& take, ulvar_sha256_ctx* sha) {
    std::vector<stream_step> ring(STREAM_AHEAD_SLOTS);
    std::mutex mu;
    std::condition_variable cv;
    uint64_t read_done = 0, taken = 0, hashed = 0;
    bool stop = false;
    bool hash_thread = false;  // the hashing runs on a thread of its own
    // The slot of step j is free once step j - slots is taken and hashed.
    auto free_upto = [&] { return std::min(taken, hash_thread ? hashed : taken) + ring.size(); };
    auto reader = [&] {
        for (uint64_t j = 0; j < steps; j++) {
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return stop || j < free_upto(); });
                if (stop) return;
            }
            stream_step& st = ring[j % ring.size()];
            read(j, st);
            const bool failed = st.status != 0;
            {
                std::lock_guard<std::mutex> lock(mu);
                read_done = j + 1;
            }
            cv.notify_all();
            if (failed) return;  // nothing after it is taken
        }
    };
    auto hasher = [&] {
        for (uint64_t j = 0; j < steps; j++) {
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return stop || j < read_done; });
                if (stop) return;
            }
            const stream_step& st = ring[j % ring.size()];
            if (st.status != 0) return;
            ulvar_sha256_update(sha, st.data, size_t(st.dlen));
            {
                std::lock_guard<std::mutex> lock(mu);
                hashed = j + 1;
            }
            cv.notify_all();
        }
    };
    // The extra threads come from the run's budget: without one for the
    // reading the entry is streamed on this thread alone; without a second
    // one for the hashing, this thread hashes each step as it takes it.
    // Nothing is hashed or taken before the choice is made (no slot is freed
    // before then either way), and the steps are hashed in the same order.
    ulvar_stage reading, hashing;
    if (!reading.start(reader)) return STREAM_NOT_AHEAD;
    if (sha) {
        std::lock_guard<std::mutex> lock(mu);
        hash_thread = hashing.start(hasher);
    }
    int r = 0;
    for (uint64_t j = 0; j < steps && r == 0; j++) {
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return j < read_done; });
        }
        stream_step& st = ring[j % ring.size()];
        if (sha && !hash_thread && st.status == 0) ulvar_sha256_update(sha, st.data, size_t(st.dlen));
        r = take(st);
        {
            std::lock_guard<std::mutex> lock(mu);
            taken = j + 1;
            if (r != 0) stop = true;
        }
        cv.notify_all();
    }
    reading.join();
    hashing.join();
    return r;
}

}  // namespace

int entry_stream_decode(int fd, uint64_t off, uint64_t stored_len, const entry_fields& fields,
                        const entry_sink& sink, uint64_t* raw_len, int* corrected_bits,
                        aio_ranges* bad) {
    *raw_len = 0;
    if (corrected_bits) *corrected_bits = 0;
    const uint64_t blob_len = fields.blob_len;
    // The refusals entry_decode makes before it looks at any byte.
    if (!fields.sha256) return -1;
    const bch_poly* poly = nullptr;
    uint64_t k = 0, P = 0;
    if (fields.ecc) {
        poly = bch_poly_by_id(fields.poly_id);
        if (!poly || blob_len > stored_len || bch_encoded_len(blob_len, poly) != stored_len) return -1;
        k = bch_max_data(poly);
        P = bch_block_stored_len(0, poly);
        if (k == 0) return -1;
    } else if (stored_len != blob_len) {
        return -1;
    }
    // Whole blocks per step (one block at least); without error correction
    // the step is the piece itself.
    const uint64_t blocks_per_step = poly ? std::max<uint64_t>(1, STREAM_PIECE / (k + P)) : 0;
    const uint64_t step_data = poly ? blocks_per_step * k : STREAM_PIECE;
    const uint64_t step_stored = poly ? blocks_per_step * (k + P) : STREAM_PIECE;
    const uint64_t steps = blob_len == 0 ? (poly ? 1 : 0) : (blob_len - 1) / step_data + 1;
    const size_t in_cap = size_t(std::min(step_stored, std::max<uint64_t>(stored_len, 1)));
    const size_t blob_cap = poly ? size_t(std::min(step_data, std::max<uint64_t>(blob_len, 1))) : 0;

    const bool compressed = fields.level != 0;
    if (!compressed && blob_len > fields.max_raw) return ENTRY_STREAM_RECHECK;
    // With more than one worker allowed, a long entry is read and its
    // blocks decoded a few steps ahead on a thread of its own, and its data
    // is hashed on another, while this thread checks and passes the data on
    // in order (decompressed data is passed on by the hashing thread): one
    // entry then uses three cores, where a GiB stored spent 0.5 s in
    // SHA-256, 0.3 s reading and decoding and, extracted, 0.7 s writing, one
    // after the other.  Every step is taken in the same order as by one
    // thread, so results, sink calls and unreadable ranges are the same.
    const bool ahead = steps >= STREAM_AHEAD_MIN_STEPS && ulvar_threads_total() > 1;
    const bool hash_apart = ahead && !compressed;  // stored data, into out.sha
    stream_out out(compressed ? fields.max_raw : UINT64_MAX, sink, !hash_apart);
    std::optional<stream_out_apart> apart;
    if (ahead && compressed) {
        apart.emplace(fields.max_raw, sink);
        if (!apart->start()) apart.reset();
    }
    std::optional<lz_feeder> feeder;
    if (compressed) {
        feeder.emplace(apart ? static_cast<lz_output&>(*apart) : out);
        if (!feeder->usable()) return ENTRY_STREAM_RECHECK;
    }

    // Reads and decodes step j into st.
    auto read_step = [&](uint64_t j, stream_step& st) {
        st.dlen = std::min(step_data, blob_len - j * step_data);
        const uint64_t slen = poly ? (st.dlen == 0 ? P : st.dlen + ((st.dlen + k - 1) / k) * P) : st.dlen;
        st.bad.clear();
        st.corrected = 0;
        st.in.resize(in_cap);
        st.in_len = slen;
        if (aio_pread(fd, off + j * step_stored, st.in.data(), slen, bad ? &st.bad : nullptr) != int64_t(slen)) {
            st.status = ENTRY_STREAM_SHORT;
            return;
        }
        st.data = st.in.data();
        st.status = 0;
        if (poly) {
            st.blob.resize(blob_cap);
            // A block beyond t: the candidates of the whole entry decide.
            if (bch_decode(st.in.data(), slen, st.dlen, poly, st.blob.data(), &st.corrected) != 0)
                st.status = ENTRY_STREAM_RECHECK;
            st.data = st.blob.data();
        }
    };
    uint16_t crc = 0xFFFF;
    int64_t corrected = 0;
    // Passes step st on, after those before it; 0 or how the entry ends.
    auto take_step = [&](const stream_step& st) {
        for (const auto& [o, l] : st.bad) aio_ranges_add(bad, o, l);
        if (st.status != 0) return st.status;
        if (sink.consumed) sink.consumed(sink.ctx, st.in_len);
        corrected += st.corrected;
        crc = crc16_update(crc, st.data, st.dlen);
        const bool fed = compressed ? feeder->feed(st.data, st.dlen) == 0 : out.put(st.data, size_t(st.dlen));
        return fed ? 0 : ENTRY_STREAM_RECHECK;
    };

    int r = ahead ? stream_ahead(steps, read_step, take_step, hash_apart ? &out.sha : nullptr)
                  : STREAM_NOT_AHEAD;
    if (r == STREAM_NOT_AHEAD) {  // one step after the other, here
        out.hash = true;
        stream_step st;
        r = 0;
        for (uint64_t j = 0; j < steps && r == 0; j++) {
            read_step(j, st);
            r = take_step(st);
        }
    }
    if (r != 0) return r;
    if (compressed && feeder->finish() != 0) return ENTRY_STREAM_RECHECK;
    uint8_t d[32];
    if (apart) {
        if (!apart->finish(d)) return ENTRY_STREAM_RECHECK;
    } else {
        ulvar_sha256_final(&out.sha, d);
    }
    if (crc != fields.crc16 || std::memcmp(d, fields.sha256, 32) != 0) return ENTRY_STREAM_RECHECK;
    *raw_len = apart ? apart->len() : out.len;
    if (corrected_bits) *corrected_bits = int(std::min<int64_t>(corrected, INT32_MAX));
    return 0;
}

int entry_decode_from(int fd, uint64_t off, uint64_t stored_len, const entry_fields& fields,
                      const entry_sink& sink, uint64_t* raw_len, int* corrected_bits,
                      aio_ranges* bad) {
    const int r = entry_stream_decode(fd, off, stored_len, fields, sink, raw_len, corrected_bits, bad);
    if (r != ENTRY_STREAM_RECHECK) return r;
    // The second look needs the whole entry; the unreadable pieces were
    // reported on the first.
    bytes_ptr stored(static_cast<uint8_t*>(xmalloc(size_t(stored_len ? stored_len : 1))));
    if (aio_pread(fd, off, stored.get(), stored_len, nullptr) != int64_t(stored_len))
        return ENTRY_STREAM_SHORT;
    return entry_decode_to(stored.get(), stored_len, fields, sink, raw_len, corrected_bits);
}
