// SPDX-License-Identifier: BSD-2-Clause
// Legacy OXTA archives: header layout and refusals, the scanner and its
// messages, and the three-layer entry codec.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "repair/oxta_lib.h"
#include "repair/rs.h"
#include "tests/fixtures/helpers.h"

namespace {

using bytes = std::vector<uint8_t>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Fixture for the tests that need files. gtest builds a new fixture object for each test, so
// archives written through path() land in that test's own scratch directory. The program name is
// set first because the expected diagnostics are compared as whole strings that begin with "ulvar:
// ". A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
// directory path.
struct OxtaTest : testing::Test {
    ulvar_test::scratch_dir dir{"test-oxta"};
    void SetUp() override {
        ulvar_set_progname("ulvar");
        ASSERT_FALSE(dir.path.empty());
    }
    std::string path(const char* name) const { return dir / name; }

    // Reads a whole file, and returns an empty vector when it cannot be opened, so callers notice
    // a missing file only through the size or content they compare.
    static bytes slurp(const std::string& p) {
        FILE* f = std::fopen(p.c_str(), "rb");
        bytes b;
        if (!f) return b;
        // Must be an int: stored in a byte, the value 0xFF could not be told from EOF and would
        // end the loop early.
        int c;
        while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return b;
    }
    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, not
    // the calling test.
    static void spit(const std::string& p, const bytes& b) {
        ulvar_test::file_ptr f(std::fopen(p.c_str(), "wb"));
        ASSERT_NE(f, nullptr);
        // An empty vector may hand out a null data pointer, so fwrite is skipped and the file is
        // simply left at length zero.
        if (!b.empty()) {
            ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f.get()), b.size());
        }
    }

    // Scans p; returns the result and the captured standard error.
    static int scan(const std::string& p, scan_list* list, std::string* err,
                    uint64_t* end = nullptr, uint64_t* marker = nullptr, int* version = nullptr) {
        // Every output starts at zero and is copied to the caller whatever the result, so a test
        // can look at the version or offsets that a refused scan reported. The entry count from
        // the global header is received but not passed on.
        int v = 0;
        uint32_t count = 0;
        uint64_t e = 0, m = 0;
        // gtest allows one stderr capture at a time, so the capture is opened and closed around
        // this single call and nothing between the two may return early.
        CaptureStderr();
        const int r = oxta_scan_archive(p.c_str(), &v, &count, &e, list, &m);
        *err = GetCapturedStderr();
        if (end) *end = e;
        if (marker) *marker = m;
        if (version) *version = v;
        return r;
    }
};

// Serializes one header into memory. The stream's buffer and length are final only after fclose,
// so the copy is taken after closing, and the buffer then belongs to the caller and has to be
// freed.
bytes header_bytes(const oxta_entry_header& h) {
    char* mem = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&mem, &len);
    EXPECT_EQ(oxta_write_entry_header(f, &h), 0);
    std::fclose(f);
    bytes b(mem, mem + len);
    std::free(mem);
    return b;
}

// Reads one header from bytes; returns the reader's result (and frees).
int read_header(const bytes& b, std::string* path_out = nullptr) {
    // The cast only satisfies the signature of fmemopen; mode "rb" never writes to the buffer.
    FILE* f = fmemopen(const_cast<uint8_t*>(b.data()), b.size(), "rb");
    oxta_entry_header h;
    const int r = oxta_read_entry_header(f, &h);
    std::fclose(f);
    if (r == 0 && path_out) *path_out = h.path;
    // The header struct is deliberately not initialized, so a null path after any nonzero result,
    // the end marker included, proves that the reader cleared it. The unconditional free below
    // depends on that rule.
    if (r != 0) {
        EXPECT_EQ(h.path, nullptr);
    }
    std::free(h.path);
    return r;
}

// Refreshes the header CRC of the entry at `at` after a deliberate edit.
void reseal_at(bytes& b, size_t at) { put32le(&b[at + 78], crc32_of(&b[at], 78)); }
// For a buffer that holds a lone header from header_bytes. Entries inside an archive begin at
// offset 16 or later and need reseal_at with their own offset.
void reseal(bytes& b) { reseal_at(b, 0); }

