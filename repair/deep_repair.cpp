// SPDX-License-Identifier: BSD-2-Clause
// Deep repair engine.
//
// The search is organised around one invariant: every candidate is a whole
// blob, built from the working blob that L0 left (blocks that decoded hold
// their corrected data, blocks that did not hold zeros) with one or two
// blocks replaced, and it is accepted only when the CRC-16 of the blob and
// the SHA-256 of its decompressed data both match the header.  Neither check
// alone is trusted: the CRC-16 is cheap and rejects almost everything, the
// SHA-256 makes a false acceptance practically impossible.
//
// Which blocks are searched.  When some block fails its standard decode,
// the failed ones.  When every block decodes but the blob fails its checks,
// some block was "corrected" to a wrong codeword, and every block is in
// question, those the decoder changed first.  For small t that is the usual
// fate of a block with t + 1 errors (at t = 1 nearly every pair of errors in
// a long block lies within one bit of another codeword), so a search that
// skipped decodable blocks would miss exactly what it exists to fix.  A
// Chase trial flips bits of the block as received, so a miscorrected block
// is searched like a refused one; when a content is accepted for a block
// that had decoded, that block is counted as failed.
//
// Cost per level, for a block of N bits and t correctable bits:
//   L0  one standard decode per block;
//   L1  one list decode, one suspect search, N Chase-1 trials;
//   L2  N (N - 1) / 2 Chase-2 trials (every pair once), cut by the budget;
//   L3  at most 256 two-block trials drawn from the pools of L1 and L2.
// A Chase search goes on until a content is accepted, the deadline passes,
// or its patterns run out: every content it meets is tested at once, and
// the pools (which feed L3) keep the first 64 but no longer end it.  The
// trials run in pieces on every core (see search_block); a content's CRC-16
// comes from its few flipped bits, so testing the thousands of wrong
// codewords a dense search meets costs next to nothing, and only the one in
// 65536 that passes the CRC-16 is decompressed and hashed.  The deadline is
// checked after every piece of a search, between blocks (L1, L2) and every
// 16 trials (L3); L0 and a single acceptance test are never cut short.
//
// Reach of L2.  Order 2 tries the suspect pairs, then takes positions one
// by one in bit-reversed order (0, N/2, N/4, 3N/4, ...) and pairs each with
// the suspects and every position taken before it, so the positions reached
// when the budget ends are spread evenly over the block and every pair
// among them has been tried.  With R trials a second on all cores and B
// seconds, every pair fits while N^2 / 2 <= R B; beyond that about
// A = sqrt(2 R B) positions are reached, and t + 2 errors are found when
// two of them are among those: with f = A / N, probability about
// 1 - (1 - f)^(t + 2) - (t + 2) f (1 - f)^(t + 1), plus what the suspects
// add.  (Rows of N anchored one position after the other reach only R B / N
// anchors and need one error among them: (t + 3) / 2 times more trials to
// the first hit when every pair fits, and far less reach when it does not.)
// For m = 22, t = 8 one core runs about 650 thousand trials a second, so 15
// free cores give R near 10 million: at the default 120 s every pair fits
// for blocks up to about 6 KiB, a 64 KiB block (m = 19) gets f near 0.09,
// some 24 % reach at t = 8, and a full 512 KiB block f near 0.012, under 1 %.
// bench/bench_reach.cpp measures the reach itself.
//
// Erasures.  A failed block holds zeros in the working blob for the whole
// call, and a candidate replaces at most two blocks in question (one at L1
// and L2, a pair at L3), each with a content within t + 2 bits of what was
// received there.  Some damage no candidate can undo, and searching it only
// spends the budget (minutes per entry, for a block of 64 KiB); such a
// block is an erasure, left to the recovery record:
//   - a block that holds bytes the media refused (read as zeros);
//   - a block whose stored bytes hold a run of equal bytes that what was
//     written there cannot have held within t + 2 bits: LZMA's range coder
//     never emits 64 equal bytes (300 MB of zeros compress to a stream
//     whose longest run is 6); stored data is stored because it did not
//     compress, so there a run of 512 bytes (4096 bits, against the t + 2
//     bit errors of the widest search) is taken as damage, and so is a run
//     of 64 that takes in 8 bytes of the block's parity (a parity holding 8
//     equal bytes is a 2^-56 chance, unless the block is the zero codeword,
//     which is never taken for an erasure when within t + 2 bits of it).
//     A zeroed or overwritten sector is the usual cause.
// A failed erasure is not what was written, and neither are the zeros it
// holds (a block of zeros with its zero parity is a codeword and would have
// decoded), so while it is in the blob no candidate passes: the searches
// are skipped.  When every block decoded, the block whose content is wrong
// may be another one; then only the erasures are left out of the search,
// except in an lzip blob, where a decoded block holding such a run is the
// wrong one.  An lzip blob with three or more failed blocks is skipped as
// well: two of them at most are replaced, and the zeros of a third are not
// LZMA data (only a block of a few bytes at the end of the blob could be
// all zeros: such blocks are not counted).
//
// Trials are built in place: the trial blob is a copy of the working blob
// once per level, a candidate is written over its block, tested, and the
// working bytes are written back.  That tests exactly the blob "working blob
// with block b replaced" without copying the whole blob per candidate.
#include "repair/deep_repair.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_chase.h"
#include "bch/chase_cuda_stub.h"
#include "core/sha256.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/lz.h"
#include "repair/crc16_delta.h"
#include "repair/ordered_workers.h"
#include "repair/rs.h"

