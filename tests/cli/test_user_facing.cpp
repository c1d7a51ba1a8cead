// SPDX-License-Identifier: BSD-2-Clause
// What scripts and people at a terminal see: the order of stdout and stderr
// when they share a destination, the test summary and --strict, names with
// control characters or wide characters in the listings, and the JSON
// listing.

#include <chrono>
#include <string>
#include <vector>

#include "core/names.h"
#include "test_extract_support.h"
#include "test_progress_support.h"

using namespace xtest;
using ulvar_test::run_shell;

namespace {

// A level-6, t=8 entry whose stored data has one flipped bit: BCH corrects
// it, so it tests OK with the corrected note.
raw_entry corrected_file(const std::string& path, const std::string& data) {
    raw_entry e = coded_file(path, data, 6, 8);
    e.stored = flip_bit(e.stored, 13);
    return e;
}

// A stored entry without error correction and one wrong byte: unrecoverable.
raw_entry broken_file(const std::string& path, const std::string& data) {
    raw_entry e = plain_file(path, data);
    e.stored[0] = static_cast<char>(e.stored[0] ^ 0x40);
    return e;
}

const std::string some_text(3000, 'q');

}  // namespace

// With 2>&1 into one file (or pipe), every line comes out whole and in the
// order it was made: the error about b between the OK lines of a and c.
TEST(OutputOrder, SharedDestinationKeepsLineOrder) {
    scratch s;
    spit(s / "x.ulvar", archive_bytes({plain_file("a", "alpha"), broken_file("b", "bravo"),
                                       plain_file("c", "charlie")}));
    for (const char* cmd : {"\"$U\" -t x.ulvar 2>&1", "\"$U\" -t x.ulvar 2>&1 | cat"}) {
        run_result r = run_shell(cmd, s.path);
        SCOPED_TRACE(cmd);
        EXPECT_EQ(r.out.substr(0, 7), "  a OK\n");
        size_t err = r.out.find("ulvar: b: corrupt or unrecoverable data\n");
        size_t c = r.out.find("  c OK\n");
        ASSERT_NE(err, std::string::npos) << r.out;
        ASSERT_NE(c, std::string::npos) << r.out;
        EXPECT_LT(err, c) << r.out;
        EXPECT_EQ(r.out.substr(c), "  c OK\n");
    }
}

// The summary of -t (with -v; a terminal is covered by the progress test)
// and the status --strict gives: only corrected data changes it, and
// without either option stderr and the status are what they always were.
TEST(TestSummary, VerboseSummaryAndStrictStatus) {
    scratch s;
    spit(s / "clean.ulvar", archive_bytes({dir_entry("d/"), coded_file("d/a", some_text, 6, 8)}));
    spit(s / "fixed.ulvar", archive_bytes({dir_entry("d/"), corrected_file("d/a", some_text),
                                           coded_file("d/b", some_text, 6, 8)}));
    spit(s / "bad.ulvar", archive_bytes({corrected_file("a", some_text), broken_file("b", "bravo")}));
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<row> rows = {
        {{"-t", "clean.ulvar"}, 0, ""},
        {{"-t", "fixed.ulvar"}, 0, ""},
        {{"-t", "-v", "clean.ulvar"}, 0, "ulvar: 2 entries tested, 0 bits corrected, 0 failed; index none, record none, trailer none\n"},
        {{"-t", "-v", "fixed.ulvar"}, 0, "ulvar: 3 entries tested, 1 bits corrected, 0 failed; index none, record none, trailer none\n"},
        {{"-t", "--strict", "clean.ulvar"}, 0, ""},
        {{"-t", "--strict", "fixed.ulvar"}, 3, "ulvar: 1 entry needed correction (--strict)\n"},
        {{"-t", "--strict", "-v", "fixed.ulvar"}, 3,
         "ulvar: 1 entry needed correction (--strict)\n"
         "ulvar: 3 entries tested, 1 bits corrected, 0 failed; index none, record none, trailer none\n"},
        {{"-t", "-v", "bad.ulvar"}, 3,
         "ulvar: b: corrupt or unrecoverable data\n"
         "ulvar: 2 entries tested, 1 bits corrected, 1 failed; index none, record none, trailer none\n"},
        {{"-d", "--strict", "-y", "fixed.ulvar", "out"}, 3,
         "ulvar: 1 entry needed correction (--strict)\n"},
        {{"-d", "-y", "-v", "fixed.ulvar", "out2"}, 0, ""},
    };
    for (const row& w : rows) {
        std::string shown;
        for (const auto& a : w.args) shown += a + " ";
        SCOPED_TRACE(shown);
        run_result r = run_ulvar(w.args, in_dir(s.path));
        EXPECT_EQ(r.status, w.status);
        // The CRC-16 note of a broken blob may precede the error line.
        std::string err = r.err;
        size_t crc = err.find("CRC");
        if (crc != std::string::npos && w.args.back() == "bad.ulvar") err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(err, w.err);
    }
    // --strict does not stop extraction: the corrected file is written whole.
    EXPECT_EQ(slurp(s / "out/d/a"), some_text);
}

