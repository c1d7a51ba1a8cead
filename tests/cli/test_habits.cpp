// SPDX-License-Identifier: BSD-2-Clause
// Habits a tar user brings: -q for cron jobs, "-d ARCHIVE PATH" taken for a
// selector, excludes and wildcards, -O, several inputs to one -c, -C,
// stored relative paths, -a --update and --delete.

#include <string>
#include <vector>

#include "test_extract_support.h"
#include "test_progress_support.h"

using namespace xtest;

namespace {

// A small tree: d/a/f1.txt, d/a/f2.txt, d/b/x.txt.
void small_tree(const scratch& s) {
    spit(s / "d/a/f1.txt", "one");
    spit(s / "d/a/f2.txt", "two");
    spit(s / "d/b/x.txt", "ex");
}

// The stored paths of an archive, in order, read by the fixture's own
// parser rather than by the program.
std::vector<std::string> stored_paths(const std::string& archive) {
    fixture::raw_archive a = fixture::parse_archive(slurp(archive));
    EXPECT_TRUE(a.ok) << archive;
    return fixture::paths_of(a);
}

// The names -t reports as tested ("  path OK"), in order.
std::vector<std::string> tested(const run_result& r) {
    std::vector<std::string> out;
    for (size_t p = 0, n; (n = r.out.find('\n', p)) != std::string::npos; p = n + 1) {
        const std::string line = r.out.substr(p, n - p);
        if (line.size() > 5 && line.rfind("  ", 0) == 0 && line.compare(line.size() - 3, 3, " OK") == 0)
            out.push_back(line.substr(2, line.size() - 5));
    }
    return out;
}

using names = std::vector<std::string>;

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
        run_result r = run_ulvar({"-d", "d.ulvar", c.dest}, in_dir(s.path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warned ? warning : "");
        // The whole archive went below the destination, as before.
        EXPECT_EQ(slurp(s / (c.dest + "/d/b/x.txt")), "ex");
    }
}

// --exclude matches as tar matches it: a shell pattern against the stored
// path or any part of it after a '/', '*' crossing '/'; a directory left
// out takes what lies below it.  --exclude-from reads one pattern a line,
// --exclude-vcs names the version control directories and files.  The
// excludes apply to -a as well.
TEST(HabitsExclude, PatternsLeaveOutWhatTarWouldLeaveOut) {
    scratch s;
    spit(s / "d/a/f.txt", "f");
    spit(s / "d/a/f.o", "o");
    spit(s / "d/.git/HEAD", "h");
    spit(s / "d/sub/.gitignore", "i");
    spit(s / "d/sub/deep/g.o", "g");
    spit(s / "patterns", "*.o\n\nsub\r\n");
    const names all = {"d/", "d/.git/", "d/.git/HEAD", "d/a/", "d/a/f.o", "d/a/f.txt",
                       "d/sub/", "d/sub/.gitignore", "d/sub/deep/", "d/sub/deep/g.o"};
    struct {
        std::vector<std::string> options;
        names kept;
    } cases[] = {
        {{}, all},
        {{"--exclude=*.o"}, {"d/", "d/.git/", "d/.git/HEAD", "d/a/", "d/a/f.txt", "d/sub/",
                             "d/sub/.gitignore", "d/sub/deep/"}},
        {{"--exclude", ".git"}, {"d/", "d/a/", "d/a/f.o", "d/a/f.txt", "d/sub/", "d/sub/.gitignore",
                                 "d/sub/deep/", "d/sub/deep/g.o"}},
        {{"--exclude-vcs"}, {"d/", "d/a/", "d/a/f.o", "d/a/f.txt", "d/sub/", "d/sub/deep/", "d/sub/deep/g.o"}},
        {{"--exclude=a/f.*"}, {"d/", "d/.git/", "d/.git/HEAD", "d/a/", "d/sub/", "d/sub/.gitignore",
                               "d/sub/deep/", "d/sub/deep/g.o"}},
        {{"--exclude=d/sub"}, {"d/", "d/.git/", "d/.git/HEAD", "d/a/", "d/a/f.o", "d/a/f.txt"}},
        {{"--exclude-from=patterns"}, {"d/", "d/.git/", "d/.git/HEAD", "d/a/", "d/a/f.txt"}},
        {{"--exclude=d"}, {}},  // the input itself: nothing but the header
        {{"--exclude=f"}, all},  // a pattern matches whole names, not parts of one
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-c", "-q", "-y"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"d", "x.ulvar"});
        SCOPED_TRACE(c.options.empty() ? "(none)" : c.options[0]);
        run_result r = run_ulvar(args, in_dir(s.path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stored_paths(s / "x.ulvar"), c.kept);
    }

    // -a takes them too.
    spit(s / "more/n.txt", "n");
    spit(s / "more/n.o", "n");
    ASSERT_EQ(run_ulvar({"-c", "-q", "-y", "--exclude-vcs", "d", "x.ulvar"}, in_dir(s.path)).status, 0);
    run_result a = run_ulvar({"-a", "-q", "--exclude=*.o", "x.ulvar", "more"}, in_dir(s.path));
    EXPECT_EQ(a.status, 0) << a.err;
    names after = stored_paths(s / "x.ulvar");
    EXPECT_EQ(names(after.end() - 2, after.end()), (names{"more/", "more/n.txt"}));

    run_result missing = run_ulvar({"-c", "--exclude-from=nowhere", "d", "y.ulvar"}, in_dir(s.path));
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "ulvar: cannot read nowhere: No such file or directory\n");
    EXPECT_FALSE(exists(s / "y.ulvar"));
}

