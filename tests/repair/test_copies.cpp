// SPDX-License-Identifier: BSD-2-Clause
// -r from several copies of one archive: copies that each lost more sectors
// than their record rebuilds give back the exact archive together; files
// that are not copies of the same archive are refused and nothing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>

#include "tests/repair/test_repair_support.h"

namespace {

using namespace repair_test;

// "f<i>", the name of the i-th file of the tree (appended, not built with
// operator+, which GCC 12 warns about wrongly here).
std::string file_name(int i) {
    std::string s = "f";
    s += std::to_string(i);
    return s;
}

// A tree of about 1.9 MB archived: incompressible files and one long text,
// so that sectors land in stored data, headers, the index and the record.
struct copies_fixture {
    scratch_dir dir{"ulvar-copies"};
    fs::path tree() const { return dir.path / "tree"; }
    copies_fixture() {
        for (int i = 0; i < 6; ++i)
            ulvar_test::spit(tree() / file_name(i), as_string(noise(300000, uint32_t(i + 1))));
        std::string words;
        for (int i = 0; i < 200000; ++i) words += "line " + std::to_string(i) + "\n";
        ulvar_test::spit(tree() / "sub/words.txt", words);
    }
    // The tree archived with this --recovery share.  The seeds of the
    // decayed copies suit the archive made with one BCH code per blob
    // (--block=1024M): with 32 KiB blocks the same seeds leave one entry of
    // the three copies at 10 % without a record whole in none of them.
    std::string archive(int pct, const std::string& name) const {
        const std::string path = (dir.path / name).string();
        const run_result r = run_ulvar(dir.path, {"-c", "-y", "--block=1024M", "--recovery=" + std::to_string(pct),
                                                  tree().string(), path});
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
};

// A copy of `from` with `frac` of its 4 KiB sectors zeroed, chosen by seed.
std::string decayed(const std::string& from, const std::string& to, double frac, uint32_t seed) {
    std::string b = slurp(from);
    const size_t sectors = (b.size() + 4095) / 4096;
    std::vector<size_t> all(sectors);
    std::iota(all.begin(), all.end(), size_t(0));
    std::mt19937 rng(seed);
    std::shuffle(all.begin(), all.end(), rng);
    for (size_t i = 0; i < size_t(double(sectors) * frac); ++i) {
        const size_t at = all[i] * 4096;
        std::fill(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + 4096)), '\0');
    }
    ulvar_test::spit(to, b);
    return to;
}