TEST(Names, EscapeAndDisplayWidth) {
    struct row {
        std::string in, escaped;
        size_t width;
    };
    const std::vector<row> rows = {
        {"plain/name.txt", "plain/name.txt", 14},
        {"a\nb", "a\\nb", 4},
        {"t\tx\r\a\b\v\f", "t\\tx\\r\\a\\b\\v\\f", 14},
        {std::string("e\x1b[31m", 6), "e\\033[31m", 9},
        {"del\x7f", "del\\177", 7},
        {"back\\slash", "back\\slash", 10},  // left as it is: old lines stay the same
        {"\xc3\xbcn\xc3\xaf.txt", "\xc3\xbcn\xc3\xaf.txt", 7},        // ünï.txt
        {"\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt", 8},  // 日本.txt: 2 + 2 + 4
        {"e\xcc\x81", "e\xcc\x81", 1},       // e + combining acute
        {"bad\xff\xc3", "bad\xff\xc3", 5},  // stray bytes: one column each
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.escaped);
        EXPECT_EQ(names_escape(w.in), w.escaped);
        EXPECT_EQ(names_display_width(names_escape(w.in)), w.width);
        EXPECT_EQ(names_display_width(names_pad(names_escape(w.in), 20)), std::max<size_t>(20, w.width));
    }
    bool lossy = false;
    EXPECT_EQ(names_json_string("a\"b\\c\n\xc3\xbc", &lossy), "\"a\\\"b\\\\c\\u000a\xc3\xbc\"");
    EXPECT_FALSE(lossy);
    EXPECT_EQ(names_json_string("x\xff", &lossy), "\"x\\ufffd\"");
    EXPECT_TRUE(lossy);
}

