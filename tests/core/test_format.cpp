// SPDX-License-Identifier: BSD-2-Clause
// The container format: header layout, readers against crafted and hostile
// bytes, the whole-archive scan, open_archive and the file helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/archive_open.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "tests/fixtures/archive_fixture.h"
#include "tests/fixtures/helpers.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

using fixture::global_header;
using fixture::raw_entry;
using fixture::set_stored;
using fixture::to_bytes;

// The entry most cases start from: a file header with a path, a digest
// whose every byte differs, and no stored data.
raw_entry sample_entry() {
    // Fields not set here keep the fixture's defaults; the round trip test below relies on two of
    // them, mode 0644 and a crc16 of 0xFFFF.
    raw_entry e;
    e.path = "dir/file.txt";
    e.level = 6;
    e.mtime = 1700000000;
    // The largest value is 31 * 7 = 217, so nothing wraps at 256 and no two bytes are equal. A
    // digest that is shifted or partly copied cannot compare equal.
    for (int i = 0; i < 32; ++i) e.sha256[i] = char(i * 7);
    return e;
}

// One entry alone: the 80-byte header, the path and the stored data, with no global header before
// it and no end marker after it.
bytes build_entry(const raw_entry& e) { return to_bytes(fixture::entry_bytes(e)); }
// The 16-byte global header, the entries one after another and the two-byte end marker. The first
// entry therefore starts at offset 16, which the tests below use to reach into its header.
bytes build_archive(const std::vector<raw_entry>& entries) {
    return to_bytes(fixture::archive_bytes(entries));
}
bytes global_header_bytes(uint32_t count, int version = 5) {
    return to_bytes(global_header(count, version));
}

// A stream over the given bytes (a real temporary file, so seeks work).
ulvar_test::file_ptr stream_of(const bytes& b) {
    // A null pointer comes back if the temporary file cannot be made. Otherwise the stream stands
    // at its start, and the file is closed when the returned owner goes.
    ulvar_test::file_ptr f(std::tmpfile());
    if (!f) return f;
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f.get());
    std::rewind(f.get());
    return f;
}

// Flushing and rewinding first makes this work on a stream that has just been written. It leaves
// the position at the end of the file.
bytes contents(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    bytes out;
    // An int, so that EOF stays distinct from a data byte of 0xFF.
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
    return out;
}

// Every field of two records, the path by its text.
void expect_same_header(const entry_header& a, const entry_header& b) {
    EXPECT_STREQ(a.path, b.path);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.poly_id, b.poly_id);
    EXPECT_EQ(a.raw_size, b.raw_size);
    EXPECT_EQ(a.stored_size, b.stored_size);
    EXPECT_EQ(a.blob_size, b.blob_size);
    EXPECT_EQ(std::memcmp(a.sha256, b.sha256, 32), 0);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.crc16, b.crc16);
}

// The header read from a stream of b, and the same bytes parsed as a span:
// the two readers must agree on the result, the record and where the
// entry's stored data starts.  The stream reader's result is returned.
int read_header_from(const bytes& b, entry_header* h) {
    const ulvar_test::file_ptr f = stream_of(b);
    const int r = read_entry_header(f.get(), h);
    // Taken before anything else touches the stream: on success the position is where the stored
    // data starts, and it must equal the count of bytes the span parser reports.
    const long at = std::ftell(f.get());
    entry_header s;
    size_t used = 0;
    const int rs = entry_header_parse(b, &s, &used);
    EXPECT_EQ(rs, r) << "span parser and stream reader disagree";
    if (rs == 0 && r == 0) {
        expect_same_header(s, *h);
        EXPECT_EQ(long(used), at);
    }
    // Only a successful parse leaves a path to free. After a failure or an end marker the path
    // must be null. The record in h follows the same rule, but freeing it is left to the caller.
    if (rs == 0) {
        entry_header_free(&s);
    } else {
        EXPECT_EQ(s.path, nullptr);
    }
    return r;
}

