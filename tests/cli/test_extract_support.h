// SPDX-License-Identifier: BSD-2-Clause
// Shared by the extract and view tests: running the built program, scratch
// directories, and an archive builder that lays out headers byte by byte
// (its own CRC-32 and CRC-16), so that hostile archives can say anything.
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

#include "core/sha256.h"
#include "core/ulvar_lib.h"
#include "tests/child_process.h"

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

// A scratch directory, removed with everything in it (read-only
// directories included) when the test ends; others may enter it.
class scratch {
public:
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    ulvar_test::scratch_dir dir_{"ulvar-xtest", 0755};
    std::string path_ = dir_.path.string();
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

// Reference CRCs, bit by bit, independent of the table-driven ones.
inline uint32_t ref_crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

inline uint16_t ref_crc16(const uint8_t* p, size_t n) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= static_cast<uint16_t>(p[i] << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
    }
    return c;
}

inline void put_le(std::string& s, size_t off, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One entry as it will be laid out; every field can be set to a lie.
struct raw_entry {
    std::string path;
    uint8_t level = 0;
    uint8_t flags = 0;
    uint16_t poly_id = 0;
    uint64_t raw_size = 0;
    uint64_t stored_size = 0;
    uint64_t blob_size = 0;
    uint8_t sha256[32] = {};
    uint32_t mode = 0644;
    int64_t mtime = 1719748800;  // 2024-06-30 12:00:00 UTC
    uint16_t crc16 = 0xFFFF;
    std::string stored;
};

inline std::string sha_of(const std::string& data) {
    uint8_t d[32];
    ulvar_sha256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
    return std::string(reinterpret_cast<char*>(d), 32);
}

// A directory entry as the writer makes it.
inline raw_entry dir_entry(const std::string& path, uint32_t mode = 0755, uint8_t level = 6) {
    raw_entry e;
    e.path = path;
    e.flags = 0x02;
    e.level = level;
    e.mode = mode;
    std::memcpy(e.sha256, sha_of("").data(), 32);
    return e;
}

// A file stored at level 0 without error correction: the blob is the data.
inline raw_entry plain_file(const std::string& path, const std::string& data, uint32_t mode = 0644) {
    raw_entry e;
    e.path = path;
    e.mode = mode;
    e.raw_size = e.stored_size = e.blob_size = data.size();
    std::memcpy(e.sha256, sha_of(data).data(), 32);
    e.crc16 = ref_crc16(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    e.stored = data;
    return e;
}

// A file through the real entry codec (compression and BCH as asked).
inline raw_entry coded_file(const std::string& path, const std::string& data, int level, int t,
                            uint32_t mode = 0644) {
    raw_entry e;
    e.path = path;
    e.mode = mode;
    bch_request req{t, nullptr};
    uint8_t* stored = nullptr;
    uint64_t stored_len = 0, blob_len = 0;
    uint16_t poly_id = 0, crc = 0;
    int ecc = 0, level_used = 0;
    int rc = entry_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), level, &req,
                          &stored, &stored_len, &blob_len, &poly_id, &ecc, &level_used, e.sha256,
                          &crc);
    EXPECT_EQ(rc, 0) << "entry_encode failed for " << path;
    if (rc != 0) return e;
    e.level = static_cast<uint8_t>(level_used);
    e.flags = ecc ? 0x04 : 0;
    e.poly_id = poly_id;
    e.raw_size = data.size();
    e.stored_size = stored_len;
    e.blob_size = blob_len;
    e.crc16 = crc;
    e.stored.assign(reinterpret_cast<char*>(stored), stored_len);
    std::free(stored);
    return e;
}

inline std::string header_bytes(const raw_entry& e) {
    std::string h(80, '\0');
    put_le(h, 0, e.path.size(), 2);
    h[2] = static_cast<char>(e.level);
    h[3] = static_cast<char>(e.poly_id & 0xFF);
    h[4] = static_cast<char>(e.flags);
    h[5] = static_cast<char>(e.poly_id >> 8);
    put_le(h, 6, e.raw_size, 8);
    put_le(h, 14, e.stored_size, 8);
    put_le(h, 22, e.blob_size, 8);
    std::memcpy(&h[30], e.sha256, 32);
    put_le(h, 62, e.mode, 4);
    put_le(h, 66, static_cast<uint64_t>(e.mtime), 8);
    put_le(h, 74, e.crc16, 2);
    put_le(h, 76, ref_crc32(reinterpret_cast<const uint8_t*>(h.data()), 76), 4);
    return h + e.path;
}

inline std::string archive_bytes(const std::vector<raw_entry>& entries, int version = 5) {
    std::string a(16, '\0');
    std::memcpy(&a[0], "ULVR", 4);
    a[4] = static_cast<char>(version);
    put_le(a, 6, entries.size(), 4);
    for (const raw_entry& e : entries) a += header_bytes(e) + e.stored;
    a += std::string(2, '\0');
    return a;
}

inline std::string flip_bit(std::string s, size_t bit) {
    s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
    return s;
}

}  // namespace xtest
