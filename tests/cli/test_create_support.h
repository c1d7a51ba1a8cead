// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the create and append tests: scratch directories, running
// the built program with captured output, and a small independent reader of
// the archive layout so the tests check bytes, not just our own reader.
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

namespace create_test {

namespace fs = std::filesystem;

// A scratch directory named for these tests.
struct scratch_dir : ulvar_test::scratch_dir {
    scratch_dir() : ulvar_test::scratch_dir("ulvar-create-test") {}
};

using ulvar_test::slurp;
using ulvar_test::spit;

// Deterministic bytes that no compressor can shrink.
inline std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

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

inline uint64_t le(const std::string& b, size_t off, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
    return v;
}

// One entry as it lies in the file.
struct raw_entry {
    std::string path;
    uint8_t level = 0, flags = 0;
    uint16_t poly_id = 0;
    uint64_t raw_size = 0, stored_size = 0, blob_size = 0;
    std::string sha256;
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint16_t crc16 = 0;
    uint64_t offset = 0;  // of the header in the file
    std::string stored;   // the stored data
};

struct raw_archive {
    bool ok = false;
    uint8_t version = 0;
    uint32_t count = 0;
    std::vector<raw_entry> entries;
};

// Reads the whole layout; ok only when the file is exactly header, entries
// and an end marker.
inline raw_archive parse_archive(const std::string& b) {
    raw_archive a;
    if (b.size() < 18 || b.compare(0, 4, "ULVR") != 0) return a;
    a.version = static_cast<uint8_t>(b[4]);
    a.count = static_cast<uint32_t>(le(b, 6, 4));
    size_t pos = 16;
    for (;;) {
        if (pos + 2 > b.size()) return a;
        uint64_t plen = le(b, pos, 2);
        if (plen == 0) {
            a.ok = pos + 2 == b.size();
            return a;
        }
        if (pos + 80 + plen > b.size()) return a;
        raw_entry e;
        e.offset = pos;
        e.level = static_cast<uint8_t>(b[pos + 2]);
        e.flags = static_cast<uint8_t>(b[pos + 4]);
        e.poly_id = static_cast<uint16_t>(static_cast<uint8_t>(b[pos + 5]) * 256 +
                                          static_cast<uint8_t>(b[pos + 3]));
        e.raw_size = le(b, pos + 6, 8);
        e.stored_size = le(b, pos + 14, 8);
        e.blob_size = le(b, pos + 22, 8);
        e.sha256 = b.substr(pos + 30, 32);
        e.mode = static_cast<uint32_t>(le(b, pos + 62, 4));
        e.mtime = static_cast<int64_t>(le(b, pos + 66, 8));
        e.crc16 = static_cast<uint16_t>(le(b, pos + 74, 2));
        e.path = b.substr(pos + 80, plen);
        if (pos + 80 + plen + e.stored_size > b.size()) return a;
        e.stored = b.substr(pos + 80 + plen, e.stored_size);
        pos += 80 + plen + e.stored_size;
        a.entries.push_back(std::move(e));
    }
}

inline std::vector<std::string> paths_of(const raw_archive& a) {
    std::vector<std::string> v;
    for (auto& e : a.entries) v.push_back(e.path);
    return v;
}

// Names of leftover temporary files in dir.
inline std::vector<std::string> temp_files_in(const fs::path& dir) {
    std::vector<std::string> v;
    for (auto& de : fs::directory_iterator(dir))
        if (de.path().filename().string().rfind(".ulvar-tmp-", 0) == 0)
            v.push_back(de.path().filename().string());
    return v;
}

}  // namespace create_test
