// SPDX-License-Identifier: BSD-2-Clause
// The repair command on several threads: the entries' repairs run on the
// run's workers, and what comes out (lines, status, files) is what one
// thread makes of the same archive.
//
// Damaged entries use code 11 (m 10, t 8) over 129-byte blobs, as in
// test_repair_cmd.cpp, so every Chase search is short.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_repair_support.h"
#include "tests/fixtures/threads.h"

namespace {

using namespace repair_test;
using ulvar_test::mask_timings;
using ulvar_test::sanitizer_threads;
using ulvar_test::threads_of;

constexpr int kCode = 11;
constexpr int kT = 8;

entry_fixture small(uint32_t seed) { return make_entry(noise(129, seed), kCode); }

// An archive whose entries need every kind of work: intact ones (many, so
// that the workers get batches of them), one for each search level, one no
// search reaches, an erasure, and directories.
struct mixed_archive {
    std::vector<std::string> files;
    std::vector<entry_fixture> fixtures;
};

mixed_archive write_mixed(const fs::path& p) {
    mixed_archive m;
    std::vector<archive_entry> entries = {dir_entry("d")};
    auto add = [&](const std::string& path, const entry_fixture& e) {
        m.files.push_back(path);
        m.fixtures.push_back(e);
        entries.push_back(file_entry(path, e));
    };
    for (uint32_t i = 0; i < 150; ++i) add("d/f" + std::to_string(i), small(1000 + i));
    entry_fixture l1 = small(11), l2 = small(12), l3 = small(13), lost = small(14);
    l1.damage(1, kT + 1);
    l2.damage(1, kT + 2);
    l3.damage(0, kT + 1);
    l3.damage(1, kT + 1);
    lost.damage(1, kT + 4);
    add("d/l1", l1);
    add("d/l2", l2);
    entries.push_back(dir_entry("e"));
    add("e/l3", l3);
    add("e/lost", lost);
    // An lzip blob over several blocks with a zeroed stretch in one.
    entry_fixture erased = make_entry(noise(1500, 15), kCode, 6);
    EXPECT_GE(erased.blocks(), 3u);
    std::fill_n(erased.stored.begin() + ptrdiff_t(erased.block_offset(1)) + 10, 64, uint8_t(0));
    add("e/erased", erased);
    for (uint32_t i = 0; i < 40; ++i) add("e/g" + std::to_string(i), small(2000 + i));
    EXPECT_TRUE(write_ulvr(p, entries));
    return m;
}

// -T 1, 2 and 8 print the same lines in the same order, end with the same
// status and write the same files, searches and erasures included.
TEST(RepairThreads, EveryThreadCountPrintsAndWritesWhatOneThreadDoes) {
    scratch_dir s;
    const mixed_archive m = write_mixed(s / "a.ulvar");
    run_result one;
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        const std::string out = std::string("out") + threads;
        const run_result r = run_ulvar(s.path, {"-r", "-v", "-T", threads, "a.ulvar", out});
        EXPECT_EQ(r.status, 3) << r.err;
        for (size_t i = 0; i < m.files.size(); ++i) {
            const bool gone = m.files[i] == "e/lost" || m.files[i] == "e/erased";
            EXPECT_EQ(fs::exists(s / out / m.files[i]), !gone) << m.files[i];
            if (!gone) {
                EXPECT_EQ(slurp(s / out / m.files[i]), as_string(m.fixtures[i].raw)) << m.files[i];
            }
        }
        if (threads[0] == '1') {
            one = r;
            // The one-thread run is the reference: it did search, and it
            // did leave the erasure alone.
            EXPECT_NE(r.out.find("d/l2: RECOVERED at L2"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("e/l3: RECOVERED at L3"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("e/erased: FAILED (stage erasure)"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("deep repair: 193 recovered (L0 190, L1 1, L2 1, L3 1), 2 failed, 2 directories"),
                      std::string::npos)
                << r.out;
            continue;
        }
        EXPECT_EQ(r.status, one.status);
        EXPECT_EQ(mask_timings(r.out, "T"), mask_timings(one.out, "T"));
        EXPECT_EQ(r.err, one.err);
    }
}

// -r -T 4 repairs on a pool of workers: when the first entry's repair
// stops at the test seam, the run has more threads than the one that
// walks, and no more than four.
TEST(RepairThreads, ARepairAskedForFourThreadsRunsOnFour) {
    scratch_dir s;
    write_mixed(s / "a.ulvar");
    const fs::path pause = s / "pause-repairing";
    std::atomic<bool> done{false};
    std::atomic<size_t> at_pause{0};
    std::thread watcher([&] {
        while (!done && !fs::exists(pause)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done) return;
        // The file holds the pid once it is renamed into place.
        const pid_t pid = pid_t(std::stol(slurp(pause)));
        at_pause = threads_of(pid);
        fs::remove(pause);
    });
    ulvar_test::run_spec spec;
    spec.args = {"-r", "-T", "4", "a.ulvar", "out"};
    spec.cwd = s.path.string();
    spec.cpu_seconds = 60;
    spec.timeout_seconds = 120;
    spec.env = {{"ULVAR_TEST_PAUSE", "repairing:" + pause.string()}};
    const run_result r = ulvar_test::run(spec);
    done = true;
    watcher.join();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_GT(at_pause.load(), 0u) << "the run never stopped at its pause";
    EXPECT_GE(at_pause.load(), 2u + sanitizer_threads);
    EXPECT_LE(at_pause.load(), 4u + sanitizer_threads);
}

}  // namespace
