// SPDX-License-Identifier: BSD-2-Clause
// The lzlib layer; see lz.h for the contracts.

#include "core/lz.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <lzlib.h>

#include "core/sha256.h"

const int lz_dict_size[10] = {65535,   1048576,  1572864,  2097152,  3145728,
                              4194304, 8388608, 16777216, 25165824, 33554432};
const int lz_match_len[10] = {16, 16, 20, 24, 32, 32, 32, 32, 32, 32};

namespace {

constexpr int LZ_CHUNK = 65536;

struct lz_encoder_closer {
    void operator()(LZ_Encoder* e) const { LZ_compress_close(e); }
};
struct lz_decoder_closer {
    void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};

// Opening an lzlib encoder is costly: at -6 it maps and zeroes about 72 MiB
// of hash table and positions, some 13 ms per entry, more than compressing
// a small file takes.  Restarting a finished one for a new member costs
// less and gives the same bytes (each member starts from an empty
// dictionary), so each thread keeps its encoders of the level it used last.
//
// Restarting still clears the match finder's hash table, whose size
// follows the dictionary's: at the level's full dictionary that is about
// 0.7 ms whatever the entry's size, most of the time a tree of small files
// takes.  An entry smaller than the level's dictionary cannot use more of
// one than its own size, so it is compressed with a dictionary of its size
// class instead: the smallest of 4 KiB (lzlib's least), 16 KiB, 64 KiB, ...
// (powers of four) that holds it, below the level's.  The member header
// names the dictionary, so every reader decodes it as before; it is a
// matter of the entry's size only, so the bytes are the same on every
// thread.  Powers of four keep the classes few (seven at -6) and their
// memory together below half the level's own encoder's.
constexpr int lz_classes = 12;  // 4 KiB * 4^11 = 16 GiB: beyond any level
struct lz_encoder_slot {
    std::unique_ptr<LZ_Encoder, lz_encoder_closer> enc;
    bool used = false;  // has finished a member: restart before reuse
};
struct lz_encoder_set {
    int level = 0;
    lz_encoder_slot slot[lz_classes];
    int taken = -1;  // the slot lent out, -1 for none
};
thread_local lz_encoder_set lz_encoder_cache;

// The class of an entry of size bytes at level: the index of its slot, and
// the dictionary it is compressed with.  A size beyond the level's
// dictionary (or unknown, UINT64_MAX) takes the level's own.
int lz_encoder_class(int level, uint64_t size, int* dict) {
    int d = 4096;
    int c = 0;
    while (d < lz_dict_size[level] && uint64_t(d) < size && c + 1 < lz_classes) {
        d = d < lz_dict_size[level] / 4 ? d * 4 : lz_dict_size[level];
        ++c;
    }
    *dict = d;
    return c;
}

// The encoder for a new member at level of size bytes (UINT64_MAX when
// not known beforehand), or null.  The caller gives it back with
// lz_encoder_done(ok): a failed member leaves the encoder in no known
// state, so it is closed rather than restarted.
LZ_Encoder* lz_encoder_take(int level, uint64_t size) {
    lz_encoder_set& set = lz_encoder_cache;
    if (set.level != level) {
        // Only one level is kept, so a thread holds one level's encoders.
        for (lz_encoder_slot& sl : set.slot) sl.enc.reset();
        set.level = level;
    }
    int dict = 0;
    const int c = lz_encoder_class(level, size, &dict);
    lz_encoder_slot& s = set.slot[c];
    set.taken = c;
    if (s.enc) {
        if (!s.used) return s.enc.get();
        if (LZ_compress_restart_member(s.enc.get(), UINT64_MAX) == 0 &&
            LZ_compress_errno(s.enc.get()) == LZ_ok) {
            s.used = false;
            return s.enc.get();
        }
    }
    s.enc.reset();
    s.enc.reset(LZ_compress_open(dict, lz_match_len[level], UINT64_MAX));
    s.used = false;
    if (!s.enc || LZ_compress_errno(s.enc.get()) != LZ_ok) {
        s.enc.reset();
        set.taken = -1;
        return nullptr;
    }
    return s.enc.get();
}

void lz_encoder_done(bool ok) {
    lz_encoder_set& set = lz_encoder_cache;
    if (set.taken < 0) return;
    if (ok)
        set.slot[set.taken].used = true;
    else
        set.slot[set.taken].enc.reset();
    set.taken = -1;
}

// One decoder per thread, reset between streams.
thread_local std::unique_ptr<LZ_Decoder, lz_decoder_closer> lz_decoder_cache;

LZ_Decoder* lz_decoder_take() {
    auto& d = lz_decoder_cache;
    if (d && LZ_decompress_reset(d.get()) == 0 && LZ_decompress_errno(d.get()) == LZ_ok)
        return d.get();
    d.reset(LZ_decompress_open());
    if (!d || LZ_decompress_errno(d.get()) != LZ_ok) {
        d.reset();
        return nullptr;
    }
    return d.get();
}

}  // namespace