namespace {

constexpr double kDefaultBudget = 120.0;
constexpr int kListRoom = 16;       // contents asked of the list decoder per block
constexpr int kListPoolLimit = 32;  // list-decoding contents a pool takes in all
constexpr int kSuspectRoom = 32;
constexpr int kChaseRoom = 64;
constexpr int64_t kL3MaxTrials = 256;
constexpr int64_t kL3CheckEvery = 16;
// Runs of equal bytes that make a block an erasure (see "Erasures"), and
// the blocks too short to count as failed lzip data.
constexpr uint64_t kErasureRunLzip = 64;
constexpr uint64_t kErasureRunStored = 512;
constexpr uint64_t kTinyBlock = 32;

constexpr uint64_t kParityRunBytes = 8;

// Whether the stored bytes p[0 .. n) of one block, whose last `parity`
// bytes are its parity, hold a run of equal bytes of at least `run`, or of
// at least kErasureRunLzip that takes in kParityRunBytes of the parity (or
// all of it, when shorter).
bool has_run(const uint8_t* p, uint64_t n, uint64_t parity, uint64_t run) {
    const uint64_t parity_at = n - std::min(n, parity);
    const uint64_t in_parity = std::min(parity, kParityRunBytes);
    for (uint64_t i = 0; i < n;) {
        uint64_t j = i + 1;
        while (j < n && p[j] == p[i]) ++j;
        const uint64_t len = j - i;
        if (len >= run) return true;
        if (len >= kErasureRunLzip && in_parity > 0 && j > parity_at &&
            j - std::max(i, parity_at) >= in_parity)
            return true;
        i = j;
    }
    return false;
}

// Number of set bits of every byte value, for the corrected-bit recount.
constexpr auto kPop = [] {
    struct table {
        uint8_t v[256];
    } t{};
    for (int i = 0; i < 256; ++i) {
        int c = 0;
        for (int b = i; b; b >>= 1) c += b & 1;
        t.v[i] = uint8_t(c);
    }
    return t;
}();

using bytes_ptr = std::unique_ptr<uint8_t[], bch_free_deleter>;

// Working memory the engine cannot do without: out of memory ends the run.
bytes_ptr must_alloc(uint64_t n) {
    if (n > SIZE_MAX) die_oom();
    return bytes_ptr(static_cast<uint8_t*>(xmalloc(size_t(n ? n : 1))));
}

// Working memory that only serves one step: null means skip the step.
bytes_ptr try_alloc(uint64_t n) {
    if (n > SIZE_MAX) return nullptr;
    return bytes_ptr(static_cast<uint8_t*>(std::malloc(size_t(n ? n : 1))));
}

void set_stage(repair_stats& st, const char* s) {
    std::strncpy(st.stage, s, sizeof st.stage - 1);
    st.stage[sizeof st.stage - 1] = '\0';
}

struct block_info {
    uint64_t offset;      // of its data in the blob
    uint64_t len;         // data bytes
    uint64_t stored_off;  // of its bytes in the BCH codeword
    uint64_t stored_len;
    bool decoded;
    int32_t corrected;  // bits the standard decode changed
    bool erased;        // no search can reach it (see "Erasures")
};

// A fixed-capacity array of plain records (zeroed) whose allocation may
// fail without ending the run: the per-block tables of one entry.
template <class T>
class plain_table {
  public:
    bool allocate(size_t capacity, bool filled) {
        data_.reset(static_cast<T*>(std::calloc(capacity ? capacity : 1, sizeof(T))));
        cap_ = data_ ? capacity : 0;
        size_ = filled ? cap_ : 0;
        return data_ != nullptr;
    }
    void push_back(const T& v) {
        if (size_ < cap_) data_[size_++] = v;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    const T* begin() const { return data_.get(); }
    const T* end() const { return data_.get() + size_; }

  private:
    std::unique_ptr<T[], bch_free_deleter> data_;
    size_t cap_ = 0, size_ = 0;
};

// The pools of one entry, released on every path out of the engine.
struct pool_set {
    plain_table<cand_pool> pools;
    uint64_t bytes = 0;
    ~pool_set() {
        for (size_t i = 0; i < pools.size(); ++i) pool_release(&pools[i], &bytes);
    }
};

// How a level ended.
enum class outcome { accepted, exhausted, out_of_time };

class engine {
  public:
    engine(int level, const uint8_t* sha256, uint64_t blob_len, uint16_t crc16, int max_level,
           uint64_t raw_limit, bool keep_raw, repair_stats& st)
        : level_(level),
          sha256_(sha256),
          blob_len_(blob_len),
          crc16_(crc16),
          max_level_(max_level),
          raw_limit_(raw_limit),
          keep_raw_(keep_raw),
          st_(st) {}

    int run(const uint8_t* stored, uint64_t stored_len, int bch, int poly_id, int rs_level,
            double budget);
    // The stored bytes known lost (see deep_repair_entry).
    void set_lost(const repair_lost_range* lost, size_t n) {
        lost_ = lost;
        n_lost_ = lost ? n : 0;
    }

