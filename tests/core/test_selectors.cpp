// SPDX-License-Identifier: BSD-2-Clause
// Path selectors, date filters, the date parser and the inspect fields.
// Every test runs under a time zone far from UTC, so any use of local time
// shows up as an hour offset.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/selectors.h"

namespace {

// Pins the process to a zone with a large UTC offset for one test and puts the previous setting
// back afterwards. The aliases below give this one fixture three suite names, so selectors, dates
// and fields all run under the same zone.
class NonUtc : public testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        // Kept apart from the text, because a TZ that is unset and one set to an empty string must
        // be restored differently.
        had_tz_ = old != nullptr;
        // Copied before setenv runs, since changing the variable may invalidate the pointer getenv
        // returned.
        if (old) old_tz_ = old;
        // Ten or eleven hours east of UTC with summer time, given as a POSIX
        // rule so that no zone database is needed: any use of local time
        // shifts results by hours.
        setenv("TZ", "AEST-10AEDT,M10.1.0,M4.1.0/3", 1);
        // Makes the C library take up the new TZ now; localtime_r, for one, need not reread the
        // variable itself.
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this the library could keep the test zone for later tests in the same process,
        // even with the variable restored.
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

using Selectors = NonUtc;
using Dates = NonUtc;
using Fields = NonUtc;

}  // namespace

