// SPDX-License-Identifier: BSD-2-Clause
// Restoring the metadata section on extract and test (see restore_meta.h).
#include "cli/restore_meta.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "cli/prompt.h"
#include "cli/output.h"
#include "core/base.h"
#include "core/names.h"
#include "core/xattr_check.h"

// Puts back what the metadata records hold beyond file contents: links, device nodes, owners,
// holes and extended attributes. load decodes the records and builds the path map that find and
// restore_attrs look up, so it has to come first. restore_names makes the names that are not
// ordinary entries and needs placed_ filled, because hard links may only point at files listed
// there. restore_attrs then visits the placed entries and prints the totals that attrs_of and
// note_attr_failures gathered in both steps, so it belongs last. Most failures raise the exit
// status and let the run go on.
void restore_meta::load(int fd, uint64_t file_size, const std::vector<uint8_t>* held, bool pipe) {
    pipe_ = pipe;
    int corrected = 0;
    size_t dropped = 0;
    // why has two uses: with r at -1 it is the reason nothing could be loaded, with r at 1 a text
    // means the records were read with losses. A held section with 3 dropped records gives r = 1
    // and "3 metadata records are damaged".
    std::string why;
    // A pipe's section arrives with its trailer, after the entries.
    const int r = held ? (meta_section_decode(*held, uint64_t(1) << 40, &meta_, &corrected, &dropped, &why) == 0
                              ? (dropped ? (why = std::to_string(dropped) + " metadata records are damaged", 1) : 1)
                              : -1)
                       : meta_load(fd, file_size, &meta_, &corrected, &why);
    if (r < 0) {
        std::fprintf(stderr, "%s: %s: %s%s\n", ulvar_progname, archive_, why.c_str(),
                     write_ ? ": links, owners and extended attributes are not restored" : "");
        raise(ULVAR_EXIT_CORRUPT);
        return;
    }
    // Losses make the run count as corrupt, but the records that were read are still used below.
    if (r == 1 && !why.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", ulvar_progname, archive_, why.c_str());
        raise(ULVAR_EXIT_CORRUPT);
    }
    // The map holds positions in meta_.records, so the vector must not be reordered or shortened
    // from here on; pointers from find depend on it too.
    meta_map_ = meta_entry_map(meta_);
    // -t checks what can be checked of the attributes without setting them.
    if (!write_)
        for (const meta_record& m : meta_.records)
            for (const meta_xattr& x : m.xattrs) {
                std::string bad;
                if (xattr_check(x.name, x.value, &bad) == 0) continue;
                std::fprintf(stderr, "%s: %s: %s: extended attribute %s: %s\n", ulvar_progname, archive_,
                             names_escape(m.path.c_str()).c_str(), names_escape(x.name.c_str()).c_str(), bad.c_str());
                raise(ULVAR_EXIT_CORRUPT);
            }
}

const meta_record* restore_meta::find(const std::string& path) const {
    const auto it = meta_map_.find(path);
    return it == meta_map_.end() ? nullptr : &meta_.records[it->second];
}

// Extents are the stretches of data, and the gaps between them must be zero. With raw_size 100 and
// extents (offset 10, length 20) and (50, 50), at goes 0, 30, 100: bytes 0-9 and 30-49 are
// checked, and nothing is left for the tail.
bool restore_meta::hole_map_fits(const entry_header& h, const uint8_t* data, uint64_t len) const {
    const meta_record* r = find(h.path);
    if (!r || !r->sparse) return true;
    uint64_t at = 0;
    auto zeros = [&](uint64_t from, uint64_t to) {
        // Without the complete data at hand only the extents' positions can be judged, so the gaps
        // pass.
        if (!data || len != h.raw_size) return true;
        for (uint64_t i = from; i < to; i++)
            if (data[i]) return false;
        return true;
    };
    for (const meta_extent& x : r->extents) {
        // An offset below at means overlapping or unsorted extents. The length is compared with
        // the room left, not added to the offset, so a huge length cannot wrap around; the
        // subtraction relies on the offset test before it.
        if (x.offset < at || x.offset > h.raw_size || x.length > h.raw_size - x.offset) return false;
        if (!zeros(at, x.offset)) return false;
        at = x.offset + x.length;
    }
    // The tail after the last extent is a hole as well; with no extents that is the whole file.
    return zeros(at, h.raw_size);
}

