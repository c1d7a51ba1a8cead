// SPDX-License-Identifier: BSD-2-Clause
// One big file through the command: written as lzip members of a fixed
// size, the same archive for every thread count, one lzip stream to any
// reader, and tested, extracted (from the file and from a pipe) and
// repaired member by member with the same outcome for every thread count.
// The archives carry no recovery record: what is tested is the entries'
// own decoding, not the record's mending of them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/entry_members.h"
#include "core/lz.h"
#include "test_create_support.h"

using namespace create_test;

namespace {

// Words drawn at random: compresses about threefold, quickly at level 1.
std::string words(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> vocab;
    for (int i = 0; i < 3000; i++) {
        std::string w;
        for (size_t l = 2 + rng() % 8; l > 0; --l) w += char('a' + rng() % 16);
        vocab.push_back(w + ' ');
    }
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) s += vocab[rng() % vocab.size()];
    s.resize(n);
    return s;
}

uint64_t le64(const std::string& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
    return v;
}

// The data sizes of an lzip stream's members, read from its trailers from
// the end back (the test's own walk, not the program's); empty when they
// do not chain to the start.
std::vector<uint64_t> member_data_sizes(const std::string& blob) {
    std::vector<uint64_t> sizes;
    size_t pos = blob.size();
    while (pos >= 36) {
        const uint64_t member = le64(blob, pos - 8);
        if (member < 36 || member > pos || blob.compare(pos - member, 4, "LZIP") != 0) return {};
        sizes.insert(sizes.begin(), le64(blob, pos - 16));
        pos -= member;
    }
    return pos == 0 ? sizes : std::vector<uint64_t>{};
}

const raw_entry* entry_named(const raw_archive& a, const std::string& path) {
    for (const raw_entry& e : a.entries)
        if (e.path == path) return &e;
    return nullptr;
}

constexpr int kLevel = 1;  // members of 2 MiB, the quickest to make

}  // namespace

