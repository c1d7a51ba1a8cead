// SPDX-License-Identifier: BSD-2-Clause
// The core's messages go to the reporter the command installs, whole and
// one call per message, and none of them to standard error; with no
// reporter installed they go to standard error.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/archive_reader.h"
#include "core/report.h"
#include "core/ulvar_lib.h"
#include "tests/fixtures/archive_fixture.h"
#include "tests/fixtures/helpers.h"

namespace fs = std::filesystem;

namespace {

struct collector {
    std::mutex lock;
    std::vector<std::string> messages;
};

void collect(void* ctx, const char* text) {
    auto* c = static_cast<collector*>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    c->messages.emplace_back(text);
}

class Reporter : public testing::Test {
protected:
    void SetUp() override {
        ulvar_set_progname("ulvar");
        ASSERT_FALSE(dir_.empty());
        before_ = ulvar_set_reporter({collect, &got_});
    }
    void TearDown() override { ulvar_set_reporter(before_); }
    std::string put(const std::string& name, const std::string& bytes) {
        const std::string p = dir_ + "/" + name;
        EXPECT_TRUE(fixture::save(p, bytes));
        return p;
    }

    ulvar_test::scratch_dir scratch_{"ulvar-core-report"};
    std::string dir_ = scratch_.path.string();
    collector got_;
    ulvar_reporter before_;
};

}  // namespace

TEST_F(Reporter, EveryKindOfCoreMessageReachesTheReporterAndNotStandardError) {
    const std::string missing = dir_ + "/none.ulvar";
    const std::string long_missing = dir_ + "/" + std::string(700, 'n');
    const std::string not_ulvar = put("text.ulvar", "plain text, no archive here");
    const std::string v4 = put("v4.ulvar", fixture::global_header(0, 4) + std::string(2, '\0'));
    const std::string cut = put("cut.ulvar", fixture::global_header(1, 5) + std::string(40, 'x'));
    arc_reader reader;
    reader.archive = "a.ulvar";
    struct {
        const char* what;
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {"missing archive",
         [&] {
             FILE* f = nullptr;
             EXPECT_EQ(open_archive(missing.c_str(), &f, nullptr, nullptr), ULVAR_EXIT_IO);
         },
         "ulvar: cannot open " + missing + ": No such file or directory\n"},
        {"a message longer than any fixed buffer",
         [&] {
             FILE* f = nullptr;
             EXPECT_EQ(open_archive(long_missing.c_str(), &f, nullptr, nullptr), ULVAR_EXIT_IO);
         },
         "ulvar: cannot open " + long_missing + ": File name too long\n"},
        {"not an archive",
         [&] {
             FILE* f = nullptr;
             EXPECT_EQ(open_archive(not_ulvar.c_str(), &f, nullptr, nullptr), ULVAR_EXIT_CORRUPT);
         },
         "ulvar: " + not_ulvar + " is not an ulvar archive (bad magic/version)\n"},
        {"version 4 refused by the scan",
         [&] {
             scan_list l{};
             EXPECT_EQ(scan_archive(v4.c_str(), nullptr, nullptr, nullptr, &l, nullptr), -1);
         },
         "ulvar: " + v4 + " is an ULVR v4 archive, which predates the CRC16 migration (v5); "
                          "re-create it with ulvar -c -- it cannot be read by this version\n"},
        {"truncated entry in the scan",
         [&] {
             scan_list l{};
             EXPECT_EQ(scan_archive(cut.c_str(), nullptr, nullptr, nullptr, &l, nullptr), -1);
         },
         "ulvar: " + cut + " is truncated or has a corrupt entry header\n"},
        {"reader event",
         [&] {
             arc_event ev;
             ev.kind = ARC_NO_END;
             arc_report(&reader, &ev);
         },
         "ulvar: a.ulvar: no end marker: the archive is truncated\n"},
        {"entry codec",
         [&] { crc_fail_report(0x1234, 0xabcd); },
         "ulvar: entry CRC16 mismatch (stored 1234, computed abcd): data corrupt\n"},
        {"temporary file",
         [&] {
             char* name = nullptr;
             EXPECT_EQ(temp_in_same_dir((missing + "/x").c_str(), &name), nullptr);
         },
         "ulvar: cannot create temp file " + missing + "/.ulvar-tmp-XXXXXX: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        got_.messages.clear();
        testing::internal::CaptureStderr();
        c.run();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(got_.messages, std::vector<std::string>{c.message}) << c.what;
    }

    // Without a reporter of the command's, the same message goes to
    // standard error.
    ulvar_set_reporter({});
    got_.messages.clear();
    testing::internal::CaptureStderr();
    cases[0].run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), cases[0].message);
    EXPECT_TRUE(got_.messages.empty());
}
