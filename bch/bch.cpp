// Placeholder bodies: the codec is being filled in.
#include "bch/bch.h"

const bch_poly bch_polys[BCH_NUM_POLYS] = {};
const uint32_t bch_prim_poly[23] = {};
const uint8_t bch_poly_bytes[BCH_POLY_BYTES_LEN] = {};
const uint16_t bch_poly_by_mt[16][6] = {};

int bch_t_slot(int) { return -1; }
const bch_poly* bch_poly_by_id(unsigned) { return nullptr; }
int bch_t_for_level(unsigned) { return -1; }
const bch_poly* bch_poly_for_data(uint64_t, int) { return nullptr; }
uint32_t bch_max_data(const bch_poly*) { return 0; }
uint64_t bch_block_stored_len(uint64_t, const bch_poly*) { return 0; }
uint64_t bch_encoded_len(uint64_t, const bch_poly*) { return 0; }
const gf_tables* gf_tables_for(int) { return nullptr; }
uint32_t gf_mul_tab(uint32_t, uint32_t, const gf_tables*) { return 0; }
uint32_t gf_mul_bitwise(uint32_t, uint32_t, int, int) { return 0; }
bch_ctx* bch_ctx_new(const bch_poly*) { return nullptr; }
void bch_ctx_free(bch_ctx*) {}
void rem_bitstep(uint8_t*, int, const uint8_t*, int) {}
void rem_feed_byte(uint8_t*, uint8_t, const bch_ctx*) {}
void rem_of_codeword(const uint8_t*, uint64_t, const uint8_t*, const bch_ctx*, uint8_t*) {}
uint32_t rem_eval(const uint8_t*, int, uint32_t, int, int) { return 0; }
int compute_syndrome(const uint8_t*, uint64_t, uint64_t, int, int, int, bch_ctx*, const gf_tables*, uint32_t*) { return -1; }
int berlekamp_massey(const uint32_t*, int, int, int, uint32_t*) { return 0; }
int bch_chien_search(const gf_tables*, const uint32_t*, int, uint64_t, uint64_t*) { return -1; }
int find_errors_in(const uint8_t*, uint64_t, uint64_t, const bch_poly*, uint64_t*) { return -1; }
int bch_encode_block(const uint8_t*, uint64_t, const bch_poly*, uint8_t*) { return -1; }
int bch_decode_block(const uint8_t*, uint64_t, uint64_t, const bch_poly*, uint8_t*, int32_t*) { return -1; }
int bch_block_syndrome(const uint8_t*, uint64_t, uint64_t, const bch_poly*, uint32_t*) { return -1; }
int bch_remainder_bruteforce(const uint8_t*, uint64_t, const bch_poly*, uint8_t*) { return -1; }
uint64_t bch_encode(const uint8_t*, uint64_t, const bch_poly*, uint8_t*) { return 0; }
int bch_decode(const uint8_t*, uint64_t, uint64_t, const bch_poly*, uint8_t*, int32_t*) { return -1; }
int bch_encode_batch(bch_batch_item*, int) { return -1; }
int bch_decode_batch(bch_batch_item*, int) { return -1; }
double bch_now() { return 0; }