class Format : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        // The messages checked in these tests begin with this name, as in "ulvar: cannot open
        // ...".
        ulvar_set_progname("ulvar");
    }

    // Returns the full path, which the error messages repeat. A file of the same name is
    // overwritten, as the damage test does on each of its trials.
    std::string put_file(const std::string& name, const bytes& b) {
        std::string p = dir_ + "/" + name;
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        return p;
    }

    // scan_archive's result and its one line of standard error.
    int scan(const std::string& path, scan_list* list, std::string* err,
             int* version = nullptr, uint64_t* end = nullptr,
             uint64_t* marker = nullptr, uint32_t* count = nullptr) {
        // The version starts at -1, so a caller can tell a file whose version was never read from
        // one that was refused for its version. The results go through locals because a caller may
        // pass null for those it does not want.
        int v = -1;
        uint32_t c = 0;
        uint64_t e = 0, m = 0;
        testing::internal::CaptureStderr();
        int r = scan_archive(path.c_str(), &v, &c, &e, list, &m);
        *err = testing::internal::GetCapturedStderr();
        if (version) *version = v;
        if (end) *end = e;
        if (marker) *marker = m;
        if (count) *count = c;
        return r;
    }

    // Must stay above dir_: members are initialized in the order they are declared, and dir_ is
    // made from this one's path.
    ulvar_test::scratch_dir scratch_{"ulvar-core-format"};
    std::string dir_ = scratch_.path.string();
};

}  // namespace

TEST(FormatLayout, WriterMatchesTheByteTable) {
    entry_header h{};
    std::string path = "photos/a.jpg";
    h.path = path.data();
    h.level = 9;
    // The id is stored in two halves, with the flag byte between them: the low byte at offset 3,
    // the flags at 4 and the high byte at 5.
    h.poly_id = 0x003a;
    h.flags = ENTRY_FLAG_ECC;
    // The bytes of each size differ from one another, so a wrong byte order or a field written in
    // another's place shows up.
    h.raw_size = 0x1122334455667788ULL;
    h.stored_size = 0x0102030405060708ULL;
    h.blob_size = 0xA0B0C0D0E0F00010ULL;
    for (int i = 0; i < 32; ++i) h.sha256[i] = uint8_t(0xC0 + i);
    h.mode = 04755;
    // A negative time is stored as its 64-bit two's complement, hence the comparison with
    // uint64_t(-2) below.
    h.mtime = -2;
    h.crc16 = 0xBEEF;
    ulvar_test::file_ptr owner(std::tmpfile());
    FILE* f = owner.get();
    ASSERT_EQ(write_entry_header(f, &h), 0);
    bytes b = contents(f);
    owner.reset();
    ASSERT_EQ(b.size(), 80 + path.size());
    EXPECT_EQ(get16le(&b[0]), path.size());
    EXPECT_EQ(b[2], 9);
    EXPECT_EQ(b[3], 0x3a);  // id low byte, flag byte between the halves
    EXPECT_EQ(b[4], 0x04);
    EXPECT_EQ(b[5], 0x00);
    EXPECT_EQ(get64le(&b[6]), h.raw_size);
    EXPECT_EQ(get64le(&b[14]), h.stored_size);
    EXPECT_EQ(get64le(&b[22]), h.blob_size);
    EXPECT_EQ(std::memcmp(&b[30], h.sha256, 32), 0);
    EXPECT_EQ(get32le(&b[62]), 04755u);
    EXPECT_EQ(get64le(&b[66]), uint64_t(-2));
    EXPECT_EQ(get16le(&b[74]), 0xBEEF);
    // The checksum covers bytes 0 to 75, which is the header up to the checksum itself. The path
    // after it is not covered.
    EXPECT_EQ(get32le(&b[76]), crc32_of(b.data(), 76));
    EXPECT_EQ(std::string(b.begin() + 80, b.end()), path);

    owner.reset(std::tmpfile());
    f = owner.get();
    write_global_header(f, 0xDEADBEEF, 5);
    b = contents(f);
    owner.reset();
    EXPECT_EQ(b, global_header_bytes(0xDEADBEEF));
    uint8_t g[16];
    // Filling with a non-zero byte first shows any byte the encoder leaves unset, including those
    // that should be zero.
    std::memset(g, 0xEE, sizeof g);
    global_header_encode(0xDEADBEEF, 5, g);
    EXPECT_EQ(bytes(g, g + 16), global_header_bytes(0xDEADBEEF));
}

