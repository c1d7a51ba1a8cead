// SPDX-License-Identifier: BSD-2-Clause
// The metadata section: every kind and field through encode and decode,
// a bad record costing itself alone, framing that does not add up refusing
// the whole, and the section's BCH code and checksums.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/entry_meta.h"

namespace {

// The helpers here build metadata bytes by hand, from number to field to record, so the tests can
// feed the decoder input that the encoder would not be asked to make. Two tests work on the whole
// section: they encode a model archive, decode it plain or damaged, and compare the result with
// the model. The other two pass hand-built records straight to the record decoder, with no header
// or code around them. They separate a record whose content is refused, which is dropped and
// counted, from lengths that do not add up, which make the decoder return -1 with an empty list.
std::vector<uint8_t> varint(uint64_t v) {
    std::vector<uint8_t> o;
    while (v >= 0x80) {
        // The cast keeps the low eight bits, so this stores seven bits of the value, lowest first,
        // with the top bit set to say that more follow. 300 becomes 0xAC 0x02.
        o.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    o.push_back(uint8_t(v));
    return o;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& b) { to.insert(to.end(), b.begin(), b.end()); }

// The length is taken from the value, so a field made here is framed correctly even when its
// content is bad. field(4, varint(5)) gives the bytes 4, 1, 5.
std::vector<uint8_t> field(uint64_t tag, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> f = varint(tag);
    append(f, varint(value.size()));
    append(f, value);
    return f;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The path is split in two: how many bytes it takes over from the previous record's path, then the
// rest in full. The length of the fields closes the framing, which lets a decoder step over a
// record it refuses. Neither shared nor the rest is checked here, so a test can ask for a prefix
// that does not exist.
std::vector<uint8_t> record(uint8_t kind, uint64_t shared, const std::string& rest, const std::vector<uint8_t>& fields) {
    std::vector<uint8_t> r{kind};
    append(r, varint(shared));
    append(r, varint(rest.size()));
    append(r, bytes(rest));
    append(r, varint(fields.size()));
    append(r, fields);
    return r;
}

archive_meta every_kind() {
    archive_meta m;
    meta_record e;
    e.path = "d/f";
    e.has_owner = true;
    e.uid = 1234;
    e.gid = 4321;
    e.user = "someone";
    e.group = "staff";
    e.has_nsec = true;
    // The largest value that is still less than a second; one more is among the bad records below.
    e.nsec = 999999999;
    // The explicit length of 8 keeps the zero bytes in the value, which a plain literal would cut
    // at the first one. The second attribute has an empty value and must still come back as an
    // attribute.
    e.xattrs = {{"system.posix_acl_access", std::string("\x02\0\0\0\x01\0\x07\0", 8)}, {"user.x", ""}};
    e.sparse = true;
    e.extents = {{4096, 4096}, {1 << 20, 1}};
    m.records.push_back(e);
    meta_record l;
    l.kind = META_SYMLINK;
    l.path = "d/link";
    // A symbolic link may point out of the tree and hold a byte that is not valid UTF-8, and both
    // must survive. The same kind of target in a hard link gets the record dropped.
    l.target = "../../elsewhere/\xff";
    l.has_time = true;
    // A time before 1970, so the sign has to survive the encoding.
    l.mtime = -5;
    l.has_mode = true;
    l.mode = 0777;
    m.records.push_back(l);
    meta_record h;
    h.kind = META_HARDLINK;
    h.path = "d/second";
    h.target = "d/f";
    m.records.push_back(h);
    meta_record dev;
    dev.kind = META_BLOCKDEV;
    dev.path = "dev/sda";
    dev.major = 8;
    // The largest 32-bit number: the minor must not be narrowed or taken as negative.
    dev.minor = 4294967295u;
    m.records.push_back(dev);
    meta_record fifo;
    fifo.kind = META_FIFO;
    fifo.path = "fifo";
    m.records.push_back(fifo);
    return m;
}

void expect_same(const archive_meta& a, const archive_meta& b) {
    // A fatal assertion in a helper leaves only the helper, but that is enough here: it keeps the
    // loop from indexing past the end of the shorter list. The attribute and extent counts below
    // are asserted for the same reason.
    ASSERT_EQ(a.records.size(), b.records.size());
    for (size_t i = 0; i < a.records.size(); i++) {
        const meta_record &x = a.records[i], &y = b.records[i];
        SCOPED_TRACE(x.path);
        EXPECT_EQ(x.kind, y.kind);
        EXPECT_EQ(x.path, y.path);
        EXPECT_EQ(x.has_owner, y.has_owner);
        EXPECT_EQ(x.uid, y.uid);
        EXPECT_EQ(x.gid, y.gid);
        EXPECT_EQ(x.user, y.user);
        EXPECT_EQ(x.group, y.group);
        EXPECT_EQ(x.nsec, y.nsec);
        EXPECT_EQ(x.has_time, y.has_time);
        EXPECT_EQ(x.mtime, y.mtime);
        EXPECT_EQ(x.mode, y.mode);
        EXPECT_EQ(x.target, y.target);
        EXPECT_EQ(x.major, y.major);
        EXPECT_EQ(x.minor, y.minor);
        ASSERT_EQ(x.xattrs.size(), y.xattrs.size());
        for (size_t k = 0; k < x.xattrs.size(); k++) {
            EXPECT_EQ(x.xattrs[k].name, y.xattrs[k].name);
            EXPECT_EQ(x.xattrs[k].value, y.xattrs[k].value);
        }
        EXPECT_EQ(x.sparse, y.sparse);
        ASSERT_EQ(x.extents.size(), y.extents.size());
        for (size_t k = 0; k < x.extents.size(); k++) {
            EXPECT_EQ(x.extents[k].offset, y.extents[k].offset);
            EXPECT_EQ(x.extents[k].length, y.extents[k].length);
        }
    }
}

TEST(EntryMeta, EveryKindAndFieldRoundTripsThroughTheSection) {
    const archive_meta m = every_kind();
    const std::vector<uint8_t> sec = meta_section_encode(m);
    ASSERT_FALSE(sec.empty());
    EXPECT_EQ(std::string(sec.begin(), sec.begin() + 4), "UMET");
    archive_meta back;
    // Both results start at values a clean decode cannot give, so the zeros expected below must
    // have been written by the decoder.
    int corrected = -1;
    size_t dropped = 9;
    std::string why;
    ASSERT_EQ(meta_section_decode(sec, 1 << 20, &back, &corrected, &dropped, &why), 0) << why;
    EXPECT_EQ(corrected, 0);
    EXPECT_EQ(dropped, 0u);
    expect_same(m, back);
}

// Bits flipped in the protected records are corrected; damage beyond the
// code, or in both header copies, refuses the section (the entries' data
// is elsewhere and unaffected).  In the first layout (version 1), which
// archives made before the sliced one hold; the sliced layout's damage
// table is in test_entry_index_sections.cpp.
TEST(EntryMeta, SectionDamageIsCorrectedOrRefused) {
    // The layout is named because the offsets below hold only for it: header copies at 0 and 76,
    // then the records from 2 * 76 = 152.
    const std::vector<uint8_t> sec = meta_section_encode(every_kind(), SECTION_LAYOUT_ONE_RUN);
    archive_meta back;
    int corrected = 0;
    size_t dropped = 0;
    std::string why;
    std::vector<uint8_t> flipped = sec;
    flipped[0] ^= 0x01;           // first header copy: the second is used
    flipped[152 + 3] ^= 0x10;     // records blob
    flipped[152 + 20] ^= 0x80;
    ASSERT_EQ(meta_section_decode(flipped, 1 << 20, &back, &corrected, &dropped, &why), 0) << why;
    // Two single bits were flipped in the records. The flip in the first header copy is not
    // counted, since that copy is passed over and not repaired.
    EXPECT_EQ(corrected, 2);
    expect_same(every_kind(), back);

    std::vector<uint8_t> ruined = sec;
    // Inverting 40 bytes in a row makes 320 wrong bits, more than the code can correct.
    for (size_t i = 152; i < 152 + 40 && i < ruined.size(); i++) ruined[i] ^= 0xff;
    EXPECT_EQ(meta_section_decode(ruined, 1 << 20, &back, &corrected, &dropped, &why), -1);
    // The list still held the records of the successful decode above, so a refusal has to empty
    // it.
    EXPECT_TRUE(back.records.empty());
    std::vector<uint8_t> headless = sec;
    headless[0] ^= 1;
    headless[76] ^= 1;
    EXPECT_EQ(meta_section_decode(headless, 1 << 20, &back, &corrected, &dropped, &why), -1);
    EXPECT_EQ(why, "both copies of the metadata header are damaged");
}

// One bad record between two good ones: dropped alone, and the record
// after it (whose path is coded against the dropped one's) still read.
TEST(EntryMeta, ABadRecordCostsItselfAlone) {
    const std::vector<uint8_t> good = field(4, varint(5));
    struct bad_case {
        const char* name;
        std::vector<uint8_t> record;
    };
    const std::vector<bad_case> cases = {
        {"nanoseconds of a second or more", record(0, 0, "a/bad", field(4, varint(1000000000)))},
        {"mode beyond 07777", record(1, 0, "a/bad", field(6, varint(010000)))},
        {"symbolic link without a target", record(1, 0, "a/bad", {})},
        {"hard link leaving the tree", record(2, 0, "a/bad", field(7, bytes("../../etc/passwd")))},
        {"hard link to an absolute path", record(2, 0, "a/bad", field(7, bytes("/etc/passwd")))},
        {"path with a .. component", record(3, 0, "a/../../bad", {})},
        {"absolute path", record(3, 0, "/a/bad", {})},
        {"unknown kind", record(17, 0, "a/bad", {})},
        {"a field running past its record", [] {
             // Tag 4 claims nine bytes and one follows. The record's own length of 3 is right, so
             // the fault stays inside the record and the next one can be found.
             std::vector<uint8_t> r = record(0, 0, "a/bad", {4, 9, 1});
             return r;
         }()},
        {"owner with a uid beyond 32 bits", record(0, 0, "a/bad", field(1, [] {
                                                    // The uid is 2^33 and the gid 0. The number itself
                                                    // is well formed, so the refusal has to come from
                                                    // its range.
                                                    auto v = varint(uint64_t(1) << 33);
                                                    append(v, varint(0));
                                                    return v;
                                                }()))},
        {"extent count the field cannot hold", record(0, 0, "a/bad", field(10, varint(1000)))},
        {"xattr without a name", record(0, 0, "a/bad", field(9, varint(0)))},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> recs = record(0, 0, "a/first", good);
        append(recs, c.record);
        // "a/" shared with the bad record's path where it has them.
        const bool shares = c.record.size() > 3 && c.record[3] == 'a' && c.record[4] == '/';
        // With shared = 2 the last path takes "a/" from the dropped record, so the decoder must
        // keep that path as the base even though it refuses the record. For "/a/bad" the first two
        // bytes are "/a", and the path is given in full.
        append(recs, shares ? record(0, 2, "last", good) : record(0, 0, "a/last", good));
        archive_meta m;
        size_t dropped = 0;
        std::string why;
        // The count of 3 includes the bad record, and the call still succeeds: a drop shows only
        // in dropped.
        ASSERT_EQ(meta_records_decode(recs, 3, &m, &dropped, &why), 0) << why;
        EXPECT_EQ(dropped, 1u);
        ASSERT_EQ(m.records.size(), 2u);
        EXPECT_EQ(m.records[0].path, "a/first");
        EXPECT_EQ(m.records[1].path, "a/last");
        EXPECT_EQ(m.records[1].nsec, 5u);
    }
}

// Framing that does not add up leaves nothing to trust; an unknown tag is
// a later writer's field and is skipped.
TEST(EntryMeta, BrokenFramingRefusesTheWholeAndUnknownTagsAreSkipped) {
    // Eight bytes in all: 0, 0, 1, 'a', 3, 4, 1, 7. The cases below break this framing from
    // outside, by a wrong count, an extra byte or a missing one.
    const std::vector<uint8_t> one = record(0, 0, "a", field(4, varint(7)));
    struct frame_case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t count;
    };
    std::vector<uint8_t> trailing = one;
    trailing.push_back(0);
    // The fields are still said to be 3 bytes long but only 2 remain.
    std::vector<uint8_t> cut(one.begin(), one.end() - 1);
    const std::vector<frame_case> cases = {
        {"more records counted than held", one, 2},
        {"bytes after the last record", trailing, 1},
        {"a record cut short", cut, 1},
        {"shared bytes beyond the previous path", record(0, 5, "a", {}), 1},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.name);
        archive_meta m;
        size_t dropped = 0;
        std::string why;
        EXPECT_EQ(meta_records_decode(c.bytes, c.count, &m, &dropped, &why), -1);
        EXPECT_TRUE(m.records.empty());
        EXPECT_FALSE(why.empty());
    }
    // The unknown field comes first, so tag 4 is reached only if the decoder steps over exactly
    // the five bytes the unknown field's length gives.
    std::vector<uint8_t> f = field(99, bytes("later"));
    append(f, field(4, varint(42)));
    archive_meta m;
    size_t dropped = 0;
    std::string why;
    ASSERT_EQ(meta_records_decode(record(0, 0, "x", f), 1, &m, &dropped, &why), 0);
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(m.records[0].nsec, 42u);
}

}  // namespace
