// SPDX-License-Identifier: BSD-2-Clause
// Big files stored at level 0 are copied to the archive piece by piece
// instead of through the queue, and big files compressed at a level above 0
// are read into the encoder piece by piece and protected piece by piece as
// they are written.  The bytes must be exactly those of the entry codec run
// over the whole file: every header field and every stored byte is checked
// against entry_encode, for lengths on and beside the piece and block
// boundaries, files that shrank after they were gathered (their code is then
// chosen by the final length), files that do not compress, and an output
// that cannot seek.
#include <gtest/gtest.h>

#include <thread>

#include "cli/create.h"
#include "core/sha256.h"
#include "core/workers.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "bch/bch.h"
#include "test_create_support.h"

using namespace create_test;

namespace {

struct read_entry {
    entry_header h{};
    std::string stored;
};

// The entries of a write_entries run (no global header, no end marker).
std::vector<read_entry> read_entries(const std::string& bytes) {
    std::vector<read_entry> out;
    FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (!f) return out;
    for (;;) {
        read_entry e;
        if (read_entry_header(f, &e.h) != 0) break;
        e.stored.resize(e.h.stored_size);
        if (std::fread(e.stored.data(), 1, e.stored.size(), f) != e.stored.size()) {
            entry_header_free(&e.h);
            break;
        }
        out.push_back(std::move(e));
    }
    std::fclose(f);
    return out;
}

// Gathers dir, lets shrink() change files, writes the list into out.
int write_dir(const fs::path& dir, const bch_request& req, FILE* out,
              const std::vector<std::pair<fs::path, std::string>>& shrink = {}, int level = 0) {
    std::string in = dir.string();
    const char* inputs[] = {in.c_str()};
    entry_list list{};
    size_t skipped = 0;
    EXPECT_EQ(collect_inputs(inputs, 1, nullptr, "the output file", &list, &skipped), 0);
    for (auto& [path, bytes] : shrink) spit(path, bytes);
    uint64_t total_in = 0, total_out = 0;
    testing::internal::CaptureStdout();
    int rc = write_entries(out, &list, level, &req, &total_in, &total_out);
    testing::internal::GetCapturedStdout();
    entry_list_free(&list);
    return rc;
}

std::string written_to_tmpfile(const fs::path& dir, const bch_request& req,
                               const std::vector<std::pair<fs::path, std::string>>& shrink = {},
                               int level = 0) {
    FILE* f = std::tmpfile();
    EXPECT_EQ(write_dir(dir, req, f, shrink, level), 0);
    std::fflush(f);
    std::rewind(f);
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

// What write_entries sends into a pipe, which cannot seek.
std::string written_to_pipe(const fs::path& dir, const bch_request& req, int level = 0) {
    int fds[2];
    std::string to_pipe;
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return to_pipe;
    }
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) to_pipe.append(buf, size_t(n));
    });
    FILE* w = fdopen(fds[1], "wb");
    EXPECT_NE(w, nullptr);
    if (w) {
        EXPECT_EQ(write_dir(dir, req, w, {}, level), 0);
        std::fclose(w);
    } else {
        close(fds[1]);
    }
    reader.join();
    close(fds[0]);
    return to_pipe;
}

// Each file entry against the codec's encoding of the file's final bytes.
void expect_codec_bytes(const std::vector<read_entry>& entries, const fs::path& dir,
                        const bch_request& req, size_t files, int level = 0) {
    size_t seen = 0;
    for (const read_entry& e : entries) {
        if (e.h.flags & ENTRY_FLAG_DIR) continue;
        seen++;
        std::string name = e.h.path;
        std::string raw = slurp(dir.parent_path() / name);
        entry_encoded enc;
        ASSERT_EQ(entry_encode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), level, &req, &enc),
                  0)
            << name;
        uint8_t* stored = enc.stored;
        const uint64_t stored_len = enc.stored_len, blob_len = enc.blob_len;
        const uint16_t poly_id = enc.poly_id, crc = enc.crc16;
        const int ecc = enc.ecc;
        const uint8_t* sha = enc.sha256;
        std::string want(reinterpret_cast<char*>(stored), stored_len);
        std::free(stored);
        EXPECT_EQ(e.h.level, enc.level_used) << name;
        EXPECT_EQ(e.h.flags, ecc ? ENTRY_FLAG_ECC : 0) << name;
        EXPECT_EQ(e.h.poly_id, poly_id) << name;
        EXPECT_EQ(e.h.raw_size, raw.size()) << name;
        EXPECT_EQ(e.h.blob_size, blob_len) << name;
        EXPECT_EQ(e.h.stored_size, stored_len) << name;
        EXPECT_EQ(e.h.crc16, crc) << name;
        EXPECT_EQ(std::memcmp(e.h.sha256, sha, 32), 0) << name;
        EXPECT_TRUE(e.stored == want) << name << ": stored bytes differ";
    }
    EXPECT_EQ(seen, files);
}

