// SPDX-License-Identifier: BSD-2-Clause
// The reading walk shared by -t, -d, -r and the views: every entry handed
// out with where its header and stored data lie, the same from a file with
// and without the read-ahead, from a file walked by its index and from a
// pipe; sizes the file cannot hold refused before any data; unreadable
// stretches handed back, not printed.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/reading_walk.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "bch/bch.h"
#include "core/archive_io.h"
#include "tests/fixtures/archive_fixture.h"
#include "tests/fixtures/helpers.h"
#include "tests/fixtures/index_craft.h"

namespace {

// What the walk handed out for one entry, and the stored bytes it read.
struct seen_entry {
    int result = 0;
    std::string path;
    uint64_t entry_at = 0, data_at = 0;
    index_check found = INDEX_HEADER_OK;
    bool has_record = false;
    std::string stored;
    aio_ranges bad;
};

struct walk_outcome {
    std::vector<seen_entry> entries;
    int last = 0;  // the result that ended the walk
    uint64_t walked = 0;
    bool indexed = false, damaged = false;
};

// Walks f to its end, reading every entry's stored bytes (through the view
// where the read-ahead offers one).
walk_outcome walk_all(FILE* f, uint64_t file_size, bool read_ahead, const char* name = "t.ulvar") {
    walk_outcome out;
    // Past the global header, as open_archive leaves the stream.
    char global[16];
    if (std::fread(global, 1, sizeof global, f) != sizeof global) return out;
    reading_walk w;
    reading_walk_start(&w, f, name, file_size, read_ahead);
    out.indexed = w.walk.indexed;
    for (;;) {
        reading_walk_entry e;
        const int r = reading_walk_next(&w, &e);
        if (r != READING_WALK_ENTRY) {
            out.last = r;
            if (r == READING_WALK_OVERSIZED) {
                seen_entry s;
                s.result = r;
                s.path = e.h.path;
                out.entries.push_back(s);
            }
            break;
        }
        seen_entry s;
        s.path = e.h.path;
        s.entry_at = e.entry_at;
        s.data_at = e.data_at;
        s.found = e.found;
        s.has_record = e.record != nullptr;
        std::shared_ptr<const void> hold;
        if (const uint8_t* v = reading_walk_view(&w, e, 64u << 10, &hold)) {
            s.stored.assign(reinterpret_cast<const char*>(v), e.h.stored_size);
        } else {
            std::unique_ptr<uint8_t, bch_free_deleter> data;
            s.result = reading_walk_read(&w, e, &data, &s.bad);
            if (s.result == 0) s.stored.assign(reinterpret_cast<const char*>(data.get()), e.h.stored_size);
        }
        out.entries.push_back(s);
        if (s.result != 0) break;
    }
    out.walked = w.walked;
    out.damaged = reading_walk_damaged(&w);
    return out;
}

std::vector<fixture::raw_entry> sample() {
    return {fixture::dir_entry("d/"),
            fixture::plain_file("d/a.txt", "alpha alpha alpha\n"),
            fixture::coded_file("d/b.txt", fixture::text(3000), 6, 8),
            fixture::plain_file("d/empty", ""),
            fixture::coded_file("d/n.bin", fixture::noise(20000, 3), 0, 4)};
}

// The bytes in a file of a scratch directory, open for reading from the
// start.
struct temp_archive {
    ulvar_test::scratch_dir dir{"ulvar-rwalk"};
    std::string path;
    ulvar_test::file_ptr file;
    FILE* f = nullptr;
    explicit temp_archive(const std::string& bytes) : path(dir / "t.ulvar") {
        if (!dir.path.empty() && fixture::save(path, bytes)) file.reset(std::fopen(path.c_str(), "rb"));
        f = file.get();
    }
};

// The bytes behind a pipe (small enough for its buffer), the writing end
// closed.
FILE* as_pipe(const std::string& bytes) {
    int p[2];
    if (pipe(p) != 0) return nullptr;
    const bool ok = write(p[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(p[1]);
    if (!ok) {
        close(p[0]);
        return nullptr;
    }
    return fdopen(p[0], "rb");
}

void expect_entries_as_laid_out(const walk_outcome& got, const std::string& bytes, const char* what) {
    SCOPED_TRACE(what);
    const fixture::raw_archive a = fixture::parse_archive(bytes);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(got.last, READING_WALK_END);
    ASSERT_EQ(got.entries.size(), a.entries.size());
    for (size_t i = 0; i < a.entries.size(); ++i) {
        SCOPED_TRACE(a.entries[i].path);
        const seen_entry& s = got.entries[i];
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.path, a.entries[i].path);
        EXPECT_EQ(s.entry_at, a.entries[i].offset);
        EXPECT_EQ(s.data_at, a.entries[i].offset + 80 + a.entries[i].path.size());
        EXPECT_EQ(s.stored, a.entries[i].stored);
        EXPECT_EQ(s.found, INDEX_HEADER_OK);
        EXPECT_TRUE(s.bad.empty());
    }
    // Everything before the end marker was walked.
    const size_t plain_len = bytes.size() - 2 - a.trailer.size();
    EXPECT_EQ(got.walked, plain_len);
    EXPECT_FALSE(got.damaged);
}

}  // namespace

// The same entries, in the same places, whichever way the archive is read.
TEST(ReadingWalk, EveryWayOfReadingHandsOutTheEntriesAsLaidOut) {
    const std::string plain = fixture::archive_bytes(sample());
    const std::string indexed = index_craft::with_index(plain, index_craft::collect(plain));
    ASSERT_GT(indexed.size(), plain.size());
    struct way {
        const char* what;
        const std::string* bytes;
        bool read_ahead;
        bool expect_index;
    } ways[] = {
        {"headers, read-ahead", &plain, true, false},
        {"headers, no read-ahead", &plain, false, false},
        {"index, read-ahead", &indexed, true, true},
        {"index, no read-ahead", &indexed, false, true},
    };
    for (const way& w : ways) {
        temp_archive t(*w.bytes);
        ASSERT_NE(t.f, nullptr);
        const walk_outcome got = walk_all(t.f, w.bytes->size(), w.read_ahead);
        EXPECT_EQ(got.indexed, w.expect_index) << w.what;
        expect_entries_as_laid_out(got, *w.bytes, w.what);
    }
    FILE* p = as_pipe(plain);
    ASSERT_NE(p, nullptr);
    expect_entries_as_laid_out(walk_all(p, ULVAR_SIZE_UNKNOWN, true), plain, "pipe");
    std::fclose(p);
}

// A header rebuilt from the index says so, carries its record (for a lost
// SHA-256), and its data is still found where it lies.
TEST(ReadingWalk, AHeaderRestoredFromTheIndexSaysSoAndKeepsItsData) {
    const std::string plain = fixture::archive_bytes(sample());
    std::string bytes = index_craft::with_index(plain, index_craft::collect(plain));
    const fixture::raw_archive a = fixture::parse_archive(bytes);
    ASSERT_TRUE(a.ok);
    const fixture::raw_entry& victim = a.entries[2];
    bytes[victim.offset + 80] ^= 0x01;  // its path: 'd' turns 'e'
    for (const bool ahead : {true, false}) {
        temp_archive t(bytes);
        ASSERT_NE(t.f, nullptr);
        testing::internal::CaptureStderr();
        const walk_outcome got = walk_all(t.f, bytes.size(), ahead);
        const std::string told = testing::internal::GetCapturedStderr();
        ASSERT_EQ(got.last, READING_WALK_END);
        ASSERT_EQ(got.entries.size(), a.entries.size());
        const seen_entry& s = got.entries[2];
        EXPECT_EQ(s.path, victim.path);
        EXPECT_NE(s.found, INDEX_HEADER_OK);
        EXPECT_TRUE(s.has_record);
        EXPECT_EQ(s.data_at, victim.offset + 80 + victim.path.size());
        EXPECT_EQ(s.stored, victim.stored);
        EXPECT_EQ(got.entries[1].found, INDEX_HEADER_OK);
        EXPECT_TRUE(got.damaged);
        // The one line entry_walk always gave, naming the entry.
        EXPECT_NE(told.find(victim.path), std::string::npos) << told;
    }
}

// A stored size the file cannot hold (as big as the caller knows the file
// to be: it may have shrunk since it was opened) stops the walk at that
// entry, before any of its data is touched; from a pipe, which tells no
// size, the read fails when the stream ends instead of allocating what the
// header claims.
TEST(ReadingWalk, AStoredSizeBeyondTheFileIsRefusedBeforeItsData) {
    std::vector<fixture::raw_entry> entries = sample();
    const std::string bytes = fixture::archive_bytes(entries);
    const fixture::raw_archive a = fixture::parse_archive(bytes);
    ASSERT_TRUE(a.ok);
    const fixture::raw_entry& last = a.entries.back();
    const uint64_t short_size = last.offset + 80 + last.path.size() + last.stored_size - 1;
    for (const bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "read-ahead" : "no read-ahead");
        temp_archive t(bytes);
        ASSERT_NE(t.f, nullptr);
        const walk_outcome got = walk_all(t.f, short_size, ahead);
        EXPECT_EQ(got.last, READING_WALK_OVERSIZED);
        ASSERT_EQ(got.entries.size(), a.entries.size());
        EXPECT_EQ(got.entries[3].stored, a.entries[3].stored);
        EXPECT_EQ(got.entries.back().path, last.path);
        EXPECT_EQ(got.entries.back().result, READING_WALK_OVERSIZED);
    }
    entries[3].stored_size = uint64_t(1) << 40;
    FILE* p = as_pipe(fixture::archive_bytes(entries));
    ASSERT_NE(p, nullptr);
    const walk_outcome got = walk_all(p, ULVAR_SIZE_UNKNOWN, true);
    std::fclose(p);
    ASSERT_EQ(got.entries.size(), 4u);
    EXPECT_EQ(got.entries[2].stored, a.entries[2].stored);
    EXPECT_EQ(got.entries[3].result, -1);
}

