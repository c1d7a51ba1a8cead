// SPDX-License-Identifier: BSD-2-Clause
// Restoring the metadata section (core/entry_meta.h) on extract and test:
// the names that are not entries (hard links, nodes, symbolic links) and
// what the entries' headers do not hold (owners, extended attributes and
// ACLs, nanosecond times, hole maps).
//
// Result convention: what goes wrong is told on stderr here and raises the
// run's status (ULVAR_EXIT_IO for what could not be made or set,
// ULVAR_EXIT_CORRUPT for a damaged section); the functions return what the
// run does next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/ulvar.h"
#include "core/entry_header.h"
#include "core/entry_meta.h"
#include "core/out_tree.h"
#include "core/selectors.h"

// What the run lends the restore: its output tree, opened on the first use
// (false after the message when it cannot be), and the message for a path
// that would go through a symbolic link.
struct restore_meta_hooks {
    std::function<bool()> open_tree;
    std::function<void(const char* path, const out_tree_where& w)> report_link;
};

// One run's metadata.  The section is loaded before the entries (or, from
// a pipe, once its trailer has arrived); the names that are not entries
// are made once every entry is out, hard links and nodes first, symbolic
// links last, so that nothing this run writes can go through a link it
// made; owners, extended attributes and the nanoseconds are given after the
// directories got their final bits.
class restore_meta {
  public:
    // archive names the archive in messages, base the destination; policy
    // says how owners and attributes are given (--no-same-owner,
    // --numeric-owner, --no-xattrs); status is the run's, raised (never
    // lowered) by what goes wrong here.  Every pointer is the run's and
    // outlives this.
    restore_meta(const char* archive, const char* base, int write, overwrite_policy overwrite,
                 const char* const* selectors, int selector_count, const date_filter* dates,
                 const out_tree_meta_policy& policy, int* status)
        : archive_(archive), base_(base), write_(write), overwrite_(overwrite), selectors_(selectors),
          selector_count_(selector_count), dates_(dates), policy_(policy), status_(status) {}
    restore_meta(const restore_meta&) = delete;
    restore_meta& operator=(const restore_meta&) = delete;

    // The section of the archive open on fd, or the one a pipe's trailer
    // brought (held).  A section that cannot be used costs the links,
    // owners and nanoseconds it holds, never an entry's data: the run goes
    // on with the entries as a reader without the section would see them.
    // pipe: the entries were read from a pipe, so a file was written before
    // its hole map was known.
    void load(int fd, uint64_t file_size, const std::vector<uint8_t>* held, bool pipe);
    // The entry's record, or null when the section has none for it.
    const meta_record* find(const std::string& path) const;
    size_t record_count() const { return meta_.records.size(); }
    // -t: a sparse file's extents lie within its data, in order, and the
    // data outside them (its holes) is zeros, when the data (data, len) is
    // in memory.
    bool hole_map_fits(const entry_header& h, const uint8_t* data, uint64_t len) const;
    // An entry this run placed at path with the time sec, in archive order.
    void placed(const char* path, int64_t sec) { placed_.emplace_back(path, sec); }

    // The names that are not entries, selected as the entries are; each
    // one selected counts in *matched.  Stops at the first name when the
    // tree cannot be opened.
    void restore_names(out_tree& tree, const restore_meta_hooks& hooks, unsigned long* matched);
    // Owners, extended attributes, hole maps and times of the entries
    // placed, then one line per kind of what could not be set.
    void restore_attrs(out_tree& tree);

  private:
    bool restore_name(out_tree& tree, const restore_meta_hooks& hooks, const meta_record& r);
    out_tree::attrs attrs_of(const meta_record& r, int64_t sec);
    void note_attr_failures(const std::string& path, const meta_record& r, int failed,
                            const std::vector<int>& xattr_errnos);
    void raise(int s) {
        if (*status_ < s) *status_ = s;
    }

    const char* const archive_;
    const char* const base_;
    const int write_;
    const overwrite_policy overwrite_;
    const char* const* const selectors_;
    const int selector_count_;
    const date_filter* const dates_;
    const out_tree_meta_policy policy_;
    int* const status_;
    bool pipe_ = false;

    archive_meta meta_;
    std::unordered_map<std::string, size_t> meta_map_;
    // Entries this run placed (path, seconds), in archive order.
    std::vector<std::pair<std::string, int64_t>> placed_;
    std::unordered_set<std::string> placed_files_;  // of placed_, for the hard links
    out_tree_attr_store attr_store_;
    size_t owners_skipped_ = 0, owners_failed_ = 0;
    std::map<std::string, std::pair<size_t, int>> xattr_failed_;  // kind: count, first errno
};
