// SPDX-License-Identifier: BSD-2-Clause
// The read-only views: list, inspect and tree.  All three are built from
// the entry headers alone; stored data is skipped by seeking, never read.
//
// Result convention of the command layer: every cmd_* function returns the
// program's exit status, ULVAR_EXIT_*; the helpers return 0 for success and -1
// for failure unless a comment names other outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/entry_header.h"
#include "core/selectors.h"

// Each view returns the exit status: 0 (also when nothing matched), 2 or 3
// from open_archive, 3 for a bad entry header or a failed seek.
[[nodiscard]] int cmd_list(const char* archive, const char* const* selectors, int selector_count,
             const date_filter* dates);
// -l --json: one JSON object per selected entry and line (path, type,
// mode, mtime, original, stored, blob, level, ecc, crc16, sha256; path_hex
// beside a path that is not UTF-8), nothing else on stdout.  The status is
// cmd_list's.
int cmd_list_json(const char* archive, const char* const* selectors, int selector_count,
                  const date_filter* dates);
[[nodiscard]] int cmd_inspect(const char* archive, const char* const* selectors, int selector_count,
                const date_filter* dates);
[[nodiscard]] int cmd_tree(const char* archive, const char* const* selectors, int selector_count,
             const date_filter* dates);

// One node of the tree view.  A node owns its name (malloc'd, no '/'; the
// root's is empty), its children array and every child.
struct tree_node {
    char* name;
    int32_t is_dir;       // 1 directory, 0 file
    uint64_t size;        // raw_size for a file, 0 for a directory
    tree_node** children;
    size_t child_count;
    size_t capacity;      // 8 on the first child, doubling when full
};

// The child of parent called name, found or newly added.  Asking for a
// directory turns an existing file node into one; asking for a file never
// changes an existing node.
tree_node* tree_child(tree_node* parent, const char* name, int is_dir, uint64_t size);
// Prints the subtree below node, children sorted by name, each line starting
// with prefix.
void tree_print_children(tree_node* node, const char* prefix);
// Adds the directory and file nodes of the whole subtrees to the counters.
void tree_count(tree_node* const* children, size_t child_count, unsigned* dirs, unsigned* files);
// Releases node, its subtree and every name.
void tree_node_free(tree_node* node);
// qsort-style comparison of two tree_node* (passed by address), by name,
// bytes as unsigned values.
int cmp_tree_node(const void* a, const void* b);