    uint8_t* take_raw() { return raw_.release(); }
    uint64_t raw_len() const { return raw_len_; }
    // The blob that passed: a trial of L1-L3, else the working blob of L0,
    // else (no BCH) the codeword itself.  Valid while the engine lives.
    const uint8_t* accepted_blob() const {
        return accepted_ ? accepted_.get() : poly_ ? work_.get() : cw_;
    }

  private:
    // Acceptance test of one whole candidate blob.
    bool accept(const uint8_t* blob) {
        ++st_.cands;
        if (crc16_of(blob, blob_len_) != crc16_) {
            ++st_.crc_rejects;
            return false;
        }
        uint64_t n = 0;
        if (!keep_raw_) {
            if (!data_matches(blob, &n)) {
                ++st_.sha_rejects;
                return false;
            }
            raw_len_ = n;
            return true;
        }
        uint8_t* raw = blob_to_raw(blob, blob_len_, level_, sha256_, &n, raw_limit_);
        if (!raw) {
            ++st_.sha_rejects;
            return false;
        }
        raw_.reset(raw);
        raw_len_ = n;
        return true;
    }

    // blob_to_raw's verdict without its data: the data is only hashed on
    // its way out of the decoder, in pieces, so what a candidate inflates to
    // (however much a header without a bound lets it) costs time, never
    // memory.
    bool data_matches(const uint8_t* blob, uint64_t* raw_len) const {
        uint8_t digest[32];
        if (level_ == 0) {
            ulvar_sha256(blob, blob_len_, digest);
            *raw_len = blob_len_;
        } else if (lz_decompress_stream(blob, blob_len_, nullptr, nullptr, digest, raw_len, raw_limit_) != 0 ||
                   *raw_len > raw_limit_) {
            return false;
        }
        return std::memcmp(digest, sha256_, 32) == 0;
    }

    // Tests the trial blob with `content` in block b.  Unless the candidate
    // is accepted, the trial is equal to the working blob again afterwards.
    bool try_block(uint8_t* trial, size_t b, const uint8_t* content) {
        const block_info& bi = blocks_[b];
        std::memcpy(trial + bi.offset, content, size_t(bi.len));
        if (accept(trial)) return true;
        std::memcpy(trial + bi.offset, work_.get() + bi.offset, size_t(bi.len));
        return false;
    }

    bool try_pair(uint8_t* trial, size_t a, const uint8_t* ma, size_t c, const uint8_t* mc) {
        const block_info& ba = blocks_[a];
        const block_info& bc = blocks_[c];
        std::memcpy(trial + ba.offset, ma, size_t(ba.len));
        std::memcpy(trial + bc.offset, mc, size_t(bc.len));
        if (accept(trial)) return true;
        std::memcpy(trial + ba.offset, work_.get() + ba.offset, size_t(ba.len));
        std::memcpy(trial + bc.offset, work_.get() + bc.offset, size_t(bc.len));
        return false;
    }

    bytes_ptr new_trial() const {
        bytes_ptr t = must_alloc(blob_len_);
        if (blob_len_) std::memcpy(t.get(), work_.get(), size_t(blob_len_));
        return t;
    }

    const uint8_t* block_bytes(size_t b) const { return cw_ + blocks_[b].stored_off; }
    bool past_deadline() const { return bch_now() > deadline_; }
    // Room for `count` contents of the longest block (the first one).
    uint64_t room_bytes(int count) const { return uint64_t(count) * blocks_[0].len; }

    void add_work(int L, uint64_t trials, uint64_t split, uint64_t codewords) {
        st_.trials[L] += int64_t(trials);
        st_.split[L] += int64_t(split);
        st_.codewords[L] += int64_t(codewords);
    }
    // Tests the n Chase contents in room as block b; a rejected one is
    // pooled for the cross-block level.  True when one was accepted (the
    // trial blob is then kept).
    bool try_chase_contents(bytes_ptr& trial, size_t b, const uint8_t* room, int n) {
        const block_info& bi = blocks_[b];
        for (int i = 0; i < n; ++i) {
            const uint8_t* c = room + size_t(i) * bi.len;
            if (accept_block(trial, b, c)) return true;
            pool_add(&pools_.pools[b], bi.len, c, &pools_.bytes);
        }
        return false;
    }
    // After block b of level L: with every block decoded the pool can never
    // be paired, so it goes at once.  True when the budget has run out (the
    // level's time is then recorded).
    bool block_done_out_of_time(int L, size_t b) {
        if (all_decoded_) pool_release(&pools_.pools[b], &pools_.bytes);
        if (!past_deadline()) return false;
        st_.budget_hit = 1;
        st_.level_time[L] = bch_now() - level_start_;
        return true;
    }

    outcome search_block(int L, bytes_ptr& trial, size_t b, const uint64_t* suspects, int n_sus);
    bool accept_block(bytes_ptr& trial, size_t b, const uint8_t* content) {
        if (!try_block(trial.get(), b, content)) return false;
        accepted_ = std::move(trial);
        accepted_block_ = b;
        return true;
    }

    int unprotected();
    int bch_levels();
    bool lost_in(uint64_t off, uint64_t len) const;
    bool is_erasure(const block_info& bi) const;
    bool searches_hopeless();
    outcome level1();
    outcome level2();
    outcome level3();
    int succeed(int L);
    int fail();

    const int level_;
    const uint8_t* const sha256_;
    const uint64_t blob_len_;
    const uint16_t crc16_;
    const int max_level_;
    const uint64_t raw_limit_;
    // False: accept only hashes (see data_matches) and raw_ stays empty.
    const bool keep_raw_;
    repair_stats& st_;

