// SPDX-License-Identifier: BSD-2-Clause
// The entry codec: lzlib adapters, blob preparation, encode/decode round
// trips, the candidate fallback and the CRC-16 messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_chase.h"
#include "core/archive_io.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/entry_stream.h"
#include "core/lz.h"
#include "core/sha256.h"
#include "core/workers.h"
#include "core/entry_fields.h"
#include "tests/fixtures/helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <lzlib.h>

using bytes = std::vector<uint8_t>;

namespace {

using ulvar_test::random_bytes;

// Text-like data that LZMA shrinks well, with some noise so that matches
// are not trivial.
bytes compressible(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"archive ", "bit ", "rot ", "survive ",
                                  "block ",   "code ", "entry\n", "data "};
    bytes v;
    while (v.size() < n) {
        const char* w = words[rng() % 8];
        v.insert(v.end(), w, w + std::strlen(w));
        if (rng() % 16 == 0) v.push_back(uint8_t(rng()));
    }
    v.resize(n);
    return v;
}

bytes sha_of(const bytes& b) {
    bytes d(32);
    ulvar_sha256(b.data(), b.size(), d.data());
    return d;
}

struct owned {
    uint8_t* p = nullptr;
    ~owned() { std::free(p); }
};

// entry_decode with its standard error captured.
struct decoded {
    int rc;
    bytes raw;
    int corrected;
    std::string err;
};

// A sink keeping what it gets, as a file would: restart drops it.
struct collected {
    bytes data;
    int restarts = 0;
    entry_sink sink() {
        entry_sink s;
        s.ctx = this;
        s.write = [](void* c, const uint8_t* p, size_t n) {
            auto* self = static_cast<collected*>(c);
            self->data.insert(self->data.end(), p, p + n);
            return true;
        };
        s.restart = [](void* c) {
            auto* self = static_cast<collected*>(c);
            self->data.clear();
            ++self->restarts;
            return true;
        };
        return s;
    }
};

// The stored bytes in a file, at an offset, as in an archive.
struct stored_file {
    ulvar_test::scratch_dir dir{"ulvar-stream"};
    std::string path = dir / "stored";
    int fd = -1;
    static constexpr uint64_t at = 1000;
    explicit stored_file(const bytes& stored) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << path;
        bytes lead(at, 0x5a);
        EXPECT_EQ(fd_write_all(fd, lead.data(), lead.size(), 0), 0);
        EXPECT_EQ(fd_write_all(fd, stored.data(), stored.size(), int64_t(at)), 0);
    }
    ~stored_file() {
        if (fd >= 0) close(fd);
    }
};

// entry_decode_from reaches entry_decode's result, size, corrected count
// and message, and its sink holds the raw data when it succeeds; when the
// streamed pass alone accepts the entry it agrees too.
void expect_streamed_decode_agrees(const bytes& stored, const entry_fields& fields, const decoded& want) {
    stored_file file(stored);
    collected got;
    uint64_t len = 0;
    int corrected = -1;
    aio_ranges bad;
    testing::internal::CaptureStderr();
    const int rc = entry_decode_from(file.fd, stored_file::at, stored.size(), fields, got.sink(), &len,
                                     &corrected, &bad);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, want.rc);
    EXPECT_EQ(corrected, want.corrected);
    EXPECT_EQ(err, want.err);
    EXPECT_TRUE(bad.empty());
    if (want.rc == 0) {
        EXPECT_EQ(len, want.raw.size());
        EXPECT_TRUE(got.data == want.raw);
    }
    collected first;
    len = 0;
    corrected = -1;
    const int sr = entry_stream_decode(file.fd, stored_file::at, stored.size(), fields, first.sink(), &len,
                                       &corrected, nullptr);
    if (sr == 0) {
        EXPECT_EQ(want.rc, 0);
        EXPECT_EQ(corrected, want.corrected);
        EXPECT_TRUE(first.data == want.raw);
    } else {
        EXPECT_TRUE(sr == ENTRY_STREAM_RECHECK || (sr == -1 && want.rc == -1)) << sr;
    }
}

decoded decode(const bytes& stored, int level, int ecc, uint16_t poly_id,
               const bytes& sha, uint64_t blob_len, uint16_t crc,
               uint64_t max_raw = UINT64_MAX) {
    decoded d{};
    uint8_t* raw = nullptr;
    uint64_t raw_len = 0;
    d.corrected = -1;
    testing::internal::CaptureStderr();
    const entry_fields fields{.level = level,
                              .ecc = ecc,
                              .poly_id = poly_id,
                              .crc16 = crc,
                              .blob_len = blob_len,
                              .sha256 = sha.data(),
                              .max_raw = max_raw};
    d.rc = entry_decode(stored.data(), stored.size(), fields, &raw, &raw_len, &d.corrected);
    d.err = testing::internal::GetCapturedStderr();
    if (raw) d.raw.assign(raw, raw + raw_len);
    std::free(raw);

    // entry_verify makes the same decisions and messages without keeping
    // the data.
    {
        uint64_t verified_len = 0;
        int corrected = -1;
        testing::internal::CaptureStderr();
        int rc = entry_verify(stored.data(), stored.size(), fields, &verified_len, &corrected);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, d.rc);
        EXPECT_EQ(corrected, d.corrected);
        EXPECT_EQ(err, d.err);
        EXPECT_EQ(verified_len, d.rc == 0 ? d.raw.size() : 0);
    }
    // And so does the decode streamed from a file, which delivers the same
    // bytes to its sink.
    expect_streamed_decode_agrees(stored, fields, d);
    return d;
}

struct encoded {
    int rc;
    bytes stored;
    uint64_t blob_len;
    uint16_t poly_id;
    int ecc;
    int level_used;
    bytes sha;
    uint16_t crc;
};

encoded encode(const bytes& raw, int level, bch_request req) {
    encoded e{};
    entry_encoded out;
    e.rc = entry_encode(raw.data(), raw.size(), level, &req, &out);
    e.blob_len = out.blob_len;
    e.poly_id = out.poly_id;
    e.ecc = out.ecc;
    e.level_used = out.level_used;
    e.sha.assign(out.sha256, out.sha256 + 32);
    e.crc = out.crc16;
    if (out.stored) e.stored.assign(out.stored, out.stored + out.stored_len);
    std::free(out.stored);
    return e;
}

// raw as one lzip member however long, as entries were written before big
// ones were cut into members: the streamed decoder's one-stream path.
encoded encode_one_member(const bytes& raw, int level, bch_request req) {
    if (level == 0) return encode(raw, 0, req);  // stored: no members
    encoded e{};
    e.level_used = level;
    uint8_t* blob = nullptr;
    uint64_t blob_len = 0;
    e.rc = lz_compress_mem(raw.data(), raw.size(), level, &blob, &blob_len);
    if (e.rc != 0) return e;
    const bch_poly* poly = nullptr;
    e.rc = entry_pick_poly(blob_len, &req, &poly);
    e.blob_len = blob_len;
    e.crc = crc16_of(blob, blob_len);
    e.sha.resize(32);
    ulvar_sha256(raw.data(), raw.size(), e.sha.data());
    if (poly) {
        e.ecc = 1;
        e.poly_id = uint16_t(poly->id);
        e.stored.resize(size_t(bch_encoded_len(blob_len, poly)));
        if (bch_encode(blob, blob_len, poly, e.stored.data()) != e.stored.size()) e.rc = -1;
    } else {
        e.stored.assign(blob, blob + blob_len);
    }
    std::free(blob);
    return e;
}