void free_entries(std::vector<read_entry>& entries) {
    for (auto& e : entries) entry_header_free(&e.h);
}

}  // namespace

TEST(StreamedEntries, SameBytesAsTheCodec) {
    const bch_request t8{8, nullptr};
    const bch_poly* big = nullptr;
    ASSERT_EQ(entry_pick_poly(UINT64_MAX, &t8, &big), 0);
    ASSERT_NE(big, nullptr);
    const uint64_t k = bch_max_data(big);
    // A length that ends exactly on a piece (two blocks of the code) and
    // one past it, both above the streaming threshold.
    const uint64_t on_piece = (stream_min_bytes / (2 * k) + 1) * (2 * k);
    const bch_poly* small = bch_poly_by_id(3);
    ASSERT_NE(small, nullptr);

    struct file_case {
        const char* name;
        uint64_t size;           // when gathered
        int64_t final_size;      // -1: unchanged
    };
    struct request_case {
        const char* what;
        bch_request req;
        std::vector<file_case> files;
    } cases[] = {
        {"t = 8",
         t8,
         {{"threshold", stream_min_bytes, -1},
          {"on_piece", on_piece, -1},
          {"past_piece", on_piece + 1, -1},
          {"shrank_to_one_codeword", stream_min_bytes, 100},
          {"shrank_to_empty", stream_min_bytes, 0}}},
        {"no error correction", {0, nullptr}, {{"odd", stream_min_bytes + 12345, -1}, {"empty", stream_min_bytes, 0}}},
        {"pinned small code", {0, small}, {{"odd", stream_min_bytes + 7, -1}}},
    };
    uint32_t seed = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir d;
        std::vector<std::pair<fs::path, std::string>> shrink;
        for (auto& f : c.files) {
            spit(d / ("t/" + std::string(f.name)), noise(f.size, seed++));
            if (f.final_size >= 0)
                shrink.emplace_back(d / ("t/" + std::string(f.name)),
                                    noise(size_t(f.final_size), seed++));
        }
        auto entries = read_entries(written_to_tmpfile(d / "t", c.req, shrink));
        ASSERT_EQ(entries.size(), c.files.size() + 1);
        expect_codec_bytes(entries, d / "t", c.req, c.files.size());
        free_entries(entries);
    }
}

TEST(StreamedEntries, UnseekableOutputGetsTheSameBytes) {
    // A pipe cannot seek back to the header: the queued path writes it, and
    // the archive is byte for byte the one a regular file receives.
    scratch_dir d;
    spit(d / "t/big", noise(stream_min_bytes + 99, 7));
    spit(d / "t/small", "small");
    const bch_request t8{8, nullptr};
    std::string to_file = written_to_tmpfile(d / "t", t8);

    std::string to_pipe = written_to_pipe(d / "t", t8);
    EXPECT_EQ(to_pipe.size(), to_file.size());
    EXPECT_TRUE(to_pipe == to_file);
}

TEST(StreamedEntries, AnOutputOpenedForAppendingGetsTheSameBytes) {
    // Such an output writes everything at its end, wherever it is meant
    // to go: big files take the queued path there, and the archive is the
    // one a plain file receives (shell: ulvar -c --no-index -0 t - >> f).
    scratch_dir d;
    spit(d / "t/big", noise(2 * stream_min_bytes + 99, 8));
    spit(d / "t/small", "small");
    const bch_request t8{8, nullptr};
    const std::string to_file = written_to_tmpfile(d / "t", t8);
    const fs::path out = d / "appended";
    spit(out, "before");
    FILE* f = std::fopen(out.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_dir(d / "t", t8, f), 0);
    std::fclose(f);
    const std::string got = slurp(out);
    EXPECT_EQ(got.size(), 6 + to_file.size());
    EXPECT_TRUE(got == "before" + to_file);
}

