// Reed-Solomon codec: placeholder bodies, replaced by the real codec in the
// next change.
#include "repair/rs.h"

int rs_parity_for_level(int level) { return level >= 0 && level <= 4 ? 8 * level : -1; }
int rs_data_per_block(int n) { return (n < 0 || n > 32 || n % 2) ? -1 : 255 - n; }
uint64_t rs_encoded_len(uint64_t, int) { return 0; }
int rs_encode_block(const uint8_t*, size_t, int, uint8_t*) { return -1; }
uint64_t rs_encode(const uint8_t*, uint64_t, int, uint8_t*) { return 0; }
int rs_decode_block(const uint8_t*, size_t, size_t, int, uint8_t*, int*) { return -1; }
int rs_decode(const uint8_t*, uint64_t, uint64_t, int, uint8_t*, int*) { return -1; }
