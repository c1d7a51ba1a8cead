// SPDX-License-Identifier: BSD-2-Clause
// A newcomer's first minutes: scripts/setup.sh on a machine that lacks
// packages (with and without sudo), and the bash completion, which offers
// every option "ulvar -h" documents and archive names where an archive goes.

#include <algorithm>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "test_extract_support.h"

using namespace xtest;

namespace {

// Runs a shell script (text, not a file) with the given PATH.
run_result shell(const std::string& script, const std::string& cwd, const std::string& path) {
    ulvar_test::run_spec spec;
    spec.exe = "/bin/bash";
    spec.argv0 = "bash";
    spec.args = {"-c", script};
    spec.cwd = cwd;
    spec.env = {{"PATH", path}, {"U", std::string(ULVAR_BINARY)}};
    return ulvar_test::run(spec);
}

void fake_tool(const scratch& s, const std::string& name, const std::string& body) {
    spit(s / ("bin/" + name), "#!/bin/sh\n" + body + "\n", 0755);
}

// Every option word the usage text lists at the start of a line: "-T N,
// --threads=N" gives "-T" and "--threads=", "-0 .. -9" the ten levels.
std::set<std::string> documented_options() {
    run_result h = run_ulvar({"-h"});
    std::set<std::string> opts;
    std::istringstream lines(h.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
        const std::string head = line.substr(2, line.find("  ", 2) - 2);
        if (head == "-0 .. -9") {
            for (char c = '0'; c <= '9'; ++c) opts.insert(std::string("-") + c);
            continue;
        }
        std::istringstream forms(head);
        for (std::string form; std::getline(forms, form, ',');) {
            form.erase(0, form.find_first_not_of(' '));
            form = form.substr(0, form.find(' '));
            if (const size_t eq = form.find('='); eq != std::string::npos) form.resize(eq + 1);
            if (!form.empty()) opts.insert(form);
        }
    }
    return opts;
}

// What the completion offers for the words of a command line, the last one
// being the word under the cursor.
std::vector<std::string> complete(const std::string& cwd, const std::vector<std::string>& words) {
    std::string script = ". '" ULVAR_SOURCE_DIR "/contrib/ulvar.bash-completion'; COMP_WORDS=(ulvar";
    for (const auto& w : words) script += " '" + w + "'";
    script += "); COMP_CWORD=" + std::to_string(words.size()) +
              "; _ulvar; printf '%s\\n' \"${COMPREPLY[@]}\"";
    run_result r = shell(script, cwd, "/usr/bin:/bin");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
        if (!l.empty()) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Without the packages and without root, the script names the command that
// installs them: through sudo where sudo exists, else as a line for root.
// Neither apt-get nor the build is reached.
TEST(FirstContact, SetupNamesTheInstallLineWithOrWithoutSudo) {
    struct {
        bool has_sudo;
        std::string line;
    } cases[] = {
        {true, "run: sudo apt-get install -y"},
        {false, "run as root: apt-get install -y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        scratch s;
        fs::create_directories(s.path / "bin");
        for (const char* tool : {"dirname", "grep"})
            fs::create_symlink(fs::path("/usr/bin") / tool, s.path / "bin" / tool);
        fake_tool(s, "id", "echo 1000");  // an ordinary user
        fake_tool(s, "dpkg-query", "exit 1");  // nothing installed
        fake_tool(s, "apt-get", "echo apt-get reached >&2; exit 99");
        if (c.has_sudo) fake_tool(s, "sudo", "echo sudo reached >&2; exit 99");
        run_result r = shell("/bin/sh '" ULVAR_SOURCE_DIR "/scripts/setup.sh'", s.path, s / "bin");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("missing packages: cmake g++ "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.line + " cmake g++ "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("reached"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
}

// The completion offers every option the usage text documents, so neither
// can gain an option the other lacks; where the archive goes it offers
// archives and directories, not other files.
TEST(FirstContact, CompletionOffersEveryDocumentedOptionAndArchiveNames) {
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
    scratch s;
    spit(s / "a.ulvar", "");
    spit(s / "b.txt", "");
    spit(s / "sub/c.ulvar", "");

    const std::set<std::string> documented = documented_options();
    ASSERT_GT(documented.size(), 30u);
    const std::vector<std::string> offered = complete(s.path, {"-"});
    const std::set<std::string> offered_set(offered.begin(), offered.end());
    for (const std::string& o : documented) EXPECT_TRUE(offered_set.count(o)) << o << " is not completed";
    for (const char* mode : {"-c", "-a", "-d", "-l", "-t", "-i", "-tr", "-r"})
        EXPECT_TRUE(offered_set.count(mode)) << mode;

    using v = std::vector<std::string>;
    EXPECT_EQ(complete(s.path, {"-t", ""}), (v{"a.ulvar", "sub/"}));
    EXPECT_EQ(complete(s.path, {"-d", "-y", "a"}), (v{"a.ulvar"}));
    EXPECT_EQ(complete(s.path, {"-d", "a.ulvar", ""}), (v{"sub/"}));
    EXPECT_EQ(complete(s.path, {"-c", "b"}), (v{"b.txt"}));
    EXPECT_EQ(complete(s.path, {"-e", ""}), (v{"0", "1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(complete(s.path, {"-t"}), (v{"-t", "-tr"}));
}

// The manual names every option the usage text lists (in its roff source,
// where each '-' is written "\-").
TEST(FirstContact, ManualNamesEveryDocumentedOption) {
    const std::string page = slurp(ULVAR_SOURCE_DIR "/docs/ulvar.1.in");
    ASSERT_FALSE(page.empty());
    const std::set<std::string> documented = documented_options();
    ASSERT_GT(documented.size(), 30u);
    for (const std::string& o : documented) {
        std::string roff;
        for (char c : o) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        if (o.size() == 2 && o[1] >= '0' && o[1] <= '9') continue;  // "\-0 .. \-9", one entry
        EXPECT_NE(page.find(roff), std::string::npos) << o << " is not in docs/ulvar.1.in";
    }
}
