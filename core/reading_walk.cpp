// SPDX-License-Identifier: BSD-2-Clause
// The reading modes' walk over an archive's entries (see reading_walk.h).

#include "core/reading_walk.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <sys/types.h>

#include "core/archive_open.h"
#include "core/base.h"
#include "core/format.h"
#include "core/progress.h"

void reading_walk_start(reading_walk* w, FILE* f, const char* archive, uint64_t file_size,
                        bool read_ahead) {
    w->f = f;
    w->file_size = file_size;
    w->walked = ULVAR_GLOBAL_HEADER_LEN;
    entry_walk_start(&w->walk, f, archive, file_size);
    // A file is walked through a read-ahead: the headers and data of small
    // entries come out of large reads, not a few calls each.
    if (read_ahead && file_size != ULVAR_SIZE_UNKNOWN) {
        w->ahead_owned = std::make_unique<aio_readahead>(fileno(f));
        if (entry_walk_read_ahead(&w->walk, w->ahead_owned.get()))
            w->ahead = w->ahead_owned.get();
        else
            w->ahead_owned.reset();
    }
}

int reading_walk_next(reading_walk* w, reading_walk_entry* e) {
    std::free(e->h.path);
    e->h = entry_header{};
    e->record = nullptr;
    const int r = entry_walk_next(&w->walk, &e->h);
    if (r == 1) {
        uint8_t marker[ULVAR_END_MARKER_LEN] = {0, 0};
        if (w->walk.indexed && w->file_size != ULVAR_SIZE_UNKNOWN &&
            aio_pread(fileno(w->f), w->walk.idx.end_marker, marker, sizeof marker, nullptr) ==
                int64_t(sizeof marker) &&
            (marker[0] | marker[1]) != 0)
            w->end_marker_damaged = true;
        return READING_WALK_END;
    }
    if (r != 0) return READING_WALK_BAD_HEADER;
    e->found = w->walk.last;
    e->record = w->walk.indexed ? w->walk.last_record : nullptr;
    e->entry_at = w->walked;
    w->walked += ULVAR_ENTRY_HEADER_LEN + std::strlen(e->h.path);
    // Checked for every entry, selected or not, before any data is read or
    // skipped: a lying size must not drive an allocation.  A pipe tells no
    // size; its data is read in growing pieces instead.
    if (w->file_size == ULVAR_SIZE_UNKNOWN) {
        e->data_at = w->walked;
    } else {
        const off_t pos = w->ahead ? off_t(w->walk.data_at) : ftello(w->f);
        e->data_at = pos < 0 ? 0 : uint64_t(pos);
        if (pos < 0 || uint64_t(pos) > w->file_size || e->h.stored_size > w->file_size - uint64_t(pos)) {
            w->walked += e->h.stored_size;
            return READING_WALK_OVERSIZED;
        }
    }
    w->walked += e->h.stored_size;
    return READING_WALK_ENTRY;
}

int reading_walk_skip(reading_walk* w, const reading_walk_entry& e) {
    // Through the read-ahead the walk's own place moves, not the stream's.
    if (w->ahead) return 0;
    // A size that would carry the position past what off_t can hold is
    // refused: cast to off_t it would turn negative and send the walk
    // backwards, round and round the archive.
    const off_t pos = ftello(w->f);
    constexpr uint64_t off_max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (pos >= 0 && e.h.stored_size > off_max - static_cast<uint64_t>(pos)) return -1;
    return archive_skip(w->f, e.h.stored_size) == 0 ? 0 : -1;
}

const uint8_t* reading_walk_view(reading_walk* w, const reading_walk_entry& e, uint64_t max_len,
                                 std::shared_ptr<const void>* hold) {
    if (!w->ahead || e.h.stored_size > max_len) return nullptr;
    return w->ahead->view(e.data_at, e.h.stored_size, hold);
}

int reading_walk_read(reading_walk* w, const reading_walk_entry& e,
                      std::unique_ptr<uint8_t, bch_free_deleter>* out, aio_ranges* bad) {
    const uint64_t n = e.h.stored_size;
    if (w->file_size != ULVAR_SIZE_UNKNOWN) {
        out->reset(static_cast<uint8_t*>(xmalloc(n ? n : 1)));
        if (n == 0) return 0;
        // Without the read-ahead the stream is at the data; with it the
        // stream stays where it is and the walk keeps its own place.
        aio_ranges got_bad;
        if (aio_pread_via(w->ahead, fileno(w->f), e.data_at, out->get(), n, &got_bad) != int64_t(n))
            return -1;
        bad->insert(bad->end(), got_bad.begin(), got_bad.end());
        if (w->ahead) return 0;
        return fseeko(w->f, static_cast<off_t>(e.data_at + n), SEEK_SET) == 0 ? 0 : -1;
    }
    constexpr uint64_t first_piece = 1u << 20;
    uint64_t cap = std::max<uint64_t>(1, std::min(n, first_piece));
    out->reset(static_cast<uint8_t*>(xmalloc(cap)));
    uint64_t got = 0;
    while (got < n) {
        if (got == cap) {
            cap = std::min(n, cap * 2);
            uint8_t* grown = static_cast<uint8_t*>(xrealloc(out->get(), cap));
            (void)out->release();
            out->reset(grown);
        }
        size_t r = std::fread(out->get() + got, 1, cap - got, w->f);
        if (r == 0) return -1;
        got += r;
        progress_add(0, r, nullptr);  // a big entry through a slow pipe
    }
    return 0;
}

bool reading_walk_damaged(const reading_walk* w) { return entry_walk_damaged(&w->walk); }
