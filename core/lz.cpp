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
// next to nothing and gives the same bytes (each member starts from an
// empty dictionary), so each thread keeps the encoder of the level it used
// last.  Only one level is kept, so a thread never holds more than one
// encoder's memory.
struct lz_encoder_slot {
    std::unique_ptr<LZ_Encoder, lz_encoder_closer> enc;
    int level = 0;
    bool used = false;  // has finished a member: restart before reuse
};
thread_local lz_encoder_slot lz_encoder_cache;

// The encoder for a new member at level, or null.  The caller gives it back
// with lz_encoder_done(ok): a failed member leaves the encoder in no known
// state, so it is closed rather than restarted.
LZ_Encoder* lz_encoder_take(int level) {
    lz_encoder_slot& s = lz_encoder_cache;
    if (s.enc && s.level == level) {
        if (!s.used) return s.enc.get();
        if (LZ_compress_restart_member(s.enc.get(), UINT64_MAX) == 0 &&
            LZ_compress_errno(s.enc.get()) == LZ_ok) {
            s.used = false;
            return s.enc.get();
        }
    }
    s.enc.reset();
    s.enc.reset(LZ_compress_open(lz_dict_size[level], lz_match_len[level], UINT64_MAX));
    s.level = level;
    s.used = false;
    if (!s.enc || LZ_compress_errno(s.enc.get()) != LZ_ok) {
        s.enc.reset();
        return nullptr;
    }
    return s.enc.get();
}

void lz_encoder_done(bool ok) {
    if (ok)
        lz_encoder_cache.used = true;
    else
        lz_encoder_cache.enc.reset();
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

lz_member_writer::lz_member_writer(int level) {
    buf_init(&out_);
    if (level >= 1 && level <= 9) enc_ = lz_encoder_take(level);
}

lz_member_writer::~lz_member_writer() {
    buf_free(&out_);
    // A member left unfinished leaves the encoder in no known state.
    if (enc_) lz_encoder_done(false);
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
    lz_encoder_done(false);
    enc_ = nullptr;
    return -1;
}

int lz_member_writer::feed(const uint8_t* raw, uint64_t raw_len) {
    if (!enc_ || (!raw && raw_len)) return -1;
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
    if (!enc_ || LZ_compress_finish(enc_) < 0) return enc_ ? fail() : -1;
    for (;;) {
        int rd = drain();
        if (rd < 0) return fail();
        if (LZ_compress_finished(enc_) == 1) break;
        if (rd == 0) return fail();
    }
    lz_encoder_done(true);
    enc_ = nullptr;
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
    lz_member_writer w(level);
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
