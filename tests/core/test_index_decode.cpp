// SPDX-License-Identifier: BSD-2-Clause
// The index decoder against records that ask for more than the file holds:
// every record's place is checked before its path is expanded, so a few
// kilobytes of front-coded records cannot make it allocate gigabytes.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "core/entry_index.h"
#include "core/format.h"
#include "tests/fixtures/index_craft.h"

namespace {

long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// 20,000 paths of 64 KiB (1.3 GB expanded) in an index section of 7.5 KB,
// decoded for files of several sizes: refused at the first record that does
// not fit, with the paths never expanded; the peak memory of the process
// grows by far less than one path per record would take.
TEST(IndexDecode, PathBombIsRefusedBeforeItsPathsAreExpanded) {
    const std::vector<uint8_t> records = index_craft::path_bomb_records(20000, 7000);
    const std::vector<uint8_t> section = index_section_wrap(records, 20000);
    ASSERT_FALSE(section.empty());
    struct {
        uint64_t file_size;
        const char* why;
    } cases[] = {
        {10000, "the index header is inconsistent"},  // the records alone exceed the file
        {1u << 20, "its entry count is wrong"},        // 20,000 headers do not fit
        {4u << 20, "record 64 lies outside the file"},  // 63 paths of 64 KiB do
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_size);
        const long before = max_rss_kib();
        archive_index idx;
        int corrected = -1;
        std::string why;
        EXPECT_EQ(index_section_decode(section, c.file_size, &idx, &corrected, &why), -1);
        EXPECT_EQ(why, c.why);
        EXPECT_TRUE(idx.records.empty());
        EXPECT_LT(max_rss_kib() - before, 64l << 10) << "KiB of peak memory";
    }
}

// The honest case of the same records: a file big enough for every record
// decodes them all, paths and places as the columns say.
TEST(IndexDecode, FrontCodedPathsDecodeWhenTheFileHoldsThem) {
    const std::vector<uint8_t> records = index_craft::path_bomb_records(3, 0);
    const std::vector<uint8_t> section = index_section_wrap(records, 3);
    archive_index idx;
    int corrected = -1;
    std::string why;
    const uint64_t head = ULVAR_ENTRY_HEADER_LEN + 65535;
    ASSERT_EQ(index_section_decode(section, 16 + 3 * head + 2, &idx, &corrected, &why), 0) << why;
    ASSERT_EQ(idx.records.size(), 3u);
    EXPECT_EQ(corrected, 0);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(idx.records[i].offset, 16 + i * head);
        ASSERT_EQ(idx.records[i].path.size(), 65535u);
        EXPECT_EQ(idx.records[i].path.compare(0, 4, "a/a/"), 0);
    }
    EXPECT_EQ(idx.records[1].path.back(), 'c');
    EXPECT_EQ(idx.records[2].path.back(), 'd');
    EXPECT_EQ(idx.end_marker, 16 + 3 * head);
    // One byte short of the last path: refused, and nothing is kept.
    EXPECT_EQ(index_section_decode(section, 16 + 3 * head + 1, &idx, &corrected, &why), -1);
    EXPECT_TRUE(idx.records.empty());
    // The same records under a section header that counts two: refused,
    // and nothing is kept either.
    const std::vector<uint8_t> miscounted = index_section_wrap(records, 2);
    EXPECT_EQ(index_section_decode(miscounted, 16 + 3 * head + 2, &idx, &corrected, &why), -1);
    EXPECT_EQ(why, "its entry count is wrong");
    EXPECT_TRUE(idx.records.empty());
}

}  // namespace
