// SPDX-License-Identifier: BSD-2-Clause
// -c of sparse files cut in members: a piece that lies wholly in a hole,
// or that reads all zeros, takes the one zero member of its length instead
// of being read and compressed.  The archive must be the very bytes the
// compressing path writes, for every hole layout and thread count, and
// must extract to the file (where -d, once it met a member that decoded
// to zeros, takes the next ones of the same bytes for zeros unread).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/create.h"
#include "cli/extract.h"
#include "core/entry_members.h"
#include "core/workers.h"
#include "tests/child_process.h"
#include "tests/fixtures/helpers.h"

namespace {

namespace fs = std::filesystem;

// Runs a mode in-process with its output kept out of the test log.
template <class F>
int quietly(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = f();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return status;
}

struct sparse_layout {
    const char* name;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> data;  // runs of bytes other than zero
    uint64_t written_zeros;  // bytes of zeros written as data from offset 0 (no hole there)
};

// Writes the layout: a hole wherever neither data nor written zeros are.
void make_sparse(const fs::path& p, const sparse_layout& c) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0);
    if (c.written_zeros) {
        const std::string zeros(size_t(c.written_zeros), '\0');
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), ssize_t(zeros.size()));
    }
    uint32_t x = 777;
    for (const auto& [off, len] : c.data) {
        std::string bytes(size_t(len), '\0');
        for (char& ch : bytes) x = x * 1103515245u + 12345u, ch = char((x >> 16) | 1);
        ASSERT_EQ(::pwrite(fd, bytes.data(), len, off_t(off)), ssize_t(len));
    }
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

// Bytes this process has read so far (rchar: every read and pread, from
// the disk or the page cache alike).
uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t v = 0;
    while (io >> key >> v)
        if (key == "rchar:") return v;
    return 0;
}

// Pieces of M bytes that hold no data run: the members the reuse serves.
uint64_t zero_pieces(const sparse_layout& c, uint64_t M) {
    uint64_t n = 0;
    for (uint64_t at = 0; at < c.size; at += M) {
        bool data = false;
        for (const auto& [off, len] : c.data) data = data || (off < at + M && off + len > at);
        n += data ? 0 : 1;
    }
    return n;
}

// Pieces of M bytes that are not wholly a hole: the only ones read.
uint64_t read_pieces(const sparse_layout& c, uint64_t M) {
    uint64_t n = 0;
    for (uint64_t at = 0; at < c.size; at += M) {
        bool data = at < c.written_zeros;
        for (const auto& [off, len] : c.data) data = data || (off < at + M && off + len > at);
        n += data ? 1 : 0;
    }
    return n;
}

TEST(MetadataSparse, ZeroPiecesReuseOneMemberAndTheArchiveIsTheCompressingPaths) {
    const int level = 1;
    const uint64_t M = members_piece_bytes(level);
    ASSERT_EQ(M, 2u << 20);
    const std::vector<sparse_layout> cases = {
        {"all-hole", 9 * M + 5, {}, 0},
        {"data-inside-a-piece", 5 * M, {{3 * M + 100, 5000}}, 0},
        {"data-across-a-cut", 5 * M + 77, {{2 * M - 2000, 4000}}, 0},
        {"short-last-piece-in-a-hole", 4 * M + 12345, {{0, 64u << 10}}, 0},
        {"data-at-both-ends", 6 * M, {{0, 10}, {6 * M - 10, 10}}, 0},
        // Zeros that are data on disk: read, and found to be zeros.
        {"written-zeros", 5 * M + 3, {{4 * M + 1, 300}}, 3 * M + 4096},
    };
    ulvar_test::scratch_dir dir("ulvar-sparse-members");
    ASSERT_FALSE(dir.path.empty());
    char cwd[4096];
    ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const bch_request req{8, nullptr};
    const int threads_asked = ulvar_threads();
    for (const sparse_layout& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = dir.path / c.name;
        make_sparse(src, c);
        const char* inputs[] = {c.name};

        // The reference: every piece read and compressed.
        const int was = members_set_zero_reuse(0);
        ulvar_set_threads(1);
        const std::string ref_arc = std::string(c.name) + "-ref.ulvar";
        const uint64_t before_ref = members_zero_reused();
        ASSERT_EQ(quietly([&] { return cmd_create(inputs, 1, ref_arc.c_str(), level, &req, OVERWRITE_FORCE); }), 0);
        EXPECT_EQ(members_zero_reused(), before_ref) << "switched off, nothing is reused";
        members_set_zero_reuse(1);
        const std::string reference = ulvar_test::slurp(dir.path / ref_arc);
        ASSERT_FALSE(reference.empty());

        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE("-T " + std::to_string(threads));
            ulvar_set_threads(threads);
            const std::string arc = std::string(c.name) + "-T" + std::to_string(threads) + ".ulvar";
            const uint64_t before = members_zero_reused(), read_before = bytes_read();
            ASSERT_EQ(quietly([&] { return cmd_create(inputs, 1, arc.c_str(), level, &req, OVERWRITE_FORCE); }), 0);
            EXPECT_EQ(members_zero_reused() - before, zero_pieces(c, M)) << "one zero member per zero piece";
            // The holes are never read: the pieces with data, the archive
            // (read back for its recovery record) and a little more.
            EXPECT_LE(bytes_read() - read_before, read_pieces(c, M) * M + 2 * reference.size() + (1u << 20))
                << "holes were read";
            EXPECT_TRUE(ulvar_test::slurp(dir.path / arc) == reference) << "archive differs from the compressing path's";
            if (threads == 8) continue;
            const std::string out = std::string("out-") + c.name;
            ASSERT_EQ(quietly([&] { return cmd_extract(arc.c_str(), out.c_str(), OVERWRITE_FORCE, 1, nullptr, 0, nullptr); }), 0);
            EXPECT_TRUE(ulvar_test::slurp(dir.path / out / c.name) == ulvar_test::slurp(src)) << "extracted bytes";
        }
        members_set_zero_reuse(was);
    }
    ulvar_set_threads(threads_asked);
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