int lz_dict_for(int level, uint64_t size) {
    if (level < 1 || level > 9) return 0;
    int dict = 0;
    lz_encoder_class(level, size, &dict);
    return dict;
}

lz_feeder::lz_feeder(lz_output& out) : out_(out), dec_(lz_decoder_take()) {}

int lz_feeder::feed(const uint8_t* data, uint64_t len) {
    if (!dec_ || (!data && len)) return fail();
    uint64_t pos = 0;
    while (pos < len) {
        int ws = LZ_decompress_write_size(dec_);
        if (ws <= 0) {
            int n = 0;
            uint8_t* p = out_.room(&n);
            if (!p || n <= 0) return fail();
            int rd = LZ_decompress_read(dec_, p, n);
            if (rd <= 0 || !out_.took(rd)) return fail();
            continue;
        }
        uint64_t left = len - pos;
        int n = left < uint64_t(ws) ? int(left) : ws;
        int wr = LZ_decompress_write(dec_, data + pos, n);
        if (wr < 0) return fail();
        pos += uint64_t(wr);
        if (drain() != 0) return fail();
    }
    return 0;
}

int lz_feeder::finish() {
    if (!dec_) return -1;
    if (LZ_decompress_finish(dec_) < 0 || drain() != 0) return fail();
    // All input given and nothing more to read, yet not finished: truncated.
    if (LZ_decompress_finished(dec_) != 1 || LZ_decompress_errno(dec_) != LZ_ok) return fail();
    return 0;
}

int lz_feeder::fail() {
    dec_ = nullptr;
    return -1;
}

// Reads until the decoder has nothing more for now; -1 on failure.
int lz_feeder::drain() {
    for (;;) {
        int n = 0;
        uint8_t* p = out_.room(&n);
        if (!p || n <= 0) return -1;
        int rd = LZ_decompress_read(dec_, p, n);
        if (rd < 0) return -1;
        if (rd == 0) return 0;
        if (!out_.took(rd)) return -1;
    }
}

namespace {

// Runs one complete lzip stream through the thread's decoder into out.
int lz_decode_stream(const uint8_t* data, uint64_t len, lz_output& out) {
    if (!data && len) return -1;
    lz_feeder feeder(out);
    if (!feeder.usable() || feeder.feed(data, len) != 0) return -1;
    return feeder.finish();
}

// Output into one growing block.  It starts at the expected size when that
// is plausible for the input, so an honest header gives one allocation and
// no copies; a lying one cannot make it reserve more than a bounded
// multiple of the input, and growth past max_out is refused.
struct lz_to_memory final : lz_output {
    uint8_t* data = nullptr;
    uint64_t len = 0, cap = 0, max_out;
    uint8_t probe[16];
    lz_to_memory(uint64_t expected, uint64_t in_len, uint64_t max_out_) : max_out(max_out_) {
        const uint64_t plausible = in_len > (UINT64_MAX >> 6) ? UINT64_MAX : in_len * 64 + 65536;
        cap = std::min({expected, plausible, max_out});
        if (cap < 4096) cap = std::min<uint64_t>(4096, max_out);
        if (cap == 0) cap = 1;
        data = static_cast<uint8_t*>(xmalloc(size_t(cap)));
    }
    ~lz_to_memory() override { std::free(data); }
    uint8_t* room(int* n) override {
        if (len == cap) {
            if (cap >= max_out) {
                // At the limit: any further byte is one too many.
                *n = int(sizeof probe);
                return probe;
            }
            uint64_t next = cap > max_out / 2 ? max_out : cap * 2;
            data = static_cast<uint8_t*>(xrealloc(data, size_t(next)));
            cap = next;
        }
        uint64_t free_bytes = cap - len;
        *n = free_bytes > uint64_t(INT_MAX) ? INT_MAX : int(free_bytes);
        return data + len;
    }
    bool took(int n) override {
        if (len == cap) return false;  // wrote into the probe
        len += uint64_t(n);
        return true;
    }
};

// One per thread; see lz_thread_piece.
thread_local std::unique_ptr<uint8_t[]> lz_piece;

}  // namespace

