// SPDX-License-Identifier: BSD-2-Clause
// The input walk of create and append: the files and directories named on
// the command line, and everything below the directories, gathered into one
// entry list sorted by stored path (the order the archive is written in).
//
// What cannot be stored is said here and left out: symbolic links, special
// files, the archive itself, files that cannot be opened, directories that
// cannot be read.  A tree of many names is examined on the workers, and
// everything they found is said afterwards in list order, so the messages
// are the same for every thread count.
//
// Result convention of the command layer (see cli/create.h): 0 for success
// and -1 for failure unless a comment names other outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/entry_writer.h"

// One file or directory gathered for an archive (what the entry writer
// takes).  The list that holds it owns both texts.
using input_entry = entry_source;

// Growable array of inputs: 64 slots on first use, doubling when full.
struct entry_list {
    input_entry* items;
    size_t count;
    size_t capacity;
};

// Copies both texts into a new item at the end of the list.
void entry_list_add(entry_list* list, const char* source_path, const char* stored_path, int is_dir,
                    uint32_t mode, uint64_t size, int64_t mtime);
// Releases every item and the array; the list is left empty (count and capacity 0).
void entry_list_free(entry_list* list);
// Orders by stored path, bytes compared as unsigned; a prefix sorts first.
int cmp_entry(const input_entry* a, const input_entry* b);

// How the walk names and chooses what it gathers, for the whole run.
struct input_walk_options {
    // Shell patterns ('*' matches '/' too) of what to leave out, matched as
    // tar matches --exclude: against the stored path of each file and
    // directory or any part of it that begins after a '/' (so ".git"
    // leaves out every directory of that name, and what lies below it).
    std::vector<std::string> excludes;
    // Store each input under its path as given (a leading '/' and leading
    // "../" removed, "." and "x/.." folded away) instead of its base name.
    bool relative = false;
};
void input_walk_configure(const input_walk_options& options);
// The names --exclude-vcs leaves out: version control directories and files.
const std::vector<std::string>& input_walk_vcs_names();
// The path collect_inputs stores input under: its base name, or with
// relative its folded path as given; "" for an input it would refuse.
std::string input_stored_name(const char* input, bool relative);
// Whether the options say to store inputs under their relative paths.
bool input_walk_relative();

// path itself when absolute, else cwd + "/" + path; a plain copy when the
// current directory cannot be determined.  The caller frees the result.
char* abs_path(const char* path);

// Gathers the inputs (and everything below directories), sorts them and
// leaves out exclude_path and unreadable files, counting them in *skipped.
// Returns 0, or -1 after printing the reason; on -1 the items added so far
// stay in the list for the caller to free.
int collect_inputs(const char* const* inputs, int input_count, const char* exclude_path,
                   const char* exclude_what, entry_list* list, size_t* skipped);
// Adds everything below dir_path; problems inside the tree are warnings.
// With left_out given, every directory that cannot be read and every name
// that cannot be examined is counted there: their contents are missing.
void walk_dir(const char* dir_path, const char* stored_prefix, entry_list* list,
              size_t* left_out = nullptr);

// 1 after printing the refusal when input resolves to the root directory,
// whose contents would have to be stored under absolute paths; else 0.
int archive_input_is_root(const char* input);
