// SPDX-License-Identifier: BSD-2-Clause
// Archives on standard input and output: a pipe is read to its end and the
// trailer that arrives is checked against the headers read, standard input
// that is a file reads like the file, and output that cannot be written is
// an error in every mode.

#include <string>
#include <vector>

#include "test_extract_support.h"

using namespace xtest;
using ulvar_test::replace_all;
using ulvar_test::run_shell;

namespace {

// A small tree of files, made into archives by the program itself, so that
// they carry its index (and, with --recovery, its recovery record).
void make_tree(const scratch& s) {
    spit(s / "d/alpha.txt", std::string(3000, 'a'));
    spit(s / "d/sub/bravo.bin", std::string(70000, '\x5a'));
    spit(s / "d/charlie", "c");
}

// Offset of the trailer's first byte, as its footer (the last 48 bytes)
// says: the end marker ends right before it.
size_t trailer_start(const std::string& archive) {
    const unsigned char* f = reinterpret_cast<const unsigned char*>(archive.data()) + archive.size() - 48;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | f[8 + i];
    return size_t(v);
}

}  // namespace

// The man page's own pipe, with a producer that stalls right after the end
// marker: the reader waits for the trailer instead of leaving, so tee never
// meets a closed pipe and its copy is the whole archive.
TEST(Pipes, SlowProducerThroughTeeKeepsTheWholeArchive) {
    scratch s;
    make_tree(s);
    ASSERT_EQ(run_ulvar({"-c", "d", "plain.ulvar"}, in_dir(s.path)).status, 0);
    ASSERT_EQ(run_ulvar({"-c", "--recovery=20", "d", "record.ulvar"}, in_dir(s.path)).status, 0);
    for (const char* name : {"plain.ulvar", "record.ulvar"}) {
        for (const char* mode : {"-t", "-l"}) {
            SCOPED_TRACE(std::string(name) + " " + mode);
            const std::string bytes = slurp(s / name);
            const std::string cut = std::to_string(trailer_start(bytes));
            const std::string producer = std::string("(head -c ") + cut + " " + name + "; sleep 0.5; tail -c +" +
                                         std::to_string(trailer_start(bytes) + 1) + " " + name + ")";
            run_result r = run_shell(
                "{ " + producer + " | tee copy.ulvar; echo $? > tee.status; } | \"$U\" " + mode + " -", s.path);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(slurp(s / "tee.status"), "0\n");
            EXPECT_EQ(slurp(s / "copy.ulvar"), bytes);
        }
    }
}

// Standard input that is a regular file is the file: the same lines, the
// same status, the recovery record reported for -t, nothing more on stderr.
TEST(Pipes, StandardInputThatIsAFileReadsLikeTheFile) {
    scratch s;
    make_tree(s);
    ASSERT_EQ(run_ulvar({"-c", "--recovery=20", "d", "a.ulvar"}, in_dir(s.path)).status, 0);
    const std::vector<std::vector<std::string>> modes = {
        {"-t"}, {"-l"}, {"-l", "--json"}, {"-i"}, {"-tr"}, {"-d", "-y"}};
    for (const auto& mode : modes) {
        std::string args;
        for (const auto& a : mode) args += a + " ";
        SCOPED_TRACE(args);
        std::vector<std::string> file_args = mode;
        file_args.push_back("a.ulvar");
        if (mode[0] == "-d") file_args.push_back("out1");
        run_result file = run_ulvar(file_args, in_dir(s.path));
        run_result in = run_shell("\"$U\" " + args + "- " + (mode[0] == "-d" ? "out2 " : "") + "< a.ulvar", s.path);
        EXPECT_EQ(in.status, file.status) << in.err;
        EXPECT_EQ(file.status, 0);
        EXPECT_EQ(in.err, file.err);
        std::string want = file.out;
        if (mode[0] == "-tr") want.replace(0, std::string("a.ulvar").size(), "-");
        EXPECT_EQ(in.out, want);
    }
}