uint8_t* lz_thread_piece() {
    if (!lz_piece) lz_piece.reset(new uint8_t[LZ_PIECE]);
    return lz_piece.get();
}

namespace {

// Output hashed and passed on in pieces; nothing is kept.
struct lz_to_sink final : lz_output {
    ulvar_sha256_ctx sha;
    uint64_t len = 0;
    uint64_t max_out;
    raw_sink sink;
    void* ctx;
    uint8_t* piece;
    lz_to_sink(uint64_t max_out_, raw_sink s, void* c)
        : max_out(max_out_), sink(s), ctx(c), piece(lz_thread_piece()) {
        ulvar_sha256_init(&sha);
    }
    uint8_t* room(int* n) override {
        *n = LZ_PIECE;
        return piece;
    }
    bool took(int n) override {
        if (uint64_t(n) > max_out - len) return false;
        ulvar_sha256_update(&sha, piece, size_t(n));
        len += uint64_t(n);
        return !sink || sink(ctx, piece, size_t(n));
    }
};

}  // namespace

lz_member_writer::lz_member_writer(int level, uint64_t known_size) {
    buf_init(&out_);
    buf_init(&held_);
    if (level < 1 || level > 9) return;
    level_ = level;
    if (known_size != UINT64_MAX && start(known_size) != 0) level_ = 0;
}

lz_member_writer::~lz_member_writer() {
    buf_free(&out_);
    buf_free(&held_);
    // A member left unfinished leaves the encoder in no known state.
    if (enc_) lz_encoder_done(false);
}

// Takes the encoder of the class of a member of size bytes; 0 or -1.
int lz_member_writer::start(uint64_t size) {
    enc_ = lz_encoder_take(level_, size);
    return enc_ ? 0 : -1;
}

// Room for at least at_least more output bytes; the free space, capped to
// what one lzlib call takes.  The buffer starts at what the compressed form
// of most data needs and doubles.
int lz_member_writer::room(uint64_t at_least) {
    if (out_.cap - out_.len < at_least) {
        uint64_t cap = out_.cap ? out_.cap : 4096;
        while (cap - out_.len < at_least) cap *= 2;
        out_.data = static_cast<uint8_t*>(xrealloc(out_.data, size_t(cap)));
        out_.cap = cap;
    }
    uint64_t f = out_.cap - out_.len;
    return f > uint64_t(INT_MAX) ? INT_MAX : int(f);
}

// Takes what the encoder has ready, straight into the buffer; the bytes
// read, or -1.
int lz_member_writer::drain() {
    int n = room(LZ_CHUNK);
    int rd = LZ_compress_read(enc_, out_.data + out_.len, n);
    if (rd > 0) out_.len += uint64_t(rd);
    return rd;
}

int lz_member_writer::fail() {
    if (enc_) lz_encoder_done(false);
    enc_ = nullptr;
    level_ = 0;
    buf_free(&held_);
    buf_init(&held_);
    return -1;
}

int lz_member_writer::feed(const uint8_t* raw, uint64_t raw_len) {
    if (level_ == 0 || (!raw && raw_len)) return -1;
    if (enc_) return push(raw, raw_len);
    const uint64_t dict = uint64_t(lz_dict_size[level_]);
    if (held_.len + raw_len <= dict) {
        // Still within the level's dictionary: the class is open yet.
        if (raw_len) buf_append(&held_, raw, size_t(raw_len));
        return 0;
    }
    // More than the level's dictionary: its own encoder, whatever follows.
    if (start(UINT64_MAX) != 0) return fail();
    if (held_.len) {
        if (push(held_.data, held_.len) != 0) return -1;
        buf_free(&held_);
        buf_init(&held_);
    }
    return push(raw, raw_len);
}

