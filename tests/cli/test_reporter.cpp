// SPDX-License-Identifier: BSD-2-Clause
// The command's reporter: the core's messages reach standard error as they
// always did, and running out of memory ends the run with status 2 through
// the command's fatal callback, since the core never ends the process.

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>

#include "cli/reporter.h"
#include "core/report.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "tests/fixtures/helpers.h"

namespace {

class CliReporter : public testing::Test {
protected:
    void SetUp() override {
        before_ = ulvar_set_reporter({});
        ulvar_set_progname("ulvar-test");
        cli_reporter_install();
    }
    void TearDown() override {
        ulvar_set_progname("ulvar");
        ulvar_set_reporter(before_);
    }
    ulvar_reporter before_;
};

}  // namespace

TEST_F(CliReporter, CoreMessagesGoToStandardErrorWhole) {
    ulvar_test::scratch_dir d{"ulvar-cli-reporter"};
    const std::string missing = (d / "none.ulvar").string();
    FILE* f = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_archive(missing.c_str(), &f, nullptr, nullptr), ULVAR_EXIT_IO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ulvar-test: cannot open " + missing + ": No such file or directory\n");
}

TEST_F(CliReporter, OutOfMemoryEndsTheRunWithStatusTwo) {
    EXPECT_EXIT(die_oom(), testing::ExitedWithCode(2), "^ulvar-test: out of memory\n$");
    // A failed operator new takes the same way.
    ulvar_install_new_handler();
    const std::new_handler h = std::get_new_handler();
    ASSERT_NE(h, nullptr);
    EXPECT_EXIT(h(), testing::ExitedWithCode(2), "^ulvar-test: out of memory\n$");
}
