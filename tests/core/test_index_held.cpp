// SPDX-License-Identifier: BSD-2-Clause
// A pipe's trailer, held in memory, gives the same index and the same
// words as the file's: index_load_held and index_load take the same steps,
// so an archive read through a pipe is judged as the file would be.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "core/entry_index.h"
#include "core/trailer.h"
#include "tests/fixtures/archive_fixture.h"
#include "tests/fixtures/index_craft.h"

// One sample archive is given an index, then varied into eight files: whole, damaged, cut short,
// lengthened, or without an index or trailer. Each goes through index_load by descriptor and
// through index_load_held as the bytes past the archive body. The file's result is held against
// the table and the held result against the file's, so a difference between the two loaders shows
// even where both refuse.
TEST(IndexHeld, HeldTrailerReadsAsTheFileDoes) {
    const std::string plain = fixture::archive_bytes(index_craft::sample_entries());
    const std::string indexed = index_craft::with_index(plain, index_craft::collect(plain));
    const size_t body = plain.size(), len = indexed.size();
    ASSERT_GT(len, body);
    std::string coded = indexed;  // the index's coded records beyond repair: every
    // stored byte between the header copies (its table entry and footer follow it)
    for (size_t i = body + 48 + 152; i < len - 80 - 76; i++) coded.at(i) ^= 0x55;
    std::string no_index = plain;  // a trailer without an index section
    {
        const std::vector<uint8_t> t = trailer_build(body, {});
        no_index += std::string(t.begin(), t.end());
    }
    struct {
        const char* what;
        std::string file;
        index_state want;
        // Words can come with a loaded index too: a damaged footer or 512 trailing bytes are
        // reported while all the records stay usable.
        const char* why;
        // Tells the two INDEX_NONE cases apart: a trailer without an index section gives false,
        // stray bytes give true. Only the held loader reports it.
        bool no_trailer;
    } cases[] = {
        {"intact", indexed, INDEX_LOADED, "", false},
        {"footer byte", fixture::flip_bit(indexed, (len - 30) * 8), INDEX_LOADED,
         "its footer is damaged", false},
        {"junk after it", indexed + std::string(512, '\0'), INDEX_LOADED,
         "512 bytes follow the trailer", false},
        {"one byte cut", indexed.substr(0, len - 1), INDEX_UNUSABLE, "the trailer is cut short", false},
        {"half cut", indexed.substr(0, body + (len - body) / 2), INDEX_UNUSABLE,
         "the trailer is cut short", false},
        {"index beyond its code", coded, INDEX_UNUSABLE,
         "the index has more damage than its code corrects", false},
        {"no index section", no_index, INDEX_NONE, "", false},
        {"bytes that are no trailer", plain + "stray bytes", INDEX_NONE, "", true},
    };
    const uint64_t end_marker = body - 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = index_craft::as_fd(c.file);
        ASSERT_GE(fd, 0);
        archive_index from_file;
        std::string file_why;
        const index_state file_st = index_load(fd, c.file.size(), end_marker, &from_file, &file_why);
        close(fd);

        // A view into c.file, not a copy. Every case keeps at least body bytes, even the half cut,
        // so the subtraction cannot wrap.
        const std::span<const uint8_t> after(reinterpret_cast<const uint8_t*>(c.file.data()) + body,
                                             c.file.size() - body);
        const trailer_held held{after, body, {}, c.file.size(), c.file.size()};
        archive_index from_held;
        std::string held_why;
        // Starts as the opposite of the expected value, so the check below passes only if
        // index_load_held sets it, on refusals too.
        bool no_trailer = !c.no_trailer;
        const index_state held_st = index_load_held(held, end_marker, &from_held, &held_why, &no_trailer);

        EXPECT_EQ(file_st, c.want);
        EXPECT_EQ(held_st, file_st);
        EXPECT_EQ(held_why, file_why);
        EXPECT_EQ(no_trailer, c.no_trailer);
        EXPECT_EQ(file_why, c.why);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the held
        // one's size.
        ASSERT_EQ(from_held.records.size(), from_file.records.size());
        EXPECT_EQ(from_held.records.size(), c.want == INDEX_LOADED ? 4u : 0u);
        for (size_t i = 0; i < from_held.records.size(); ++i) {
            EXPECT_EQ(from_held.records[i].offset, from_file.records[i].offset);
            EXPECT_EQ(from_held.records[i].path, from_file.records[i].path);
            EXPECT_EQ(from_held.records[i].check, from_file.records[i].check);
        }
        // Compared for refused files as well, where both lists are empty and the loop checks
        // nothing.
        EXPECT_EQ(from_held.end_marker, from_file.end_marker);
    }
}
