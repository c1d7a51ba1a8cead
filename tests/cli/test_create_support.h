// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the create and append tests: scratch directories, running
// the built program with captured output, and the fixture library's
// independent reader of the archive layout, so the tests check bytes, not
// just our own reader.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/fixtures/archive_fixture.h"

namespace create_test {

namespace fs = std::filesystem;

using ulvar_test::scratch_dir;

using ulvar_test::slurp;
using ulvar_test::spit;

using fixture::noise;

using ulvar_test::run_result;

struct run_options {
    std::string input;              // fed to standard input
    long fsize_limit = -1;          // RLIMIT_FSIZE in bytes; SIGXFSZ is ignored so writes fail
    int umask_bits = 022;
    bool as_nobody = false;         // drop root privileges (for permission tests)
    long nofile_limit = -1;         // RLIMIT_NOFILE
};

inline run_options opts_input(const std::string& s) { run_options o; o.input = s; return o; }
inline run_options opts_fsize(long n) { run_options o; o.fsize_limit = n; return o; }
inline run_options opts_umask(int m) { run_options o; o.umask_bits = m; return o; }
inline run_options opts_nobody() { run_options o; o.as_nobody = true; return o; }
inline run_options opts_nofile(long n) { run_options o; o.nofile_limit = n; return o; }

inline uid_t nobody_uid() {
    passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}
inline gid_t nobody_gid() {
    passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_gid : 65534;
}

// Runs the built program in cwd with the given arguments.  Nothing here may
// run long: a broken refusal would walk a whole tree.
inline run_result run_ulvar(const fs::path& cwd, const std::vector<std::string>& args,
                            const run_options& opt = {}) {
    ulvar_test::run_spec spec;
    spec.args = args;
    spec.cwd = cwd;
    spec.input = opt.input;
    spec.umask_bits = static_cast<mode_t>(opt.umask_bits);
    spec.fsize_limit = opt.fsize_limit;
    spec.nofile_limit = opt.nofile_limit;
    spec.cpu_seconds = 20;
    if (opt.as_nobody) spec.user = {{nobody_uid(), nobody_gid()}};
    return ulvar_test::run(spec);
}

using fixture::paths_of;
using fixture::parse_archive;
using fixture::raw_archive;
using fixture::raw_entry;
using fixture::sha_of;

// Names of leftover temporary files in dir.
inline std::vector<std::string> temp_files_in(const fs::path& dir) {
    std::vector<std::string> v;
    for (auto& de : fs::directory_iterator(dir))
        if (de.path().filename().string().rfind(".ulvar-tmp-", 0) == 0)
            v.push_back(de.path().filename().string());
    return v;
}

}  // namespace create_test
