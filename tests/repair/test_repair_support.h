// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the deep repair and repair command tests: entries built
// straight from the codec layers, bit damage at chosen block positions,
// archive writers for both formats, scratch directories and running the
// built program with captured output.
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
#include "core/sha256.h"
#include "core/ulvar_lib.h"
#include "repair/oxta_lib.h"
#include "repair/rs.h"
#include "tests/child_process.h"

namespace repair_test {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Deterministic bytes that no compressor can shrink.
inline bytes noise(size_t n, uint32_t seed) {
    bytes v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = uint8_t(x >> 24);
    }
    return v;
}

// Text that compresses well, so the blob is an lzip stream.
inline bytes text(size_t n) {
    static const char words[] = "the archive keeps its blocks safe from bit rot ";
    bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(words[(i * 7 + i / 13) % (sizeof words - 1)]);
    return v;
}

// One entry as the repair engine sees it, built from the codec layers
// directly: blob (raw or lzip), CRC-16, SHA-256, BCH codeword.
struct entry_fixture {
    bytes raw, blob, stored;
    int level = 0;
    const bch_poly* poly = nullptr;
    uint16_t crc16 = 0;
    uint8_t sha256[32] = {};

    uint64_t k() const { return bch_max_data(poly); }
    uint64_t P() const { return bch_block_stored_len(0, poly); }
    uint64_t blocks() const { return blob.empty() ? 1 : (blob.size() + k() - 1) / k(); }
    uint64_t block_data_len(uint64_t b) const {
        return std::min<uint64_t>(k(), blob.size() - b * k());
    }
    // Bits of block b: N = 8d + r.
    uint64_t block_bits(uint64_t b) const { return 8 * block_data_len(b) + poly->parity_bits; }
    uint64_t block_offset(uint64_t b) const { return b * (k() + P()); }
    const uint8_t* block(uint64_t b) const { return stored.data() + block_offset(b); }
    uint64_t block_len(uint64_t b) const { return block_data_len(b) + P(); }

    // Flips bit position l of block b (position 0 = MSB of its first byte).
    void flip(uint64_t b, uint64_t l) {
        stored[size_t(block_offset(b) + l / 8)] ^= uint8_t(0x80 >> (l % 8));
    }
    // Flips `count` bits of block b spread over its data and parity.
    std::vector<uint64_t> damage(uint64_t b, int count, uint64_t salt = 0) {
        std::vector<uint64_t> pos;
        const uint64_t N = block_bits(b);
        for (int i = 0; i < count; ++i) {
            const uint64_t l =
                (uint64_t(i) * N / uint64_t(count) + 3 + salt * (2 * uint64_t(i) + 5)) % N;
            flip(b, l);
            pos.push_back(l);
        }
        return pos;
    }
    // As damage, but moves the pattern until the standard decoder fails on
    // the block (dense codes often land on some other codeword).  Empty when
    // no such pattern was found.
    std::vector<uint64_t> damage_beyond(uint64_t b, int count) {
        for (uint64_t salt = 0; salt < 100; ++salt) {
            const auto pos = damage(b, count, salt);
            if (!block_decodes(b)) return pos;
            for (uint64_t l : pos) flip(b, l);
        }
        return {};
    }
    bool block_decodes(uint64_t b) const {
        bytes out(size_t(block_data_len(b)) + 1);
        return bch_decode_block(block(b), block_len(b), block_data_len(b), poly, out.data(),
                                nullptr) == 0;
    }
};

// poly_id 0 leaves the entry unprotected; level 0 stores the raw data.
inline entry_fixture make_entry(const bytes& raw, int poly_id, int level = 0) {
    entry_fixture e;
    e.raw = raw;
    e.level = level;
    if (level != 0) {
        uint8_t* out = nullptr;
        uint64_t n = 0;
        if (lz_compress_mem(raw.data(), raw.size(), level, &out, &n) == 0) {
            e.blob.assign(out, out + n);
            std::free(out);
        }
    } else {
        e.blob = raw;
    }
    e.crc16 = crc16_of(e.blob.data(), e.blob.size());
    ulvar_sha256(raw.data(), raw.size(), e.sha256);
    if (poly_id) {
        e.poly = bch_poly_by_id(unsigned(poly_id));
        e.stored.resize(size_t(bch_encoded_len(e.blob.size(), e.poly)));
        bch_encode(e.blob.data(), e.blob.size(), e.poly, e.stored.data());
    } else {
        e.stored = e.blob;
    }
    return e;
}

// ---------------------------------------------------------------------------
// Archives.

