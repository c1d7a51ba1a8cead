// SPDX-License-Identifier: BSD-2-Clause
// Reed-Solomon layer on arbitrary bytes.
//
// Two halves: the raw decoder on whatever the input says (lengths and parity
// count included), which must never read or write outside its buffers; and
// a property check, where a clean stream built from the input is damaged at
// up to n/2 input-chosen bytes per block and must come back exactly, with
// the exact count.
#include <cstring>
#include <set>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "repair/rs.h"

FUZZ_TARGET(rs_decode) {
    fuzz::reader in{data, size};
    const int n = 2 * (in.u8() % 17);  // 0..32, even
    const int odd_n = in.u8() % 40;     // anything, odd ones must be refused
    const uint16_t claimed = in.u16();

    // Raw decode: the rest of the input is the stored stream.
    const uint8_t* stored = in.p;
    const size_t stored_len = in.left;
    {
        std::vector<uint8_t> out(claimed);
        int fixed = -1;
        if (rs_decode(stored, stored_len, claimed, n, out.data(), &fixed) == 0) {
            FUZZ_CHECK(rs_encoded_len(claimed, n) == stored_len);
            FUZZ_CHECK(fixed >= 0);
        }
        if (odd_n % 2 || odd_n > 32)
            FUZZ_CHECK(rs_decode(stored, stored_len, claimed, odd_n, out.data(), nullptr) == -1);
    }
    if (n == 0 || stored_len == 0) return 0;

    // Property: encode the stored bytes as data, then damage each block in
    // at most n/2 places chosen by the leading bytes.
    const size_t len = stored_len;
    std::vector<uint8_t> enc(rs_encoded_len(len, n));
    FUZZ_CHECK(rs_encode(stored, len, n, enc.data()) == enc.size());
    const size_t k = static_cast<size_t>(255 - n);
    fuzz::reader pick{data, size};
    int expect = 0;
    for (size_t block = 0, at = 0; at < enc.size(); block++) {
        const size_t d = len - block * k < k ? len - block * k : k;
        const size_t blen = d + static_cast<size_t>(n);
        std::set<size_t> where;
        const size_t errors = pick.u8() % (n / 2 + 1);
        for (size_t e = 0; e < errors; e++) where.insert(pick.u8() % blen);
        for (size_t p : where) {
            enc[at + p] ^= static_cast<uint8_t>(1 | pick.u8());
            expect++;
        }
        at += blen;
    }
    std::vector<uint8_t> back(len);
    int fixed = -1;
    FUZZ_CHECK(rs_decode(enc.data(), enc.size(), len, n, back.data(), &fixed) == 0);
    FUZZ_CHECK(std::memcmp(back.data(), stored, len) == 0);
    FUZZ_CHECK(fixed == expect);
    return 0;
}