// A header with a different, recognizable value in each field, so that swapped fields or a wrong
// byte order show up. The struct borrows the caller's path: the string must outlive it and must
// not be freed through it, unlike a path filled in by oxta_read_entry_header.
oxta_entry_header sample_header(const char* path) {
    oxta_entry_header h{};
    h.path = const_cast<char*>(path);
    h.level = 6;
    h.rs_level = 3;
    h.flags = OXTA_FLAG_ECC;
    h.reserved = 0x5a;
    h.raw_size = 0x0102030405060708ULL;
    h.stored_size = 1234;
    h.blob_size = 1000;
    for (int i = 0; i < 32; i++) h.sha256[i] = static_cast<uint8_t>(i * 7);
    h.mode = 0644;
    // Negative on purpose, to show that the sign survives the trip through an unsigned 64-bit
    // field.
    h.mtime = -12345;
    h.poly_id = 0x003a;
    h.crc16 = 0xbeef;
    return h;
}

// Pins the on-disk layout byte by byte before reading it back, because a round trip alone would
// also pass if writer and reader shared the same wrong offset.
TEST_F(OxtaTest, HeaderLayoutAndRoundTrip) {
    const oxta_entry_header h = sample_header("dir/file.txt");
    const bytes b = header_bytes(h);
    // 82 fixed bytes, then the 12 characters of the path without a terminator.
    ASSERT_EQ(b.size(), 82u + 12u);
    EXPECT_EQ(get16le(&b[0]), 12);
    EXPECT_EQ(b[2], 6);
    EXPECT_EQ(b[3], 3);
    EXPECT_EQ(b[4], 0x04);
    EXPECT_EQ(b[5], 0x5a);
    EXPECT_EQ(get64le(&b[6]), 0x0102030405060708ULL);
    EXPECT_EQ(get64le(&b[14]), 1234u);
    EXPECT_EQ(get64le(&b[22]), 1000u);
    EXPECT_EQ(b[30 + 31], 31 * 7);
    EXPECT_EQ(get32le(&b[62]), 0644u);
    EXPECT_EQ(static_cast<int64_t>(get64le(&b[66])), -12345);
    EXPECT_EQ(get16le(&b[74]), 0x003a);
    EXPECT_EQ(get16le(&b[76]), 0xbeef);
    // The CRC-32 sits at offset 78 and covers only the 78 bytes before it. Neither the CRC itself
    // nor the path that follows is covered, which the path tests rely on.
    EXPECT_EQ(get32le(&b[78]), crc32_of(b.data(), 78));
    EXPECT_EQ(std::string(b.begin() + 82, b.end()), "dir/file.txt");

    FILE* f = fmemopen(const_cast<uint8_t*>(b.data()), b.size(), "rb");
    oxta_entry_header r;
    ASSERT_EQ(oxta_read_entry_header(f, &r), 0);
    // The reader has to stop exactly behind the path, since the entry's stored data starts there
    // and callers go on reading from the same stream.
    EXPECT_EQ(ftell(f), static_cast<long>(b.size()));
    std::fclose(f);
    EXPECT_STREQ(r.path, "dir/file.txt");
    EXPECT_EQ(r.level, 6);
    EXPECT_EQ(r.rs_level, 3);
    EXPECT_EQ(r.flags, 0x04);
    EXPECT_EQ(r.reserved, 0x5a);
    EXPECT_EQ(r.raw_size, h.raw_size);
    EXPECT_EQ(r.stored_size, 1234u);
    EXPECT_EQ(r.blob_size, 1000u);
    EXPECT_EQ(std::memcmp(r.sha256, h.sha256, 32), 0);
    EXPECT_EQ(r.mode, 0644u);
    EXPECT_EQ(r.mtime, -12345);
    EXPECT_EQ(r.poly_id, 0x003a);
    EXPECT_EQ(r.crc16, 0xbeef);
    std::free(r.path);
}

