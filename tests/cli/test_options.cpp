// SPDX-License-Identifier: BSD-2-Clause
// Black-box tests of the command line: usage text, option forms, number
// readings, environment, GPU warnings, positional rules and dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "test_options_proc.h"

using cli_test::env_change;
using cli_test::proc_result;
using cli_test::run;
using cli_test::run_ulvar;

namespace {

// The usage text with "%s" where the program name goes.
const char* const usage_template = R"USAGE(
Usage: %s -c|-d|-l|-t|-a|-i|-tr|-r [options] <input> [output] [selectors...]

  -c            compress a file or directory into one .ulvar archive
                several inputs: -c <file|dir> [...] <archive.ulvar>
  -a            append files/dirs to an archive (creates it if
                missing): -a <archive.ulvar> <file|dir> [...]
                New entries use the same -e / poly=
                options as -c. A stored path that already exists
                is replaced (exactly one entry per path remains).
                Without duplicates the append is incremental
                (no rewrite of the existing archive).
  --update      -a: add or replace only the files whose size or
                mtime differ from their entries (as tar -u); the
                closing line counts the unchanged ones
  --delete      remove entries: --delete <arc> <selector> [...]
                (a rewrite beside the archive, renamed over it)
  --rescue      find archives in a disk or partition image whose
                file system is lost: --rescue <image> [dir]
                (default ./rescued); each is placed by its record's
                checksums, healed and written as rescued-N.ulvar
  -d            decompress an archive (extracts into [output] dir, default .)
                With selectors after the dest dir, extracts only
                matching entries: -d <arc> <dest> <selector> [...]
  -O, --to-stdout  -d: the selected files' data to stdout, in
                archive order: -d -O <arc> [selector...]
  -C DIR, --directory=DIR  -c/-a read inputs relative to DIR;
                -d extracts into DIR, every name after the
                archive a selector: -d <arc> -C DIR <selector>
  -l            list an archive's contents (selectors filter it)
  -t            test an archive (decode and verify, write nothing)
                Selectors go right after the archive: -t <arc> <selector> [...]
  -i            inspect an archive: path, type, permissions,
                mtime, sizes, level, and error correction for every
                entry, from the headers only — no data is read,
                nothing is decompressed. Selectors filter it.
  -tr           print an archive as a tree, like the Linux
                `tree` command, with a directory/file count.
                Selectors filter it.
  -r            repair an archive: recover entries whose bit
                errors exceed the BCH limit t, in escalating
                levels L0-L3 (standard decode, Chase-1,
                Chase-2, cross-block). Recovered files go to
                [output] dir (default ./repaired). --level N
                caps the level (default 3), --time-budget S
                the seconds per entry (default 120). On a
                CUDA build the L1 Chase-1 scan runs on the
                GPU when a device is present, else CPU.
  ratio         compression-ratio analysis (archratio): scan
                archives by ratio, benchmark ulvar vs zip/arj/
                xz/gzip/zstd/bzip2 across levels, and measure
                BCH parity overhead for -e 0..7.  Modes:
                ratio [scan|bench|bch|list|tools] ...; see
                'ulvar ratio --help'.  Also installed as the
                standalone ulvar-archratio program.
  -datestart <date>  only entries with mtime on or after this date
  -dateend <date>    only entries with mtime on or before this date
                Dates are YYYY-MM-DD (whole day, inclusive) or
                YYYY-MM-DDTHH:MM:SS (exact). Filters -d, -i, -tr
                (and -t, -l); they AND with each other and with
                any path selector.
  -year <YYYY>  only entries whose mtime falls in that year
                (same as that year's Jan 1 - Dec 31). Combines
                with -datestart / -dateend; both must match.
  -0 .. -9      compression level, like lzip (default -6). -0
                stores entries uncompressed; BCH still applies.
                Without -0, an entry whose compressed blob would
                be no smaller than the original is stored
                uncompressed automatically (level 0).
  -e <0..7>     BCH correction level t: 0 = none, 1 -> t=1,
                2 -> t=2, 3 -> t=4, 4 -> t=8, 5 -> t=16,
                6 -> t=32, 7 -> t=32 (default -e 4, t=8).
                -e 0 writes no error correction.
  poly=NN       pin one BCH polynomial by id, hex (poly=003a)
                or decimal (poly=58); overrides -e. The id must
                be one of the 82 embedded polys (0001..0052).
                Without poly=, the most efficient poly for each
                file's blob length is picked automatically.
  --no-index    -c/-a: write no index after the end marker (the
                index keeps a checked copy of every header and
                path; without it the archive is the plain format)
  --solid, --solid=SIZE  -c/-a: compress files below SIZE/4
                together in groups of SIZE raw bytes (default 16M;
                K, M suffixes 64K..64M),
                each file still checked on its own
  --exclude=PATTERN  -c/-a: leave out what matches the shell
                pattern ('*' matches '/' too), as tar matches it:
                the stored path or any part of it after a '/'
  --exclude-from=FILE  the patterns in FILE, one a line
  --exclude-vcs  leave out .git, .svn, CVS, .hg and the like
  --relative    -c/-a: store inputs under their path as given
                (leading '/' and '../' dropped), not base names
  --wildcards   selectors holding * ? [ are shell patterns
  --gpu         BCH encode/decode on the GPU (CUDA batch:
                many files/chunks in parallel, pinned
                buffers + streams). Falls back to CPU with
                a warning when no CUDA device is present;
                output is byte-identical either way. Small
                inputs are slower on GPU (transfer + launch
                overhead) -- see docs/gpu-batch.md.
  --cpu         never use the GPU (default is auto: GPU only
                when a blob/batch is large enough to win)
  --gpu-device N  use CUDA device N (implies --gpu)
  --gpu-list    list CUDA devices and exit (for GUI toggles)
                Environment defaults: ULVAR_GPU=auto|gpu|cpu,
                ULVAR_GPU_DEVICE=N; flags override them.
  --recovery=PCT  (-c, -a) add a recovery record: PCT percent
                (0 = none; default 2 from 8 MiB, 5 from 2 MiB,
                else 10) of parity slices over the archive, so
                that unreadable sectors, zeroed runs and bursts
                up to that share are rebuilt exactly by -r. -t
                tells its damage and whether -r --in-place heals it.
  --block=SIZE  (-c, -a) BCH blocks of at most SIZE data bytes
                (K and M suffixes: 8K) for blobs longer than
                that, so parity spreads evenly over big files
                (default 32K).
  --in-place    (-r) heal the archive itself from its recovery
                record: rebuilt to its exact bytes and renamed
                over it, or left untouched with what would be
                lost when that is impossible. Uses BCH and,
                within --level / --time-budget, Chase-1.
  --copy FILE   (-r) another copy of the same archive (repeat
                for more): each piece is taken from a copy
                where its checksum holds, the record rebuilds
                the rest: -r a.ulvar --copy b.ulvar --in-place
  -T N, --threads=N  worker threads (default 0 = every usable
                CPU; also ULVAR_THREADS=N). Archives, output
                lines and statuses are the same for every N.
  -y            overwrite without asking
  -n            never overwrite (skip existing files)
  --ask         ask before overwriting (default). -a used to mean
                this; it is now the append mode.
  -v            -t ends with a summary on stderr (entries tested,
                bits corrected, failures), also shown whenever
                stderr is a terminal; -r reports every level
  --strict      -t and -d exit 3 when any bit had to be corrected
  --numeric-owner  -d as root: owners by stored number, not name
  --no-same-owner  -d as root: files owned by the user extracting
  --no-xattrs   -d: extended attributes and ACLs not restored
  --json        -l prints one JSON object per entry and line
  -q, --quiet   -c, -a, -d, -t, -r: print nothing but errors and
                warnings (no per-entry or closing lines)
  -             as the archive: -c writes it to stdout, -t, -d,
                -l, -i and -tr read it from stdin in one pass
  -h, --help    this help

Selectors: a selector matches an entry if it equals the entry's
stored path exactly, or is a prefix of it and the next character
is '/' (so 'photos' matches 'photos/a.jpg' but not 'photos2/a.jpg').
A selector ending in '/' matches everything under it. For -d the
dest dir must be given explicitly when selectors are used.
A selector matching nothing prints a message and exits 0.

Examples:
  %s -c photos/                 photos/ -> photos.ulvar
  %s -c -9 -e 5 docs/ backup.ulvar
  %s -c poly=003a src/          pin BCH poly 0x003a (m=18, t=32)
  %s -c -e 0 docs/ no-ecc.ulvar
  %s -c -0 raw/                 store raw data uncompressed
  %s -a backup.ulvar more/       append a directory to backup.ulvar
  %s -a backup.ulvar a.txt b.txt append two files
  %s -d backup.ulvar             extract into .
  %s -d -y backup.ulvar out/
  %s -d backup.ulvar out/ photos/   extract only photos/ from backup.ulvar
  %s -t backup.ulvar photos/a.jpg   test only that one file
  %s -i backup.ulvar            inspect: headers only, no decompress
  %s -tr backup.ulvar           print the archive as a tree
  %s -d backup.ulvar out/ -year 2024   extract only 2024 files
  %s -i backup.ulvar -datestart 2024-01-01 -dateend 2024-06-30
                               inspect only Jan-Jun 2024 entries
  %s -tr backup.ulvar photos/ -year 2025   tree of 2025 photos only
  ulvar ratio scan .            rank archives here by ratio
  ulvar ratio bench docs/       ulvar vs zip/arj/xz/... table
  ulvar ratio bch docs/         BCH parity for -e 0..7
  %s -r backup.ulvar            repair into ./repaired
  %s -r -o fixed/ backup.ulvar   repair into fixed/

Exit codes: 0 ok, 1 usage, 2 I/O error, 3 corrupt/unrecoverable.
)USAGE";

// Builds the expected help text for a program called name by putting that name wherever the
// template has "%s". Tests that run the program under another argv[0] pass that name here, so one
// template serves them all.
std::string usage_for(const std::string& name) {
    // The raw string opens with a line feed after its "(", there only so that the text can start
    // on a line of its own. Without substr(1) each comparison would be off by one empty line.
    std::string t = std::string(usage_template).substr(1);  // drop the leading newline
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        // compare() cuts the range at the end of the string, so on the last character it compares
        // a single byte with "%s", finds them unequal and reads nothing past the end.
        if (t.compare(i, 2, "%s") == 0) {
            out += name;
            // Steps over the "%"; the loop's own ++i then steps over the "s". Without this the "s"
            // would be copied after the name, as in "ulvars -c photos/".
            ++i;
        } else {
            out += t[i];
        }
    }
    return out;
}

// The help text under the usual program name, built once before the tests run. It must stay below
// usage_for and the template, because objects of one source file are initialized in the order they
// are written.
const std::string usage_text = usage_for("ulvar");

// Cuts text at its line feeds and drops them. "a\n\nb" gives "a", "" and "b", and an empty text
// gives no lines. "a\n" and "a" both give just "a", so a caller that cares about the final line
// feed must check it separately.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // p is the next line feed from start on, and start then moves one past it. For "ab\nc" the
    // first pass finds p = 2, stores "ab" and sets start to 3; the second finds none and leaves
    // "c" to the line below.
    for (size_t p; (p = text.find('\n', start)) != std::string::npos; start = p + 1)
        lines.push_back(text.substr(start, p - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // unterminated tail
    return lines;
}

// Both help forms must exit with 0, print to stdout and leave stderr empty, whereas a usage error
// prints the same text to stderr with status 1.
TEST(CliUsage, HelpPrintsTheWholeTextOnStdout) {
    const std::vector<std::string> want = split_lines(usage_text);
    for (const char* form : {"-h", "--help"}) {
        proc_result r = run_ulvar({form});
        EXPECT_EQ(r.status, 0) << form;
        EXPECT_EQ(r.err, "") << form;
        // Line by line, so a difference names its line.
        std::vector<std::string> got = split_lines(r.out);
        // Reports a line added or dropped, which the loop below cannot show by itself when the
        // extra lines stand at the end. The check does not stop the test, so the lines are still
        // compared.
        EXPECT_EQ(got.size(), want.size()) << form;
        // Stops at the shorter of the two lists, so a missing or an extra line never leads to an
        // index past the end. One line inserted early makes each later pair differ; the first
        // failure reported is the one to look at.
        for (size_t i = 0; i < want.size() && i < got.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << form << " line " << i + 1;
        // The line lists no longer hold the line feeds, so a lost final one would go unseen above.
        // Comparing the whole text closes that gap.
        EXPECT_EQ(r.out, usage_text) << form;
    }
    // The text itself: 177 lines, each ending in a line feed.
    EXPECT_EQ(std::count(usage_text.begin(), usage_text.end(), '\n'), 177);
    // Together with the count above this proves that the last line is terminated too: 177 line
    // feeds alone would also fit a text with a further, unterminated line.
    EXPECT_EQ(usage_text.back(), '\n');
}

// Runs the program under a made-up name and expects that name, without its directory, in the error
// message and throughout the usage text. An unknown option is used because its output holds both.
TEST(CliUsage, ProgramNameComesFromArgv0InAllNineteenPlaces) {
    // One name with a directory and one without: both must come out as "arcx", so the directory
    // part is cut off where there is one and a bare name is kept whole.
    for (const char* argv0 : {"/some/where/arcx", "arcx"}) {
        cli_test::proc_spec spec;
        // Sets only the name the program sees as argv[0]; spec.exe is left alone, so no file
        // called arcx has to exist.
        spec.argv0 = argv0;
        spec.args = {"--bogus"};
        proc_result r = run(spec);
        EXPECT_EQ(r.status, 1) << argv0;
        // The message names the option first and the full usage text follows. This comparison ties
        // the real output to usage_for("arcx"), which lets the checks below look at the expected
        // text instead of the output.
        EXPECT_EQ(r.err, "arcx: unknown option --bogus\n" + usage_for("arcx")) << argv0;
        // "arcx" occurs nowhere in the template itself, so each hit comes from a replaced "%s".
        // Counting "ulvar" would not work, since the text also holds names such as ".ulvar" and
        // "ulvar-archratio".
        std::string help = usage_for("arcx");
        size_t count = 0;
        // The search goes on one character after each hit. "arcx" cannot overlap itself, so no hit
        // is counted twice.
        for (size_t p = help.find("arcx"); p != std::string::npos; p = help.find("arcx", p + 1))
            ++count;
        // One place is the "Usage:" line and the other 18 are examples. Adding or removing an
        // example that starts with "%s" changes this number and the test's name with it.
        EXPECT_EQ(count, 19u);
        // The companion examples name the program literally.
        EXPECT_NE(help.find("\n  ulvar ratio bch docs/         BCH parity for -e 0..7\n"),
                  std::string::npos);
    }
}

// Takes the version from the project() line of CMakeLists.txt instead of repeating it here, so
// raising the version needs no change to this test. The program and both man pages must then agree
// with it.
TEST(CliVersion, PrintsTheProjectVersion) {
    // ULVAR_SOURCE_DIR has to be defined when this file is compiled. If the file cannot be opened,
    // text stays empty and the ASSERT on the search below ends the test.
    std::ifstream cml(std::string(ULVAR_SOURCE_DIR) + "/CMakeLists.txt");
    // The parentheses around the first iterator are needed: without them the line would declare a
    // function called text instead of a string.
    std::string text((std::istreambuf_iterator<char>(cml)), std::istreambuf_iterator<char>());
    const std::string key = "project(ulvar VERSION ";
    size_t at = text.find(key);
    // Must be fatal: adding to npos below would wrap round and cut the version from a wrong place.
    // It also fails when the project() line is written with other spacing.
    ASSERT_NE(at, std::string::npos);
    at += key.size();
    // Takes the run of digits and dots that starts at at. For "1.2.3 LANGUAGES" the blank is the
    // first other character, 5 places on, so substr gets a length of 5.
    const std::string version = text.substr(at, text.find_first_not_of("0123456789.", at) - at);
    // An empty result means that something other than a digit or a dot follows VERSION, such as a
    // variable. Going on would compare the program's output with a version that has no number.
    ASSERT_FALSE(version.empty());
    proc_result r = run_ulvar({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ulvar " + version + "\n");
    EXPECT_EQ(r.err, "");
    // The build generates the man pages with the version in their title lines.
    for (const char* page : {"/docs/ulvar.1", "/docs/ulvar-archratio.1"}) {
        std::ifstream man(std::string(ULVAR_BUILD_DIR) + page);
        std::string title;
        // rfind with position 0 only tests whether the line starts with ".TH ", without searching
        // the rest of it. The loop leaves that line in title; a page that cannot be opened leaves
        // title empty, so the check below fails and names the page.
        while (std::getline(man, title) && title.rfind(".TH ", 0) != 0) {
        }
        // The quotes are part of the search, so the version must match as a whole: "1.2" is not
        // found in a title that says "1.2.3".
        EXPECT_NE(title.find("\"ulvar " + version + "\""), std::string::npos) << page << ": " << title;
    }
}

// The man pages must render cleanly; groff comes with man-db, but a build
// machine without it cannot check this.
TEST(CliDocs, ManPagesRenderWithoutWarnings) {
    // A missing groff skips the test rather than failing it. The path checked is the one run
    // below, so a groff installed elsewhere counts as missing.
    if (access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff is not installed";
    for (const char* page : {"/docs/ulvar.1", "/docs/ulvar-archratio.1"}) {
        cli_test::proc_spec spec;
        // Replaces the program to run: the same helper that starts ulvar starts groff here and
        // collects its status, stdout and stderr.
        spec.exe = "/usr/bin/groff";
        // -man loads the man macros, -Tutf8 renders for a UTF-8 terminal and -ww turns on all of
        // groff's warnings. The warnings go to stderr, and this is why the test wants stderr
        // empty.
        spec.args = {"-man", "-Tutf8", "-ww", std::string(ULVAR_BUILD_DIR) + page};
        // Fixes the locale for the run, because LC_ALL takes precedence over the other locale
        // variables of the machine that runs the tests.
        spec.env = {{"LC_ALL", "C.UTF-8"}};
        proc_result r = run(spec);
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_GT(r.out.size(), 2000u) << page;  // rendered, not an empty page
    }
}

// One run of the program and all that it must give back. The tables below fill it by position, so
// a change to the order of these fields would shift the values of each row.
struct cli_case {
    std::vector<std::string> args;
    // Changes to the environment for this run only. A change without a value shows up as "(unset)"
    // in the label that run_cases builds.
    std::vector<env_change> env;
    int status;
    // out and err are the complete expected streams, not parts to search for. An empty string
    // therefore demands that nothing at all was printed there.
    std::string out;
    std::string err;
};

// Runs each row and compares status, stdout and stderr exactly. The checks do not end the test, so
// one wrong row leaves the rows after it still tested.
void run_cases(const std::vector<cli_case>& cases) {
    for (const cli_case& c : cases) {
        proc_result r = run_ulvar(c.args, c.env);
        std::string label;
        // Failures are reported from this one place for each table, so the label has to tell which
        // row broke: ULVAR_GPU=cpu with --gpu reads "ULVAR_GPU=cpu [--gpu] ". The brackets make
        // empty and blank arguments visible.
        for (const auto& [name, value] : c.env) label += name + "=" + value.value_or("(unset)") + " ";
        for (const auto& a : c.args) label += "[" + a + "] ";
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// A bare usage error prints nothing but the usage text.
TEST(CliScan, UsageErrorsAndScanOrder) {
    const std::string U = usage_text;
    // Two kinds of error must stay apart: an unknown option or a wrong number of operands prints
    // its message and then the usage text, but a bad value, as in the --level row, prints the
    // message alone. The row with the inputs a, b and c needs a working directory without a file
    // called a; it ends with status 2, an I/O error, not 1.
    run_cases({
        {{}, {}, 1, "", U},
        {{"-l"}, {}, 1, "", U},
        {{"x.ulvar"}, {}, 1, "", U},
        {{"-c", "-d"}, {}, 1, "", U},
        {{"-"}, {}, 1, "", U},
        {{"--", "-c", "-v"}, {}, 1, "", U},       // after "--" nothing is an option
        {{"-v", "ratio"}, {}, 1, "", U},          // "ratio" is special only first
        {{"-h", "--bogus"}, {}, 0, U, ""},        // nothing after -h is looked at
        {{"--bogus", "-h"}, {}, 1, "", "ulvar: unknown option --bogus\n" + U},
        {{"-x"}, {}, 1, "", "ulvar: unknown option -x\n" + U},
        {{"-00"}, {}, 1, "", "ulvar: unknown option -00\n" + U},
        {{"--levelx"}, {}, 1, "", "ulvar: unknown option --levelx\n" + U},
        {{"--ecc=3"}, {}, 1, "", "ulvar: unknown option --ecc=3\n" + U},
        {{"--ask=1"}, {}, 1, "", "ulvar: unknown option --ask=1\n" + U},
        // The first error ends the scan.
        {{"--level", "9", "--bogus"}, {}, 1, "", "ulvar: --level must be 0..3\n"},
        // Several inputs to one -c, the last name the archive: the first
        // input that is missing ends the run.
        {{"-c", "a", "b", "c"}, {}, 2, "", "ulvar: cannot stat a: No such file or directory\n"},
        {{"--delete", "x.ulvar"}, {}, 1, "",
         "ulvar: --delete needs an archive and at least one selector\n" + U},
        {{"-a", "x.ulvar"}, {}, 1, "",
         "ulvar: -a needs an archive and at least one file or directory\n" + U},
        {{"-r", "a", "b", "c"}, {}, 1, "",
         "ulvar: -r needs an archive and an optional output directory\n" + U},
    });
}

// Valid forms are accepted silently: with no mode the run ends in the bare
// usage error, which shows that no option error came first.
TEST(CliScan, ValidFormsAreAccepted) {
    const std::string U = usage_text;
    // No row may hold a mode, or the run would not end in the bare usage text. --gpu and
    // --gpu-device are absent because they print a warning without a CUDA device. Numbers for
    // --level and -e are read leniently: " +2abc" passes as 2, and "-ecc" is -e with the value
    // "cc". The test shows only that a form raises no error, not which value was taken from it.
    std::vector<std::vector<std::string>> accepted = {
        {"-o", "-v"},  // the value is taken whatever it looks like
        {"--output", "dir"},
        {"-v"}, {"--verbose"},
        {"--level", "3"}, {"--level="}, {"--level=0"}, {"--level", " +2abc"}, {"--level", "-0"},
        {"--time-budget", "1.5s"}, {"--time-budget=1e3"}, {"--time-budget= .5"},
        {"--entry", "-x"}, {"--entry="}, {"--entry=a/b"},
        {"-datestart", "2024-01-01"}, {"--datestart=2024-01-01T10:00:00"},
        {"-datestart=2024-02-29 23:59:59"}, {"--datestart", "2024-01-01"},
        {"-dateend", "2024-06-30"}, {"--dateend=2024-06-30"}, {"-dateend=1970-01-01"},
        {"-year", "2024"}, {"-year=1970"}, {"--year", "9999"}, {"--year=2024"},
        {"-y"}, {"--force"}, {"-n"}, {"--no-clobber"}, {"--ask"},
        {"-0"}, {"-5", "-9"},
        {"-e", "0"}, {"-e5"}, {"-e", "x"}, {"-ecc"}, {"--rs", "7"}, {"--ecc", "1e"},
        {"-e", " +3"}, {"-e07"},
        {"poly=003a"}, {"poly=58"}, {"poly=0052"}, {"poly=0x52"}, {"-poly=0X01"},
        {"--poly=1"}, {"poly=+1"}, {"poly=0x0001"},
        {"--cpu"},
    };
    std::vector<cli_case> cases;
    // The same expectation for each form: status 1, nothing on stdout, and the usage text with no
    // message before it on stderr.
    for (auto& a : accepted) cases.push_back({a, {}, 1, "", U});
    run_cases(cases);
}

// Missing, malformed and out-of-range values. Each gives status 1 and one line on stderr, with no
// usage text after it. An alias is reported under its main name: --output as -o, --datestart as
// -datestart, --ecc and --rs as -e.
TEST(CliScan, OptionValueErrors) {
    // The end of the message from the closing quote on; a row puts the message's start and the
    // refused value before it. In spite of its name it serves -dateend as well as -datestart.
    const std::string bad_start = "' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n";
    const std::string unknown_poly = "' (want an id 0001..0052, hex or decimal)\n";
    // Many rows sit just outside a limit whose inner side another test accepts: years 1969 and
    // 10000 against 1970 and 9999, device 1025 against 1024. Polynomial 83, or 0x53, is one past
    // the last id, 82. A date must exist in the calendar: 2023-02-29 fails, while 2024-02-29
    // passes elsewhere. nan needs its own row, since it is neither above nor below 0 and a plain
    // "<= 0" test would let it through.
    run_cases({
        {{"-d", "x.ulvar", "-o"}, {}, 1, "", "ulvar: -o needs a directory\n"},
        {{"--output"}, {}, 1, "", "ulvar: -o needs a directory\n"},
        {{"--level"}, {}, 1, "", "ulvar: --level needs 0..3\n"},
        {{"--level", "4"}, {}, 1, "", "ulvar: --level must be 0..3\n"},
        {{"--level", "-1"}, {}, 1, "", "ulvar: --level must be 0..3\n"},
        {{"--level= 5"}, {}, 1, "", "ulvar: --level must be 0..3\n"},
        {{"--level=99999999999999999999999"}, {}, 1, "", "ulvar: --level must be 0..3\n"},
        {{"--time-budget"}, {}, 1, "", "ulvar: --time-budget needs seconds\n"},
        {{"--time-budget", "0"}, {}, 1, "", "ulvar: --time-budget must be > 0\n"},
        {{"--time-budget=-3"}, {}, 1, "", "ulvar: --time-budget must be > 0\n"},
        {{"--time-budget=abc"}, {}, 1, "", "ulvar: --time-budget must be > 0\n"},
        {{"--time-budget=nan"}, {}, 1, "", "ulvar: --time-budget must be > 0\n"},
        {{"--time-budget=0x10"}, {}, 1, "", "ulvar: --time-budget must be > 0\n"},
        {{"--time-budget", "inf"}, {}, 1, "", "ulvar: --time-budget must be > 0\n"},
        {{"--entry"}, {}, 1, "", "ulvar: --entry needs a stored path\n"},
        {{"-datestart"}, {}, 1, "", "ulvar: -datestart needs a date (YYYY-MM-DD)\n"},
        {{"--datestart"}, {}, 1, "", "ulvar: -datestart needs a date (YYYY-MM-DD)\n"},
        {{"-datestart", "2023-02-29"}, {}, 1, "", "ulvar: bad -datestart '2023-02-29" + bad_start},
        {{"--datestart=2024-13-01"}, {}, 1, "", "ulvar: bad -datestart '2024-13-01" + bad_start},
        {{"-datestart="}, {}, 1, "", "ulvar: bad -datestart '" + bad_start},
        {{"-dateend"}, {}, 1, "", "ulvar: -dateend needs a date (YYYY-MM-DD)\n"},
        {{"-dateend=x"}, {}, 1, "", "ulvar: bad -dateend 'x" + bad_start},
        {{"--dateend", "2024-04-31"}, {}, 1, "", "ulvar: bad -dateend '2024-04-31" + bad_start},
        {{"-year"}, {}, 1, "", "ulvar: -year needs a year (YYYY)\n"},
        {{"--year"}, {}, 1, "", "ulvar: -year needs a year (YYYY)\n"},
        {{"-year", "1969"}, {}, 1, "", "ulvar: bad -year '1969' (want a year, e.g. 2024)\n"},
        {{"-year", "10000"}, {}, 1, "", "ulvar: bad -year '10000' (want a year, e.g. 2024)\n"},
        {{"-year", "2024x"}, {}, 1, "", "ulvar: bad -year '2024x' (want a year, e.g. 2024)\n"},
        {{"--year="}, {}, 1, "", "ulvar: bad -year '' (want a year, e.g. 2024)\n"},
        {{"-e"}, {}, 1, "", "ulvar: -e needs a level 0..7\n"},
        {{"--ecc"}, {}, 1, "", "ulvar: -e needs a level 0..7\n"},
        {{"-e", "8"}, {}, 1, "", "ulvar: BCH level must be 0..7\n"},
        {{"-e", "-1"}, {}, 1, "", "ulvar: BCH level must be 0..7\n"},
        {{"-e8"}, {}, 1, "", "ulvar: BCH level must be 0..7\n"},
        {{"--rs", " 9"}, {}, 1, "", "ulvar: BCH level must be 0..7\n"},
        {{"poly="}, {}, 1, "", "ulvar: unknown BCH polynomial '" + unknown_poly},
        {{"poly=0x"}, {}, 1, "", "ulvar: unknown BCH polynomial '0x" + unknown_poly},
        {{"poly=83"}, {}, 1, "", "ulvar: unknown BCH polynomial '83" + unknown_poly},
        {{"poly=0x53"}, {}, 1, "", "ulvar: unknown BCH polynomial '0x53" + unknown_poly},
        {{"--poly=0"}, {}, 1, "", "ulvar: unknown BCH polynomial '0" + unknown_poly},
        {{"-poly=zz"}, {}, 1, "", "ulvar: unknown BCH polynomial 'zz" + unknown_poly},
        {{"poly=58x"}, {}, 1, "", "ulvar: unknown BCH polynomial '58x" + unknown_poly},
        {{"poly=-58"}, {}, 1, "", "ulvar: unknown BCH polynomial '-58" + unknown_poly},
        // Above 0xffff: must not wrap to a 16-bit id (65594 = 0x1003a).
        {{"poly=65594"}, {}, 1, "", "ulvar: unknown BCH polynomial '65594" + unknown_poly},
        {{"poly=0x1003a"}, {}, 1, "", "ulvar: unknown BCH polynomial '0x1003a" + unknown_poly},
        {{"--gpu-device"}, {}, 1, "", "ulvar: --gpu-device needs an index\n"},
        {{"--gpu-device", "1025"}, {}, 1, "", "ulvar: bad --gpu-device '1025'\n"},
        {{"--gpu-device=-1"}, {}, 1, "", "ulvar: bad --gpu-device '-1'\n"},
        {{"--gpu-device", "2x"}, {}, 1, "", "ulvar: bad --gpu-device '2x'\n"},
        {{"--gpu-device", " "}, {}, 1, "", "ulvar: bad --gpu-device ' '\n"},
    });
}

// Holds only where the program finds no CUDA device. On a machine where it does find one, the rows
// that expect this warning would fail.
const std::string gpu_warning =
    "ulvar: warning: --gpu requested but no CUDA device available; falling back to CPU\n";
// The warning for a device asked for by number, with the count of devices present fixed at 0.
// device_warning(2) begins "ulvar: warning: CUDA device 2 not available".
std::string device_warning(int i) {
    return "ulvar: warning: CUDA device " + std::to_string(i) +
           " not available (0 device(s) present); falling back to CPU\n";
}

// The GPU set-up runs before the check for a mode, so its warnings come
// first and the usage error follows.
TEST(CliGpu, ModesDevicesAndWarnings) {
    const std::string U = usage_text;
    // The later of --cpu and --gpu wins, and --gpu-device counts as a --gpu: "--gpu-device 2
    // --cpu" gives no warning, but the reverse order does. An empty "--gpu-device=" means device 0
    // and does not take the following -l as its value. The warnings leave the status alone; the 1
    // comes from the usage error. Arguments are taken from left to right, so an error before
    // --gpu-list still ends the run.
    run_cases({
        {{"--gpu"}, {}, 1, "", gpu_warning + U},
        {{"--cpu", "--gpu"}, {}, 1, "", gpu_warning + U},
        {{"--gpu", "--cpu"}, {}, 1, "", U},
        {{"--gpu-device=", "-l"}, {}, 1, "", device_warning(0) + U},
        {{"--cpu", "--gpu-device", "2"}, {}, 1, "", device_warning(2) + U},
        {{"--gpu-device", "2", "--cpu"}, {}, 1, "", U},
        {{"--gpu-device=1024"}, {}, 1, "", device_warning(1024) + U},
        // --gpu-list acts at once: later arguments and earlier GPU settings
        // are not looked at.
        {{"--gpu-list"}, {}, 0, "no CUDA devices (CPU fallback)\n", ""},
        {{"--gpu-list", "--bogus", "-e", "9"}, {}, 0, "no CUDA devices (CPU fallback)\n", ""},
        {{"--gpu-device", "3", "--gpu", "--gpu-list"}, {}, 0, "no CUDA devices (CPU fallback)\n", ""},
        {{"--bogus", "--gpu-list"}, {}, 1, "", "ulvar: unknown option --bogus\n" + U},
        {{"-e", "9", "--gpu-list"}, {}, 1, "", "ulvar: BCH level must be 0..7\n"},
    });
}

// ULVAR_GPU and ULVAR_GPU_DEVICE set the starting values that the flags then override. Their
// errors, like those of option values, are one line without the usage text.
TEST(CliGpu, EnvironmentDefaultsAndErrors) {
    const std::string U = usage_text;
    // The two variables treat an empty value differently: for ULVAR_GPU it is an error, for
    // ULVAR_GPU_DEVICE it is as if no device were named, unlike the flag's empty value, which
    // means device 0. Words are matched by case, so "GPU" is refused, and a device number may have
    // nothing after it, not even a blank. The --cpu flag drops a device named in the environment,
    // which ULVAR_GPU=cpu does not.
    run_cases({
        {{}, {{"ULVAR_GPU", "gpu"}}, 1, "", gpu_warning + U},
        {{}, {{"ULVAR_GPU", "force"}}, 1, "", gpu_warning + U},
        {{}, {{"ULVAR_GPU", "1"}}, 1, "", gpu_warning + U},
        {{}, {{"ULVAR_GPU", "cpu"}}, 1, "", U},
        {{}, {{"ULVAR_GPU", "0"}}, 1, "", U},
        {{}, {{"ULVAR_GPU", "auto"}}, 1, "", U},
        {{"--gpu"}, {{"ULVAR_GPU", "cpu"}}, 1, "", gpu_warning + U},  // flags override
        {{"--cpu"}, {{"ULVAR_GPU", "gpu"}}, 1, "", U},
        {{}, {{"ULVAR_GPU", "bogus"}}, 1, "", "ulvar: bad ULVAR_GPU 'bogus' (want auto|gpu|cpu)\n"},
        {{}, {{"ULVAR_GPU", "GPU"}}, 1, "", "ulvar: bad ULVAR_GPU 'GPU' (want auto|gpu|cpu)\n"},
        {{}, {{"ULVAR_GPU", ""}}, 1, "", "ulvar: bad ULVAR_GPU '' (want auto|gpu|cpu)\n"},
        // The environment is read before the scan, so even --help fails.
        {{"--help"}, {{"ULVAR_GPU", "bogus"}}, 1, "",
         "ulvar: bad ULVAR_GPU 'bogus' (want auto|gpu|cpu)\n"},
        {{"--gpu-list"}, {{"ULVAR_GPU_DEVICE", "x"}}, 1, "", "ulvar: bad ULVAR_GPU_DEVICE 'x'\n"},
        {{}, {{"ULVAR_GPU_DEVICE", "3"}}, 1, "", device_warning(3) + U},
        {{}, {{"ULVAR_GPU_DEVICE", ""}}, 1, "", U},
        {{"--cpu"}, {{"ULVAR_GPU_DEVICE", "3"}}, 1, "", U},
        {{"--gpu-device", "5"}, {{"ULVAR_GPU_DEVICE", "3"}}, 1, "", device_warning(5) + U},
        // An explicit cpu stays cpu, but the named device is still tried.
        {{}, {{"ULVAR_GPU", "cpu"}, {"ULVAR_GPU_DEVICE", "3"}}, 1, "", device_warning(3) + U},
        {{}, {{"ULVAR_GPU_DEVICE", "1025"}}, 1, "", "ulvar: bad ULVAR_GPU_DEVICE '1025'\n"},
        {{}, {{"ULVAR_GPU_DEVICE", "-1"}}, 1, "", "ulvar: bad ULVAR_GPU_DEVICE '-1'\n"},
        {{}, {{"ULVAR_GPU_DEVICE", "3 "}}, 1, "", "ulvar: bad ULVAR_GPU_DEVICE '3 '\n"},
        // ULVAR_GPU is read first.
        {{}, {{"ULVAR_GPU", "x"}, {"ULVAR_GPU_DEVICE", "y"}}, 1, "",
         "ulvar: bad ULVAR_GPU 'x' (want auto|gpu|cpu)\n"},
    });
}

}  // namespace