void restore_meta::restore_names(out_tree& tree, const restore_meta_hooks& hooks, unsigned long* matched) {
    bool any = false;
    for (const meta_record& r : meta_.records) any = any || r.kind != META_ENTRY;
    if (!any) return;
    for (const auto& p : placed_) placed_files_.insert(p.first);
    // Hard links and nodes first, symbolic links last.
    for (int pass = 0; pass < 2; pass++)
        for (const meta_record& r : meta_.records) {
            // With symbolic links in the second pass, none made here can lie in the path of a hard
            // link or node made by the same call.
            if (r.kind == META_ENTRY || (r.kind == META_SYMLINK) != (pass == 1)) continue;
            if (!path_matches_selectors(r.path.c_str(), selectors_, selector_count_)) continue;
            // A hard link is not held to the date filter; restore_name decides by whether its
            // target was placed.
            if (r.kind != META_HARDLINK && !date_filter_matches(dates_, r.mtime)) continue;
            ++*matched;
            if (!restore_name(tree, hooks, r)) return;
        }
}

// One name; false when the run must end.
bool restore_meta::restore_name(out_tree& tree, const restore_meta_hooks& hooks, const meta_record& r) {
    // target serves messages and the prompt only; the tree is always given r.path.
    const std::string target = std::string(base_) + "/" + r.path;
    const std::string shown = names_escape(r.path.c_str());
    if (r.kind == META_HARDLINK) {
        // Only to a file this run placed: a link to anything else could
        // name a file the archive never described.
        if (!placed_files_.count(r.target)) {
            std::fprintf(stderr, "%s: %s: not linked to %s, which this run did not extract\n", ulvar_progname,
                         target.c_str(), names_escape(r.target.c_str()).c_str());
            raise(ULVAR_EXIT_IO);
            return true;
        }
    }
    if ((r.kind == META_CHARDEV || r.kind == META_BLOCKDEV) && geteuid() != 0) {
        std::fprintf(stderr, "%s: %s: a device is made only by root, skipped\n", ulvar_progname, target.c_str());
        raise(ULVAR_EXIT_IO);
        return true;
    }
    // Without an output tree no further name can be made, so this is the one failure that ends the
    // loop in restore_names.
    if (!hooks.open_tree()) {
        raise(ULVAR_EXIT_IO);
        return false;
    }
    out_tree_where w;
    mode_t type = 0;
    // Only ELOOP is settled here. After another lookup error the creation below is still tried and
    // reports its own failure.
    const int present = tree.lookup(r.path, &type, &w);
    if (present < 0 && errno == ELOOP) {
        hooks.report_link(r.path.c_str(), w);
        raise(ULVAR_EXIT_IO);
        return true;
    }
    if (present == 1 && !S_ISDIR(type)) {
        const int answer = confirm_overwrite(target.c_str(), overwrite_);
        // A refusal (0) leaves the status alone; a prompt without an answer (-1) raises it.
        if (answer <= 0) {
            std::printf("  %s skipped\n", shown.c_str());
            if (answer < 0) raise(ULVAR_EXIT_IO);
            return true;
        }
    }
    // Cleared so that report_link below cannot be handed a place left over from the lookup.
    w = out_tree_where{};
    // The directories above the name are writable again while it is made
    // (they may have got read-only bits when the entries left them).
    tree.leave_for(r.path);
    if (out_tree_make_name(tree, r, &w) != 0) {
        if (errno == ELOOP)
            hooks.report_link(r.path.c_str(), w);
        else
            std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, target.c_str(), std::strerror(errno));
        raise(ULVAR_EXIT_IO);
        return true;
    }
    // A hard link shares its inode with the target, so setting attributes here would change the
    // file already placed.
    if (r.kind != META_HARDLINK) {
        std::vector<int> errs;
        const int failed = tree.set_attrs(r.path, attrs_of(r, r.mtime), &errs);
        note_attr_failures(target, r, failed, errs);
    }
    if (r.kind == META_SYMLINK)
        std::printf("  %s -> %s OK\n", shown.c_str(), names_escape(r.target.c_str()).c_str());
    else if (r.kind == META_HARDLINK)
        std::printf("  %s link to %s OK\n", shown.c_str(), names_escape(r.target.c_str()).c_str());
    else
        std::printf("  %s OK\n", shown.c_str());
    return true;
}

// The time comes as its own argument because restore_attrs passes the one noted in placed_, while
// restore_name passes the record's.
out_tree::attrs restore_meta::attrs_of(const meta_record& r, int64_t sec) {
    bool skipped = false;
    const out_tree::attrs a = out_tree_attrs_for(r, sec, policy_, &attr_store_, &skipped);
    if (skipped) ++owners_skipped_;
    return a;
}

