// SPDX-License-Identifier: BSD-2-Clause
// The trailer of an archive read from a pipe (see stream_tail.h).
#include "cli/stream_tail.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "core/base.h"
#include "core/entry_index.h"
#include "core/format.h"
#include "core/names.h"
#include "core/trailer.h"

// Checks what follows the end marker of a piped archive against the headers seen on the way. The
// walk calls entry for each header in stream order, which keeps its offset and a check value;
// finish then reads the rest into a head and a tail window, takes the metadata section from them
// and compares the index with the noted headers by position. Damage to the trailer alone is a
// warning, while a disagreement with the index raises the status.
bool stream_tail::verbose = false;

void stream_tail::entry(uint64_t offset, const entry_header& h) {
    seen_.push_back({offset, index_entry_check(&h, h.path, std::strlen(h.path))});
}

// End of stream and a read error both end the loop, and neither is reported.
void stream_tail::drain(FILE* f) {
    char sink[65536];
    while (std::fread(sink, 1, sizeof sink, f) > 0) {
    }
}

int stream_tail::finish(FILE* f, const char* archive, uint64_t end_marker) {
    const uint64_t start = end_marker + ULVAR_END_MARKER_LEN;
    std::vector<uint8_t> head, last;
    uint64_t last_at = start, total = start;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        const size_t got = std::fread(buf.data(), 1, buf.size(), f);
        if (got == 0) break;
        total += got;
        // Once head is full this is 0 and everything goes to last. With 10 bytes of room and 65536
        // read, 10 go to head and 65526 to last.
        size_t to_head = std::min(got, STREAM_TAIL_HEAD - head.size());
        head.insert(head.end(), buf.begin(), buf.begin() + long(to_head));
        if (to_head == got) continue;
        if (last.empty()) last_at = start + head.size();
        last.insert(last.end(), buf.begin() + long(to_head), buf.begin() + long(got));
        // Dropped in large steps, so that each byte is moved a few times
        // at most.
        if (last.size() > 2 * STREAM_TAIL_LAST) {
            // Trimming starts above 8 MiB and leaves the newest 4 MiB. last_at moves by the same
            // amount, so last_at + last.size() stays equal to total; trimming never empties last,
            // so its start is set from head just once.
            const size_t drop = last.size() - STREAM_TAIL_LAST;
            last.erase(last.begin(), last.begin() + long(drop));
            last_at += drop;
        }
    }
    // fread returns 0 for an error as well as at the end, so only here is a broken read told from
    // a complete one.
    if (std::ferror(f)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    if (head.empty()) {
        if (verbose)
            std::fprintf(stderr,
                         "%s: %s: note: no trailer followed the end marker; the headers were not "
                         "checked against an index\n",
                         ulvar_progname, archive);
        return ULVAR_EXIT_OK;
    }
    const trailer_held held{head, start, last, last_at, total};
    // The metadata section, for the view that waits for it (whatever
    // becomes of the index).
    {
        trailer_info info;
        std::string problem;
        // A partly readable trailer is accepted too, since the section may be intact when other
        // parts are not. A failed read clears meta_section, so no half-read section is left in it.
        const trailer_state ts = trailer_locate_held(held, end_marker, &info, &problem);
        const trailer_section_ref* m =
            ts == TRAILER_FOUND || ts == TRAILER_PARTIAL ? trailer_find_section(info, TRAILER_SECTION_META) : nullptr;
        if (m && trailer_read_held_section(held, *m, &meta_section) < 0) meta_section.clear();
    }
    archive_index idx;
    std::string why;
    bool no_trailer = false;
    const index_state st = index_load_held(held, end_marker, &idx, &why, &no_trailer);
    if (no_trailer) {
        std::fprintf(stderr, "%s: %s: %" PRIu64 " bytes after the end marker at offset %" PRIu64 " ignored\n",
                     ulvar_progname, archive, total - start, end_marker);
        return ULVAR_EXIT_CORRUPT;
    }
    if (st == INDEX_NONE) return ULVAR_EXIT_OK;
    // The entries were read without the index, so this does not fail the run; paths_unchecked
    // tells the caller that no comparison took place.
    if (st == INDEX_UNUSABLE) {
        std::fprintf(stderr, "%s: %s: warning: damaged trailer (%s); read as a plain archive\n",
                     ulvar_progname, archive, why.c_str());
        paths_unchecked = true;
        return ULVAR_EXIT_OK;
    }
    if (!why.empty())
        std::fprintf(stderr, "%s: %s: warning: damaged trailer (%s); its index is intact\n",
                     ulvar_progname, archive, why.c_str());
    int status = ULVAR_EXIT_OK;
    // Only positions present on both sides are compared; the count check below catches the rest.
    // With 5 records and 3 headers, three pairs are compared and the difference in number is then
    // reported.
    const size_t n = std::min(idx.records.size(), seen_.size());
    for (size_t i = 0; i < n; ++i) {
        const index_record& rec = idx.records[i];
        // Both must match: the offset shows that the entry lies where the index puts it, the check
        // covers its header and path.
        if (rec.offset == seen_[i].offset && rec.check == seen_[i].check) continue;
        std::fprintf(stderr,
                     "%s: %s: entry %zu (%s) at offset %" PRIu64 ": header or path differs from the index\n",
                     ulvar_progname, archive, i + 1, names_escape(rec.path.c_str()).c_str(), rec.offset);
        status = ULVAR_EXIT_CORRUPT;
    }
    if (idx.records.size() != seen_.size()) {
        std::fprintf(stderr, "%s: %s: the index holds %zu entries, the archive %zu\n", ulvar_progname,
                     archive, idx.records.size(), seen_.size());
        status = ULVAR_EXIT_CORRUPT;
    }
    return status;
}