// One entry is one line in every listing, and the columns after the path
// start at the same terminal column whatever characters the path has.
TEST(Names, ListingsEscapeControlsAndAlignByWidth) {
    scratch s;
    const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac.txt";  // 8 columns, 10 bytes
    spit(s / "n.ulvar", archive_bytes({dir_entry("d/"), plain_file("d/a\nb", "x"),
                                       plain_file("d/" + wide, "y"), plain_file("d/\x1b[2J", "z")}));
    run_result l = run_ulvar({"-l", "n.ulvar"}, in_dir(s.path));
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("\nd/a\\nb" + std::string(34, ' ') + " "), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\nd/" + wide + std::string(30, ' ') + " "), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\nd/\\033[2J" + std::string(30, ' ') + " "), std::string::npos) << l.out;
    // Heading, four entries, closing line: six lines.
    EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), 6) << l.out;

    run_result i = run_ulvar({"-i", "n.ulvar"}, in_dir(s.path));
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_EQ(std::count(i.out.begin(), i.out.end(), '\n'), 6) << i.out;
    // Every entry line has its type column at display column 41.
    size_t at = i.out.find('\n') + 1;
    for (int k = 0; k < 4; ++k) {
        size_t end = i.out.find('\n', at);
        std::string line = i.out.substr(at, end - at);
        size_t type = line.find(k == 0 ? " directory " : " file ");
        ASSERT_NE(type, std::string::npos) << line;
        EXPECT_EQ(names_display_width(line.substr(0, type)), 40u) << line;
        at = end + 1;
    }

    run_result t = run_ulvar({"-tr", "n.ulvar"}, in_dir(s.path));
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("── a\\nb (1 B)\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("── \\033[2J (1 B)\n"), std::string::npos) << t.out;

    run_result x = run_ulvar({"-t", "n.ulvar"}, in_dir(s.path));
    EXPECT_EQ(x.out, "  d/ (dir)\n  d/a\\nb OK\n  d/" + wide + " OK\n  d/\\033[2J OK\n");
}

// -l --json: one object per line that a JSON parser reads back to the
// exact stored paths and header fields.
TEST(JsonListing, ParsesBackToTheHeaders) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    scratch s;
    raw_entry coded = coded_file("d/\xc3\xbc\n\"q\".txt", some_text, 6, 8, 0600);
    coded.mtime = 1700000000;
    spit(s / "j.ulvar", archive_bytes({dir_entry("d/"), coded, plain_file("d/raw\xff", "zz")}));
    run_result r = run_ulvar({"-l", "--json", "j.ulvar"}, in_dir(s.path));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    spit(s / "out.json", r.out);
    const std::string check =
        "import json,sys\n"
        "rows=[json.loads(l) for l in open('out.json',encoding='utf-8')]\n"
        "print(repr([(r['path'],r['type'],r['mode'],r['mtime'],r['original'],r['stored'],"
        "r['level'],r['ecc'],r.get('path_hex')) for r in rows]))\n";
    spit(s / "check.py", check);
    run_result p = run_shell("python3 check.py", s.path);
    ASSERT_EQ(p.status, 0) << p.err;
    char want[512];
    std::snprintf(want, sizeof want,
                  "[('d/', 'directory', 493, 1719748800, 0, 0, 6, None, None), "
                  "('d/\xc3\xbc\\n\"q\".txt', 'file', 384, 1700000000, 3000, %llu, %u, '%04x', None), "
                  "('d/raw\xef\xbf\xbd', 'file', 420, 1719748800, 2, 2, 0, None, '642f726177ff')]\n",
                  static_cast<unsigned long long>(coded.stored_size), coded.level, coded.poly_id);
    EXPECT_EQ(p.out, want);
    // The text listing is untouched by the option's existence.
    run_result l = run_ulvar({"-l", "j.ulvar"}, in_dir(s.path));
    EXPECT_EQ(l.out.substr(0, 5), "path ");
}