// The span parser needs no more bytes than the header and its path, takes
// them from the front of a longer span (an entry's stored data, the next
// entry) and tells how many it used; the fixed part alone is judged
// without a path.
TEST(FormatHeader, SpanParserReadsTheFrontOfLongerBytes) {
    raw_entry e = sample_entry();
    set_stored(e, std::string(9, '\x5A'));
    const bytes entry = build_entry(e);
    bytes two = entry;
    two.insert(two.end(), entry.begin(), entry.end());
    entry_header h;
    size_t used = 0;
    ASSERT_EQ(entry_header_parse(two, &h, &used), 0);
    // 80 bytes of header and 12 of path give 92. The nine stored bytes and the second entry do not
    // count as used.
    EXPECT_EQ(used, 80 + e.path.size());
    EXPECT_STREQ(h.path, e.path.c_str());
    EXPECT_EQ(h.stored_size, 9u);
    entry_header_free(&h);

    // The path length in these 80 bytes still says 12. The fixed parser does not look for the path
    // and accepts them; the full parser needs the path and fails.
    const bytes fixed(entry.begin(), entry.begin() + 80);
    ASSERT_EQ(entry_header_parse_fixed(fixed, &h), 0);
    EXPECT_EQ(h.path, nullptr);
    EXPECT_EQ(h.stored_size, 9u);
    EXPECT_EQ(entry_header_parse(fixed, &h, &used), -1);  // the path is missing
    // A path length of zero is the end marker, so two bytes are enough to decide. One byte or none
    // cannot be told apart from a cut file and is an error.
    EXPECT_EQ(entry_header_parse_fixed(bytes{0, 0}, &h), ULVAR_HEADER_END);
    EXPECT_EQ(entry_header_parse_fixed(bytes{0}, &h), -1);
    EXPECT_EQ(entry_header_parse_fixed(std::span<const uint8_t>(), &h), -1);
}

TEST(FormatHeader, RoundTripAndEndMarker) {
    raw_entry e = sample_entry();
    e.flags = ENTRY_FLAG_ECC;
    e.poly_id = 0x0052;
    e.raw_size = 12345;
    e.blob_size = 999;
    set_stored(e, std::string(7, '\xAB'));
    // One day before 1970.
    e.mtime = -86400;
    bytes b = build_entry(e);
    ulvar_test::file_ptr owner = stream_of(b);
    FILE* f = owner.get();
    entry_header h;
    ASSERT_EQ(read_entry_header(f, &h), 0);
    EXPECT_EQ(std::ftell(f), 80 + long(e.path.size()));  // at the stored data
    owner.reset();
    EXPECT_STREQ(h.path, e.path.c_str());
    EXPECT_EQ(h.level, 6);
    EXPECT_EQ(h.poly_id, 0x0052);
    EXPECT_EQ(h.flags, ENTRY_FLAG_ECC);
    EXPECT_EQ(h.raw_size, 12345u);
    EXPECT_EQ(h.stored_size, 7u);
    EXPECT_EQ(h.blob_size, 999u);
    EXPECT_EQ(h.sha256[31], uint8_t(31 * 7));
    EXPECT_EQ(h.mode, 0644u);
    EXPECT_EQ(h.mtime, -86400);
    EXPECT_EQ(h.crc16, 0xFFFF);

    // Writing the record back gives the same bytes.
    const ulvar_test::file_ptr w_owner(std::tmpfile());
    FILE* w = w_owner.get();
    ASSERT_EQ(write_entry_header(w, &h), 0);
    bytes again = contents(w);
    // Only the header and the path are compared, since the writer does not write the seven stored
    // bytes.
    EXPECT_EQ(again, bytes(b.begin(), b.begin() + 80 + e.path.size()));
    entry_header_free(&h);
    EXPECT_EQ(h.path, nullptr);

    // The end marker is known after two bytes, and what follows it does not matter here. The
    // result is 1, neither success nor error, and no path is allocated.
    EXPECT_EQ(read_header_from({0, 0, 0xEE}, &h), 1);
    EXPECT_EQ(h.path, nullptr);
    EXPECT_EQ(read_header_from({0}, &h), -1);
    // One byte less than the fixed header.
    EXPECT_EQ(read_header_from(bytes(b.begin(), b.begin() + 79), &h), -1);
    EXPECT_EQ(read_header_from(bytes(b.begin(), b.begin() + 81), &h), -1);  // short path
    EXPECT_EQ(h.path, nullptr);
}

TEST(FormatHeader, EveryHeaderBitIsGuardedButPathAndDataAreNot) {
    raw_entry e = sample_entry();
    set_stored(e, std::string(5, '\x11'));
    const bytes good = build_entry(e);
    entry_header h;
    // 640 bits, one flip at a time: bit 13, for example, is mask 1 << 5 in byte 1. The checksum's
    // own four bytes are among them.
    for (size_t bit = 0; bit < 80 * 8; ++bit) {
        bytes b = good;
        b[bit / 8] ^= uint8_t(1u << (bit % 8));
        int r = read_header_from(b, &h);
        // Bits of the path-length field may turn it into the end marker;
        // anything else must be refused.
        ASSERT_NE(r, 0) << "bit " << bit;
        if (r == 0) entry_header_free(&h);
    }
    for (size_t i = 80; i < good.size(); ++i) {
        bytes b = good;
        // Flipping the lowest bit turns '/' into '.' and '.' into '/', so a path may become
        // "dir.file.txt" or "dir/file/txt". None of the changed paths breaks the path rules, and
        // each header is still accepted.
        b[i] ^= 0x01;
        ASSERT_EQ(read_header_from(b, &h), 0) << "byte " << i;
        entry_header_free(&h);
    }
}