// What follows the end marker on a pipe is judged as the file path judges
// it: a damaged trailer is the same warning with the same status (for -t,
// which then tells the paths it could not check, 3), bytes
// that are no trailer are damage, and a header that disagrees with the
// index is named (a pipe cannot go back to restore it, so it says that it
// differs).  A plain archive ends at its end marker and stays clean; -v
// notes that no trailer came.
TEST(Pipes, TrailerFromAPipeIsJudgedLikeTheFiles) {
    scratch s;
    make_tree(s);
    ASSERT_EQ(run_ulvar({"-c", "--recovery=0", "d", "a.ulvar"}, in_dir(s.path)).status, 0);
    ASSERT_EQ(run_ulvar({"-c", "--recovery=0", "--no-index", "d", "plain.ulvar"}, in_dir(s.path)).status, 0);
    const std::string a = slurp(s / "a.ulvar");
    const std::string plain = slurp(s / "plain.ulvar");

    std::string footer = a;
    footer[footer.size() - 20] ^= 0x01;
    std::string renamed = a;
    renamed[renamed.find("alpha.txt")] ^= 0x01;  // the path; the header CRC does not cover it
    struct case_ {
        const char* name;
        std::string bytes;
        int status;
        int test_status;  // -t's: it vouches for no path an unusable index would have checked
    } cases[] = {
        {"intact", a, 0, 0},
        {"footer damaged", footer, 0, 0},
        {"trailer cut short", a.substr(0, a.size() - 10), 0, 3},
        {"bytes after the trailer", a + "xyz", 0, 0},
        {"stray bytes after a plain archive", plain + "garbage", 3, 3},
        {"plain", plain, 0, 0},
        {"path differs from the index", renamed, 3, 3},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        spit(s / "x.ulvar", c.bytes);
        for (const char* mode : {"-t", "-l", "-i", "-tr"}) {
            SCOPED_TRACE(mode);
            run_result file = run_ulvar({mode, "x.ulvar"}, in_dir(s.path));
            run_result pipe = run_shell(std::string("cat x.ulvar | \"$U\" ") + mode + " -", s.path);
            const int status = std::string(mode) == "-t" ? c.test_status : c.status;
            EXPECT_EQ(file.status, status) << file.err;
            EXPECT_EQ(pipe.status, status) << pipe.err;
            std::string want = replace_all(file.err, "x.ulvar", "-");
            want = replace_all(want, "damaged header or path, restored from the index",
                               "header or path differs from the index");
            EXPECT_EQ(pipe.err, want);
            if (std::string(c.name) != "intact" && std::string(c.name) != "plain") {
                EXPECT_NE(pipe.err, "");
            }
        }
    }

    run_result r = run_shell("cat plain.ulvar | \"$U\" -t -v -", s.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "ulvar: -: note: no trailer followed the end marker; the headers were not checked against an "
              "index\nulvar: 5 entries tested, 0 bits corrected, 0 failed\n");
}

// Output that cannot be written (a full disk) is an I/O error with the
// reason, in every mode: listings, status lines, and the archive of -c on
// standard output.  Small outputs fail at the final flush, big ones on the
// way.
TEST(OutputErrors, AFullStandardOutputIsAnErrorInEveryMode) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    scratch s;
    make_tree(s);
    for (int i = 0; i < 400; ++i) spit(s / ("many/file" + std::to_string(i)), std::to_string(i));
    ASSERT_EQ(run_ulvar({"-c", "d", "a.ulvar"}, in_dir(s.path)).status, 0);
    ASSERT_EQ(run_ulvar({"-c", "many", "many.ulvar"}, in_dir(s.path)).status, 0);
    const std::string message = "ulvar: write error on standard output: No space left on device\n";
    const char* const commands[] = {
        "-l a.ulvar",    "-l --json a.ulvar", "-i a.ulvar",         "-tr a.ulvar",
        "-t a.ulvar",    "-d -y a.ulvar out",  "-t many.ulvar",      "-l many.ulvar",
        "-t - < a.ulvar", "-c d -",            "-c --no-index d -",
    };
    for (const char* cmd : commands) {
        SCOPED_TRACE(cmd);
        run_result r = run_shell(std::string("\"$U\" ") + cmd + " > /dev/full", s.path);
        EXPECT_EQ(r.status, 2) << r.err;
        if (std::string(cmd).rfind("-c", 0) == 0) {
            // The per-entry lines of -c go to stderr, before the message.
            ASSERT_GE(r.err.size(), message.size());
            EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
            EXPECT_EQ(r.err.find(message), r.err.size() - message.size());
        } else {
            EXPECT_EQ(r.err, message);
        }
    }
}