void flip_bit(bytes& b, uint64_t bit) { b[bit / 8] ^= uint8_t(0x80 >> (bit % 8)); }

}  // namespace

TEST(Lz, RoundTripAtEveryLevel) {
    const bytes raw = compressible(70000, 3);  // more than one 64 KiB read
    for (int level = 1; level <= 9; ++level) {
        owned c;
        uint64_t clen = 0;
        ASSERT_EQ(lz_compress_mem(raw.data(), raw.size(), level, &c.p, &clen), 0);
        ASSERT_GT(clen, 20u);
        EXPECT_LT(clen, raw.size() / 2) << level;
        EXPECT_EQ(std::memcmp(c.p, "LZIP", 4), 0);
        owned d;
        uint64_t dlen = 0;
        ASSERT_EQ(lz_decompress_mem(c.p, clen, &d.p, &dlen), 0) << level;
        ASSERT_EQ(dlen, raw.size());
        EXPECT_EQ(std::memcmp(d.p, raw.data(), raw.size()), 0) << level;
    }
    EXPECT_EQ(lz_compress_mem(raw.data(), raw.size(), 0, nullptr, nullptr), -1);
    EXPECT_EQ(lz_compress_mem(raw.data(), raw.size(), 10, nullptr, nullptr), -1);
}

TEST(Lz, DecompressionRefusesDamageAndBombs) {
    const bytes raw = compressible(50000, 4);
    owned c;
    uint64_t clen = 0;
    ASSERT_EQ(lz_compress_mem(raw.data(), raw.size(), 6, &c.p, &clen), 0);
    const bytes stream(c.p, c.p + clen);

    bytes body = stream;
    body[clen / 2] ^= 0x10;
    bytes trailer = stream;
    trailer[clen - 10] ^= 0x01;  // the data size field of the member trailer
    struct {
        const char* name;
        bytes data;
    } bad[] = {
        {"body", body},
        {"trailer", trailer},
        {"truncated", bytes(stream.begin(), stream.end() - 1)},
        {"header only", bytes(stream.begin(), stream.begin() + 6)},
        {"garbage", random_bytes(1000, 9)},
    };
    for (const auto& b : bad) {
        owned d;
        uint64_t dlen = 0;
        EXPECT_EQ(lz_decompress_mem(b.data.data(), b.data.size(), &d.p, &dlen), -1)
            << b.name;
    }

    // The limit: exactly the real size passes, one byte less fails.
    {
        owned d;
        uint64_t dlen = 0;
        EXPECT_EQ(lz_decompress_mem(stream.data(), clen, &d.p, &dlen, raw.size()), 0);
        EXPECT_EQ(dlen, raw.size());
    }
    {
        owned d;
        uint64_t dlen = 0;
        EXPECT_EQ(lz_decompress_mem(stream.data(), clen, &d.p, &dlen, raw.size() - 1), -1);
        EXPECT_EQ(d.p, nullptr);
    }
    // A small stream that expands to 16 MiB is stopped at the limit.
    bytes zeros(16u << 20, 0);
    owned z;
    uint64_t zlen = 0;
    ASSERT_EQ(lz_compress_mem(zeros.data(), zeros.size(), 1, &z.p, &zlen), 0);
    zeros = bytes();
    ASSERT_LT(zlen, 16u * 1024);
    owned d;
    uint64_t dlen = 0;
    EXPECT_EQ(lz_decompress_mem(z.p, zlen, &d.p, &dlen, 1u << 20), -1);
}

// The simple reference form: a fresh encoder for every member, with the
// dictionary given.
bytes fresh_encoder_member(const bytes& raw, int level, int dict) {
    LZ_Encoder* e = LZ_compress_open(dict, lz_match_len[level], UINT64_MAX);
    bytes out;
    uint8_t piece[65536];
    size_t pos = 0;
    while (e && LZ_compress_errno(e) == LZ_ok) {
        if (pos < raw.size()) {
            int ws = LZ_compress_write_size(e);
            int n = int(std::min<size_t>(size_t(std::max(ws, 0)), raw.size() - pos));
            if (n > 0) pos += size_t(LZ_compress_write(e, raw.data() + pos, n));
        } else {
            LZ_compress_finish(e);
        }
        int rd = LZ_compress_read(e, piece, sizeof piece);
        if (rd < 0) break;
        out.insert(out.end(), piece, piece + rd);
        if (LZ_compress_finished(e) == 1) break;
    }
    LZ_compress_close(e);
    return out;
}

// Every member the reused encoder writes, in a sequence mixing sizes and
// levels (a level change, small members after a huge one, sizes around the
// 64 KiB read size, the size classes and the dictionary), equals a fresh
// encoder's member with the dictionary of the entry's size class: the
// smallest of 4 KiB times a power of four that holds it, the level's own
// (1 MiB at -1, 1.5 MiB at -2, 8 MiB at -6) for anything larger.
TEST(Lz, RestartedEncoderWritesAFreshEncodersBytes) {
    const size_t dict1 = size_t(lz_dict_size[1]);
    ASSERT_EQ(dict1, 1u << 20);
    struct {
        const char* name;
        bytes raw;
        int level;
        int dict;
    } seq[] = {
        {"empty", bytes(), 6, 4096},
        {"1 byte", bytes{'x'}, 6, 4096},
        {"4 KiB", compressible(4096, 40), 6, 4096},
        {"4 KiB + 1", compressible(4097, 40), 6, 16384},
        {"64 KiB - 1", compressible(65535, 41), 6, 65536},
        {"64 KiB", compressible(65536, 42), 6, 65536},
        {"64 KiB + 1", compressible(65537, 43), 6, 262144},
        {"incompressible", random_bytes(300000, 44), 6, 1 << 20},
        {"empty again", bytes(), 6, 4096},
        {"dict - 1 at level 1", compressible(dict1 - 1, 45), 1, 1 << 20},
        {"dict at level 1", compressible(dict1, 46), 1, 1 << 20},
        {"dict + 1 at level 1", random_bytes(dict1 + 1, 47), 1, 1 << 20},
        {"huge at level 1", compressible(6u << 20, 48), 1, 1 << 20},
        {"1 byte after huge", bytes{'y'}, 1, 4096},
        {"small after huge", compressible(5000, 49), 1, 16384},
        {"back to level 6", compressible(200000, 50), 6, 262144},
        {"between the last class and the level's", compressible(1200000, 53), 2, 1572864},
        {"level 9", compressible(70000, 51), 9, 262144},
    };
    for (const auto& c : seq) {
        SCOPED_TRACE(c.name);
        owned got;
        uint64_t got_len = 0;
        ASSERT_EQ(lz_compress_mem(c.raw.data(), c.raw.size(), c.level, &got.p, &got_len), 0);
        const bytes want = fresh_encoder_member(c.raw, c.level, c.dict);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(bytes(got.p, got.p + got_len), want);
    }
}