TEST(FormatHeader, FieldChecksBehindAValidCrc) {
    // The bytes are built with the bad value already in place, so the checksum agrees with it and
    // only the check of the field can refuse. The highest level is 9. With the code flag set,
    // 0x0052 is accepted while 0 and 0x0053 are not.
    struct {
        uint8_t level;
        uint8_t flags;
        uint16_t poly_id;
        int want;
    } cases[] = {
        {9, 0, 0, 0},
        {10, 0, 0, -1},
        {255, 0, 0, -1},
        {0, ENTRY_FLAG_ECC, 0x0001, 0},
        {0, ENTRY_FLAG_ECC, 0x0052, 0},
        {0, ENTRY_FLAG_ECC, 0x0053, -1},
        {0, ENTRY_FLAG_ECC, 0x0000, -1},
        {0, ENTRY_FLAG_ECC, 0x0101, -1},  // high byte counts
        {0, 0, 0x0053, 0},                // id unchecked without the flag
        {0, ENTRY_FLAG_DIR, 0xFFFF, 0},
    };
    for (const auto& c : cases) {
        raw_entry e = sample_entry();
        e.level = c.level;
        e.flags = c.flags;
        e.poly_id = c.poly_id;
        entry_header h;
        int r = read_header_from(build_entry(e), &h);
        EXPECT_EQ(r, c.want) << "level " << int(c.level) << " flags "
                             << int(c.flags) << " id " << c.poly_id;
        EXPECT_EQ(r == 0, h.path != nullptr);
        if (r == 0) {
            // The record holds the id the two bytes hold, and encodes back
            // into those bytes.
            EXPECT_EQ(h.poly_id, c.poly_id);
            uint8_t again[ULVAR_ENTRY_HEADER_LEN];
            // The encoder gets the path length as an argument and writes only the fixed 80 bytes,
            // so the two halves of the id can be compared without a stream.
            entry_header_encode(&h, uint16_t(e.path.size()), again);
            EXPECT_EQ(again[ULVAR_EH_POLY_LO], uint8_t(c.poly_id & 0xFF));
            EXPECT_EQ(again[ULVAR_EH_POLY_HI], uint8_t(c.poly_id >> 8));
            entry_header_free(&h);
        }
    }
}

TEST(FormatHeader, PathRules) {
    // What is refused is a leading slash, or two dots standing as a whole component at the start,
    // in the middle or at the end. Dots that are part of a longer name, single dots, doubled
    // slashes and a trailing slash pass.
    struct {
        const char* path;
        int want;
    } cases[] = {
        {"/etc/x", -1}, {"..", -1},    {"../x", -1},   {"a/../b", -1},
        {"a/..", -1},   {"/", -1},     {"../", -1},    {"a/../", -1},
        {"a/..b", 0},   {"..a", 0},    {"a/b..", 0},   {"a/./b", 0},
        {"a//b", 0},    {".hidden", 0}, {"photos/", 0}, {".", 0},
        {"...", 0},
    };
    for (const auto& c : cases) {
        raw_entry e = sample_entry();
        e.path = c.path;
        entry_header h;
        int r = read_header_from(build_entry(e), &h);
        EXPECT_EQ(r, c.want) << c.path;
        if (r == 0) {
            EXPECT_STREQ(h.path, c.path);
            entry_header_free(&h);
        }
    }
    // A zero byte inside the stored path would make the name used on disk
    // (the string up to the zero: "..", "a/..") differ from the bytes the
    // rules were checked on.
    for (std::string path : {std::string("..\0x", 4), std::string("a/..\0/b", 7),
                             std::string("ok\0", 3)}) {
        // The strings above are made with explicit lengths to keep their zero bytes. "ok\0" would
        // be cut to a harmless name and is still refused, so the rule is about the zero byte
        // itself and not about what precedes it.
        raw_entry e = sample_entry();
        e.path = path;
        entry_header h;
        EXPECT_EQ(read_header_from(build_entry(e), &h), -1) << path.size();
    }
}

