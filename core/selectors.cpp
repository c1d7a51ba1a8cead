// SPDX-License-Identifier: BSD-2-Clause
// Selectors, date filters and field formatting; see selectors.h for the
// contracts.

#include "core/selectors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

#include <fnmatch.h>

namespace {

// Plain, unlocked state that selector_matches reads on each call, so it has to be set before
// another thread starts matching.
bool wildcards_on = false;

bool is_pattern(const char* s) { return std::strpbrk(s, "*?[") != nullptr; }

}  // namespace

void selectors_set_wildcards(int on) { wildcards_on = on != 0; }

int glob_matches_path(const char* pattern, const char* path) {
    std::string pat(pattern), p(path);
    while (pat.size() > 1 && pat.back() == '/') pat.pop_back();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The path itself, then each directory above it, longest first.
    for (size_t end = p.size();;) {
        // With flags 0, '*' and '?' also match '/' and a leading dot: "a*c" takes "a/b/c".
        if (fnmatch(pat.c_str(), p.substr(0, end).c_str(), 0) == 0) return 1;
        // For "a/b/c" the tries are "a/b/c", "a/b" and "a". A slash at index 0 ends the loop, so
        // "/" is not tried as the parent of an absolute path. For an empty path end - 1 wraps, and
        // rfind then finds nothing.
        const size_t slash = p.rfind('/', end - 1);
        if (slash == std::string::npos || slash == 0) return 0;
        end = slash;
    }
}

int selector_matches(const char* selector, const char* path) {
    if (wildcards_on && is_pattern(selector)) return glob_matches_path(selector, path);
    size_t l = std::strlen(selector);
    while (l > 0 && selector[l - 1] == '/') --l;
    // An empty selector, or one made only of slashes, takes every path.
    if (l == 0) return 1;
    if (std::strncmp(path, selector, l) != 0) return 0;
    // The prefix has to end at a component boundary: "src" takes "src" and "src/a.c" but not
    // "src2". The equal prefix guarantees that path[l] is at most the terminator.
    return (path[l] == '\0' || path[l] == '/') ? 1 : 0;
}

int path_matches_selectors(const char* path, const char* const* selectors,
                           int count) {
    if (count == 0) return 1;
    if (count < 0 || !selectors) return 0;
    for (int i = 0; i < count; ++i)
        if (selectors[i] && selector_matches(selectors[i], path)) return 1;
    return 0;
}

int date_filter_active(const date_filter* filter) {
    if (!filter) return 0;
    return (filter->start >= 0 || filter->end >= 0 || filter->year != 0) ? 1
                                                                          : 0;
}

int date_filter_matches(const date_filter* filter, int64_t mtime) {
    if (!filter) return 1;
    if (filter->start >= 0 && mtime < filter->start) return 0;
    if (filter->end >= 0 && mtime > filter->end) return 0;
    if (filter->year != 0) {
        time_t t = time_t(mtime);
        // Where time_t is narrower than 64 bits, a time that does not survive the cast is refused,
        // not compared under a wrong year.
        if (int64_t(t) != mtime) return 0;
        struct tm tm;
        if (!gmtime_r(&t, &tm)) return 0;
        return int64_t(tm.tm_year) + 1900 == int64_t(filter->year) ? 1 : 0;
    }
    return 1;
}

int parse_date(const char* text, int end_of_day, int64_t* seconds) {
    if (!text) return -1;
    size_t len = std::strlen(text);
    // Checked first, because the fixed indexes below rely on one of these two lengths.
    if (len != 10 && len != 19) return -1;
    auto digits = [&](std::initializer_list<int> at) {
        for (int i : at)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    if (text[4] != '-' || text[7] != '-' || !digits({0, 1, 2, 3, 5, 6, 8, 9}))
        return -1;
    if (len == 19 &&
        ((text[10] != 'T' && text[10] != ' ') || text[13] != ':' ||
         text[16] != ':' || !digits({11, 12, 14, 15, 17, 18})))
        return -1;
    auto num = [&](int at, int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
        return v;
    };
    int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    int hour = 0, minute = 0, second = 0;
    if (len == 19) {
        hour = num(11, 2);
        minute = num(14, 2);
        second = num(17, 2);
    }
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > 31 || hour > 23 || minute > 59 || second > 59)
        return -1;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    errno = 0;
    time_t t = timegm(&tm);
    if (t == time_t(-1) && errno != 0) return -1;
    // timegm normalises 30 February into March; converting back shows
    // whether the day exists.
    struct tm back;
    // "2023-02-30" comes back as 2 March, so the month differs and the text is refused.
    if (!gmtime_r(&t, &back)) return -1;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 ||
        back.tm_mday != day || back.tm_hour != hour || back.tm_min != minute ||
        back.tm_sec != second)
        return -1;
    int64_t s = int64_t(t);
    // 86399 is 24 * 3600 - 1, the day's last second; "1970-01-01" gives 0 or 86399. The long form
    // ignores end_of_day.
    if (len == 10 && end_of_day) s += 86399;
    *seconds = s;
    return 0;
}

void fmt_mtime(int64_t mtime, char* out, size_t size) {
    if (!out || size == 0) return;
    time_t t = time_t(mtime);
    struct tm tm;
    // strftime returns 0 when the 23 characters and their zero do not fit, and leaves the buffer
    // unspecified; the fallback below then overwrites it.
    if (int64_t(t) == mtime && gmtime_r(&t, &tm) &&
        std::strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &tm) > 0)
        return;
    std::snprintf(out, size, "-");
}

void fmt_perm(int is_dir, uint32_t mode, char* out) {
    static const char letters[] = "rwxrwxrwx";
    out[0] = is_dir ? 'd' : '-';
    // 0400 >> i walks from owner read down to others' execute: 0750 gives "rwxr-x---".
    for (int i = 0; i < 9; ++i)
        out[1 + i] = (mode & (0400u >> i)) ? letters[i] : '-';
    // The special bits share the execute columns, so they come after the loop. A capital shows
    // that the execute bit is missing: 04644 gives "rwSr--r--", 04755 "rwsr-xr-x".
    if (mode & 04000) out[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) out[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000) out[9] = (mode & 0001) ? 't' : 'T';
    out[10] = '\0';
}

