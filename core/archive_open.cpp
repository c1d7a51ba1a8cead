// SPDX-License-Identifier: BSD-2-Clause
// The archive opener; see archive_open.h for the contracts.

#include "core/archive_open.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/append_journal.h"
#include "core/archive_lock.h"
#include "core/base.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "core/report.h"
#include "core/trailer.h"

namespace {

// Size of the open stream, or -1.
int64_t stream_size(FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return -1;
    return int64_t(st.st_size);
}

// The message for a global header that read_global_header_full refused
// (r = -1: short or wrong magic; r = -2: a version other than ours).
void report_refused_header(const char* path, int r, int version) {
    if (r == ULVAR_HEADER_OTHER_VERSION && version == ULVAR_FORMAT_VERSION_PRE_CRC16)
        ulvar_reportf("%s: %s is an ULVR v4 archive, which predates the "
                      "CRC16 migration (v5); re-create it with ulvar -c -- "
                      "it cannot be read by this version\n",
                      ulvar_progname, path);
    else if (r == ULVAR_HEADER_OTHER_VERSION)
        ulvar_reportf("%s: %s is an ULVR archive of unsupported version %d "
                      "(this version reads v%d only)\n",
                      ulvar_progname, path, version, ULVAR_FORMAT_VERSION);
    else
        ulvar_reportf("%s: %s is not an ulvar archive (bad magic/version)\n",
                      ulvar_progname, path);
}

}  // namespace

const arc_format arc_format_ulvr = {
    "ULVR", ULVAR_FORMAT_VERSION, ULVAR_FORMAT_VERSION_PRE_CRC16, ULVAR_ENTRY_HEADER_LEN, ULVAR_EH_CRC32,
    entry_header_usable, entry_header_plausible, report_refused_header,
};

bool archive_is_stdio(const char* path) { return path && std::strcmp(path, "-") == 0; }

int archive_skip(FILE* f, uint64_t n) {
    if (n == 0) return 0;
    if (n <= uint64_t(INT64_MAX) && fseeko(f, off_t(n), SEEK_CUR) == 0) return 0;
    if (errno != ESPIPE) return -1;
    // A pipe: read the bytes and drop them.
    char sink[65536];
    while (n > 0) {
        size_t want = n < sizeof sink ? size_t(n) : sizeof sink;
        size_t got = std::fread(sink, 1, want, f);
        if (got == 0) return -1;
        n -= got;
    }
    return 0;
}

