// SPDX-License-Identifier: BSD-2-Clause
// Habits a tar user brings: -q for cron jobs, "-d ARCHIVE PATH" taken for a
// selector, excludes and wildcards, -O, several inputs to one -c, -C,
// stored relative paths, -a --update and --delete.

#include <string>
#include <vector>

#include "test_extract_support.h"

using namespace xtest;

namespace {

// A small tree: d/a/f1.txt, d/a/f2.txt, d/b/x.txt.
void small_tree(const scratch& s) {
    spit(s / "d/a/f1.txt", "one");
    spit(s / "d/a/f2.txt", "two");
    spit(s / "d/b/x.txt", "ex");
}

}  // namespace

// -q: a run that goes well prints nothing at all, in every working mode; a
// run that meets damage still says so on stderr, with its status.
TEST(HabitsQuiet, NothingButErrors) {
    scratch s;
    small_tree(s);
    struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"-c", "-q", "d", "d.ulvar"}},
        {{"-a", "-q", "d.ulvar", "d/b/x.txt"}},
        {{"-t", "-q", "d.ulvar"}},
        {{"-d", "-q", "-y", "d.ulvar", "out"}},
        {{"-r", "-q", "d.ulvar", "rep"}},
        {{"-c", "-q", "d", "-"}},  // the archive on stdout, its lines gone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        run_result r = run_ulvar(c.args, in_dir(s.path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (c.args.back() != "-") EXPECT_EQ(r.out, "");
        else EXPECT_EQ(r.out.substr(0, 4), "ULVR");
    }
    EXPECT_EQ(slurp(s / "out/d/a/f1.txt"), "one");
    // Without -q the same run speaks.
    EXPECT_NE(run_ulvar({"-t", "d.ulvar"}, in_dir(s.path)).out, "");

    fixture::raw_entry broken = plain_file("b", "bravo");
    broken.stored[0] = static_cast<char>(broken.stored[0] ^ 0x40);
    spit(s / "bad.ulvar", archive_bytes({plain_file("a", "alpha"), broken}));
    run_result t = run_ulvar({"-t", "-q", "bad.ulvar"}, in_dir(s.path));
    EXPECT_EQ(t.status, 3);
    EXPECT_EQ(t.out, "");
    EXPECT_NE(t.err.find("ulvar: b: corrupt or unrecoverable data\n"), std::string::npos) << t.err;
}

// "-d ARCHIVE PATH" keeps taking PATH as the destination (scripts rely on
// it), but when PATH did not exist and names entries of the archive, a
// warning says what happened and how to extract only those entries.
TEST(HabitsDestination, APathThatNamesEntriesIsTakenAsTheDestinationWithAWarning) {
    scratch s;
    small_tree(s);
    ASSERT_EQ(run_ulvar({"-c", "d", "d.ulvar"}, in_dir(s.path)).status, 0);
    fs::create_directories(s.path / "there");
    const std::string warning =
        "ulvar: warning: d/a was taken as the destination directory, but it names entries of "
        "d.ulvar; to extract only those, name the destination first: -d ARCHIVE DEST d/a\n";
    struct {
        std::string dest;
        bool warned;
    } cases[] = {
        {"d/a", true},     // names entries, does not exist
        {"there", false},  // an existing directory
        {"d/c", false},    // names no entry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        fs::remove_all(s.path / "d");
        run_result r = run_ulvar({"-d", "-q", "d.ulvar", c.dest}, in_dir(s.path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warned ? warning : "");
        // The whole archive went below the destination, as before.
        EXPECT_EQ(slurp(s / (c.dest + "/d/b/x.txt")), "ex");
    }
}