// The reader has three results: 0 for a header, 1 for the end marker (a path length of zero) and
// -1 for a refusal. One zero byte is a truncated length, not a marker, and 81 bytes are one short
// of the fixed part.
TEST_F(OxtaTest, HeaderRefusals) {
    const bytes good = header_bytes(sample_header("a"));
    ASSERT_EQ(read_header(good), 0);
    EXPECT_EQ(read_header(bytes{0, 0}), 1);
    EXPECT_EQ(read_header(bytes{0}), -1);
    EXPECT_EQ(read_header(bytes(good.begin(), good.begin() + 81)), -1);
    EXPECT_EQ(read_header(bytes(good.begin(), good.end() - 1)), -1) << "path cut short";

    // any flipped bit in bytes 0..81 breaks the CRC-32, except the one that
    // turns the path length 1 into 0: that reads as the end marker
    for (size_t bit = 0; bit < 82 * 8; bit++) {
        bytes b = good;
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(read_header(b), bit == 0 ? 1 : -1) << "bit " << bit;
    }

    // invalid fields under a correct CRC
    struct {
        const char* what;
        size_t off;
        uint8_t value;
    } fields[] = {
        {"level 10", 2, 10},          {"rs_level 5", 3, 5},
        {"ECC with poly 0", 74, 0},   {"ECC with poly 0x53", 74, 0x53},
    };
    for (const auto& c : fields) {
        bytes b = good;
        b[c.off] = c.value;
        // The id takes two bytes, so the high one is cleared to make the id exactly the value in
        // the table.
        if (c.off == 74) b[75] = 0;
        // Without a fresh CRC the header would be refused for its checksum, and the field check
        // would never be exercised.
        reseal(b);
        EXPECT_EQ(read_header(b), -1) << c.what;
    }
    // The ECC flag and the code id must agree in both directions: an id without the flag is
    // refused, and clearing the id as well makes the header valid again.
    bytes no_ecc = good;
    no_ecc[4] = 0;  // poly 0x3a without the flag
    reseal(no_ecc);
    EXPECT_EQ(read_header(no_ecc), -1);
    no_ecc[74] = 0;
    reseal(no_ecc);
    EXPECT_EQ(read_header(no_ecc), 0);
}

// Refused are absolute paths and any path with a component that is exactly "..". Names that merely
// contain two dots, such as "..a" or "b..", are ordinary, and so is a "." component.
TEST_F(OxtaTest, PathRules) {
    struct {
        const char* path;
        bool ok;
    } cases[] = {
        {"../x", false}, {"/etc/x", false}, {"..", false},  {"a/../b", false},
        {"a/..", false}, {"a/..b", true},   {"..a", true},  {"a/b..", true},
        {"a/./b", true}, {".hidden", true},
    };
    for (const auto& c : cases) {
        std::string got;
        EXPECT_EQ(read_header(header_bytes(sample_header(c.path)), &got), c.ok ? 0 : -1) << c.path;
        if (c.ok) {
            EXPECT_EQ(got, c.path);
        }
    }
    // A zero byte inside the stored path would make the name seen later
    // differ from the one on disk ("a" here, hiding "/../x").
    bytes b = header_bytes(sample_header("a?/../x"));
    // Patched in afterwards because a zero in the literal would end the C string handed to the
    // writer. No reseal is needed, as path bytes lie outside the CRC.
    b[82 + 1] = 0;
    EXPECT_EQ(read_header(b), -1);
}

// The path length is a 16-bit field, so 65535 is the longest path that fits; 65536 would wrap to
// 0, which is the end marker.
TEST_F(OxtaTest, WriterRefusesUnwritablePaths) {
    std::string longest(65535, 'p'), too_long(65536, 'p');
    char* mem = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&mem, &len);
    oxta_entry_header h = sample_header(too_long.c_str());
    EXPECT_EQ(oxta_write_entry_header(f, &h), -1);
    h.path = const_cast<char*>("");
    EXPECT_EQ(oxta_write_entry_header(f, &h), -1) << "would read back as an end marker";
    // open_memstream updates the length only on a flush or close. Length 0 here proves that both
    // refusals came before any byte was written, so a refused entry leaves no fragment in the
    // archive.
    std::fflush(f);
    EXPECT_EQ(len, 0u);
    h.path = longest.data();
    EXPECT_EQ(oxta_write_entry_header(f, &h), 0);
    std::fclose(f);
    bytes b(mem, mem + len);
    std::free(mem);
    std::string got;
    EXPECT_EQ(read_header(b, &got), 0);
    EXPECT_EQ(got.size(), 65535u);
}

