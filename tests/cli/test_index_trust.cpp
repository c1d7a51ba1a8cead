// SPDX-License-Identifier: BSD-2-Clause
// An index that lies, in a trailer whose every checksum and code holds:
// the archive proper (the entries as their own headers give them) wins in
// every reading mode, and the lie is told.  A hostile index cannot make the
// readers allocate what the file does not hold.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/cli/test_create_support.h"
#include "tests/fixtures/index_craft.h"

namespace {

using namespace create_test;
using ulvar_test::tree_of;
using ulvar_test::without_times;

struct mode_case {
    const char* name;
    std::vector<std::string> args;  // before the archive; -d and -r get "out" after it
};

const mode_case kModes[] = {
    {"test", {"-t", "--strict"}}, {"list", {"-l"}},      {"json", {"-l", "--json"}},
    {"info", {"-i"}},             {"tree", {"-tr"}},     {"extract", {"-d", "-y"}},
    {"repair", {"-r"}},
};

struct outcome {
    run_result r;
    std::map<std::string, std::string> tree;
};

// One mode on dir/y.ulvar, with a memory limit the readers must live in.
outcome run_mode(const fs::path& dir, const mode_case& m) {
    std::error_code ec;
    fs::remove_all(dir / "out", ec);
    ulvar_test::run_spec spec;
    spec.args = m.args;
    spec.args.push_back("y.ulvar");
    const std::string first = m.args[0];
    if (first == "-d" || first == "-r") spec.args.push_back("out");
    spec.cwd = dir;
    spec.cpu_seconds = 20;
    spec.address_space = 512l << 20;
    outcome o{ulvar_test::run(spec), tree_of(dir / "out")};
    if (first == "-r") o.r.out = without_times(o.r.out);
    return o;
}

// Each lie against the same archive without its trailer: every mode prints
// and writes exactly what it does for the archive proper, says once what
// the index gets wrong, and ends with status 3.  The path bomb is refused
// as a damaged index (the plain archive's status stands for the views; -t
// and -d tell the paths they could not check and end with 3), within the
// memory limit.
class IndexTrust : public ::testing::TestWithParam<const char*> {};

TEST_P(IndexTrust, TheArchiveProperWinsInEveryMode) {
    const std::vector<index_craft::crafted> cases = index_craft::cases();
    ASSERT_EQ(cases.size(), 6u);
    const index_craft::crafted* found = nullptr;
    for (const auto& c : cases)
        if (c.name == GetParam()) found = &c;
    ASSERT_NE(found, nullptr);
    const index_craft::crafted& c = *found;
    scratch_dir d;
    fs::create_directories(d.path / "plain");
    fs::create_directories(d.path / "lying");
    spit(d.path / "plain" / "y.ulvar", c.plain);
    spit(d.path / "lying" / "y.ulvar", c.bytes);
    const std::string told =
        c.reason.empty()
            ? "ulvar: y.ulvar: warning: damaged trailer (the index header is inconsistent); read as a plain archive\n"
            : "ulvar: y.ulvar: the index disagrees with the archive (" + c.reason +
                  "); read by its headers\n";
    for (const mode_case& m : kModes) {
        SCOPED_TRACE(m.name);
        const outcome want = run_mode(d.path / "plain", m);
        const outcome got = run_mode(d.path / "lying", m);
        EXPECT_EQ(got.r.out, want.r.out);
        // --strict also tells the index as a damaged layer, and fails for it.
        const bool strict = m.args.back() == std::string("--strict");
        const std::string strict_told =
            strict ? "ulvar: y.ulvar: a layer that protects the entries is damaged or missing (--strict)\n" : "";
        // -t and -d vouch for no path that an unusable index would have
        // checked: they say so and fail (the views only show the names).
        const bool vouches = m.args[0] == std::string("-t") || m.args[0] == std::string("-d");
        const std::string paths_told =
            c.reason.empty() && vouches
                ? "ulvar: y.ulvar: the paths of 4 entries could not be checked (the index is unusable)\n"
                : "";
        EXPECT_EQ(got.r.err, told + want.r.err + paths_told + strict_told);
        EXPECT_EQ(got.r.status,
                  c.reason.empty() && !strict && !vouches ? want.r.status : std::max(3, want.r.status));
        EXPECT_EQ(got.tree, want.tree);
    }
    // The sample is what it claims: sm/cover.txt holds sm/evil.txt's entry,
    // which no plain reader extracts.
    if (c.name == "overlap") {
        const outcome x = run_mode(d.path / "plain", kModes[5]);
        EXPECT_EQ(x.r.status, 0) << x.r.err;
        EXPECT_EQ(x.tree.count("sm/evil.txt"), 0u);
        EXPECT_EQ(x.tree.count("sm/cover.txt"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Lies, IndexTrust,
                         ::testing::Values("gap", "no_records", "overlap", "other_path", "count",
                                           "path_bomb"),
                         [](const auto& info) { return std::string(info.param); });

// An index that agrees with its archive is used as before: no message, and
// a header destroyed on disk is still restored from it.
TEST(IndexTrusted, AnHonestIndexOfTheSampleIsUsed) {
    const std::string plain = fixture::archive_bytes(index_craft::sample_entries());
    const std::string honest = index_craft::with_index(plain, index_craft::collect(plain));
    const auto entries = fixture::parse_archive(plain).entries;
    ASSERT_EQ(entries.size(), 4u);
    scratch_dir d;
    spit(d.path / "y.ulvar", honest);
    const outcome t = run_mode(d.path, kModes[0]);
    EXPECT_EQ(t.r.status, 0) << t.r.err;
    EXPECT_EQ(t.r.err, "");
    std::string broken = honest;
    for (size_t i = 0; i < 80; i++) broken[entries[1].offset + i] = char(0xA5 ^ i);
    spit(d.path / "y.ulvar", broken);
    const outcome x = run_mode(d.path, kModes[5]);
    EXPECT_EQ(x.r.status, 3);
    EXPECT_EQ(x.r.err, "ulvar: y.ulvar: entry 2 (sm/b.txt) at offset " +
                           std::to_string(entries[1].offset) +
                           ": damaged header or path, restored from the index\n");
    EXPECT_EQ(x.tree.at("sm/b.txt"), "bravo\n");
}

// Append builds its new index from the headers: it takes nothing from a
// lying one, and says that it rebuilds it.
TEST(IndexTrusted, AppendRebuildsALyingIndexFromTheHeaders) {
    const auto cases = index_craft::cases();
    ASSERT_EQ(cases.size(), 6u);
    scratch_dir d;
    spit(d.path / "extra.txt", "one more\n");
    for (const auto& c : cases) {
        if (c.name == "count") continue;  // a damaged header: append refuses, as before
        SCOPED_TRACE(c.name);
        spit(d.path / "y.ulvar", c.bytes);
        ulvar_test::run_spec spec;
        spec.args = {"-a", "y.ulvar", "extra.txt"};
        spec.cwd = d.path;
        spec.cpu_seconds = 20;
        spec.address_space = 512l << 20;
        const run_result a = ulvar_test::run(spec);
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_NE(a.err.find("warning: damaged trailer ("), std::string::npos) << a.err;
        EXPECT_NE(a.err.find("); it is rebuilt"), std::string::npos) << a.err;
        const outcome t = run_mode(d.path, kModes[1]);
        EXPECT_EQ(t.r.status, 0) << t.r.err;
        EXPECT_EQ(t.r.err, "");
        for (const char* p : {"sm/a.txt", "sm/b.txt", "sm/cover.txt", "sm/d.txt", "extra.txt"})
            EXPECT_NE(t.r.out.find(p), std::string::npos) << p << t.r.out;
        EXPECT_EQ(t.r.out.find("sm/evil.txt"), std::string::npos) << t.r.out;
        EXPECT_EQ(t.r.out.find("sm/q.bin"), std::string::npos) << t.r.out;
    }
}

}  // namespace