// A member written in pieces, with its size not known beforehand (a big
// file read piece by piece that may have shrunk or grown since it was
// gathered), has the bytes lz_compress_mem gives the pieces put together:
// the same dictionary whether the data ends below one of its size classes,
// at the level's dictionary or past it, however it was cut.
TEST(Lz, AMemberWrittenInPiecesGetsTheDictionaryOfWhatItCameTo) {
    const size_t dict1 = size_t(lz_dict_size[1]);
    const size_t totals[] = {0, 1, 5000, 65537, dict1 - 1, dict1, dict1 + 1, 2 * dict1 + 7};
    const size_t cuts[] = {4096, 65536 + 3, SIZE_MAX};
    for (size_t total : totals)
        for (size_t cut : cuts) {
            SCOPED_TRACE(std::to_string(total) + " bytes in pieces of " + std::to_string(cut));
            const bytes raw = compressible(total, uint32_t(total % 1000));
            owned whole;
            uint64_t whole_len = 0;
            ASSERT_EQ(lz_compress_mem(raw.data(), raw.size(), 1, &whole.p, &whole_len), 0);
            lz_member_writer w(1);
            for (size_t at = 0; at < raw.size(); at += std::min(cut, raw.size() - at))
                ASSERT_EQ(w.feed(raw.data() + at, std::min(cut, raw.size() - at)), 0);
            owned got;
            uint64_t got_len = 0;
            ASSERT_EQ(w.finish(&got.p, &got_len), 0);
            EXPECT_EQ(bytes(got.p, got.p + got_len), bytes(whole.p, whole.p + whole_len));
            EXPECT_EQ(w.feed(raw.data(), 0), -1) << "a finished writer takes nothing more";
        }
}

// Decoding into one buffer sized by the expected length gives the same
// data whether the expectation is right, too small, too large or absent;
// the streaming form gives the same digest and length in pieces, and a
// sink saying no fails it.
TEST(Lz, OneBufferAndStreamingDecodeAgree) {
    const bytes raw = compressible(3u << 20, 52);
    owned c;
    uint64_t clen = 0;
    ASSERT_EQ(lz_compress_mem(raw.data(), raw.size(), 2, &c.p, &clen), 0);
    for (uint64_t expected : {uint64_t(raw.size()), uint64_t(1), uint64_t(raw.size() - 1),
                              uint64_t(raw.size() + 1), uint64_t(1) << 40, UINT64_MAX}) {
        owned d;
        uint64_t dlen = 0;
        ASSERT_EQ(lz_decompress_mem(c.p, clen, &d.p, &dlen, UINT64_MAX, expected), 0) << expected;
        EXPECT_EQ(bytes(d.p, d.p + dlen), raw) << expected;
    }
    struct collect {
        bytes data;
        size_t pieces = 0;
        size_t stop_after = SIZE_MAX;
        static bool take(void* ctx, const uint8_t* p, size_t n) {
            auto* self = static_cast<collect*>(ctx);
            if (self->pieces++ == self->stop_after) return false;
            self->data.insert(self->data.end(), p, p + n);
            return true;
        }
    } all;
    uint8_t digest[32];
    uint64_t len = 0;
    ASSERT_EQ(lz_decompress_stream(c.p, clen, collect::take, &all, digest, &len), 0);
    EXPECT_EQ(all.data, raw);
    EXPECT_GT(all.pieces, 2u);
    EXPECT_EQ(len, raw.size());
    EXPECT_EQ(bytes(digest, digest + 32), sha_of(raw));
    collect stop;
    stop.stop_after = 1;
    EXPECT_EQ(lz_decompress_stream(c.p, clen, collect::take, &stop, digest, &len), -1);
    bytes truncated(c.p, c.p + clen - 1);
    EXPECT_EQ(lz_decompress_stream(truncated.data(), truncated.size(), nullptr, nullptr, digest,
                                   &len),
              -1);
}

TEST(Lz, RandomDamageIsRefusedOrBounded) {
    const bytes raw = compressible(6000, 5);
    owned c;
    uint64_t clen = 0;
    ASSERT_EQ(lz_compress_mem(raw.data(), raw.size(), 3, &c.p, &clen), 0);
    std::mt19937 rng(6);
    int refused = 0;
    for (int trial = 0; trial < 200; ++trial) {
        bytes b(c.p, c.p + clen);
        int n = 1 + int(rng() % 3);
        for (int i = 0; i < n; ++i) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
        owned d;
        uint64_t dlen = 0;
        int r = lz_decompress_mem(b.data(), b.size(), &d.p, &dlen, raw.size());
        if (r != 0) {
            ++refused;
            EXPECT_EQ(d.p, nullptr);
            continue;
        }
        // The member trailer carries a CRC-32 and the data size, so what
        // comes back intact is the original.
        EXPECT_EQ(bytes(d.p, d.p + dlen), raw) << "trial " << trial;
    }
    EXPECT_GT(refused, 150);
}

TEST(BlobPrepare, StoreOrCompressAndPickTheCode) {
    const bch_poly* pin = bch_poly_by_id(0x30);
    ASSERT_NE(pin, nullptr);
    const bytes text = compressible(20000, 1);
    const bytes noise = random_bytes(5000, 2);
    // Longer than one codeword of the largest field with t = 1.
    const bch_poly* big1 = bch_poly_by_id(77);
    ASSERT_NE(big1, nullptr);
    const bytes huge = random_bytes(bch_max_data(big1) + 100, 3);
    struct {
        const char* name;
        const bytes* raw;
        int level;
        bch_request req;
        int want_level;      // level_used
        const bch_poly* want_poly;
        bool blob_is_raw;
    } cases[] = {
        {"empty", nullptr, 6, {8, nullptr}, 0, bch_poly_for_data(0, 8), true},
        {"empty no ecc", nullptr, 9, {0, nullptr}, 0, nullptr, true},
        {"incompressible", &noise, 6, {8, nullptr}, 0, bch_poly_for_data(5000, 8), true},
        {"level 0", &text, 0, {2, nullptr}, 0, bch_poly_for_data(20000, 2), true},
        {"compressed", &text, 6, {0, nullptr}, 6, nullptr, false},
        {"pinned over t 0", &text, 0, {0, pin}, 0, pin, true},
        {"pinned over t 32", &text, 0, {32, pin}, 0, pin, true},
        {"largest field", &huge, 0, {1, nullptr}, 0, big1, true},
    };
    const bytes empty;
    for (const auto& c : cases) {
        const bytes& raw = c.raw ? *c.raw : empty;
        owned blob;
        uint64_t blob_len = 99;
        const bch_poly* poly = reinterpret_cast<const bch_poly*>(1);
        int level_used = -1;
        uint8_t sha[32];
        uint16_t crc = 0;
        ASSERT_EQ(entry_blob_prepare(raw.data(), raw.size(), c.level, &c.req, &blob.p,
                                     &blob_len, &poly, &level_used, sha, &crc),
                  0)
            << c.name;
        ASSERT_NE(blob.p, nullptr) << c.name;
        EXPECT_EQ(level_used, c.want_level) << c.name;
        EXPECT_EQ(poly, c.want_poly) << c.name;
        EXPECT_EQ(bytes(sha, sha + 32), sha_of(raw)) << c.name;
        EXPECT_EQ(crc, crc16_of(blob.p, blob_len)) << c.name;
        if (c.blob_is_raw) {
            EXPECT_EQ(bytes(blob.p, blob.p + blob_len), raw) << c.name;
        } else {
            EXPECT_LT(blob_len, raw.size()) << c.name;
            owned back;
            uint64_t back_len = 0;
            ASSERT_EQ(lz_decompress_mem(blob.p, blob_len, &back.p, &back_len), 0);
            EXPECT_EQ(bytes(back.p, back.p + back_len), raw) << c.name;
        }
    }
    // The empty blob's checks are fixed values.
    owned blob;
    uint64_t blob_len = 0;
    const bch_poly* poly = nullptr;
    int level_used = 0;
    uint8_t sha[32];
    uint16_t crc = 0;
    bch_request none{0, nullptr};
    ASSERT_EQ(entry_blob_prepare(nullptr, 0, 6, &none, &blob.p, &blob_len, &poly,
                                 &level_used, sha, &crc),
              0);
    EXPECT_EQ(crc, 0xFFFF);
    EXPECT_EQ(sha[0], 0xe3);
    EXPECT_EQ(sha[1], 0xb0);
}