// Each copy alone is past its record (or has none), yet every byte is whole
// in one of them: -r --in-place with the others as --copy gives back the
// exact archive, with or without a record.
TEST(Copies, DecayedCopiesGiveBackTheExactArchive) {
    copies_fixture fx;
    struct tcase {
        int pct;       // --recovery share
        int copies;
        double frac;   // of the sectors zeroed in every copy
    } cases[] = {{1, 2, 0.03}, {1, 3, 0.10}, {0, 2, 0.03}, {0, 3, 0.10}};
    for (const tcase& t : cases) {
        SCOPED_TRACE("recovery " + std::to_string(t.pct) + ", " + std::to_string(t.copies) +
                     " copies, " + std::to_string(t.frac));
        const std::string good = fx.archive(t.pct, "good.ulvar");
        std::vector<std::string> paths;
        for (int k = 0; k < t.copies; ++k)
            paths.push_back(decayed(good, (fx.dir.path / ("copy" + std::to_string(k))).string(),
                                    t.frac, uint32_t(100 * t.pct + 10 * t.copies + k)));
        // Alone, the first copy cannot be healed.
        const std::string alone = (fx.dir.path / "alone").string();
        fs::copy_file(paths[0], alone, fs::copy_options::overwrite_existing);
        EXPECT_EQ(run_ulvar(fx.dir.path, {"-r", "--in-place", "--level", "0", alone}).status, 3);
        EXPECT_NE(slurp(alone), slurp(good));

        std::vector<std::string> args{"-r", "--in-place", paths[0]};
        for (int k = 1; k < t.copies; ++k) {
            args.push_back("--copy");
            args.push_back(paths[size_t(k)]);
        }
        const run_result r = run_ulvar(fx.dir.path, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(slurp(paths[0]) == slurp(good)) << "the archive is not rebuilt exactly";
        EXPECT_NE(r.out.find("rebuilt " + paths[0] + " from " + std::to_string(t.copies) + " copies"),
                  std::string::npos)
            << r.out;
        // The other copies are only read.
        for (int k = 1; k < t.copies; ++k) EXPECT_NE(slurp(paths[size_t(k)]), slurp(good));
    }
}

// A sector lost in one copy and its neighbour lost in the other, both in
// one entry and no record: neither copy has the entry whole, and it is put
// together sector by sector; -r into a directory gives the files back.
TEST(Copies, AnEntryIsPiecedFromTheSectorsOfSeveralCopies) {
    copies_fixture fx;
    const std::string good = fx.archive(0, "good.ulvar");
    std::string a = slurp(good), b = a;
    // Sectors 100 and 101 lie inside one file's stored data.
    std::fill(a.begin() + 100 * 4096, a.begin() + 101 * 4096, '\0');
    std::fill(b.begin() + 101 * 4096, b.begin() + 102 * 4096, '\0');
    const std::string pa = (fx.dir.path / "a.ulvar").string(), pb = (fx.dir.path / "b.ulvar").string();
    ulvar_test::spit(pa, a);
    ulvar_test::spit(pb, b);
    const fs::path out = fx.dir.path / "out";
    run_result r = run_ulvar(fx.dir.path, {"-r", pa, "--copy", pb, out.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 pieced together from several"), std::string::npos) << r.out;
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(slurp(out / "tree" / file_name(i)) ==
                    slurp(fx.tree() / file_name(i)))
            << i;
    // Either copy alone loses that file (a zeroed sector is far past BCH:
    // no deep search is needed to see it).
    r = run_ulvar(fx.dir.path, {"-r", "--level", "0", pb, (fx.dir.path / "alone").string()});
    EXPECT_EQ(r.status, 3) << r.out;
    r = run_ulvar(fx.dir.path, {"-r", "--in-place", pa, "--copy", pb});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(slurp(pa) == slurp(good));
}

// Bit rot past the code, no record: each copy has ten flipped bits in every
// other BCH block of one file (blocks of 8 KiB), the other copy in the
// blocks between.  No copy has the entry whole and its sectors differ in
// too many places to try their combinations, but block by block each copy
// has what the other lacks.
TEST(Copies, BitRotIsTakenBlockByBlock) {
    copies_fixture fx;
    const std::string path = (fx.dir.path / "good.ulvar").string();
    ASSERT_EQ(run_ulvar(fx.dir.path, {"-c", "-y", "--recovery=0", "--block=8K", fx.tree().string(), path}).status, 0);
    const std::string good = slurp(path), f0 = slurp(fx.tree() / "f0");
    std::string a = good, b = good;
    for (size_t blk = 0; blk < 16; ++blk) {
        std::string& copy = blk % 2 ? b : a;
        for (size_t i = 0; i < 10; ++i) {
            const size_t raw = blk * 8192 + 200 + 300 * i;
            const size_t at = good.find(f0.substr(raw, 32));
            ASSERT_NE(at, std::string::npos);
            copy[at] = char(copy[at] ^ 0x10);
        }
    }
    const std::string pa = (fx.dir.path / "a.ulvar").string(), pb = (fx.dir.path / "b.ulvar").string();
    ulvar_test::spit(pa, a);
    ulvar_test::spit(pb, b);
    EXPECT_EQ(run_ulvar(fx.dir.path, {"-r", "--level", "0", pa, (fx.dir.path / "alone").string()}).status, 3);
    const run_result r = run_ulvar(fx.dir.path, {"-r", "--in-place", pa, "--copy", pb});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 pieced together from several, 0 in none"), std::string::npos) << r.out;
    EXPECT_TRUE(slurp(pa) == good);
}

// Files that are not copies of the archive are refused before anything is
// written: another archive of the same size and layout (another share of
// files would move every piece), one of another size, the archive itself.
TEST(Copies, FilesOfAnotherArchiveAreRefused) {
    copies_fixture fx;
    // One fixed time for the whole tree: the two archives below then differ
    // in f0's bytes alone (and in what follows from them: its SHA-256, the
    // index's check of its header, so the compressed index), whatever the
    // day the test runs.
    const auto pinned = fs::file_time_type::clock::from_sys(
        std::chrono::sys_seconds{std::chrono::seconds{1704067200}});  // 2024-01-01
    // Writing a file may touch its directory's time too: all of them again.
    auto pin = [&] {
        for (const auto& e : fs::recursive_directory_iterator(fx.tree())) fs::last_write_time(e.path(), pinned);
        fs::last_write_time(fx.tree(), pinned);
    };
    pin();
    for (int pct : {1, 0}) {
        SCOPED_TRACE("recovery " + std::to_string(pct));
        const std::string good = fx.archive(pct, "good.ulvar");
        // The same tree with one file's content changed: same sizes, same
        // layout, other bytes.
        const std::string f0 = slurp(fx.tree() / "f0");
        std::string changed = f0;
        changed[5] = char(changed[5] ^ 1);
        ulvar_test::spit(fx.tree() / "f0", changed);
        pin();
        const std::string other = fx.archive(pct, "other.ulvar");
        ulvar_test::spit(fx.tree() / "f0", f0);
        pin();
        ASSERT_EQ(fs::file_size(other), fs::file_size(good));
        const std::string damaged = decayed(good, (fx.dir.path / "damaged").string(), 0.03, 7);
        const std::string before = slurp(damaged);
        const std::string shorter = (fx.dir.path / "shorter").string();
        ulvar_test::spit(shorter, before.substr(0, before.size() - 100));
        struct refusal {
            std::string copy, says;
        } refusals[] = {
            {other, "is not a copy of " + damaged},
            {shorter, "is not a copy of " + damaged + " (its size differs)"},
            {damaged, "is " + damaged + " itself"},
        };
        for (const refusal& f : refusals) {
            for (bool in_place : {true, false}) {
                std::vector<std::string> args{"-r", damaged, "--copy", f.copy};
                if (in_place) args.push_back("--in-place");
                else args.push_back((fx.dir.path / "out").string());
                const run_result r = run_ulvar(fx.dir.path, args);
                EXPECT_EQ(r.status, 3) << f.copy;
                EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
                EXPECT_TRUE(slurp(damaged) == before);
                EXPECT_FALSE(fs::exists(fx.dir.path / "out" / "tree"));
            }
        }
    }
}

TEST(Copies, UsageErrors) {
    copies_fixture fx;
    EXPECT_EQ(run_ulvar(fx.dir.path, {"-r", "a.ulvar", "--copy"}).status, 1);
    const run_result r = run_ulvar(fx.dir.path, {"-r", "a.ulvar", "--copy", "b.ulvar"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot open a.ulvar"), std::string::npos) << r.err;
}

}  // namespace
