// SPDX-License-Identifier: BSD-2-Clause
// Legacy archives on arbitrary bytes: the scanner, then a walk that decodes
// every entry through its Reed-Solomon, BCH and lzip layers, the way a
// reader of this format would.
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "core/archive_open.h"
#include "fuzz/fuzz_common.h"
#include "repair/oxta_lib.h"

FUZZ_TARGET(oxta) {
    fuzz::temp_dir tmp;
    const std::string path = tmp.write("a.oxta", data, size);
    int version = -1;
    uint32_t count = 0;
    uint64_t end = 0, marker = 0;
    scan_list list{};
    const int r = oxta_scan_archive(path.c_str(), &version, &count, &end, &list, &marker);
    fuzz::check_scan(r, end, marker, list, size);
    FUZZ_CHECK(r != 0 || version == 1);
    scan_list_free(&list);

    // Walk whatever headers are readable, even when the scan refused the file.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    uint32_t n = 0;
    if (oxta_read_global_header(f, &n) == 0) {
        for (;;) {
            oxta_entry_header h;
            if (oxta_read_entry_header(f, &h) != 0) {
                FUZZ_CHECK(h.path == nullptr);
                break;
            }
            const off_t here = ftello(f);
            if (here < 0 || h.stored_size > size - static_cast<uint64_t>(here)) {
                std::free(h.path);
                break;
            }
            std::vector<uint8_t> stored(h.stored_size);
            if (h.stored_size && std::fread(stored.data(), 1, stored.size(), f) != stored.size()) {
                std::free(h.path);
                break;
            }
            uint8_t* raw = nullptr;
            uint64_t raw_len = 0;
            int rs_fixed = -1, bch_fixed = -1;
            if (oxta_entry_decode(stored.data(), stored.size(), h.level,
                                  (h.flags & OXTA_FLAG_ECC) != 0, h.poly_id, h.rs_level, h.sha256,
                                  h.blob_size, &raw, &raw_len, &rs_fixed, &bch_fixed, h.crc16,
                                  h.raw_size) == 0) {
                FUZZ_CHECK(raw_len <= h.raw_size);
                FUZZ_CHECK(rs_fixed >= 0 && bch_fixed >= 0);
                std::free(raw);
            } else {
                FUZZ_CHECK(raw == nullptr && raw_len == 0);
            }
            std::free(h.path);
        }
    }
    std::fclose(f);
    return 0;
}
