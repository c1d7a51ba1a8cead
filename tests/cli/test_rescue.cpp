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
        for (int i = 0; i < 100; i += 2) cmds += numbered("rm fill", i) + "\n";
        cmds += std::string("write ") + frag + " frag.ulvar\n";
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
    // The archive without a record lies in one run: it comes back too.
    std::vector<std::string> want{slurp(fx.frag), slurp(fx.whole), slurp(fx.plain)};
    std::sort(want.begin(), want.end());
    run_result r = ulvar({"--rescue", img, (fx.dir / "out").string()}, fx.dir.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 archive(s) found by their recovery records, 1 without a record whose "
                         "entries lie in order"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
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

// Bytes [at, at + 4) of block set so that its CRC-32C is want: the CRC is
// affine in those 32 bits, so the bits are solved for over GF(2).
void forge(std::string* block, size_t at, uint32_t want) {
    std::fill(block->begin() + long(at), block->begin() + long(at) + 4, '\0');
    const uint32_t base = crc32c_of(block->data(), block->size());
    // basis[b]: a combination of input bits (mask) whose effect has top bit b.
    uint32_t effect[32] = {}, mask[32] = {};
    for (uint32_t bit = 0; bit < 32; ++bit) {
        std::string t = *block;
        t[at + bit / 8] = char(uint8_t(t[at + bit / 8]) ^ (1u << (bit % 8)));
        uint32_t e = crc32c_of(t.data(), t.size()) ^ base, m = 1u << bit;
        for (int b = 31; b >= 0 && e; --b) {
            if (!(e >> b & 1)) continue;
            if (!effect[b]) {
                effect[b] = e;
                mask[b] = m;
                break;
            }
            e ^= effect[b];
            m ^= mask[b];
        }
    }
    uint32_t d = want ^ base, x = 0;
    for (int b = 31; b >= 0; --b)
        if (d >> b & 1) {
            ASSERT_NE(effect[b], 0u);
            d ^= effect[b];
            x ^= mask[b];
        }
    for (int i = 0; i < 4; ++i) (*block)[at + size_t(i)] = char(x >> (8 * i));
    ASSERT_EQ(crc32c_of(block->data(), block->size()), want);
}

std::string padded(std::string b) {
    b.resize((b.size() + 4095) / 4096 * 4096, '\0');
    return b;
}

// An image holding two archives and blocks made of the second one's bytes
// with the checksums of slices of the first: a twin beside a slice, or in
// its place when the slice itself is lost, or a twin for every slice.  The
// first archive comes back exact while its record can make up for what is
// left out, and is never written exact with a foreign block in it; the
// second is untouched by it all.
TEST(Rescue, CollidingChecksumsNeverMixArchives) {
    image_fixture fx;
    const std::string a = slurp(fx.frag), b = slurp(fx.whole);
    const size_t a_blocks = a.size() / 4096;
    auto twin = [&](size_t k) {
        std::string blk = b.substr((k % (b.size() / 4096)) * 4096, 4096);
        forge(&blk, 100, crc32c_of(a.data() + k * 4096, 4096));
        return blk;
    };
    struct tcase {
        const char* name;
        std::vector<size_t> twins;     // slices of a given a twin
        std::vector<size_t> lost;      // slices of a zeroed in the image
        bool exact;                    // a comes back exact
    } cases[] = {
        {"twins beside", {5, 40, 41}, {}, true},
        {"a twin in place of the slice", {7}, {7}, true},
        {"twins of every slice", {}, {}, false},
    };
    for (tcase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.twins.empty())
            for (size_t k = 0; k < a_blocks; ++k) c.twins.push_back(k);
        std::string pa = padded(a);
        for (size_t k : c.lost) std::fill(pa.begin() + long(k * 4096), pa.begin() + long(k * 4096 + 4096), '\0');
        std::string img = noise(8192, 3) + pa + padded(b);
        std::vector<std::string> twins;
        for (size_t k : c.twins) twins.push_back(twin(k));
        for (const std::string& t : twins) img += t;
        const std::string path = (fx.dir / "hostile.img").string();
        spit(path, img);
        const fs::path out = fx.dir / "out";
        fs::remove_all(out);
        const run_result r = ulvar({"--rescue", path, out.string()}, fx.dir.path);
        EXPECT_EQ(r.status, c.exact ? 0 : 3) << r.out << r.err;
        EXPECT_TRUE(fs::exists(out / "rescued-2.ulvar") && slurp(out / "rescued-2.ulvar") == b) << r.out;
        if (c.exact) {
            EXPECT_TRUE(slurp(out / "rescued-1.ulvar") == a) << r.out;
        } else {
            EXPECT_FALSE(fs::exists(out / "rescued-1.ulvar"));
            EXPECT_NE(r.out.find("rescued-1.incomplete.ulvar"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("still damaged: not exact"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" ambiguous, left out)"), std::string::npos) << r.out;
        }
        // Whatever was written holds no forged block.
        for (const auto& e : fs::directory_iterator(out)) {
            const std::string got = slurp(e.path());
            for (size_t at = 0; at + 4096 <= got.size(); at += 4096)
                for (const std::string& t : twins) ASSERT_NE(got.compare(at, 4096, t), 0) << e.path() << " block " << at / 4096;
        }
    }
}

// Without a record an archive is taken where its entries follow each other
// from its global header on; cut in two, it is not exact; nothing at all is
// status 3 with nothing written.
TEST(Rescue, ArchivesWithoutARecordAndNothingFound) {
    image_fixture fx;
    const std::string img = (fx.dir / "plain.img").string(), plain = slurp(fx.plain);
    spit(img, noise(1 << 20, 5) + plain + noise(8192, 6));
    run_result r = ulvar({"--rescue", img, (fx.dir / "out").string()}, fx.dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("0 archive(s) found by their recovery records, 1 without a record"), std::string::npos) << r.out;
    EXPECT_TRUE(slurp(fx.dir / "out/rescued-1.ulvar") == plain);
    // Its middle swapped with noise of the same length: the walk still
    // reaches the end marker only if headers survive, and an entry fails.
    std::string cut = plain;
    const std::string junk = noise(4096, 8);
    cut.replace(8192, 4096, junk);
    spit(img, noise(1 << 20, 5) + cut);
    r = ulvar({"--rescue", img, (fx.dir / "out2").string()}, fx.dir.path);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_FALSE(fs::exists(fx.dir / "out2/rescued-1.ulvar")) << r.out;

    // Run again into the same directory, the first rescue stays and the
    // second goes beside it.
    spit(img, noise(1 << 20, 5) + plain);
    r = ulvar({"--rescue", img, (fx.dir / "out").string()}, fx.dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(slurp(fx.dir / "out/rescued-1.ulvar") == plain);
    EXPECT_TRUE(slurp(fx.dir / "out/rescued-2.ulvar") == plain);

    spit(img, noise(1 << 20, 5));
    r = ulvar({"--rescue", img, (fx.dir / "out3").string()}, fx.dir.path);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("0 archive(s) found"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fx.dir / "out3"));
    EXPECT_EQ(ulvar({"--rescue"}, fx.dir.path).status, 1);
    EXPECT_EQ(ulvar({"--rescue", "a", "b", "c"}, fx.dir.path).status, 1);
    EXPECT_EQ(ulvar({"--rescue", (fx.dir / "missing.img").string()}, fx.dir.path).status, 2);
}

}  // namespace