// With --wildcards a selector holding * ? or [ is a pattern ('*' crossing
// '/', a directory taking what lies below it) for every mode that selects;
// without it the same text names an entry, so a real name with a '*' can
// always be given.
TEST(HabitsWildcards, PatternSelectorsAndLiteralNames) {
    scratch s;
    small_tree(s);
    spit(s / "d/b/lit*.txt", "star");
    ASSERT_EQ(run_ulvar({"-c", "-q", "d", "d.ulvar"}, in_dir(s.path)).status, 0);
    struct {
        std::vector<std::string> selection;
        names want;
    } cases[] = {
        {{"--wildcards", "d/*/f1.txt"}, {"d/a/f1.txt"}},
        {{"--wildcards", "*.txt"}, {"d/a/f1.txt", "d/a/f2.txt", "d/b/lit*.txt", "d/b/x.txt"}},
        {{"--wildcards", "d/?"}, {"d/a/f1.txt", "d/a/f2.txt", "d/b/lit*.txt", "d/b/x.txt"}},
        {{"--wildcards", "d/[b]/x*"}, {"d/b/x.txt"}},
        {{"--wildcards", "d/b/lit[*].txt"}, {"d/b/lit*.txt"}},
        {{"--wildcards", "d/a/f2.txt", "*/x.txt"}, {"d/a/f2.txt", "d/b/x.txt"}},
        {{"d/b/lit*.txt"}, {"d/b/lit*.txt"}},  // without --wildcards: the name itself
        {{"d/*/f1.txt"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-t", "d.ulvar"};
        args.insert(args.end(), c.selection.begin(), c.selection.end());
        SCOPED_TRACE(c.selection.back());
        run_result r = run_ulvar(args, in_dir(s.path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tested(r), c.want) << r.out;
    }
    // The same patterns select for -d and --delete.
    run_result d = run_ulvar({"-d", "--wildcards", "d.ulvar", "out", "*/f?.txt"}, in_dir(s.path));
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(ulvar_test::tree_of(s.path / "out"),
              (std::map<std::string, std::string>{{"d/", ""}, {"d/a/", ""}, {"d/a/f1.txt", "one"}, {"d/a/f2.txt", "two"}}));
    run_result del = run_ulvar({"--delete", "--wildcards", "-q", "d.ulvar", "d/b/*"}, in_dir(s.path));
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(stored_paths(s / "d.ulvar"), (names{"d/", "d/a/", "d/a/f1.txt", "d/a/f2.txt", "d/b/"}));
}

// One -c takes several inputs (the last name is the archive once there are
// three); --relative stores each under its path as given, with tar's rule
// that nothing climbs out ('/' and leading "../" dropped, "x/.." folded);
// -C reads the inputs relative to a directory while the archive stays
// where the command was started.
TEST(HabitsCreate, SeveralInputsRelativePathsAndADirectory) {
    scratch s;
    small_tree(s);
    spit(s / "top.txt", "top");
    spit(s / "src/docs/r.txt", "r");
    struct {
        std::vector<std::string> args;
        std::string archive;
        names want;
    } cases[] = {
        {{"-c", "top.txt", "d/b", "d/a/f1.txt", "many.ulvar"}, "many.ulvar",
         {"b/", "b/x.txt", "f1.txt", "top.txt"}},
        {{"-c", "--relative", "d/a/f1.txt", "./d/b/../b", "rel.ulvar"}, "rel.ulvar",
         {"d/a/f1.txt", "d/b/", "d/b/x.txt"}},
        {{"-c", "--relative", "../" + s.path.filename().string() + "/top.txt", (s.path / "d/a").string(),
          "up.ulvar"},
         "up.ulvar",
         {s.path.relative_path().string() + "/d/a/", s.path.relative_path().string() + "/d/a/f1.txt",
          s.path.relative_path().string() + "/d/a/f2.txt", s.path.filename().string() + "/top.txt"}},
        {{"-c", "-C", "src", "docs"}, "docs.ulvar", {"docs/", "docs/r.txt"}},
        {{"-c", "-C", "src", "docs", "named.ulvar"}, "named.ulvar", {"docs/", "docs/r.txt"}},
        {{"-c", "--relative", "--directory=src", "docs/r.txt", "docs", "both.ulvar"}, "both.ulvar",
         {"docs/", "docs/r.txt", "docs/r.txt"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, "-q");
        SCOPED_TRACE(c.archive);
        run_result r = run_ulvar(args, in_dir(s.path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stored_paths(s / c.archive), c.want);
    }
    EXPECT_FALSE(exists(s / "src/docs.ulvar"));
    run_result bad = run_ulvar({"-c", "-C", "nowhere", "d", "x.ulvar"}, in_dir(s.path));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "ulvar: cannot change to directory nowhere: No such file or directory\n");
}

// -a of a path with directories stores it under its base name (scripts
// rely on that); when the archive holds the path as given, a note says so
// and names the option that stores it there.
TEST(HabitsAppend, APathGivenWithItsDirectoriesNamesTheRelativeOption) {
    scratch s;
    small_tree(s);
    ASSERT_EQ(run_ulvar({"-c", "-q", "d", "d.ulvar"}, in_dir(s.path)).status, 0);
    const std::string note =
        "ulvar: note: d/a/f2.txt is stored as f2.txt, while d.ulvar holds d/a/f2.txt; --relative "
        "stores it under that path\n";
    struct {
        std::vector<std::string> args;
        std::string err;
        std::string added;
    } cases[] = {
        {{"-a", "d.ulvar", "d/a/f2.txt"}, note, "f2.txt"},
        {{"-a", "d.ulvar", "d/b"}, "ulvar: note: d/b is stored as b, while d.ulvar holds d/b/; --relative "
                                   "stores it under that path\n", "b/x.txt"},
        {{"-a", "d.ulvar", "top.txt"}, "", "top.txt"},  // no directory part
        {{"-a", "--relative", "d.ulvar", "d/a/f2.txt"}, "", "d/a/f2.txt"},
    };
    spit(s / "top.txt", "t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        run_result r = run_ulvar(c.args, in_dir(s.path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(stored_paths(s / "d.ulvar").back(), c.added);
    }
    // Replaced in place, not beside it: one d/a/f2.txt remains.
    const names paths = stored_paths(s / "d.ulvar");
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "d/a/f2.txt"), 1);
}

// A tar user's incremental day: create, change a file, add one, delete
// one, -a --update (only the changed and the new file go in, the rest is
// counted unchanged), --delete of the removed one, and extraction gives the
// tree as it now is; a second --update adds nothing and leaves the archive
// as it was; -d -C DIR of one path extracts just that path into DIR.
TEST(HabitsUpdate, ATarUsersIncrementalDay) {
    scratch s;
    spit(s / "docs/a/f1.txt", "first");
    spit(s / "docs/a/f2.txt", "second");
    spit(s / "docs/b/x.txt", "ex");
    spit(s / "docs/b/same.txt", "samesize");
    spit(s / "docs/.git/HEAD", "ref");
    ASSERT_EQ(run_ulvar({"-c", "-q", "--exclude-vcs", "docs", "docs.ulvar"}, in_dir(s.path)).status, 0);

    spit(s / "docs/a/f1.txt", "first, longer now");
    spit(s / "docs/b/same.txt", "SAMESIZE");  // the same size, another mtime
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (s / "docs/b/same.txt").c_str(), times, 0), 0);
    spit(s / "docs/c/new.txt", "new");
    fs::remove(s.path / "docs/b/x.txt");

    run_result u = run_ulvar({"-a", "--update", "--exclude-vcs", "docs.ulvar", "docs"}, in_dir(s.path));
    EXPECT_EQ(u.status, 0) << u.err;
    // The entries written, each line's name up to its sizes.
    names written;
    for (size_t p = 0, n; (n = u.out.find('\n', p)) != std::string::npos; p = n + 1)
        if (u.out.compare(p, 2, "  ") == 0) written.push_back(u.out.substr(p + 2, u.out.find(' ', p + 2) - p - 2));
    EXPECT_EQ(written, (names{"docs/a/f1.txt", "docs/b/same.txt", "docs/c/", "docs/c/new.txt"})) << u.out;
    EXPECT_NE(u.out.find("ulvar: added 4 entries to docs.ulvar (9 entries total, 2 replaced, 1 unchanged)\n"),
              std::string::npos)
        << u.out;
    run_result del = run_ulvar({"--delete", "docs.ulvar", "docs/b/x.txt"}, in_dir(s.path));
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, "ulvar: deleted 1 entries from docs.ulvar (8 entries total)\n");

    const std::string before = slurp(s / "docs.ulvar");
    run_result again = run_ulvar({"-a", "--update", "--exclude-vcs", "docs.ulvar", "docs"}, in_dir(s.path));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "ulvar: nothing to add to docs.ulvar (4 unchanged)\n");
    EXPECT_EQ(slurp(s / "docs.ulvar"), before);

    run_result t = run_ulvar({"-t", "-q", "--strict", "docs.ulvar"}, in_dir(s.path));
    EXPECT_EQ(t.status, 0) << t.err;
    ASSERT_EQ(run_ulvar({"-d", "-q", "docs.ulvar", "out"}, in_dir(s.path)).status, 0);
    fs::remove_all(s.path / "docs/.git");
    EXPECT_EQ(ulvar_test::tree_of(s.path / "out/docs"), ulvar_test::tree_of(s.path / "docs"));

    fs::create_directories(s.path / "one");
    run_result one = run_ulvar({"-d", "-q", "docs.ulvar", "-C", "one", "docs/a/f1.txt"}, in_dir(s.path));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(ulvar_test::tree_of(s.path / "one"),
              (std::map<std::string, std::string>{{"docs/", ""}, {"docs/a/", ""}, {"docs/a/f1.txt", "first, longer now"}}));
}