    const repair_lost_range* lost_ = nullptr;
    size_t n_lost_ = 0;
    bool lost_apply_ = false;  // the codeword is the stored bytes (no RS layer)
    const bch_poly* poly_ = nullptr;
    const uint8_t* cw_ = nullptr;  // the BCH codeword: stored bytes or RS output
    uint64_t cw_len_ = 0;
    bytes_ptr rs_out_;
    double start_ = 0, deadline_ = 0, level_start_ = 0;
    int64_t l0_corrected_ = 0;
    plain_table<block_info> blocks_;
    plain_table<size_t> failed_;
    bool all_decoded_ = false;
    bytes_ptr work_;
    bytes_ptr accepted_;  // the trial blob that passed, kept for the recount
    size_t accepted_block_ = SIZE_MAX;  // the block a one-block trial replaced
    crc16_delta_table crc_tab_[2];      // for the full blocks and the last one
    pool_set pools_;
    bytes_ptr raw_;
    uint64_t raw_len_ = 0;
};

int engine::run(const uint8_t* stored, uint64_t stored_len, int bch, int poly_id, int rs_level,
                double budget) {
    if (rs_level < 0 || rs_level > 4) return -1;
    start_ = bch_now();
    deadline_ = start_ + budget;
    cw_ = stored;
    cw_len_ = stored_len;

    if (bch) {
        poly_ = poly_id > 0 ? bch_poly_by_id(unsigned(poly_id)) : nullptr;
        if (!poly_) return -1;
    }

    if (rs_level > 0) {
        const int parity = rs_parity_for_level(rs_level);
        if (parity < 0) return -1;
        const uint64_t inner = bch ? bch_encoded_len(blob_len_, poly_) : blob_len_;
        // An inner layer shorter than its blob (a wrapped length) or longer
        // than the stored bytes cannot be a real encoding.
        if ((bch && inner < blob_len_) || inner > stored_len ||
            rs_encoded_len(inner, parity) != stored_len) {
            set_stage(st_, "len");
            return -1;
        }
        rs_out_ = must_alloc(inner);
        int fixed = 0;
        if (rs_decode(stored, stored_len, inner, parity, rs_out_.get(), &fixed) != 0) {
            set_stage(st_, "rs");
            st_.total_time = bch_now() - start_;
            return -1;
        }
        st_.rs_corrected = fixed;
        cw_ = rs_out_.get();
        cw_len_ = inner;
    } else if (bch) {
        if (blob_len_ > stored_len || stored_len != bch_encoded_len(blob_len_, poly_)) {
            set_stage(st_, "len");
            return -1;
        }
    } else if (stored_len != blob_len_) {
        set_stage(st_, "len");
        return -1;
    }

    lost_apply_ = rs_level == 0;
    return bch ? bch_levels() : unprotected();
}

// Whether the codeword bytes [off, off + len) hold a byte the media refused.
// Through a Reed-Solomon layer the stored offsets are not the codeword's:
// its own correction has dealt with them.
bool engine::lost_in(uint64_t off, uint64_t len) const {
    if (!lost_apply_) return false;
    for (size_t i = 0; i < n_lost_; ++i)
        if (lost_[i].at < off + len && off < lost_[i].at + lost_[i].len) return true;
    return false;
}

bool engine::is_erasure(const block_info& bi) const {
    if (bi.stored_off > cw_len_ || bi.stored_len > cw_len_ - bi.stored_off) return false;
    const uint8_t* p = cw_ + bi.stored_off;
    // Stored data may be zeros itself (-0 of a disk image): a failed block
    // within t + 2 bits of the zero codeword is one a search can still
    // reach.  (One that decoded is the zero codeword or near it, and the
    // next codeword is 2 t + 1 bits away.)
    if (level_ == 0 && !bi.decoded) {
        uint64_t weight = 0;
        for (uint64_t i = 0; i < bi.stored_len && weight <= uint64_t(poly_->t) + 2; ++i) weight += kPop.v[p[i]];
        if (weight <= uint64_t(poly_->t) + 2) return false;
    }
    if (lost_in(bi.stored_off, bi.stored_len)) return true;
    return has_run(p, bi.stored_len, bi.stored_len - bi.len, level_ != 0 ? kErasureRunLzip : kErasureRunStored);
}

// Marks the erasures among the blocks in question (failed_) and tells
// whether no candidate can pass (see "Erasures"); when every block decoded,
// the erasures of stored data are only taken out of failed_.
bool engine::searches_hopeless() {
    int64_t erased = 0, counted = 0;
    for (size_t b : failed_) {
        block_info& bi = blocks_[b];
        bi.erased = is_erasure(bi);
        erased += bi.erased;
        counted += bi.len >= kTinyBlock;
    }
    st_.blocks_erased = erased;
    if (!all_decoded_) return erased > 0 || (level_ != 0 && counted >= 3);
    if (erased == 0) return false;
    if (level_ != 0) return true;
    plain_table<size_t> kept;
    if (!kept.allocate(failed_.size(), false)) return false;
    for (size_t b : failed_)
        if (!blocks_[b].erased) kept.push_back(b);
    failed_ = std::move(kept);
    return failed_.empty();
}

// An entry without BCH has one candidate, its blob; no level beyond L0 can
// produce another.
int engine::unprotected() {
    level_start_ = bch_now();
    if (accept(cw_)) {
        st_.bch_corrected = 0;
        return succeed(0);
    }
    const double now = bch_now();
    st_.level_time[0] = now - level_start_;
    st_.total_time = now - start_;
    set_stage(st_, st_.crc_rejects ? "crc" : "sha");
    return -1;
}

int engine::bch_levels() {
    const uint64_t k = bch_max_data(poly_);
    const uint64_t nblocks = blob_len_ == 0 ? 1 : blob_len_ / k + (blob_len_ % k != 0);
    if (nblocks > SIZE_MAX / sizeof(block_info) || !blocks_.allocate(size_t(nblocks), true) ||
        !failed_.allocate(size_t(nblocks), false) || !pools_.pools.allocate(size_t(nblocks), true))
        return -1;  // stage stays "sha", times stay 0
    st_.blocks_total = int64_t(nblocks);

    // L0.  A block that fails keeps zeros in the working blob for the whole
    // call; trials replace it, nothing else writes it.
    work_ = must_alloc(blob_len_);
    if (blob_len_) std::memset(work_.get(), 0, size_t(blob_len_));
    uint64_t off = 0, soff = 0;
    for (uint64_t b = 0; b < nblocks; ++b) {
        block_info& bi = blocks_[size_t(b)];
        bi.offset = off;
        bi.len = std::min<uint64_t>(k, blob_len_ - off);
        bi.stored_off = soff;
        bi.stored_len = bch_block_stored_len(bi.len, poly_);
        bi.decoded = false;
        bi.corrected = 0;
        bi.erased = false;
        if (soff <= cw_len_ && bi.stored_len <= cw_len_ - soff) {
            int32_t c = 0;
            if (bch_decode_block(cw_ + soff, bi.stored_len, bi.len, poly_, work_.get() + off, &c) ==
                0) {
                bi.decoded = true;
                bi.corrected = c;
                l0_corrected_ += c;
            }
        }
        if (!bi.decoded) failed_.push_back(size_t(b));
        off += bi.len;
        soff += bi.stored_len;
    }
    st_.blocks_failed = int64_t(failed_.size());

    level_start_ = bch_now();
    if (failed_.empty()) {
        // Every block decoded: the blob either passes, or some block landed
        // on a wrong codeword and every block is in question.  A block with
        // t + 1 errors is miscorrected far more often than it is refused
        // when t is small, and a miscorrected block is one the decoder
        // changed, so those come first.
        all_decoded_ = true;
        for (size_t b = 0; b < blocks_.size(); ++b)
            if (blocks_[b].corrected > 0) failed_.push_back(b);
        for (size_t b = 0; b < blocks_.size(); ++b)
            if (blocks_[b].corrected <= 0) failed_.push_back(b);
        if (accept(work_.get())) return succeed(0);
    }
    st_.level_time[0] = bch_now() - level_start_;
    if (max_level_ <= 0) return fail();
    if (searches_hopeless()) {
        st_.searches_skipped = 1;
        set_stage(st_, "erasure");
        st_.total_time = bch_now() - start_;
        return -1;
    }

    outcome o = level1();
    if (o == outcome::accepted) return succeed(1);
    if (o == outcome::out_of_time || max_level_ == 1) return fail();

    o = level2();
    if (o == outcome::accepted) return succeed(2);
    if (o == outcome::out_of_time || max_level_ == 2) return fail();

    if (level3() == outcome::accepted) return succeed(3);
    return fail();
}

// One Chase search of block b (order L = 1 or 2) until a content is
// accepted, the deadline passes, or the patterns run out.
//
// The search is cut into pieces of a fixed number of patterns (set by t
// alone), which worker threads run ahead while this thread takes their
// results strictly in piece order; a piece's work depends only on its
// number, so the counters, the pooled contents and the accepted content are
// the same for every thread count.  A worker also tests what it finds as
// far as the CRC-16 goes: a content differs from the received block in
// t + L known bits, so its CRC follows from the received block's CRC and
// one tabled contribution per bit.  Only the rare content that passes is
// built and given the whole acceptance test here (CRC-16 over the blob,
// then decompression and SHA-256).  Rejected contents go to the block's
// pool, in order, while it has room; they no longer end the search.
outcome engine::search_block(int L, bytes_ptr& trial, size_t b, const uint64_t* suspects,
                             int n_sus) {
    const block_info& bi = blocks_[b];
    const uint8_t* cw = block_bytes(b);
    struct search_deleter {
        void operator()(bch_chase_search* s) const { bch_chase_search_free(s); }
    };
    std::unique_ptr<bch_chase_search, search_deleter> search(
        bch_chase_search_new(cw, bi.stored_len, bi.len, poly_, L, suspects, n_sus));
    if (!search) return outcome::exhausted;  // no memory for it: the step is skipped

    // The trial blob with the received data bytes in block b, and its CRC.
    std::memcpy(trial.get() + bi.offset, cw, size_t(bi.len));
    const uint16_t base_crc = crc16_of(trial.get(), blob_len_);
    std::memcpy(trial.get() + bi.offset, work_.get() + bi.offset, size_t(bi.len));
    crc16_delta_table& tab = crc_tab_[bi.len == blocks_[0].len ? 0 : 1];
    tab.build(bi.len);
    const uint16_t after = crc16_delta_xpow(8 * (blob_len_ - bi.offset - bi.len));

    const int hit_len = bch_chase_search_hit_len(search.get());
    const uint64_t piece = uint64_t(16384 / poly_->t);
    uint64_t total = bch_chase_search_patterns(search.get());
    // With two or more failed blocks no one-block trial can pass (the other
    // failed block still holds zeros): the search only feeds the pool for
    // the cross-block level, so it ends once the pool is full, and Chase-2
    // keeps its old allowance (as many patterns as the suspect pairs and
    // 128 rows of N) so that the budget is left for L3.
    const bool feeds_only = !all_decoded_ && failed_.size() >= 2;
    if (feeds_only && L == 2)
        total = std::min(total, uint64_t(n_sus) * uint64_t(n_sus) / 2 +
                                    uint64_t(BCH_CHASE2_ANCHORS) * (8 * bi.len + poly_->parity_bits));
    const uint64_t pieces = total / piece + (total % piece != 0);
    const int threads = ordered_threads();
    const int window = 2 * threads + 2;

    struct slot {
        std::vector<uint64_t> hits;
        std::vector<int> crc_pass;  // hits whose CRC-16 matches
        chase_stats st;
        int n = 0;
        bool cut = false;  // the deadline passed while it ran: nothing of it is used
    };
    std::vector<slot> slots(static_cast<size_t>(window));
    for (slot& sl : slots) sl.hits.resize(size_t(piece) * size_t(hit_len));
    bytes_ptr content = must_alloc(bi.len);
    // Block b's data with the reported bits flipped (parity bits are not data).
    auto build = [&](const uint64_t* pos) {
        if (bi.len) std::memcpy(content.get(), cw, size_t(bi.len));
        for (int k = 0; k < hit_len; ++k)
            if (pos[k] < 8 * bi.len) content[size_t(pos[k] >> 3)] ^= uint8_t(0x80u >> (pos[k] & 7));
        return content.get();
    };
    cand_pool& pool = pools_.pools[b];
    bool accepted = false;

    auto work = [&](uint64_t i, int k) {
        slot& sl = slots[size_t(k)];
        sl.st = chase_stats{};
        sl.crc_pass.clear();
        sl.n = 0;
        sl.cut = false;
        // A piece after the first runs in steps with a look at the clock
        // between them, so a deadline that passes while the workers are busy
        // ends the search within one step, not after every piece in flight
        // (the first piece always runs whole: every search gets that much).
        // The numbering reports the same codewords, in the same order,
        // however it is split, so the steps change nothing of what a whole
        // piece reports.
        const uint64_t first = i * piece;
        const uint64_t count = std::min(piece, total - first);
        const uint64_t step = std::max<uint64_t>(1, piece / 16);
        for (uint64_t done = 0; done < count; done += step) {
            if (i > 0 && past_deadline()) {
                sl.cut = true;
                return;
            }
            sl.n += bch_chase_search_run(search.get(), first + done, std::min(step, count - done),
                                         sl.hits.data() + size_t(sl.n) * size_t(hit_len), &sl.st);
        }
        for (int h = 0; h < sl.n; ++h) {
            const uint64_t* pos = sl.hits.data() + size_t(h) * size_t(hit_len);
            if (uint16_t(base_crc ^ crc16_delta_of(tab, after, pos, hit_len)) == crc16_)
                sl.crc_pass.push_back(h);
        }
    };
    auto take = [&](uint64_t, int k) {
        slot& sl = slots[size_t(k)];
        add_work(L, sl.st.trials, sl.st.split, sl.st.codewords);
        if (sl.cut) {
            st_.budget_hit = 1;
            return false;
        }
        const int64_t rejected = sl.n - int64_t(sl.crc_pass.size());
        st_.cands += rejected;
        st_.crc_rejects += rejected;
        for (int h : sl.crc_pass)
            if (accept_block(trial, b, build(sl.hits.data() + size_t(h) * size_t(hit_len)))) {
                accepted = true;
                return false;
            }
        for (int h = 0; h < sl.n && pool.count < REPAIR_POOL_MAX_ITEMS; ++h)
            pool_add(&pool, bi.len, build(sl.hits.data() + size_t(h) * size_t(hit_len)),
                     &pools_.bytes);
        if (past_deadline()) {
            st_.budget_hit = 1;
            return false;
        }
        return !(feeds_only && pool.count >= REPAIR_POOL_MAX_ITEMS);
    };
    ordered_for(pieces, threads, window, work, take);
    return accepted ? outcome::accepted : outcome::exhausted;
}

// L1: list decoding and Chase-1, one block in question at a time.
outcome engine::level1() {
    level_start_ = bch_now();
    bytes_ptr trial = new_trial();
    bytes_ptr list_room = try_alloc(room_bytes(kListRoom));
    bytes_ptr chase_room = try_alloc(room_bytes(kChaseRoom));
    std::unique_ptr<uint64_t[]> suspects(new (std::nothrow) uint64_t[kSuspectRoom]);

    for (size_t b : failed_) {
        const block_info& bi = blocks_[b];
        cand_pool& pool = pools_.pools[b];
        const uint8_t* cw = block_bytes(b);

        const int32_t list_first = pool.count;
        if (list_room) {
            const int n = bch_decode_block_candidates(cw, bi.stored_len, bi.len, poly_,
                                                      list_room.get(), kListRoom);
            for (int i = 0; i < n && pool.count < kListPoolLimit; ++i)
                pool_add(&pool, bi.len, list_room.get() + size_t(i) * bi.len, &pools_.bytes);
        }
        const int32_t list_end = pool.count;

        if (suspects && chase_room) {
            const int ns = bch_suspect_positions(cw, bi.stored_len, bi.len, poly_, suspects.get(),
                                                 kSuspectRoom);
            const int n_sus = ns > 0 ? ns : 0;
            int got = -1;
            if (chase_cuda_available() && !past_deadline()) {
                uint64_t tr = 0, sp = 0, cwc = 0;
                got = chase_cuda_scan1(cw, bi.stored_len, bi.len, poly_, chase_room.get(),
                                       kChaseRoom, suspects.get(), n_sus, &tr, &sp, &cwc);
                if (got >= 0) {
                    st_.cuda_used = 1;
                    add_work(1, tr, sp, cwc);
                }
            }
            if (got >= 0) {
                if (try_chase_contents(trial, b, chase_room.get(), std::min(got, kChaseRoom)))
                    return outcome::accepted;
            } else if (search_block(1, trial, b, suspects.get(), n_sus) == outcome::accepted) {
                return outcome::accepted;
            }
        }

        for (int32_t i = list_first; i < list_end; ++i)
            if (accept_block(trial, b, pool.data + size_t(i) * bi.len)) return outcome::accepted;

        if (block_done_out_of_time(1, b)) return outcome::out_of_time;
    }
    st_.level_time[1] = bch_now() - level_start_;
    return outcome::exhausted;
}

// L2: Chase-2, one block in question at a time.
outcome engine::level2() {
    level_start_ = bch_now();
    bytes_ptr trial = new_trial();
    std::unique_ptr<uint64_t[]> suspects(new (std::nothrow) uint64_t[kSuspectRoom]);

    for (size_t b : failed_) {
        const block_info& bi = blocks_[b];
        const uint8_t* cw = block_bytes(b);

        if (suspects) {
            const int ns = bch_suspect_positions(cw, bi.stored_len, bi.len, poly_, suspects.get(),
                                                 kSuspectRoom);
            if (search_block(2, trial, b, suspects.get(), ns > 0 ? ns : 0) == outcome::accepted)
                return outcome::accepted;
        }

        if (block_done_out_of_time(2, b)) return outcome::out_of_time;
    }
    st_.level_time[2] = bch_now() - level_start_;
    return outcome::exhausted;
}

// L3: two failed blocks at once, from the contents L1 and L2 pooled.  With a
// wrong codeword somewhere among blocks that all decoded there is no block to
// pair, and the pools have been released already.
outcome engine::level3() {
    level_start_ = bch_now();
    if (all_decoded_ || st_.blocks_failed < 2) {
        st_.level_time[3] = bch_now() - level_start_;
        return outcome::exhausted;
    }
    bytes_ptr trial = new_trial();
    int64_t trials = 0;
    for (size_t i = 0; i < failed_.size(); ++i) {
        for (size_t j = i + 1; j < failed_.size(); ++j) {
            const size_t a = failed_[i], c = failed_[j];
            const cand_pool& pa = pools_.pools[a];
            const cand_pool& pc = pools_.pools[c];
            if (pa.count == 0 || pc.count == 0) continue;
            for (int32_t x = 0; x < pa.count; ++x) {
                for (int32_t y = 0; y < pc.count; ++y) {
                    ++trials;
                    if (try_pair(trial.get(), a, pa.data + size_t(x) * pa.item_len, c,
                                 pc.data + size_t(y) * pc.item_len)) {
                        accepted_ = std::move(trial);
                        return outcome::accepted;
                    }
                    if (trials % kL3CheckEvery == 0 && past_deadline()) {
                        st_.budget_hit = 1;
                        st_.level_time[3] = bch_now() - level_start_;
                        return outcome::out_of_time;
                    }
                    if (trials >= kL3MaxTrials) {
                        st_.level_time[3] = bch_now() - level_start_;
                        return outcome::exhausted;
                    }
                }
            }
        }
    }
    st_.level_time[3] = bch_now() - level_start_;
    return outcome::exhausted;
}

int engine::succeed(int L) {
    const double now = bch_now();
    // A block that decoded at L0 but needed another content was
    // miscorrected: it failed as surely as one the decoder refused.
    if (accepted_block_ < blocks_.size() && blocks_[accepted_block_].decoded)
        ++st_.blocks_failed;
    st_.level_reached = L;
    set_stage(st_, "ok");
    st_.level_time[L] = now - level_start_;
    st_.total_time = now - start_;
    if (L == 0) {
        if (poly_) st_.bch_corrected = int32_t(l0_corrected_);
        return 0;
    }
    // Beyond L0 the decoders' own counts do not cover the block that a
    // candidate replaced: count the bits in which the re-encoded blob
    // differs from the codeword that was decoded.
    const uint64_t enc_len = bch_encoded_len(blob_len_, poly_);
    if (enc_len != cw_len_) return 0;
    bytes_ptr enc = try_alloc(enc_len);
    if (!enc || bch_encode(accepted_.get(), blob_len_, poly_, enc.get()) != enc_len) return 0;
    int64_t bits = 0;
    for (uint64_t i = 0; i < enc_len; ++i) bits += kPop.v[enc[i] ^ cw_[i]];
    st_.bch_corrected = int32_t(std::min<int64_t>(bits, INT32_MAX));
    return 0;
}

// Reached when a level ends without success: the level cap, the deadline,
// or a search that ran out of candidates.
int engine::fail() {
    const double now = bch_now();
    if (st_.budget_hit && now > deadline_)
        set_stage(st_, "budget");
    else if (st_.cands == 0)
        set_stage(st_, "nocand");
    else if (st_.cands == st_.crc_rejects)
        set_stage(st_, "crc");
    else
        set_stage(st_, "sha");
    st_.total_time = now - start_;
    return -1;
}

}  // namespace

void repair_stats_reset(repair_stats* stats) {
    std::memset(stats, 0, sizeof *stats);
    stats->level_reached = -1;
    stats->bch_corrected = -1;
    set_stage(*stats, "sha");
}

int deep_repair_entry(const uint8_t* stored, uint64_t stored_len, int level, int bch, int poly_id,
                      int rs_level, double time_budget, const uint8_t* sha256, uint64_t blob_len,
                      uint16_t crc16, int max_level, uint8_t** out_raw, uint64_t* out_raw_len,
                      repair_stats* stats, uint64_t raw_limit, uint8_t** out_blob,
                      const repair_lost_range* lost, size_t n_lost) {
    repair_stats own;
    repair_stats& st = stats ? *stats : own;
    repair_stats_reset(&st);
    if (out_raw) *out_raw = nullptr;
    if (out_raw_len) *out_raw_len = 0;
    if (out_blob) *out_blob = nullptr;
    if (!stored || !sha256 || (!out_raw && !out_blob) || !out_raw_len) return -1;
    // A negative or NaN budget means the default as well.
    if (!(time_budget > 0)) time_budget = kDefaultBudget;

    engine e(level, sha256, blob_len, crc16, max_level, raw_limit, out_raw != nullptr, st);
    e.set_lost(lost, n_lost);
    if (e.run(stored, stored_len, bch, poly_id, rs_level, time_budget) != 0) return -1;
    if (out_blob) {
        bytes_ptr blob = must_alloc(blob_len);
        if (blob_len) std::memcpy(blob.get(), e.accepted_blob(), size_t(blob_len));
        *out_blob = blob.release();
    }
    *out_raw_len = e.raw_len();
    if (out_raw) *out_raw = e.take_raw();
    return 0;
}

uint8_t* blob_to_raw(const uint8_t* blob, uint64_t blob_len, int level, const uint8_t* sha256,
                     uint64_t* out_raw_len, uint64_t raw_limit) {
    if (!sha256 || !out_raw_len || (!blob && blob_len)) return nullptr;
    bytes_ptr raw;
    uint64_t raw_len = 0;
    if (level != 0) {
        uint8_t* out = nullptr;
        if (lz_decompress_mem(blob, blob_len, &out, &raw_len, raw_limit, raw_limit) != 0) return nullptr;
        raw.reset(out);
        if (raw_len > raw_limit) return nullptr;
    } else {
        raw = must_alloc(blob_len);
        if (blob_len) std::memcpy(raw.get(), blob, size_t(blob_len));
        raw_len = blob_len;
    }
    uint8_t digest[32];
    ulvar_sha256(raw.get(), raw_len, digest);
    if (std::memcmp(digest, sha256, 32) != 0) return nullptr;
    *out_raw_len = raw_len;
    return raw.release();
}

void repair_stats_standard(repair_stats* stats, uint64_t blocks, int32_t corrected, double seconds) {
    repair_stats_reset(stats);
    stats->level_reached = 0;
    set_stage(*stats, "ok");
    stats->cands = 1;
    stats->bch_corrected = corrected;
    stats->blocks_total = int64_t(blocks);
    stats->level_time[0] = seconds;
    stats->total_time = seconds;
}

int pool_add(cand_pool* pool, uint64_t item_len, const uint8_t* item, uint64_t* pool_bytes) {
    if (!pool || !pool_bytes || (!item && item_len)) return 0;
    if (pool->count >= REPAIR_POOL_MAX_ITEMS) return 0;
    if (*pool_bytes > REPAIR_POOL_MAX_BYTES || item_len > REPAIR_POOL_MAX_BYTES - *pool_bytes)
        return 0;
    // Contents of one pool all replace the same block, so they share a length.
    if (pool->count > 0 && item_len != pool->item_len) return 0;
    for (int32_t i = 0; i < pool->count; ++i)
        if (std::memcmp(pool->data + size_t(i) * item_len, item, size_t(item_len)) == 0) return 0;
    const size_t grown = size_t(pool->count + 1) * std::max<size_t>(size_t(item_len), 1);
    auto* data = static_cast<uint8_t*>(std::realloc(pool->data, grown));
    if (!data) return 0;
    pool->data = data;
    if (item_len) std::memcpy(data + size_t(pool->count) * item_len, item, size_t(item_len));
    ++pool->count;
    pool->item_len = item_len;
    *pool_bytes += item_len;
    return 1;
}

void pool_release(cand_pool* pool, uint64_t* pool_bytes) {
    if (!pool) return;
    if (pool_bytes) *pool_bytes -= uint64_t(pool->count) * pool->item_len;
    std::free(pool->data);
    pool->data = nullptr;
    pool->count = 0;
}