TEST(BlobPrepare, CompressedAsLongAsRawIsStored) {
    // Random bytes after a run of zeros: each zero added grows the raw data
    // by one byte and the lzip stream by at most one now and then, so some
    // run length gives a stream exactly as long as the data.
    const bytes noise = random_bytes(1000, 8);
    auto make = [&](size_t zeros) {
        bytes raw(zeros, 0);
        raw.insert(raw.end(), noise.begin(), noise.end());
        return raw;
    };
    auto clen_of = [](const bytes& raw) {
        owned c;
        uint64_t clen = 0;
        EXPECT_EQ(lz_compress_mem(raw.data(), raw.size(), 1, &c.p, &clen), 0);
        return clen;
    };
    const uint64_t overhead = clen_of(make(0)) - noise.size();
    size_t zeros = overhead > 30 ? size_t(overhead - 30) : 0;
    bytes tie;
    for (; zeros < overhead + 400; ++zeros) {
        bytes raw = make(zeros);
        if (clen_of(raw) == raw.size()) {
            tie = raw;
            break;
        }
    }
    ASSERT_FALSE(tie.empty()) << "no run length gave a tie";
    bch_request none{0, nullptr};
    owned blob;
    uint64_t blob_len = 0;
    const bch_poly* poly = nullptr;
    int level_used = -1;
    uint8_t sha[32];
    ASSERT_EQ(entry_blob_prepare(tie.data(), tie.size(), 1, &none, &blob.p, &blob_len, &poly,
                                 &level_used, sha, nullptr),
              0);
    EXPECT_EQ(level_used, 0);
    EXPECT_EQ(bytes(blob.p, blob.p + blob_len), tie);
    // A few dozen zeros more and compression wins.
    bytes longer = make(tie.size() - noise.size() + 40);
    owned blob2;
    ASSERT_EQ(entry_blob_prepare(longer.data(), longer.size(), 1, &none, &blob2.p, &blob_len,
                                 &poly, &level_used, sha, nullptr),
              0);
    EXPECT_EQ(level_used, 1);
}

TEST(BlobPrepare, CapabilityWithoutColumnFails) {
    const bytes small(10, 'x');
    const bytes large = random_bytes(bch_max_data(bch_poly_by_id(77)) + 1, 4);
    for (int t : {3, 5, 33}) {
        for (const bytes* raw : {&small, &large}) {
            bch_request req{t, nullptr};
            owned blob;
            uint64_t blob_len = 0;
            const bch_poly* poly = nullptr;
            int level_used = 0;
            uint8_t sha[32];
            int rc = entry_blob_prepare(raw->data(), raw->size(), 0, &req, &blob.p,
                                        &blob_len, &poly, &level_used, sha, nullptr);
            EXPECT_EQ(rc, -1) << "t " << t << " length " << raw->size();
            EXPECT_EQ(blob.p, nullptr);
        }
    }
}

