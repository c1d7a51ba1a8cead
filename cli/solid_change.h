// SPDX-License-Identifier: BSD-2-Clause
// What append and delete do to an archive's solid groups (core/solid.h):
// a stored file that is a member of a group is replaced or deleted by
// rewriting its group without it, the other members kept byte for byte in
// a new group written with the new entries; with --solid the new files are
// grouped as create groups them, numbered after the archive's groups.
//
// Result convention of the command layer: 0 for success and -1 for failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/input_walk.h"
#include "core/archive_open.h"
#include "core/solid.h"

struct solid_change {
    std::vector<solid_stored_group> groups;
    uint64_t highest = 0;  // the archive's highest group number
    // Every member's path: its group and its place there.
    std::unordered_map<std::string, std::pair<size_t, size_t>> member_of;
    std::vector<std::vector<bool>> drop;  // per group, per member
    size_t dropped = 0;                   // members dropped
    solid_plan plan;                      // what is written: new files, then rebuilt groups
    entry_list writing{};                 // plan's items as a list (not owned)
    bool planned = false;
};

// Reads the archive's groups (none is cheap: only entries with a group's
// path are read).  0, or -1 after the message (a damaged group).
[[nodiscard]] int solid_change_load(const char* archive, const scan_list& scan, solid_change* sc);

// Marks the member stored at path (and any other of that path) to be
// dropped; true when there was one.
bool solid_change_drop(solid_change* sc, const char* path);

// Every member, for --update: its path, raw size and mtime.
template <class F>
void solid_change_each_member(const solid_change& sc, F&& f) {
    for (const solid_stored_group& g : sc.groups)
        for (const solid_member& m : g.members) f(m.h.path, m.h.raw_size, m.h.mtime);
}

// Settles the change: groups with dropped members are marked in
// *replace_mark (with their names entries) and rebuilt from the members
// left; the new files of list are grouped when the run is solid.  After
// it, sc->planned tells whether sc->writing is to be written instead of
// list, and *removed_entries counts the archive's entries marked here.
void solid_change_finish(solid_change* sc, const entry_list& list, const scan_list& scan,
                         std::vector<uint8_t>* replace_mark, size_t* removed_entries);
