// SPDX-License-Identifier: BSD-2-Clause
// The entry writer: every strategy (whole blob, compressed in pieces, stored
// in pieces, the restream of a big file that does not compress, directories)
// on every kind of sink writes the bytes of encoding each file whole with
// entry_encode, which the reader takes back to the same files; the events
// come in list order; a vanished file, a refused write and a sink that
// cannot seek end or bend the run as documented.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/entry_index.h"
#include "core/entry_writer.h"
#include "core/format.h"
#include "core/sha256.h"
#include "core/workers.h"
#include "tests/fixtures/helpers.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

bytes noise(size_t n, uint32_t seed) { return ulvar_test::random_bytes(n, seed); }

bytes text(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"archive ", "bit ", "rot ", "survive ", "block ", "entry\n"};
    bytes v;
    v.reserve(n + 16);
    while (v.size() < n) {
        const char* w = words[rng() % 6];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

// A sink in memory that can seek (the stored-in-pieces strategy then takes
// it, writing through write() since there is no descriptor).
class memory_sink : public entry_writer_sink {
public:
    bytes data;
    int write(const void* p, size_t n) override {
        const auto* b = static_cast<const uint8_t*>(p);
        if (at_ + n > data.size()) data.resize(at_ + n);
        std::memcpy(data.data() + at_, b, n);
        at_ += n;
        return 0;
    }
    int64_t tell() override { return static_cast<int64_t>(at_); }
    int seek(int64_t at) override {
        if (at < 0 || static_cast<uint64_t>(at) > data.size()) return -1;
        at_ = static_cast<size_t>(at);
        return 0;
    }

private:
    size_t at_ = 0;
};

// Write only, like a pipe: big stored files go through the queue.
class stream_sink : public entry_writer_sink {
public:
    bytes data;
    // Writes fail with ENOSPC once this many bytes are in.
    size_t room = SIZE_MAX;
    int write(const void* p, size_t n) override {
        if (data.size() + n > room) {
            errno = ENOSPC;
            return -1;
        }
        const auto* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
        return 0;
    }
};

// What the writer told, one line per event.
class event_log : public entry_writer_events {
public:
    std::vector<std::string> lines;
    void written(const entry_header& h, uint64_t original, uint64_t stored, bool) override {
        lines.push_back("file " + std::string(h.path) + " " + std::to_string(original) + " " +
                        std::to_string(stored));
    }
    void dir_written(const entry_source& e) override { lines.push_back("dir " + std::string(e.stored_path)); }
    void changed(const entry_source& e) override { lines.push_back("changed " + std::string(e.stored_path)); }
    void left_out(const entry_source& e, int err) override {
        lines.push_back("left out " + std::string(e.stored_path) + " " + std::to_string(err));
    }
    void failed(const entry_source& e, entry_writer_failure why) override {
        lines.push_back("failed " + std::string(e.stored_path) + " " + std::to_string(int(why)));
    }
};

struct tree_file {
    std::string name;  // stored path; a trailing '/' makes a directory
    bytes data;
};

// The files on disk and the sources naming them, in the given order.
struct tree {
    ulvar_test::scratch_dir dir{"ulvar-entry-writer"};
    fs::path root = dir.path;
    std::vector<tree_file> files;
    std::vector<std::string> source_paths, stored_paths;
    std::vector<entry_source> sources;

    explicit tree(std::vector<tree_file> fs_) : files(std::move(fs_)) {
        for (const tree_file& f : files) {
            fs::path p = root / f.name;
            if (f.name.back() == '/') {
                fs::create_directories(p);
            } else {
                FILE* out = std::fopen(p.c_str(), "wb");
                if (!f.data.empty()) std::fwrite(f.data.data(), 1, f.data.size(), out);
                std::fclose(out);
            }
            source_paths.push_back(p.string());
            stored_paths.push_back(f.name);
        }
        for (size_t i = 0; i < files.size(); i++) {
            entry_source s{};
            s.source_path = source_paths[i].data();
            s.stored_path = stored_paths[i].data();
            s.is_dir = files[i].name.back() == '/';
            s.mode = s.is_dir ? 0755 : 0644;
            s.size = files[i].data.size();
            // From the name, so that a tree without one of them keeps the
            // others' times.
            s.mtime = 1700000000 + int64_t(std::hash<std::string>{}(files[i].name) % 100000);
            sources.push_back(s);
        }
    }
};

void append_header(bytes& out, const entry_header& h) {
    uint8_t b[ULVAR_ENTRY_HEADER_LEN];
    const size_t plen = std::strlen(h.path);
    entry_header_encode(&h, uint16_t(plen), b);
    out.insert(out.end(), b, b + sizeof b);
    out.insert(out.end(), h.path, h.path + plen);
}

// The entries as encoding each file whole, one at a time, gives them.
bytes reference(const tree& t, int level, const bch_request& req) {
    bytes out;
    for (size_t i = 0; i < t.files.size(); i++) {
        const entry_source& s = t.sources[i];
        entry_header h{};
        h.path = s.stored_path;
        h.mode = s.mode;
        h.mtime = s.mtime;
        if (s.is_dir) {
            h.level = uint8_t(level);
            h.flags = ENTRY_FLAG_DIR;
            h.crc16 = crc16_of(nullptr, 0);
            ulvar_sha256(nullptr, 0, h.sha256);
            append_header(out, h);
            continue;
        }
        const bytes& raw = t.files[i].data;
        entry_encoded e;
        EXPECT_EQ(entry_encode(raw.data(), raw.size(), level, &req, &e), 0);
        h.level = uint8_t(e.level_used);
        h.flags = e.ecc ? ENTRY_FLAG_ECC : 0;
        h.poly_id = e.poly_id;
        h.raw_size = raw.size();
        h.stored_size = e.stored_len;
        h.blob_size = e.blob_len;
        std::memcpy(h.sha256, e.sha256, 32);
        h.crc16 = e.crc16;
        append_header(out, h);
        out.insert(out.end(), e.stored, e.stored + e.stored_len);
        std::free(e.stored);
    }
    return out;
}

// Reads the entries back as the reader does and checks each against its
// file: type, mode, time and, decoded from the stored bytes, the data.
void expect_reads_back(const bytes& archive, const tree& t) {
    ulvar_test::file_ptr owner(std::tmpfile());
    FILE* f = owner.get();
    ASSERT_NE(f, nullptr);
    std::fwrite(archive.data(), 1, archive.size(), f);
    static const uint8_t end_marker[2] = {0, 0};
    std::fwrite(end_marker, 1, 2, f);
    std::rewind(f);
    for (size_t i = 0; i < t.files.size(); i++) {
        SCOPED_TRACE(t.files[i].name);
        entry_header h{};
        ASSERT_EQ(read_entry_header(f, &h), 0);
        EXPECT_STREQ(h.path, t.files[i].name.c_str());
        EXPECT_EQ(h.mode, t.sources[i].mode);
        EXPECT_EQ(h.mtime, t.sources[i].mtime);
        EXPECT_EQ((h.flags & ENTRY_FLAG_DIR) != 0, t.sources[i].is_dir != 0);
        bytes stored(h.stored_size);
        ASSERT_EQ(std::fread(stored.data(), 1, stored.size(), f), stored.size());
        if (!t.sources[i].is_dir) {
            entry_fields fields;
            fields.level = h.level;
            fields.ecc = (h.flags & ENTRY_FLAG_ECC) != 0;
            fields.poly_id = h.poly_id;
            fields.crc16 = h.crc16;
            fields.blob_len = h.blob_size;
            fields.sha256 = h.sha256;
            fields.max_raw = h.raw_size;
            uint8_t* raw = nullptr;
            uint64_t raw_len = 0;
            ASSERT_EQ(entry_decode(stored.data(), stored.size(), fields, &raw, &raw_len, nullptr), 0);
            EXPECT_TRUE(bytes(raw, raw + raw_len) == t.files[i].data);
            std::free(raw);
        }
        entry_header_free(&h);
    }
    entry_header h{};
    EXPECT_EQ(read_entry_header(f, &h), ULVAR_HEADER_END);
}

enum sink_kind { MEMORY, FILE_DIRECT, STREAM };

struct written_run {
    int rc = 0;
    bytes data;
    entry_writer_result res;
    event_log log;
    archive_index index;
};

written_run write_tree(const tree& t, int level, const bch_request& req, sink_kind kind,
                       bool leave_out = false) {
    written_run w;
    entry_writer_options opt;
    opt.level = level;
    opt.req = &req;
    opt.index = &w.index;
    opt.leave_out_unreadable = leave_out;
    if (kind == FILE_DIRECT) {
        FILE* f = std::tmpfile();
        entry_writer_file_sink sink(f);
        w.rc = entry_writer_write(sink, t.sources.data(), t.sources.size(), opt, w.log, &w.res);
        std::fflush(f);
        const long n = std::ftell(f);
        w.data.resize(size_t(n));
        std::rewind(f);
        EXPECT_EQ(std::fread(w.data.data(), 1, w.data.size(), f), w.data.size());
        std::fclose(f);
    } else if (kind == MEMORY) {
        memory_sink sink;
        w.rc = entry_writer_write(sink, t.sources.data(), t.sources.size(), opt, w.log, &w.res);
        w.data = sink.data;
    } else {
        stream_sink sink;
        w.rc = entry_writer_write(sink, t.sources.data(), t.sources.size(), opt, w.log, &w.res);
        w.data = sink.data;
    }
    return w;
}

struct thread_guard {
    int saved = ulvar_threads();
    ~thread_guard() { ulvar_set_threads(saved); }
};

}  // namespace

