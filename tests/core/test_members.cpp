// SPDX-License-Identifier: BSD-2-Clause
// Big entries as several lzip members: where the data is cut, the walk that
// finds the members again from their trailers, and the member by member
// decoder held against the decoding of the blob whole.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bch/bch.h"
#include "core/archive_io.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/entry_members.h"
#include "core/lz.h"
#include "core/pipeline.h"
#include "core/sha256.h"
#include "core/workers.h"
#include "tests/fixtures/helpers.h"

namespace {

using bytes = std::vector<uint8_t>;

// Words drawn at random: compresses about threefold, and quickly at level 1.
bytes words(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> vocab;
    for (int i = 0; i < 3000; i++) {
        std::string w;
        for (size_t l = 2 + rng() % 8; l > 0; --l) w += char('a' + rng() % 16);
        vocab.push_back(w + ' ');
    }
    bytes b;
    b.reserve(n + 16);
    while (b.size() < n) {
        const std::string& w = vocab[rng() % vocab.size()];
        b.insert(b.end(), w.begin(), w.end());
    }
    b.resize(n);
    return b;
}

bytes compress_members(const bytes& raw, int level) {
    uint8_t* out = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(members_compress(raw.data(), raw.size(), level, &out, &len), 0);
    bytes b(out, out + len);
    std::free(out);
    return b;
}

int walk(const bytes& blob, uint64_t max_data, size_t max_members, std::vector<lz_member_span>* spans) {
    auto read = [&](uint64_t at, uint8_t* out, size_t n) {
        if (at > blob.size() || n > blob.size() - at) return false;
        std::memcpy(out, blob.data() + at, n);
        return true;
    };
    return lz_member_walk(blob.size(), read, max_data, max_members, spans);
}

struct thread_guard {
    int saved = ulvar_threads();
    ~thread_guard() { ulvar_set_threads(saved); }
};

constexpr int kLevel = 1;  // members of 2 MiB, the quickest to make

}  // namespace

// The data is cut every members_piece_bytes(level) bytes from its start, a
// member per piece, and nothing else: data of at most one piece is the one
// member of lz_compress_mem, byte for byte; one byte more makes a second
// member; a whole number of pieces makes no empty member.  Whatever the
// cut, the blob is one lzip stream to a reader that decodes it as one.
TEST(Members, DataIsCutAtFixedOffsetsAndReadsBackAsOneStream) {
    const uint64_t M = members_piece_bytes(kLevel);
    ASSERT_EQ(M, 2 * uint64_t(lz_dict_size[kLevel]));
    EXPECT_EQ(members_piece_bytes(0), 0u);
    for (int level = 1; level < 9; level++) EXPECT_LT(members_piece_bytes(level), members_piece_bytes(level + 1));
    const bytes all = words(size_t(2 * M + M / 2), 1);
    // At most a piece, one byte more, and a whole number of pieces (the
    // last case's first two members).
    const uint64_t sizes[] = {0, M, M + 1, 2 * M + M / 2};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const bytes raw(all.begin(), all.begin() + ptrdiff_t(size));
        const bytes blob = compress_members(raw, kLevel);
        const uint64_t want_members = size <= M ? 1 : (size + M - 1) / M;
        if (want_members == 1) {
            uint8_t* one = nullptr;
            uint64_t one_len = 0;
            ASSERT_EQ(lz_compress_mem(raw.data(), raw.size(), kLevel, &one, &one_len), 0);
            EXPECT_TRUE(blob == bytes(one, one + one_len)) << "a small entry's blob changed";
            std::free(one);
        }
        std::vector<lz_member_span> spans;
        ASSERT_EQ(walk(blob, UINT64_MAX, SIZE_MAX, &spans), 0);
        ASSERT_EQ(spans.size(), want_members);
        uint64_t at = 0, data = 0;
        for (size_t j = 0; j < spans.size(); j++) {
            EXPECT_EQ(spans[j].at, at);
            EXPECT_EQ(spans[j].data_len, std::min(M, size - data)) << "member " << j;
            // Each member is a stream of its own, of exactly its piece.
            uint8_t* out = nullptr;
            uint64_t out_len = 0;
            ASSERT_EQ(lz_decompress_mem(blob.data() + at, spans[j].len, &out, &out_len), 0);
            EXPECT_TRUE(bytes(out, out + out_len) == bytes(raw.begin() + ptrdiff_t(data),
                                                           raw.begin() + ptrdiff_t(data + out_len)));
            std::free(out);
            at += spans[j].len;
            data += spans[j].data_len;
        }
        EXPECT_EQ(at, blob.size());
        uint8_t* whole = nullptr;
        uint64_t whole_len = 0;
        ASSERT_EQ(lz_decompress_mem(blob.data(), blob.size(), &whole, &whole_len), 0);
        EXPECT_TRUE(bytes(whole, whole + whole_len) == raw);
        std::free(whole);
    }
}