TEST(EntryCodec, RoundTripsAcrossLevelsAndCodes) {
    const bytes text = compressible(30000, 11);
    const bytes noise = random_bytes(3000, 12);
    const bytes empty;
    const bch_poly* pin = bch_poly_by_id(0x0a);
    ASSERT_NE(pin, nullptr);
    struct {
        const bytes* raw;
        int level;
        bch_request req;
    } cases[] = {
        {&text, 0, {0, nullptr}},  {&text, 1, {1, nullptr}},  {&text, 6, {8, nullptr}},
        {&text, 9, {32, nullptr}}, {&noise, 6, {4, nullptr}}, {&noise, 3, {16, nullptr}},
        {&empty, 6, {8, nullptr}}, {&empty, 0, {0, nullptr}}, {&text, 6, {0, pin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " t " << c.req.t
                                        << " size " << c.raw->size());
        encoded e = encode(*c.raw, c.level, c.req);
        ASSERT_EQ(e.rc, 0);
        const bool want_ecc = c.req.pinned || c.req.t > 0;
        EXPECT_EQ(e.ecc, want_ecc ? 1 : 0);
        if (want_ecc) {
            const bch_poly* p = bch_poly_by_id(e.poly_id);
            ASSERT_NE(p, nullptr);
            if (c.req.pinned) EXPECT_EQ(p, c.req.pinned);
            else EXPECT_EQ(p->t, c.req.t);
            EXPECT_EQ(e.stored.size(), bch_encoded_len(e.blob_len, p));
        } else {
            EXPECT_EQ(e.poly_id, 0);
            EXPECT_EQ(e.stored.size(), e.blob_len);
        }
        decoded d = decode(e.stored, e.level_used, e.ecc, e.poly_id, e.sha, e.blob_len,
                           e.crc, c.raw->size());
        ASSERT_EQ(d.rc, 0) << d.err;
        EXPECT_EQ(d.raw, *c.raw);
        EXPECT_EQ(d.corrected, 0);
        EXPECT_EQ(d.err, "");

        if (!want_ecc || e.stored.empty()) continue;
        // Up to t flipped bits in every block come back, and are counted.
        const bch_poly* p = bch_poly_by_id(e.poly_id);
        const uint64_t k = bch_max_data(p);
        const uint64_t P = (p->parity_bits + 7) / 8;
        bytes damaged = e.stored;
        int flips = 0;
        uint64_t block_start = 0, left = e.blob_len;
        std::mt19937 rng(uint32_t(e.blob_len));
        do {
            uint64_t d_len = std::min(left, k);
            uint64_t bits = (d_len + P) * 8 - (P * 8 - p->parity_bits);
            for (int i = 0; i < p->t; ++i) {
                // Distinct positions: step through the block.
                uint64_t pos = (uint64_t(i) * (bits / p->t) + rng() % (bits / p->t)) % bits;
                flip_bit(damaged, block_start * 8 + pos);
                ++flips;
            }
            block_start += d_len + P;
            left -= d_len;
        } while (left > 0);
        d = decode(damaged, e.level_used, e.ecc, e.poly_id, e.sha, e.blob_len, e.crc);
        ASSERT_EQ(d.rc, 0) << d.err;
        EXPECT_EQ(d.raw, *c.raw);
        EXPECT_EQ(d.corrected, flips);
    }
}

TEST(EntryCodec, CrcMessagesAndSilentFailures) {
    ulvar_set_progname("ulvar");
    const bytes raw = compressible(4000, 21);
    encoded plain = encode(raw, 6, {0, nullptr});
    ASSERT_EQ(plain.rc, 0);
    ASSERT_EQ(plain.ecc, 0);
    char want[200];

    // One flipped bit without error correction: both values named.
    bytes damaged = plain.stored;
    flip_bit(damaged, 100);
    uint16_t bad_crc = crc16_of(damaged.data(), damaged.size());
    decoded d = decode(damaged, plain.level_used, 0, 0, plain.sha, plain.blob_len, plain.crc);
    EXPECT_EQ(d.rc, -1);
    std::snprintf(want, sizeof want,
                  "ulvar: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n",
                  plain.crc, bad_crc);
    EXPECT_EQ(d.err, want);
    EXPECT_TRUE(d.raw.empty());

    // A header CRC of 0 names the migration.
    d = decode(plain.stored, plain.level_used, 0, 0, plain.sha, plain.blob_len, 0);
    EXPECT_EQ(d.rc, -1);
    std::snprintf(want, sizeof want,
                  "ulvar: entry CRC16 is 0000 but the decoded blob computes to %04x: this "
                  "archive predates the CRC16 migration, or the data is corrupt; re-create it\n",
                  plain.crc);
    EXPECT_EQ(d.err, want);

    // CRC matches but the digest does not, or the stream is corrupt, or the
    // lengths disagree: failure without a message.
    bytes wrong_sha = plain.sha;
    wrong_sha[31] ^= 1;
    bytes broken = plain.stored;
    broken[broken.size() / 2] ^= 0x40;
    struct {
        const char* name;
        bytes stored;
        int level;
        bytes sha;
        uint64_t blob_len;
        uint16_t crc;
        uint64_t max_raw;
    } silent[] = {
        {"sha", plain.stored, plain.level_used, wrong_sha, plain.blob_len, plain.crc, UINT64_MAX},
        {"stream", broken, plain.level_used, plain.sha, plain.blob_len,
         crc16_of(broken.data(), broken.size()), UINT64_MAX},
        {"blob_len", plain.stored, plain.level_used, plain.sha, plain.blob_len + 1, plain.crc,
         UINT64_MAX},
        {"max_raw", plain.stored, plain.level_used, plain.sha, plain.blob_len, plain.crc,
         raw.size() - 1},
        {"max_raw stored", raw, 0, plain.sha, raw.size(), crc16_of(raw.data(), raw.size()),
         raw.size() - 1},
    };
    for (const auto& s : silent) {
        d = decode(s.stored, s.level, 0, 0, s.sha, s.blob_len, s.crc, s.max_raw);
        EXPECT_EQ(d.rc, -1) << s.name;
        EXPECT_EQ(d.err, "") << s.name;
    }

    // With ECC: an unknown code or a stored length that does not fit it.
    encoded ecc = encode(raw, 6, {4, nullptr});
    ASSERT_EQ(ecc.rc, 0);
    ASSERT_EQ(ecc.ecc, 1);
    bytes longer = ecc.stored;
    longer.push_back(0);
    const bch_poly* p = bch_poly_by_id(ecc.poly_id);
    ASSERT_NE(p, nullptr);
    // Blob lengths far beyond the stored bytes must fail before any
    // allocation of that size.
    struct {
        const char* name;
        bytes stored;
        uint16_t poly_id;
        uint64_t blob_len;
    } bad_ecc[] = {
        {"id 0", ecc.stored, 0, ecc.blob_len},
        {"id 83", ecc.stored, 83, ecc.blob_len},
        {"length", longer, ecc.poly_id, ecc.blob_len},
        {"blob longer than stored", ecc.stored, ecc.poly_id, ecc.stored.size() + 1},
        {"huge blob", bytes(100), ecc.poly_id, UINT64_MAX - 5},
    };
    for (const auto& b : bad_ecc) {
        d = decode(b.stored, ecc.level_used, 1, b.poly_id, ecc.sha, b.blob_len, ecc.crc);
        EXPECT_EQ(d.rc, -1) << b.name;
        EXPECT_EQ(d.err, "") << b.name;
    }
    // A good ECC entry whose header digest is wrong: silent as well.
    d = decode(ecc.stored, ecc.level_used, 1, ecc.poly_id, wrong_sha, ecc.blob_len, ecc.crc);
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.err, "");
    // A good ECC entry against a wrong header CRC: one message naming the
    // CRC of the blob that decoded.
    d = decode(ecc.stored, ecc.level_used, 1, ecc.poly_id, ecc.sha, ecc.blob_len,
               uint16_t(ecc.crc ^ 0x0101));
    EXPECT_EQ(d.rc, -1);
    std::snprintf(want, sizeof want,
                  "ulvar: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n",
                  unsigned(ecc.crc ^ 0x0101), ecc.crc);
    EXPECT_EQ(d.err, want);
}

// Beyond the code's limit, entry_decode must give exactly what its two
// decoders support: the standard result when it checks out, else the first
// candidate that does, else failure; and corrected_bits counts only what
// the standard decode corrected.  The expectation is composed here from
// bch_decode and bch_decode_candidates directly.
TEST(EntryCodec, CandidateFallbackMatchesItsDecoders) {
    const bytes raw = random_bytes(40, 31);
    encoded e = encode(raw, 0, {4, nullptr});
    ASSERT_EQ(e.rc, 0);
    const bch_poly* p = bch_poly_by_id(e.poly_id);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->t, 4);
    const uint64_t bits = e.blob_len * 8 + p->parity_bits;
    std::mt19937 rng(77);
    int rescued = 0, failed = 0;
    for (int trial = 0; trial < 300; ++trial) {
        // t + 1 distinct errors: beyond what the standard decode corrects,
        // within reach of the candidate decoder now and then.
        bytes damaged = e.stored;
        std::vector<uint64_t> at;
        while (at.size() < 5) {
            uint64_t a = rng() % bits;
            if (std::find(at.begin(), at.end(), a) == at.end()) at.push_back(a);
        }
        for (uint64_t a : at) flip_bit(damaged, a);

        bool want_ok = false;
        bool std_ok = false;
        bytes std_blob(e.blob_len);
        int32_t corr = 0;
        if (bch_decode(damaged.data(), damaged.size(), e.blob_len, p, std_blob.data(),
                       &corr) == 0) {
            std_ok = true;
            want_ok = std_blob == raw;
        }
        if (!want_ok) {
            bytes cands(e.blob_len * 16);
            int n = bch_decode_candidates(damaged.data(), damaged.size(), e.blob_len, p,
                                          cands.data(), 16);
            for (int i = 0; i < n && !want_ok; ++i)
                want_ok = std::equal(raw.begin(), raw.end(), cands.begin() + i * 40);
        }
        decoded d = decode(damaged, 0, 1, e.poly_id, e.sha, e.blob_len, e.crc);
        ASSERT_EQ(d.rc == 0, want_ok) << "trial " << trial;
        if (want_ok) {
            EXPECT_EQ(d.raw, raw);
            EXPECT_EQ(d.corrected, std_ok ? corr : 0);
            if (!std_ok) ++rescued;
        } else {
            ++failed;
            EXPECT_TRUE(d.err.empty() ||
                        d.err.rfind("ulvar: entry CRC16 mismatch (stored ", 0) == 0)
                << d.err;
        }
    }
    // Both outcomes occurred, so the fallback really ran.
    EXPECT_GT(rescued, 0);
    EXPECT_GT(failed, 0);
}