// --update compares the mtime to the nanosecond where the archive keeps
// the nanoseconds: a file rewritten at the same size within the second it
// was stored in is replaced, and one whose time is as stored is not.
TEST(HabitsUpdate, TheSameSecondAndSizeIsNotTheSameFile) {
    scratch s;
    spit(s / "d/kept.txt", "kept");
    spit(s / "d/rewritten.txt", "before");
    const auto at = [&](const char* name, long nsec) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, nsec}};
        return utimensat(AT_FDCWD, (s / name).c_str(), times, 0);
    };
    ASSERT_EQ(at("d/kept.txt", 100), 0);
    ASSERT_EQ(at("d/rewritten.txt", 100), 0);
    ASSERT_EQ(run_ulvar({"-c", "-q", "d", "d.ulvar"}, in_dir(s.path)).status, 0);

    spit(s / "d/rewritten.txt", "BEFORE");
    ASSERT_EQ(at("d/rewritten.txt", 200), 0);
    run_result u = run_ulvar({"-a", "--update", "d.ulvar", "d"}, in_dir(s.path));
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_NE(u.out.find("  d/rewritten.txt "), std::string::npos) << u.out;
    EXPECT_EQ(u.out.find("  d/kept.txt "), std::string::npos) << u.out;
    EXPECT_NE(u.out.find("(3 entries total, 1 replaced, 1 unchanged)\n"), std::string::npos) << u.out;
    ASSERT_EQ(run_ulvar({"-d", "-q", "d.ulvar", "out"}, in_dir(s.path)).status, 0);
    EXPECT_EQ(slurp(s / "out/d/rewritten.txt"), "BEFORE");
}

