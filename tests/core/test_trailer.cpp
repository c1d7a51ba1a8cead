// SPDX-License-Identifier: BSD-2-Clause
// The trailer after the end marker and its index section: CRC-32C known
// answers, building and finding a trailer whole and damaged, sections of
// unknown types, and the index records through their code and checks.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/entry_index.h"
#include "core/trailer.h"
#include "core/archive_open.h"
#include "core/crc.h"
#include "core/entry_header.h"
#include "tests/child_process.h"
#include "tests/fixtures/archive_fixture.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

using fixture::archive_bytes;
using fixture::coded_file;
using fixture::dir_entry;
using fixture::plain_file;

// A file holding the given bytes, open for reading while the test runs.
struct open_file {
    // Members are destroyed after the destructor body has run, so the descriptor is closed while
    // this directory object still exists.
    ulvar_test::scratch_dir dir{"ulvar-trailer-test"};
    int fd = -1;
    uint64_t size = 0;
    explicit open_file(const std::string& content) {
        const fs::path p = dir.path / "f";
        ulvar_test::spit(p, content);
        // A failed open leaves fd at -1, which the destructor skips; the test then fails at its
        // first read.
        fd = open(p.c_str(), O_RDONLY);
        size = content.size();
    }
    ~open_file() {
        if (fd >= 0) close(fd);
    }
};

