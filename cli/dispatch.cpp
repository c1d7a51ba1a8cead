// SPDX-License-Identifier: BSD-2-Clause
// The dispatch to exactly one mode (see dispatch.h).
#include "cli/dispatch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bch/bch.h"
#include "bch/bch_cuda_stub.h"
#include "cli/append.h"
#include "cli/create.h"
#include "cli/extract.h"
#include "cli/input_walk.h"
#include "cli/output.h"
#include "cli/views.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "repair/copies.h"
#include "repair/repair_cmd.h"
#include "repair/rescue.h"

namespace {

// Append and repair open the archive by its name more than once and jump
// about in it.  Given standard input ("-") or a pipe they say so plainly,
// where a reader trying anyway would call the archive corrupt.  0 (also for
// a path that does not exist: the mode reports that itself), or the status
// 2 after the message.
int require_seekable(const char* archive) {
    struct stat st;
    bool stdio = archive_is_stdio(archive);
    if (!stdio && (stat(archive, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return 0;
    std::fprintf(stderr, "%s: cannot seek %s: %s\n", ulvar_progname,
                 stdio ? "standard input" : archive, std::strerror(ESPIPE));
    return ULVAR_EXIT_IO;
}

// -d -O: every name after the archive is a selector, and the selected
// files' data goes to standard output in archive order, nothing else.  The
// extraction itself runs as ever, with every check, into a private scratch
// directory from which each file is copied out and removed as soon as it is
// complete; so a big file costs scratch space, never memory.
int extract_to_stdout(const char* archive, const char* const* selectors, int count,
                      const date_filter* dates, extract_report* report) {
    if (isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "%s: not writing data to a terminal (-O)\n", ulvar_progname);
        return ULVAR_EXIT_USAGE;
    }
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/ulvar-O-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", ulvar_progname, dir.c_str(),
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    output_quiet();
    report->to_stdout = 1;
    const int rc = cmd_extract(archive, dir.c_str(), OVERWRITE_FORCE, 1, selectors, count, dates, report);
    // Each file was removed as it was copied out: what is left is empty
    // directories, which their stored bits do not keep from being removed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}

}  // namespace

void cli_apply_gpu_settings(const cli_options* o) {
    if (o->gpu_device != -1) {
        if (bch_gpu_set_device(o->gpu_device) != 0) {
            std::fprintf(stderr,
                         "%s: warning: CUDA device %d not available (%d device(s) present); "
                         "falling back to CPU\n",
                         ulvar_progname, o->gpu_device, bch_gpu_device_count());
            bch_gpu_set_mode(BCH_GPU_OFF);
            return;
        }
    }
    bch_gpu_set_mode(o->gpu_mode);
    if (o->gpu_mode == BCH_GPU_ON && !bch_gpu_available())
        std::fprintf(stderr,
                     "%s: warning: --gpu requested but no CUDA device available; falling back "
                     "to CPU\n",
                     ulvar_progname);
}

int cli_change_directory(cli_options* o, std::vector<std::string>* owned) {
    const int n = o->positional_count;
    int archive_at = -1;
    std::string default_archive;
    if (o->mode == CLI_MODE_CREATE) {
        if (n > 1) {
            archive_at = n - 1;
        } else {
            default_archive = o->positionals[0];
            while (default_archive.size() > 1 && default_archive.back() == '/') default_archive.pop_back();
            default_archive += ".ulvar";
        }
    } else if (o->mode != CLI_MODE_NONE) {
        archive_at = 0;
    }
    auto absolute = [](const std::string& name) {
        char* a = abs_path(name.c_str());
        std::string out(a);
        std::free(a);
        return out;
    };
    owned->reserve(1);  // one name at most, so c_str() stays put
    if (!default_archive.empty()) {
        owned->push_back(absolute(default_archive));
        o->positionals[o->positional_count++] = owned->back().c_str();
    } else if (archive_at >= 0 && archive_at < n && !archive_is_stdio(o->positionals[archive_at])) {
        owned->push_back(absolute(o->positionals[archive_at]));
        o->positionals[archive_at] = owned->back().c_str();
    }
    if (chdir(o->directory) != 0) {
        std::fprintf(stderr, "%s: cannot change to directory %s: %s\n", ulvar_progname,
                     o->directory, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    return -1;
}

int cli_dispatch(const cli_options* o, const bch_request* req) {
    const char* const* pos = o->positionals;
    int n = o->positional_count;
    extract_report report{o->verbose, o->strict};
    report.quiet = o->quiet;
    report.numeric_owner = o->numeric_owner;
    report.no_same_owner = o->no_same_owner;
    report.no_xattrs = o->no_xattrs;
    switch (o->mode) {
        case CLI_MODE_CREATE:
            // One input, and the archive when a second name follows; of
            // three names or more the last is the archive.
            return cmd_create(pos, n > 1 ? n - 1 : 1, n > 1 ? pos[n - 1] : nullptr, o->level, req,
                              o->overwrite, !o->no_index);
        case CLI_MODE_APPEND:
            if (n < 2) {
                std::fprintf(stderr, "%s: -a needs an archive and at least one file or directory\n", ulvar_progname);
                return usage_error();
            }
            if (int r = require_seekable(pos[0])) return r;
            return cmd_append(pos[0], pos + 1, n - 1, o->level, req, !o->no_index, o->update != 0);
        case CLI_MODE_EXTRACT: {
            // The second positional is always the destination, so selectors
            // can only follow an explicitly named one.  With the archive on
            // standard input nobody can answer the overwrite prompt there, so
            // existing files are kept unless -y says otherwise.
            overwrite_policy ow = o->overwrite;
            if (archive_is_stdio(pos[0]) && ow == OVERWRITE_ASK) ow = OVERWRITE_NEVER;
            if (o->to_stdout) return extract_to_stdout(pos[0], pos + 1, n - 1, &o->dates, &report);
            // With -C the destination is DIR, and every name after the
            // archive is a selector, as in tar -x -C DIR -f ARCHIVE PATH...
            if (o->directory)
                return cmd_extract(pos[0], ".", ow, 1, pos + 1, n - 1, &o->dates, &report);
            // tar's "-d ARCHIVE PATH" names what to extract; here PATH is
            // the destination, which the warning recalls should it name
            // entries and not exist yet.
            struct stat dest_st;
            if (n == 2 && stat(pos[1], &dest_st) != 0) report.dest_named = pos[1];
            return cmd_extract(pos[0], n > 1 ? pos[1] : ".", ow, 1, pos + 2, n > 2 ? n - 2 : 0,
                               &o->dates, &report);
        }
        case CLI_MODE_TEST:
            return cmd_extract(pos[0], nullptr, o->overwrite, 0, pos + 1, n - 1, &o->dates, &report);
        case CLI_MODE_LIST:
            if (o->json) return cmd_list_json(pos[0], pos + 1, n - 1, &o->dates);
            return cmd_list(pos[0], pos + 1, n - 1, &o->dates);
        case CLI_MODE_INSPECT: return cmd_inspect(pos[0], pos + 1, n - 1, &o->dates);
        case CLI_MODE_TREE: return cmd_tree(pos[0], pos + 1, n - 1, &o->dates);
        case CLI_MODE_REPAIR:
            if (n >= 3) {
                std::fprintf(stderr, "%s: -r needs an archive and an optional output directory\n", ulvar_progname);
                return usage_error();
            }
            if (int r = require_seekable(pos[0])) return r;
            if (!o->copies.empty()) {
                std::vector<std::string> paths{pos[0]};
                for (const char* c : o->copies) {
                    if (int r = require_seekable(c)) return r;
                    paths.emplace_back(c);
                }
                if (o->in_place) {
                    if (n != 1) {
                        std::fprintf(stderr, "%s: -r --in-place needs exactly one archive\n", ulvar_progname);
                        return usage_error();
                    }
                    return repair_copies_in_place(ulvar_progname, paths, o->repair_level,
                                                  o->time_budget);
                }
                return repair_copies(ulvar_progname, paths, n > 1 ? pos[1] : o->repair_dir,
                                     o->repair_level, o->repair_entry, o->verbose, o->time_budget);
            }
            if (o->in_place) {
                if (n != 1) {
                    std::fprintf(stderr, "%s: -r --in-place needs exactly one archive\n", ulvar_progname);
                    return usage_error();
                }
                return repair_in_place(ulvar_progname, pos[0], o->repair_level, o->time_budget);
            }
            return repair_archive(ulvar_progname, pos[0], n > 1 ? pos[1] : o->repair_dir,
                                  o->repair_level, o->repair_entry, o->verbose, o->time_budget);
        case CLI_MODE_DELETE:
            if (n < 2) {
                std::fprintf(stderr, "%s: --delete needs an archive and at least one selector\n", ulvar_progname);
                return usage_error();
            }
            if (int r = require_seekable(pos[0])) return r;
            return cmd_delete(pos[0], pos + 1, n - 1, !o->no_index);
        case CLI_MODE_RESCUE:
            if (n > 2) {
                std::fprintf(stderr, "%s: --rescue needs an image and an optional output directory\n",
                             ulvar_progname);
                return usage_error();
            }
            if (int r = require_seekable(pos[0])) return r;
            return rescue_image(ulvar_progname, pos[0], n > 1 ? pos[1] : "./rescued");
        case CLI_MODE_NONE: break;
    }
    return usage_error();
}