// Data through the encoder, taking what it has ready on the way.
int lz_member_writer::push(const uint8_t* raw, uint64_t raw_len) {
    uint64_t pos = 0;
    while (pos < raw_len) {
        int ws = LZ_compress_write_size(enc_);
        if (ws <= 0) {
            if (drain() <= 0) return fail();
            continue;
        }
        uint64_t left = raw_len - pos;
        int n = left < uint64_t(ws) ? int(left) : ws;
        int wr = LZ_compress_write(enc_, raw + pos, n);
        if (wr < 0) return fail();
        pos += uint64_t(wr);
        for (;;) {
            int rd = drain();
            if (rd < 0) return fail();
            if (rd == 0) break;
        }
    }
    return 0;
}

int lz_member_writer::finish(uint8_t** out, uint64_t* out_len) {
    if (level_ == 0) return -1;
    if (!enc_) {
        // Everything was held: the class of what it came to.
        if (start(held_.len) != 0) return fail();
        if (held_.len && push(held_.data, held_.len) != 0) return -1;
        buf_free(&held_);
        buf_init(&held_);
    }
    if (LZ_compress_finish(enc_) < 0) return fail();
    for (;;) {
        int rd = drain();
        if (rd < 0) return fail();
        if (LZ_compress_finished(enc_) == 1) break;
        if (rd == 0) return fail();
    }
    lz_encoder_done(true);
    enc_ = nullptr;
    level_ = 0;  // the member is handed over: further calls fail
    // An empty result still gets a block of its own, so that callers can
    // tell it from a failure and free it like any other.
    *out = out_.data ? out_.data : static_cast<uint8_t*>(xmalloc(1));
    *out_len = out_.len;
    buf_init(&out_);
    return 0;
}

int lz_compress_mem(const uint8_t* raw, uint64_t raw_len, int level,
                    uint8_t** out, uint64_t* out_len) {
    if (level < 1 || level > 9 || (!raw && raw_len)) return -1;
    lz_member_writer w(level, raw_len);
    if (w.feed(raw, raw_len) != 0) return -1;
    return w.finish(out, out_len);
}

int lz_decompress_mem(const uint8_t* data, uint64_t len, uint8_t** out,
                      uint64_t* out_len, uint64_t max_out, uint64_t expected) {
    if (!data && len) return -1;
    lz_to_memory mem(expected, len, max_out);
    if (lz_decode_stream(data, len, mem) != 0) return -1;
    // Give back what a generous first guess left unused.
    if (mem.cap - mem.len > 65536 && mem.cap / 8 > mem.len / 7) {
        mem.data = static_cast<uint8_t*>(xrealloc(mem.data, size_t(mem.len ? mem.len : 1)));
        mem.cap = mem.len ? mem.len : 1;
    }
    *out = mem.data;
    *out_len = mem.len;
    mem.data = nullptr;
    return 0;
}

int lz_decompress_stream(const uint8_t* data, uint64_t len, raw_sink sink, void* ctx,
                         uint8_t* sha256_out, uint64_t* out_len, uint64_t max_out) {
    lz_to_sink s(max_out, sink, ctx);
    if (lz_decode_stream(data, len, s) != 0) return -1;
    ulvar_sha256_final(&s.sha, sha256_out);
    *out_len = s.len;
    return 0;
}

namespace {

uint64_t lz_get_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

int lz_member_walk(uint64_t len, const lz_stream_read& read, uint64_t max_data,
                   size_t max_members, std::vector<lz_member_span>* spans) {
    spans->clear();
    uint64_t pos = len, data = 0;
    // Trailer layout (20 bytes): CRC-32 of the data [0, 4), data size
    // [4, 12), member size [12, 20), little-endian.
    uint8_t t[LZ_TRAILER_LEN];
    uint8_t h[LZ_HEADER_LEN];
    while (pos > 0) {
        if (pos < LZ_MEMBER_MIN || spans->size() >= max_members) return -1;
        if (!read(pos - LZ_TRAILER_LEN, t, sizeof t)) return -1;
        const uint64_t member = lz_get_le64(t + 12), data_len = lz_get_le64(t + 4);
        if (member < LZ_MEMBER_MIN || member > pos || data_len > max_data - data) return -1;
        if (!read(pos - member, h, sizeof h)) return -1;
        if (std::memcmp(h, "LZIP\x01", 5) != 0) return -1;
        pos -= member;
        data += data_len;
        spans->push_back(lz_member_span{pos, member, data_len});
    }
    std::reverse(spans->begin(), spans->end());
    return spans->empty() ? -1 : 0;
}