std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Besides the fixed answers, this checks that a CRC can be carried on over data that arrives in
// pieces.
TEST(Crc32c, KnownAnswersAndContinuation) {
    EXPECT_EQ(crc32c_of("123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc32c_of("", 0), 0u);
    // RFC 3720's test vector: 32 bytes of zeros.
    const bytes zeros(32, 0);
    EXPECT_EQ(crc32c_of(zeros.data(), zeros.size()), 0x8A9136AAu);
    const std::string s = fixture::noise(10000, 3);
    // The CRC of the first part is the starting value for the rest. Cuts at 0 and 10000 leave one
    // side empty, and 7 and 9999 split at odd places.
    for (size_t cut : {0ul, 1ul, 7ul, 4096ul, 9999ul, 10000ul})
        EXPECT_EQ(crc32c_update(crc32c_of(s.data(), cut), s.data() + cut, s.size() - cut),
                  crc32c_of(s.data(), s.size()))
            << cut;
}

// An archive body (global header .. end marker) and a trailer after it with
// an index-typed section and one of a type no reader knows.
struct built {
    std::string body, file;
    // The payloads are arbitrary bytes: the trailer code carries sections without looking inside,
    // so five bytes can stand under the index type without being a valid index.
    bytes a = {1, 2, 3, 4, 5}, unknown = bytes(300, 0xAB);
};

built build_trailer() {
    built b;
    b.body = archive_bytes({dir_entry("d/"), plain_file("d/x", "hello")});
    // The unknown type comes first, so a reader has to step over its 300 bytes to reach the index
    // section.
    const trailer_section_data sections[] = {{77, b.unknown}, {TRAILER_SECTION_INDEX, b.a}};
    // The trailer is told where it will start, because the section offsets read back later count
    // from the start of the file, not of the trailer.
    b.file = b.body + str(trailer_build(b.body.size(), sections));
    return b;
}

TEST(Trailer, WholeTrailerIsFoundAndUnknownSectionsAreSkipped) {
    built b = build_trailer();
    // Lead copy, two sections, table, footer.
    EXPECT_EQ(b.file.size(), b.body.size() + 48 + 5 + 300 + 2 * 32 + 48);
    EXPECT_EQ(b.file.compare(b.body.size(), 4, "ULTR"), 0);
    open_file f(b.file);
    trailer_info info;
    std::string problem;
    // UINT64_MAX stands for an end marker whose place is not known, so the trailer has to be found
    // from the file itself.
    EXPECT_EQ(trailer_locate(f.fd, f.size, UINT64_MAX, &info, &problem), TRAILER_FOUND);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(info.start, b.body.size());
    ASSERT_EQ(info.sections.size(), 2u);
    const trailer_section_ref* ref = trailer_find_section(info, TRAILER_SECTION_INDEX);
    ASSERT_NE(ref, nullptr);
    // Payloads follow the 48-byte lead in the order given to trailer_build, which puts the index
    // after the 300 unknown bytes.
    EXPECT_EQ(ref->offset, b.body.size() + 48 + 300);
    bytes got;
    EXPECT_EQ(trailer_read_section(f.fd, *ref, &got), 0);
    EXPECT_EQ(got, b.a);
    // No section of type 2 was written; a type that is not there gives a null pointer and not an
    // error state.
    EXPECT_EQ(trailer_find_section(info, 2), nullptr);
    EXPECT_EQ(trailer_begins_at(f.fd, b.body.size(), f.size), 1);

    // A plain archive has none, and a scan accepts the trailer after its
    // end marker but not a stray byte.
    open_file plain(b.body);
    // The end marker is the last two bytes of the body, hence the - 2 here and in the scan below.
    EXPECT_EQ(trailer_locate(plain.fd, plain.size, b.body.size() - 2, &info, &problem), TRAILER_ABSENT);
    ulvar_test::scratch_dir d("ulvar-trailer-scan");
    // The scan objects to a byte directly after the end marker, but not to one after a complete
    // trailer. Junk in that place is reported by trailer_locate instead, as the damage test shows.
    for (auto [content, ok] : {std::pair{b.file, true}, {b.body + "X", false}, {b.file + "X", true}}) {
        ulvar_test::spit(d.path / "a", content);
        scan_list list{};
        uint64_t end = 0, marker = 0;
        int version = 0;
        uint32_t count = 0;
        const int r = scan_archive((d.path / "a").c_str(), &version, &count, &end, &list, &marker);
        EXPECT_EQ(r == 0, ok) << content.size();
        if (r == 0) {
            EXPECT_EQ(marker, b.body.size() - 2);
        }
        // The list starts zeroed and is freed whether or not the scan succeeded.
        scan_list_free(&list);
    }
}

// Each case is looked up twice, first without and then with the end marker's place. PARTIAL means
// that the sections can still be reached although the end of the file is wrong; DAMAGED means that
// the trailer was noticed but cannot be used.
TEST(Trailer, DamageIsNamedAndTheLeadCopyStandsInForTheFooter) {
    const built b = build_trailer();
    const uint64_t marker = b.body.size() - 2;
    // Worked back from the end of the file: a 48-byte footer, and before it two table entries of
    // 32 bytes each. flip_bit counts in bits, so byte positions are multiplied by 8 in the cases.
    const size_t footer = b.file.size() - 48, table = footer - 64;
    struct {
        const char* what;
        std::string file;
        trailer_state without_hint, with_hint;
        const char* problem;  // with the hint
    } cases[] = {
        {"footer byte", fixture::flip_bit(b.file, (footer + 10) * 8), TRAILER_PARTIAL, TRAILER_PARTIAL,
         "its footer is damaged"},
        {"footer magic", fixture::flip_bit(b.file, (b.file.size() - 1) * 8), TRAILER_PARTIAL,
         TRAILER_PARTIAL, "its footer is damaged"},
        {"junk after it", b.file + "junk", TRAILER_PARTIAL, TRAILER_PARTIAL, "4 bytes follow the trailer"},
        {"zeros after it", b.file + std::string(4096, '\0'), TRAILER_PARTIAL, TRAILER_PARTIAL,
         "4096 bytes follow the trailer"},
        {"cut by one byte", b.file.substr(0, b.file.size() - 1), TRAILER_DAMAGED, TRAILER_DAMAGED,
         "the trailer is cut short"},
        // Cut where two zero bytes end the file, it looks like a plain
        // archive from its end; the lead is found once the walk reaches the
        // end marker.
        {"cut to end in 00 00", b.file.substr(0, b.file.size() - 20), TRAILER_ABSENT, TRAILER_DAMAGED,
         "the trailer is cut short"},
        {"table", fixture::flip_bit(b.file, (table + 9) * 8), TRAILER_DAMAGED, TRAILER_DAMAGED,
         "its section table is damaged"},
        {"lead and footer", fixture::flip_bit(fixture::flip_bit(b.file, (footer + 20) * 8),
                                              (b.body.size() + 20) * 8),
         TRAILER_DAMAGED, TRAILER_DAMAGED, "its footer is damaged"},
    };
    for (auto& c : cases) {
        open_file f(c.file);
        trailer_info info;
        std::string problem;
        // Without the end marker's place, the lead is searched for.
        EXPECT_EQ(trailer_locate(f.fd, f.size, UINT64_MAX, &info, &problem), c.without_hint) << c.what;
        // With ABSENT there is no damage to describe, so the text is compared only for the other
        // states.
        if (c.without_hint != TRAILER_ABSENT) {
            EXPECT_EQ(problem, c.problem) << c.what;
        }
        EXPECT_EQ(trailer_locate(f.fd, f.size, marker, &info, &problem), c.with_hint) << c.what;
        EXPECT_EQ(problem, c.problem) << c.what;
        // A partial trailer must still lead to a readable section, with the same bytes that were
        // put in.
        if (c.with_hint == TRAILER_PARTIAL) {
            const trailer_section_ref* ref = trailer_find_section(info, TRAILER_SECTION_INDEX);
            ASSERT_NE(ref, nullptr) << c.what;
            bytes got;
            EXPECT_EQ(trailer_read_section(f.fd, *ref, &got), 0) << c.what;
            EXPECT_EQ(got, b.a) << c.what;
        }
    }
    // A damaged section is read and said to be damaged.
    std::string hit = fixture::flip_bit(b.file, (b.body.size() + 48 + 300 + 2) * 8);
    open_file f(hit);
    trailer_info info;
    std::string problem;
    ASSERT_EQ(trailer_locate(f.fd, f.size, UINT64_MAX, &info, &problem), TRAILER_FOUND);
    bytes got;
    EXPECT_EQ(trailer_read_section(f.fd, *trailer_find_section(info, TRAILER_SECTION_INDEX), &got), 1);
}

// An archive written by the fixture library, and its index as the program
// builds it.
struct indexed {
    std::string body;
    archive_index idx;
    std::vector<uint8_t> section;
};

// Gives the index tests one archive with a directory, a plain file and two coded files, together
// with its collected index and the encoded section. Tests refer to entries by position, so new
// ones belong at the end, with the expected count of 4 adjusted.
indexed make_indexed() {
    indexed x;
    std::vector<fixture::raw_entry> entries = {
        dir_entry("photos/"), plain_file("photos/a.txt", "first file"),
        coded_file("photos/b.bin", fixture::noise(3000, 5), 6, 8),
        coded_file("photos/c.txt", fixture::text(20000), 6, 16)};
    // A negative time checks that the sign survives encoding and decoding.
    entries[1].mtime = -5;  // before 1970
    // Sets a bit above the usual 0777, so that a record keeping only the nine permission bits
    // would be caught.
    entries[2].mode = 04755;
    x.body = archive_bytes(entries);
    open_file f(x.body);
    std::string why;
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_EQ(index_collect(f.fd, f.size, &x.idx, &why), 0) << why;
    x.section = index_section_encode(x.idx);
    return x;
}

TEST(EntryIndex, RecordsRoundTripThroughTheirCode) {
    indexed x = make_indexed();
    ASSERT_EQ(x.idx.records.size(), 4u);
    // The fixture's own parser supplies the expected offsets and paths, so the collected index is
    // not merely compared with itself.
    const fixture::raw_archive raw = fixture::parse_archive(x.body);
    for (size_t i = 0; i < 4; i++) {
        const index_record& r = x.idx.records[i];
        const fixture::raw_entry& e = raw.entries[i];
        EXPECT_EQ(r.offset, e.offset);
        EXPECT_EQ(r.path, e.path);
        // The check is the CRC-32C of the header and path as on disk.
        const std::string disk = x.body.substr(e.offset, 80 + e.path.size());
        EXPECT_EQ(r.check, crc32c_of(disk.data(), disk.size())) << i;
    }
    EXPECT_EQ(x.idx.end_marker, x.body.size() - 2);

    archive_index back;
    // Starting at -1 shows that the decoder really writes the 0 expected below.
    int corrected = -1;
    std::string why;
    // The archive size is passed in so that the decoder can refuse records that point past it.
    ASSERT_EQ(index_section_decode(x.section, x.body.size(), &back, &corrected, &why), 0) << why;
    EXPECT_EQ(corrected, 0);
    ASSERT_EQ(back.records.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        const index_record &a = x.idx.records[i], &b = back.records[i];
        EXPECT_EQ(b.offset, a.offset);
        EXPECT_EQ(b.path, a.path);
        EXPECT_EQ(b.check, a.check);
        // Computing the check afresh from the decoded header covers many fields in one comparison;
        // comparing only the stored check values would not show that the header itself came back.
        EXPECT_EQ(index_entry_check(&b.h, b.path.data(), b.path.size()),
                  index_entry_check(&a.h, a.path.data(), a.path.size()))
            << "every copied field comes back: " << i;
        EXPECT_EQ(b.h.mtime, a.h.mtime);
        EXPECT_EQ(b.h.mode, a.h.mode);
    }
    EXPECT_EQ(back.end_marker, x.idx.end_marker);
}

// In the first layout (version 1, both header copies first, one BCH run),
// which archives made before the sliced layout hold; the sliced layout has
// its own damage table in test_entry_index_sections.cpp.
TEST(EntryIndex, SectionDamageIsCorrectedOrRefusedNeverMisread) {
    indexed x = make_indexed();
    x.section = index_section_encode(x.idx, SECTION_LAYOUT_ONE_RUN);
    const size_t head = 76, data = 2 * head;
    struct {
        const char* what;
        std::vector<size_t> bits;
        bool decodes;
    } cases[] = {
        {"first header copy", {(10) * 8 + 3}, true},
        {"second header copy", {(head + 10) * 8}, true},
        {"both header copies", {(10) * 8, (head + 10) * 8}, false},
        {"sixteen bits of records", {}, true},
        {"a hundred bits of records", {}, false},
    };
    for (size_t i = 0; i < 16; i++) cases[3].bits.push_back(data * 8 + 1 + i * 13);
    for (size_t i = 0; i < 100; i++) cases[4].bits.push_back(data * 8 + i * 3);
    for (auto& c : cases) {
        std::vector<uint8_t> s = x.section;
        for (size_t bit : c.bits) s[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
        archive_index back;
        int corrected = 0;
        std::string why;
        const int r = index_section_decode(s, x.body.size(), &back, &corrected, &why);
        EXPECT_EQ(r == 0, c.decodes) << c.what << ": " << why;
        if (r == 0) {
            ASSERT_EQ(back.records.size(), x.idx.records.size()) << c.what;
            for (size_t k = 0; k < back.records.size(); k++)
                EXPECT_EQ(back.records[k].path, x.idx.records[k].path) << c.what;
        } else {
            EXPECT_TRUE(back.records.empty()) << c.what;
            EXPECT_NE(why, "") << c.what;
        }
    }
    // Records that describe entries beyond the file are refused even with
    // every check intact (a hostile writer can make those).
    archive_index back;
    int corrected = 0;
    std::string why;
    EXPECT_NE(index_section_decode(x.section, x.body.size() - 100, &back, &corrected, &why), 0);
}

// Damages the header on disk and reads it back with the help of its index record. Path, sizes,
// mode and header CRC can be restored from the record; the SHA-256 cannot, so a hit there is
// reported separately and the hash has to be worked out from the data.
TEST(EntryIndex, DamagedHeadersAreRebuiltFromTheirRecord) {
    indexed x = make_indexed();
    const index_record& rec = x.idx.records[3];  // photos/c.txt, compressed, t = 16
    const size_t at = rec.offset;
    struct {
        const char* what;
        // Offsets from the start of the entry: 30 to 61 hold the SHA-256, and 80 onwards the path.
        // One hit in the hash is enough for NO_SHA, whatever else is damaged.
        std::vector<size_t> bytes_hit;
        index_check want;
    } cases[] = {
        {"intact", {}, INDEX_HEADER_OK},
        {"path", {80 + 3}, INDEX_HEADER_FIXED},
        {"path length", {0}, INDEX_HEADER_FIXED},
        {"sizes and mode", {10, 20, 64}, INDEX_HEADER_FIXED},
        {"header CRC", {77}, INDEX_HEADER_FIXED},
        {"SHA-256", {40}, INDEX_HEADER_NO_SHA},
        {"everything", {0, 5, 10, 20, 30, 40, 50, 60, 70, 79, 85}, INDEX_HEADER_NO_SHA},
    };
    for (auto& c : cases) {
        std::string file = x.body;
        // XOR with a nonzero value changes the byte whatever it held, so each listed hit is real
        // damage.
        for (size_t b : c.bytes_hit) file[at + b] = char(file[at + b] ^ 0x5A);
        open_file f(file);
        entry_header h{};
        index_check got = INDEX_HEADER_OK;
        // A lost SHA-256 is no failure of the call: it still returns 0, and got carries the
        // verdict.
        ASSERT_EQ(index_read_header(f.fd, rec, &h, &got), 0) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_STREQ(h.path, "photos/c.txt") << c.what;
        EXPECT_EQ(h.stored_size, rec.h.stored_size) << c.what;
        if (got == INDEX_HEADER_NO_SHA) {
            // Recomputed from the data, and only when the data is right.
            const std::string stored = x.body.substr(at + 80 + 12, rec.h.stored_size);
            uint8_t sha[32];
            ASSERT_EQ(index_recover_sha(rec, reinterpret_cast<const uint8_t*>(stored.data()),
                                        stored.size(), sha),
                      0)
                << c.what;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(sha), 32), x.body.substr(at + 30, 32));
            std::string wrong = fixture::flip_bit(stored, 8 * 100);
            // Together with the line above this makes forty wrong bits, seven apart, from bit 800
            // to bit 1073. Recovery has to refuse such data instead of returning a hash of the
            // wrong content.
            for (int k = 1; k < 40; k++) wrong = fixture::flip_bit(wrong, 8 * 100 + 7 * k);
            EXPECT_NE(index_recover_sha(rec, reinterpret_cast<const uint8_t*>(wrong.data()),
                                        wrong.size(), sha),
                      0)
                << c.what;
        } else {
            // In the other two outcomes the hash was never hit, so it must equal the bytes of the
            // undamaged archive.
            EXPECT_EQ(std::memcmp(h.sha256, x.body.data() + at + 30, 32), 0) << c.what;
        }
        // Each case reads into its own header, which is released before the next one starts.
        entry_header_free(&h);
    }
}

}  // namespace