TEST(StreamedEntries, FailuresAbortWithTheirMessage) {
    scratch_dir d;
    spit(d / "t/big", noise(stream_min_bytes, 3));
    std::string big = (d / "t/big").string();
    const bch_request t8{8, nullptr};
    struct {
        const char* what;
        bch_request req;
        std::string err;
    } cases[] = {
        {"vanished file", t8, "ulvar: cannot read " + big + ", aborting\n"},
        // No code has t = 3: the queued path refuses it with its own message.
        {"no code for t", {3, nullptr}, "ulvar: failed to encode " + big + "\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string in = (d / "t").string();
        const char* inputs[] = {in.c_str()};
        entry_list list{};
        size_t skipped = 0;
        ASSERT_EQ(collect_inputs(inputs, 1, nullptr, "the output file", &list, &skipped), 0);
        if (c.req.t == 8) fs::rename(big, big + ".gone");
        FILE* f = std::tmpfile();
        uint64_t total_in = 0, total_out = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(write_entries(f, &list, 0, &c.req, &total_in, &total_out), -1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        std::fclose(f);
        entry_list_free(&list);
        if (c.req.t == 8) fs::rename(big + ".gone", big);
    }
}

namespace {

// Text with a stretch of noise every few KiB: compresses to about a quarter,
// so a file of a few MiB gets a blob of several write pieces.
std::string patchy(size_t n, uint32_t seed) {
    std::string s;
    s.reserve(n + 4096);
    for (uint32_t i = 0; s.size() < n; ++i) {
        s += fixture::text(3072);
        s += noise(1024, seed + i);
    }
    s.resize(n);
    return s;
}

}  // namespace

TEST(StreamedEntries, CompressedBigFilesGetTheCodecsBytes) {
    // The worker reads pieces of 1 MiB into the encoder: the threshold (a
    // whole number of pieces) and one byte either side (below it the file
    // is read whole), plain text, a file that does not compress (stored as
    // it is, read a second time), and files that shrank or grew after they
    // were gathered.  The other codes see the piecewise protection once
    // each (the second reading is the level 0 path, tested above).
    const uint64_t mib = 1u << 20;
    const uint64_t at = compress_stream_min_bytes;
    ASSERT_EQ(at % mib, 0u);
    const bch_poly* small = bch_poly_by_id(3);
    ASSERT_NE(small, nullptr);
    bch_request blocks{8, nullptr};
    blocks.block_max = 65536;
    struct file_case {
        const char* name;
        uint64_t size;      // when gathered
        int kind;           // 0 patchy, 1 noise, 2 plain text
        int64_t final_size; // -1: unchanged
        bool every_code;    // also written with the other codes
    };
    const std::vector<file_case> files = {
        {"below", at - 1, 0, -1, false},
        {"threshold", at, 0, -1, false},
        {"past", at + 1, 0, -1, true},
        {"text", at + 3, 2, -1, false},
        {"noise", at + 4097, 1, -1, false},
        {"shrank", at, 0, 1000, false},
        {"shrank_to_empty", at, 0, 0, false},
        {"grew", at, 0, int64_t(at + mib + 5), false},
    };
    struct request_case {
        const char* what;
        bch_request req;
        int level;
        bool all_files;
    } cases[] = {
        {"t = 8, level 1", {8, nullptr}, 1, true},
        {"no error correction, level 1", {0, nullptr}, 1, false},
        {"pinned small code, level 1", {0, small}, 1, false},
        {"blocks of 64 KiB, level 1", blocks, 1, false},
        {"t = 4, level 6", {4, nullptr}, 6, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir d;
        std::vector<std::pair<fs::path, std::string>> change;
        uint32_t seed = 11;
        auto content = [&](int kind, size_t n) {
            seed += 17;
            return kind == 1 ? noise(n, seed) : kind == 2 ? fixture::text(n) : patchy(n, seed);
        };
        size_t count = 0;
        for (auto& f : files) {
            if (!c.all_files && !f.every_code) continue;
            const fs::path path = d / ("t/" + std::string(f.name));
            spit(path, content(f.kind, f.size));
            if (f.final_size >= 0) change.emplace_back(path, content(f.kind, size_t(f.final_size)));
            count++;
        }
        auto entries = read_entries(written_to_tmpfile(d / "t", c.req, change, c.level));
        ASSERT_EQ(entries.size(), count + 1);
        expect_codec_bytes(entries, d / "t", c.req, count, c.level);
        size_t compressed = 0;
        for (auto& e : entries) compressed += !(e.h.flags & ENTRY_FLAG_DIR) && e.h.level != 0;
        // Only the noise and the emptied file are stored as they are.
        EXPECT_EQ(compressed, count - (c.all_files ? 2 : 0));
        free_entries(entries);
    }
}

TEST(StreamedEntries, CompressedBigFilesToAPipeGetTheSameBytes) {
    // Into a pipe a big file that does not compress cannot be read a second
    // time into a header written later: it is read whole instead; one that
    // compresses is protected piece by piece there as well.
    scratch_dir d;
    spit(d / "t/big_noise", noise(compress_stream_min_bytes + 99, 7));
    spit(d / "t/big_text", patchy(compress_stream_min_bytes + 12345, 9));
    spit(d / "t/small", "small");
    const bch_request t8{8, nullptr};
    std::string to_file = written_to_tmpfile(d / "t", t8, {}, 1);

    std::string to_pipe = written_to_pipe(d / "t", t8, 1);
    EXPECT_EQ(to_pipe.size(), to_file.size());
    EXPECT_TRUE(to_pipe == to_file);
}

TEST(StreamedEntries, EveryWorkerCountWritesTheSameBytes) {
    // Big stored files are read, protected and written by several workers
    // at once, each piece at its own offset; big compressed ones are read
    // into the encoder by one.  Whatever the count, the bytes are the
    // codec's, for codes written block and parity in turn (t = 4, t = 8,
    // none) and one protected into a buffer first (the pinned small code).
    scratch_dir d;
    const uint64_t at = compress_stream_min_bytes;
    spit(d / "t/a_noise", noise(3 * at + 12345, 21));
    spit(d / "t/b_exact", noise(2 * at, 22));
    spit(d / "t/c_patchy", patchy(at + 777, 23));
    spit(d / "t/d_small", "small");
    // The encoder is slow on noise: the compressed case has the others.
    spit(d / "c/c_patchy", patchy(2 * at + 777, 24));
    spit(d / "c/d_small", "small");
    const bch_poly* small = bch_poly_by_id(3);
    ASSERT_NE(small, nullptr);
    struct {
        const char* what;
        bch_request req;
        int level;
    } cases[] = {
        {"t = 4, level 0", {4, nullptr}, 0},
        {"t = 8, level 0", {8, nullptr}, 0},
        {"no error correction, level 0", {0, nullptr}, 0},
        {"pinned small code, level 0", {0, small}, 0},
        {"t = 4, level 1", {4, nullptr}, 1},
    };
    const int before = ulvar_threads();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string first;
        for (int n : {1, 2, 3, 8}) {
            ulvar_set_threads(n);
            const fs::path dir = d / (c.level ? "c" : "t");
            std::string bytes = written_to_tmpfile(dir, c.req, {}, c.level);
            if (n == 1) {
                first = bytes;
                auto entries = read_entries(bytes);
                const size_t files = c.level ? 2 : 4;
                ASSERT_EQ(entries.size(), files + 1);
                expect_codec_bytes(entries, dir, c.req, files, c.level);
                free_entries(entries);
            } else {
                EXPECT_TRUE(bytes == first) << n << " workers";
            }
        }
    }
    ulvar_set_threads(before);
}

TEST(StreamedEntries, BigFilesAreArchivedInBoundedMemory) {
    // A file bigger than the memory the program may map: compressed at -1
    // (read into the encoder in pieces: only its compressed form is held)
    // and stored at -0 (read, protected and written in pieces), beside a
    // small one.  Reading the big one whole, as create once did, runs out
    // of memory.  (The address-space limit does not apply under
    // AddressSanitizer, which then only checks the results.)
    const size_t size = 96u << 20;
    const long memory_limit = 80l << 20;
    scratch_dir d;
    spit(d / "t/big", fixture::text(size));
    spit(d / "t/small", "small");
    for (const char* level : {"-1", "-0"}) {
        SCOPED_TRACE(level);
        ulvar_test::run_spec spec;
        spec.cwd = d.path;
        spec.args = {"-c", "--recovery=0", "-y", level, "-T", "2", "t", "t.ulvar"};
        spec.address_space = memory_limit;
        run_result r = ulvar_test::run(spec);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ulvar_test::run_spec check;
        check.cwd = d.path;
        check.args = {"-t", "t.ulvar"};
        run_result t = ulvar_test::run(check);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "  t/ (dir)\n  t/big OK\n  t/small OK\n");
    }
}