// --delete is a rewrite beside the archive: what is left reads back whole
// (index and all), selectors that match nothing change no byte, and a
// damaged archive is refused, untouched.
TEST(HabitsDelete, RemovesEntriesAndNothingElse) {
    scratch s;
    small_tree(s);
    ASSERT_EQ(run_ulvar({"-c", "-q", "--recovery=10", "d", "d.ulvar"}, in_dir(s.path)).status, 0);
    ASSERT_EQ(run_ulvar({"--delete", "-q", "d.ulvar", "d/a"}, in_dir(s.path)).status, 0);
    EXPECT_EQ(stored_paths(s / "d.ulvar"), (names{"d/", "d/b/", "d/b/x.txt"}));
    run_result t = run_ulvar({"-t", "--strict", "d.ulvar"}, in_dir(s.path));
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out.rfind("  d/ (dir)\n  d/b/ (dir)\n  d/b/x.txt OK\n", 0), 0u) << t.out;
    EXPECT_EQ(t.err, "");  // index and recovery record match the new archive

    const std::string kept = slurp(s / "d.ulvar");
    run_result none = run_ulvar({"--delete", "d.ulvar", "d/zz"}, in_dir(s.path));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "no entries match the given selector(s)\n");
    EXPECT_EQ(slurp(s / "d.ulvar"), kept);

    std::string damaged = kept;
    damaged[30] = static_cast<char>(damaged[30] ^ 0xff);
    damaged[31] = static_cast<char>(damaged[31] ^ 0xff);
    spit(s / "bad.ulvar", damaged);
    run_result bad = run_ulvar({"--delete", "bad.ulvar", "d/b"}, in_dir(s.path));
    EXPECT_EQ(bad.status, 3) << bad.err;
    EXPECT_NE(bad.err.find("ulvar: not deleting from a damaged archive; ulvar -r bad.ulvar recovers its entries\n"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(slurp(s / "bad.ulvar"), damaged);

    run_result usage = run_ulvar({"--delete", "d.ulvar"}, in_dir(s.path));
    EXPECT_EQ(usage.status, 1);
}

// -d -O: the selected files' data on standard output in archive order and
// nothing else there, big files included; their scratch copies are gone
// afterwards; damaged data is not passed on.
TEST(HabitsToStdout, SelectedFilesInArchiveOrder) {
    scratch s;
    small_tree(s);
    const std::vector<uint8_t> big = ulvar_test::random_bytes(3 << 20, 7u);
    spit(s / "d/big.bin", std::string(big.begin(), big.end()));
    ASSERT_EQ(run_ulvar({"-c", "-q", "d", "d.ulvar"}, in_dir(s.path)).status, 0);
    fs::create_directories(s.path / "tmp");
    struct {
        std::vector<std::string> selectors;
        std::string want;
    } cases[] = {
        {{"d/b/x.txt", "d/a/f1.txt"}, "oneex"},  // archive order, not argument order
        {{"d/a"}, "onetwo"},
        {{"d/big.bin"}, std::string(big.begin(), big.end())},
        {{}, "onetwoex" + std::string(big.begin(), big.end())},  // "d/b/" sorts before "d/big.bin"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selectors.empty() ? "(all)" : c.selectors[0]);
        ulvar_test::run_spec spec;
        spec.args = {"-d", "-O", "-T", "2", "d.ulvar"};
        spec.args.insert(spec.args.end(), c.selectors.begin(), c.selectors.end());
        spec.cwd = s.path;
        spec.env = {{"TMPDIR", s / "tmp"}};
        run_result r = ulvar_test::run(spec);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == c.want) << r.out.size() << " bytes";
        EXPECT_TRUE(fs::is_empty(s.path / "tmp"));
    }

    // Directories whose stored bits close them (to an ordinary user; as
    // root the run drops to nobody) leave no scratch copy behind.
    fs::create_directories(s.path / "open");
    chmod((s / "open").c_str(), 0777);
    spit(s / "closed.ulvar", archive_bytes({dir_entry("k/", 0500), plain_file("k/f", "kk"), dir_entry("z/", 0),
                                            plain_file("z/f", "zz")}));
    {
        ulvar_test::run_spec spec;
        spec.args = {"-d", "-O", "closed.ulvar"};
        spec.cwd = s.path;
        spec.env = {{"TMPDIR", s / "open"}};
        if (geteuid() == 0) spec.user = {{65534, 65534}};
        run_result r = ulvar_test::run(spec);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "kkzz");
        EXPECT_TRUE(fs::is_empty(s.path / "open"));
    }

    // Nothing selected: said where it cannot be taken for data.
    run_result none = run_ulvar({"-d", "-O", "d.ulvar", "d/zz"}, in_dir(s.path));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "no entries match the given selector(s)\n");

    fixture::raw_entry broken = plain_file("b", "bravo");
    broken.stored[0] = static_cast<char>(broken.stored[0] ^ 0x40);
    spit(s / "bad.ulvar", archive_bytes({plain_file("a", "alpha"), broken, plain_file("c", "charlie")}));
    run_result r = run_ulvar({"-d", "-O", "bad.ulvar"}, in_dir(s.path));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "alphacharlie");
    EXPECT_NE(r.err.find("ulvar: b: corrupt or unrecoverable data\n"), std::string::npos) << r.err;
}