// "-" as the archive: -c writes the very bytes it writes to a file, and -t,
// -d, -l, -i and -tr read them from a pipe in one pass, as they read the
// file.  A pipe named by path (/dev/stdin) is read the same way.
TEST(Pipes, CreateToStdoutAndReadFromStdin) {
    scratch s;
    spit(s / "d/a.txt", some_text);
    spit(s / "d/sub/b.bin", std::string(70000, '\x5a'));
    spit(s / "d/sub/c\nd", "odd name");
    // A stream cannot be read back, so its index is built on the way out:
    // the archive on stdout is the one written to a file, index and all.
    ASSERT_EQ(run_ulvar({"-c", "--recovery=0", "d", "file.ulvar"}, in_dir(s.path)).status, 0);
    run_result c = run_shell("\"$U\" -c d - > piped.ulvar", s.path);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(slurp(s / "piped.ulvar"), slurp(s / "file.ulvar"));
    // The per-entry lines and the summary went to stderr, not into the archive.
    EXPECT_NE(c.err.find("ulvar: wrote - (5 entries"), std::string::npos) << c.err;

    for (const char* mode : {"-t", "-l", "-i", "-tr"}) {
        SCOPED_TRACE(mode);
        run_result from_file = run_ulvar({mode, "file.ulvar"}, in_dir(s.path));
        run_result piped = run_shell(std::string("\"$U\" -c d - | \"$U\" ") + mode + " -", s.path);
        EXPECT_EQ(piped.status, 0) << piped.err;
        std::string want = from_file.out;
        if (std::string(mode) == "-tr") want.replace(0, std::string("file.ulvar").size(), "-");
        EXPECT_EQ(piped.out, want);
        run_result dev = run_shell(std::string("cat file.ulvar | \"$U\" ") + mode + " /dev/stdin", s.path);
        EXPECT_EQ(dev.status, 0) << dev.err;
        EXPECT_EQ(dev.err, "");
    }
    run_result x = run_shell("\"$U\" -c d - 2>/dev/null | \"$U\" -d - out", s.path);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(slurp(s / "out/d/a.txt"), some_text);
    EXPECT_EQ(slurp(s / "out/d/sub/b.bin"), std::string(70000, '\x5a'));
    EXPECT_EQ(slurp(s / "out/d/sub/c\nd"), "odd name");
    // Nobody can answer the prompt on a stdin that carries the archive:
    // existing files are kept unless -y is given.
    spit(s / "out/d/a.txt", "mine");
    x = run_shell("\"$U\" -d - out < file.ulvar", s.path);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(slurp(s / "out/d/a.txt"), "mine");
    x = run_shell("cat file.ulvar | \"$U\" -d -y - out", s.path);
    EXPECT_EQ(slurp(s / "out/d/a.txt"), some_text);
}

// Damage read from a pipe is reported as it is from a file, and a size
// field that lies cannot make the reader allocate what it claims.
TEST(Pipes, DamageFromAPipe) {
    scratch s;
    std::string good = archive_bytes({plain_file("a", "alpha"), plain_file("b", "bravo")});
    spit(s / "cut.ulvar", good.substr(0, good.size() - 6));
    raw_entry liar = plain_file("big", "tiny");
    liar.stored_size = uint64_t(1) << 40;  // 1 TiB
    spit(s / "liar.ulvar", archive_bytes({plain_file("a", "alpha"), liar}));
    run_result r = run_shell("cat cut.ulvar | \"$U\" -t -", s.path);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "  a OK\n");
    EXPECT_EQ(r.err, "ulvar: truncated data for b\n");
    r = run_shell("cat liar.ulvar | \"$U\" -t -", s.path);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "  a OK\n");
    EXPECT_EQ(r.err, "ulvar: truncated data for big\n");
    // The same archive as a file is stopped by its size check.
    r = run_ulvar({"-t", "liar.ulvar"}, in_dir(s.path));
    EXPECT_EQ(r.err, "ulvar: entry big claims more data than the file holds\n");
}

