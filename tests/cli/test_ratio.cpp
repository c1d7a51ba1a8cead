// SPDX-License-Identifier: BSD-2-Clause
// The "ratio" hand-off: search order, argument vector, ULVAR_BIN and the
// failure path, checked with stand-in companions written into a temp dir.
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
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

// When this test program is started as a stand-in companion (through a
// symbolic link, with CLI_TEST_STANDIN set), it prints the path it was
// executed by and its whole argument vector, argv[0] included, which a shell
// script cannot see, and ends before any test runs.
const int standin_hook = [] {
    if (!std::getenv("CLI_TEST_STANDIN")) return 0;
    std::string text = "exec=" + std::string(reinterpret_cast<const char*>(getauxval(AT_EXECFN))) +
                       "\n";
    std::string cmdline = cli_test::slurp("/proc/self/cmdline");
    size_t start = 0;
    for (size_t i = 0; i < cmdline.size(); ++i) {
        if (cmdline[i] == '\0') {
            text += "argv=" + cmdline.substr(start, i - start) + "\n";
            start = i + 1;
        }
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    _exit(7);
}();

const std::string install_dir = ULVAR_INSTALL_BINDIR_FOR_TESTS;
const std::string not_found = "ulvar: cannot run ulvar-archratio (not found beside ulvar, in " + install_dir +
                              ", or on PATH; set ULVAR_DIDIDEVEZ)\n";
// An installed companion would answer before PATH and hide what is tested.
bool companion_installed() { return access((install_dir + "/ulvar-archratio").c_str(), F_OK) == 0; }

std::string script(const std::string& tag) {
    return "#!/bin/sh\necho " + tag +
           "\nfor a in \"$@\"; do echo \"arg=$a\"; done\necho \"ULVAR_BIN=${ULVAR_BIN-(unset)}\"\n"
           "exit 7\n";
}

std::string real_binary() {
    char buf[PATH_MAX];
    return realpath(ULVAR_BINARY, buf) ? std::string(buf) : std::string();
}

// A tree with one stand-in at every place the launcher looks:
//   T/bin/ulvar -> the real binary (argv[0] of the runs)
//   T/bin/ulvar-archratio, T/bin/tools/ulvar-archratio   (beside argv[0])
//   T/work/tools/ulvar-archratio, T/work/ulvar-archratio (cwd = T/work: planted,
//                                                        never to be run)
//   T/path/ulvar-archratio                               (PATH = T/path)
struct launcher_tree {
    temp_dir t;
    std::string bin, beside, bin_tools, cwd_tools, cwd_plain, on_path, work, path_dir;
    launcher_tree() {
        bin = t.path + "/bin";
        work = t.path + "/work";
        path_dir = t.path + "/path";
        for (const std::string& d : {bin, bin + "/tools", work, work + "/tools", path_dir})
            fs::create_directories(d);
        fs::create_symlink(ULVAR_BINARY, bin + "/ulvar");
        beside = bin + "/ulvar-archratio";
        bin_tools = bin + "/tools/ulvar-archratio";
        cwd_tools = work + "/tools/ulvar-archratio";
        cwd_plain = work + "/ulvar-archratio";
        on_path = path_dir + "/ulvar-archratio";
        spit(beside, script("beside"), 0755);
        spit(bin_tools, script("bin-tools"), 0755);
        spit(cwd_tools, script("cwd-tools"), 0755);
        spit(cwd_plain, script("cwd"), 0755);
        spit(on_path, script("path"), 0755);
    }
    proc_result launch(std::vector<std::string> args, std::vector<cli_test::env_change> env = {},
                       std::string argv0 = "") const {
        proc_spec spec;
        spec.exe = bin + "/ulvar";
        spec.argv0 = argv0.empty() ? bin + "/ulvar" : argv0;
        spec.args = std::move(args);
        spec.cwd = work;
        spec.env = std::move(env);
        spec.env.push_back({"PATH", path_dir});
        return run(spec);
    }
};

std::string ran(const std::string& tag, const std::vector<std::string>& args,
                const std::string& bin) {
    std::string s = tag + "\n";
    for (const auto& a : args) s += "arg=" + a + "\n";
    return s + "ULVAR_BIN=" + bin + "\n";
}

TEST(RatioLauncher, SearchOrderTakesTheFirstExecutableCandidate) {
    if (companion_installed()) GTEST_SKIP() << "a companion is installed in " << install_dir;
    launcher_tree tr;
    const std::string self = real_binary();
    ASSERT_FALSE(self.empty());
    // Each step removes the candidate that ran, exposing the next one.  The
    // two planted in the working directory are never run.
    const std::vector<std::pair<std::string, std::string>> order = {
        {"beside", tr.beside}, {"bin-tools", tr.bin_tools}, {"path", tr.on_path}};
    for (const auto& [tag, file] : order) {
        proc_result r = tr.launch({"ratio", "scan", "."});
        EXPECT_EQ(r.status, 7) << tag;
        EXPECT_EQ(r.out, ran(tag, {"scan", "."}, self)) << tag;
        EXPECT_EQ(r.err, "") << tag;
        fs::remove(file);
    }
    proc_result r = tr.launch({"ratio", "scan", "."});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, not_found);
}

