// SPDX-License-Identifier: BSD-2-Clause
// -d and -r of sparse files: a recorded hole is never written, so that the disk
// holds only the data while the file is written (seen at the seam
// ULVAR_TEST_PAUSE=written, when every byte is in and the file is not yet
// named); the result has the source's bytes and about its blocks; a map
// that puts data in a hole loses none of it and is told.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_extract_support.h"
#include "test_metadata_support.h"
#include "core/entry_meta.h"
#include "core/trailer.h"

namespace {

using namespace xtest;


// The most 512-byte blocks held by a regular file that pid has open below
// dest (the file being written, with or without a name); *seen lists them.
long long blocks_of_open_files(const std::string& pid, const std::string& dest, std::string* seen) {
    long long most = -1;
    const std::string dir = "/proc/" + pid + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    while (const dirent* e = ::readdir(d)) {
        struct stat st;
        char target[4096];
        const std::string fd = dir + "/" + e->d_name;
        const ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
        if (e->d_name[0] == '.' || n <= 0 || ::stat(fd.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string name(target, size_t(n));
        if (name.compare(0, dest.size() + 1, dest + "/") != 0) continue;
        *seen += name + ": " + std::to_string(st.st_blocks) + " blocks\n";
        most = std::max<long long>(most, st.st_blocks);
    }
    ::closedir(d);
    return most;
}

// Runs -d (or -r) of archive into dest below d, or with how "pipe" -d
// of it read from a pipe, paused at the seam where the first file has every
// byte in and no name yet: *peak gets the most blocks a file being written
// below dest held then (blocks_of_open_files), *paused whether the run got
// there.
run_result run_at_written(const std::string& how, const std::string& archive, const scratch& d,
                          const std::string& dest, long long* peak, std::string* seen, bool* paused) {
    const std::string pause = d / "pause";
    *peak = -2;
    *paused = false;
    std::thread watcher([&] {
        for (int i = 0; i < 4000 && !*paused; ++i) {
            std::string pid = slurp(pause);
            if (!pid.empty() && pid.back() == '\n') {
                pid.pop_back();
                *peak = blocks_of_open_files(pid, fs::canonical(d.path).string() + "/" + dest, seen);
                *paused = true;
                ::unlink(pause.c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ulvar_test::run_spec spec;
    spec.args = {how, archive, dest};
    spec.cwd = d.path.string();
    spec.env = {{"ULVAR_TEST_PAUSE", "written:" + pause}};
    if (how == "pipe") {
        const ulvar_test::run_spec shell =
            ulvar_test::shell_spec("cat " + archive + " | \"$U\" -d - " + dest, spec.cwd);
        spec.exe = shell.exe;
        spec.argv0 = shell.argv0;
        spec.args = shell.args;
        spec.env.insert(spec.env.end(), shell.env.begin(), shell.env.end());
    }
    spec.timeout_seconds = 30;
    const run_result x = ulvar_test::run(spec);
    watcher.join();
    return x;
}

struct layout {
    const char* name;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> data;  // runs written with bytes other than zero
    // The map the archive is given instead of the one -c found: runs kept
    // (by index into data); empty: the map as found.
    std::vector<size_t> recorded;
};

TEST(MetadataHoles, SparseFilesAreWrittenWithoutTheirHoles) {
    const std::vector<layout> cases = {
        {"hole-first", 8u << 20, {{6u << 20, 64u << 10}}, {}},
        {"hole-last", 8u << 20, {{0, 64u << 10}}, {}},
        {"odd-offsets", (7u << 20) + 3, {{(1u << 20) + 123, 5000}, {(5u << 20) + 4095, 777}}, {}},
        {"both-ends", 6u << 20, {{0, 4096}, {(3u << 20) + 1, 100}, {(6u << 20) - 10, 10}}, {}},
        {"data-in-a-recorded-hole", 4u << 20, {{0, 64u << 10}, {2u << 20, 64u << 10}}, {0}},
    };
    for (const layout& c : cases) {
        SCOPED_TRACE(c.name);
        scratch d;
        const std::string src = d / "sp.img";
        {
            const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0);
            uint32_t x = 12345;
            for (const auto& [off, len] : c.data) {
                std::string bytes(len, '\0');
                for (char& ch : bytes) x = x * 1103515245u + 12345u, ch = char((x >> 16) | 1);
                ASSERT_EQ(::pwrite(fd, bytes.data(), len, off_t(off)), ssize_t(len));
            }
            ::close(fd);
        }
        struct stat src_st;
        ASSERT_EQ(::stat(src.c_str(), &src_st), 0);
        run_result cr = run_ulvar({"-c", "sp.img", "x.ulvar"}, in_dir(d.path.string()));
        ASSERT_EQ(cr.status, 0) << cr.err;
        const bool hostile = !c.recorded.empty();
        if (hostile) {
            archive_meta meta;
            const int fd = ::open((d / "x.ulvar").c_str(), O_RDONLY);
            struct stat st;
            ASSERT_EQ(::fstat(fd, &st), 0);
            int corrected = 0;
            std::string why;
            ASSERT_EQ(meta_load(fd, uint64_t(st.st_size), &meta, &corrected, &why), 1) << why;
            ::close(fd);
            ASSERT_EQ(meta.records.size(), 1u);
            ASSERT_TRUE(meta.records[0].sparse);
            meta.records[0].extents.clear();
            for (size_t i : c.recorded) {
                meta_extent e;
                e.offset = c.data[i].first;
                e.length = c.data[i].second;
                meta.records[0].extents.push_back(e);
            }
            replace_meta(d / "x.ulvar", meta);
        }
        // -r writes what it recovers as -d writes it.  From a pipe the map
        // comes after the data: the file is written with every zero block
        // left a hole, and the zeros of its data runs written back at the
        // end, so that it never holds more than the source either.
        for (const std::string mode : {"-d", "-r", "pipe"}) {
            SCOPED_TRACE(mode);
            const bool pipe = mode == "pipe";

            // While the run waits at the seam, the file it writes holds the data.
            const std::string dest = "out" + mode;  // below the scratch directory
            long long peak = -2;
            std::string seen;
            bool paused = false;
            const run_result x = run_at_written(pipe ? "pipe" : mode, "x.ulvar", d, dest, &peak, &seen, &paused);
            const std::string out = d / (dest + "/sp.img");
            EXPECT_TRUE(slurp(out) == slurp(src)) << "the bytes as stored";
            struct stat out_st;
            ASSERT_EQ(::stat(out.c_str(), &out_st), 0);
            EXPECT_EQ(uint64_t(out_st.st_size), c.size);
            ASSERT_TRUE(paused) << x.err;
            const long long block = out_st.st_blksize / 512, holes = long(c.data.size()) + 1;
            if (hostile) {
                EXPECT_EQ(x.status, 3) << x.err;
                // Named as the other problems of its time are: the entry as
                // it is written, the file once everything was written.
                const std::string name = pipe ? dest + "/sp.img" : "sp.img";
                EXPECT_NE(x.err.find("ulvar: " + name + ": its hole map does not fit its data\n"), std::string::npos)
                    << x.err;
                // The data outside the map is there, and takes its room.
                EXPECT_GE(out_st.st_blocks + holes * block, src_st.st_blocks);
                continue;
            }
            EXPECT_EQ(x.status, 0) << x.err;
            EXPECT_EQ(x.err, "");
            // Within a block per hole of the source, at the end and at the
            // moment every byte was written.
            EXPECT_LE(std::llabs(static_cast<long long>(out_st.st_blocks) - src_st.st_blocks), holes * block)
                << src_st.st_blocks << " blocks in the source, " << out_st.st_blocks << " restored";
            EXPECT_GE(peak, 0);
            EXPECT_LE(peak, src_st.st_blocks + holes * block)
                << peak << " blocks while written, " << src_st.st_blocks << " in the source\n" << seen;
        }
    }
}

// From a pipe every zero block is left a hole while the file is written,
// whatever its source held: the zero blocks its source had as data (inside
// the recorded data runs, or all of them for a file without a map: not
// sparse, or an archive without the metadata section) are data again at
// the end.  The file never takes more room than its source, and ends with
// the room its source takes.
TEST(MetadataHoles, FromAPipeTheZerosTheSourceHadAsDataAreDataAgain) {
    struct source {
        const char* name;
        uint64_t size;
        std::vector<std::pair<uint64_t, uint64_t>> zeros, data;  // written as data
        bool no_index;
    } cases[] = {
        {"sparse-with-zero-data", 7u << 20, {{0, 1u << 20}, {6u << 20, 1u << 20}}, {{1u << 20, 1u << 20}}, false},
        {"dense-with-zeros", 3u << 20, {{0, 3u << 20}}, {{(1u << 20) + 5, 4096}}, false},
        // Nothing tells of holes: written whole, as every reader would.
        {"no-metadata-section", (2u << 20) + 8192, {{0, 2u << 20}}, {{2u << 20, 8192}}, true},
    };
    for (const source& c : cases) {
        SCOPED_TRACE(c.name);
        scratch d;
        const std::string src = d / "f.img";
        {
            const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0);
            for (const auto& [off, len] : c.zeros) {
                const std::string z(len, '\0');
                ASSERT_EQ(::pwrite(fd, z.data(), len, off_t(off)), ssize_t(len));
            }
            uint32_t x = 99;
            for (const auto& [off, len] : c.data) {
                std::string bytes(len, '\0');
                for (char& ch : bytes) x = x * 1103515245u + 12345u, ch = char((x >> 16) | 1);
                ASSERT_EQ(::pwrite(fd, bytes.data(), len, off_t(off)), ssize_t(len));
            }
            ASSERT_EQ(::fsync(fd), 0);
            ::close(fd);
        }
        struct stat src_st;
        ASSERT_EQ(::stat(src.c_str(), &src_st), 0);
        std::vector<std::string> args = {"-c", "f.img", "x.ulvar"};
        if (c.no_index) args.insert(args.begin() + 1, "--no-index");
        const run_result cr = run_ulvar(args, in_dir(d.path.string()));
        ASSERT_EQ(cr.status, 0) << cr.err;
        long long peak = -2;
        std::string seen;
        bool paused = false;
        const run_result x = run_at_written("pipe", "x.ulvar", d, "out", &peak, &seen, &paused);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        ASSERT_TRUE(paused) << x.err;
        const std::string out = d / "out/f.img";
        EXPECT_TRUE(slurp(out) == slurp(src)) << "the bytes as stored";
        struct stat out_st;
        ASSERT_EQ(::stat(out.c_str(), &out_st), 0);
        const long long block = out_st.st_blksize / 512, runs = long(c.zeros.size() + c.data.size()) + 1;
        EXPECT_LE(std::llabs(static_cast<long long>(out_st.st_blocks) - src_st.st_blocks), runs * block)
            << src_st.st_blocks << " blocks in the source, " << out_st.st_blocks << " restored";
        // While written: the blocks with bytes other than zero, no more.
        EXPECT_GE(peak, 0);
        EXPECT_LE(peak, runs * block + (8192 + (1u << 20)) / 512) << peak << " blocks while written\n" << seen;
        struct stat t;
        ASSERT_EQ(::stat(src.c_str(), &t), 0);
        EXPECT_EQ(out_st.st_mtim.tv_sec, t.st_mtim.tv_sec) << "the time survives the zeros written back";
    }
}

// From a pipe a big entry's data goes to disk as it is decoded, never to
// memory whole: a 3 GiB sparse file of 64 KiB of data, which is under a MiB
// stored, is extracted under an address-space limit of half its size.
TEST(MetadataHoles, FromAPipeABigFileIsNotHeldInMemory) {
    scratch d;
    const std::string src = d / "f.img";
    const uint64_t size = 3ull << 30, at = 1ull << 30;
    std::string data(64u << 10, '\0');
    uint32_t seed = 5;
    for (char& ch : data) seed = seed * 1103515245u + 12345u, ch = char((seed >> 16) | 1);
    {
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off_t(at)), ssize_t(data.size()));
        ::close(fd);
    }
    const run_result cr = run_ulvar({"-c", "-1", "-T", "2", "f.img", "x.ulvar"}, in_dir(d.path.string()));
    ASSERT_EQ(cr.status, 0) << cr.err;
    ulvar_test::run_spec spec = ulvar_test::shell_spec("cat x.ulvar | \"$U\" -T 2 -d - out", d.path.string());
    spec.address_space = 1500ll << 20;
    spec.timeout_seconds = 120;
    const run_result x = ulvar_test::run(spec);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    // Status 0: the data's SHA-256 matched; the file holds it where it was.
    struct stat st;
    ASSERT_EQ(::stat((d / "out/f.img").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), size);
    EXPECT_LE(st.st_blocks, 2 * (64 << 10) / 512 + 3 * (st.st_blksize / 512)) << "written with its holes";
    std::string back(data.size(), '\1');
    const int fd = ::open((d / "out/f.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, back.data(), back.size(), off_t(at)), ssize_t(back.size()));
    ::close(fd);
    EXPECT_TRUE(back == data);
}

}  // namespace