// failed is a set of bits, so one call may note several problems. Owner and attribute failures are
// only counted here, for restore_attrs to sum up; a time that cannot be set is told but does not
// raise the status.
void restore_meta::note_attr_failures(const std::string& path, const meta_record& r, int failed,
                                      const std::vector<int>& xattr_errnos) {
    if (failed & out_tree::ATTR_OWNER) ++owners_failed_;
    if (failed & out_tree::ATTR_HOLES) {
        std::fprintf(stderr, "%s: %s: its holes could not be kept: %s\n", ulvar_progname, path.c_str(),
                     std::strerror(errno));
        raise(ULVAR_EXIT_IO);
    }
    // From a pipe the file was written before its map was known (else the
    // writer told it already).
    if ((failed & out_tree::ATTR_HOLE_DATA) && pipe_) {
        std::fprintf(stderr, "%s: %s: its hole map does not fit its data\n", ulvar_progname, path.c_str());
        raise(ULVAR_EXIT_CORRUPT);
    }
    if (failed & out_tree::ATTR_TIME)
        std::fprintf(stderr, "%s: cannot set the time of %s: %s\n", ulvar_progname, path.c_str(),
                     std::strerror(errno));
    // The errors run parallel to r.xattrs, with 0 for an attribute that was set; the list may be
    // shorter, hence both bounds.
    for (size_t i = 0; i < xattr_errnos.size() && i < r.xattrs.size(); i++) {
        if (!xattr_errnos[i]) continue;
        const std::string& name = r.xattrs[i].name;
        // "user.comment" is filed under "user.*", "system.posix_acl_access" under "ACLs".
        const std::string kind = name.rfind("system.posix_acl_", 0) == 0 ? "ACLs"
                                                                         : name.substr(0, name.find('.')) + ".*";
        auto& slot = xattr_failed_[kind];
        // Each kind keeps the errno of its first failure and a count of them all.
        if (slot.first++ == 0) slot.second = xattr_errnos[i];
    }
}

void restore_meta::restore_attrs(out_tree& tree) {
    // Only the visit depends on the map; the totals below are printed regardless, since
    // restore_names may have added to them.
    if (!meta_map_.empty())
        for (const auto& [path, sec] : placed_) {
            auto it = meta_map_.find(path);
            if (it == meta_map_.end()) continue;
            const meta_record& r = meta_.records[it->second];
            // A file that got its time when it was placed and needs nothing
            // else is not visited again.
            const bool file = path.empty() || path.back() != '/';
            // A file made by this process normally has its effective user and group already, so
            // only a different owner calls for a visit. Directories, whose paths end in '/', are
            // never skipped.
            const bool owner_differs =
                r.has_owner && policy_.same_owner && (r.uid != geteuid() || r.gid != getegid());
            const bool xattrs = !r.xattrs.empty() && policy_.xattrs;
            if (file && !owner_differs && !xattrs && !r.sparse) continue;
            std::vector<int> errs;
            const int failed = tree.set_attrs(path, attrs_of(r, sec), &errs);
            // For an entry that has gone since it was placed, no failure is noted.
            if (!(failed & out_tree::ATTR_GONE)) note_attr_failures(std::string(base_) + "/" + path, r, failed, errs);
        }
    output_flush();
    // One line per kind, not per file: a file system without user xattrs
    // would otherwise bury the run's own lines.
    for (const auto& [kind, v] : xattr_failed_) {
        std::fprintf(stderr, "%s: %zu extended attribute%s (%s) could not be set: %s\n", ulvar_progname, v.first,
                     v.first == 1 ? "" : "s", kind.c_str(), std::strerror(v.second));
        raise(ULVAR_EXIT_IO);
    }
    if (owners_failed_) {
        std::fprintf(stderr, "%s: the owner of %zu entr%s could not be set\n", ulvar_progname, owners_failed_,
                     owners_failed_ == 1 ? "y" : "ies");
        raise(ULVAR_EXIT_IO);
    }
    // Owners left out by policy are mentioned without raising the status, unlike those that failed
    // above.
    if (owners_skipped_)
        std::fprintf(stderr, "%s: owners of %zu entr%s not restored (not running as root)\n", ulvar_progname,
                     owners_skipped_, owners_skipped_ == 1 ? "y" : "ies");
}
