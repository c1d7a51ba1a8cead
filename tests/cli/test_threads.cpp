// SPDX-License-Identifier: BSD-2-Clause
// The worker count: every mode that runs on workers gives the same archive
// bytes, lines and statuses for 1, 2, 3 and 8 workers, however the count is
// given (-T N, -TN, --threads=N, ULVAR_THREADS); bad counts are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "test_create_support.h"

using namespace create_test;

namespace {

// Every file below root with its bytes, directories marked by a slash.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> t;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        t[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : slurp(e.path());
    }
    return t;
}

// Runs the program in cwd with the worker count given in one of its forms.
run_result run_with(const fs::path& cwd, int threads, int form, std::vector<std::string> args) {
    ulvar_test::run_spec spec;
    spec.cwd = cwd;
    spec.cpu_seconds = 60;
    const std::string n = std::to_string(threads);
    switch (form % 4) {
        case 0: args.insert(args.begin() + 1, {"-T", n}); break;
        case 1: args.insert(args.begin() + 1, "-T" + n); break;
        case 2: args.push_back("--threads=" + n); break;
        default: spec.env.push_back({"ULVAR_THREADS", n}); break;
    }
    spec.args = args;
    return ulvar_test::run(spec);
}

// The first line where two outputs part, or "" when they are equal.
std::string first_difference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    std::istringstream x(a), y(b);
    std::string la, lb;
    for (int line = 1;; ++line) {
        bool ga = bool(std::getline(x, la)), gb = bool(std::getline(y, lb));
        if (!ga && !gb) return "differ in the last line feed";
        if (la != lb || ga != gb)
            return "line " + std::to_string(line) + ": '" + la + "' vs '" + lb + "'";
    }
}

struct outcome {
    int status;
    std::string out, err, archive;
    std::map<std::string, std::string> extracted;
};

}  // namespace

TEST(Threads, EveryCountGivesTheSameArchivesLinesAndStatuses) {
    scratch_dir d;
    // A mixed tree: directories (one empty), an empty file, tiny, text,
    // incompressible and set-id files, and enough small files that the
    // writer's queue flushes in between.
    fs::create_directories(d / "t/empty");
    spit(d / "t/zero", "");
    spit(d / "t/one", "1");
    spit(d / "t/docs/text.txt", fixture::text(300000));
    spit(d / "t/docs/noise.bin", noise(100000, 1));
    for (int i = 0; i < 40; i++)
        spit(d / ("t/many/f" + std::to_string(i)), i % 2 ? noise(size_t(i) * 97, i) : fixture::text(size_t(i) * 301));
    fs::permissions(d / "t/one", fs::perms(06755));
    spit(d / "more/new.txt", "appended");
    spit(d / "more/t/docs/text.txt", "replaces a stored path");

    struct step {
        const char* what;
        std::vector<std::string> args;  // run in the step's own directory
    };
    const std::vector<step> steps = {
        {"create", {"-c", "-y", "../t", "a.ulvar"}},
        {"create stored", {"-c", "-y", "-0", "-e", "5", "../t", "b.ulvar"}},
        {"append in place", {"-a", "a.ulvar", "../more/new.txt"}},
        {"append rewriting", {"-a", "a.ulvar", "../more/t"}},
        {"test", {"-t", "a.ulvar"}},
        {"test stored", {"-t", "b.ulvar"}},
        {"list", {"-l", "a.ulvar"}},
        {"extract", {"-d", "-y", "a.ulvar", "out"}},
        {"repair", {"-r", "b.ulvar", "fixed"}},
    };
    std::map<std::string, outcome> first;
    int form = 0;
    for (int threads : {1, 2, 3, 8}) {
        fs::path work = d / ("run" + std::to_string(threads));
        fs::create_directories(work);
        for (const step& s : steps) {
            SCOPED_TRACE(testing::Message() << s.what << ", " << threads << " workers");
            run_result r = run_with(work, threads, form++, s.args);
            // Repair reports how long each entry took; only the clock may differ.
            r.out = std::regex_replace(r.out, std::regex("[0-9]+\\.[0-9]+s"), "Ts");
            outcome o{r.status, r.out, r.err, slurp(work / "a.ulvar") + slurp(work / "b.ulvar"), {}};
            if (fs::exists(work / "out")) o.extracted = tree_of(work / "out");
            if (fs::exists(work / "fixed")) {
                auto fixed = tree_of(work / "fixed");
                o.extracted.insert(fixed.begin(), fixed.end());
            }
            auto [it, fresh] = first.emplace(s.what, o);
            if (fresh) {
                EXPECT_EQ(r.status, 0) << r.err;
                continue;
            }
            const outcome& want = it->second;
            EXPECT_EQ(o.status, want.status);
            EXPECT_EQ(first_difference(o.out, want.out), "");
            EXPECT_EQ(first_difference(o.err, want.err), "");
            EXPECT_TRUE(o.archive == want.archive);
            EXPECT_TRUE(o.extracted == want.extracted);
        }
    }
    // The extracted tree is the input with the appended files.
    auto got = first["extract"].extracted;
    EXPECT_EQ(got["t/docs/text.txt"], "replaces a stored path");
    EXPECT_EQ(got["new.txt"], "appended");
    EXPECT_EQ(got["t/many/f7"], slurp(d / "t/many/f7"));
}

TEST(Threads, BadCountsAreRefused) {
    scratch_dir d;
    spit(d / "f", "x");
    struct {
        std::vector<std::string> args;
        std::optional<std::string> env;
        std::string err;
    } cases[] = {
        {{"-c", "f", "-T"}, {}, "ulvar: -T needs a number of threads\n"},
        {{"-c", "f", "--threads"}, {}, "ulvar: -T needs a number of threads\n"},
        {{"-c", "f", "-T", "x"}, {}, "ulvar: bad thread count 'x' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f", "--threads=-1"}, {}, "ulvar: bad thread count '-1' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f", "-T4097"}, {}, "ulvar: bad thread count '4097' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f", "--threads="}, {}, "ulvar: bad thread count '' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f"}, "2x", "ulvar: bad ULVAR_THREADS '2x' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f"}, "-1", "ulvar: bad ULVAR_THREADS '-1' (want 0..4096, 0 = all cores)\n"},
    };
    for (auto& c : cases) {
        ulvar_test::run_spec spec;
        spec.cwd = d.path;
        spec.args = c.args;
        if (c.env) spec.env.push_back({"ULVAR_THREADS", *c.env});
        run_result r = ulvar_test::run(spec);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(d / "f.ulvar")) << c.err;
    }
}
