// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the deep repair and repair command tests: the fixture
// library's entries and archives of both formats under the names these tests
// use, scratch directories and running the built program with captured
// output.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "tests/child_process.h"
#include "tests/fixtures/legacy_fixture.h"

namespace repair_test {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

using fixture::dir_entry;
using fixture::entry_fixture;
using fixture::file_entry;
using fixture::legacy_entry;
using fixture::make_entry;
using fixture::make_legacy;
using fixture::write_oxta;
using fixture::write_ulvr;
using archive_entry = fixture::raw_entry;

inline bytes noise(size_t n, uint32_t seed) { return fixture::to_bytes(fixture::noise(n, seed)); }
inline bytes text(size_t n) { return fixture::to_bytes(fixture::text(n)); }


// ---------------------------------------------------------------------------
// Files and processes.

using ulvar_test::scratch_dir;

using ulvar_test::slurp;

using fixture::as_string;

inline mode_t mode_of(const fs::path& p) {
    struct stat sb;
    return lstat(p.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : mode_t(-1);
}

using ulvar_test::run_result;

// Runs the built program (as "ulvar") in cwd with the given arguments and
// umask; as_nobody drops root privileges so that permission bits bind.  A
// runaway search must not hang the suite.
inline run_result run_ulvar(const fs::path& cwd, const std::vector<std::string>& args,
                            bool as_nobody = false, mode_t umask_bits = 022) {
    ulvar_test::run_spec spec;
    spec.args = args;
    spec.cwd = cwd;
    spec.umask_bits = umask_bits;
    spec.cpu_seconds = 60;
    if (as_nobody) spec.user = {{65534, 65534}};
    return ulvar_test::run(spec);
}

inline std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

}  // namespace repair_test