TEST(EntryWriter, EveryStrategyWritesTheBytesOfWholeEncodingAndReadsBack) {
    const uint64_t big = stream_min_bytes + 12345;  // takes a piece strategy
    const bch_poly* pinned = bch_poly_for_data(4000, 4);
    ASSERT_NE(pinned, nullptr);
    struct case_ {
        const char* name;
        std::vector<tree_file> files;
        int level;
        bch_request req;
        sink_kind sink;
        bool restream = false;                // the big noise file is compressed, then stored
        std::vector<int> threads = {1, 4};    // worker counts, the same bytes for each
    };
    const std::vector<case_> cases = {
        {"whole blobs and directories, level 6",
         {{"d/", {}}, {"d/a", text(5000, 1)}, {"d/empty", {}}, {"d/noise", noise(3000, 2)},
          {"e/", {}}, {"e/b", text(70000, 3)}},
         6, {8, nullptr}, MEMORY},
        {"whole blobs stored at level 0, no code",
         {{"a", text(4000, 4)}, {"b", noise(100, 5)}, {"c", {}}}, 0, {0, nullptr}, STREAM},
        {"compressed in pieces", {{"big", text(big, 6)}, {"small", text(900, 7)}}, 1, {8, nullptr},
         FILE_DIRECT},
        {"compressed in pieces, pinned small code", {{"big", text(big, 8)}}, 1, {0, pinned}, MEMORY},
        {"restream of a big file that does not compress", {{"big", noise(big, 9)}, {"z", text(10, 1)}},
         1, {8, nullptr}, FILE_DIRECT, true},
        {"restream where the sink cannot seek", {{"big", noise(big, 10)}}, 1, {8, nullptr}, STREAM,
         true, {3}},
        {"stored in pieces, positional writes", {{"a", text(10, 2)}, {"big", noise(big, 11)}, {"c", text(20, 3)}},
         0, {8, nullptr}, FILE_DIRECT},
        {"stored in pieces through write()", {{"big", noise(2 * big, 12)}}, 0, {16, nullptr}, MEMORY},
        {"stored in pieces, no code", {{"big", noise(big, 13)}}, 0, {0, nullptr}, FILE_DIRECT},
        {"big stored file where the sink cannot seek", {{"big", noise(big, 14)}, {"d/", {}}}, 0,
         {8, nullptr}, STREAM},
    };
    thread_guard keep;
    for (size_t c = 0; c < cases.size(); c++) {
        SCOPED_TRACE(cases[c].name);
        const tree t(cases[c].files);
        // A file that does not get smaller is stored (level 0) whatever the
        // level: its whole encoding is taken at level 0, which spares the
        // reference a slow compression of noise.
        const int ref_level = cases[c].restream ? 0 : cases[c].level;
        const bytes want = reference(t, ref_level, cases[c].req);
        for (int threads : cases[c].threads) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            ulvar_set_threads(threads);
            written_run w = write_tree(t, cases[c].level, cases[c].req, cases[c].sink);
            ASSERT_EQ(w.rc, 0);
            EXPECT_EQ(w.res.failure, ENTRY_WRITER_OK);
            EXPECT_TRUE(w.data == want) << w.data.size() << " bytes written, " << want.size()
                                        << " expected";
            expect_reads_back(w.data, t);
            // One event per entry, in list order, and the totals and index
            // records add up to what was written.
            ASSERT_EQ(w.log.lines.size(), t.files.size());
            uint64_t in = 0;
            for (size_t i = 0; i < t.files.size(); i++) {
                const std::string& n = t.files[i].name;
                std::string told = n.back() == '/' ? "dir " : "file ";
                told += n;
                if (n.back() != '/') told += ' ';
                EXPECT_EQ(w.log.lines[i].rfind(told, 0), 0u) << w.log.lines[i];
                in += t.files[i].data.size();
            }
            EXPECT_EQ(w.res.total_in, in);
            EXPECT_EQ(w.index.records.size(), t.files.size());
            EXPECT_EQ(w.index.end_marker, w.data.size());
            EXPECT_EQ(w.res.left_out + w.res.changed, 0u);
        }
    }
}

