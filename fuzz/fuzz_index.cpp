// SPDX-License-Identifier: BSD-2-Clause
// The index section decoder, and the index as the readers load it.
//
// The first byte chooses what the rest is:
//   0  an index section, decoded for a file of the size in the next 8 bytes;
//   1  records in their column form (a count in 4 bytes, then the columns),
//      wrapped as the writer would and decoded likewise, so that the
//      fuzzer reaches the column parser past the section's BCH and checksums;
//   2  a whole archive file, its index loaded as the readers load it;
//   3  records in the sliced layout under damage (fuzz/fuzz_sections.h):
//      corrected or refused, never misread, and a lost 4 KiB run survived.
// Whatever decodes describes entries in order inside the file, whose paths
// together fit in it, and encodes back to the same records.  An index that
// loads never contradicts an intact header: each intact header at a
// record's place is that record, and no intact header lies between records.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/entry_index.h"
#include "core/trailer.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_sections.h"

namespace index_fuzz {

void check_places(const archive_index& idx, uint64_t size) {
    uint64_t pos = ULVAR_GLOBAL_HEADER_LEN, paths = 0;
    for (const index_record& r : idx.records) {
        FUZZ_CHECK(r.offset >= pos);
        FUZZ_CHECK(!r.path.empty() && r.path.size() <= 65535);
        paths += r.path.size();
        pos = r.offset + ULVAR_ENTRY_HEADER_LEN + r.path.size() + r.h.stored_size;
        FUZZ_CHECK(pos <= size);
    }
    FUZZ_CHECK(paths <= size);
    FUZZ_CHECK(idx.end_marker >= pos && idx.end_marker + 2 <= size);
}

bool same_record(const index_record& a, const index_record& b) {
    uint8_t x[ULVAR_ENTRY_HEADER_LEN], y[ULVAR_ENTRY_HEADER_LEN];
    entry_header_encode(&a.h, uint16_t(a.path.size()), x);
    entry_header_encode(&b.h, uint16_t(b.path.size()), y);
    return a.offset == b.offset && a.path == b.path && a.check == b.check &&
           std::memcmp(x, y, sizeof x) == 0;
}

void decode_section(std::span<const uint8_t> section, uint64_t size) {
    archive_index idx;
    int corrected = 0;
    std::string why;
    if (index_section_decode(section, size, &idx, &corrected, &why) != 0) {
        FUZZ_CHECK(idx.records.empty() && !why.empty());
        return;
    }
    check_places(idx, size);
    // Encoded again, the records come back the same.
    const std::vector<uint8_t> again = index_section_encode(idx);
    archive_index back;
    FUZZ_CHECK(index_section_decode(again, size, &back, &corrected, &why) == 0);
    FUZZ_CHECK(corrected == 0 && back.records.size() == idx.records.size());
    FUZZ_CHECK(back.end_marker == idx.end_marker);
    for (size_t i = 0; i < idx.records.size(); i++) FUZZ_CHECK(same_record(back.records[i], idx.records[i]));
}

// The header at offset at, when its CRC-32 holds, its fields are usable and
// its path is acceptable.
bool intact(const uint8_t* data, size_t size, uint64_t at, std::string* path) {
    if (at > size || size - at < ULVAR_ENTRY_HEADER_LEN) return false;
    const uint8_t* b = data + at;
    const uint16_t plen = get16le(b);
    if (plen == 0 || crc32_of(b, 76) != get32le(b + 76) || !arc_format_ulvr.usable(b)) return false;
    if (size - at - ULVAR_ENTRY_HEADER_LEN < plen) return false;
    path->assign(reinterpret_cast<const char*>(b) + ULVAR_ENTRY_HEADER_LEN, plen);
    return entry_path_acceptable(path->data(), plen);
}

void load_file(const uint8_t* data, size_t size) {
    const int fd = memfd_create("index", 0);
    if (fd < 0) return;
    if (pwrite(fd, data, size, 0) != ssize_t(size)) {
        close(fd);
        return;
    }
    archive_index idx;
    std::string why;
    if (index_load(fd, size, UINT64_MAX, &idx, &why) == INDEX_LOADED) {
        check_places(idx, size);
        uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
        std::string path;
        for (const index_record& r : idx.records) {
            for (uint64_t p = pos; p < r.offset; p++) {
                const bool found = intact(data, size, p, &path);
                FUZZ_CHECK(!found || get64le(data + p + 14) > size - p - 80 - path.size());
            }
            if (intact(data, size, r.offset, &path)) {
                // The record is that header (a few path bits apart at most).
                FUZZ_CHECK(path.size() == r.path.size());
                entry_header h = r.h;
                std::memcpy(h.sha256, data + r.offset + 30, 32);
                uint8_t b[ULVAR_ENTRY_HEADER_LEN];
                entry_header_encode(&h, uint16_t(path.size()), b);
                FUZZ_CHECK(std::memcmp(b, data + r.offset, sizeof b) == 0);
            }
            entry_header h{};
            index_check c;
            if (index_read_header(fd, r, &h, &c) == 0) entry_header_free(&h);
            pos = r.offset + ULVAR_ENTRY_HEADER_LEN + r.path.size() + r.h.stored_size;
        }
        for (uint64_t p = pos; p < idx.end_marker; p++) {
            const bool found = intact(data, size, p, &path);
            FUZZ_CHECK(!found || get64le(data + p + 14) > size - p - 80 - path.size());
        }
        // As many entries as a global header of this format counts.
        if (size >= ULVAR_GLOBAL_HEADER_LEN && std::memcmp(data, "ULVR", 4) == 0 &&
            data[4] == ULVAR_FORMAT_VERSION)
            FUZZ_CHECK(get32le(data + 6) == idx.records.size());
    }
    close(fd);
}

}  // namespace index_fuzz

FUZZ_TARGET(index) {
    fuzz::reader in{data, size};
    const uint8_t mode = in.u8() % 4;
    if (mode == 2) {
        index_fuzz::load_file(in.p, in.left);
        return 0;
    }
    if (mode == 3) {
        static const section_form form = {{'U', 'I', 'D', 'X'}, 1, 8192, false, false, "cut", "heads",
                                          "inconsistent", "beyond", "checksum"};
        section_fuzz::hurt_and_check(form, in);
        return 0;
    }
    // Up to 256 MiB: paths may take what the file holds, and the fuzzer's
    // memory limit is 2 GiB.
    const uint64_t file_size = in.u64() & ((uint64_t(1) << 28) - 1);
    if (mode == 0) {
        index_fuzz::decode_section(std::span<const uint8_t>(in.p, in.left), file_size);
        return 0;
    }
    const uint32_t count = in.u32();
    const std::vector<uint8_t> section =
        index_section_wrap(std::span<const uint8_t>(in.p, in.left), count);
    if (!section.empty()) index_fuzz::decode_section(section, file_size);
    return 0;
}
