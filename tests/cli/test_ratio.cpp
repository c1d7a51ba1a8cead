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

const std::string not_found =
    "ulvar: cannot run ulvar-archratio (not found beside ulvar, in ./tools, or on PATH; set "
    "ULVAR_DIDIDEVEZ)\n";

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
//   T/work/tools/ulvar-archratio, T/work/ulvar-archratio (cwd = T/work)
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

TEST(Ratio, SearchOrderTakesTheFirstExecutableCandidate) {
    launcher_tree tr;
    const std::string self = real_binary();
    ASSERT_FALSE(self.empty());
    // Each step removes the candidate that ran, exposing the next one.
    const std::vector<std::pair<std::string, std::string>> order = {
        {"beside", tr.beside},       {"bin-tools", tr.bin_tools}, {"cwd-tools", tr.cwd_tools},
        {"cwd", tr.cwd_plain},       {"path", tr.on_path},
    };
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

TEST(Ratio, CandidatesThatCannotRunArePassedOver) {
    launcher_tree tr;
    spit(tr.beside, script("beside"), 0644);             // not executable
    spit(tr.bin_tools, "not a program\n", 0755);         // executable bit, but no program
    fs::remove(tr.cwd_tools);
    fs::create_directory(tr.cwd_tools);                  // a directory passes the x test
    proc_result r = tr.launch({"ratio"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, ran("cwd", {}, real_binary()));
}

TEST(Ratio, ArgvWithoutSlashSkipsTheProgramsDirectory) {
    launcher_tree tr;
    // "ulvar" does not resolve in the working directory, so ULVAR_BIN stays unset.
    proc_result r = tr.launch({"ratio", "list"}, {}, "ulvar");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, ran("cwd-tools", {"list"}, "(unset)"));
}

TEST(Ratio, ChosenCompanionWinsAndItsFailureIsFinal) {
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

TEST(Ratio, ArgumentsAndEnvironmentPassUnchanged) {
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

TEST(Ratio, CompanionReceivesItsOwnNameAsArgv0) {
    launcher_tree tr;
    fs::remove(tr.beside);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), tr.beside);
    proc_result r = tr.launch({"ratio", "scan", "--", "."}, {{"CLI_TEST_STANDIN", "1"}});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "exec=" + tr.beside + "\nargv=ulvar-archratio\nargv=scan\nargv=--\nargv=.\n");
}

}  // namespace
