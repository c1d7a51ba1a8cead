// SPDX-License-Identifier: BSD-2-Clause
// The deep repair engine on arbitrary stored bytes and header fields with a
// small time budget: whatever it is given, it must return within about
// the budget, free what it allocated, and hand back data only when the
// SHA-256 matches.
#include <cstring>

#include "bch/bch.h"
#include "core/sha256.h"
#include "fuzz/fuzz_common.h"
#include "repair/deep_repair.h"
#include "repair/rs.h"

FUZZ_TARGET(deep_repair) {
    fuzz::reader in{data, size};
    const uint8_t sel = in.u8();
    const int level = in.u8() % 10;
    const int bch = sel & 1;
    const int poly_id = (sel & 2) ? in.u16() % 90 : 1 + in.u8() % 12;  // small codes mostly
    const int rs_level = (sel >> 2) % 6;  // 5 is invalid on purpose
    const int max_level = (sel >> 5) % 4;
    const uint16_t crc16 = in.u16();
    uint8_t sha[32];
    for (auto& b : sha) b = in.u8();
    const uint64_t raw_limit = 1 + in.u16() * 8ULL;
    const uint8_t hostile = in.u8();
    const uint64_t hostile_len = (hostile & 1) ? in.u64() : 0;
    const uint8_t* stored = in.p;
    const uint64_t stored_len = in.left;

    // A blob length that fits the stored bytes through both layers, unless
    // the input asks for a hostile one.
    uint64_t blob_len = stored_len;
    const bch_poly* poly = bch ? bch_poly_by_id(static_cast<unsigned>(poly_id)) : nullptr;
    const int n = rs_parity_for_level(rs_level);
    if (hostile & 1) {
        blob_len = hostile_len;
    } else {
        // both layers only grow with the blob, so bisect for the longest fit
        auto fits = [&](uint64_t b) {
            uint64_t len = poly ? bch_encoded_len(b, poly) : b;
            if (n > 0) len = rs_encoded_len(len, n);
            return len <= stored_len;
        };
        uint64_t lo = 0, hi = stored_len;
        while (lo < hi) {
            const uint64_t mid = (lo + hi + 1) / 2;
            if (fits(mid)) lo = mid; else hi = mid - 1;
        }
        blob_len = lo;
    }

    uint8_t* raw = nullptr;
    uint64_t raw_len = 0;
    repair_stats st;
    const double start = bch_now();
    const int r = deep_repair_entry(stored, stored_len, level, bch, poly_id, rs_level, 0.05, sha,
                                    blob_len, crc16, max_level, &raw, &raw_len, &st, raw_limit);
    FUZZ_CHECK(bch_now() - start < 2.0);
    if (r == 0) {
        uint8_t digest[32];
        ulvar_sha256(raw, raw_len, digest);
        FUZZ_CHECK(std::memcmp(digest, sha, 32) == 0);
        FUZZ_CHECK(raw_len <= raw_limit);
        std::free(raw);
    } else {
        FUZZ_CHECK(raw == nullptr && raw_len == 0);
    }
    return 0;
}