// The walk takes only a chain of trailers that reaches the blob's start
// through members that begin with an lzip header, within the bounds given;
// anything else is not split (the blob is then decoded as one stream).
TEST(Members, WalkRefusesWhatIsNotAChainOfMembers) {
    const uint64_t M = members_piece_bytes(kLevel);
    const bytes good = compress_members(words(size_t(2 * M + 5000), 2), kLevel);  // 3 members
    std::vector<lz_member_span> spans;
    ASSERT_EQ(walk(good, UINT64_MAX, SIZE_MAX, &spans), 0);
    ASSERT_EQ(spans.size(), 3u);
    const uint64_t total = spans[0].data_len + spans[1].data_len + spans[2].data_len;
    const size_t last_size = good.size() - 8;  // member size field of the last trailer
    struct case_ {
        const char* what;
        bytes blob;
        uint64_t max_data = UINT64_MAX;
        size_t max_members = SIZE_MAX;
    };
    auto with = [&](auto change) {
        bytes b = good;
        change(b);
        return b;
    };
    const std::vector<case_> cases = {
        {"one byte short", bytes(good.begin(), good.end() - 1)},
        {"one byte more", with([](bytes& b) { b.push_back(0); })},
        {"a member size one too long", with([&](bytes& b) { b[last_size] += 1; })},
        {"a member size of zero", with([&](bytes& b) { std::memset(&b[last_size], 0, 8); })},
        {"a member size beyond the blob", with([&](bytes& b) { b[last_size + 7] = 0x40; })},
        {"the first header broken", with([](bytes& b) { b[0] = 'X'; })},
        {"a middle header broken", with([&](bytes& b) { b[spans[1].at + 3] ^= 1; })},
        {"more data than allowed", good, total - 1},
        {"more members than allowed", good, UINT64_MAX, 2},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<lz_member_span> got;
        EXPECT_EQ(walk(c.blob, c.max_data, c.max_members, &got), -1);
    }
    EXPECT_EQ(walk(good, total, 3, &spans), 0) << "the bounds are inclusive";
}

namespace {

// A compressed entry of several members, protected or not, with what
// decoding the blob whole gives: the reference the member decoder is held
// against.
struct member_entry {
    bytes raw, stored;
    entry_fields fields;
    uint16_t crc = 0;
    bytes sha = bytes(32);
    const bch_poly* poly = nullptr;
    uint64_t blob_len = 0;
    member_entry(const bytes& data, const bch_poly* p) : member_entry(data, compress_members(data, kLevel), p) {}
    member_entry(const bytes& data, const bytes& blob, const bch_poly* p) : raw(data), poly(p) {
        blob_len = blob.size();
        crc = crc16_of(blob.data(), blob.size());
        ulvar_sha256(raw.data(), raw.size(), sha.data());
        if (poly) {
            stored.resize(size_t(bch_encoded_len(blob.size(), poly)));
            EXPECT_EQ(bch_encode(blob.data(), blob.size(), poly, stored.data()), stored.size());
        } else {
            stored = blob;
        }
        fields = entry_fields{.level = kLevel, .ecc = poly ? 1 : 0, .poly_id = uint16_t(poly ? poly->id : 0),
                              .crc16 = crc, .blob_len = blob_len, .sha256 = sha.data(),
                              .max_raw = raw.size()};
    }
};

// The stored bytes in a file, at an offset as in an archive.
struct stored_in_file {
    ulvar_test::scratch_dir dir{"ulvar-members"};
    std::string path = (dir / "archive").string();
    int fd = -1;
    static constexpr uint64_t at = 4096 + 17;
    explicit stored_in_file(const bytes& stored) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        const bytes lead(at, 0x5a);
        EXPECT_EQ(write(fd, lead.data(), lead.size()), ssize_t(lead.size()));
        EXPECT_EQ(write(fd, stored.data(), stored.size()), ssize_t(stored.size()));
    }
    ~stored_in_file() { close(fd); }
};