// The smallest archive: a 16-byte global header and the two zero bytes of the end marker. The
// marker is therefore reported at offset 16 and the end at 18.
TEST_F(OxtaTest, EmptyArchiveScans) {
    FILE* f = std::fopen(path("e.oxta").c_str(), "wb");
    oxta_write_global_header(f, 0, 1);
    std::fputc(0, f);
    std::fputc(0, f);
    std::fclose(f);
    const bytes b = slurp(path("e.oxta"));
    EXPECT_EQ(b, (bytes{'O', 'X', 'T', 'A', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    scan_list list{};
    std::string err;
    uint64_t end = 0, marker = 0;
    int version = 0;
    ASSERT_EQ(scan(path("e.oxta"), &list, &err, &end, &marker, &version), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(end, 18u);
    EXPECT_EQ(marker, 16u);
    EXPECT_EQ(version, 1);
    scan_list_free(&list);
}

TEST_F(OxtaTest, GlobalHeaderRefusals) {
    const bytes empty = {'O', 'X', 'T', 'A', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct {
        const char* what;
        bytes file;
    } cases[] = {
        {"short", bytes(empty.begin(), empty.begin() + 15)},
        {"magic", [&] { bytes b = empty; b[0] = 'U'; return b; }()},
        {"version 2", [&] { bytes b = empty; b[4] = 2; return b; }()},
        {"version 5", [&] { bytes b = empty; b[4] = 5; return b; }()},
    };
    const std::string p = path("g.oxta");
    for (const auto& c : cases) {
        spit(p, c.file);
        scan_list list{};
        std::string err;
        EXPECT_EQ(scan(p, &list, &err), -1) << c.what;
        EXPECT_EQ(err, "ulvar: " + p + " is not an oxta archive (bad magic/version)\n") << c.what;
        // The 15-byte file and the one with the wrong magic are left out, since the version is
        // only expected to be reported once the magic has matched.
        if (c.file.size() >= 16 && c.file[0] == 'O') {
            int version = -1;
            scan(p, &list, &err, nullptr, nullptr, &version);
            EXPECT_EQ(version, c.file[4]) << "version reported when the magic matched";
        }
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(list.items, nullptr);
    }
    scan_list list{};
    std::string err;
    const std::string missing = path("missing.oxta");
    EXPECT_EQ(scan(missing, &list, &err), -1);
    EXPECT_EQ(err, "ulvar: cannot open " + missing + ": No such file or directory\n");
}

// An archive of a directory and files at every Reed-Solomon level, some
// BCH-protected, some compressed.
struct sample_archive {
    std::vector<std::string> paths;
    std::vector<bytes> contents;
};

// Writes one directory and five files, the 6 entries announced in the global header. File lv has
// 300 + 97 * lv bytes, from 300 to 688. Odd levels get random bytes that do not compress, even
// levels only the letters a to c. The fixed seed keeps the content the same on every run.
sample_archive write_sample(const std::string& p) {
    sample_archive s;
    std::mt19937 rng(1);
    FILE* f = std::fopen(p.c_str(), "wb");
    oxta_write_global_header(f, 6, 1);
    EXPECT_EQ(oxta_write_dir_entry(f, "d/", 6, 0755, 1700000000), 0);
    s.paths.push_back("d/");
    s.contents.emplace_back();
    for (int lv = 0; lv <= 4; lv++) {
        bytes data(300 + 97 * lv);
        for (auto& x : data) x = static_cast<uint8_t>(lv % 2 ? rng() : 'a' + rng() % 3);
        const std::string name = "d/f" + std::to_string(lv);
        // The file at Reed-Solomon level 2 asks for no BCH protection; the others ask for t 4. It
        // is the fourth entry, index 3, which the scan test checks by number.
        const bch_request req{lv == 2 ? 0 : 4, nullptr};
        EXPECT_EQ(oxta_write_file_entry(f, name.c_str(), data.data(), data.size(), 6, &req, lv,
                                        0600, 1700000000 + lv),
                  0);
        s.paths.push_back(name);
        s.contents.push_back(data);
    }
    std::fputc(0, f);
    std::fputc(0, f);
    std::fclose(f);
    return s;
}

// Walks the archive a second time with the plain header reader and checks each scanned entry
// against it. The stream moves strictly forward: global header, then header and stored data of
// each entry, then the end marker, so every stored byte must be consumed before the next header is
// read.
TEST_F(OxtaTest, ScanListsEveryEntryAndDecodesThem) {
    const std::string p = path("s.oxta");
    const sample_archive s = write_sample(p);
    scan_list list{};
    std::string err;
    uint64_t end = 0, marker = 0;
    ASSERT_EQ(scan(p, &list, &err, &end, &marker), 0) << err;
    const bytes file = slurp(p);
    EXPECT_EQ(end, file.size());
    EXPECT_EQ(marker, file.size() - 2);
    ASSERT_EQ(list.count, s.paths.size());

    const ulvar_test::file_ptr owner(std::fopen(p.c_str(), "rb"));
    FILE* f = owner.get();
    ASSERT_NE(f, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(oxta_read_global_header(f, &count), 0);
    EXPECT_EQ(count, 6u);
    uint64_t expect_offset = 16;
    for (size_t i = 0; i < list.count; i++) {
        const scan_entry& e = list.items[i];
        EXPECT_EQ(e.path, s.paths[i]);
        EXPECT_EQ(e.offset, expect_offset);
        EXPECT_EQ(e.is_dir, i == 0 ? 1 : 0);

        oxta_entry_header h;
        ASSERT_EQ(oxta_read_entry_header(f, &h), 0);
        // An entry's size counts its header, path and stored data. The directory "d/" takes 82 + 2
        // + 0 = 84 bytes, so the first file starts at 16 + 84 = 100.
        EXPECT_EQ(e.size, 82 + std::strlen(h.path) + h.stored_size);
        expect_offset += e.size;
        bytes stored(h.stored_size);
        if (h.stored_size) {
            ASSERT_EQ(std::fread(stored.data(), 1, stored.size(), f), stored.size());
        }
        if (i == 0) {
            EXPECT_EQ(h.flags, OXTA_FLAG_DIR);
            // A directory carries the checksums of empty content: 0xFFFF is the CRC-16 of no
            // bytes, and 0xe3 is the first byte of the SHA-256 of no bytes.
            EXPECT_EQ(h.crc16, 0xFFFF);
            EXPECT_EQ(h.stored_size, 0u);
            EXPECT_EQ(h.sha256[0], 0xe3);
        } else {
            EXPECT_EQ(h.rs_level, i - 1);
            EXPECT_EQ((h.flags & OXTA_FLAG_ECC) != 0, i != 3);
            uint8_t* raw = nullptr;
            uint64_t raw_len = 0;
            int rs_fixed = -1, bch_fixed = -1;
            ASSERT_EQ(oxta_entry_decode(stored.data(), stored.size(), h.level,
                                        (h.flags & OXTA_FLAG_ECC) != 0, h.poly_id, h.rs_level,
                                        h.sha256, h.blob_size, &raw, &raw_len, &rs_fixed,
                                        &bch_fixed, h.crc16),
                      0)
                << h.path;
            EXPECT_EQ(bytes(raw, raw + raw_len), s.contents[i]);
            EXPECT_EQ(h.raw_size, raw_len);
            EXPECT_EQ(rs_fixed, 0);
            EXPECT_EQ(bch_fixed, 0);
            std::free(raw);
        }
        std::free(h.path);
    }
    // The loop consumed every entry, so the next read has to meet the end marker.
    oxta_entry_header h;
    EXPECT_EQ(oxta_read_entry_header(f, &h), 1);
    scan_list_free(&list);
    EXPECT_EQ(list.count, 0u);
}

// Offsets in the table follow from the sample: 16 bytes of global header, 84 for the directory
// entry, 86 for the header of "d/f0". The cut thus falls 50 bytes into that file's stored data,
// and the flipped bit hits its raw size field, which the CRC covers.
TEST_F(OxtaTest, ScanRefusesDamagedStructure) {
    const std::string p = path("s.oxta");
    write_sample(p);
    const bytes good = slurp(p);
    const std::string trailing = "ulvar: " + p + " has trailing bytes after the end marker\n";
    const std::string corrupt = "ulvar: " + p + " is truncated or has a corrupt entry header\n";
    struct {
        const char* what;
        bytes file;
        // A reference to one of the two strings above, which must therefore be declared before the
        // table and outlive it.
        const std::string& message;
    } cases[] = {
        {"extra byte", [&] { bytes b = good; b.push_back(0); return b; }(), trailing},
        {"cut in stored data", bytes(good.begin(), good.begin() + 16 + 84 + 86 + 50), corrupt},
        {"no end marker", bytes(good.begin(), good.end() - 2), corrupt},
        {"flipped header bit", [&] { bytes b = good; b[16 + 84 + 10] ^= 1; return b; }(), corrupt},
    };
    for (const auto& c : cases) {
        spit(p, c.file);
        scan_list list{};
        std::string err;
        EXPECT_EQ(scan(p, &list, &err), -1) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        // Entries read before the damage must not remain: the directory is intact in these files,
        // yet a failed scan hands back an empty list.
        EXPECT_EQ(list.count, 0u) << c.what;
        EXPECT_EQ(list.items, nullptr) << c.what;
    }

    // A stored size that no file offset can reach is reported as truncation.
    bytes huge = good;
    // Offset 14 is the stored size field. That entry's data starts at 186, and 186 + (UINT64_MAX -
    // 10) wraps to 175, a position inside the file, so an unchecked 64-bit sum would look valid.
    put64le(&huge[16 + 84 + 14], UINT64_MAX - 10);
    reseal_at(huge, 16 + 84);
    spit(p, huge);
    scan_list list{};
    std::string err;
    EXPECT_EQ(scan(p, &list, &err), -1);
    EXPECT_EQ(err, "ulvar: " + p + " is truncated\n");
}

// Everything oxta_entry_encode returns, which is also what the decoder needs apart from the
// Reed-Solomon level; tests pass that separately so they can give a wrong one.
struct encoded {
    bytes stored;
    uint64_t blob_len = 0;
    uint16_t poly_id = 0, crc16 = 0;
    int ecc = 0, level_used = 0;
    uint8_t sha[32] = {};
};

encoded encode(const bytes& raw, int level, int t, int rs_level) {
    encoded e;
    const bch_request req{t, nullptr};
    uint8_t* stored = nullptr;
    uint64_t stored_len = 0;
    EXPECT_EQ(oxta_entry_encode(raw.data(), raw.size(), level, &req, rs_level, &stored, &stored_len,
                                &e.blob_len, &e.poly_id, &e.ecc, &e.level_used, e.sha, &e.crc16),
              0);
    e.stored.assign(stored, stored + stored_len);
    std::free(stored);
    return e;
}

// Decodes e's stored data (or `stored` instead); returns the result.
int decode(const encoded& e, int rs_level, const bytes& stored, bytes* raw_out, int* rs_fixed,
           int* bch_fixed) {
    // Junk start values, so that the checks after a failed decode prove that the decoder itself
    // set the pointer to null and the length to zero.
    uint8_t* raw = reinterpret_cast<uint8_t*>(1);
    uint64_t raw_len = 99;
    const int r = oxta_entry_decode(stored.data(), stored.size(), e.level_used, e.ecc, e.poly_id,
                                    rs_level, e.sha, e.blob_len, &raw, &raw_len, rs_fixed,
                                    bch_fixed, e.crc16);
    if (r == 0) {
        raw_out->assign(raw, raw + raw_len);
        std::free(raw);
    } else {
        EXPECT_EQ(raw, nullptr);
        EXPECT_EQ(raw_len, 0u);
    }
    return r;
}

// Compressible but not purely periodic text: an 18-character phrase whose letters move up by one
// every 97 bytes. Byte 97 is phrase position 7, 'p', plus 1, giving 'q'.
bytes text(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>("lorem ipsum dolor "[i % 18] + i / 97);
    return b;
}

// Runs all 20 combinations of level, t and Reed-Solomon level. Each time the inner layers are
// encoded separately with entry_encode and compared with the legacy data once its parity is
// removed, which requires equal input to encode to equal bytes.
TEST(OxtaCodec, StoredDataIsReedSolomonAroundTheCurrentEntryEncoding) {
    const bytes raw = text(700);
    for (int level : {0, 6})
        for (int t : {0, 4})
            for (int rs_level = 0; rs_level <= 4; rs_level++) {
                SCOPED_TRACE(testing::Message() << "level " << level << " t " << t << " rs "
                                                << rs_level);
                const encoded e = encode(raw, level, t, rs_level);
                // the inner layers are exactly what the current format stores
                const bch_request req{t, nullptr};
                entry_encoded inner_e;
                ASSERT_EQ(entry_encode(raw.data(), raw.size(), level, &req, &inner_e), 0);
                uint8_t* inner = inner_e.stored;
                const uint64_t inner_len = inner_e.stored_len, blob_len = inner_e.blob_len;
                const uint16_t poly_id = inner_e.poly_id, crc = inner_e.crc16;
                EXPECT_EQ(e.blob_len, blob_len);
                EXPECT_EQ(e.poly_id, poly_id);
                EXPECT_EQ(e.ecc, t ? 1 : 0);
                EXPECT_EQ(e.crc16, crc);
                EXPECT_EQ(e.level_used, level ? 6 : 0);
                const int n = rs_parity_for_level(rs_level);
                ASSERT_EQ(e.stored.size(), rs_encoded_len(inner_len, n));
                // peel the Reed-Solomon layer by hand: d data bytes, n parity
                bytes peeled;
                const size_t k = 255 - n;
                // Data bytes are stored unchanged in front of their parity, so peeling only skips
                // n bytes after each block. At level 2, n is 16 and k is 239: 700 inner bytes
                // split into 239, 239 and 222, each followed by 16 parity bytes, 748 in all. The
                // last block is shortened rather than padded.
                for (size_t at = 0, left = inner_len; left;) {
                    const size_t d = left < k ? left : k;
                    peeled.insert(peeled.end(), e.stored.begin() + at, e.stored.begin() + at + d);
                    at += d + n;
                    left -= d;
                }
                EXPECT_EQ(peeled, bytes(inner, inner + inner_len));
                std::free(inner);

                bytes back;
                int rs_fixed = -1, bch_fixed = -1;
                ASSERT_EQ(decode(e, rs_level, e.stored, &back, &rs_fixed, &bch_fixed), 0);
                EXPECT_EQ(back, raw);
                EXPECT_EQ(rs_fixed, 0);
                EXPECT_EQ(bch_fixed, 0);
            }
}

TEST(OxtaCodec, ByteErrorsStopAtTheReedSolomonLayer) {
    const bytes raw = text(1000);
    const encoded e = encode(raw, 0, 4, 2);  // 16 parity bytes per block
    bytes damaged = e.stored;
    for (int i = 0; i < 8; i++) damaged[i * 31] ^= 0xff;    // block 0: the most it corrects
    for (int i = 0; i < 3; i++) damaged[255 + 7 * i] ^= 0x01;  // block 1
    bytes back;
    int rs_fixed = -1, bch_fixed = -1;
    ASSERT_EQ(decode(e, 2, damaged, &back, &rs_fixed, &bch_fixed), 0);
    EXPECT_EQ(back, raw);
    // 8 bytes in block 0 plus 3 in block 1. The count is in bytes, so 0xff and 0x01 damage weigh
    // the same, and BCH finds nothing left to correct.
    EXPECT_EQ(rs_fixed, 11);
    EXPECT_EQ(bch_fixed, 0);

    // one more byte in block 0 is beyond the outer layer: the entry fails
    damaged[250] ^= 0x10;
    EXPECT_EQ(decode(e, 2, damaged, &back, &rs_fixed, &bch_fixed), -1);
    // Block 1 alone is still correctable, but a failed entry reports no corrections at all.
    EXPECT_EQ(rs_fixed, 0);
}

TEST(OxtaCodec, WithoutReedSolomonTheBchLayerCorrects) {
    const bytes raw = text(400);
    const encoded e = encode(raw, 0, 4, 0);
    ASSERT_EQ(e.ecc, 1);
    bytes damaged = e.stored;
    // Two single-bit errors stay within t 4 even if both fall into the same BCH block.
    damaged[3] ^= 0x40;
    damaged[200] ^= 0x02;
    bytes back;
    int rs_fixed = -1, bch_fixed = -1;
    ASSERT_EQ(decode(e, 0, damaged, &back, &rs_fixed, &bch_fixed), 0);
    EXPECT_EQ(back, raw);
    EXPECT_EQ(rs_fixed, 0);
    EXPECT_GE(bch_fixed, 2);
}

TEST(OxtaCodec, RefusesInconsistentFieldsWithoutDecoding) {
    const bytes raw = text(500);
    // No BCH layer and level 2: 500 bytes make three blocks and 548 stored bytes. The length must
    // match exactly, so one byte more or less is refused.
    const encoded e = encode(raw, 0, 0, 2);
    bytes back;
    int rs_fixed = 0, bch_fixed = 0;
    bytes longer = e.stored;
    longer.push_back(0);
    EXPECT_EQ(decode(e, 2, longer, &back, &rs_fixed, &bch_fixed), -1);
    EXPECT_EQ(decode(e, 2, bytes(e.stored.begin(), e.stored.end() - 1), &back, &rs_fixed,
                     &bch_fixed),
              -1);
    EXPECT_EQ(decode(e, 1, e.stored, &back, &rs_fixed, &bch_fixed), -1) << "wrong rs level";
    EXPECT_EQ(decode(e, 5, e.stored, &back, &rs_fixed, &bch_fixed), -1);

    encoded bad_poly = encode(raw, 0, 4, 1);
    bad_poly.poly_id = 0x53;
    EXPECT_EQ(decode(bad_poly, 1, bad_poly.stored, &back, &rs_fixed, &bch_fixed), -1);

    // A header blob size whose layered length cannot be represented must be
    // refused, not allocated.
    encoded hostile = e;
    // With no BCH layer the overflow arises in the Reed-Solomon length; setting ecc and a code id
    // below puts the BCH length in its way first. The stored data is empty, so a wrapped length
    // must not pass for a match.
    hostile.blob_len = UINT64_MAX - 3;
    EXPECT_EQ(decode(hostile, 2, bytes{}, &back, &rs_fixed, &bch_fixed), -1);
    hostile.ecc = 1;
    hostile.poly_id = 1;
    EXPECT_EQ(decode(hostile, 2, bytes{}, &back, &rs_fixed, &bch_fixed), -1);

    const bch_request req{0, nullptr};
    uint8_t* stored = nullptr;
    uint64_t stored_len = 0, blob_len = 0;
    uint16_t poly_id = 0, crc = 0;
    int ecc = 0, used = 0;
    uint8_t sha[32];
    // The encoder has the same upper bound as the decoder and the header reader: Reed-Solomon
    // levels run from 0 to 4.
    EXPECT_EQ(oxta_entry_encode(raw.data(), raw.size(), 0, &req, 5, &stored, &stored_len,
                                &blob_len, &poly_id, &ecc, &used, sha, &crc),
              -1);
}

TEST(OxtaCodec, EmptyFileAtEveryLevel) {
    for (int rs_level = 0; rs_level <= 4; rs_level++) {
        const encoded e = encode(bytes{}, 6, 8, rs_level);
        // Compression is requested, yet the blob stays empty. An lzip stream always has a header
        // and trailer, so a length of 0 shows that empty input is not compressed.
        EXPECT_EQ(e.blob_len, 0u);
        EXPECT_EQ(e.crc16, 0xFFFF);
        // Starts with one byte so that the final check proves the decode replaced it with empty
        // content.
        bytes back{1};
        int rs_fixed = -1, bch_fixed = -1;
        ASSERT_EQ(decode(e, rs_level, e.stored, &back, &rs_fixed, &bch_fixed), 0) << rs_level;
        EXPECT_TRUE(back.empty());
    }
}

}  // namespace
