// SPDX-License-Identifier: BSD-2-Clause
// List (-l), inspect (-i) and tree (-tr).
//
// The views only ever read headers: they take the shared reading walk
// (core/reading_walk) without its read-ahead, and after each header the
// stored data is skipped with a seek.  A hostile archive can still make the
// tree deep (a 65535-byte path holds some 32000 components), so the tree
// functions walk with explicit stacks instead of recursing.

#include "cli/views.h"
#include "cli/stream_tail.h"

#include <cinttypes>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "cli/create.h"
#include "core/entry_index.h"
#include "core/entry_meta.h"
#include "core/reading_walk.h"
#include "core/solid.h"
#include "core/names.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "core/selectors.h"

namespace {

// Selection shared by the three views.
struct view_filter {
    const char* const* selectors;
    int selector_count;
    const date_filter* dates;

    bool selects(const entry_header& h) const {
        return path_matches_selectors(h.path, selectors, selector_count) &&
               date_filter_matches(dates, h.mtime);
    }
};

// Walks every header of an open archive and calls show for each selected
// one.  0 at the end marker; 3 after printing the message for a bad header
// or a failed skip.  Closes nothing.
//
// When the archive has an index that verifies, the views list from it: it
// holds every field they show, each checked by the index's own codes.  Each
// header on disk is still read (one small read per entry, no data) and
// compared with its record, so a damaged header is named by entry and the
// view ends with status 3, as in every other mode, while the listing stays
// the index's checked copy.
//
// Damage the walk met and went past (told on stderr) sets damaged: the
// view is printed whole and ends with status 3.
//
// With meta given, a pipe's headers are held until its trailer has come,
// and its metadata section decoded into *meta before they are shown, so
// that a view through a pipe shows what the same view of the file shows.
struct view_meta;
void view_meta_from_section(view_meta* vm, const std::vector<uint8_t>& section, bool* damaged);
template <class Show>
int walk_headers(FILE* f, const char* archive, const view_filter& filter, bool& damaged, Show&& show,
                 view_meta* meta = nullptr) {
    struct stat st;
    // A pipe tells no size (and is read to its end, its trailer checked
    // against the headers read: stream_tail).
    const bool pipe = ftello(f) < 0;
    const uint64_t size = pipe ? ULVAR_SIZE_UNKNOWN
                          : fstat(fileno(f), &st) == 0 ? static_cast<uint64_t>(st.st_size)
                                                       : 0;
    // Headers only: no read-ahead, the data is passed over by seeking.
    reading_walk rw;
    reading_walk_start(&rw, f, archive, size, false);
    entry_walk& w = rw.walk;
    // A solid group is shown as its members (core/solid.h); one whose data
    // does not decode is shown as the entry it is, and counts as damage.
    // The names entry before a group tells when the filter selects none of
    // its members: the group is then passed over undecoded.
    std::vector<solid_member> members;
    uint64_t unwanted = 0;
    auto read_names = [&](const uint8_t* stored, const entry_header& h) {
        std::vector<solid_name> names;
        unwanted = 0;
        if (solid_decode_names(stored, h, &names) != 0) return;
        unwanted = solid_names_number(h.path);
        for (const solid_name& n : names)
            if (path_matches_selectors(n.path.c_str(), filter.selectors, filter.selector_count) &&
                date_filter_matches(filter.dates, n.mtime))
                unwanted = 0;
    };
    std::vector<uint8_t> group_raw;
    auto show_group = [&](const entry_header& h, int parsed, auto&& each) {
        if (parsed == SOLID_PARSE_NOT_A_GROUP) return false;
        if (parsed == -2 || parsed == SOLID_PARSE_CUT) {
            std::fprintf(stderr, "%s: %s: solid group %s: %s\n", ulvar_progname, archive, h.path,
                         parsed == -2 ? "corrupt or unrecoverable data" : "damaged after its members shown");
            w.damaged++;
            if (parsed == -2) return false;
        }
        for (solid_member& m : members)
            if (filter.selects(m.h)) each(m.h);
        return true;
    };
    auto is_group = [](const entry_header& h) {
        return !(h.flags & ENTRY_FLAG_DIR) && solid_is_group_path(h.path);
    };
    // A group's names entry is shown by its group's members.
    auto is_names = [](const entry_header& h) {
        return !(h.flags & ENTRY_FLAG_DIR) && solid_names_number(h.path) != 0;
    };
    if (w.indexed) {
        for (const index_record& rec : w.idx.records) {
            entry_header disk{};
            entry_header h = rec.h;
            if (entry_walk_next(&w, &disk) == 0) {
                // The index keeps no SHA-256; the header on disk has it
                // unless that too was damaged, when it stays zero: unknown.
                if (w.last != INDEX_HEADER_NO_SHA) std::memcpy(h.sha256, disk.sha256, sizeof h.sha256);
                entry_header_free(&disk);
            } else {
                w.damaged++;
                std::fprintf(stderr, "%s: %s: entry %zu (%s) at offset %" PRIu64 ": header cannot be read\n",
                             ulvar_progname, archive, w.next, rec.path.c_str(), rec.offset);
            }
            h.path = const_cast<char*>(rec.path.c_str());
            const uint64_t data_at = rec.offset + ULVAR_ENTRY_HEADER_LEN + rec.path.size();
            if (is_names(h)) {
                std::vector<uint8_t> stored(size_t(h.stored_size ? h.stored_size : 1));
                unwanted = 0;
                if (pread(fileno(f), stored.data(), size_t(h.stored_size), off_t(data_at)) == ssize_t(h.stored_size))
                    read_names(stored.data(), h);
                continue;
            }
            if (is_group(h) && unwanted == solid_group_number(h.path)) continue;
            if (is_group(h) &&
                show_group(h, solid_read_group(fileno(f), rec.offset + ULVAR_ENTRY_HEADER_LEN + rec.path.size(),
                                               h, &members, &group_raw),
                           show))
                continue;
            if (filter.selects(h)) show(h);
        }
        damaged = entry_walk_damaged(&w);
        return 0;
    }
    stream_tail tail;
    // The held headers of a pipe (owning their paths).
    struct held_header {
        entry_header h;
        std::string path;
    };
    std::vector<held_header> held;
    const bool hold = pipe && meta;
    auto show_held = [&] {
        for (held_header& x : held) {
            x.h.path = x.path.data();
            show(x.h);
        }
        held.clear();
    };
    for (;;) {
        reading_walk_entry e;
        const int r = reading_walk_next(&rw, &e);
        damaged = reading_walk_damaged(&rw);
        if (r == READING_WALK_END) {
            if (!pipe) return 0;
            const int tr = tail.finish(f, archive, rw.walked);
            if (tr == ULVAR_EXIT_CORRUPT) damaged = true;
            if (hold && !tail.meta_section.empty()) view_meta_from_section(meta, tail.meta_section, &damaged);
            show_held();
            return tr == ULVAR_EXIT_IO ? tr : 0;
        }
        if (r == READING_WALK_BAD_HEADER) {
            show_held();
            std::fprintf(stderr, "%s: truncated or corrupt entry header\n", ulvar_progname);
            if (pipe) stream_tail::drain(f);
            return ULVAR_EXIT_CORRUPT;
        }
        // A size beyond the file is no harm here: no data is read, and the
        // next header is where the skip ends up.
        if (pipe) tail.entry(e.entry_at, e.h);
        if (is_names(e.h) && r == READING_WALK_ENTRY) {
            std::unique_ptr<uint8_t, bch_free_deleter> stored;
            aio_ranges bad;
            unwanted = 0;
            if (reading_walk_read(&rw, e, &stored, &bad) != 0) {
                show_held();
                std::fprintf(stderr, "%s: truncated archive\n", ulvar_progname);
                return ULVAR_EXIT_CORRUPT;
            }
            read_names(stored.get(), e.h);
            continue;
        }
        if (is_group(e.h) && unwanted == solid_group_number(e.h.path)) {
            if (reading_walk_skip(&rw, e) != 0) {
                show_held();
                std::fprintf(stderr, "%s: truncated archive\n", ulvar_progname);
                return ULVAR_EXIT_CORRUPT;
            }
            continue;
        }
        if (is_group(e.h) && r == READING_WALK_ENTRY) {
            std::unique_ptr<uint8_t, bch_free_deleter> stored;
            aio_ranges bad;
            if (reading_walk_read(&rw, e, &stored, &bad) != 0) {
                show_held();
                std::fprintf(stderr, "%s: truncated archive\n", ulvar_progname);
                return ULVAR_EXIT_CORRUPT;
            }
            const bool shown = show_group(e.h, solid_decode_group(stored.get(), e.h, &members, &group_raw),
                                          [&](const entry_header& m) {
                                              if (hold) {
                                                  held.push_back({m, m.path});
                                                  held.back().h.path = nullptr;
                                              } else {
                                                  show(m);
                                              }
                                          });
            damaged = reading_walk_damaged(&rw);
            if (!shown && filter.selects(e.h)) {
                if (hold) {
                    held.push_back({e.h, e.h.path});
                    held.back().h.path = nullptr;
                } else {
                    show(e.h);
                }
            }
            continue;
        }
        if (filter.selects(e.h)) {
            if (hold) {
                held.push_back({e.h, e.h.path});
                held.back().h.path = nullptr;
            } else {
                show(e.h);
            }
        }
        if (reading_walk_skip(&rw, e) != 0) {
            show_held();
            std::fprintf(stderr, "%s: truncated archive\n", ulvar_progname);
            return ULVAR_EXIT_CORRUPT;
        }
    }
}

// The closing text when nothing was selected; null for an archive without
// entries and no filters, where each view prints its zero counts instead.
const char* no_match_text(const view_filter& filter) {
    bool sel = filter.selector_count > 0;
    bool dat = date_filter_active(filter.dates) != 0;
    if (sel && dat) return "no entries match the given selector(s) and date filter(s)";
    if (sel) return "no entries match the given selector(s)";
    if (dat) return "no entries match the given date filter(s)";
    return nullptr;
}

// How every view ends: the archive closed; after a walk that went through,
// the text for no match when filters selected nothing, else the view's own
// closing lines (summary); and the status, the walk's failure or else 3
// when the walk met damage.  A view without closing lines (-l --json, whose
// every line is an object) passes no filter.
int view_finish(FILE* f, int rc, bool damaged, const view_filter* filter, unsigned shown,
                const std::function<void()>& summary = {}) {
    std::fclose(f);
    if (rc != 0) return rc;
    if (filter) {
        const char* none = no_match_text(*filter);
        if (shown == 0 && none)
            std::printf("%s\n", none);
        else if (summary)
            summary();
    }
    return damaged ? ULVAR_EXIT_CORRUPT : ULVAR_EXIT_OK;
}

void ecc_text(const entry_header& h, char out[16]) {
    if (h.flags & ENTRY_FLAG_ECC)
        std::snprintf(out, 16, "BCH %04x", unsigned(h.poly_id));
    else
        std::snprintf(out, 16, "-");
}

int open_for_view(const char* archive, FILE** f) {
    uint32_t count = 0;
    uint64_t size = 0;
    return open_archive(archive, f, &count, &size);
}

tree_node* new_node(const char* name, int is_dir, uint64_t size) {
    auto* n = static_cast<tree_node*>(xmalloc(sizeof(tree_node)));
    n->name = xstrdup(name);
    n->is_dir = is_dir ? 1 : 0;
    n->size = is_dir ? 0 : size;
    n->children = nullptr;
    n->child_count = 0;
    n->capacity = 0;
    return n;
}

// Appends a new child; tree_child's second half.
tree_node* add_child(tree_node* parent, const char* name, int is_dir, uint64_t size) {
    if (parent->child_count == parent->capacity) {
        size_t cap = parent->capacity ? parent->capacity * 2 : 8;
        parent->children =
            static_cast<tree_node**>(xrealloc(parent->children, cap * sizeof(tree_node*)));
        parent->capacity = cap;
    }
    tree_node* c = new_node(name, is_dir, size);
    parent->children[parent->child_count++] = c;
    return c;
}

void make_dir_node(tree_node* c) {
    c->is_dir = 1;
    c->size = 0;
}

// tree_child with the look-up done through a hash index instead of a walk
// over the siblings: the same node comes back and the same node is added,
// but a directory of n entries costs O(n) instead of O(n^2) (100000 files
// in one directory took 14 s the linear way).
class child_index {
public:
    tree_node* child(tree_node* parent, const char* name, int is_dir, uint64_t size) {
        std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
        key += name;
        auto [it, added] = map_.try_emplace(std::move(key), nullptr);
        if (added) {
            it->second = add_child(parent, name, is_dir, size);
        } else if (is_dir && !it->second->is_dir) {
            make_dir_node(it->second);
        }
        return it->second;
    }

private:
    std::unordered_map<std::string, tree_node*> map_;
};

// The metadata section of a file archive (a pipe's trailer has gone by
// when a view would need it), for the views: the records, and the entry
// records by path.  A section that cannot be used is said once and makes
// the view's status 3; the entries are shown all the same.
struct view_meta {
    archive_meta meta;
    std::unordered_map<std::string, size_t> by_path;
    const meta_record* of(const char* path) const {
        auto it = by_path.find(path);
        return it == by_path.end() ? nullptr : &meta.records[it->second];
    }
};

view_meta load_view_meta(FILE* f, bool* damaged) {
    view_meta vm;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return vm;
    int corrected = 0;
    std::string why;
    const int r = meta_load(fileno(f), uint64_t(st.st_size), &vm.meta, &corrected, &why);
    if (r < 0 || (r == 1 && !why.empty())) {
        std::fprintf(stderr, "%s: %s\n", ulvar_progname, why.c_str());
        *damaged = true;
    }
    vm.by_path = meta_entry_map(vm.meta);
    return vm;
}

void view_meta_from_section(view_meta* vm, const std::vector<uint8_t>& section, bool* damaged) {
    int corrected = 0;
    size_t dropped = 0;
    std::string why;
    if (meta_section_decode(section, uint64_t(1) << 40, &vm->meta, &corrected, &dropped, &why) != 0 || dropped) {
        if (dropped) why = std::to_string(dropped) + " metadata records are damaged";
        std::fprintf(stderr, "%s: %s\n", ulvar_progname, why.c_str());
        *damaged = true;
    }
    vm->by_path = meta_entry_map(vm->meta);
}

bool name_selected(const meta_record& r, const view_filter& filter) {
    if (r.kind == META_ENTRY || !path_matches_selectors(r.path.c_str(), filter.selectors, filter.selector_count))
        return false;
    return r.kind == META_HARDLINK || date_filter_matches(filter.dates, r.mtime);
}

const char* kind_name(uint8_t kind) {
    switch (kind) {
    case META_SYMLINK: return "symlink";
    case META_HARDLINK: return "hard link";
    case META_FIFO: return "fifo";
    case META_CHARDEV: return "char device";
    default: return "block device";
    }
}

// "a -> target", "b link to a", or the path alone.
std::string shown_name(const meta_record& r) {
    std::string name = names_escape(r.path.c_str());
    if (r.kind == META_SYMLINK) name += " -> " + names_escape(r.target.c_str());
    if (r.kind == META_HARDLINK) name += " link to " + names_escape(r.target.c_str());
    return name;
}

uint64_t hole_count(const meta_record& r, uint64_t size) {
    if (!r.sparse) return 0;
    uint64_t holes = 0, at = 0;
    for (const meta_extent& e : r.extents) {
        if (e.offset > at) holes++;
        at = e.offset + e.length;
    }
    return holes + (at < size ? 1 : 0);
}

// -i: what the section adds, on a line of its own below the entry's.
void inspect_detail(const meta_record& r, uint64_t size) {
    std::string line = "    ";
    if (r.has_owner) {
        line += "owner " + std::to_string(r.uid) + (r.user.empty() ? "" : " (" + names_escape(r.user.c_str()) + ")");
        line += ", group " + std::to_string(r.gid) + (r.group.empty() ? "" : " (" + names_escape(r.group.c_str()) + ")");
        line += ", ";
    }
    line += std::to_string(r.xattrs.size()) + (r.xattrs.size() == 1 ? " xattr" : " xattrs");
    if (r.has_nsec) line += ", mtime +" + std::to_string(r.nsec) + " ns";
    if (r.sparse) line += ", " + std::to_string(hole_count(r, size)) + " holes";
    if (r.kind == META_CHARDEV || r.kind == META_BLOCKDEV)
        line += ", device " + std::to_string(r.major) + "," + std::to_string(r.minor);
    std::printf("%s\n", line.c_str());
}

// --json: the fields the section adds to an object (each with its comma
// before it).
std::string json_meta(const meta_record& r) {
    std::string j;
    bool lossy = false;
    if (r.kind == META_SYMLINK) j += ",\"target\":" + names_json_string(r.target.c_str(), &lossy);
    if (r.kind == META_HARDLINK) j += ",\"link\":" + names_json_string(r.target.c_str(), &lossy);
    if (r.has_owner) {
        j += ",\"uid\":" + std::to_string(r.uid) + ",\"gid\":" + std::to_string(r.gid);
        if (!r.user.empty()) j += ",\"user\":" + names_json_string(r.user.c_str(), &lossy);
        if (!r.group.empty()) j += ",\"group\":" + names_json_string(r.group.c_str(), &lossy);
    }
    if (r.kind != META_HARDLINK) {
        j += ",\"xattrs\":[";
        for (size_t i = 0; i < r.xattrs.size(); i++) {
            if (i) j += ',';
            j += names_json_string(r.xattrs[i].name.c_str(), &lossy);
        }
        j += "]";
    }
    if (r.kind == META_CHARDEV || r.kind == META_BLOCKDEV)
        j += ",\"major\":" + std::to_string(r.major) + ",\"minor\":" + std::to_string(r.minor);
    if (r.sparse) {
        j += ",\"sparse\":[";
        for (size_t i = 0; i < r.extents.size(); i++) {
            if (i) j += ',';
            j += '[';
            j += std::to_string(r.extents[i].offset);
            j += ',';
            j += std::to_string(r.extents[i].length);
            j += ']';
        }
        j += "]";
    }
    return j;
}

int64_t mtime_ns(int64_t sec, const meta_record* r) {
    return sec * 1000000000 + (r && r->has_nsec ? int64_t(r->nsec) : 0);
}

}  // namespace