TEST(EntryWriter, AVanishedFileIsLeftOutOrEndsTheRunAndARefusedWriteIsTheResult) {
    const bch_request req{8, nullptr};
    const tree t({{"a", text(300, 1)}, {"b", text(400, 2)}, {"c", text(500, 3)}});
    fs::remove(t.source_paths[1]);
    thread_guard keep;
    ulvar_set_threads(2);

    // Left out: the others are written as they would be without it.  It is
    // told when the writer reaches it, before the queued entry ahead of it
    // is written.
    written_run kept = write_tree(t, 6, req, MEMORY, true);
    ASSERT_EQ(kept.rc, 0);
    EXPECT_EQ(kept.res.left_out, 1u);
    ASSERT_EQ(kept.log.lines.size(), 3u);
    EXPECT_EQ(kept.log.lines[0], "left out b " + std::to_string(ENOENT));
    EXPECT_EQ(kept.log.lines[1].rfind("file a ", 0), 0u);
    EXPECT_EQ(kept.log.lines[2].rfind("file c ", 0), 0u);
    const tree without({{"a", text(300, 1)}, {"c", text(500, 3)}});
    EXPECT_TRUE(kept.data == reference(without, 6, req));

    // Not left out: the run ends at it, after the entry before it.
    written_run ended = write_tree(t, 6, req, MEMORY, false);
    EXPECT_EQ(ended.rc, -1);
    EXPECT_EQ(ended.res.failure, ENTRY_WRITER_READ);
    ASSERT_EQ(ended.log.lines.size(), 1u);
    EXPECT_EQ(ended.log.lines[0], "failed b " + std::to_string(int(ENTRY_WRITER_READ)));

    // A sink that fills up: the write's error comes back, nothing is told.
    const tree ok({{"a", text(300, 1)}, {"b", text(400, 2)}});
    stream_sink full;
    full.room = 100;
    event_log log;
    entry_writer_options opt;
    opt.req = &req;
    entry_writer_result res;
    EXPECT_EQ(entry_writer_write(full, ok.sources.data(), ok.sources.size(), opt, log, &res), -1);
    EXPECT_EQ(res.failure, ENTRY_WRITER_WRITE);
    EXPECT_EQ(res.write_errno, ENOSPC);
    EXPECT_TRUE(log.lines.empty());
}
