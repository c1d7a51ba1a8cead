// SPDX-License-Identifier: BSD-2-Clause
// The core's messages go to the reporter the command installs, whole and
// one call per message, and none of them to standard error; with no
// reporter installed they go to standard error.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/archive_lock.h"
#include "core/archive_reader.h"
#include "core/report.h"
#include "core/temp_files.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "tests/fixtures/archive_fixture.h"
#include "tests/fixtures/helpers.h"
#include "tests/fixtures/index_craft.h"

namespace fs = std::filesystem;

namespace {

struct collector {
    std::mutex lock;
    std::vector<std::string> messages;
    // Run after each message: a case that waits (for a lock) ends its wait
    // here, once it has been told, so that no timing is involved.
    std::function<void()> then;
};

void collect(void* ctx, const char* text) {
    auto* c = static_cast<collector*>(ctx);
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->messages.emplace_back(text);
    }
    if (c->then) c->then();
}

// Walks the archive at path as the reading modes do, by its index when it
// has a usable one, naming it "a.ulvar"; the number of entries handed out.
size_t walk(const std::string& path) {
    FILE* f = nullptr;
    uint32_t count = 0;
    uint64_t size = 0;
    if (open_archive(path.c_str(), &f, &count, &size) != ULVAR_EXIT_OK) return 0;
    entry_walk w;
    entry_walk_start(&w, f, "a.ulvar", size);
    size_t n = 0;
    entry_header h;
    while (entry_walk_next(&w, &h) == 0) {
        entry_header_free(&h);
        ++n;
    }
    std::fclose(f);
    return n;
}

class Reporter : public testing::Test {
protected:
    void SetUp() override {
        ulvar_set_progname("ulvar");
        ASSERT_FALSE(dir_.empty());
        before_ = ulvar_set_reporter({collect, &got_});
    }
    void TearDown() override { ulvar_set_reporter(before_); }
    std::string put(const std::string& name, const std::string& bytes) {
        const std::string p = dir_ + "/" + name;
        EXPECT_TRUE(fixture::save(p, bytes));
        return p;
    }

    ulvar_test::scratch_dir scratch_{"ulvar-core-report"};
    std::string dir_ = scratch_.path.string();
    collector got_;
    ulvar_reporter before_;
};

}  // namespace

