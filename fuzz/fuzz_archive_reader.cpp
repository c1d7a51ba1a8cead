// SPDX-License-Identifier: BSD-2-Clause
// The current format's readers on arbitrary bytes: the global header, the
// entry-header walk (as the sequential modes do it) and the whole-archive
// scan (as append and repair do it).
#include <cstring>

#include "core/archive_open.h"
#include "core/entry_header.h"
#include "fuzz/fuzz_common.h"

FUZZ_TARGET(archive_reader) {
    {
        // fmemopen refuses a zero size: stand in a one-byte buffer already read
        static uint8_t one_byte;
        FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb")
                       : fmemopen(&one_byte, 1, "rb");
        if (!f) return 0;
        if (size == 0) std::fgetc(f);
        int version = -1;
        uint32_t count = 0;
        // Refused or not, the walk below reads the entries all the same.
        (void)read_global_header_full(f, &version, &count);
        // Walk entry headers from offset 16 (or 0 for short inputs), skipping
        // stored data, the way extract and the views do.
        for (int guard = 0; guard < 100000; guard++) {
            entry_header h;
            const int r = read_entry_header(f, &h);
            if (r != 0) {
                FUZZ_CHECK(h.path == nullptr);
                break;
            }
            FUZZ_CHECK(h.path != nullptr && h.path[0] != '/' && h.level <= 9);
            FUZZ_CHECK(std::strstr(h.path, "/../") == nullptr);
            const uint64_t skip = h.stored_size;
            std::free(h.path);
            if (skip > static_cast<uint64_t>(size) ||
                fseeko(f, static_cast<off_t>(skip), SEEK_CUR) != 0)
                break;
        }
        std::fclose(f);
    }
    {
        fuzz::temp_dir tmp;
        const std::string path = tmp.write("a.ulvar", data, size);
        int version = -1;
        uint32_t count = 0;
        uint64_t end = 0, marker = 0;
        scan_list list{};
        const int r = scan_archive(path.c_str(), &version, &count, &end, &list, &marker);
        fuzz::check_scan(r, end, marker, list, size);
        scan_list_free(&list);
    }
    return 0;
}
