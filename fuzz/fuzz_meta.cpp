// SPDX-License-Identifier: BSD-2-Clause
// The metadata section decoder (core/entry_meta.h).
//
// The first byte chooses what the rest is:
//   0  records in their stored form: a count in 4 bytes, then the records,
//      decoded as the section's blob would be, so that the fuzzer reaches
//      the record parser past the section's BCH and checksums;
//   1  a whole section;
//   2  records in the sliced layout under damage (fuzz/fuzz_sections.h):
//      corrected or refused, never misread, and a lost 4 KiB run survived.
// Whatever decodes holds only records a reader may act on (kinds known,
// paths by the entry path rules, fields within their ranges), and encodes
// back to records that decode to the same.
#include <string>
#include <vector>

#include "core/entry_header.h"
#include "core/entry_meta.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_sections.h"

namespace meta_fuzz {

bool same(const meta_record& a, const meta_record& b) {
    if (a.kind != b.kind || a.path != b.path || a.has_owner != b.has_owner || a.uid != b.uid || a.gid != b.gid ||
        a.user != b.user || a.group != b.group || a.has_nsec != b.has_nsec || a.nsec != b.nsec ||
        a.has_time != b.has_time || a.mtime != b.mtime || a.has_mode != b.has_mode || a.mode != b.mode ||
        a.major != b.major || a.minor != b.minor || a.sparse != b.sparse || a.xattrs.size() != b.xattrs.size() ||
        a.extents.size() != b.extents.size())
        return false;
    // Targets are written for links only; other kinds drop them.
    if ((a.kind == META_SYMLINK || a.kind == META_HARDLINK) && a.target != b.target) return false;
    for (size_t i = 0; i < a.xattrs.size(); i++)
        if (a.xattrs[i].name != b.xattrs[i].name || a.xattrs[i].value != b.xattrs[i].value) return false;
    for (size_t i = 0; i < a.extents.size(); i++)
        if (a.extents[i].offset != b.extents[i].offset || a.extents[i].length != b.extents[i].length) return false;
    return true;
}

void check(const archive_meta& m) {
    for (const meta_record& r : m.records) {
        FUZZ_CHECK(r.kind <= META_KIND_LAST);
        FUZZ_CHECK(entry_path_acceptable(r.path.data(), r.path.size()));
        FUZZ_CHECK(r.nsec <= 999999999 && r.mode <= 07777);
        if (r.kind == META_SYMLINK) FUZZ_CHECK(!r.target.empty() && r.target.find('\0') == std::string::npos);
        if (r.kind == META_HARDLINK) FUZZ_CHECK(entry_path_acceptable(r.target.data(), r.target.size()));
        uint64_t end = 0;
        for (const meta_extent& e : r.extents) {
            FUZZ_CHECK(e.offset >= end);
            end = e.offset + e.length;
        }
        for (const meta_xattr& x : r.xattrs) FUZZ_CHECK(!x.name.empty() && x.name.find('\0') == std::string::npos);
    }
    // Encoded again, the records come back the same.
    archive_meta back;
    size_t dropped = 0;
    std::string why;
    const std::vector<uint8_t> again = meta_records_encode(m);
    FUZZ_CHECK(meta_records_decode(again, uint32_t(m.records.size()), &back, &dropped, &why) == 0);
    FUZZ_CHECK(dropped == 0 && back.records.size() == m.records.size());
    for (size_t i = 0; i < m.records.size(); i++) FUZZ_CHECK(same(m.records[i], back.records[i]));
}

}  // namespace meta_fuzz

FUZZ_TARGET(meta) {
    fuzz::reader in{data, size};
    const uint8_t mode = in.u8() % 3;
    if (mode == 2) {
        static const section_form form = {{'U', 'M', 'E', 'T'}, 6, 8192, false, true, "cut", "heads",
                                          "inconsistent", "beyond", "checksum"};
        section_fuzz::hurt_and_check(form, in);
        return 0;
    }
    archive_meta m;
    size_t dropped = 0;
    std::string why;
    if (mode == 0) {
        const uint32_t count = in.u32() & 0xFFFF;
        if (meta_records_decode(std::span<const uint8_t>(in.p, in.left), count, &m, &dropped, &why) == 0)
            meta_fuzz::check(m);
        else
            FUZZ_CHECK(m.records.empty() && !why.empty());
        return 0;
    }
    int corrected = 0;
    if (meta_section_decode(std::span<const uint8_t>(in.p, in.left), uint64_t(1) << 26, &m, &corrected, &dropped,
                            &why) == 0)
        meta_fuzz::check(m);
    else
        FUZZ_CHECK(m.records.empty() && !why.empty());
    return 0;
}
