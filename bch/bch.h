// BCH error correction: the catalogue of 82 codes, block arithmetic, the
// block codec, blob framing and batches.
#pragma once

#include <cstddef>
#include <cstdint>

// One read-only record of the code catalogue.  Records are static; every
// lookup hands out pointers to constant records that nobody frees.
struct bch_poly {
    uint16_t id;           // 1..82, position in the catalogue plus one
    uint8_t m;             // field degree, GF(2^m), 7..22
    uint8_t t;             // correctable bits per block: 1, 2, 4, 8, 16, 32
    uint16_t parity_bits;  // r = m * t
    uint32_t n;            // 2^m - 1
    uint16_t gen_len;      // bytes of the generator in bch_poly_bytes
    uint16_t gen_off;      // offset of the generator in bch_poly_bytes
};

const bch_poly* bch_poly_by_id(unsigned id);
int bch_t_for_level(unsigned level);
const bch_poly* bch_poly_for_data(uint64_t len, int t);
uint32_t bch_max_data(const bch_poly* poly);
uint64_t bch_block_stored_len(uint64_t d, const bch_poly* poly);
uint64_t bch_encoded_len(uint64_t len, const bch_poly* poly);