int cmd_list(const char* archive, const char* const* selectors, int selector_count,
             const date_filter* dates) {
    FILE* f = nullptr;
    int rc = open_for_view(archive, &f);
    if (rc != 0) return rc;
    std::printf("%-40s %12s %12s  lvl ecc       crc16\n", "path", "original", "stored");
    view_filter filter{selectors, selector_count, dates};
    unsigned shown = 0;
    bool damaged = false;
    view_meta vm = load_view_meta(f, &damaged);
    rc = walk_headers(f, archive, filter, damaged, [&](const entry_header& h) {
        char raw[32], stored[32], ecc[16];
        ecc_text(h, ecc);
        std::printf("%s %12s %12s  %d   %-8s  %04x\n", names_pad(names_escape(h.path), 40).c_str(),
                    human_size(h.raw_size, raw),
                    human_size(h.stored_size, stored), h.level, ecc, h.crc16);
        ++shown;
    }, &vm);
    if (rc == 0) {
        for (const meta_record& r : vm.meta.records) {
            if (!name_selected(r, filter)) continue;
            std::printf("%s %s\n", names_pad(shown_name(r), 40).c_str(), kind_name(r.kind));
            ++shown;
        }
    }
    return view_finish(f, rc, damaged, &filter, shown, [&] { std::printf("%u entries\n", shown); });
}