TEST(FormatHeader, LongestPathAndOneMore) {
    // The largest length the 16-bit field can hold. At 65536 the low 16 bits would be zero, the
    // same as the end marker.
    std::string longest(65535, 'p');
    entry_header h{};
    h.path = longest.data();
    ulvar_test::file_ptr owner(std::tmpfile());
    FILE* f = owner.get();
    ASSERT_EQ(write_entry_header(f, &h), 0);
    std::rewind(f);
    entry_header back;
    ASSERT_EQ(read_entry_header(f, &back), 0);
    EXPECT_EQ(std::strlen(back.path), 65535u);
    entry_header_free(&back);
    owner.reset();

    // Too long for the 16-bit field, or empty (which would read back as the
    // end marker): refused, nothing written.
    std::string too_long(65536, 'p');
    std::string empty;
    for (char* p : {too_long.data(), empty.data(), static_cast<char*>(nullptr)}) {
        h.path = p;
        f = std::tmpfile();
        EXPECT_EQ(write_entry_header(f, &h), -1);
        // The position is still 0, so the check comes before the first byte is written and a
        // refusal leaves no half header in an archive.
        EXPECT_EQ(std::ftell(f), 0);
        std::fclose(f);
    }
}

TEST(FormatGlobal, Readers) {
    const bytes whole = global_header_bytes(7);
    // Three outcomes: 0 for version 5, -2 for the right magic with another version, and -1 for a
    // short header or wrong magic. The version is reported for the first two. The count is set
    // only on success, and otherwise keeps the 99 it had before the call.
    struct {
        bytes data;
        int want;
        int version;  // -1: must stay untouched
        uint32_t count;
    } cases[] = {
        {global_header_bytes(7), 0, 5, 7},
        {global_header_bytes(7, 4), -2, 4, 99},
        {global_header_bytes(7, 6), -2, 6, 99},
        {bytes(whole.begin(), whole.begin() + 15), -1, -1, 99},
        {{'U', 'L', 'V', 'X', 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, -1, 99},
        {{}, -1, -1, 99},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const ulvar_test::file_ptr owner = stream_of(c.data);
        FILE* f = owner.get();
        int version = -1;
        uint32_t count = 99;
        EXPECT_EQ(read_global_header_full(f, &version, &count), c.want) << i;
        EXPECT_EQ(version, c.version) << i;
        EXPECT_EQ(count, c.count) << i;
        std::rewind(f);
        // The three readers are run on the same bytes and must agree. The outputs are reset in
        // between, so a value left by one reader cannot pass for the result of the next.
        count = 99;
        EXPECT_EQ(read_global_header(f, &count), c.want) << i;
        EXPECT_EQ(count, c.count) << i;
        version = -1;
        count = 99;
        EXPECT_EQ(global_header_decode(c.data, &version, &count), c.want) << i;
        EXPECT_EQ(version, c.version) << i;
        EXPECT_EQ(count, c.count) << i;
    }
}

TEST_F(Format, ScanEmptyArchive) {
    bytes a = build_archive({});
    ASSERT_EQ(a.size(), 18u);
    std::string p = put_file("empty.ulvar", a);
    scan_list l{};
    std::string err;
    int version = 0;
    uint64_t end = 0, marker = 0;
    uint32_t count = 77;
    ASSERT_EQ(scan(p, &l, &err, &version, &end, &marker, &count), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(version, 5);
    // end is the offset after the marker and marker the offset where it starts. In an empty
    // archive that is directly after the global header: 16 and 16 + 2.
    EXPECT_EQ(end, 18u);
    EXPECT_EQ(marker, 16u);
    EXPECT_EQ(count, 0u);
    scan_list_free(&l);
}

TEST_F(Format, ScanManyEntriesOffsetsAndSizes) {
    std::vector<raw_entry> entries;
    for (int i = 0; i < 65; ++i) {
        raw_entry e = sample_entry();
        // Assigning a char makes a one-letter string, which the number then extends: i = 5 gives
        // "d5/" and i = 6 gives "f6".
        e.path = (i % 5 == 0) ? 'd' : 'f';
        e.path += std::to_string(i);
        if (i % 5 == 0) e.path += '/';
        e.flags = (i % 5 == 0) ? ENTRY_FLAG_DIR : 0;
        // Directories get stored bytes too, 15 of them for i = 5, so the scan has to skip by the
        // stored size whatever the flag says. Entry 0 has none.
        set_stored(e, std::string(size_t(i * 3), char(i)));
        entries.push_back(e);
    }
    bytes a = build_archive(entries);
    std::string p = put_file("many.ulvar", a);
    scan_list l{};
    std::string err;
    uint64_t end = 0, marker = 0;
    uint32_t count = 0;
    ASSERT_EQ(scan(p, &l, &err, nullptr, &end, &marker, &count), 0) << err;
    ASSERT_EQ(l.count, 65u);
    EXPECT_GE(l.capacity, 65u);
    EXPECT_EQ(count, 65u);
    EXPECT_EQ(end, a.size());
    EXPECT_EQ(marker, a.size() - 2);
    // The expected offset is the running sum of the sizes: "d0/" takes 80 + 3 + 0 = 83 bytes and
    // "f1" takes 80 + 2 + 3 = 85, so the first three entries start at 16, 99 and 184.
    uint64_t off = 16;
    for (size_t i = 0; i < l.count; ++i) {
        const scan_entry& s = l.items[i];
        EXPECT_EQ(s.path, entries[i].path);
        EXPECT_EQ(s.offset, off) << i;
        EXPECT_EQ(s.size, 80 + entries[i].path.size() + entries[i].stored.size()) << i;
        EXPECT_EQ(s.is_dir, i % 5 == 0 ? 1 : 0);
        // The bytes at offset..offset+size are exactly the entry.
        EXPECT_EQ(bytes(a.begin() + long(s.offset), a.begin() + long(s.offset + s.size)),
                  build_entry(entries[i]));
        off += s.size;
    }
    // No gap is allowed between the last entry and the end marker.
    EXPECT_EQ(off, marker);
    scan_list_free(&l);
    EXPECT_EQ(l.items, nullptr);
    EXPECT_EQ(l.count, 0u);
}

TEST_F(Format, ScanRefusals) {
    raw_entry e = sample_entry();
    set_stored(e, std::string(100, '\x42'));
    const bytes good = build_archive({e, e});
    // The cases drop the leading colon with substr(1), because their expected text is joined to
    // the path.
    const std::string trunc = ": is truncated or has a corrupt entry header\n";

    raw_entry lying = e;
    // The skip takes the 100 stored bytes and the first byte of the end marker. The single byte
    // left over is neither a header nor a marker.
    lying.stored_size = 101;  // one byte more than the file holds
    raw_entry huge = e;
    // Far past the end but still a representable offset: the next header
    // read is what fails.
    huge.stored_size = 0x7FFFFFFFFFFFFF00ULL;
    bytes wrapped = build_archive({e});
    // stored_size 2^64 - 1: the skip is not representable as an offset.
    put64le(&wrapped[16 + 14], UINT64_MAX);
    // The header was changed after it was built, so its checksum has to be made again. Otherwise
    // the scan would stop at the checksum and not reach the skip.
    put32le(&wrapped[16 + 76], crc32_of(&wrapped[16], 76));

    bytes flipped = good;
    flipped[16 + 30] ^= 0x80;  // inside the first header's digest
    bytes no_marker = good;
    no_marker.pop_back();
    bytes extra = good;
    extra.push_back(0);
    // A second end marker is not taken as another end: whatever follows the first is trailing
    // bytes, and the message is the same as for one extra byte.
    bytes double_marker = good;
    double_marker.push_back(0);
    double_marker.push_back(0);

    struct {
        const char* name;
        bytes data;
        std::string message;  // after "ulvar: <path>"
        int version;
    } cases[] = {
        {"trailing", extra, " has trailing bytes after the end marker\n", 5},
        {"two-markers", double_marker, " has trailing bytes after the end marker\n", 5},
        {"no-marker", no_marker, trunc.substr(1), 5},
        {"cut-in-data", bytes(good.begin(), good.begin() + 16 + 80 + 12 + 50),
         trunc.substr(1), 5},
        {"cut-in-header", bytes(good.begin(), good.begin() + 16 + 40), trunc.substr(1), 5},
        {"crc", flipped, trunc.substr(1), 5},
        {"lying-size", build_archive({lying}), trunc.substr(1), 5},
        {"huge-size", build_archive({huge}), trunc.substr(1), 5},
        {"wrapping-size", wrapped, " is truncated\n", 5},
        {"short", bytes(10, 'U'), " is not an ulvar archive (bad magic/version)\n", -1},
        {"empty", {}, " is not an ulvar archive (bad magic/version)\n", -1},
        {"magic", {'L', 'Z', 'I', 'P', 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         " is not an ulvar archive (bad magic/version)\n", -1},
        {"v4", global_header_bytes(0, 4),
         " is an ULVR v4 archive, which predates the CRC16 migration (v5); re-create it "
         "with ulvar -c -- it cannot be read by this version\n",
         4},
        {"v6", global_header_bytes(0, 6),
         " is an ULVR archive of unsupported version 6 (this version reads v5 only)\n", 6},
    };
    for (const auto& c : cases) {
        std::string p = put_file(c.name, c.data);
        scan_list l{};
        std::string err;
        int version = -1;
        EXPECT_EQ(scan(p, &l, &err, &version), -1) << c.name;
        // Comparing the whole captured text also shows that a refusal prints one message and
        // nothing more.
        EXPECT_EQ(err, "ulvar: " + p + c.message) << c.name;
        // A refused scan hands back an empty list even when it had read an entry before the fault,
        // as in the archive without its marker. There is nothing for the caller to free.
        EXPECT_EQ(l.items, nullptr) << c.name;
        EXPECT_EQ(l.count, 0u) << c.name;
        EXPECT_EQ(version, c.version) << c.name;
    }

    scan_list l{};
    std::string err;
    std::string missing = dir_ + "/missing.ulvar";
    EXPECT_EQ(scan(missing, &l, &err), -1);
    EXPECT_EQ(err, "ulvar: cannot open " + missing + ": No such file or directory\n");
}

// Random damage to a small archive: the scan never crashes or reads out of
// bounds (the sanitizer build watches), and its answer is always either a
// consistent list or exactly one message.
TEST_F(Format, ScanSurvivesRandomDamage) {
    std::vector<raw_entry> entries(4, sample_entry());
    entries[0].path = "d/";
    entries[0].flags = ENTRY_FLAG_DIR;
    set_stored(entries[1], std::string(300, '\x5a'));
    entries[2].path = "d/x";
    entries[2].flags = ENTRY_FLAG_ECC;
    entries[2].poly_id = 3;
    set_stored(entries[2], std::string(40, '\x01'));
    // A length of 300 is 0x012C, so both bytes of the path-length field are non-zero and damage to
    // either one matters.
    entries[3].path = std::string(300, 'q');
    const bytes good = build_archive(entries);
    // With a fixed seed the same 400 damaged files are made on each run, so a failure can be
    // repeated.
    std::mt19937 rng(2024);
    std::string p = dir_ + "/fuzz.ulvar";
    for (int trial = 0; trial < 400; ++trial) {
        bytes b = good;
        // 0 changes bytes, 1 cuts the file short and 2 does both.
        int kind = trial % 3;
        if (kind == 0 || kind == 2) {
            int n = 1 + int(rng() % 4);
            // The mask is between 1 and 255 and never 0, so one hit is sure to change its byte.
            for (int i = 0; i < n; ++i) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
        }
        // The remainder is less than the size, so at least one byte goes, and the file may end up
        // empty.
        if (kind == 1 || kind == 2) b.resize(rng() % b.size());
        if (kind == 2 && trial % 2) {
            // Re-seal the first header so that a mangled field gets past
            // the CRC and reaches the field checks and the skip.
            if (b.size() >= 96) put32le(&b[16 + 76], crc32_of(&b[16], 76));
        }
        put_file("fuzz.ulvar", b);
        scan_list l{};
        std::string err;
        uint64_t end = 0;
        int r = scan(p, &l, &err, nullptr, &end);
        // Damage can be accepted here, because the scan does not check stored data and a changed
        // path may still be a valid one. The list must then cover the file exactly: 16 bytes of
        // header, the entries and the two-byte marker.
        if (r == 0) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(end, b.size());
            uint64_t off = 16;
            for (size_t i = 0; i < l.count; ++i) {
                EXPECT_EQ(l.items[i].offset, off);
                off += l.items[i].size;
            }
            EXPECT_EQ(off + 2, b.size());
        } else {
            ASSERT_EQ(r, -1);
            EXPECT_EQ(err.rfind("ulvar: " + p + " ", 0), 0u) << err;
            // One line break means one message, whichever check failed.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(l.items, nullptr);
        }
        scan_list_free(&l);
    }
}

TEST_F(Format, OpenArchiveStatuses) {
    raw_entry e = sample_entry();
    std::string good = put_file("good.ulvar", build_archive({e}));
    FILE* f = nullptr;
    uint32_t count = 0;
    uint64_t size = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_archive(good.c_str(), &f, &count, &size), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count, 1u);
    // 16 + 80 + 12 + 2 = 110, the whole file with its end marker.
    EXPECT_EQ(size, 16u + 80 + e.path.size() + 2);
    // The stream is handed over just past the global header, ready for the first entry header.
    // Closing it is the caller's part.
    EXPECT_EQ(std::ftell(f), 16);
    std::fclose(f);

    struct {
        const char* name;
        bytes data;
        // A file that opens but is not a readable archive gives 3; one that cannot be opened gives
        // 2.
        int want;
        std::string message;
    } cases[] = {
        {"bad", bytes(5, 0), 3, " is not an ulvar archive (bad magic/version)\n"},
        {"v4", global_header_bytes(0, 4), 3,
         " is an ULVR v4 archive, which predates the CRC16 migration (v5); re-create it "
         "with ulvar -c -- it cannot be read by this version\n"},
        {"v9", global_header_bytes(0, 9), 3,
         " is an ULVR archive of unsupported version 9 (this version reads v5 only)\n"},
    };
    for (const auto& c : cases) {
        std::string p = put_file(c.name, c.data);
        f = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_archive(p.c_str(), &f, &count, &size), c.want) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ulvar: " + p + c.message);
        // On a refusal the caller gets no stream and so has nothing to close.
        EXPECT_EQ(f, nullptr);
    }
    std::string missing = dir_ + "/nope";
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_archive(missing.c_str(), &f, &count, &size), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ulvar: cannot open " + missing + ": No such file or directory\n");
}