TEST(RatioLauncher, CandidatesThatCannotRunArePassedOver) {
    if (companion_installed()) GTEST_SKIP() << "a companion is installed in " << install_dir;
    launcher_tree tr;
    spit(tr.beside, script("beside"), 0644);             // not executable
    spit(tr.bin_tools, "not a program\n", 0755);         // executable bit, but no program
    proc_result r = tr.launch({"ratio"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, ran("path", {}, real_binary()));
}

// Started through PATH by its bare name, the program looks beside the
// binary that runs (here the build tree, which holds the real companion),
// not in the working directory, where the planted stand-ins wait.
TEST(RatioLauncher, ArgvWithoutSlashLooksBesideTheRunningBinaryNotInTheWorkingDirectory) {
    launcher_tree tr;
    // The real companion is a script for python3, which the test's PATH
    // must then still find.
    for (const char* py : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (access(py, X_OK) == 0 && !fs::exists(tr.path_dir + "/python3")) fs::create_symlink(py, tr.path_dir + "/python3");
    proc_result r = tr.launch({"ratio", "list"}, {}, "ulvar");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("cwd"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("scan"), std::string::npos) << r.out;
}

TEST(RatioLauncher, ChosenCompanionWinsAndItsFailureIsFinal) {
    launcher_tree tr;
    std::string chosen = tr.t.path + "/chosen";
    spit(chosen, script("chosen"), 0755);
    proc_result r = tr.launch({"ratio", "bch", "x"}, {{"ULVAR_DIDIDEVEZ", chosen}});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, ran("chosen", {"bch", "x"}, real_binary()));

    // Missing: ignored, the search goes on.
    r = tr.launch({"ratio"}, {{"ULVAR_DIDIDEVEZ", tr.t.path + "/missing"}});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, ran("beside", {}, real_binary()));

    // Executable but not startable: no other place is tried.
    spit(chosen, "garbage\n", 0755);
    r = tr.launch({"ratio"}, {{"ULVAR_DIDIDEVEZ", chosen}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, not_found);
}

TEST(RatioLauncher, ArgumentsAndEnvironmentPassUnchanged) {
    launcher_tree tr;
    // An existing ULVAR_BIN stays; the GPU variables are never examined, and
    // the arguments after "ratio" are not scanned as options.
    proc_result r = tr.launch({"ratio", "--help", "-x", "a b", "", "ratio"},
                              {{"ULVAR_BIN", "/pre/set"}, {"ULVAR_GPU", "bogus"}});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, ran("beside", {"--help", "-x", "a b", "", "ratio"}, "/pre/set"));
    EXPECT_EQ(r.err, "");

    // "ratio" is special only as the first argument.
    r = tr.launch({"-v", "ratio"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage: ulvar ", 0), 0u);
}

TEST(RatioLauncher, CompanionReceivesItsOwnNameAsArgv0) {
    launcher_tree tr;
    fs::remove(tr.beside);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), tr.beside);
    proc_result r = tr.launch({"ratio", "scan", "--", "."}, {{"CLI_TEST_STANDIN", "1"}});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "exec=" + tr.beside + "\nargv=ulvar-archratio\nargv=scan\nargv=--\nargv=.\n");
}

}  // namespace

// ---- the companion program itself, started through the real launcher ----

