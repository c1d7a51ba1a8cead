// SPDX-License-Identifier: BSD-2-Clause
// Shared scaffolding for the fuzz targets.
//
// Each target is written once as FUZZ_TARGET(name) { ... } and is compiled
// two ways: as a libFuzzer program (ULVAR_LIBFUZZER defined, clang with
// -fsanitize=fuzzer) and, through tests/fuzz/test_fuzz_corpus_replay.cpp, into
// the ordinary test suite, where every stored corpus and regression input is
// replayed under the regular (and sanitizer) builds.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/archive_open.h"

#ifdef ULVAR_LIBFUZZER
#define FUZZ_TARGET(name)                                                          \
    static int fuzz_one_##name(const uint8_t* data, size_t size);                  \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {      \
        return fuzz_one_##name(data, size);                                        \
    }                                                                              \
    static int fuzz_one_##name(const uint8_t* data, size_t size)
#else
#define FUZZ_TARGET(name) int fuzz_one_##name(const uint8_t* data, size_t size)
#endif

// A property the target checks itself: a violation is a finding, so it
// aborts like a sanitizer report would.
#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond,         \
                         __FILE__, __LINE__);                                      \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace fuzz {

// Names directly inside dir other than "." and "..", newline-separated;
// "<unreadable>" when dir cannot be opened.
inline std::string dir_names(const std::string& dir) {
    std::string names;
    DIR* d = opendir(dir.c_str());
    if (!d) return "<unreadable>";
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names += n + "\n";
    }
    closedir(d);
    return names;
}

// Reads little pieces off the front of the input; past the end it yields
// zeros, so every input is usable.
struct reader {
    const uint8_t* p;
    size_t left;
    uint8_t u8() {
        if (!left) return 0;
        left--;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
};

// A file in a private temporary directory holding the given bytes; removed
// (with the directory and anything a mode wrote there) on destruction.
struct temp_dir {
    std::string dir;
    temp_dir() {
        char tmpl[] = "/tmp/ulvar-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
    }
    ~temp_dir() {
        // A mode may have given a directory its stored permissions (even
        // 0000): open everything up first (pre-order), then remove
        // depth-first without following links.
        nftw(dir.c_str(), open_up, 16, FTW_PHYS);
        nftw(dir.c_str(), remove_one, 16, FTW_PHYS | FTW_DEPTH);
    }
    static int open_up(const char* path, const struct stat*, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
        return 0;
    }
    static int remove_one(const char* path, const struct stat*, int, struct FTW*) {
        remove(path);
        return 0;
    }
    std::string write(const char* name, const uint8_t* data, size_t size) const {
        const std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
        return path;
    }
};

// What any scan of an input of size bytes must give: on success entries
// that tile the file from the 16-byte header up to the end marker, which
// lies inside the file (bytes may follow it: a trailer, or what an
// interrupted append left); on refusal an empty list.
inline void check_scan(int r, uint64_t end, uint64_t marker, const scan_list& list, size_t size) {
    if (r == 0) {
        FUZZ_CHECK(end == size && marker >= 16 && marker + 2 <= size);
        uint64_t at = 16;
        for (size_t i = 0; i < list.count; i++) {
            FUZZ_CHECK(list.items[i].offset == at);
            at += list.items[i].size;
        }
        FUZZ_CHECK(at == marker);
    } else {
        FUZZ_CHECK(list.count == 0 && list.items == nullptr);
    }
}

}  // namespace fuzz