// A stretch the media refuses comes back zero-filled with its range, for
// the caller to tell in its order: the walk itself prints nothing.
TEST(ReadingWalk, UnreadableStretchesAreHandedBackNotPrinted) {
    const std::string bytes = fixture::archive_bytes(sample());
    const fixture::raw_archive a = fixture::parse_archive(bytes);
    ASSERT_TRUE(a.ok);
    const fixture::raw_entry& victim = a.entries[4];
    const uint64_t data_at = victim.offset + 80 + victim.path.size();
    const uint64_t bad_at = data_at + 9000;
    for (const bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "read-ahead" : "no read-ahead");
        temp_archive t(bytes);
        ASSERT_NE(t.f, nullptr);
        aio_set_failing_ranges(t.path.c_str(), {{bad_at, 1}});
        testing::internal::CaptureStderr();
        const walk_outcome got = walk_all(t.f, bytes.size(), ahead, t.path.c_str());
        const std::string told = testing::internal::GetCapturedStderr();
        aio_set_failing_ranges(nullptr, {});
        EXPECT_EQ(told, "");
        ASSERT_EQ(got.last, READING_WALK_END);
        ASSERT_EQ(got.entries.size(), a.entries.size());
        const seen_entry& s = got.entries[4];
        ASSERT_EQ(s.bad.size(), 1u);
        const auto [off, len] = s.bad[0];
        EXPECT_LE(off, bad_at);
        EXPECT_GT(off + len, bad_at);
        EXPECT_EQ(off % AIO_PIECE, 0u);
        ASSERT_EQ(s.stored.size(), victim.stored.size());
        for (uint64_t i = 0; i < s.stored.size(); ++i) {
            const uint64_t at = data_at + i;
            if (at >= off && at < off + len)
                ASSERT_EQ(s.stored[i], '\0') << at;
            else
                ASSERT_EQ(s.stored[i], victim.stored[i]) << at;
        }
        // The entries before it were read whole.
        EXPECT_TRUE(got.entries[2].bad.empty());
        EXPECT_EQ(got.entries[2].stored, a.entries[2].stored);
    }
}
