// SPDX-License-Identifier: BSD-2-Clause
// Dispatch: every mode receives the positionals and settings the command
// line gave it, observed through the real modes on a small tree.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_options_proc.h"

namespace fs = std::filesystem;
using cli_test::proc_result;
using cli_test::proc_spec;
using cli_test::run;
using cli_test::spit;
using cli_test::temp_dir;

namespace {

// The system's text for a missing file, which follows the path in the messages below.
const std::string not_open = ": No such file or directory\n";

// Points each mode at a path that does not exist. The error message repeats the path, which shows
// which positional the mode took as its archive or input, and status 2 marks an I/O error as
// distinct from the usage errors with status 1.
TEST(CliDispatch, EveryModeGetsItsArchive) {
    temp_dir t;
    const std::string a = t.path + "/none.ulvar";
    struct c {
        std::vector<std::string> args;
        std::string err;
    };
    // The wording tells the modes apart too: -c fails to stat its input, the others fail to open
    // an archive. In the "-c", "-d" row a winning -c would therefore have printed "cannot stat".
    for (const c& k : std::vector<c>{
             {{"-l", a}, "ulvar: cannot open " + a + not_open},
             {{"--list", a, "sel"}, "ulvar: cannot open " + a + not_open},
             {{"-i", a}, "ulvar: cannot open " + a + not_open},
             {{"-tr", a}, "ulvar: cannot open " + a + not_open},
             {{"-t", a, "x"}, "ulvar: cannot open " + a + not_open},
             {{"-d", a, t.path + "/out"}, "ulvar: cannot open " + a + not_open},
             {{"-r", a}, "ulvar: cannot open " + a + not_open},
             {{"-c", "-d", a}, "ulvar: cannot open " + a + not_open},  // last mode wins
             {{"-l", "--", "-c"}, "ulvar: cannot open -c" + not_open},
             // "-" alone is standard input (tested with the pipes); a file
             // of that name is reached as "./-".
             {{"-l", "./-"}, "ulvar: cannot open ./-" + not_open},
             {{"-c", t.path + "/in"}, "ulvar: cannot stat " + t.path + "/in" + not_open},
         }) {
        proc_spec s;
        s.args = k.args;
        // Relative names such as "./-" and "-c" are looked up in the new temporary directory,
        // where no file of that name exists.
        s.cwd = t.path;
        proc_result r = run(s);
        EXPECT_EQ(r.status, 2) << k.args[0] << " " << k.args[1];
        EXPECT_EQ(r.err, k.err) << k.args[0] << " " << k.args[1];
    }
}

// Columns of the list view: path, original (2 words), stored (2), lvl, ecc...
struct listed {
    std::string path, level, ecc;
};

// Runs -l and picks the path, level and error correction out of each row. The status is not
// checked: a failed listing comes back as an empty vector, so callers must make sure that the
// entry they want was really found.
std::vector<listed> list_archive(const std::string& cwd, const std::string& archive) {
    proc_spec s;
    s.cwd = cwd;
    s.args = {"-l", archive};
    proc_result r = run(s);
    std::vector<listed> out;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string x; f >> x;) w.push_back(x);
        // Words 1 to 4 are the two sizes with their units, which puts the level at index 5 and the
        // code at 6. A row ending in "6 BCH 003a" gives level "6" and ecc "BCH 003a". Splitting at
        // blanks means that stored paths with blanks would shift the columns, so the tests use
        // none.
        if (w.size() < 7) continue;  // the count line
        listed l{w[0], w[5], w[6]};
        if (w[6] == "BCH" && w.size() > 7) l.ecc += " " + w[7];
        out.push_back(l);
    }
    return out;
}

// A temporary directory holding in/a.txt and in/sub/b.txt, all with one known modification time.
// Each test builds its own, so archives and extracted files of one test cannot affect another.
struct tree_fixture {
    temp_dir t;
    std::string in;
    tree_fixture() {
        in = t.path + "/in";
        fs::create_directories(in + "/sub");
        std::string text;
        // 2000 rows of 6 bytes make 12000 bytes that repeat every 10 rows. The text has to
        // compress well: an entry that would not shrink is stored at level 0 whatever level was
        // asked for, and the level checks would then fail.
        for (int i = 0; i < 2000; ++i) text += "row " + std::to_string(i % 10) + "\n";
        spit(in + "/a.txt", text);
        spit(in + "/sub/b.txt", text);
        // 2001-05-05 12:00:00 UTC, for the date filters.
        struct utimbuf when{989064000, 989064000};
        // Done after all files are written, because creating an entry updates the modification
        // time of its directory. The empty string stands for the directory in/ itself.
        for (const char* p : {"/a.txt", "/sub/b.txt", "/sub", ""}) utime((in + p).c_str(), &when);
    }
    proc_result ulvar(std::vector<std::string> args) const {
        proc_spec s;
        s.cwd = t.path;
        s.args = std::move(args);
        return run(s);
    }
};