// Trailing slashes of the selector don't count, and a match has to stop at the end of the path or
// at a slash. So "a/b" takes "a/b/c" but not "a/bc", and "/" shrinks to nothing and takes every
// path.
TEST_F(Selectors, PrefixRules) {
    struct {
        const char* selector;
        const char* path;
        int want;
    } cases[] = {
        {"a/b", "a/b", 1},
        {"a/b", "a/b/c", 1},
        {"a/b", "a/b/", 1},
        {"a/b", "a/bc", 0},
        {"a/b", "a", 0},
        {"a/b/", "a/b/c", 1},
        {"a/b//", "a/b", 1},
        {"photos", "photos2/a.jpg", 0},
        {"photos", "photos/", 1},
        {"/", "anything/at/all", 1},
        {"", "x", 1},
        {"///", "x/y", 1},
        {"./a", "a", 0},  // no normalisation beyond trailing slashes
        {"A", "a", 0},    // case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ(selector_matches(c.selector, c.path), c.want)
            << "selector '" << c.selector << "' path '" << c.path << "'";
}

// One matching selector is enough. A count of zero means no restriction and accepts the path,
// while a negative count accepts nothing.
TEST_F(Selectors, AnyOfSeveral) {
    const char* sel[] = {"x", "docs/"};
    EXPECT_EQ(path_matches_selectors("docs/readme", sel, 2), 1);
    EXPECT_EQ(path_matches_selectors("x", sel, 2), 1);
    EXPECT_EQ(path_matches_selectors("x/y/z", sel, 2), 1);
    EXPECT_EQ(path_matches_selectors("docsx", sel, 2), 0);
    EXPECT_EQ(path_matches_selectors("anything", nullptr, 0), 1);
    EXPECT_EQ(path_matches_selectors("anything", sel, -1), 0);
}

// The end-of-day flag matters only for a bare date: 2024-06-30 starts at 1719705600, and adding
// 86399 gives the expected 1719791999. With a time in the text, both flag values give the same
// second.
TEST_F(Dates, ParseAcceptsRealDatesOnly) {
    struct {
        const char* text;
        int end_of_day;
        int ok;
        int64_t seconds;
    } cases[] = {
        {"2024-01-01", 0, 1, 1704067200},
        {"2024-06-30", 1, 1, 1719791999},
        {"2024-06-30T12:00:00", 1, 1, 1719748800},
        {"2024-06-30T12:00:00", 0, 1, 1719748800},
        {"2024-01-05 10:00:00", 0, 1, 1704448800},
        {"1970-01-01", 0, 1, 0},
        {"2024-02-29", 0, 1, 1709164800},
        {"9999-12-31T23:59:59", 0, 1, 253402300799},
        {"2023-02-29", 0, 0, 0},
        {"2024-04-31", 0, 0, 0},
        {"1969-12-31", 0, 0, 0},
        {"2024-1-05", 0, 0, 0},
        {"2024-01-05T24:00:00", 0, 0, 0},
        {"2024-01-05T10:00:60", 0, 0, 0},
        {"2024-01-05T10:60:00", 0, 0, 0},
        {"2024-00-10", 0, 0, 0},
        {"2024-13-10", 0, 0, 0},
        {"2024-01-00", 0, 0, 0},
        {"2024-01-32", 0, 0, 0},
        {"2024/01/05", 0, 0, 0},
        {"2024-01-05X10:00:00", 0, 0, 0},
        {"2024-01-05T10-00-00", 0, 0, 0},
        {"2024-01-05T1a:00:00", 0, 0, 0},
        {"2024-01-05 ", 0, 0, 0},
        {"+024-01-05", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A value no row expects, so a failed parse that still writes its output is noticed.
        int64_t s = -12345;
        int r = parse_date(c.text, c.end_of_day, &s);
        if (c.ok) {
            EXPECT_EQ(r, 0) << c.text;
            EXPECT_EQ(s, c.seconds) << c.text;
        } else {
            EXPECT_EQ(r, -1) << c.text;
            EXPECT_EQ(s, -12345) << c.text << ": output touched on failure";
        }
    }
}

TEST_F(Dates, FilterBoundsAreInclusiveAndYearIsUtc) {
    int64_t end = 0;
    ASSERT_EQ(parse_date("2024-06-30", 1, &end), 0);
    // The fields are start, end and year; -1 leaves a bound open and year 0 admits any year.
    date_filter f{-1, end, 0};
    EXPECT_EQ(date_filter_matches(&f, end), 1);
    EXPECT_EQ(date_filter_matches(&f, end + 1), 0);
    f = date_filter{1704067200, -1, 0};
    EXPECT_EQ(date_filter_matches(&f, 1704067200), 1);
    EXPECT_EQ(date_filter_matches(&f, 1704067199), 0);

    // 2024-12-31 23:59:59 UTC is already 2025 in Sydney, 2025-01-01 00:00
    // UTC still 2025: only a UTC conversion keeps the first and drops the
    // second.
    f = date_filter{-1, -1, 2024};
    EXPECT_EQ(date_filter_matches(&f, 1735689599), 1);
    EXPECT_EQ(date_filter_matches(&f, 1735689600), 0);
    EXPECT_EQ(date_filter_matches(&f, 1704067200), 1);  // 2024-01-01 00:00 UTC
    // The last second of 2023 in UTC is already 10:59:59 on 1 January 2024 in the test zone, so a
    // local conversion would wrongly accept it.
    EXPECT_EQ(date_filter_matches(&f, 1704067199), 0);

    // All three combine; a negative bound other than -1 is also unset.
    f = date_filter{-7, 1735689599, 2024};
    EXPECT_EQ(date_filter_matches(&f, 1719748800), 1);
    // A null filter restricts nothing.
    EXPECT_EQ(date_filter_matches(nullptr, 5), 1);
}

// Zero is a real bound for start and end, namely the epoch, so either one makes the filter active;
// for the year, zero means unset.
TEST_F(Dates, FilterActive) {
    date_filter unset{-1, -1, 0};
    date_filter odd{-5, -2, 0};
    date_filter start0{0, -1, 0};
    date_filter end0{-1, 0, 0};
    date_filter year{-1, -1, 1999};
    EXPECT_EQ(date_filter_active(nullptr), 0);
    EXPECT_EQ(date_filter_active(&unset), 0);
    EXPECT_EQ(date_filter_active(&odd), 0);
    EXPECT_EQ(date_filter_active(&start0), 1);
    EXPECT_EQ(date_filter_active(&end0), 1);
    EXPECT_EQ(date_filter_active(&year), 1);
}

// Here -1 is an ordinary time, one second before the epoch, unlike in a filter, where it means
// unset.
TEST_F(Fields, MtimeIsUtc) {
    char out[32];
    fmt_mtime(0, out, sizeof out);
    EXPECT_STREQ(out, "1970-01-01 00:00:00 UTC");
    fmt_mtime(1719748800, out, sizeof out);
    EXPECT_STREQ(out, "2024-06-30 12:00:00 UTC");
    fmt_mtime(-1, out, sizeof out);
    EXPECT_STREQ(out, "1969-12-31 23:59:59 UTC");
    // Beyond what the calendar conversion can represent.
    fmt_mtime(INT64_MAX, out, sizeof out);
    EXPECT_STREQ(out, "-");
}

// Setuid, setgid and sticky share the execute columns: lower case when that execute bit is set,
// upper case when it isn't. Thus 04755 gives "rws" for the owner and 04644 gives "rwS". The first
// letter comes from is_dir alone, so the file type bits in 0100644 change nothing.
TEST_F(Fields, PermissionLetters) {
    struct {
        int is_dir;
        uint32_t mode;
        const char* want;
    } cases[] = {
        {0, 0755, "-rwxr-xr-x"}, {0, 04755, "-rwsr-xr-x"},
        {0, 02644, "-rw-r-Sr--"}, {1, 01777, "drwxrwxrwt"},
        {1, 01776, "drwxrwxrwT"}, {0, 0, "----------"},
        {0, 04644, "-rwSr--r--"}, {0, 02755, "-rwxr-sr-x"},
        {1, 07777, "drwsrwsrwt"}, {0, 0100644, "-rw-r--r--"},
    };
    for (const auto& c : cases) {
        // Ten letters and the terminator, with no room to spare.
        char out[11];
        // Filled with a non-zero byte so that the terminator has to come from fmt_perm and not
        // from a zero left in the buffer.
        std::memset(out, 'z', sizeof out);
        fmt_perm(c.is_dir, c.mode, out);
        EXPECT_STREQ(out, c.want) << std::oct << c.mode;
    }
}