int cmd_list_json(const char* archive, const char* const* selectors, int selector_count,
                  const date_filter* dates) {
    FILE* f = nullptr;
    int rc = open_for_view(archive, &f);
    if (rc != 0) return rc;
    view_filter filter{selectors, selector_count, dates};
    bool damaged = false;
    view_meta vm = load_view_meta(f, &damaged);
    rc = walk_headers(f, archive, filter, damaged, [&](const entry_header& h) {
        bool lossy = false;
        std::string line = "{\"path\":" + names_json_string(h.path, &lossy);
        if (lossy) {
            // The exact bytes, for a path that is not UTF-8.
            line += ",\"path_hex\":\"";
            for (const char* p = h.path; *p; ++p) {
                char x[3];
                std::snprintf(x, sizeof x, "%02x", static_cast<unsigned char>(*p));
                line += x;
            }
            line += '"';
        }
        char num[160];
        std::snprintf(num, sizeof num,
                      ",\"type\":\"%s\",\"mode\":%u,\"mtime\":%lld,\"original\":%llu,"
                      "\"stored\":%llu,\"blob\":%llu,\"level\":%u,",
                      (h.flags & ENTRY_FLAG_DIR) ? "directory" : "file", h.mode & 07777u,
                      static_cast<long long>(h.mtime), static_cast<unsigned long long>(h.raw_size),
                      static_cast<unsigned long long>(h.stored_size),
                      static_cast<unsigned long long>(h.blob_size), static_cast<unsigned>(h.level));
        line += num;
        if (h.flags & ENTRY_FLAG_ECC)
            std::snprintf(num, sizeof num, "\"ecc\":\"%04x\",",
                          unsigned(h.poly_id));
        else
            std::snprintf(num, sizeof num, "\"ecc\":null,");
        line += num;
        // The metadata's fields before the checksums, which end the object.
        if (const meta_record* r = vm.of(h.path))
            line += "\"mtime_ns\":" + std::to_string(mtime_ns(h.mtime, r)) + json_meta(*r) + ",";
        std::snprintf(num, sizeof num, "\"crc16\":\"%04x\",\"sha256\":", h.crc16);
        line += num;
        // All zero is the walk's "not known" (a header rebuilt from the
        // index without it); no data has that digest in practice.
        static const uint8_t unknown[sizeof h.sha256] = {};
        if (std::memcmp(h.sha256, unknown, sizeof unknown) == 0) {
            line += "null";
        } else {
            line += '"';
            for (uint8_t b : h.sha256) {
                char x[3];
                std::snprintf(x, sizeof x, "%02x", b);
                line += x;
            }
            line += '"';
        }
        line += "}\n";
        std::fputs(line.c_str(), stdout);
    }, &vm);
    if (rc == 0)
        for (const meta_record& r : vm.meta.records) {
            if (!name_selected(r, filter)) continue;
            bool lossy = false;
            std::string line = "{\"path\":" + names_json_string(r.path.c_str(), &lossy);
            const char* type = r.kind == META_SYMLINK    ? "symlink"
                               : r.kind == META_HARDLINK ? "hardlink"
                               : r.kind == META_FIFO     ? "fifo"
                               : r.kind == META_CHARDEV  ? "chardev"
                                                         : "blockdev";
            line += std::string(",\"type\":\"") + type + "\"";
            if (r.kind != META_HARDLINK)
                line += ",\"mode\":" + std::to_string(r.mode) + ",\"mtime\":" + std::to_string(r.mtime) +
                        ",\"mtime_ns\":" + std::to_string(mtime_ns(r.mtime, &r));
            line += json_meta(r) + "}\n";
            std::fputs(line.c_str(), stdout);
        }
    return view_finish(f, rc, damaged, nullptr, 0);
}

