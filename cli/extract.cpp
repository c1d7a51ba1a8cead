// SPDX-License-Identifier: BSD-2-Clause
// Extract (-d) and test (-t).
//
// The archive is treated as hostile input.  The header reader has already
// refused absolute paths and '..' components; on top of that:
//  - a header's stored_size is checked against what the file still holds
//    before anything is allocated, and the decoder is told the header's
//    raw_size so that a compressed blob inflating beyond it is refused
//    early;
//  - nothing is written through a symbolic link that already exists below
//    the destination: every existing component of a target is looked at
//    with lstat before directories are made or files opened, and the file
//    itself is opened with O_NOFOLLOW;
//  - directories are made with owner rwx added so that read-only trees
//    (0555 and the like) can still be filled, and get their real bits only
//    after the last entry, deepest first, through descriptors opened without
//    following links.

#include "cli/extract.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "cli/create.h"
#include "cli/names.h"

namespace {

using owned_bytes = std::unique_ptr<uint8_t, bch_free_deleter>;
using owned_text = std::unique_ptr<char, bch_free_deleter>;

// Frees the header's path on every way out of a loop iteration.
struct header_owner {
    entry_header h{};
    ~header_owner() { std::free(h.path); }
};

// A directory this run made, and the bits it must end up with.
struct made_dir {
    std::string path;
    mode_t mode;
    size_t depth;
};

size_t path_depth(const std::string& p) {
    return static_cast<size_t>(std::count(p.begin(), p.end(), '/'));
}

// The walk of mkdir_p.  With made given, every directory is created with
// owner rwx added and each one actually created (not one that was already
// there) is recorded with the bits a plain mkdir would have left.
int make_dirs(const char* path, unsigned mode, std::vector<made_dir>* made, mode_t mask) {
    mode &= 07777;
    const mode_t create_mode = made ? (mode | S_IRWXU) : mode;
    std::string copy(path);
    int result = 0;
    int last_errno = 0;
    auto make_one = [&](const std::string& dir) {
        if (::mkdir(dir.c_str(), create_mode) == 0) {
            // mkdir itself never sets set-user-id or set-group-id; keep the
            // final bits to what it would have given.
            if (made) made->push_back({dir, static_cast<mode_t>(mode & ~mask & 01777), path_depth(dir)});
            return;
        }
        if (errno == EEXIST) return;
        result = -1;
        last_errno = errno;
    };
    for (size_t i = 1; i < copy.size(); ++i) {
        if (copy[i] != '/') continue;
        copy[i] = '\0';
        make_one(std::string(copy.c_str()));
        copy[i] = '/';
    }
    make_one(copy);
    if (result != 0) errno = last_errno;
    return result;
}

// Gives the directories made during the run their real bits, deepest first
// so that a parent losing its write or search bit cannot block a child.
// Each directory is opened without following links, so a directory swapped
// for a link in the meantime is left alone.  Failures are ignored, like a
// failed chmod of a file.
void restore_dir_modes(std::vector<made_dir>& made) {
    std::stable_sort(made.begin(), made.end(),
                     [](const made_dir& a, const made_dir& b) { return a.depth > b.depth; });
    for (const made_dir& d : made) {
        int fd = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0) {
            // Keep a set-group-id bit inherited from the parent, as mkdir does.
            mode_t bits = d.mode | (st.st_mode & S_ISGID);
            (void)::fchmod(fd, bits);
        }
        ::close(fd);
    }
}

// The first existing component of dest/rel that is a symbolic link, or an
// empty text when there is none.  Components that do not exist yet will be
// made by this run, so the look stops at the first missing one.
std::string first_link_below(const char* dest, const char* rel) {
    std::string p(dest);
    const char* s = rel;
    while (*s) {
        while (*s == '/') ++s;
        if (!*s) break;
        const char* e = std::strchr(s, '/');
        size_t n = e ? static_cast<size_t>(e - s) : std::strlen(s);
        p += '/';
        p.append(s, n);
        s += n;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) return p;
    }
    return std::string();
}