TEST_F(Reporter, EveryKindOfCoreMessageReachesTheReporterAndNotStandardError) {
    const std::string missing = dir_ + "/none.ulvar";
    const std::string long_missing = dir_ + "/" + std::string(700, 'n');
    const std::string not_ulvar = put("text.ulvar", "plain text, no archive here");
    const std::string v4 = put("v4.ulvar", fixture::global_header(0, 4) + std::string(2, '\0'));
    const std::string cut = put("cut.ulvar", fixture::global_header(1, 5) + std::string(40, 'x'));
    arc_reader reader;
    reader.archive = "a.ulvar";
    const std::string locked = put("locked.ulvar", fixture::global_header(0) + std::string(2, '\0'));
    // A temporary file whose run has ended: named after a child that has
    // been reaped, so no process of that id holds it.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string stale = put("stale-" + std::to_string(gone) + ".abcdef", "partial");
    // The entry walk's messages, on index_craft's sample archive and its
    // index: one that lies, and honest ones that damage reached.
    const std::string plain = fixture::archive_bytes(index_craft::sample_entries());
    const auto plain_entries = fixture::parse_archive(plain).entries;
    ASSERT_EQ(plain_entries.size(), 4u);
    const std::string indexed = index_craft::with_index(plain, index_craft::collect(plain));
    index_craft::crafted lie = index_craft::cases().at(0);
    ASSERT_EQ(lie.name, "gap");
    const std::string lying = put("lying.ulvar", lie.bytes);
    const std::string footer_hit = put("footer.ulvar", fixture::flip_bit(indexed, (indexed.size() - 30) * 8));
    std::string coded = indexed;  // the index's coded records beyond repair: every
    // stored byte between the header copies (its table entry and footer follow it)
    for (size_t i = plain.size() + 48 + 152; i < indexed.size() - 80 - 76; i++) coded.at(i) ^= 0x55;
    const std::string index_hit = put("index.ulvar", coded);
    const std::string index_hit_why = "the index has more damage than its code corrects";
    const std::string cut_trailer = put("cut-trailer.ulvar", indexed.substr(0, plain.size() + (indexed.size() - plain.size()) / 2));
    std::string header = indexed;  // the whole header of sm/b.txt
    for (size_t i = 0; i < 80; i++) header[plain_entries[1].offset + i] = char(0xA5 ^ i);
    const std::string header_hit = put("header.ulvar", header);
    struct {
        const char* what;
        std::function<void()> run;
        std::string message;
    } cases[] = {
        {"missing archive",
         [&] {
             FILE* f = nullptr;
             EXPECT_EQ(open_archive(missing.c_str(), &f, nullptr, nullptr), ULVAR_EXIT_IO);
         },
         "ulvar: cannot open " + missing + ": No such file or directory\n"},
        {"a message longer than any fixed buffer",
         [&] {
             FILE* f = nullptr;
             EXPECT_EQ(open_archive(long_missing.c_str(), &f, nullptr, nullptr), ULVAR_EXIT_IO);
         },
         "ulvar: cannot open " + long_missing + ": File name too long\n"},
        {"not an archive",
         [&] {
             FILE* f = nullptr;
             EXPECT_EQ(open_archive(not_ulvar.c_str(), &f, nullptr, nullptr), ULVAR_EXIT_CORRUPT);
         },
         "ulvar: " + not_ulvar + " is not an ulvar archive (bad magic/version)\n"},
        {"version 4 refused by the scan",
         [&] {
             scan_list l{};
             EXPECT_EQ(scan_archive(v4.c_str(), nullptr, nullptr, nullptr, &l, nullptr), -1);
         },
         "ulvar: " + v4 + " is an ULVR v4 archive, which predates the CRC16 migration (v5); "
                          "re-create it with ulvar -c -- it cannot be read by this version\n"},
        {"truncated entry in the scan",
         [&] {
             scan_list l{};
             EXPECT_EQ(scan_archive(cut.c_str(), nullptr, nullptr, nullptr, &l, nullptr), -1);
         },
         "ulvar: " + cut + " is truncated or has a corrupt entry header\n"},
        {"reader event",
         [&] {
             arc_event ev;
             ev.kind = ARC_NO_END;
             arc_report(&reader, &ev);
         },
         "ulvar: a.ulvar: no end marker: the archive is truncated\n"},
        {"entry codec",
         [&] { crc_fail_report(0x1234, 0xabcd); },
         "ulvar: entry CRC16 mismatch (stored 1234, computed abcd): data corrupt\n"},
        {"temporary file",
         [&] {
             char* name = nullptr;
             EXPECT_EQ(temp_in_same_dir((missing + "/x").c_str(), &name), nullptr);
         },
         "ulvar: cannot create temp file " + missing + "/.ulvar-tmp-XXXXXX: No such file or directory\n"},
        {"lock held by another run",
         [&] {
             // Another open file description holds the lock, as another run
             // would; it lets go as soon as the wait has been announced to
             // the reporter (or, where the announcement went elsewhere,
             // after a while, so that the failure ends).
             const int holder = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
             const int fd = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_GE(holder, 0);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(flock(holder, LOCK_EX), 0);
             std::mutex m;
             std::condition_variable cv;
             bool told = false;
             got_.then = [&] {
                 std::lock_guard<std::mutex> g(m);
                 told = true;
                 cv.notify_all();
             };
             std::thread other_run([&] {
                 std::unique_lock<std::mutex> g(m);
                 cv.wait_for(g, std::chrono::seconds(20), [&] { return told; });
                 flock(holder, LOCK_UN);
             });
             EXPECT_EQ(archive_lock_shared(fd, "a.ulvar"), 0);
             other_run.join();
             got_.then = nullptr;
             close(fd);
             close(holder);
         },
         "ulvar: a.ulvar is in use by another run; waiting for it to finish\n"},
        {"temporary file of a run that is gone",
         [&] {
             const int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ASSERT_GE(dfd, 0);
             temp_remove_stale_at(dfd, "stale-", "here");
             close(dfd);
             EXPECT_FALSE(fs::exists(stale));
         },
         "ulvar: removed here/" + fs::path(stale).filename().string() +
             ", left behind by an interrupted run\n"},
        {"index that contradicts the archive",
         [&] { EXPECT_EQ(walk(lying), 4u); },
         "ulvar: a.ulvar: the index disagrees with the archive (" + lie.reason + "); read by its headers\n"},
        {"trailer damaged around an intact index",
         [&] { EXPECT_EQ(walk(footer_hit), 4u); },
         "ulvar: a.ulvar: warning: damaged trailer (its footer is damaged); its index is intact\n"},
        {"trailer damaged with its index",
         [&] { EXPECT_EQ(walk(index_hit), 4u); },
         "ulvar: a.ulvar: warning: damaged trailer (" + index_hit_why + "); read as a plain archive\n"},
        {"trailer found only at the end of the walk",
         [&] { EXPECT_EQ(walk(cut_trailer), 4u); },
         "ulvar: a.ulvar: warning: damaged trailer (the trailer is cut short); read as a plain archive\n"},
        {"header restored from the index",
         [&] { EXPECT_EQ(walk(header_hit), 4u); },
         "ulvar: a.ulvar: entry 2 (sm/b.txt) at offset " + std::to_string(plain_entries[1].offset) +
             ": damaged header or path, restored from the index\n"},
    };
    for (const auto& c : cases) {
        got_.messages.clear();
        testing::internal::CaptureStderr();
        c.run();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(got_.messages, std::vector<std::string>{c.message}) << c.what;
    }

    // Without a reporter of the command's, the same message goes to
    // standard error.
    ulvar_set_reporter({});
    got_.messages.clear();
    testing::internal::CaptureStderr();
    cases[0].run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), cases[0].message);
    EXPECT_TRUE(got_.messages.empty());
}