struct outcome {
    int rc = 0;
    uint64_t len = 0;
    int corrected = -1;
    bytes data;
    std::vector<size_t> calls;
    aio_ranges bad;
};

outcome decode_members(const member_entry& e, const bytes& stored, const stored_in_file* file,
                       bool with_bad) {
    outcome o;
    entry_sink sink;
    sink.ctx = &o;
    sink.write = [](void* c, const uint8_t* p, size_t n) {
        auto& self = *static_cast<outcome*>(c);
        self.calls.push_back(n);
        self.data.insert(self.data.end(), p, p + n);
        return true;
    };
    members_source src;
    if (file) {
        src.fd = file->fd;
        src.off = stored_in_file::at;
    } else {
        src.stored = stored.data();
    }
    src.stored_len = stored.size();
    src.bad = with_bad ? &o.bad : nullptr;
    o.rc = members_decode(src, e.fields, sink, &o.len, &o.corrected);
    return o;
}

}  // namespace

// Member by member, from memory or from a file, with any number of threads:
// the data and the size of decoding the blob whole, the bits corrected
// counted once (also in a block shared by two members), the members found
// also when a trailer's stored bytes need correcting, and the unreadable
// ranges once each; a member that cannot be decoded, or a blob whose
// CRC-16 or digest disagrees, fails the decode for the caller's fallbacks.
TEST(Members, DecodeGivesWhatDecodingTheBlobWholeGives) {
    const uint64_t M = members_piece_bytes(kLevel);
    const bytes raw = words(size_t(2 * M + 12345), 3);
    const bytes blob = compress_members(raw, kLevel);
    const bch_poly* small = bch_poly_by_id(bch_poly_by_mt[13 - 7][bch_t_slot(8)]);
    const bch_poly* large = bch_poly_by_id(bch_poly_by_mt[22 - 7][bch_t_slot(4)]);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    enum damage { clean, at_boundary, in_trailer, beyond_t, crc_differs, unreadable };
    thread_guard keep;
    for (const bch_poly* poly : {small, large, static_cast<const bch_poly*>(nullptr)}) {
        const member_entry e(raw, blob, poly);
        std::vector<lz_member_span> spans;
        ASSERT_EQ(walk(blob, UINT64_MAX, SIZE_MAX, &spans), 0);
        ASSERT_EQ(spans.size(), 3u);
        const uint64_t k = poly ? bch_max_data(poly) : 0;
        const uint64_t stride = poly ? bch_block_stored_len(k, poly) : 0;
        for (damage dmg : {clean, at_boundary, in_trailer, beyond_t, crc_differs, unreadable}) {
            if (!poly && (dmg == at_boundary || dmg == in_trailer || dmg == beyond_t)) continue;
            for (bool from_file : {false, true}) {
                if (dmg == unreadable && !from_file) continue;
                SCOPED_TRACE(testing::Message() << "code " << (poly ? poly->id : 0) << " damage " << int(dmg)
                                                << (from_file ? " file" : " memory"));
                bytes stored = e.stored;
                member_entry judged = e;
                int flipped = 0;
                // The block holding the start of the second member holds
                // the end of the first too: t flips in it.
                const uint64_t shared = poly ? spans[1].at / k : 0;
                if (dmg == at_boundary) {
                    ASSERT_NE(spans[1].at % k, 0u);
                    for (int i = 0; i < poly->t; ++i, ++flipped) {
                        const uint64_t bit = 8 * shared * stride + uint64_t(i) * 13;
                        stored[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
                    }
                    // And one in the block holding the second member's end.
                    const uint64_t own = (spans[2].at - 1) / k;
                    stored[size_t(own * stride + 5)] ^= 1;
                    ++flipped;
                }
                // The middle of the second member, in the blob.
                const uint64_t middle = spans[1].at + spans[1].len / 2;
                if (dmg == beyond_t)  // t + 1 flips in a block of the second member
                    for (int i = 0; i <= poly->t; ++i) {
                        const uint64_t bit = 8 * (middle / k) * stride + uint64_t(i) * 37;
                        stored[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
                    }
                if (dmg == in_trailer) {  // the first member's size, as stored, is wrong
                    const uint64_t x = spans[1].at - 8;
                    stored[size_t(x / k * stride + x % k)] ^= 0x01;
                    ++flipped;
                }
                if (dmg == crc_differs) judged.fields.crc16 ^= 0x0100;
                // One sector of the second member's stored bytes.
                const uint64_t middle_at = stored_in_file::at + (poly ? middle / k * stride : middle);
                const uint64_t sector = (middle_at / AIO_PIECE + 1) * AIO_PIECE;
                std::unique_ptr<stored_in_file> file;
                if (from_file) file = std::make_unique<stored_in_file>(stored);
                auto run = [&](int threads) {
                    ulvar_set_threads(threads);
                    if (dmg == unreadable) aio_set_failing_ranges(file->path.c_str(), {{sector, 1}});
                    outcome o = decode_members(judged, stored, file.get(), from_file);
                    aio_set_failing_ranges(nullptr, {});
                    return o;
                };
                const outcome one = run(1);
                switch (dmg) {
                    case clean:
                    case at_boundary:
                    case in_trailer:
                        EXPECT_EQ(one.rc, 0);
                        EXPECT_EQ(one.len, raw.size());
                        EXPECT_TRUE(one.data == raw);
                        EXPECT_EQ(one.corrected, flipped);
                        if (poly) {  // the whole blob's standard decode counts the same
                            bytes blob(size_t(e.blob_len));
                            int32_t whole = 0;
                            ASSERT_EQ(bch_decode(stored.data(), stored.size(), e.blob_len, poly, blob.data(), &whole), 0);
                            EXPECT_EQ(one.corrected, whole);
                        }
                        EXPECT_EQ(one.calls.size(), spans.size()) << "one call per member";
                        break;
                    case beyond_t:
                    case crc_differs:
                        EXPECT_EQ(one.rc, MEMBERS_FAILED);
                        break;
                    case unreadable:  // zeros where the sector was: told once, and refused
                        EXPECT_EQ(one.rc, MEMBERS_FAILED);
                        EXPECT_EQ(one.bad, (aio_ranges{{sector, AIO_PIECE}}));
                        break;
                }
                for (int threads : {2, 8}) {
                    const outcome many = run(threads);
                    EXPECT_EQ(many.rc, one.rc) << threads;
                    EXPECT_EQ(many.len, one.len) << threads;
                    EXPECT_EQ(many.corrected, one.corrected) << threads;
                    EXPECT_EQ(many.calls, one.calls) << threads;
                    EXPECT_EQ(many.bad, one.bad) << threads;
                    EXPECT_TRUE(many.data == one.data) << threads;
                }
            }
        }
    }
}

// A blob of one member, one whose members are not cut at the level's share,
// or one whose trailers do not chain, is left to the one-stream decoder
// untouched.
TEST(Members, WhatIsNotSplitIsLeftToTheWholeDecode) {
    const uint64_t M = members_piece_bytes(kLevel);
    thread_guard keep;
    ulvar_set_threads(4);
    const member_entry one(words(size_t(M / 2), 4), nullptr);
    member_entry broken(words(size_t(M + 99), 5), nullptr);
    // A member size that no longer chains, in the last trailer (lzlib
    // refuses the stream too, for the trailer disagrees with the member).
    broken.stored[broken.stored.size() - 8] ^= 0x01;
    broken.fields.crc16 = crc16_of(broken.stored.data(), broken.stored.size());
    // Members cut elsewhere than at the level's share (here every half
    // share, as another writer might): a sound stream, left whole.
    bytes halves_raw = words(size_t(2 * M), 7), halves_blob;
    for (uint64_t at = 0; at < halves_raw.size(); at += M / 2) {
        uint8_t* m = nullptr;
        uint64_t n = 0;
        ASSERT_EQ(lz_compress_mem(halves_raw.data() + at, M / 2, kLevel, &m, &n), 0);
        halves_blob.insert(halves_blob.end(), m, m + n);
        std::free(m);
    }
    member_entry halves(halves_raw, halves_blob, nullptr);
    halves.fields.max_raw = 8 * M;  // room enough for the four members by the count
    // One member under a header that claims more data than a member's
    // share: the walk finds the one member and leaves it.
    member_entry claims_more = one;
    claims_more.fields.max_raw = 8 * M;
    struct case_ {
        const member_entry* e;
        int whole;  // what entry_decode makes of it
    } cases[] = {{&one, 0}, {&claims_more, 0}, {&halves, 0}, {&broken, -1}};
    for (const case_& c : cases) {
        outcome o = decode_members(*c.e, c.e->stored, nullptr, false);
        EXPECT_EQ(o.rc, MEMBERS_NONE);
        EXPECT_TRUE(o.calls.empty());
        uint8_t* raw = nullptr;
        uint64_t raw_len = 0;
        int corrected = -1;
        EXPECT_EQ(entry_decode(c.e->stored.data(), c.e->stored.size(), c.e->fields, &raw, &raw_len, &corrected),
                  c.whole);
        if (c.whole == 0) {
            EXPECT_TRUE(bytes(raw, raw + raw_len) == c.e->raw);
        }
        std::free(raw);
    }
}

// The member decode's taking thread only hashes and hands on: with a pool,
// the ordered window it runs on leaves every item's work to the pool when
// told to, and still takes them in order.
TEST(Members, TheTakingThreadLeavesTheMembersToThePool) {
    ulvar_workers pool(2);
    ASSERT_TRUE(pool.threaded());
    ulvar_ordered_window win(&pool, 3, 0);
    win.set_taker_helps(false);
    const std::thread::id taker = std::this_thread::get_id();
    std::vector<std::thread::id> worked_on(3);
    std::vector<uint64_t> order;
    bool on_taker = false;
    const uint64_t taken = win.run(
        40, nullptr,
        [&](uint64_t item, size_t slot) {
            usleep(item % 3 == 0 ? 2000 : 100);  // the head is often not done yet
            worked_on[slot] = std::this_thread::get_id();
        },
        [&](uint64_t item, size_t slot) {
            if (worked_on[slot] == taker) on_taker = true;
            order.push_back(item);
            return true;
        });
    EXPECT_EQ(taken, 40u);
    EXPECT_FALSE(on_taker) << "the taking thread worked on an item";
    for (uint64_t i = 0; i < order.size(); i++) EXPECT_EQ(order[i], i);
}

namespace {

// Members seen starting their work, for the seam in the member decode.
struct work_meeting {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> started;
    bool met = false;  // member 1 started while member 0 waited
};
work_meeting* meeting = nullptr;

// Member 0 waits (half a minute at most, so a decode that works its members one
// after the other fails rather than hangs) until member 1 has started:
// only a decode that works two members at once gets past it at once.
void meet_member_one(size_t member) {
    std::unique_lock<std::mutex> lock(meeting->mu);
    meeting->started.push_back(member);
    meeting->cv.notify_all();
    if (member == 0)
        meeting->met = meeting->cv.wait_for(lock, std::chrono::seconds(30), [] {
            return std::find(meeting->started.begin(), meeting->started.end(), 1u) != meeting->started.end();
        });
}

}  // namespace

// The decode queue of -t and -d holds the run's whole budget in its pool,
// and a big entry is decoded on one of its workers: its members must still
// be worked on several threads at once, on the workers the queue lends,
// not one after the other for want of a budget.  Several big entries
// decoded at once on every worker of the lent pool (their members sharing
// it) all finish with their own data.
TEST(Members, ABigEntryInsideAStageSharesTheStagesWorkers) {
    thread_guard keep;
    const uint64_t M = members_piece_bytes(kLevel);
    const member_entry e(words(size_t(3 * M + 999), 11), nullptr);
    ulvar_set_threads(4);
    ulvar_pool_claim stage(4);  // the whole budget, as the decode queue claims it
    ASSERT_NE(stage.get(), nullptr);
    ASSERT_EQ(ulvar_thread_claim(1).count(), 0) << "the budget should be spent";
    {
        work_meeting m;
        meeting = &m;
        members_work_hook = meet_member_one;
        outcome o;
        std::thread::id decoded_on;
        stage.get()->submit([&](int) {
            ulvar_pool_lend lend(stage.get());
            decoded_on = std::this_thread::get_id();
            o = decode_members(e, e.stored, nullptr, false);
        });
        stage.get()->wait(0);
        members_work_hook = nullptr;
        meeting = nullptr;
        EXPECT_EQ(o.rc, 0);
        EXPECT_TRUE(o.data == e.raw);
        EXPECT_TRUE(m.met) << "member 1 did not start while member 0 was worked";
    }
    // Every worker and the submitting thread decode a big entry at once,
    // all sharing the one pool.
    const int n = stage.threads();
    std::vector<outcome> got(static_cast<size_t>(n));
    std::vector<uint64_t> tickets;
    for (int i = 0; i + 1 < n; i++)
        tickets.push_back(stage.get()->submit([&, i](int) {
            ulvar_pool_lend lend(stage.get());
            got[size_t(i)] = decode_members(e, e.stored, nullptr, false);
        }));
    {
        ulvar_pool_lend lend(stage.get());
        got[size_t(n - 1)] = decode_members(e, e.stored, nullptr, false);
    }
    for (uint64_t t : tickets) stage.get()->wait(t);
    for (const outcome& o : got) {
        EXPECT_EQ(o.rc, 0);
        EXPECT_TRUE(o.data == e.raw);
        EXPECT_EQ(o.calls.size(), 4u);
    }
}

// What a big entry's decode holds, whatever its size: the data of at most
// the window's members (a member per thread, half as many and four more;
// one without a pool) and, per thread, a step of about 1 MiB of stored bytes and their
// decoded blocks, not the member's whole stored bytes twice over.  Data
// that does not compress makes the stored bytes as big as the data; the
// decode gives the same bytes in the same calls at every thread count.
TEST(Members, ADecodeHoldsTheWindowsDataAndAStepPerThread) {
    thread_guard keep;
    const uint64_t M = members_piece_bytes(kLevel);
    bytes raw(size_t(3 * M + 4321));
    const uint64_t members = 4;
    std::mt19937 rng(21);
    for (auto& b : raw) b = uint8_t(rng());
    const bch_poly* poly = bch_poly_by_id(bch_poly_by_mt[22 - 7][bch_t_slot(4)]);
    ASSERT_NE(poly, nullptr);
    const member_entry e(raw, poly);
    const stored_in_file file(e.stored);
    const uint64_t stride = bch_block_stored_len(bch_max_data(poly), poly);
    const uint64_t step = 2 * ((uint64_t(1) << 20) + stride);  // stored and decoded
    outcome first;
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        ulvar_set_threads(threads);
        members_held_reset();
        const outcome o = decode_members(e, e.stored, &file, false);
        const uint64_t peak = members_held_peak();
        ASSERT_EQ(o.rc, 0);
        EXPECT_TRUE(o.data == raw);
        const uint64_t window = threads == 1 ? 1 : uint64_t(threads) + uint64_t(threads) / 2 + 4;
        EXPECT_LE(peak, std::min(window, members) * (M + 1) + std::min(uint64_t(threads), members) * step)
            << "held " << peak << " bytes at most at once";
        EXPECT_GE(peak, M) << "a member's data is held, and counted";
        if (threads == 1) first = o;
        EXPECT_EQ(o.calls, first.calls);
    }
}