int open_archive(const char* path, FILE** file, uint32_t* entry_count,
                 uint64_t* file_size) {
    FILE* f = nullptr;
    if (archive_is_stdio(path)) {
        int fd = dup(STDIN_FILENO);
        f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
        if (!f && fd >= 0) close(fd);
    } else {
        f = std::fopen(path, "rb");
    }
    if (!f) {
        ulvar_reportf("%s: cannot open %s: %s\n", ulvar_progname, path,
                      std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    // A reader waits for a run that is changing the archive, and sizes it
    // only then.
    if (archive_lock_shared(fileno(f), path) != 0) {
        ulvar_reportf("%s: cannot lock %s: %s\n", ulvar_progname, path, std::strerror(errno));
        std::fclose(f);
        return ULVAR_EXIT_IO;
    }
    // An append killed half way: put the archive back first, or say why not.
    if (std::string note; append_journal_settle_shared(fileno(f), path, &note), !note.empty())
        ulvar_reportf("%s: %s\n", ulvar_progname, note.c_str());
    int64_t size = stream_size(f);
    if (size < 0) {
        std::fclose(f);
        return ULVAR_EXIT_IO;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device that can seek tells its size by seeking to its end; a
        // pipe cannot, and is read forward without knowing it.
        off_t end = lseek(fileno(f), 0, SEEK_END);
        if (end >= 0 && lseek(fileno(f), 0, SEEK_SET) == 0)
            size = int64_t(end);
        else
            size = -1;
    }
    int version = 0;
    uint32_t count = 0;
    int r = read_global_header_full(f, &version, &count);
    if (r != 0 && size >= 0 && arc_header_repairable(fileno(f), &arc_format_ulvr) &&
        fseeko(f, off_t(ULVAR_GLOBAL_HEADER_LEN), SEEK_SET) == 0) {
        // A few flipped bits in the magic or version, and the entries after
        // them read as this format: the walk goes on, and counts it as damage.
        arc_report_header_repaired(path, &arc_format_ulvr);
        r = 0;
        uint8_t g[ULVAR_GLOBAL_HEADER_LEN];
        if (pread(fileno(f), g, sizeof g, 0) == ssize_t(sizeof g)) count = get32le(g + ULVAR_GH_COUNT);
    }
    if (r != 0) {
        report_refused_header(path, r, version);
        std::fclose(f);
        return ULVAR_EXIT_CORRUPT;
    }
    *file = f;
    if (entry_count) *entry_count = count;
    if (file_size) *file_size = size >= 0 ? uint64_t(size) : ULVAR_SIZE_UNKNOWN;
    return 0;
}

namespace {

// Whether the bytes after the end marker at offset are a trailer (whole or
// damaged) rather than stray bytes.
bool trailer_follows(int fd, uint64_t end_marker, uint64_t size) {
    if (trailer_begins_at(fd, end_marker + ULVAR_END_MARKER_LEN, size)) return true;
    trailer_info info;
    std::string problem;
    const trailer_state st = trailer_locate(fd, size, end_marker, &info, &problem);
    return (st == TRAILER_FOUND || st == TRAILER_PARTIAL) && info.start == end_marker + ULVAR_END_MARKER_LEN;
}

}  // namespace

void scan_list_free(scan_list* list) {
    for (size_t i = 0; i < list->count; ++i) std::free(list->items[i].path);
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

int scan_archive(const char* path, int* version, uint32_t* entry_count,
                 uint64_t* end_offset, scan_list* list,
                 uint64_t* end_marker_offset) {
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
    file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        ulvar_reportf("%s: cannot open %s: %s\n", ulvar_progname, path,
                      std::strerror(errno));
        return -1;
    }
    int64_t ssize = stream_size(f.get());
    if (ssize < 0) return -1;
    const uint64_t size = uint64_t(ssize);

    int ver = 0;
    uint32_t count = 0;
    int r = read_global_header_full(f.get(), &ver, &count);
    if (r != -1 && version) *version = ver;
    if (r != 0) {
        report_refused_header(path, r, ver);
        return -1;
    }

    // The list grows only with entries actually read (each at least 81
    // bytes of file), never with the header's entry count, so a lying
    // count cannot make the scan allocate.
    scan_list l{nullptr, 0, 0};
    auto fail = [&] {
        scan_list_free(&l);
        return -1;
    };
    uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
    for (;;) {
        const uint64_t offset = pos;
        entry_header h;
        r = read_entry_header(f.get(), &h);
        if (r < 0) {
            ulvar_reportf("%s: %s is truncated or has a corrupt entry header\n",
                          ulvar_progname, path);
            return fail();
        }
        if (r == ULVAR_HEADER_END) {
            if ((offset + ULVAR_END_MARKER_LEN != size || size < ULVAR_END_MARKER_LEN) &&
                !trailer_follows(fileno(f.get()), offset, size)) {
                // Only with as many entries as the header counts: a header
                // whose path length was damaged to 0 looks the same, but its
                // archive counts the entries after it too.
                if (l.count != count || !unfinished_append_at(fileno(f.get()), offset, size)) {
                    ulvar_reportf("%s: %s has trailing bytes after the end marker\n",
                                  ulvar_progname, path);
                    return fail();
                }
                ulvar_reportf("%s: %s: ignoring %llu bytes after the end marker, left by an "
                              "interrupted append\n",
                              ulvar_progname, path, (unsigned long long)(size - offset - ULVAR_END_MARKER_LEN));
            }
            // Entries lost without a trace in their headers (an end marker
            // written too early, a count that was never updated) show here.
            if (l.count != count) {
                ulvar_reportf("%s: %s: %zu entries found, the archive header counts %u\n",
                              ulvar_progname, path, l.count, unsigned(count));
                return fail();
            }
            if (entry_count) *entry_count = count;
            if (end_offset) *end_offset = size;
            if (end_marker_offset) *end_marker_offset = offset;
            *list = l;
            return 0;
        }
        const uint64_t plen = std::strlen(h.path);
        const uint64_t head = ULVAR_ENTRY_HEADER_LEN + plen;
        // Past the end of the file the next header read fails with the
        // truncated-or-corrupt message; a skip beyond what a file offset
        // can represent fails here.
        if (h.stored_size > uint64_t(INT64_MAX) - offset - head) {
            entry_header_free(&h);
            ulvar_reportf("%s: %s is truncated\n", ulvar_progname, path);
            return fail();
        }
        if (l.count == l.capacity) {
            size_t cap = l.capacity ? l.capacity * 2 : 64;
            l.items = static_cast<scan_entry*>(
                xrealloc(l.items, cap * sizeof(scan_entry)));
            l.capacity = cap;
        }
        scan_entry& e = l.items[l.count++];
        e.path = h.path;
        e.offset = offset;
        e.size = head + h.stored_size;
        e.is_dir = (h.flags & ENTRY_FLAG_DIR) ? 1 : 0;
        pos = offset + e.size;
        if (pos > size) {
            ulvar_reportf("%s: %s is truncated or has a corrupt entry header\n",
                          ulvar_progname, path);
            return fail();
        }
        if (fseeko(f.get(), off_t(pos), SEEK_SET) != 0) {
            ulvar_reportf("%s: %s is truncated\n", ulvar_progname, path);
            return fail();
        }
    }
}
