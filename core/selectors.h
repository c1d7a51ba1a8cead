// SPDX-License-Identifier: BSD-2-Clause
// Which entries a command takes (selectors, date filters) and how the
// views show an entry's fields.  All times are UTC.
//
// Result convention: that of core/base.h; 1/0 results are yes/no answers.
// Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

// Modification-time filter; negative start/end and year 0 mean unset.
struct date_filter {
    int64_t start;
    int64_t end;
    uint32_t year;
};

// 1 when selector names path exactly or a directory prefix of it.  With
// wildcards on (selectors_set_wildcards), a selector holding '*', '?' or
// '[' is a shell pattern instead, matched as tar's --wildcards matches it
// ('*' also matches '/'): against the path, or any directory prefix of it,
// so a pattern naming a directory takes what lies below it too.  Other
// selectors keep matching by name, so real names with those characters can
// still be named without wildcards on.
int selector_matches(const char* selector, const char* path);
// Turns pattern selectors on or off for the whole run (off at start).
void selectors_set_wildcards(int on);
// 1 when pattern (a shell pattern, '*' matching '/' too) matches path or
// any directory prefix of it; a trailing '/' of either is ignored.
int glob_matches_path(const char* pattern, const char* path);
// 1 when count is 0 or any selector matches; 0 otherwise (also count < 0).
int path_matches_selectors(const char* path, const char* const* selectors,
                           int count);
// 1 when filter is present and has a field set.
int date_filter_active(const date_filter* filter);
// 1 when mtime passes (both bounds inclusive); a null filter passes all.
int date_filter_matches(const date_filter* filter, int64_t mtime);
// "YYYY-MM-DD" or "YYYY-MM-DD[T ]HH:MM:SS" as UTC seconds; the day form
// with end_of_day set means 23:59:59.  -1 (seconds untouched) when the text
// is malformed, out of range or names a day that does not exist.
[[nodiscard]] int parse_date(const char* text, int end_of_day, int64_t* seconds);
// "%Y-%m-%d %H:%M:%S UTC", or "-" when the time cannot be converted.
void fmt_mtime(int64_t mtime, char* out, size_t size);
// Ten characters like "drwxr-sr-t" and a zero into out (11 bytes).
void fmt_perm(int is_dir, uint32_t mode, char* out);