// Creates or truncates target without following a link in its last
// component, writes data, sets the permission bits.  0, or -1 with errno.
int write_target(const char* target, const uint8_t* data, uint64_t len, mode_t bits) {
    int fd = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    uint64_t done = 0;
    while (done < len) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(len - done, 1u << 30));
        ssize_t w = ::write(fd, data + done, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        done += static_cast<uint64_t>(w);
    }
    // Exactly these bits, set-id and sticky included; a failure is ignored.
    (void)::fchmod(fd, bits);
    if (::close(fd) != 0) return -1;
    return 0;
}

void print_no_match(int selector_count, const date_filter* dates) {
    bool sel = selector_count > 0;
    bool dat = date_filter_active(dates) != 0;
    if (sel && dat)
        std::fputs("no entries match the given selector(s) and date filter(s)\n", stdout);
    else if (sel)
        std::fputs("no entries match the given selector(s)\n", stdout);
    else if (dat)
        std::fputs("no entries match the given date filter(s)\n", stdout);
}

}  // namespace

namespace ulvar_extract {

int mkdir_p(const char* path, unsigned mode) { return make_dirs(path, mode, nullptr, 0); }

}  // namespace ulvar_extract

int cmd_extract(const char* archive, const char* dest, overwrite_policy overwrite, int write,
                const char* const* selectors, int selector_count, const date_filter* dates,
                const extract_report* report) {
    FILE* f = nullptr;
    uint32_t entry_count = 0;
    uint64_t file_size = 0;
    int rc = open_archive(archive, &f, &entry_count, &file_size);
    if (rc != 0) return rc;

    const char* base = dest ? dest : ".";
    const mode_t mask = current_umask();
    std::vector<made_dir> made;
    int status = 0;
    unsigned long matched = 0;
    // For the closing summary and --strict: bits the decoder corrected,
    // entries it corrected, entries whose data could not be recovered.
    unsigned long long corrected_bits = 0;
    unsigned long corrected_entries = 0, failed = 0;

    for (;;) {
        header_owner ho;
        entry_header& h = ho.h;
        int r = read_entry_header(f, &h);
        if (r == 1) break;
        if (r != 0) {
            std::fprintf(stderr, "%s: truncated or corrupt entry header\n", ulvar_progname);
            status = 3;
            break;
        }
        // Checked for every entry, selected or not, before any data is read
        // or skipped: a lying size must not drive an allocation.
        off_t pos = ftello(f);
        if (pos < 0 || static_cast<uint64_t>(pos) > file_size ||
            h.stored_size > file_size - static_cast<uint64_t>(pos)) {
            std::fprintf(stderr, "%s: entry %s claims more data than the file holds\n", ulvar_progname,
                         h.path);
            status = 3;
            break;
        }
        if (!path_matches_selectors(h.path, selectors, selector_count) ||
            !date_filter_matches(dates, h.mtime)) {
            if (fseeko(f, static_cast<off_t>(h.stored_size), SEEK_CUR) != 0) {
                std::fprintf(stderr, "%s: truncated archive\n", ulvar_progname);
                status = 3;
                break;
            }
            continue;
        }
        ++matched;

        owned_bytes data(static_cast<uint8_t*>(xmalloc(h.stored_size ? h.stored_size : 1)));
        if (h.stored_size > 0 && std::fread(data.get(), 1, h.stored_size, f) != h.stored_size) {
            std::fprintf(stderr, "%s: truncated data for %s\n", ulvar_progname, h.path);
            status = 3;
            break;
        }

        std::string target = std::string(base) + "/" + h.path;

        if (h.flags & ENTRY_FLAG_DIR) {
            data.reset();
            if (write) {
                std::string link = first_link_below(base, h.path);
                if (!link.empty()) {
                    std::fprintf(stderr, "%s: %s: not following the symbolic link %s\n", ulvar_progname,
                                 h.path, link.c_str());
                } else {
                    unsigned mode = h.mode != 0 ? (h.mode & 07777) : 0755;
                    if (make_dirs(target.c_str(), mode, &made, mask) != 0)
                        std::fprintf(stderr, "%s: cannot create directory %s: %s\n", ulvar_progname,
                                     target.c_str(), std::strerror(errno));
                }
            }
            std::string shown(h.path);
            if (!shown.empty() && shown.back() == '/') shown.pop_back();
            std::printf("  %s/ (dir)\n", names_escape(shown).c_str());
            continue;
        }

        uint8_t* raw_ptr = nullptr;
        uint64_t raw_len = 0;
        int corrected = 0;
        int ecc = (h.flags & ENTRY_FLAG_ECC) ? 1 : 0;
        uint16_t poly_id = static_cast<uint16_t>(h.poly_id_hi * 256u + h.poly_id_lo);
        // Only decompression can grow data beyond what the archive holds, so
        // only a compressed blob is bounded by the header's raw_size.  Stored
        // data is already in memory; a raw_size that disagrees with it is
        // then reported as the size mismatch it is, not as damage.
        const uint64_t max_raw = h.level != 0 ? h.raw_size : UINT64_MAX;
        int dr = entry_decode(data.get(), h.stored_size, h.level, ecc, poly_id, h.sha256, h.blob_size,
                              &raw_ptr, &raw_len, &corrected, h.crc16, max_raw);
        owned_bytes raw(raw_ptr);
        data.reset();
        if (dr != 0) {
            std::fprintf(stderr, "%s: %s: corrupt or unrecoverable data\n", ulvar_progname, h.path);
            status = 3;
            ++failed;
            continue;
        }
        if (raw_len != h.raw_size) {
            std::fprintf(stderr, "%s: %s: size mismatch after decode\n", ulvar_progname, h.path);
            status = 3;
            ++failed;
            continue;
        }
        if (corrected > 0) {
            corrected_bits += static_cast<unsigned>(corrected);
            ++corrected_entries;
        }
        const char* note = corrected > 0 ? " (BCH corrected bit errors)" : "";
        if (!write) {
            std::printf("  %s OK%s\n", names_escape(h.path).c_str(), note);
            continue;
        }

        // A link already in the destination tree must not carry the write
        // (or the directories made for it) somewhere else.
        std::string link = first_link_below(base, h.path);
        if (!link.empty()) {
            std::fprintf(stderr, "%s: %s: not following the symbolic link %s\n", ulvar_progname, h.path,
                         link.c_str());
            if (status < 2) status = 2;
            continue;
        }
        owned_text parent(parent_dir(target.c_str()));
        if (make_dirs(parent.get(), 0755, &made, mask) != 0)
            std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, parent.get(),
                         std::strerror(errno));
        if (!ask_overwrite(target.c_str(), overwrite)) {
            std::printf("  %s skipped\n", names_escape(h.path).c_str());
            continue;
        }
        mode_t bits = h.mode != 0 ? (h.mode & 07777) : 0644;
        if (write_target(target.c_str(), raw.get(), raw_len, bits) != 0) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname, target.c_str(),
                         std::strerror(errno));
            if (status < 2) status = 2;
            continue;
        }
        std::printf("  %s OK%s\n", names_escape(h.path).c_str(), note);
    }

    if (matched == 0) print_no_match(selector_count, dates);
    restore_dir_modes(made);
    std::fclose(f);
    // Everything on stdout is out before the lines below, wherever the two
    // streams go.
    std::fflush(stdout);
    if (report && report->strict && corrected_entries > 0) {
        std::fprintf(stderr, "%s: %lu entr%s needed correction (--strict)\n", ulvar_progname,
                     corrected_entries, corrected_entries == 1 ? "y" : "ies");
        if (status < 3) status = 3;
    }
    if (!write && report && (report->verbose || isatty(STDERR_FILENO)))
        std::fprintf(stderr, "%s: %lu entries tested, %llu bits corrected, %lu failed\n",
                     ulvar_progname, matched, corrected_bits, failed);
    return status;
}
