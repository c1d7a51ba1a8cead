// SPDX-License-Identifier: BSD-2-Clause
// Front end: the parsed command line and the usage text.
//
// Result convention of the command layer: every cmd_* function returns the
// program's exit status, ULVAR_EXIT_*; the helpers return 0 for success and -1
// for failure unless a comment names other outcomes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "core/selectors.h"

enum overwrite_policy { OVERWRITE_ASK = 0, OVERWRITE_FORCE = 1, OVERWRITE_NEVER = 2 };

// The exit statuses (ULVAR_EXIT_*) are declared in core/base.h, the
// lowest layer that returns them.

enum cli_mode {
    CLI_MODE_NONE = 0,
    CLI_MODE_CREATE,
    CLI_MODE_APPEND,
    CLI_MODE_EXTRACT,
    CLI_MODE_LIST,
    CLI_MODE_TEST,
    CLI_MODE_INSPECT,
    CLI_MODE_TREE,
    CLI_MODE_REPAIR,
    CLI_MODE_DELETE,
    CLI_MODE_RESCUE,
};

// Everything the option scan collects.  The positionals point into argv
// (room for argc of them), so the record lives no longer than main's argv.
struct cli_options {
    cli_mode mode;
    const char** positionals;
    int positional_count;
    int level;                   // compression level 0..9
    overwrite_policy overwrite;
    const char* repair_dir;
    int repair_level;            // 0..3
    const char* repair_entry;    // or null
    int verbose;
    double time_budget;          // seconds per entry
    date_filter dates;
    int ecc_level;               // 0..7
    const bch_poly* pinned_poly; // or null
    int gpu_mode;                // BCH_GPU_AUTO, BCH_GPU_ON or BCH_GPU_OFF
    int gpu_device;              // -1 or 0..1024
    int strict;                  // -t/-d: status 3 when bits were corrected
    int json;                    // -l: one JSON object per entry
    int threads;                 // -T / ULVAR_THREADS: workers, 0 = every usable CPU
    int no_index;                // -c/-a write no trailer
    int numeric_owner;           // -d: owners by stored number, not name
    int no_same_owner;           // -d: owners not restored
    int no_xattrs;               // -d: extended attributes and ACLs not restored
    unsigned recovery_pct;       // 0..100, 0 = no recovery record, RECOVERY_PCT_DEFAULT unless given
    uint64_t block_max;          // --block, 0 = unset
    int in_place;                // -r heals the archive itself
    std::vector<const char*> copies;  // -r --copy: further copies of the archive
    // Habits of tar users.
    int quiet;                   // -q: errors only (-c, -a, -d, -t, -r)
    std::vector<std::string> excludes;  // --exclude, --exclude-from, --exclude-vcs
    int wildcards;               // selectors holding * ? [ are patterns
    int relative;                // -c/-a store inputs under their path as given
    const char* directory;       // -C: inputs (and -d's destination) relative to it
    int to_stdout;               // -d -O: selected files' data to stdout
    int update;                  // -a --update: only what changed
    int delete_entries;          // -a... --delete: remove entries
};

// Writes the usage text (cli/usage.cpp) with ulvar_progname in each "%s" place.
void usage(FILE* stream);
// After a mistake on the command line: the usage text on stderr, and the
// status ULVAR_EXIT_USAGE to return.
int usage_error();