TEST(FormatHelpers, ParentDir) {
    struct {
        const char* path;
        const char* want;
    } cases[] = {
        {"a", "."}, {"/a", "/"}, {"x/y/z", "x/y"}, {"x/", "x"}, {"", "."}, {"/", "/"},
    };
    for (const auto& c : cases) {
        // The result is allocated, even for the fixed answers "." and "/", and the caller frees
        // it. The cut is made at the last slash, so "x/" gives "x", where the POSIX dirname would
        // give ".".
        char* d = parent_dir(c.path);
        EXPECT_STREQ(d, c.want) << c.path;
        std::free(d);
    }
}

TEST_F(Format, TempInSameDir) {
    std::string archive = dir_ + "/a.ulvar";
    char* temp = nullptr;
    FILE* f = temp_in_same_dir(archive.c_str(), &temp);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(temp, nullptr);
    std::string name = temp;
    EXPECT_EQ(name.rfind(dir_ + "/.ulvar-tmp-", 0), 0u) << name;
    // One slash, the 11 characters of ".ulvar-tmp-" and the 6 that replace the X's: 1 + 17. With
    // the prefix check above, this shows that the file lies directly in the archive's directory.
    EXPECT_EQ(name.size(), dir_.size() + 1 + 17);
    struct stat st;
    ASSERT_EQ(stat(temp, &st), 0);
    // Only the owner may read or write the file while it is being filled.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Opened for update: what is written can be read back.
    std::fputs("xyz", f);
    std::rewind(f);
    char back[4] = {};
    EXPECT_EQ(std::fread(back, 1, 3, f), 3u);
    EXPECT_STREQ(back, "xyz");
    std::fclose(f);
    // The caller owns three things after a success: the stream, the file on disk and the name.
    // Each is released separately.
    unlink(temp);
    std::free(temp);

    std::string nodir = dir_ + "/no/such/a.ulvar";
    temp = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(temp_in_same_dir(nodir.c_str(), &temp), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ulvar: cannot create temp file " + dir_ +
                  "/no/such/.ulvar-tmp-XXXXXX: No such file or directory\n");
    // A failure leaves no name to free. The message shows the template with its X's, since no name
    // was chosen.
    EXPECT_EQ(temp, nullptr);
}