namespace companion {

proc_result ratio(std::vector<std::string> args, const std::string& cwd,
                  std::vector<cli_test::env_change> env = {}) {
    proc_spec spec;
    spec.args = {"ratio"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.cwd = cwd;
    spec.env = std::move(env);
    return run(spec);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t p; (p = text.find('\n', start)) != std::string::npos; start = p + 1)
        out.push_back(text.substr(start, p - start));
    return out;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A small tree: one very compressible file, one that does not compress.
void small_tree(const std::string& dir) {
    fs::create_directories(dir + "/sub");
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i % 50) + "\n";
    spit(dir + "/a.txt", text);
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        x = x * 1103515245u + 12345u;
        noise += static_cast<char>(x >> 24);
    }
    spit(dir + "/sub/noise.bin", noise);
}

TEST(RatioCompanion, ListNamesEveryMode) {
    temp_dir t;
    proc_result r = ratio({"list"}, t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> modes;
    for (const auto& l : lines_of(r.out)) modes.push_back(fields_of(l).at(0));
    EXPECT_EQ(modes, (std::vector<std::string>{"scan", "bench", "bch", "list", "tools"}));
    EXPECT_EQ(r.err, "");
}

TEST(RatioCompanion, BchReportsParityAgainstLevelZero) {
    temp_dir t;
    small_tree(t.path + "/in");
    proc_result r = ratio({"bch", "in"}, t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;  // input line, heading, -e0 .. -e7
    const int t_of[] = {0, 1, 2, 4, 8, 16, 32, 32};
    long long prev_parity = -1, header_bytes = -1, stored0 = 0;
    for (int e = 0; e < 8; ++e) {
        std::vector<std::string> f = fields_of(lines[2 + e]);
        ASSERT_EQ(f.size(), 6u) << lines[2 + e];
        EXPECT_EQ(f[0], "-e" + std::to_string(e));
        EXPECT_EQ(std::stoi(f[1]), t_of[e]);
        long long archive = std::stoll(f[2]), stored = std::stoll(f[3]), parity = std::stoll(f[4]);
        if (e == 0) stored0 = stored;
        // Headers and paths are the same at every level: only the parity grows.
        if (header_bytes < 0) header_bytes = archive - stored;
        EXPECT_EQ(archive - stored, header_bytes) << lines[2 + e];
        EXPECT_EQ(parity, stored - stored0);
        if (e == 0) {
            EXPECT_EQ(parity, 0);
        } else if (e <= 6) {
            EXPECT_GT(parity, prev_parity) << lines[2 + e];
        } else {
            EXPECT_EQ(parity, prev_parity);  // -e 7 is t = 32 like -e 6
        }
        prev_parity = parity;
    }
}

TEST(RatioCompanion, ScanRanksArchivesAndReportsBadOnes) {
    temp_dir t;
    small_tree(t.path + "/in");
    fs::create_directories(t.path + "/arc/deeper");
    proc_spec create;
    create.cwd = t.path;
    for (auto args : std::vector<std::vector<std::string>>{
             {"-c", "-0", "in", "arc/stored.ulvar"}, {"-c", "-9", "in", "arc/deeper/packed.ulvar"}}) {
        create.args = args;
        ASSERT_EQ(run(create).status, 0);
    }
    proc_result r = ratio({"scan", "arc"}, t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_NE(lines[1].find("arc/deeper/packed.ulvar"), std::string::npos) << r.out;
    EXPECT_NE(lines[2].find("arc/stored.ulvar"), std::string::npos) << r.out;
    double best = std::stod(fields_of(lines[1])[0]), worst = std::stod(fields_of(lines[2])[0]);
    EXPECT_GT(best, 2.0);
    EXPECT_LE(worst, 1.0);  // stored raw with parity: never smaller than the data
    EXPECT_NE(lines[3].find("total of 2 archives"), std::string::npos);
    EXPECT_EQ(fields_of(lines[3])[5], "4");  // files: two per archive

    // A file that only looks like an archive is named and left out.
    spit(t.path + "/arc/fake.ulvar", "ULVR\x05 but not really");
    r = ratio({"scan", "arc"}, t.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines_of(r.out).size(), 4u);
    EXPECT_EQ(r.err.rfind("ulvar-archratio: skipping arc/fake.ulvar: ", 0), 0u) << r.err;

    // A damaged archive is read as ulvar reads it: the header of its second
    // entry is beyond correction, the scan counts the entries after it and
    // passes ulvar's message on.
    std::filesystem::remove(t.path + "/arc/fake.ulvar");
    std::filesystem::remove(t.path + "/arc/stored.ulvar");
    create.args = {"-c", "-0", "--no-index", "in", "arc/stored.ulvar"};
    ASSERT_EQ(run(create).status, 0);
    std::string bytes = cli_test::slurp(t.path + "/arc/stored.ulvar");
    auto u16 = [&](size_t at) { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; };
    size_t second = 16 + 80 + u16(16);  // the first entry is the directory in/, without data
    ASSERT_GT(u16(second), 0u);
    for (size_t i = 20; i < 50; ++i) bytes[second + i] = char(bytes[second + i] ^ 0x5A);
    spit(t.path + "/arc/stored.ulvar", bytes);
    r = ratio({"scan", "arc"}, t.path);
    EXPECT_EQ(r.status, 2);
    lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_NE(lines[2].find("arc/stored.ulvar"), std::string::npos) << r.out;
    EXPECT_EQ(fields_of(lines[2])[5], "1");  // one of its two files still counted
    EXPECT_NE(r.err.find("no readable entry header at offset " + std::to_string(second)), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ulvar-archratio: arc/stored.ulvar is damaged"), std::string::npos) << r.err;
}

TEST(RatioCompanion, BenchComparesUlvarLevelsAndAccountsForEveryPeer) {
    temp_dir t;
    small_tree(t.path + "/in");
    proc_result r = ratio({"bench", "in/a.txt"}, t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(fields_of(lines[1]),
              (std::vector<std::string>{"tool", "level", "size", "ratio", "compress", "decompress"}));
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> f = fields_of(lines[2 + i]);
        ASSERT_EQ(f.size(), 7u) << lines[2 + i];  // size is "N unit"
        EXPECT_EQ(f[0], "ulvar");
        EXPECT_EQ(f[1], std::vector<std::string>({"-1", "-6", "-9"})[i]);
        EXPECT_GT(std::stod(f[4]), 5.0) << lines[2 + i];  // repetitive text packs well
    }
    for (const char* peer : {"zip", "arj", "xz", "gzip", "zstd", "bzip2", "lzip"}) {
        bool row = false, note = false;
        for (const auto& l : lines) {
            row = row || l.rfind(std::string(peer) + " ", 0) == 0;
            note = note || l.rfind(std::string("note: ") + peer + ":", 0) == 0 ||
                   l.rfind(std::string("note: ") + peer + " -", 0) == 0;
        }
        EXPECT_TRUE(row || note) << peer << " is neither measured nor noted\n" << r.out;
    }
}

TEST(RatioCompanion, BadArgumentsFailClearly) {
    temp_dir t;
    struct bad {
        std::vector<std::string> args;
        std::vector<cli_test::env_change> env;
        int status;
        std::string err_start;
    };
    for (const bad& b : std::vector<bad>{
             {{}, {}, 1, "Usage: ulvar-archratio MODE"},
             {{"bogus"}, {}, 1, "ulvar-archratio: unknown mode 'bogus'"},
             {{"bch"}, {}, 1, "ulvar-archratio: bch needs exactly one DIR or FILE"},
             {{"bch", "a", "b"}, {}, 1, "ulvar-archratio: bch needs exactly one DIR or FILE"},
             {{"scan"}, {}, 1, "ulvar-archratio: scan needs at least one directory"},
             {{"scan", "--fast", "."}, {}, 1, "ulvar-archratio: scan: unknown option --fast"},
             {{"list", "x"}, {}, 1, "ulvar-archratio: list takes no arguments"},
             {{"bench", "missing"}, {}, 2, "ulvar-archratio: missing is not a file or directory"},
             {{"scan", "missing"}, {}, 2, "ulvar-archratio: cannot scan missing"},
             {{"bch", "."}, {{"ULVAR_BIN", "/no/such/ulvar"}}, 2,
              "ulvar-archratio: ULVAR_BIN names /no/such/ulvar"},
         }) {
        proc_result r = ratio(b.args, t.path, b.env);
        std::string label = b.args.empty() ? "(none)" : b.args[0];
        EXPECT_EQ(r.status, b.status) << label;
        EXPECT_EQ(r.err.rfind(b.err_start, 0), 0u) << label << ": " << r.err;
    }
    // Help for the tool and for each mode goes to standard output.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--help"}, {"scan", "--help"}, {"bench", "-h"}, {"bch", "--help"},
             {"list", "--help"}, {"tools", "--help"}}) {
        proc_result r = ratio(args, t.path);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out.rfind("Usage: ulvar-archratio", 0), 0u) << args[0];
        if (args.size() > 1) {
            EXPECT_EQ(r.out.rfind("Usage: ulvar-archratio " + args[0], 0), 0u);
        }
    }
}

}  // namespace companion
