// SPDX-License-Identifier: BSD-2-Clause
// The entry codec's decoder on arbitrary stored bytes and header fields.
//
// First half: every header field and the stored bytes come from the input
// (lengths kept consistent often enough to reach the BCH and lzip stages).
// Second half, a property: a real entry made from the input with a small
// code, damaged at input-chosen bits, either decodes to exactly the original
// data or is refused.
#include <cstring>
#include <vector>

#include "bch/bch.h"
#include "core/entry_codec.h"
#include "core/entry_fields.h"
#include "fuzz/fuzz_common.h"

FUZZ_TARGET(entry_decode) {
    fuzz::reader in{data, size};
    const uint8_t sel = in.u8();
    const int level = in.u8() % 10;
    const int ecc = sel & 1;
    // small codes only (the first rows of the catalogue), or any id at all
    const uint16_t poly_id = (sel & 2) ? in.u16() : static_cast<uint16_t>(1 + in.u8() % 12);
    const uint16_t crc16 = in.u16();
    uint8_t sha[32];
    for (auto& b : sha) b = in.u8();
    const uint64_t max_raw = in.u16() * 16ULL;
    const uint64_t hostile_len = (sel & 4) ? in.u64() : 0;
    const uint8_t* stored = in.p;
    const uint64_t stored_len = in.left;

    uint64_t blob_len = 0;
    const bch_poly* poly = bch_poly_by_id(poly_id);
    if (sel & 4) {
        blob_len = hostile_len;
    } else if (ecc && poly) {
        // the longest blob whose encoding fits the stored bytes
        uint64_t lo = 0, hi = stored_len;
        while (lo < hi) {
            const uint64_t mid = (lo + hi + 1) / 2;
            if (bch_encoded_len(mid, poly) <= stored_len) lo = mid; else hi = mid - 1;
        }
        blob_len = lo;
    } else {
        blob_len = stored_len;
    }
    {
        uint8_t* raw = nullptr;
        uint64_t raw_len = 0;
        int corrected = -1;
        const entry_fields fields{.level = level,
                                  .ecc = ecc,
                                  .poly_id = poly_id,
                                  .crc16 = crc16,
                                  .blob_len = blob_len,
                                  .sha256 = sha,
                                  .max_raw = max_raw ? max_raw : UINT64_MAX};
        if (entry_decode(stored, stored_len, fields, &raw, &raw_len, &corrected) == 0) {
            FUZZ_CHECK(raw != nullptr || raw_len == 0);
            FUZZ_CHECK(!max_raw || raw_len <= max_raw);
            std::free(raw);
        }
    }

    // Property half.
    const bch_poly* small = bch_poly_by_id(1 + sel % 12);
    if (!small || stored_len > 4096) return 0;
    const bch_request req{0, small};
    entry_encoded real;
    // levels 0 and 1 only: the higher levels' dictionaries cost far more to
    // set up than the tiny inputs are worth, and decode the same way
    FUZZ_CHECK(entry_encode(stored, stored_len, level % 2, &req, &real) == 0);
    uint8_t* enc = real.stored;
    const uint64_t enc_len = real.stored_len;
    fuzz::reader flips{data, size};
    const int nflips = flips.u8() % 8;
    for (int i = 0; i < nflips && enc_len; i++) {
        const uint64_t bit = flips.u32() % (enc_len * 8);
        enc[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    uint8_t* raw = nullptr;
    uint64_t raw_len = 0;
    int corrected = -1;
    const entry_fields fields{.level = real.level_used,
                              .ecc = real.ecc,
                              .poly_id = real.poly_id,
                              .crc16 = real.crc16,
                              .blob_len = real.blob_len,
                              .sha256 = real.sha256};
    if (entry_decode(enc, enc_len, fields, &raw, &raw_len, &corrected) == 0) {
        FUZZ_CHECK(raw_len == stored_len);
        FUZZ_CHECK(raw_len == 0 || std::memcmp(raw, stored, raw_len) == 0);
        std::free(raw);
    } else {
        FUZZ_CHECK(nflips > 0);
    }
    std::free(enc);
    return 0;
}