// Append and repair need to seek: from a pipe they say so, with status 2,
// instead of calling the archive corrupt.
TEST(Pipes, ModesThatSeekRefuseAPipe) {
    scratch s;
    spit(s / "x.ulvar", archive_bytes({plain_file("a", "alpha")}));
    spit(s / "new.txt", "new");
    struct row {
        std::string cmd, err;
    };
    const std::vector<row> rows = {
        {"cat x.ulvar | \"$U\" -r -", "ulvar: cannot seek standard input: Illegal seek\n"},
        {"cat x.ulvar | \"$U\" -r /dev/stdin", "ulvar: cannot seek /dev/stdin: Illegal seek\n"},
        {"cat x.ulvar | \"$U\" -a - new.txt", "ulvar: cannot seek standard input: Illegal seek\n"},
        {"cat x.ulvar | \"$U\" -a /dev/stdin new.txt", "ulvar: cannot seek /dev/stdin: Illegal seek\n"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.cmd);
        run_result r = run_shell(w.cmd, s.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(exists(s / "-"));
    EXPECT_FALSE(exists(s / "repaired"));
}

namespace {

int64_t mtime_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

void set_mtime_of(const std::string& path, int64_t t) {
    timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// -d and -r give every file and directory the time stored for it, also a
// directory whose contents were written after it was made, and also when
// the tree is extracted a second time over itself; nothing reached through
// a link in the destination is touched.
TEST(Times, ExtractAndRepairRestoreStoredMtimes) {
    scratch s;
    // Times far from now, different for each node, set deepest first.
    const std::vector<std::pair<std::string, int64_t>> nodes = {
        {"d/sub/deep/f.txt", 1000000000}, {"d/sub/deep", 1100000000}, {"d/sub/g.bin", 1200000000},
        {"d/sub", 1300000000},            {"d/a.txt", 1400000000},    {"d", 1500000000},
    };
    spit(s / "d/sub/deep/f.txt", some_text);
    spit(s / "d/sub/g.bin", std::string(5000, '\x01'));
    spit(s / "d/a.txt", "alpha");
    for (const auto& [p, t] : nodes) set_mtime_of(s / p, t);
    ASSERT_EQ(run_ulvar({"-c", "d", "d.ulvar"}, in_dir(s.path)).status, 0);

    for (int round = 0; round < 2; ++round) {
        run_result r = run_ulvar({"-d", "-y", "d.ulvar", "out"}, in_dir(s.path));
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& [p, t] : nodes) EXPECT_EQ(mtime_of(s / ("out/" + p)), t) << p << " round " << round;
    }
    run_result r = run_ulvar({"-r", "d.ulvar", "fixed"}, in_dir(s.path));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& [p, t] : nodes) EXPECT_EQ(mtime_of(s / ("fixed/" + p)), t) << p << " (repair)";

    // A link in the destination where the archive has a directory: refused,
    // and the directory it points at keeps its own time.
    fs::create_directories(s / "elsewhere");
    set_mtime_of(s / "elsewhere", 1600000000);
    fs::create_directories(s / "linked");
    fs::create_directory_symlink(s / "elsewhere", s / "linked/d");
    set_mtime_of(s / "linked/d", 1650000000);  // the link itself
    r = run_ulvar({"-d", "-y", "d.ulvar", "linked"}, in_dir(s.path));
    EXPECT_NE(r.err.find("not following the symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(mtime_of(s / "elsewhere"), 1600000000);
    EXPECT_EQ(mtime_of(s / "linked/d"), 1650000000);
    EXPECT_TRUE(fs::is_empty(s / "elsewhere"));
}

using ptytest::pty_run;
using ptytest::run_on_pty;
using ptytest::status_lines;

// On a terminal a run that lasts more than a second shows one line that
// overwrites itself (entries done of total, bytes, rate, ETA, the entry at
// hand) and takes it away again; the lines on stdout are exactly those of
// a run without a terminal.  The archive arrives through a pipe that
// stalls for 1.6 s in the middle of the second entry.
TEST(Progress, StatusLineOnATerminalOnly) {
    scratch s;
    std::string big(40000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919u) >> 5);
    spit(s / "p.ulvar", archive_bytes({plain_file("first", std::string(100, 'f')), plain_file("big/one", big),
                                       plain_file("last", "l")}));
    const std::string slow = "(head -c 1000 p.ulvar; sleep 1.6; tail -c +1001 p.ulvar) | ";
    const run_result plain = run_ulvar({"-t", "p.ulvar"}, in_dir(s.path));
    ASSERT_EQ(plain.status, 0);

    for (const char* mode : {"-t", "-d -y"}) {
        SCOPED_TRACE(mode);
        std::string cmd = slow + "\"$U\" " + mode + " - " + (std::string(mode) == "-t" ? "" : "out") + " > stdout.txt";
        pty_run r = run_on_pty(cmd, s.path);
        ASSERT_EQ(r.status, 0) << r.terminal;
        EXPECT_EQ(slurp(s / "stdout.txt"), plain.out);
        std::vector<std::string> lines = status_lines(r.terminal);
        ASSERT_FALSE(lines.empty()) << r.terminal;
        // Drawn while the second entry's data was awaited.
        const std::string& l = lines.front();
        EXPECT_EQ(l.rfind("  1/3 entries, ", 0), 0u) << l;
        EXPECT_NE(l.find(" B/s"), std::string::npos) << l;
        EXPECT_NE(l.find("  big/one"), std::string::npos) << l;
        EXPECT_LE(l.size(), 99u);
        // Redrawn in place, never with a line feed, and taken away at the end.
        const std::string after_last_status = r.terminal.substr(r.terminal.rfind("\033[K") + 3);
        EXPECT_EQ(r.terminal.find('\n'), std::string(mode) == "-t" ? r.terminal.rfind('\n') : std::string::npos)
            << r.terminal;
        if (std::string(mode) == "-t") {
            // The summary follows on a clean line: a terminal gets it without -v.
            EXPECT_EQ(after_last_status, "ulvar: 3 entries tested, 0 bits corrected, 0 failed\n");
        } else {
            EXPECT_EQ(after_last_status, "");
        }
        EXPECT_NE(r.terminal.find("\r\033[K"), std::string::npos);
    }

    // The same stalled run with stderr in a file: not a byte of it.
    run_result quiet = run_shell(slow + "\"$U\" -t - > stdout.txt 2> stderr.txt", s.path);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(slurp(s / "stderr.txt"), "");
    EXPECT_EQ(slurp(s / "stdout.txt"), plain.out);

    // Create: the status line comes while a big file is compressed at -9;
    // the run has to last over a second for that, which a fast machine
    // may not need.
    std::string noise(4u << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    spit(s / "in/noise.bin", noise);
    spit(s / "in/small.txt", "small");
    spit(s / "more/noise.bin", noise.substr(1));

    // Repair: an entry damaged beyond any search keeps the engine busy for
    // its whole time budget, with the line showing that entry.
    std::string data(200000, '\0');
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    raw_entry hopeless = coded_file("r/x.bin", data, 0, 1);
    for (size_t i = 2000; i < 2400; i += 7) hopeless.stored[i] = static_cast<char>(hopeless.stored[i] ^ 0xff);
    spit(s / "r.ulvar", archive_bytes({dir_entry("r/"), hopeless}));
    pty_run rep = run_on_pty("\"$U\" -r --time-budget 1.6 r.ulvar fixed > stdout.txt", s.path);
    EXPECT_EQ(rep.status, 3) << rep.terminal;
    std::vector<std::string> lines = status_lines(rep.terminal);
    ASSERT_FALSE(lines.empty()) << rep.terminal;
    EXPECT_EQ(lines.front().rfind("  1 entries, ", 0), 0u) << lines.front();
    EXPECT_NE(lines.front().find("  r/x.bin"), std::string::npos) << lines.front();

    // Create and append: the line comes while a big file is compressed at
    // -9; the run has to last over a second for that, which a fast machine
    // may not need.
    pty_run c = run_on_pty("\"$U\" -c -9 -y in c.ulvar > stdout.txt", s.path);
    ASSERT_EQ(c.status, 0) << c.terminal;
    pty_run a = run_on_pty("\"$U\" -a -9 c.ulvar more > stdout.txt", s.path);
    ASSERT_EQ(a.status, 0) << a.terminal;
    if (c.seconds < 1.3 || a.seconds < 1.3)
        GTEST_SKIP() << "-c took only " << c.seconds << " s, -a " << a.seconds << " s";
    lines = status_lines(c.terminal);
    ASSERT_FALSE(lines.empty()) << c.terminal;
    // The bytes count inside the file (see test_progress.cpp), so only the
    // frame of the line is fixed here.
    EXPECT_EQ(lines.front().rfind("  1/3 entries, ", 0), 0u) << lines.front();
    EXPECT_NE(lines.front().find(" of 4.0 MiB, "), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("/s"), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("  in/noise.bin"), std::string::npos) << lines.front();
    EXPECT_EQ(c.terminal.find('\n'), std::string::npos) << c.terminal;
    lines = status_lines(a.terminal);
    ASSERT_FALSE(lines.empty()) << a.terminal;
    EXPECT_NE(lines.front().find(" entries, "), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("  more/noise.bin"), std::string::npos) << lines.front();
}
