// SPDX-License-Identifier: BSD-2-Clause
// Append and delete on solid groups (see solid_change.h).

#include "cli/solid_change.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/create.h"

// Carries out appends and deletes on solid groups in three steps that share one solid_change.
// Loading reads the groups only when the scan shows a file at a group's path, and gives each
// member a false drop flag at the same [group][member] position. Dropping only sets flags and
// writes nothing. Finishing must come last: it plans the new files, marks the stored entries of
// every touched group for replacement and adds the regrouped rest to the same plan.
int solid_change_load(const char* archive, const scan_list& scan, solid_change* sc) {
    bool any = false;
    for (size_t i = 0; i < scan.count && !any; i++)
        any = !scan.items[i].is_dir && solid_is_group_path(scan.items[i].path);
    if (!any) return 0;
    const int fd = ::open(archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        return -1;
    }
    std::string why;
    const int rc = solid_read_groups(fd, scan, &sc->groups, &sc->highest, &why);
    ::close(fd);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s: %s; ulvar -r %s recovers its entries\n", ulvar_progname, archive,
                     why.c_str(), archive);
        return -1;
    }
    sc->drop.resize(sc->groups.size());
    for (size_t g = 0; g < sc->groups.size(); g++) {
        sc->drop[g].assign(sc->groups[g].members.size(), false);
        for (size_t m = 0; m < sc->groups[g].members.size(); m++)
            sc->member_of.emplace(sc->groups[g].members[m].h.path, std::make_pair(g, m));
    }
    return 0;
}

// The flags are searched rather than member_of, whose emplace keeps just the first place of a
// repeated path. Members already flagged are skipped, so dropped counts each once and a second
// call with the same path returns false.
bool solid_change_drop(solid_change* sc, const char* path) {
    if (sc->member_of.empty()) return false;
    bool found = false;
    // A path may recur in several groups (appended twice without --solid
    // replacing it): every one of them goes.
    for (size_t g = 0; g < sc->groups.size(); g++)
        for (size_t m = 0; m < sc->groups[g].members.size(); m++)
            if (!sc->drop[g][m] && std::strcmp(sc->groups[g].members[m].h.path, path) == 0) {
                sc->drop[g][m] = true;
                ++sc->dropped;
                found = true;
            }
    return found;
}

void solid_change_finish(solid_change* sc, const entry_list& list, const scan_list& scan,
                         std::vector<uint8_t>* replace_mark, size_t* removed_entries) {
    *removed_entries = 0;
    std::vector<std::string> taken;
    for (size_t i = 0; i < scan.count; i++) taken.push_back(scan.items[i].path);
    const uint64_t group = solid_group_bytes();
    if (group) {
        solid_make_plan(list.items, list.count, group, solid_member_max(group), sc->highest + 1, taken,
                        &sc->plan);
        sc->planned = true;
    } else {
        for (size_t i = 0; i < list.count; i++) sc->plan.items.push_back(list.items[i]);
    }
    // Rebuilt groups are numbered after both the archive's groups and those just planned: with
    // highest 4 and new groups 5 and 6, number starts at 7.
    uint64_t number = sc->highest + 1;
    for (const entry_source& e : sc->plan.items)
        if (const uint64_t n = solid_group_number(e.stored_path)) number = std::max(number, n + 1);
    for (size_t g = 0; g < sc->groups.size(); g++) {
        bool touched = false;
        for (bool d : sc->drop[g]) touched = touched || d;
        if (!touched) continue;
        const solid_stored_group& sg = sc->groups[g];
        // An index of SIZE_MAX stands for no entry, and one the caller has already marked is not
        // counted again.
        for (size_t at : {sg.scan_index, sg.names_index})
            if (at != SIZE_MAX && !(*replace_mark)[at]) {
                (*replace_mark)[at] = 1;
                ++*removed_entries;
            }
        solid_plan_regroup(&sc->plan, sg, sc->drop[g], &number, taken);
        sc->planned = true;
    }
    // Taken last, because writing points into plan.items and regrouping may still move that
    // storage.
    sc->writing = entry_list{sc->plan.items.data(), sc->plan.items.size(), sc->plan.items.size()};
}