// On a terminal -t draws its status line and ends with its summary
// unasked; -q leaves the terminal blank, while -v still asks for the
// summary.  The status line is drawn at every MiB through the progress
// seam, so that it shows whatever the machine's speed.
TEST(HabitsQuiet, ATerminalGetsNothingEither) {
    scratch s;
    small_tree(s);
    const std::vector<uint8_t> big = ulvar_test::random_bytes(4 << 20, 11u);
    spit(s / "d/big.bin", std::string(big.begin(), big.end()));
    ASSERT_EQ(run_ulvar({"-c", "-q", "d", "d.ulvar"}, in_dir(s.path)).status, 0);
    struct {
        std::string options;
        bool summary;
        bool lines;
    } cases[] = {{"", true, true}, {"-q", false, false}, {"-q -v", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        ptytest::pty_run r = ptytest::run_on_pty(
            "ULVAR_THREADS=1 ULVAR_TEST_PROGRESS_STEP=1048576 \"$U\" -t " + c.options + " d.ulvar 1>&2", s.path);
        EXPECT_EQ(r.status, 0) << r.terminal;
        EXPECT_EQ(r.terminal.find("ulvar: 7 entries tested, 0 bits corrected, 0 failed") != std::string::npos,
                  c.summary)
            << r.terminal;
        EXPECT_EQ(r.terminal.find("d/a/f1.txt OK") != std::string::npos, c.lines) << r.terminal;
        EXPECT_EQ(!ptytest::status_lines(r.terminal).empty(), c.lines) << r.terminal;
        if (!c.summary && !c.lines) {
            EXPECT_EQ(r.terminal, "");
        }
    }
}
