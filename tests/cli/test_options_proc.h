// SPDX-License-Identifier: BSD-2-Clause
// Runs a program as a child process with a chosen argv[0], working
// directory and environment changes, and collects its output and status.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/child_process.h"

namespace cli_test {

using proc_result = ulvar_test::run_result;
using ulvar_test::env_change;
using ulvar_test::slurp;

struct proc_spec {
    std::string exe = ULVAR_BINARY;
    std::optional<std::string> argv0;  // default: exe
    std::vector<std::string> args;
    std::vector<env_change> env;
    std::string cwd;  // empty: inherit
};

inline void spit(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ulvar_test::spit(path, text, mode);
}

// A fresh directory, removed by the destructor.
struct temp_dir {
    ulvar_test::scratch_dir dir{"ulvar-cli"};
    std::string path = dir.path.string();
};

inline proc_result run(const proc_spec& spec) {
    ulvar_test::run_spec r;
    r.exe = spec.exe;
    r.argv0 = spec.argv0 ? *spec.argv0 : spec.exe;
    r.args = spec.args;
    r.env = spec.env;
    r.cwd = spec.cwd;
    return ulvar_test::run(r);
}

inline proc_result run_ulvar(std::vector<std::string> args, std::vector<env_change> env = {}) {
    proc_spec spec;
    spec.args = std::move(args);
    spec.env = std::move(env);
    return run(spec);
}

}  // namespace cli_test