int cmd_inspect(const char* archive, const char* const* selectors, int selector_count,
                const date_filter* dates) {
    FILE* f = nullptr;
    int rc = open_for_view(archive, &f);
    if (rc != 0) return rc;
    std::printf("%-40s %-10s %-4s %-11s %-20s %12s %12s  %3s %-8s %6s\n", "path", "type", "perm",
                "symbolic", "mtime (UTC)", "original", "stored", "lvl", "ecc", "crc16");
    view_filter filter{selectors, selector_count, dates};
    unsigned shown = 0, dirs = 0, files = 0;
    bool damaged = false;
    view_meta vm = load_view_meta(f, &damaged);
    rc = walk_headers(f, archive, filter, damaged, [&](const entry_header& h) {
        bool is_dir = (h.flags & ENTRY_FLAG_DIR) != 0;
        char perm[11], when[32], raw[32], stored[32], ecc[16];
        fmt_perm(is_dir ? 1 : 0, h.mode, perm);
        fmt_mtime(h.mtime, when, sizeof when);
        ecc_text(h, ecc);
        std::printf("%s %-10s %04o %-11s %-20s %12s %12s  %3u %-8s %04x\n",
                    names_pad(names_escape(h.path), 40).c_str(),
                    is_dir ? "directory" : "file", h.mode & 07777u, perm, when,
                    human_size(h.raw_size, raw), human_size(h.stored_size, stored),
                    static_cast<unsigned>(h.level), ecc, h.crc16);
        if (const meta_record* r = vm.of(h.path)) inspect_detail(*r, h.raw_size);
        ++shown;
        ++(is_dir ? dirs : files);
    }, &vm);
    unsigned names = 0;
    if (rc == 0)
        for (const meta_record& r : vm.meta.records) {
            if (!name_selected(r, filter)) continue;
            char when[32];
            fmt_mtime(r.mtime, when, sizeof when);
            if (r.kind == META_HARDLINK)
                std::printf("%s %s\n", names_pad(shown_name(r), 40).c_str(), kind_name(r.kind));
            else
                std::printf("%s %-10s %04o %-11s %s\n", names_pad(shown_name(r), 40).c_str(), kind_name(r.kind),
                            r.mode & 07777u, "", when);
            if (r.kind != META_HARDLINK) inspect_detail(r, 0);
            ++names;
        }
    return view_finish(f, rc, damaged, &filter, shown + names, [&] {
        if (names)
            std::printf("%u entries (%u directories, %u files), %u links and nodes\n", shown, dirs, files, names);
        else
            std::printf("%u entries (%u directories, %u files)\n", shown, dirs, files);
    });
}

