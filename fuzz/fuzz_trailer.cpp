// SPDX-License-Identifier: BSD-2-Clause
// The trailer and its index section on arbitrary bytes taken as a whole
// file: finding the trailer from its end (and from every plausible end
// marker), reading its sections, decoding an index, and reading each
// indexed header back.  Whatever an index that decodes says must lie inside
// the file, entry after entry.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/entry_index.h"
#include "core/trailer.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "fuzz/fuzz_common.h"

namespace {

void check_index(const archive_index& idx, uint64_t size) {
    uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
    for (const index_record& r : idx.records) {
        FUZZ_CHECK(r.offset >= pos);
        FUZZ_CHECK(!r.path.empty() && r.path.size() <= 65535 && r.path[0] != '/');
        pos = r.offset + ULVAR_ENTRY_HEADER_LEN + r.path.size() + r.h.stored_size;
        FUZZ_CHECK(pos <= size);
    }
    FUZZ_CHECK(idx.end_marker >= pos && idx.end_marker + 2 <= size);
}

}  // namespace

FUZZ_TARGET(trailer) {
    const int fd = memfd_create("trailer", 0);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t w = write(fd, data + done, size - done);
        if (w <= 0) break;
        done += size_t(w);
    }
    std::vector<uint64_t> hints = {UINT64_MAX};
    // Every offset followed by the lead magic could be the end marker's.
    for (size_t i = 2 + ULVAR_GLOBAL_HEADER_LEN; i + 4 <= size && hints.size() < 16; i++)
        if (std::memcmp(data + i, "ULTR", 4) == 0) hints.push_back(i - 2);
    for (uint64_t hint : hints) {
        trailer_info info;
        std::string problem;
        const trailer_state st = trailer_locate(fd, size, hint, &info, &problem);
        if (st == TRAILER_FOUND || st == TRAILER_PARTIAL) {
            FUZZ_CHECK(info.start + info.length <= size || st == TRAILER_PARTIAL);
            for (const trailer_section_ref& s : info.sections) {
                FUZZ_CHECK(s.offset >= info.start && s.offset + s.length <= size);
                std::vector<uint8_t> bytes;
                if (trailer_read_section(fd, s, &bytes) < 0) continue;
                archive_index idx;
                int corrected = 0;
                std::string why;
                if (index_section_decode(bytes, size, &idx, &corrected, &why) == 0) {
                    check_index(idx, size);
                    for (const index_record& r : idx.records) {
                        entry_header h{};
                        index_check c;
                        if (index_read_header(fd, r, &h, &c) == 0) entry_header_free(&h);
                    }
                }
            }
        }
        archive_index idx;
        std::string why;
        if (index_load(fd, size, hint, &idx, &why) == INDEX_LOADED) check_index(idx, size);
    }
    // The input as an index section by itself.
    archive_index idx;
    int corrected = 0;
    std::string why;
    if (index_section_decode(std::span<const uint8_t>(data, size), UINT64_MAX / 4, &idx,
                             &corrected, &why) == 0)
        check_index(idx, UINT64_MAX / 4);
    close(fd);
    return 0;
}
