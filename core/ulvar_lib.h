// Archive core: memory, buffers, byte order, checksums, the ULVR container
// format, the entry codec, selectors, date filters and field formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bch/bch.h"

// What create and append ask of the entry codec.
struct bch_request {
    int t;                   // wanted correction capability, 0 = none
    const bch_poly* pinned;  // code pinned by the user, or null; wins over t
};

// Modification-time filter; negative start/end and year 0 mean unset.
struct date_filter {
    int64_t start;
    int64_t end;
    uint32_t year;
};

extern const char* ulvar_progname;
void ulvar_set_progname(const char* name);