struct archive_entry {
    std::string path;
    entry_fixture e;  // ignored for directories
    bool dir = false;
    uint32_t mode = 0644;
    int64_t raw_size_delta = 0;  // lie about raw_size by this much
};

inline archive_entry file_entry(std::string path, entry_fixture e, uint32_t mode = 0644) {
    archive_entry a;
    a.path = std::move(path);
    a.e = std::move(e);
    a.mode = mode;
    return a;
}

inline archive_entry dir_entry(std::string path, uint32_t mode) {
    archive_entry a;
    a.path = std::move(path);
    a.dir = true;
    a.mode = mode;
    return a;
}

inline bool write_ulvr(const fs::path& p, const std::vector<archive_entry>& entries) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return false;
    write_global_header(f, uint32_t(entries.size()), 5);
    bool ok = true;
    for (const auto& a : entries) {
        entry_header h{};
        h.path = const_cast<char*>(a.path.c_str());
        h.mode = a.mode;
        h.mtime = 1700000000;
        if (a.dir) {
            h.level = 6;
            h.flags = ENTRY_FLAG_DIR;
            h.crc16 = 0xFFFF;
            ulvar_sha256(nullptr, 0, h.sha256);
            ok = ok && write_entry_header(f, &h) == 0;
            continue;
        }
        h.level = uint8_t(a.e.level);
        if (a.e.poly) {
            h.flags = ENTRY_FLAG_ECC;
            h.poly_id_lo = uint8_t(a.e.poly->id & 0xFF);
            h.poly_id_hi = uint8_t(a.e.poly->id >> 8);
        }
        h.raw_size = uint64_t(int64_t(a.e.raw.size()) + a.raw_size_delta);
        h.stored_size = a.e.stored.size();
        h.blob_size = a.e.blob.size();
        std::memcpy(h.sha256, a.e.sha256, 32);
        h.crc16 = a.e.crc16;
        ok = ok && write_entry_header(f, &h) == 0;
        ok = ok && std::fwrite(a.e.stored.data(), 1, a.e.stored.size(), f) == a.e.stored.size();
    }
    const uint8_t end[2] = {0, 0};
    ok = ok && std::fwrite(end, 1, 2, f) == 2;
    return std::fclose(f) == 0 && ok;
}

// A legacy file entry: the BCH codeword (or blob) wrapped in Reed-Solomon.
struct legacy_entry {
    std::string path;
    entry_fixture e;
    int rs_level = 0;
    bytes stored;  // the Reed-Solomon layer over e.stored
};

inline legacy_entry make_legacy(std::string path, entry_fixture e, int rs_level) {
    legacy_entry l;
    l.path = std::move(path);
    l.rs_level = rs_level;
    const int n = rs_parity_for_level(rs_level);
    l.stored.resize(size_t(rs_encoded_len(e.stored.size(), n)));
    rs_encode(e.stored.data(), e.stored.size(), n, l.stored.data());
    l.e = std::move(e);
    return l;
}

inline bool write_oxta(const fs::path& p, const std::vector<legacy_entry>& entries) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return false;
    oxta_write_global_header(f, uint32_t(entries.size()), 1);
    bool ok = true;
    for (const auto& l : entries) {
        oxta_entry_header h{};
        h.path = const_cast<char*>(l.path.c_str());
        h.level = uint8_t(l.e.level);
        h.rs_level = uint8_t(l.rs_level);
        h.flags = l.e.poly ? OXTA_FLAG_ECC : 0;
        h.raw_size = l.e.raw.size();
        h.stored_size = l.stored.size();
        h.blob_size = l.e.blob.size();
        std::memcpy(h.sha256, l.e.sha256, 32);
        h.mode = 0644;
        h.mtime = 1700000000;
        h.poly_id = l.e.poly ? l.e.poly->id : 0;
        h.crc16 = l.e.crc16;
        ok = ok && oxta_write_entry_header(f, &h) == 0;
        ok = ok && std::fwrite(l.stored.data(), 1, l.stored.size(), f) == l.stored.size();
    }
    const uint8_t end[2] = {0, 0};
    ok = ok && std::fwrite(end, 1, 2, f) == 2;
    return std::fclose(f) == 0 && ok;
}

// ---------------------------------------------------------------------------
// Files and processes.

struct scratch_dir : ulvar_test::scratch_dir {
    scratch_dir() : ulvar_test::scratch_dir("ulvar-repair-test") {}
};

using ulvar_test::slurp;

inline std::string as_string(const bytes& b) { return std::string(b.begin(), b.end()); }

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
