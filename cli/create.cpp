#include "cli/create.h"

#include <cstdlib>

void entry_list_add(entry_list*, const char*, const char*, int, uint32_t, uint64_t, int64_t) {}
void entry_list_free(entry_list* list) { *list = entry_list{}; }
int cmp_entry(const input_entry*, const input_entry*) { return 0; }
char* abs_path(const char*) { return nullptr; }
int read_file(const char*, uint8_t**, size_t*) { return -1; }
int collect_inputs(const char* const*, int, const char*, const char*, entry_list*, size_t*) { return -1; }
void walk_dir(const char*, const char*, entry_list*) {}
int write_entries(FILE*, const entry_list*, int, const bch_request*, uint64_t*, uint64_t*) { return -1; }
int flush_pending(FILE*, pending_entry*, size_t*, uint64_t*, uint64_t*, uint64_t*) { return -1; }
int ask_overwrite(const char*, overwrite_policy) { return 0; }
char* human_size(uint64_t, char* buf) { buf[0] = '\0'; return buf; }

int cmd_create(const char* const*, int, const char*, int, const bch_request*, overwrite_policy) {
    std::fprintf(stderr, "%s: this mode is not available yet\n", ulvar_progname);
    return 2;
}
