// SPDX-License-Identifier: BSD-2-Clause
// Shared by the extract and view tests: running the built program, a scratch
// directory preset, and the fixture library's byte-by-byte archive builder, so
// that hostile archives can say anything.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/child_process.h"
#include "tests/fixtures/archive_fixture.h"

namespace xtest {

namespace fs = std::filesystem;

using ulvar_test::run_result;
using ulvar_test::slurp;
using ulvar_test::spit;

// How to start the program: working directory, standard input, and an
// optional user id to drop to (the tests run as root in CI, and some faults
// only show for an ordinary user).
struct run_opts {
    std::string cwd;
    std::string input;
    std::optional<uid_t> as_uid;
};

inline run_opts in_dir(const std::string& cwd) {
    run_opts o;
    o.cwd = cwd;
    return o;
}
inline run_opts with_input(const std::string& input) {
    run_opts o;
    o.input = input;
    return o;
}

inline run_result run_ulvar(const std::vector<std::string>& args, const run_opts& o = {}) {
    ulvar_test::run_spec spec;
    spec.args = args;
    spec.cwd = o.cwd;
    spec.input = o.input;
    if (o.as_uid) spec.user = {{*o.as_uid, static_cast<gid_t>(*o.as_uid)}};
    return ulvar_test::run(spec);
}

// A scratch directory others may enter (the tests drop to an ordinary user
// for some faults), removed with everything in it when the test ends.  Its
// paths are strings, as the program's arguments and messages are.
struct scratch : ulvar_test::scratch_dir {
    scratch() : ulvar_test::scratch_dir("ulvar-xtest", 0755) {}
    std::string operator/(const std::string& rel) const { return (path / rel).string(); }
};

inline unsigned mode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0xffffffffu;
    return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

using fixture::archive_bytes;
using fixture::coded_file;
using fixture::dir_entry;
using fixture::flip_bit;
using fixture::header_bytes;
using fixture::plain_file;
using fixture::raw_entry;
using fixture::ref_crc16;
using fixture::ref_crc32;
using fixture::sha_of;

}  // namespace xtest