TEST(FormatHelpers, CopyBytes) {
    bytes src(200000);
    // The product alone repeats every 256 bytes, so 64 KiB blocks would all look alike. The
    // shifted term adds 65536 >> 9 = 128 from one block to the next, which exposes a block that
    // was repeated, lost or swapped with its neighbour.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 131 + (i >> 9));
    const ulvar_test::file_ptr from_owner = stream_of(src);
    FILE* from = from_owner.get();
    ulvar_test::file_ptr to_owner(std::tmpfile());
    FILE* to = to_owner.get();
    EXPECT_EQ(copy_bytes(from, to, 0), 0);
    EXPECT_EQ(std::ftell(from), 0);  // nothing read
    // Starting at 7 shows that the copy begins at the stream's current position and not at the
    // start of the file.
    ASSERT_EQ(std::fseek(from, 7, SEEK_SET), 0);
    ASSERT_EQ(copy_bytes(from, to, 150000), 0);  // several 64 KiB rounds
    EXPECT_EQ(contents(to), bytes(src.begin() + 7, src.begin() + 150007));
    to_owner.reset();

    ASSERT_EQ(std::fseek(from, 100, SEEK_SET), 0);
    to_owner.reset(std::tmpfile());
    to = to_owner.get();
    // Only 199900 bytes remain after offset 100 and 200000 are asked for. Reaching the end early
    // is a failure, not a shorter copy.
    EXPECT_EQ(copy_bytes(from, to, src.size()), -1);  // 100 bytes short
}
