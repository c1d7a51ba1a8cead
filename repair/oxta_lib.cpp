// Legacy OXTA format: placeholder bodies, replaced by the real reader and
// writer in the next change.
#include "repair/oxta_lib.h"

int oxta_read_global_header_full(FILE*, int*, uint32_t*) { return -1; }
int oxta_read_global_header(FILE*, uint32_t*) { return -1; }
int oxta_read_entry_header(FILE*, oxta_entry_header* h) { h->path = nullptr; return -1; }
int oxta_scan_archive(const char*, int*, uint32_t*, uint64_t*, scan_list*, uint64_t*) { return -1; }
int oxta_entry_decode(const uint8_t*, uint64_t, int, int, uint16_t, int, const uint8_t*, uint64_t,
                      uint8_t**, uint64_t*, int*, int*, uint16_t) { return -1; }
void oxta_write_global_header(FILE*, uint32_t, uint8_t) {}
int oxta_write_entry_header(FILE*, const oxta_entry_header*) { return -1; }
int oxta_entry_encode(const uint8_t*, uint64_t, int, const bch_request*, int, uint8_t**, uint64_t*,
                      uint64_t*, uint16_t*, int*, int*, uint8_t*, uint16_t*) { return -1; }
int oxta_write_file_entry(FILE*, const char*, const uint8_t*, uint64_t, int, const bch_request*,
                          int, uint32_t, int64_t) { return -1; }
int oxta_write_dir_entry(FILE*, const char*, int, uint32_t, int64_t) { return -1; }
