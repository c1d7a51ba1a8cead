// SPDX-License-Identifier: BSD-2-Clause
// --rescue: archives found in a raw image whose file system is gone, placed
// by their records' slice checksums wherever their blocks lie, healed, and
// written back exactly; images built to mislead it (slices of two archives
// with colliding checksums) never give an archive made of another's pieces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/crc.h"
#include "tests/child_process.h"

namespace {

using namespace ulvar_test;

std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = char(rng());
    return s;
}

// name followed by the number (appended: GCC 12 warns wrongly about
// operator+ on a literal and a temporary here).
std::string numbered(const char* name, int i) {
    std::string s = name;
    s += std::to_string(i);
    return s;
}

run_result tool(const std::string& exe, std::vector<std::string> args, const std::string& cwd) {
    run_spec spec;
    spec.exe = exe;
    spec.argv0 = exe;
    spec.args = std::move(args);
    spec.cwd = cwd;
    spec.cpu_seconds = 60;
    return run(spec);
}

run_result ulvar(std::vector<std::string> args, const std::string& cwd) {
    return tool(ULVAR_BINARY, std::move(args), cwd);
}

std::string which(const char* name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// Two trees and their archives: `frag` is written into an ext4 image whose
// free space is a row of 64 KiB holes, so that its blocks come in 16-block
// runs all over the disk; `whole` goes in with the image's own files.
struct image_fixture {
    scratch_dir dir{"ulvar-rescue"};
    std::string frag, whole, plain;
    image_fixture() {
        for (int i = 0; i < 8; ++i) spit(dir / "t1" / numbered("f", i), noise(150000, uint32_t(i)));
        std::string words;
        for (int i = 0; i < 60000; ++i) words += numbered("word ", i) + "\n";
        spit(dir / "t2/words.txt", words);
        spit(dir / "t2/bin", noise(400000, 99));
        fs::create_directories(dir / "src");
        frag = (dir / "frag.ulvar").string();
        whole = (dir / "src/whole.ulvar").string();
        plain = (dir / "src/plain.ulvar").string();
        EXPECT_EQ(ulvar({"-c", "-y", "--recovery=5", (dir / "t1").string(), frag}, "").status, 0);
        EXPECT_EQ(ulvar({"-c", "-y", "--recovery=2", (dir / "t2").string(), whole}, "").status, 0);
        // No record: nothing orders its blocks, and it is not reported.
        EXPECT_EQ(ulvar({"-c", "-y", "--recovery=0", (dir / "t2").string(), plain}, "").status, 0);
    }
    // The image, its superblock and group descriptors zeroed; "" when the
    // tools to make it are missing.
    std::string make_image() {
        const std::string mke2fs = which("mke2fs"), debugfs = which("debugfs");
        if (mke2fs.empty() || debugfs.empty()) return {};
        for (int i = 0; i < 100; ++i) spit(dir / "src" / numbered("fill", i), noise(65536, 1000u + unsigned(i)));
        const std::string img = (dir / "disk.img").string();
        run_result r = tool(mke2fs, {"-q", "-F", "-t", "ext4", "-b", "4096", "-d", (dir / "src").string(), img, "32M"}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string cmds;
        for (int i = 0; i < 100; i += 2) cmds += "rm " + numbered("fill", i) + "\n";
        cmds += "write " + frag + " frag.ulvar\n";
        spit(dir / "cmds", cmds);
        r = tool(debugfs, {"-w", "-f", (dir / "cmds").string(), img}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        // The archive really is in pieces.
        r = tool(debugfs, {"-R", "stat frag.ulvar", img}, dir.path);
        EXPECT_GT(std::count(r.out.begin(), r.out.end(), '-'), 10) << r.out;
        std::string b = slurp(img);
        std::fill(b.begin(), b.begin() + 16 * 4096, '\0');
        spit(img, b);
        r = tool(debugfs, {"-R", "ls", img}, dir.path);
        EXPECT_NE(r.err.find("Bad magic number in super-block"), std::string::npos) << r.err;
        return img;
    }
};

// The rescued archives, as the files written below dir.
std::vector<std::string> rescued(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(slurp(e.path()));
    std::sort(out.begin(), out.end());
    return out;
}

// Every archive with a record comes back byte for byte from an ext4 image
// no tool can mount, the fragmented one too; a few of its blocks zeroed on
// the disk cost nothing either (the record rebuilds them).
TEST(Rescue, ArchivesComeBackExactlyFromAnImageWithoutFileSystem) {
    image_fixture fx;
    const std::string img = fx.make_image();
    if (img.empty()) GTEST_SKIP() << "mke2fs or debugfs is not installed";
    std::vector<std::string> want{slurp(fx.frag), slurp(fx.whole)};
    std::sort(want.begin(), want.end());
    run_result r = ulvar({"--rescue", img, (fx.dir / "out").string()}, fx.dir.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 archive(s) found by their recovery records"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    EXPECT_TRUE(rescued(fx.dir / "out") == want);

    // Zero three of the fragmented archive's blocks where the image holds them.
    std::string b = slurp(img);
    const std::string frag = slurp(fx.frag);
    int zeroed = 0;
    for (size_t blk : {3u, 60u, 200u}) {
        const size_t at = b.find(frag.substr(blk * 4096, 4096));
        ASSERT_NE(at, std::string::npos) << blk;
        std::fill(b.begin() + long(at), b.begin() + long(at) + 4096, '\0');
        ++zeroed;
    }
    spit(img, b);
    r = ulvar({"--rescue", img, (fx.dir / "out2").string()}, fx.dir.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 slices rebuilt by the record; exact"), std::string::npos) << r.out;
    EXPECT_TRUE(rescued(fx.dir / "out2") == want);
}

TEST(Rescue, NothingFoundAndUsage) {
    image_fixture fx;
    const std::string img = (fx.dir / "plain.img").string();
    spit(img, noise(1 << 20, 5) + slurp(fx.plain));
    const run_result r = ulvar({"--rescue", img, (fx.dir / "out").string()}, fx.dir.path);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("0 archive(s) found"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fx.dir / "out"));
    EXPECT_EQ(ulvar({"--rescue"}, fx.dir.path).status, 1);
    EXPECT_EQ(ulvar({"--rescue", "a", "b", "c"}, fx.dir.path).status, 1);
    EXPECT_EQ(ulvar({"--rescue", (fx.dir / "missing.img").string()}, fx.dir.path).status, 2);
}

}  // namespace