TEST(EntryCodec, BlobToRawChecked) {
    const bytes raw = compressible(9000, 41);
    const bytes sha = sha_of(raw);
    owned c;
    uint64_t clen = 0;
    ASSERT_EQ(lz_compress_mem(raw.data(), raw.size(), 2, &c.p, &clen), 0);
    uint64_t len = 0;
    owned r1;
    r1.p = blob_to_raw_checked(c.p, clen, 1, sha.data(), &len);
    ASSERT_NE(r1.p, nullptr);
    EXPECT_EQ(bytes(r1.p, r1.p + len), raw);
    owned r2;
    r2.p = blob_to_raw_checked(raw.data(), raw.size(), 0, sha.data(), &len);
    ASSERT_NE(r2.p, nullptr);
    EXPECT_EQ(len, raw.size());
    // The compressed bytes taken as raw data do not match the digest.
    EXPECT_EQ(blob_to_raw_checked(c.p, clen, 0, sha.data(), &len), nullptr);
    EXPECT_EQ(blob_to_raw_checked(c.p, clen, 1, sha.data(), &len, raw.size() - 1), nullptr);
    // The empty blob stored raw is the empty file.
    const bytes empty_sha = sha_of({});
    owned r3;
    r3.p = blob_to_raw_checked(nullptr, 0, 0, empty_sha.data(), &len);
    ASSERT_NE(r3.p, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(EntryCodec, CrcFailReportTexts) {
    ulvar_set_progname("prog");
    testing::internal::CaptureStderr();
    crc_fail_report(0x00ab, 0xbeef);
    crc_fail_report(0, 0x0001);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: entry CRC16 mismatch (stored 00ab, computed beef): data corrupt\n"
              "prog: entry CRC16 is 0000 but the decoded blob computes to 0001: this archive "
              "predates the CRC16 migration, or the data is corrupt; re-create it\n");
    ulvar_set_progname("ulvar");
}

// The decode streamed from the file against the one of the whole entry in
// memory (decode() holds every call to both): sizes around one block and
// one read piece, codes with small and with the largest blocks, damage
// within t, beyond t (the candidates then decide), and CRC-16 and SHA-256
// refusals with their messages.
TEST(EntryCodec, StreamedDecodeAgreesAcrossBlocksPiecesAndDamage) {
    const bch_poly* small = bch_poly_by_id(bch_poly_by_mt[13 - 7][bch_t_slot(8)]);
    const bch_poly* large = bch_poly_by_id(bch_poly_by_mt[22 - 7][bch_t_slot(4)]);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    const uint64_t k = bch_max_data(small);
    const uint64_t piece_plus = (3u << 20) / 2;  // more than one read piece
    struct {
        uint64_t size;
        int level;
        const bch_poly* poly;  // null: no error correction
    } cases[] = {
        {0, 0, small},         {1, 0, small},         {k - 1, 0, small},    {k, 0, small},
        {k + 1, 0, small},     {3 * k, 0, small},     {piece_plus, 0, small}, {piece_plus, 0, large},
        {piece_plus, 1, small}, {piece_plus, 1, large}, {piece_plus, 0, nullptr}, {piece_plus, 1, nullptr},
        {1, 6, nullptr},       {0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " level " << c.level << " code "
                                        << (c.poly ? c.poly->id : 0));
        // Compressed data mostly noise, so that its blob too spans pieces.
        bytes raw = random_bytes(c.level ? c.size - c.size / 8 : c.size, uint32_t(c.size));
        if (c.level) {
            const bytes text = compressible(c.size / 8, 5);
            raw.insert(raw.end(), text.begin(), text.end());
        }
        const bch_request req{0, c.poly};
        encoded e = encode(raw, c.level, req);
        ASSERT_EQ(e.rc, 0);
        ASSERT_EQ(e.ecc, c.poly ? 1 : 0);
        decoded d = decode(e.stored, e.level_used, e.ecc, e.poly_id, e.sha, e.blob_len, e.crc);
        ASSERT_EQ(d.rc, 0) << d.err;
        EXPECT_TRUE(d.raw == raw);

        // A wrong CRC-16 in the header, and a wrong SHA-256.
        decoded bad_crc = decode(e.stored, e.level_used, e.ecc, e.poly_id, e.sha, e.blob_len, e.crc ^ 1);
        EXPECT_EQ(bad_crc.rc, -1);
        EXPECT_NE(bad_crc.err.find("CRC16 mismatch"), std::string::npos) << bad_crc.err;
        bytes wrong_sha = e.sha;
        wrong_sha[0] ^= 1;
        EXPECT_EQ(decode(e.stored, e.level_used, e.ecc, e.poly_id, wrong_sha, e.blob_len, e.crc).rc, -1);
        if (e.stored.empty()) continue;

        if (!c.poly) {
            // One flipped bit without a code: the CRC-16 tells it.
            bytes flipped = e.stored;
            flip_bit(flipped, 8 * (flipped.size() / 2) + 3);
            decoded f = decode(flipped, e.level_used, e.ecc, e.poly_id, e.sha, e.blob_len, e.crc);
            EXPECT_EQ(f.rc, -1);
            EXPECT_NE(f.err.find("CRC16 mismatch"), std::string::npos) << f.err;
            continue;
        }
        const uint64_t bk = bch_max_data(c.poly);
        const uint64_t stride = bch_block_stored_len(bk, c.poly);
        const uint64_t blocks = e.blob_len == 0 ? 1 : (e.blob_len + bk - 1) / bk;
        // t flips in the first and in the last block: corrected, counted.
        bytes within = e.stored;
        for (int i = 0; i < c.poly->t; ++i) {
            flip_bit(within, uint64_t(i) * 13);
            if (blocks > 1) flip_bit(within, 8 * (blocks - 1) * stride + uint64_t(i) * 7);
        }
        decoded w = decode(within, e.level_used, e.ecc, e.poly_id, e.sha, e.blob_len, e.crc);
        EXPECT_EQ(w.rc, 0) << w.err;
        EXPECT_EQ(w.corrected, blocks > 1 ? 2 * c.poly->t : c.poly->t);
        EXPECT_TRUE(w.raw == raw);
        // t + 1 flips in the middle block: beyond the standard decode.
        bytes beyond = e.stored;
        const uint64_t mid = blocks / 2;
        const uint64_t mid_len = bch_block_stored_len(mid + 1 == blocks ? e.blob_len - mid * bk : bk, c.poly);
        for (int i = 0; i <= c.poly->t; ++i)
            flip_bit(beyond, 8 * mid * stride + (uint64_t(i) * 37) % (8 * mid_len));
        decode(beyond, e.level_used, e.ecc, e.poly_id, e.sha, e.blob_len, e.crc);
    }
}

// Sectors that cannot be read are zero-filled and reported once, and the
// entry is judged as if those bytes had been zeros.
TEST(EntryCodec, StreamedDecodeReadsAroundUnreadableSectors) {
    const bch_poly* poly = bch_poly_by_id(bch_poly_by_mt[13 - 7][bch_t_slot(32)]);
    ASSERT_NE(poly, nullptr);
    const bytes raw = random_bytes(3u << 20, 77);
    encoded e = encode(raw, 0, bch_request{0, poly});
    ASSERT_EQ(e.rc, 0);
    const entry_fields fields{.level = 0, .ecc = 1, .poly_id = e.poly_id, .crc16 = e.crc,
                              .blob_len = e.blob_len, .sha256 = e.sha.data()};
    // One unreadable sector in the first read piece, one in a later one.
    for (uint64_t sector : {uint64_t(1), uint64_t(300)}) {
        SCOPED_TRACE(sector);
        stored_file file(e.stored);
        const uint64_t off = sector * AIO_PIECE;
        bytes zeroed = e.stored;
        std::fill(zeroed.begin() + long(off - stored_file::at), zeroed.begin() + long(off - stored_file::at + AIO_PIECE), 0);
        aio_set_failing_ranges(file.path.c_str(), {{off, 1}});
        collected got;
        uint64_t len = 0;
        int corrected = -1;
        aio_ranges bad;
        testing::internal::CaptureStderr();
        const int rc = entry_decode_from(file.fd, stored_file::at, e.stored.size(), fields, got.sink(), &len,
                                         &corrected, &bad);
        const std::string err = testing::internal::GetCapturedStderr();
        aio_set_failing_ranges(nullptr, {});
        EXPECT_EQ(bad, (aio_ranges{{off, AIO_PIECE}}));
        uint8_t* mem = nullptr;
        uint64_t mem_len = 0;
        int mem_corrected = -1;
        testing::internal::CaptureStderr();
        const int want = entry_decode(zeroed.data(), zeroed.size(), fields, &mem, &mem_len, &mem_corrected);
        const std::string want_err = testing::internal::GetCapturedStderr();
        std::free(mem);
        EXPECT_EQ(rc, want);
        EXPECT_EQ(corrected, mem_corrected);
        EXPECT_EQ(err, want_err);
    }
}

// A long entry is read and decoded ahead, and its data hashed (and, when
// decompressed, passed on) on threads of their own when more than one
// worker is allowed: result, size, corrected count, every sink call and the
// unreadable ranges are those of one thread, for clean entries, damage
// within and beyond t, an unreadable sector, a sink that fails part way and
// a slow one.
TEST(EntryCodec, StreamedDecodeAheadGivesWhatOneThreadGives) {
    const bch_poly* small = bch_poly_by_id(bch_poly_by_mt[13 - 7][bch_t_slot(8)]);
    const bch_poly* large = bch_poly_by_id(bch_poly_by_mt[22 - 7][bch_t_slot(4)]);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    struct {
        int level;
        const bch_poly* poly;
    } codes[] = {{0, small}, {0, large}, {0, nullptr}, {1, small}};
    enum damage { clean, within_t, beyond_t, unreadable, sink_fails, slow_sink };
    // A sink that records every call and can refuse the n-th write, or take
    // its time with every call (so that the pieces read or decompressed
    // ahead fill every slot there is, and wait for it).
    struct recording {
        bytes data;
        std::vector<size_t> calls;
        size_t fail_at = SIZE_MAX;
        bool slow = false;
        entry_sink sink() {
            entry_sink s;
            s.ctx = this;
            s.write = [](void* c, const uint8_t* p, size_t n) {
                auto* self = static_cast<recording*>(c);
                self->calls.push_back(n);
                if (self->slow) usleep(2000);
                if (self->calls.size() == self->fail_at) return false;
                self->data.insert(self->data.end(), p, p + n);
                return true;
            };
            return s;
        }
    };
    struct outcome {
        int rc = 0;
        uint64_t len = 0;
        int corrected = -1;
        aio_ranges bad;
        bytes data;
        std::vector<size_t> calls;
    };
    for (const auto& c : codes) {
        // Mostly noise, so that a compressed blob too spans a dozen read
        // steps, and some text, so that compressing it pays and it stays
        // compressed.
        bytes raw = random_bytes(size_t(12) << 20, 90 + uint32_t(c.level));
        const bytes text = compressible(size_t(2) << 20, 7);
        raw.insert(raw.end(), text.begin(), text.end());
        encoded e = encode_one_member(raw, c.level, bch_request{0, c.poly});
        ASSERT_EQ(e.rc, 0);
        ASSERT_EQ(e.level_used, c.level);
        ASSERT_GE(e.stored.size(), size_t(12) << 20);
        const entry_fields fields{.level = e.level_used, .ecc = e.ecc, .poly_id = e.poly_id, .crc16 = e.crc,
                                  .blob_len = e.blob_len, .sha256 = e.sha.data(),
                                  .max_raw = e.level_used ? raw.size() : UINT64_MAX};
        const uint64_t bk = c.poly ? bch_max_data(c.poly) : 0;
        const uint64_t stride = c.poly ? bch_block_stored_len(bk, c.poly) : 0;
        for (damage dmg : {clean, within_t, beyond_t, unreadable, sink_fails, slow_sink}) {
            if (!c.poly && (dmg == within_t || dmg == beyond_t)) continue;
            SCOPED_TRACE(testing::Message() << "level " << c.level << " code " << (c.poly ? c.poly->id : 0)
                                            << " damage " << int(dmg));
            bytes stored = e.stored;
            const uint64_t blocks = c.poly ? e.blob_len / bk : 0;
            int flipped = 0;
            if (dmg == within_t)  // t flips in a block of every eighth of the entry
                for (uint64_t b = 0; b < blocks; b += blocks / 8)
                    for (int i = 0; i < c.poly->t; ++i, ++flipped)
                        flip_bit(stored, 8 * b * stride + uint64_t(i) * 11);
            if (dmg == beyond_t)  // t + 1 flips in a block past the middle
                for (int i = 0; i <= c.poly->t; ++i)
                    flip_bit(stored, 8 * (blocks * 5 / 8) * stride + uint64_t(i) * 37);
            stored_file file(stored);
            // One sector in the fourth MiB, where a later read step starts.
            const uint64_t sector = ((stored_file::at + (3u << 20)) / AIO_PIECE) * AIO_PIECE;
            auto run = [&](int threads) {
                ulvar_set_threads(threads);
                if (dmg == unreadable) aio_set_failing_ranges(file.path.c_str(), {{sector, 1}});
                recording sink;
                if (dmg == sink_fails) sink.fail_at = 5;
                sink.slow = dmg == slow_sink;
                outcome o;
                o.rc = entry_stream_decode(file.fd, stored_file::at, stored.size(), fields, sink.sink(), &o.len,
                                           &o.corrected, &o.bad);
                aio_set_failing_ranges(nullptr, {});
                ulvar_set_threads(0);
                o.data = std::move(sink.data);
                o.calls = std::move(sink.calls);
                return o;
            };
            const outcome one = run(1);
            // What the damage must lead to, so that the comparison below
            // compares runs that went where they were meant to go.
            switch (dmg) {
                case clean:
                case slow_sink:
                case within_t:
                    EXPECT_EQ(one.rc, 0);
                    EXPECT_TRUE(one.data == raw);
                    EXPECT_EQ(one.corrected, flipped);
                    break;
                case beyond_t:
                case sink_fails:
                    EXPECT_EQ(one.rc, ENTRY_STREAM_RECHECK);
                    break;
                case unreadable:  // told from its start, however far the entry got
                    ASSERT_FALSE(one.bad.empty());
                    EXPECT_EQ(one.bad[0].first, sector);
                    break;
            }
            for (int threads : {2, 4}) {
                const outcome many = run(threads);
                EXPECT_EQ(many.rc, one.rc) << threads;
                EXPECT_EQ(many.len, one.len) << threads;
                EXPECT_EQ(many.corrected, one.corrected) << threads;
                EXPECT_EQ(many.bad, one.bad) << threads;
                EXPECT_EQ(many.calls, one.calls) << threads;
                EXPECT_TRUE(many.data == one.data) << threads;
            }
        }
    }
}

// The streamed decoder's extra threads come from the run's thread budget:
// with every thread of it held elsewhere, a compressed entry long enough to
// be decompressed ahead reaches the sink whole, on the calling thread; with
// the budget free, on a thread of its own.
TEST(EntryCodec, StreamedDecodeDrawsItsThreadsFromTheRunsBudget) {
    bytes raw = random_bytes(size_t(12) << 20, 93);
    const bytes text = compressible(size_t(2) << 20, 7);
    raw.insert(raw.end(), text.begin(), text.end());
    encoded e = encode_one_member(raw, 1, bch_request{0, nullptr});
    ASSERT_EQ(e.rc, 0);
    ASSERT_EQ(e.level_used, 1);
    const entry_fields fields{.level = e.level_used, .ecc = e.ecc, .poly_id = e.poly_id, .crc16 = e.crc,
                              .blob_len = e.blob_len, .sha256 = e.sha.data(), .max_raw = raw.size()};
    stored_file file(e.stored);
    struct by_thread {
        bytes data;
        bool elsewhere = false;  // a write came from another thread than the caller's
        std::thread::id caller = std::this_thread::get_id();
    };
    auto decode = [&](by_thread& got) {
        entry_sink s;
        s.ctx = &got;
        s.write = [](void* c, const uint8_t* p, size_t n) {
            auto* self = static_cast<by_thread*>(c);
            if (std::this_thread::get_id() != self->caller) self->elsewhere = true;
            self->data.insert(self->data.end(), p, p + n);
            return true;
        };
        uint64_t len = 0;
        int corrected = 0;
        return entry_stream_decode(file.fd, stored_file::at, e.stored.size(), fields, s, &len, &corrected,
                                   nullptr);
    };
    const int prev = ulvar_threads();
    ulvar_set_threads(4);
    {
        ulvar_thread_claim held(3);
        ASSERT_EQ(held.count(), 3);
        by_thread got;
        EXPECT_EQ(decode(got), 0);
        EXPECT_TRUE(got.data == raw);
        EXPECT_FALSE(got.elsewhere) << "a thread was started beyond the run's budget";
    }
    {
        by_thread got;
        EXPECT_EQ(decode(got), 0);
        EXPECT_TRUE(got.data == raw);
        EXPECT_TRUE(got.elsewhere) << "the budget was free, and the decompressed data was not handed off";
    }
    ulvar_set_threads(prev);
}

// The read-ahead hands out exactly the bytes a direct read gives, or
// declines (the caller then reads directly): never other bytes, and never
// bytes of a piece that met an unreadable sector.
TEST(ReadAhead, ServesWhatADirectReadGivesOrDeclines) {
    constexpr uint64_t P = aio_readahead::PIECE;
    const bytes content = random_bytes(size_t(2 * P + 5000), 41);
    stored_file file(content);  // the content from offset stored_file::at
    const uint64_t end = stored_file::at + content.size();
    struct request {
        uint64_t off, len;
        bool served;  // on a clean file
    };
    // In order, as a walk asks: small requests inside the first piece, one
    // across its end (starts the next piece there), one of a whole piece,
    // one larger than a piece, the last bytes, and past the end.
    const std::vector<request> walk = {
        {0, 16, true},           {16, 80, true},          {96, 0, true},
        {5000, 300, true},       {P - 100, 200, true},    {P + 50, 4000, true},
        {P + 100, P, true},      {2 * P, P + 1, false},   {end - 300, 300, true},
        {end - 10, 20, false},   {end + 5, 1, false},
    };
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "one unreadable sector at 5100" : "clean");
        if (failing) aio_set_failing_ranges(file.path.c_str(), {{5100, 1}});
        aio_readahead ahead(file.fd);
        for (const request& r : walk) {
            SCOPED_TRACE(r.off);
            bytes got(size_t(r.len) + 1, 0xEE), direct(size_t(r.len) + 1, 0xEE);
            const bool served = ahead.copy(r.off, got.data(), r.len);
            // The first piece holds the unreadable sector: nothing that
            // starts in it is served, what lies beyond it is.
            const bool in_bad_piece = failing && r.len && r.off < P;
            EXPECT_EQ(served, r.served && !in_bad_piece);
            if (!served) continue;
            ASSERT_EQ(pread(file.fd, direct.data(), r.len, off_t(r.off)), ssize_t(r.len));
            EXPECT_TRUE(got == direct);  // the byte after the request untouched too
        }
        // The clean walk is served from few large reads: one per piece
        // started, not one per request.
        if (!failing) {
            EXPECT_EQ(ahead.fills(), 6u);
        }
        aio_set_failing_ranges(nullptr, {});
    }
}

