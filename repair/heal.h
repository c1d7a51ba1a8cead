// SPDX-License-Identifier: BSD-2-Clause
// Healing an archive from its recovery record: every layer together.
//
// Result convention: 0 when the work was done (its outcome is in the
// record), -1 after printing an I/O failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/archive_io.h"
#include "core/recovery.h"
#include "core/temp_files.h"
#include "repair/deep_repair.h"

// The decoders the heal loop may use on an entry whose stored bytes touch a
// slice the record cannot rebuild.  The loop itself goes no further than
// Chase-1 (level 1), whatever is allowed here; see the design note.
struct heal_decoders {
    int max_level = 0;         // deep repair levels (0: the standard BCH decode only)
    double time_budget = 0.0;  // seconds per entry and search (<= 0: the engine's default)
};

// A deep search that gave up on one entry.
struct heal_search {
    uint64_t end = 0;    // file offset just past the entry's stored data
    int level = 0;       // the highest deep level it was searched to
    repair_stats stats;  // its outcome, as the engine reported it
};

// The signal guard of a healed copy (core/temp_files.h): a SIGINT, SIGTERM
// or SIGHUP while the copy exists removes it.  Given up when the outcome
// goes, by which time the caller has removed the copy or renamed it.
struct heal_image_guard {
    int slot = -1;
    heal_image_guard() = default;
    heal_image_guard(heal_image_guard&& o) noexcept : slot(std::exchange(o.slot, -1)) {}
    heal_image_guard& operator=(heal_image_guard&& o) noexcept {
        std::swap(slot, o.slot);
        return *this;
    }
    ~heal_image_guard() { release(); }
    void release() {
        temp_guard_remove(slot);
        slot = -1;
    }
};

struct heal_outcome {
    bool has_record = false;      // a recovery record was found
    recovery_layout lay{};        // its layout
    uint64_t record_off = 0;      // file offset of the record section
    bool frame_damaged = false;   // the trailer's lead, table or footer does not hold
    recovery_damage found;        // damage as first found
    aio_ranges unreadable;        // file ranges the media refused
    std::vector<uint64_t> lost;   // data slices still damaged at the end
    uint64_t rebuilt = 0;         // data slices rebuilt from parity
    uint64_t reencoded = 0;       // entries restored to their stored bytes by BCH
    bool complete = false;        // every slice verifies; the section is rewritten
    bool repairable = false;      // the exact bytes can be rebuilt: by the record
                                  // alone, or (after a heal) by the loop
    // Entries (by the offset of their stored data) that a deep search of the
    // loop could not recover, whose bytes in the healed copy are still the
    // ones searched: searching them again would give the same.
    std::map<uint64_t, heal_search> searched;
    std::string image;            // healed copy beside the archive (the caller
                                  // removes or renames it); empty when the
                                  // archive had no damage or no record
    heal_image_guard image_guard;  // removes `image` on a signal
};

// Finds the archive's recovery record and checks it (under the archive's
// shared lock, or the exclusive one this process holds); when anything is
// damaged, writes a healed copy beside the archive: rebuild erased slices
// from parity; BCH-decode the entries lying in slices still erased (the
// standard decode first, then the deep decoders `dec` allows) and re-encode
// them to their exact stored bytes, which turns those slices good again;
// rebuild again; until a round changes nothing.  The record's own bytes are
// regenerated once every data slice verifies.
// Without make_image only the check is made (for -t).  The healed copy goes
// into image_dir (made when missing), or beside the archive when it is null:
// it must be there to replace the archive, and anywhere else for a repair
// that only reads it (an archive on read-only media).  The copy is named
// and guarded like every temporary file of the archive (core/temp_files.h),
// and copies that killed runs left in the same place are removed first.
int heal_archive(const char* archive, heal_outcome* out, bool make_image,
                 const char* image_dir = nullptr, const heal_decoders& dec = {});

// A healed copy for a command that reads the archive and leaves it as it is
// (-t, -d): heal_archive with the copy in the temporary directory ($TMPDIR,
// else /tmp), and `checked` (the caller's check of the same archive) told
// whether the heal rebuilt everything: the record alone may not, where the
// loop's BCH decode then does.  The caller reads the copy or removes it.
// 0 when the heal ran (healed->image is empty when nothing needed it), -1
// after printing an I/O failure.
int heal_scratch_copy(const char* archive, heal_outcome* checked, heal_outcome* healed);

// Prints the damage found, one line per byte range, and a summary; after a
// heal also what was rebuilt and what is still damaged.
void heal_report(FILE* to, const heal_outcome& h);

// Byte ranges (file offsets, merged) of the damage in `dmg`.
aio_ranges heal_damage_ranges(const recovery_layout& lay, uint64_t record_off,
                              const recovery_damage& dmg);

// Whether every file entry of the archive open on fd decodes and matches its
// checks, and the entries end with the end marker at limit - 2.
bool heal_entries_verify(int fd, uint64_t limit);

// Finds the recovery record of the archive open on fd: through the trailer,
// else (trailer damaged) by walking the headers to the end marker and
// searching after it, else by searching the whole file.  0 with its layout
// and offset, -1 when the archive has none.
int heal_locate_record(int fd, uint64_t file_size, recovery_layout* lay, uint64_t* off);
