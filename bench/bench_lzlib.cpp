// SPDX-License-Identifier: BSD-2-Clause
// How long lzlib alone takes to compress a set of files the way the archiver
// does: each file read whole into memory first (not timed), then compressed
// into one lzip member with the dictionary size and match length of the
// level, on one thread, by one encoder restarted for every file as the
// archiver's workers do.  bench/archive_bench.sh compares this with the
// time of `ulvar -c -T 1`, so the difference is everything the archiver
// does on top.  --fresh opens a new encoder for every file instead (what
// the archiver once did), to show what the restart saves.
//
// usage: bench_lzlib [--fresh] LEVEL PATH...   (directories are walked,
// links skipped)

// lzlib.h uses uint8_t without including its header.
#include <cstdint>

#include <lzlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const int dict_size[10] = {65535,   1 << 20,  3 << 19,  1 << 21,  3 << 20,
                           1 << 22, 1 << 23,  1 << 24,  3 << 23,  1 << 25};
const int match_len[10] = {16, 16, 20, 24, 32, 32, 32, 32, 32, 32};

// The encoder for the next member: the kept one restarted, or a new one.
LZ_Encoder* kept = nullptr;
LZ_Encoder* encoder_for(int level, bool fresh) {
    if (kept && !fresh && LZ_compress_restart_member(kept, INT64_MAX) == 0) return kept;
    LZ_compress_close(kept);
    kept = LZ_compress_open(dict_size[level], match_len[level], INT64_MAX);
    return kept;
}

// Compressed size of data, or -1.
long long compress(const std::vector<uint8_t>& data, int level, bool fresh) {
    LZ_Encoder* enc = encoder_for(level, fresh);
    if (!enc || LZ_compress_errno(enc) != LZ_ok) {
        LZ_compress_close(enc);
        kept = nullptr;
        return -1;
    }
    static uint8_t out[65536];
    long long total = 0;
    size_t pos = 0;
    while (!LZ_compress_finished(enc)) {
        if (pos < data.size()) {
            int room = LZ_compress_write_size(enc);
            if (room > 0) {
                int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(room), data.size() - pos));
                int w = LZ_compress_write(enc, data.data() + pos, n);
                if (w < 0) break;
                pos += static_cast<size_t>(w);
            }
            if (pos == data.size()) LZ_compress_finish(enc);
        } else if (data.empty()) {
            LZ_compress_finish(enc);
        }
        int r = LZ_compress_read(enc, out, sizeof out);
        if (r < 0) {
            total = -1;
            break;
        }
        total += r;
    }
    return total;
}

void gather(const std::filesystem::path& p, std::vector<std::filesystem::path>& files) {
    namespace fs = std::filesystem;
    if (fs::is_symlink(p)) return;
    if (fs::is_directory(p)) {
        for (auto& de : fs::recursive_directory_iterator(p))
            if (!de.is_symlink() && de.is_regular_file()) files.push_back(de.path());
    } else if (fs::is_regular_file(p)) {
        files.push_back(p);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* prog = argv[0];
    bool fresh = argc > 1 && std::string(argv[1]) == "--fresh";
    if (fresh) {
        argv++;
        argc--;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s [--fresh] LEVEL PATH...\n", prog);
        return 1;
    }
    int level = std::atoi(argv[1]);
    if (level < 1 || level > 9) {
        std::fprintf(stderr, "%s: level must be 1..9\n", argv[0]);
        return 1;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; i++) gather(argv[i], files);

    double seconds = 0, cpu = 0;
    unsigned long long in = 0, out = 0;
    for (auto& f : files) {
        std::ifstream s(f, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
        auto t0 = std::chrono::steady_clock::now();
        std::clock_t c0 = std::clock();
        long long n = compress(data, level, fresh);
        cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (n < 0) {
            std::fprintf(stderr, "%s: compressing %s failed\n", argv[0], f.c_str());
            return 2;
        }
        in += data.size();
        out += static_cast<unsigned long long>(n);
    }
    std::printf("files %zu in %llu out %llu seconds %.3f MB/s %.1f cpu %.3f\n", files.size(), in, out,
                seconds, seconds > 0 ? static_cast<double>(in) / 1e6 / seconds : 0.0, cpu);
    return 0;
}