int cmd_tree(const char* archive, const char* const* selectors, int selector_count,
             const date_filter* dates) {
    FILE* f = nullptr;
    int rc = open_for_view(archive, &f);
    if (rc != 0) return rc;
    view_filter filter{selectors, selector_count, dates};
    tree_node* root = new_node("", 1, 0);
    child_index index;
    unsigned selected = 0;
    bool damaged = false;
    view_meta vm = load_view_meta(f, &damaged);
    rc = walk_headers(f, archive, filter, damaged, [&](const entry_header& h) {
        ++selected;
        bool is_dir = (h.flags & ENTRY_FLAG_DIR) != 0;
        // Split at '/', skipping empty parts; every part but the last is a
        // directory on the way.
        std::vector<std::string> parts;
        const char* s = h.path;
        while (*s) {
            const char* e = std::strchr(s, '/');
            size_t n = e ? static_cast<size_t>(e - s) : std::strlen(s);
            if (n > 0) parts.emplace_back(s, n);
            s += n;
            if (*s == '/') ++s;
        }
        tree_node* node = root;
        for (size_t i = 0; i < parts.size(); ++i) {
            bool last = i + 1 == parts.size();
            if (!last)
                node = index.child(node, parts[i].c_str(), 1, 0);
            else
                index.child(node, parts[i].c_str(), is_dir ? 1 : 0, is_dir ? 0 : h.raw_size);
        }
    }, &vm);
    if (rc == 0) {
        // Links and nodes as leaves: "name -> target", "name link to path".
        for (const meta_record& r : vm.meta.records) {
            if (!name_selected(r, filter)) continue;
            ++selected;
            tree_node* node = root;
            size_t from = 0;
            for (size_t slash; (slash = r.path.find('/', from)) != std::string::npos; from = slash + 1)
                if (slash > from) node = index.child(node, r.path.substr(from, slash - from).c_str(), 1, 0);
            std::string leaf = r.path.substr(from);
            if (r.kind == META_SYMLINK) leaf += " -> " + r.target;
            if (r.kind == META_HARDLINK) leaf += " link to " + r.target;
            index.child(node, leaf.c_str(), 0, 0);
        }
    }
    const int status = view_finish(f, rc, damaged, &filter, selected, [&] {
        std::printf("%s\n", archive);
        tree_print_children(root, "");
        unsigned dirs = 0, files = 0;
        tree_count(root->children, root->child_count, &dirs, &files);
        std::printf("\n%u directories, %u files\n", dirs, files);
    });
    tree_node_free(root);
    return status;
}

