// SPDX-License-Identifier: BSD-2-Clause
// BCH decoders on arbitrary blocks of small codes: the standard block and
// blob decoders, candidate decoding, suspect positions and both Chase
// decoders under a short deadline.  Results are checked for consistency:
// a standard decode must sit within t bits of what was stored, and every
// count must respect its cap.
#include <cstring>
#include <set>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_chase.h"
#include "fuzz/fuzz_common.h"

namespace {

int bit_distance(const uint8_t* a, const uint8_t* b, size_t n) {
    int d = 0;
    for (size_t i = 0; i < n; i++) d += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return d;
}

}  // namespace

FUZZ_TARGET(bch) {
    fuzz::reader in{data, size};
    const bch_poly* poly = bch_poly_by_id(1 + in.u8() % 16);  // m = 7 .. 9
    if (!poly) return 0;
    const uint32_t kmax = bch_max_data(poly);
    if (kmax == 0) return 0;
    const uint64_t d = 1 + in.u16() % kmax;
    const uint64_t cw_len = bch_block_stored_len(d, poly);
    const uint8_t mode = in.u8();
    std::vector<uint8_t> cw(cw_len, 0);
    for (auto& b : cw) b = in.u8();
    if (mode & 1) {
        // start from a codeword and flip up to t + 3 input-chosen bits, so the
        // searches see blocks just beyond the limit, not only noise
        FUZZ_CHECK(bch_encode_block(cw.data(), d, poly, cw.data()) == 0);
        const int flips = in.u8() % (poly->t + 4);
        for (int i = 0; i < flips; i++) {
            const uint64_t bit = in.u16() % (cw_len * 8);
            cw[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }

    std::vector<uint8_t> out(d), again(cw_len);
    int32_t corrected = -1;
    if (bch_decode_block(cw.data(), cw_len, d, poly, out.data(), &corrected) == 0) {
        FUZZ_CHECK(corrected >= 0 && corrected <= poly->t);
        std::memcpy(again.data(), out.data(), d);
        FUZZ_CHECK(bch_encode_block(again.data(), d, poly, again.data()) == 0);
        // bits past position N - 1 (the tail of the last parity byte) are
        // not part of the codeword and are never corrected
        const int spare = static_cast<int>(8 * (cw_len - d) - poly->parity_bits);
        const uint8_t keep = static_cast<uint8_t>(0xFF << spare);
        std::vector<uint8_t> seen_cw = cw;
        seen_cw[cw_len - 1] &= keep;
        again[cw_len - 1] &= keep;
        FUZZ_CHECK(bit_distance(again.data(), seen_cw.data(), cw_len) == corrected);
    }

    std::vector<uint8_t> cands(BCH_CHASE_MAX_CANDIDATES * d);
    const int nc = bch_decode_block_candidates(cw.data(), cw_len, d, poly, cands.data(), 16);
    FUZZ_CHECK(nc >= -1 && nc <= 16);

    const uint64_t nbits = cw_len * 8;  // an upper bound on the block's positions
    uint64_t suspects[64];
    const int ns = bch_suspect_positions(cw.data(), cw_len, d, poly, suspects, 64);
    FUZZ_CHECK(ns >= 0 && ns <= 64);
    std::set<uint64_t> seen(suspects, suspects + ns);
    FUZZ_CHECK(seen.size() == static_cast<size_t>(ns));
    for (int i = 0; i < ns; i++) FUZZ_CHECK(suspects[i] < nbits);

    chase_stats st;
    const int n1 = bch_chase1_block(cw.data(), cw_len, d, poly, cands.data(), 64,
                                    bch_now() + 0.02, suspects, ns, &st);
    FUZZ_CHECK(n1 >= -1 && n1 <= 64);
    if (mode & 2) {
        const int n2 = bch_chase2_block(cw.data(), cw_len, d, poly, cands.data(), 64,
                                        bch_now() + 0.02, suspects, ns, &st);
        FUZZ_CHECK(n2 >= -1 && n2 <= 64);
    }

    // Whole-blob decoders over the rest of the input.
    const uint64_t rest = in.left;
    uint64_t blob_len = rest;
    while (blob_len && bch_encoded_len(blob_len, poly) > rest) blob_len--;
    const uint64_t enc_len = bch_encoded_len(blob_len, poly);
    if (enc_len <= rest && enc_len <= 2048) {
        std::vector<uint8_t> blob(blob_len ? blob_len : 1);
        int32_t fixed = -1;
        // Any outcome is fine here: the target looks for crashes and reads past the end.
        (void)bch_decode(in.p, enc_len, blob_len, poly, blob.data(), &fixed);
        std::vector<uint8_t> many(16 * (blob_len ? blob_len : 1));
        const int nb = bch_decode_candidates(in.p, enc_len, blob_len, poly, many.data(), 16);
        FUZZ_CHECK(nb >= -1 && nb <= 16);
    }
    return 0;
}