TEST(CliDispatch, CreateAndAppendReceiveLevelAndErrorCorrection) {
    tree_fixture f;
    struct c {
        std::vector<std::string> options;
        std::string level, ecc;  // of in/a.txt as listed
    };
    for (const c& k : std::vector<c>{
             {{}, "6", "BCH"},
             {{"-3"}, "3", "BCH"},
             {{"-9", "-e", "0"}, "9", "-"},
             {{"-0"}, "0", "BCH"},
             {{"poly=58"}, "6", "BCH 003a"},
             {{"-e", "0", "--poly=0x3a"}, "6", "BCH 003a"},  // a pinned code wins over -e
             {{"-e", "x"}, "6", "-"},                        // reads 0: no error correction
         }) {
        std::vector<std::string> args = {"-c", "-y", "in", "out.ulvar"};
        // Puts the row's options right after -c, so {"-9", "-e", "0"} runs as -c -9 -e 0 -y in
        // out.ulvar. The rows share one archive name, and -y lets each replace the archive of the
        // row before.
        args.insert(args.begin() + 1, k.options.begin(), k.options.end());
        proc_result r = f.ulvar(args);
        ASSERT_EQ(r.status, 0) << r.err;
        bool seen = false;
        for (const listed& l : list_archive(f.t.path, "out.ulvar")) {
            if (l.path != "in/a.txt") continue;
            seen = true;
            EXPECT_EQ(l.level, k.level) << args[1];
            // A bare "BCH" in the table means that the program picks the polynomial itself, so
            // only the prefix is fixed. A pinned one must match with its id: decimal 58 and 0x3a
            // both list as 003a.
            if (k.ecc == "BCH") {
                EXPECT_EQ(l.ecc.rfind("BCH ", 0), 0u) << args[1];
            } else {
                EXPECT_EQ(l.ecc, k.ecc) << args[1];
            }
        }
        EXPECT_TRUE(seen);
    }

    // Append: the archive first, then every input; the options apply to
    // the new entries only.
    spit(f.in + "/c.txt", "appended\n");
    spit(f.in + "/d.txt", "appended too\n");
    // -e 0 stands between the two inputs and still applies to in/c.txt before it, since options
    // are gathered before any work starts. Files named directly are stored under their last
    // component, hence c.txt and not in/c.txt.
    proc_result r = f.ulvar({"-a", "out.ulvar", "in/c.txt", "-e", "0", "in/d.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> paths;
    for (const listed& l : list_archive(f.t.path, "out.ulvar")) {
        paths.push_back(l.path);
        if (l.path == "c.txt" || l.path == "d.txt") {
            EXPECT_EQ(l.ecc, "-") << l.path;
        }
    }
    EXPECT_NE(std::find(paths.begin(), paths.end(), "c.txt"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "d.txt"), paths.end());

    // The overwrite policy reaches create.
    r = f.ulvar({"-c", "-n", "in", "out.ulvar"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ulvar: out.ulvar exists, skipping (--no-clobber)\n");
}

TEST(CliDispatch, ExtractTakesTheSecondPositionalAsDestination) {
    tree_fixture f;
    ASSERT_EQ(f.ulvar({"-c", "in", "a.ulvar"}).status, 0);

    // Two positionals: the second is the destination, never a selector.
    proc_result r = f.ulvar({"-d", "a.ulvar", "dest"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(f.t.path + "/dest/in/a.txt"));
    EXPECT_TRUE(fs::exists(f.t.path + "/dest/in/sub/b.txt"));

    // Selectors start at the third; options may stand between them.
    r = f.ulvar({"-d", "a.ulvar", "part", "-y", "in/sub"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(f.t.path + "/part/in/sub/b.txt"));
    EXPECT_FALSE(fs::exists(f.t.path + "/part/in/a.txt"));

    // One positional: the current directory.
    fs::create_directories(f.t.path + "/here");
    // The fixture's helper always runs in the top directory, so this run needs its own spec to
    // show that extraction without a destination goes to the working directory.
    proc_spec s;
    s.cwd = f.t.path + "/here";
    s.args = {"-d", "../a.ulvar"};
    r = run(s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(f.t.path + "/here/in/a.txt"));

    // Test: selectors start at the second positional; nothing is written.
    r = f.ulvar({"-t", "a.ulvar", "in/a.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("in/a.txt"), std::string::npos);
    EXPECT_EQ(r.out.find("in/sub/b.txt"), std::string::npos);
    // A selector without a match is not an error: the status stays 0 and the notice goes to
    // standard output.
    r = f.ulvar({"-t", "a.ulvar", "nothing/here"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("no entries match"), std::string::npos);
}

TEST(CliDispatch, ViewsReceiveSelectorsAndDates) {
    tree_fixture f;
    ASSERT_EQ(f.ulvar({"-c", "in", "a.ulvar"}).status, 0);
    struct c {
        std::vector<std::string> args;
        std::vector<std::string> shown;  // stored paths expected in the output
    };
    // All entries carry 2001-05-05 12:00:00. A -datestart one day later excludes them, a -dateend
    // on the same day includes them because a bare date covers the whole day, and 11:59:59 misses
    // them by one second.
    for (const c& k : std::vector<c>{
             {{"-l", "a.ulvar"}, {"in/", "in/a.txt", "in/sub/", "in/sub/b.txt"}},
             {{"-l", "a.ulvar", "in/sub"}, {"in/sub/", "in/sub/b.txt"}},
             {{"-l", "a.ulvar", "-year", "2001"}, {"in/", "in/a.txt", "in/sub/", "in/sub/b.txt"}},
             {{"-l", "a.ulvar", "-year=2002"}, {}},
             {{"-i", "a.ulvar", "-datestart", "2001-05-06"}, {}},
             {{"-i", "a.ulvar", "-dateend", "2001-05-05", "in/a.txt"}, {"in/a.txt"}},
             {{"-i", "a.ulvar", "--dateend=2001-05-05T11:59:59"}, {}},
         }) {
        proc_result r = f.ulvar(k.args);
        EXPECT_EQ(r.status, 0) << k.args[2] << " " << r.err;
        std::vector<std::string> shown;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            // Keeps the first word of each line that starts with "in/", which drops headings and
            // count lines. The comparison below is ordered, so it also fixes the sequence in which
            // the entries are shown.
            std::string first = line.substr(0, line.find(' '));
            if (first.rfind("in/", 0) == 0) shown.push_back(first);
        }
        EXPECT_EQ(shown, k.shown) << k.args[0] << " " << k.args[2] << "\n" << r.out;
    }
}

TEST(CliDispatch, RepairOutputDirectoryAndSettings) {
    tree_fixture f;
    ASSERT_EQ(f.ulvar({"-c", "in", "a.ulvar"}).status, 0);
    struct c {
        std::vector<std::string> args;
        std::string dir;
    };
    // The archive is undamaged, and repair still writes its entries out with status 0. The file
    // found in a directory therefore shows which output setting was used.
    for (const c& k : std::vector<c>{
             {{"-r", "a.ulvar"}, "repaired"},
             {{"-r", "-o", "fixed", "a.ulvar"}, "fixed"},
             {{"-r", "-o", "ignored", "a.ulvar", "second"}, "second"},  // the positional wins
             {{"-r", "a.ulvar", "lvl0", "--level=0", "--time-budget", "5"}, "lvl0"},
         }) {
        proc_result r = f.ulvar(k.args);
        EXPECT_EQ(r.status, 0) << k.dir << " " << r.err;
        EXPECT_TRUE(fs::exists(f.t.path + "/" + k.dir + "/in/a.txt")) << k.dir;
    }
    // An -o directory that loses to the positional must not even be created.
    EXPECT_FALSE(fs::exists(f.t.path + "/ignored"));

    // --entry narrows the repair to one stored path.
    proc_result r = f.ulvar({"-r", "--entry", "in/sub/b.txt", "a.ulvar", "one"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(f.t.path + "/one/in/sub/b.txt"));
    EXPECT_FALSE(fs::exists(f.t.path + "/one/in/a.txt"));
}

}  // namespace
