// SPDX-License-Identifier: BSD-2-Clause
// Every fast path held against its reference over the whole program: the
// archive written, the files extracted and the files a deep repair brings
// back are the same bytes with the SHA extensions, the BCH register's
// carry-less fold and AVX2 step, the CRC-16 fold, the Chase trials'
// carry-less multiply and their 512-bit splitting step allowed, and with
// every one of them switched off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_chase.h"
#include "cli/create.h"
#include "cli/extract.h"
#include "cli/ulvar.h"
#include "core/sha256.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "repair/repair_cmd.h"
#include "tests/child_process.h"
#include "tests/fixtures/archive_fixture.h"

namespace {

namespace fs = std::filesystem;

// While alive, every fast path is either allowed (the default) or forced to
// its reference; the defaults come back afterwards.
class fast_paths {
public:
    explicit fast_paths(bool allowed) {
        ulvar_sha256_select(allowed ? ULVAR_SHA256_AUTO : ULVAR_SHA256_PORTABLE);
        bch_set_fold(allowed);
        bch_set_vector_register(allowed);
        crc16_set_fold(allowed);
        chase_ = bch_chase_set_clmul(allowed);
        wide_ = bch_chase_set_wide(allowed);
        // Forced off, none of them may run in any field or code; the test
        // of each module checks that each one runs where the CPU has it.
        if (!allowed) {
            EXPECT_EQ(crc16_fold_active(), 0);
            for (const bch_poly& p : bch_polys) {
                EXPECT_EQ(bch_fold_active(&p), 0) << "code " << p.id;
                EXPECT_EQ(bch_vector_register_active(&p), 0) << "code " << p.id;
            }
            for (int m = 7; m <= 22; m++) {
                EXPECT_EQ(bch_chase_clmul_active(m), 0) << "m " << m;
                EXPECT_EQ(bch_chase_wide_active(m), 0) << "m " << m;
            }
        }
    }
    ~fast_paths() {
        ulvar_sha256_select(ULVAR_SHA256_AUTO);
        bch_set_fold(1);
        bch_set_vector_register(1);
        crc16_set_fold(1);
        bch_chase_set_clmul(chase_);
        bch_chase_set_wide(wide_);
    }
    fast_paths(const fast_paths&) = delete;
    fast_paths& operator=(const fast_paths&) = delete;

private:
    int chase_ = 1;
    int wide_ = 1;
};

using ulvar_test::tree_of;

// Runs a mode in-process with its output kept out of the test log; the
// status it returned.
template <class F>
int quietly(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = f();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return status;
}

class ReferencePaths : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(chdir(dir_.path.c_str()), 0);
        // Long enough for every fold (CRC-16 from 64 bytes, the BCH register
        // from a few KiB), incompressible and compressible, and the streamed
        // path of big stored files.
        ulvar_test::spit(dir_ / "in/noise.bin", fixture::noise(600000, 1));
        ulvar_test::spit(dir_ / "in/text.txt", fixture::text(300000));
        ulvar_test::spit(dir_ / "in/sub/small", "seventy-one bytes, just past the CRC-16 fold's shortest input length.\n");
        ulvar_test::spit(dir_ / "in/sub/empty", "");
    }
    void TearDown() override { EXPECT_EQ(chdir(cwd_), 0); }

    ulvar_test::scratch_dir dir_{"ulvar-reference-test"};
    char cwd_[4096] = {};
};

TEST_F(ReferencePaths, ArchiveExtractionAndRepairAreTheSameBytesBothWays) {
    struct config {
        const char* name;
        int level;
        int t;
    } configs[] = {{"packed", 6, 4}, {"stored", 0, 16}, {"strongest", 6, 32}};
    for (const config& c : configs) {
        SCOPED_TRACE(c.name);
        std::string archive[2];
        std::map<std::string, std::string> extracted[2];
        for (int fast : {1, 0}) {
            fast_paths paths(fast != 0);
            const std::string arc = std::string(c.name) + (fast ? "-fast" : "-ref") + ".ulvar";
            const char* inputs[] = {"in"};
            const bch_request req{c.t, nullptr};
            ASSERT_EQ(quietly([&] { return cmd_create(inputs, 1, arc.c_str(), c.level, &req, OVERWRITE_FORCE); }), 0)
                << "fast " << fast;
            archive[fast] = ulvar_test::slurp(dir_ / arc);
            const std::string out = std::string("out-") + arc;
            ASSERT_EQ(quietly([&] {
                          return cmd_extract(arc.c_str(), out.c_str(), OVERWRITE_FORCE, 1, nullptr, 0, nullptr);
                      }),
                      0)
                << "fast " << fast;
            extracted[fast] = tree_of(dir_ / out);
        }
        ASSERT_FALSE(archive[1].empty());
        EXPECT_TRUE(archive[0] == archive[1]) << "archives differ";
        EXPECT_EQ(extracted[0].size(), 6u);  // four files and their two directories
        EXPECT_TRUE(extracted[0] == extracted[1]) << "extracted trees differ";
        EXPECT_TRUE(extracted[1]["in/noise.bin"] == fixture::noise(600000, 1));
    }

    // Blocks with more flipped bits than the code corrects, so that the
    // repair has to search (Chase-1, Chase-2 and the two-block level) to
    // bring them back.
    std::vector<fixture::entry_fixture> damaged;
    for (uint32_t seed : {11, 12, 13}) damaged.push_back(fixture::make_entry(fixture::to_bytes(fixture::noise(129, seed)), 11));
    const int t = damaged[0].poly->t;
    damaged[0].damage(1, t + 1);
    damaged[1].damage(1, t + 2);
    damaged[2].damage(0, t + 1);
    damaged[2].damage(1, t + 1);
    ASSERT_FALSE(damaged[0].block_decodes(1));
    ASSERT_FALSE(damaged[1].block_decodes(1));
    ASSERT_TRUE(fixture::write_ulvr(dir_ / "damaged.ulvar", {fixture::file_entry("l1", damaged[0]),
                                                             fixture::file_entry("l2", damaged[1]),
                                                             fixture::file_entry("l3", damaged[2])}));
    std::map<std::string, std::string> repaired[2];
    int status[2] = {-1, -1};
    for (int fast : {1, 0}) {
        fast_paths paths(fast != 0);
        const std::string out = fast ? "repaired-fast" : "repaired-ref";
        status[fast] = quietly([&] { return repair_archive("ulvar", "damaged.ulvar", out.c_str(), 3, nullptr, 0, 60); });
        repaired[fast] = tree_of(dir_ / out);
    }
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(status[0], status[1]);
    EXPECT_TRUE(repaired[0] == repaired[1]) << "repairs differ";
    EXPECT_EQ(repaired[1].size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(repaired[1]["l" + std::to_string(i + 1)] == fixture::as_string(damaged[size_t(i)].raw))
            << "l" << i + 1 << " not recovered";
}

}  // namespace
