// SPDX-License-Identifier: BSD-2-Clause
// The verdict of a test on the layers that protect the entries (see
// protection_layers.h).
#include "cli/protection_layers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/archive_open.h"
#include "core/base.h"
#include "core/format.h"
#include "core/trailer.h"
#include "repair/heal.h"

// Judges the layers around an archive's entries for a test, in two steps. report_record checks the
// recovery record, or takes over a check already made, prints the result, adjusts the exit status
// and hands back a short text. protection_layers takes that text and the index state found
// earlier, reads the global header and the trailer itself, and joins everything into one line and
// a flag. The record's text therefore has to be settled first; an empty one counts as no record
// found.
void report_record(const char* archive, int* status, std::string* state, const heal_outcome* checked,
                   bool healed) {
    // Standard input that can seek (a file behind "<") is read again by
    // the name that opens it anew; a pipe has no record to read.
    if (archive_is_stdio(archive)) {
        // A seek by 0 moves nothing and fails on a pipe; status and state then stay as they were.
        if (lseek(STDIN_FILENO, 0, SEEK_CUR) < 0) return;
        archive = "/dev/stdin";
    }
    heal_outcome rec;
    // heal_scratch_copy below gets rec by pointer and repairable is read again afterwards, so the
    // work goes on in a local copy and the caller's check stays as it is.
    if (checked) {
        rec.has_record = checked->has_record;
        rec.lay = checked->lay;
        rec.record_off = checked->record_off;
        rec.frame_damaged = checked->frame_damaged;
        rec.found = checked->found;
        rec.unreadable = checked->unreadable;
        rec.repairable = checked->repairable;
    } else if (heal_archive(archive, &rec, false) != 0) {
        if (*status < ULVAR_EXIT_IO) *status = ULVAR_EXIT_IO;
        if (state) *state = "unreadable";
        return;
    }
    if (!rec.has_record) return;
    if (!rec.repairable && !healed) {
        heal_outcome copy;
        if (heal_scratch_copy(archive, &rec, &copy) != 0 && *status < ULVAR_EXIT_IO)
            *status = ULVAR_EXIT_IO;
        // The scratch image goes whether or not its heal succeeded.
        if (!copy.image.empty()) unlink(copy.image.c_str());
    }
    heal_report(stdout, rec);
    if (state)
        *state = rec.found.clean() && !rec.frame_damaged ? "ok"
                 : rec.repairable                         ? "damaged, repairable"
                                                          : "damaged";
    // An I/O status set by a failed scratch copy gives way to the corrupt one here.
    if (!rec.repairable) *status = ULVAR_EXIT_CORRUPT;
    // Damage the record heals: the archive is put right by healing it.
    if (rec.repairable && (!rec.found.clean() || rec.frame_damaged))
        std::fprintf(stderr, "%s: %s: the recovery record can rebuild the damage; %s -r --in-place %s heals it\n",
                     ulvar_progname, archive, ulvar_progname, archive);
}

std::string protection_layers(const char* archive, const std::string& record, index_state is, bool index_mended,
                              bool* damaged) {
    *damaged = false;
    const int fd = ::open(archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *damaged = true;
        return "index unreadable, record unreadable, trailer unreadable";
    }
    struct stat st;
    const uint64_t size = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    uint8_t g[ULVAR_GLOBAL_HEADER_LEN] = {};
    // Byte 5 and the bytes from 10 on have to be zero; a file too short for the whole header is
    // not judged here.
    if (pread(fd, g, sizeof g, 0) == ssize_t(sizeof g) &&
        (g[5] != 0 || std::any_of(g + 10, g + sizeof g, [](uint8_t b) { return b != 0; })))
        *damaged = true;
    trailer_info info;
    std::string problem;
    const trailer_state ts = trailer_locate(fd, size, UINT64_MAX, &info, &problem);
    // A damaged trailer's table is still asked; only an absent trailer rules a listing out.
    const bool listed_index = ts != TRAILER_ABSENT && trailer_find_section(info, TRAILER_SECTION_INDEX);
    const bool listed_record = ts != TRAILER_ABSENT && trailer_find_section(info, TRAILER_SECTION_RECOVERY);
    ::close(fd);
    const char* index = is == INDEX_LOADED     ? (index_mended ? "damaged, corrected" : "ok")
                        : is == INDEX_UNUSABLE ? "damaged"
                        : listed_index         ? "missing"
                                               : "none";
    std::string rec = record.empty() ? (listed_record ? "missing" : "none") : record;
    const char* trailer = ts == TRAILER_FOUND ? "ok" : ts == TRAILER_ABSENT ? "none" : "damaged";
    // An index that corrected itself still counts: "damaged, corrected" is neither "ok" nor
    // "none", so *damaged is set even with record and trailer "ok".
    if ((std::strcmp(index, "ok") != 0 && std::strcmp(index, "none") != 0) ||
        (rec != "ok" && rec != "none") || std::strcmp(trailer, "damaged") == 0)
        *damaged = true;
    return std::string("index ") + index + ", record " + rec + ", trailer " + trailer;
}