// A file of two and a half members' share at level 1 is three members; the
// archive is byte for byte the same at 1, 2, 3 and 8 threads and written to
// a pipe; the small file beside it is the one member it always was; and
// the big file's blob is one lzip stream, to lzip itself too where it is
// installed.
TEST(BigFile, MembersOfAFixedSizeTheSameForEveryThreadCount) {
    scratch_dir d;
    const uint64_t M = members_piece_bytes(kLevel);
    const std::string big = words(size_t(2 * M + M / 2), 1), small = words(3000, 2);
    spit(d / "t/big", big);
    spit(d / "t/small", small);
    std::string first;
    for (const char* n : {"1", "2", "3", "8"}) {
        SCOPED_TRACE(n);
        const run_result r = run_ulvar(d.path, {"-c", "-y", "-1", "-e", "0", "--recovery=0", "-T", n, "t", "a.ulvar"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = slurp(d / "a.ulvar");
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << "the archive depends on the thread count";
    }
    const run_result piped = run_ulvar(d.path, {"-c", "-1", "-e", "0", "--recovery=0", "-T", "8", "t", "-"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == first) << "written to a pipe, the archive differs";

    const raw_archive a = parse_archive(first);
    const raw_entry* b = entry_named(a, "t/big");
    const raw_entry* s = entry_named(a, "t/small");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(b->level, kLevel);
    ASSERT_EQ(b->stored.size(), b->blob_size);  // no code: the stored bytes are the blob
    EXPECT_EQ(member_data_sizes(b->stored), (std::vector<uint64_t>{M, M, M / 2}));
    uint8_t* one = nullptr;
    uint64_t one_len = 0;
    ASSERT_EQ(lz_compress_mem(reinterpret_cast<const uint8_t*>(small.data()), small.size(), kLevel, &one, &one_len), 0);
    EXPECT_TRUE(s->stored == std::string(reinterpret_cast<char*>(one), one_len)) << "a small file's member changed";
    std::free(one);

    uint8_t* whole = nullptr;
    uint64_t whole_len = 0;
    ASSERT_EQ(lz_decompress_mem(reinterpret_cast<const uint8_t*>(b->stored.data()), b->stored.size(), &whole,
                                &whole_len),
              0);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(whole), whole_len) == big);
    std::free(whole);
    if (access("/usr/bin/lzip", X_OK) == 0) {
        spit(d / "blob.lz", b->stored);
        ulvar_test::run_spec child;
        child.exe = "/usr/bin/lzip";
        child.argv0 = "lzip";
        child.args = {"-dc", (d / "blob.lz").string()};
        child.cpu_seconds = 20;
        const run_result lz = ulvar_test::run(child);
        EXPECT_EQ(lz.status, 0) << lz.err;
        EXPECT_TRUE(lz.out == big) << "lzip reads other data from the blob";
    }
}

// Tested from the file and from a pipe, extracted and repaired: the same
// lines and statuses at one thread and at eight, with bits corrected in
// the block two members share, and the file comes back whole.
TEST(BigFile, TestedExtractedAndRepairedAlikeAtEveryThreadCount) {
    scratch_dir d;
    const uint64_t M = members_piece_bytes(kLevel);
    const std::string big = words(size_t(2 * M + 4321), 3);
    spit(d / "t/big", big);
    run_result r = run_ulvar(d.path, {"-c", "-y", "-1", "-e", "2", "--recovery=0", "t", "a.ulvar"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string arc = slurp(d / "a.ulvar");
    const raw_archive a = parse_archive(arc);
    const raw_entry* b = entry_named(a, "t/big");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->flags & fixture::kFlagEcc, fixture::kFlagEcc);
    // One flipped bit at the start of the stored bytes, one in the middle,
    // and one near the end: within what each block corrects.
    const size_t data_at = size_t(b->offset) + 80 + b->path.size();
    for (size_t at : {data_at + 3, data_at + b->stored.size() / 2, data_at + b->stored.size() - 40})
        arc[at] = char(arc[at] ^ 0x10);
    spit(d / "a.ulvar", arc);

    std::string want_test, want_repair;
    for (const char* n : {"1", "8"}) {
        SCOPED_TRACE(n);
        const run_result t = run_ulvar(d.path, {"-t", "-T", n, "a.ulvar"});
        EXPECT_EQ(t.status, 0) << t.err;
        const run_result p = run_ulvar(d.path, {"-t", "-T", n, "-"}, opts_input(arc));
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, t.out);
        if (want_test.empty()) want_test = t.out + t.err;
        EXPECT_EQ(t.out + t.err, want_test);
        EXPECT_NE(t.out.find("t/big"), std::string::npos) << t.out;

        const std::string out = std::string("out") + n;
        const run_result x = run_ulvar(d.path, {"-d", "-y", "-T", n, "a.ulvar", out});
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(slurp(d / (out + "/t/big")) == big);
        const std::string piped = std::string("piped") + n;
        const run_result px = run_ulvar(d.path, {"-d", "-y", "-T", n, "-", piped}, opts_input(arc));
        EXPECT_EQ(px.status, 0) << px.err;
        EXPECT_TRUE(slurp(d / (piped + "/t/big")) == big);

        const std::string rep = std::string("rep") + n;
        const run_result rr = run_ulvar(d.path, {"-r", "-T", n, "a.ulvar", rep});
        EXPECT_EQ(rr.status, 0) << rr.err;
        EXPECT_TRUE(slurp(d / (rep + "/t/big")) == big);
        // The repair's timings aside, its lines are the same.
        const std::string lines = ulvar_test::mask_timings(rr.out, "_s");
        if (want_repair.empty()) want_repair = lines;
        EXPECT_EQ(lines, want_repair);
    }
}

// A member whose blocks are beyond repair costs its own bytes only: -r
// still fails the entry, and puts the sound members' data at their places
// in <path>.partial, the lost member's range told and left as zeros.
TEST(BigFile, RepairKeepsTheSoundMembersOfALostEntry) {
    scratch_dir d;
    const uint64_t M = members_piece_bytes(kLevel);
    const std::string big = words(size_t(2 * M + M / 2), 4);
    spit(d / "t/big", big);
    // Blocks of at most 8 KiB, so that many lie inside one member alone.
    run_result r = run_ulvar(d.path, {"-c", "-y", "-1", "-e", "1", "--block=8K", "--recovery=0", "t", "a.ulvar"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string arc = slurp(d / "a.ulvar");
    const raw_archive a = parse_archive(arc);
    const raw_entry* b = entry_named(a, "t/big");
    ASSERT_NE(b, nullptr);
    // Forty bytes inverted in the middle of the stored bytes, which lies in
    // the second member (the three compress alike, the third is half),
    // beyond what any level corrects.
    const size_t mid = size_t(b->offset) + 80 + b->path.size() + b->stored.size() / 2;
    for (size_t i = 0; i < 40; i++) arc[mid + i] = char(~arc[mid + i]);
    spit(d / "a.ulvar", arc);
    for (const char* n : {"1", "8"}) {
        SCOPED_TRACE(n);
        const std::string out = std::string("rep") + n;
        const run_result rr = run_ulvar(d.path, {"-r", "--level", "0", "-T", n, "a.ulvar", out});
        EXPECT_EQ(rr.status, 3) << rr.out << rr.err;
        EXPECT_NE(rr.out.find("t/big: FAILED"), std::string::npos) << rr.out;
        const std::string lost = "t/big: lost bytes " + std::to_string(M) + ".." + std::to_string(2 * M - 1) +
                                 " of the file\n";
        EXPECT_NE(rr.out.find(lost), std::string::npos) << rr.out;
        EXPECT_NE(rr.out.find("t/big: PARTIAL: " + std::to_string(big.size() - M) + " of " +
                              std::to_string(big.size()) + " bytes recovered member by member into " +
                              out + "/t/big.partial\n"),
                  std::string::npos)
            << rr.out;
        std::string want = big;
        std::fill(want.begin() + ptrdiff_t(M), want.begin() + ptrdiff_t(2 * M), '\0');
        EXPECT_TRUE(slurp(d / (out + "/t/big.partial")) == want);
        EXPECT_FALSE(fs::exists(d / (out + "/t/big"))) << "a file that failed got its own name";
    }
}
