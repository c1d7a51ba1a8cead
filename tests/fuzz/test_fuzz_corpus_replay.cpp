// SPDX-License-Identifier: BSD-2-Clause
// Replays every stored fuzz input (seed corpora and the crash inputs kept in
// fuzz/regressions/) through the fuzz targets' bodies in the ordinary test
// build, so that a fixed crash stays fixed under g++ and the sanitizer CI
// build too.  The targets check their own properties and abort on a
// violation.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_archive_reader.cpp"
#include "fuzz/fuzz_bch.cpp"
#include "fuzz/fuzz_command.cpp"
#include "fuzz/fuzz_deep_repair.cpp"
#include "fuzz/fuzz_entry_decode.cpp"
#include "fuzz/fuzz_index.cpp"
#include "fuzz/fuzz_meta.cpp"
#include "fuzz/fuzz_oxta.cpp"
#include "fuzz/fuzz_rescue.cpp"
#include "fuzz/fuzz_rs_decode.cpp"
#include "fuzz/fuzz_solid.cpp"
#include "fuzz/fuzz_trailer.cpp"
#include "tests/fixtures/archive_fixture.h"

namespace {

using target_fn = int (*)(const uint8_t*, size_t);

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> slurp(const std::string& p) { return fixture::to_bytes(fixture::load(p)); }

// The modes report on stdout and stderr; keep the test log readable.
struct quiet {
    int saved_out, saved_err;
    quiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out = dup(1);
        saved_err = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~quiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
    }
};

struct replay_case {
    const char* name;
    target_fn fn;
};

class FuzzReplay : public testing::TestWithParam<replay_case> {};

TEST_P(FuzzReplay, StoredInputsPass) {
    const replay_case& c = GetParam();
    const std::string base = std::string(ULVAR_SOURCE_DIR) + "/fuzz/";
    const std::vector<std::string> seeds = files_in(base + "corpus/" + c.name);
    std::vector<std::string> all = seeds;
    for (const std::string& f : files_in(base + "regressions/" + c.name)) all.push_back(f);
    // every target has seeds; an empty list means the corpus went missing
    ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << c.name;
    for (const std::string& f : all) {
        SCOPED_TRACE(f);
        const std::vector<uint8_t> input = slurp(f);
        int r;
        {
            quiet q;
            r = c.fn(input.data(), input.size());
        }
        EXPECT_EQ(r, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FuzzReplay,
    testing::Values(replay_case{"archive_reader", fuzz_one_archive_reader},
                    replay_case{"bch", fuzz_one_bch}, replay_case{"command", fuzz_one_command},
                    replay_case{"deep_repair", fuzz_one_deep_repair},
                    replay_case{"entry_decode", fuzz_one_entry_decode},
                    replay_case{"index", fuzz_one_index}, replay_case{"meta", fuzz_one_meta},
                    replay_case{"oxta", fuzz_one_oxta}, replay_case{"rescue", fuzz_one_rescue},
                    replay_case{"rs_decode", fuzz_one_rs_decode},
                    replay_case{"solid", fuzz_one_solid},
                    replay_case{"trailer", fuzz_one_trailer}),
    [](const testing::TestParamInfo<replay_case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Every truncation of a small archive of each format, and every single-bit
// flip in its global header and first entry header, through all the modes:
// documented statuses only, nothing written outside the destinations, no
// sanitizer report.
TEST(FuzzReplay, TruncationsAndHeaderBitFlipsOfSmallArchives) {
    const std::string base = std::string(ULVAR_SOURCE_DIR) + "/fuzz/corpus/command/";
    struct {
        const char* name;
        size_t header_bytes;  // global header + first entry's fixed header
    } seeds[] = {{"file_t4.ulvar", 16 + 80}, {"rs_all_levels.oxta", 16 + 82}};
    for (const auto& s : seeds) {
        const std::vector<uint8_t> good = slurp(base + s.name);
        ASSERT_GT(good.size(), s.header_bytes) << s.name;
        quiet q;
        for (size_t len = 0; len < good.size(); len++)
            ASSERT_EQ(fuzz_one_command(good.data(), len), 0) << s.name << " cut at " << len;
        for (size_t bit = 0; bit < s.header_bytes * 8; bit++) {
            std::vector<uint8_t> b = good;
            b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            ASSERT_EQ(fuzz_one_command(b.data(), b.size()), 0) << s.name << " bit " << bit;
        }
    }
}

}  // namespace