// Views stay valid while held, whatever is read after them: a piece that is
// still held is never filled again.
TEST(ReadAhead, HeldViewsKeepTheirBytesAcrossLaterPieces) {
    constexpr uint64_t P = aio_readahead::PIECE;
    const bytes content = random_bytes(size_t(5 * P), 42);
    stored_file file(content);
    aio_readahead ahead(file.fd);
    struct held {
        uint64_t off, len;
        const uint8_t* p;
        std::shared_ptr<const void> hold;
    };
    std::vector<held> views;
    // Requests of 70,001 bytes from the start: several per piece, some
    // across a piece's end; every third one is let go at once.
    for (uint64_t off = stored_file::at, i = 0; off + 70001 <= stored_file::at + content.size(); off += 70001, ++i) {
        held v{off, 70001, nullptr, nullptr};
        v.p = ahead.view(off, v.len, &v.hold);
        ASSERT_NE(v.p, nullptr) << off;
        if (i % 3 != 2) views.push_back(std::move(v));
    }
    for (const held& v : views)
        EXPECT_EQ(std::memcmp(v.p, content.data() + (v.off - stored_file::at), size_t(v.len)), 0) << v.off;
    std::shared_ptr<const void> none;
    EXPECT_EQ(ahead.view(stored_file::at, 0, &none), nullptr);
}