tree_node* tree_child(tree_node* parent, const char* name, int is_dir, uint64_t size) {
    for (size_t i = 0; i < parent->child_count; ++i) {
        tree_node* c = parent->children[i];
        if (std::strcmp(c->name, name) != 0) continue;
        if (is_dir && !c->is_dir) make_dir_node(c);
        return c;
    }
    return add_child(parent, name, is_dir, size);
}

int cmp_tree_node(const void* a, const void* b) {
    const tree_node* x = *static_cast<tree_node* const*>(a);
    const tree_node* y = *static_cast<tree_node* const*>(b);
    // strcmp compares the bytes as unsigned char.
    return std::strcmp(x->name, y->name);
}

void tree_print_children(tree_node* node, const char* prefix) {
    // One frame per directory whose children are being printed.  All frames
    // share one prefix text; each remembers its length before the frame's
    // own part was added, so leaving the frame restores it.  A child's
    // prefix is never longer than 4095 bytes, so cutting it only ever
    // shortens the part just added.
    struct frame {
        tree_node* node;
        size_t next;
        size_t saved_len;
    };
    constexpr size_t prefix_max = 4095;
    std::string pre(prefix);
    auto sort_children = [](tree_node* n) {
        if (n->child_count > 1)
            std::qsort(n->children, n->child_count, sizeof(tree_node*), cmp_tree_node);
    };
    std::vector<frame> stack;
    sort_children(node);
    stack.push_back({node, 0, pre.size()});
    while (!stack.empty()) {
        frame& fr = stack.back();
        if (fr.next == fr.node->child_count) {
            pre.resize(fr.saved_len);
            stack.pop_back();
            continue;
        }
        tree_node* c = fr.node->children[fr.next++];
        bool last = fr.next == fr.node->child_count;
        const char* connector = last ? "└── " : "├── ";
        if (!c->is_dir) {
            char size[32];
            std::printf("%s%s%s (%s)\n", pre.c_str(), connector, names_escape(c->name).c_str(),
                        human_size(c->size, size));
            continue;
        }
        std::printf("%s%s%s/\n", pre.c_str(), connector, names_escape(c->name).c_str());
        size_t saved = pre.size();
        pre += last ? "    " : "│   ";
        if (pre.size() > prefix_max) pre.resize(prefix_max);
        sort_children(c);
        stack.push_back({c, 0, saved});  // fr is not used after this
    }
}

void tree_count(tree_node* const* children, size_t child_count, unsigned* dirs, unsigned* files) {
    std::vector<std::pair<tree_node* const*, size_t>> stack;
    stack.emplace_back(children, child_count);
    while (!stack.empty()) {
        auto [list, n] = stack.back();
        stack.pop_back();
        for (size_t i = 0; i < n; ++i) {
            tree_node* c = list[i];
            if (c->is_dir) {
                ++*dirs;
                if (c->child_count) stack.emplace_back(c->children, c->child_count);
            } else {
                ++*files;
            }
        }
    }
}

void tree_node_free(tree_node* node) {
    if (!node) return;
    std::vector<tree_node*> pending{node};
    while (!pending.empty()) {
        tree_node* n = pending.back();
        pending.pop_back();
        for (size_t i = 0; i < n->child_count; ++i) pending.push_back(n->children[i]);
        std::free(n->children);
        std::free(n->name);
        std::free(n);
    }
}
