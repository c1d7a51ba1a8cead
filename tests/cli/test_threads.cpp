// SPDX-License-Identifier: BSD-2-Clause
// The worker count: every mode that runs on workers gives the same archive
// bytes, lines and statuses for 1, 2, 3 and 8 workers, however the count is
// given (-T N, -TN, --threads=N, ULVAR_THREADS); bad counts are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "test_create_support.h"
#include "tests/fixtures/threads.h"
#include "cli/extract.h"
#include "core/archive_io.h"
#include "core/workers.h"

using namespace create_test;
using ulvar_test::sanitizer_threads;
using ulvar_test::threads_of;

namespace {

using ulvar_test::tree_of;

// Runs the program in cwd with the worker count given in one of its forms.
run_result run_with(const fs::path& cwd, int threads, int form, std::vector<std::string> args) {
    ulvar_test::run_spec spec;
    spec.cwd = cwd;
    spec.cpu_seconds = 60;
    const std::string n = std::to_string(threads);
    switch (form % 4) {
        case 0: args.insert(args.begin() + 1, {"-T", n}); break;
        case 1: args.insert(args.begin() + 1, "-T" + n); break;
        case 2: args.push_back("--threads=" + n); break;
        default: spec.env.push_back({"ULVAR_THREADS", n}); break;
    }
    spec.args = args;
    return ulvar_test::run(spec);
}

// The first line where two outputs part, or "" when they are equal.
std::string first_difference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    std::istringstream x(a), y(b);
    std::string la, lb;
    for (int line = 1;; ++line) {
        bool ga = bool(std::getline(x, la)), gb = bool(std::getline(y, lb));
        if (!ga && !gb) return "differ in the last line feed";
        if (la != lb || ga != gb)
            return "line " + std::to_string(line) + ": '" + la + "' vs '" + lb + "'";
    }
}

struct outcome {
    int status;
    std::string out, err, archive;
    std::map<std::string, std::string> extracted;
};

}  // namespace

TEST(Threads, EveryCountGivesTheSameArchivesLinesAndStatuses) {
    scratch_dir d;
    // A mixed tree: directories (one empty), an empty file, tiny, text,
    // incompressible and set-id files, and enough small files that the
    // writer's queue flushes in between.
    fs::create_directories(d / "t/empty");
    spit(d / "t/zero", "");
    spit(d / "t/one", "1");
    spit(d / "t/docs/text.txt", fixture::text(300000));
    spit(d / "t/docs/noise.bin", noise(100000, 1));
    for (int i = 0; i < 40; i++)
        spit(d / ("t/many/f" + std::to_string(i)), i % 2 ? noise(size_t(i) * 97, i) : fixture::text(size_t(i) * 301));
    fs::permissions(d / "t/one", fs::perms(06755));
    spit(d / "more/new.txt", "appended");
    spit(d / "more/t/docs/text.txt", "replaces a stored path");

    struct step {
        const char* what;
        std::vector<std::string> args;  // run in the step's own directory
    };
    const std::vector<step> steps = {
        {"create", {"-c", "-y", "../t", "a.ulvar"}},
        {"create stored", {"-c", "-y", "-0", "-e", "5", "../t", "b.ulvar"}},
        {"append in place", {"-a", "a.ulvar", "../more/new.txt"}},
        {"append rewriting", {"-a", "a.ulvar", "../more/t"}},
        // A recovery record, built and then kept current by an append.
        {"create recorded", {"-c", "-y", "--recovery=2", "../t", "c.ulvar"}},
        {"append recorded", {"-a", "c.ulvar", "../more/new.txt"}},
        {"test recorded", {"-t", "c.ulvar"}},
        {"test", {"-t", "a.ulvar"}},
        {"test stored", {"-t", "b.ulvar"}},
        {"list", {"-l", "a.ulvar"}},
        {"extract", {"-d", "-y", "a.ulvar", "out"}},
        {"repair", {"-r", "b.ulvar", "fixed"}},
    };
    std::map<std::string, outcome> first;
    int form = 0;
    for (int threads : {1, 2, 3, 8}) {
        fs::path work = d / ("run" + std::to_string(threads));
        fs::create_directories(work);
        for (const step& s : steps) {
            SCOPED_TRACE(testing::Message() << s.what << ", " << threads << " workers");
            run_result r = run_with(work, threads, form++, s.args);
            // Repair reports how long each entry took; only the clock may differ.
            r.out = ulvar_test::mask_timings(r.out, "Ts");
            outcome o{r.status, r.out, r.err,
                      slurp(work / "a.ulvar") + slurp(work / "b.ulvar") + slurp(work / "c.ulvar"), {}};
            if (fs::exists(work / "out")) o.extracted = tree_of(work / "out");
            if (fs::exists(work / "fixed")) {
                auto fixed = tree_of(work / "fixed");
                o.extracted.insert(fixed.begin(), fixed.end());
            }
            auto [it, fresh] = first.emplace(s.what, o);
            if (fresh) {
                EXPECT_EQ(r.status, 0) << r.err;
                continue;
            }
            const outcome& want = it->second;
            EXPECT_EQ(o.status, want.status);
            EXPECT_EQ(first_difference(o.out, want.out), "");
            EXPECT_EQ(first_difference(o.err, want.err), "");
            EXPECT_TRUE(o.archive == want.archive);
            EXPECT_TRUE(o.extracted == want.extracted);
        }
    }
    // The extracted tree is the input with the appended files.
    auto got = first["extract"].extracted;
    EXPECT_EQ(got["t/docs/text.txt"], "replaces a stored path");
    EXPECT_EQ(got["new.txt"], "appended");
    EXPECT_EQ(got["t/many/f7"], slurp(d / "t/many/f7"));
}

TEST(Threads, BadCountsAreRefused) {
    scratch_dir d;
    spit(d / "f", "x");
    struct {
        std::vector<std::string> args;
        std::optional<std::string> env;
        std::string err;
    } cases[] = {
        {{"-c", "f", "-T"}, {}, "ulvar: -T needs a number of threads\n"},
        {{"-c", "f", "--threads"}, {}, "ulvar: -T needs a number of threads\n"},
        {{"-c", "f", "-T", "x"}, {}, "ulvar: bad thread count 'x' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f", "--threads=-1"}, {}, "ulvar: bad thread count '-1' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f", "-T4097"}, {}, "ulvar: bad thread count '4097' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f", "--threads="}, {}, "ulvar: bad thread count '' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f"}, "2x", "ulvar: bad ULVAR_THREADS '2x' (want 0..4096, 0 = all cores)\n"},
        {{"-c", "f"}, "-1", "ulvar: bad ULVAR_THREADS '-1' (want 0..4096, 0 = all cores)\n"},
    };
    for (auto& c : cases) {
        ulvar_test::run_spec spec;
        spec.cwd = d.path;
        spec.args = c.args;
        if (c.env) spec.env.push_back({"ULVAR_THREADS", *c.env});
        run_result r = ulvar_test::run(spec);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(d / "f.ulvar")) << c.err;
    }
}

// Damage makes the codec and the reader speak: CRC-16 messages from the
// workers, a corrected header from the walk on the main thread.  Every line
// must still come in archive order, for every worker count, in both -t and
// -d, whether the walk is by the index or by the headers.
TEST(Threads, DamageIsReportedInArchiveOrderForEveryCount) {
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "walk by the index" : "walk by the headers");
        scratch_dir d;
        // Entry 12 is big, so that its check is still running on a worker
        // when the walk meets the damaged header after it.
        for (int i = 0; i < 30; i++)
            spit(d / ("t/f" + std::to_string(10 + i)),
                 i == 2 ? noise(16u << 20, 3) : fixture::text(size_t(500 + i * 211)));
        std::vector<std::string> create = {"-c", "--recovery=0", "-0", "-e", "0", "t", "a.ulvar"};
        if (!indexed) create.insert(create.begin() + 1, "--no-index");
        ASSERT_EQ(run_ulvar(d.path, create).status, 0);
        std::string bytes = slurp(d / "a.ulvar");
        auto a = fixture::parse_archive(bytes);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(a.entries.size(), 31u);
        // Stored data of entries 2, 3, 4 and 20 (no error correction: a
        // CRC-16 message each), and one bit of entry 5's modification
        // time, which the header CRC-32 corrects.
        for (size_t i : {2, 3, 4, 20}) {
            const auto& e = a.entries[i];
            bytes[e.offset + 80 + e.path.size() + e.stored.size() / 2] ^= 0x10;
        }
        bytes[a.entries[5].offset + 67] ^= 0x04;
        spit(d / "a.ulvar", bytes);

        std::optional<run_result> first_t, first_d;
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            run_result t = run_with(d.path, threads, threads, {"-t", "a.ulvar"});
            fs::remove_all(d / ("out" + std::to_string(threads)));
            run_result x = run_with(d.path, threads, threads + 1,
                                    {"-d", "-y", "a.ulvar", "out" + std::to_string(threads)});
            if (!first_t) {
                first_t = t;
                first_d = x;
                EXPECT_EQ(t.status, 3);
                EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 4 * 2 + 1) << t.err;
                // The header's line after those of the entries before it.
                EXPECT_LT(t.err.find("t/f13: corrupt"), t.err.find("header")) << t.err;
                EXPECT_NE(t.err.find("CRC16 mismatch"), std::string::npos) << t.err;
                continue;
            }
            EXPECT_EQ(t.status, first_t->status);
            EXPECT_EQ(first_difference(t.out, first_t->out), "");
            EXPECT_EQ(first_difference(t.err, first_t->err), "");
            EXPECT_EQ(x.status, first_d->status);
            EXPECT_EQ(first_difference(x.out, first_d->out), "");
            std::string want_err = first_d->err;
            EXPECT_EQ(first_difference(x.err, want_err), "");
        }
    }
}

// Entries big enough to be streamed from the archive by the workers (and,
// for -d and -r, spooled to disk) come out in archive order among small
// ones and directories, clean or corrected, for every worker count.
TEST(Threads, StreamedEntriesAreFinishedInOrderForEveryCount) {
    scratch_dir d;
    spit(d / "t/a/big1", noise(6u << 20, 7));
    for (int i = 0; i < 12; i++) spit(d / ("t/b/f" + std::to_string(i)), fixture::text(size_t(300 + i * 97)));
    spit(d / "t/c/big2", noise(5u << 20, 8));
    spit(d / "t/c/small", fixture::text(999));
    ASSERT_EQ(run_ulvar(d.path, {"-c", "--recovery=0", "-0", "-e", "3", "t", "a.ulvar"}).status, 0);
    std::string bytes = slurp(d / "a.ulvar");
    auto a = fixture::parse_archive(bytes);
    ASSERT_TRUE(a.ok);
    // One bit in each big entry's first block: corrected, and told so.
    size_t big = 0;
    for (const auto& e : a.entries)
        if (e.stored.size() > (4u << 20)) {
            bytes[e.offset + 80 + e.path.size() + 100] ^= 0x08;
            ++big;
        }
    ASSERT_EQ(big, 2u);
    spit(d / "a.ulvar", bytes);

    std::map<std::string, outcome> first;
    for (int threads : {1, 2, 3, 8}) {
        for (const char* mode : {"-t", "-d", "-r"}) {
            SCOPED_TRACE(testing::Message() << mode << ", " << threads << " workers");
            const fs::path out = d / ("out" + std::to_string(threads) + mode);
            std::vector<std::string> args = {mode, "a.ulvar"};
            if (mode[1] != 't') args.push_back(out.string());
            run_result r = run_with(d.path, threads, threads, args);
            r.out = ulvar_test::mask_timings(r.out, "Ts");
            outcome o{r.status, r.out, r.err, "", {}};
            if (fs::exists(out)) o.extracted = tree_of(out);
            auto [it, fresh] = first.emplace(mode, o);
            if (fresh) {
                EXPECT_EQ(r.status, 0) << r.err;
                if (mode[1] != 'r')
                    EXPECT_NE(r.out.find("  t/a/big1 OK (BCH corrected bit errors)\n  t/b/"), std::string::npos)
                        << r.out;
                else
                    EXPECT_NE(r.out.find("t/c/big2: RECOVERED at L0"), std::string::npos) << r.out;
                if (mode[1] != 't') {
                    EXPECT_TRUE(o.extracted["t/a/big1"] == slurp(d / "t/a/big1"));
                    EXPECT_TRUE(o.extracted["t/c/big2"] == slurp(d / "t/c/big2"));
                }
                continue;
            }
            const outcome& want = it->second;
            EXPECT_EQ(o.status, want.status);
            EXPECT_EQ(first_difference(o.out, want.out), "");
            EXPECT_EQ(first_difference(o.err, want.err), "");
            EXPECT_TRUE(o.extracted == want.extracted);
        }
    }
}

// Gathering a directory of many names is spread over the workers (names
// looked at and files opened in chunks) and the entries are prepared by
// workers that run ahead of the writer within a window: what is said about
// symbolic links and special files, in walk order, the skipped lines and
// the archive are the same for every count.
TEST(Threads, AManyNamedTreeIsGatheredAndWrittenAlikeForEveryCount) {
    scratch_dir d;
    for (int i = 0; i < 700; i++) {
        const std::string n = std::to_string(i);
        if (i % 50 == 7)
            fs::create_symlink("f0", d / ("t/wide/link" + n));
        else if (i % 50 == 13)
            ASSERT_EQ(mkfifo((d / ("t/wide/fifo" + n)).c_str(), 0644), 0);
        else if (i % 100 == 21)
            spit(d / ("t/wide/sub" + n + "/inner"), fixture::text(size_t(i)));
        else
            spit(d / ("t/wide/f" + n), i % 3 ? fixture::text(size_t(i) * 7) : noise(size_t(i), i));
        if (i == 0) fs::create_directories(d / "t/wide");
    }
    std::optional<outcome> want;
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " workers");
        const std::string name = "a" + std::to_string(threads) + ".ulvar";
        run_result r = run_with(d.path, threads, threads, {"-c", "-y", "t", name});
        outcome o{r.status, ulvar_test::replace_all(r.out, name, "A"), r.err, slurp(d / name), {}};
        if (!want) {
            want = o;
            EXPECT_EQ(r.status, 0) << r.err;
            // Links and FIFOs are kept in the metadata section, not skipped.
            EXPECT_EQ(r.err.find("skipping"), std::string::npos) << r.err;
            const run_result l = run_with(d.path, 1, 1, {"-l", name});
            size_t links = 0, fifos = 0;
            for (size_t at = 0; (at = l.out.find(" -> f0 ", at)) != std::string::npos; ++at) links++;
            for (size_t at = 0; (at = l.out.find(" fifo\n", at)) != std::string::npos; ++at) fifos++;
            EXPECT_EQ(links, 14u);
            EXPECT_EQ(fifos, 14u);
            ASSERT_TRUE(fixture::parse_archive(slurp(d / name)).ok);
            EXPECT_EQ(fixture::parse_archive(slurp(d / name)).entries.size(), 2u + 700 - 28 + 7);
            continue;
        }
        EXPECT_EQ(o.status, want->status);
        EXPECT_EQ(first_difference(o.out, want->out), "");
        EXPECT_EQ(first_difference(o.err, want->err), "");
        EXPECT_TRUE(o.archive == want->archive);
    }
}

namespace {

// A default ACL giving one more user (nobody) rwx: a file made below a
// directory with it gets an access ACL of its own.  Entries in the order
// the kernel wants them; ids unused by the owner, group and other entries.
std::string default_acl_with_nobody() {
    std::string blob;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) blob += char((v >> (8 * i)) & 0xff); };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        blob += char(tag & 0xff), blob += char(tag >> 8), blob += char(perm & 0xff), blob += char(perm >> 8);
        u32(id);
    };
    u32(2);
    entry(0x01, 7, 0xffffffff);  // owner
    entry(0x02, 7, 65534);       // user nobody
    entry(0x04, 5, 0xffffffff);  // owning group
    entry(0x10, 7, 0xffffffff);  // mask
    entry(0x20, 0, 0xffffffff);  // other
    return blob;
}

std::string access_acl_of(const fs::path& p) {
    char buf[256];
    const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

}  // namespace

// Extracting into an existing tree whose directories give their files
// something at creation (a set-group-id directory its group, a default
// ACL an access ACL): every worker count gives each file exactly what a
// file made in its directory gets, as one worker does.
TEST(Threads, ExtractedFilesTakeWhatTheirDirectoryGivesForEveryCount) {
    scratch_dir d;
    for (const char* sub : {"plain", "sgid", "acl"})
        for (int i = 0; i < 40; ++i)
            spit(d / ("t/" + std::string(sub) + "/f" + std::to_string(i)), fixture::text(size_t(100 + i * 31)));
    ASSERT_EQ(::chmod((d / "t/plain/f3").c_str(), 0600), 0);
    ASSERT_EQ(run_ulvar(d.path, {"-c", "t", "a.ulvar"}).status, 0);

    // A group of the directory other than the one files get by default.
    gid_t other_group = 0;
    bool have_group = false;
    if (geteuid() == 0) {
        other_group = 65534;
        have_group = true;
    } else {
        gid_t groups[64];
        const int n = getgroups(64, groups);
        for (int i = 0; i < n && !have_group; ++i)
            if (groups[i] != getegid()) other_group = groups[i], have_group = true;
    }
    bool have_acl = true;
    std::map<int, std::map<std::string, std::string>> seen;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " workers");
        const fs::path out = d / ("out" + std::to_string(threads));
        for (const char* sub : {"t/plain", "t/sgid", "t/acl"}) fs::create_directories(out / sub);
        if (have_group) {
            ASSERT_EQ(::chown((out / "t/sgid").c_str(), uid_t(-1), other_group), 0);
            ASSERT_EQ(::chmod((out / "t/sgid").c_str(), 02775), 0);
        }
        const std::string acl = default_acl_with_nobody();
        if (::setxattr((out / "t/acl").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
            have_acl = false;
        // The stored owners are not asked for: what is checked is what the
        // directory gives a file that takes no owner of its own.
        run_result r = run_with(d.path, threads, 0, {"-d", "-y", "--no-same-owner", "a.ulvar", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* sub : {"plain", "sgid", "acl"})
            for (int i = 0; i < 40; ++i) {
                const std::string rel = "t/" + std::string(sub) + "/f" + std::to_string(i);
                struct stat st;
                ASSERT_EQ(::lstat((out / rel).c_str(), &st), 0) << rel;
                EXPECT_EQ(slurp(out / rel), slurp(d / rel)) << rel;
                std::ostringstream what;
                what << std::oct << (st.st_mode & 07777) << std::dec << " gid " << st.st_gid << " mtime "
                     << st.st_mtime << " acl " << access_acl_of(out / rel).size();
                seen[threads][rel] = what.str();
                if (have_group && sub[0] == 's') {
                    EXPECT_EQ(st.st_gid, other_group) << rel;
                }
                if (have_group && sub[0] == 'p') {
                    EXPECT_EQ(st.st_gid, getegid()) << rel;
                }
                if (have_acl && sub[0] == 'a') {
                    EXPECT_NE(access_acl_of(out / rel), "") << rel;
                }
                if (sub[0] != 'a') {
                    EXPECT_EQ(access_acl_of(out / rel), "") << rel;
                }
            }
    }
    EXPECT_TRUE(seen[1] == seen[4]);
    for (const auto& [rel, what] : seen[1]) EXPECT_EQ(seen[4][rel], what) << rel;
}

// A disk that fills during -d: the same files are written and the same
// ones fail, with the same lines and status, for every worker count
// (workers that write files ahead of their turn must not take the space
// an earlier file needed).  Needs a small tmpfs, so it runs only where the
// test may mount one.
TEST(Threads, AFullDiskFailsTheSameFilesForEveryCount) {
    scratch_dir d;
    for (int i = 0; i < 300; ++i)
        spit(d / ("t/" + std::string(i % 2 ? "a" : "b") + "/f" + std::to_string(i)), fixture::text(size_t(1500 + i)));
    ASSERT_EQ(run_ulvar(d.path, {"-c", "t", "a.ulvar"}).status, 0);
    const fs::path disk = d / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=400k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::optional<outcome> first;
    for (int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " workers");
        for (auto& e : fs::directory_iterator(disk)) fs::remove_all(e.path());
        run_result r = run_with(d.path, threads, 0, {"-d", "-y", "a.ulvar", disk.string()});
        outcome o{r.status, r.out, r.err, "", tree_of(disk)};
        if (!first) {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
            EXPECT_GT(o.extracted.size(), 10u);
            first = o;
            continue;
        }
        EXPECT_EQ(o.status, first->status);
        EXPECT_EQ(first_difference(o.out, first->out), "");
        EXPECT_EQ(first_difference(o.err, first->err), "");
        EXPECT_TRUE(o.extracted == first->extracted);
    }
    ::umount2(disk.c_str(), MNT_DETACH);
}

// The walk reads small entries out of 1 MiB read-ahead pieces.  Unreadable
// sectors (through the I/O seam) inside pieces, entries across pieces'
// ends, and a header in an unreadable sector: -t says what it says about
// the same archive with those sectors zeroed (which the read-ahead serves),
// plus one "cannot read" line per sector and entry, for 1, 2, 3 and 8 workers.
TEST(Threads, UnreadableSectorsInsideReadAheadPiecesAreToldAsZeroedBytes) {
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "walk by the index" : "walk by the headers");
        scratch_dir d;
        for (int i = 0; i < 60; i++) spit(d / ("t/f" + std::to_string(10 + i)), fixture::text(size_t(37000 + i)));
        std::vector<std::string> create = {"-c", "--recovery=0", "-0", "-e", "0", "t", "a.ulvar"};
        if (!indexed) create.insert(create.begin() + 1, "--no-index");
        ASSERT_EQ(run_ulvar(d.path, create).status, 0);
        const std::string bytes = slurp(d / "a.ulvar");
        auto a = fixture::parse_archive(bytes);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(a.entries.size(), 61u);  // the directory first
        auto data_at = [&](size_t i) { return a.entries[i].offset + 80 + a.entries[i].path.size(); };
        // Sectors inside the data of entries 7 (first piece) and 52 (a later
        // one); by the index also the sector of entry 40's header, which
        // holds the end of entry 39 too.  (The headers' own walk reads them
        // whether the media refuses them or not, as it always did.)
        std::vector<uint64_t> sectors = {(data_at(7) + 18000) / AIO_PIECE * AIO_PIECE,
                                         (data_at(52) + 18000) / AIO_PIECE * AIO_PIECE};
        if (indexed) sectors.insert(sectors.begin() + 1, a.entries[40].offset / AIO_PIECE * AIO_PIECE);
        ASSERT_GT(data_at(40), aio_readahead::PIECE + AIO_PIECE);
        std::string zeroed = bytes;
        aio_ranges failing;
        std::vector<std::string> cannot_read;
        for (uint64_t s : sectors) {
            std::fill(zeroed.begin() + long(s), zeroed.begin() + long(s + AIO_PIECE), '\0');
            failing.push_back({s, AIO_PIECE});  // the whole sector, as a disk fails it
        }
        for (size_t i = 0; i < a.entries.size(); ++i)
            for (uint64_t s : sectors) {
                const uint64_t from = std::max(s, data_at(i)), to = std::min(s + AIO_PIECE, data_at(i) + a.entries[i].stored.size());
                if (from < to)
                    cannot_read.push_back("ulvar: " + a.entries[i].path + ": cannot read bytes " + std::to_string(from) + ".." +
                                          std::to_string(to - 1) + " of the archive: Input/output error");
            }
        ASSERT_EQ(cannot_read.size(), indexed ? 4u : 2u);
        const std::string arc = (d / "a.ulvar").string();  // messages name it
        auto test = [](const std::string& path) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            outcome o;
            o.status = cmd_extract(path.c_str(), nullptr, OVERWRITE_NEVER, 0, nullptr, 0, nullptr);
            o.out = testing::internal::GetCapturedStdout();
            o.err = testing::internal::GetCapturedStderr();
            return o;
        };
        const int before = ulvar_threads();
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            ulvar_set_threads(threads);
            spit(arc, zeroed);
            const outcome z = test(arc);
            spit(arc, bytes);
            aio_set_failing_ranges(arc.c_str(), failing);
            const outcome t = test(arc);
            aio_set_failing_ranges(nullptr, {});
            EXPECT_EQ(z.status, 3);
            EXPECT_EQ(t.status, z.status);
            EXPECT_EQ(first_difference(t.out, z.out), "");
            // Entries 7, 39 and 52 (and 40, whose data starts in the
            // header's sector) fail; the directory and every other entry
            // have their line.
            EXPECT_EQ(std::count(z.out.begin(), z.out.end(), '\n'), indexed ? 57 : 59) << z.out;
            std::istringstream lines(t.err);
            std::string line, rest;
            std::vector<std::string> told;
            while (std::getline(lines, line))
                if (line.find(": cannot read bytes ") != std::string::npos)
                    told.push_back(line);
                else
                    rest += line + "\n";
            EXPECT_EQ(told, cannot_read);
            EXPECT_EQ(first_difference(rest, z.err), "");
            if (indexed) {
                EXPECT_NE(z.err.find("damaged header or path, restored from the index"), std::string::npos) << z.err;
            }
        }
        ulvar_set_threads(before);
    }
}

namespace {

// The CPUs this test process may run on (empty when the mask cannot be read).
std::vector<int> allowed_cpus() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    return cpus;
}

}  // namespace

// The default count follows the CPUs the process may run on, as taskset, a
// cpuset cgroup or a container leave them, not the machine's online count:
// each mask is set in a forked child (the test's own stays as it is), which
// resolves the default (0, as -T 0 and an unset ULVAR_THREADS give) and an
// explicit count, and passes them back in its exit status.
TEST(Threads, TheDefaultCountIsTheCpusTheAffinityMaskAllows) {
    const std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 3) GTEST_SKIP() << "needs three CPUs to tell a two-CPU mask from the machine";
    // What the test process itself resolves to is its mask lowered to any
    // CPU quota; a narrower mask in the child gives min(mask, that quota).
    const int here = ulvar_threads_resolve(0);
    struct { std::vector<int> mask; } cases[] = {
        {{cpus[0], cpus[1]}},                 // taskset -c 0,1
        {{cpus[cpus.size() - 1]}},            // one CPU
        {{cpus[0], cpus[1], cpus[2]}},        // three, not adjacent to the rest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask.size());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : c.mask) CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(200);
            ulvar_set_threads(0);
            const int by_default = ulvar_threads_resolve(0), total = ulvar_threads_total();
            // An explicit count stays what was asked, mask or not.
            const int asked = ulvar_threads_resolve(5);
            _exit(by_default == total && asked == 5 ? by_default : 100 + by_default);
        }
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws));
        const int want = std::min(static_cast<int>(c.mask.size()), here);
        EXPECT_EQ(WEXITSTATUS(ws), want);
    }
}

// A cgroup CPU quota lowers the count to the CPUs it grants, rounded up;
// "max" and v1's -1 set no limit, nor does anything that does not parse.
TEST(Threads, ACpuQuotaGrantsItsWholeCpusRoundedUp) {
    struct { const char* quota; const char* period; int cpus; } cases[] = {
        {"200000", "100000", 2},   // cpu.max "200000 100000": two CPUs
        {"150000", "100000", 2},   // one and a half: both run part-time
        {"50000", "100000", 1},    // half a CPU still runs one thread
        {"100000", "100000", 1},
        {"max", "100000", 0},      // v2, no limit
        {"-1", "100000", 0},       // v1, no limit
        {"100000", "0", 0},
        {"", "100000", 0},
        {"100000", nullptr, 0},
        {"900000000", "1000", ULVAR_MAX_THREADS},  // capped like any count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.quota) + " " + (c.period ? c.period : "(none)"));
        EXPECT_EQ(ulvar_threads_quota_parse(c.quota, c.period), c.cpus);
    }
}

namespace {

// The most threads seen in a child of this process while run() runs it
// (the run helpers fork the program directly), looked at every moment.
size_t peak_threads_of_child(const std::function<run_result()>& run, run_result* r) {
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{0};
    const pid_t self = getpid();
    std::thread watcher([&] {
        while (!done) {
            std::error_code ec;
            for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
                const std::string stat = slurp(it->path() / "stat");
                const size_t paren = stat.rfind(')');
                if (paren == std::string::npos) continue;
                std::istringstream fields(stat.substr(paren + 1));
                std::string state;
                long ppid = 0;
                fields >> state >> ppid;
                if (ppid == self) peak = std::max(peak.load(), threads_of(pid_t(std::stol(name))));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    *r = run();
    done = true;
    watcher.join();
    return peak.load();
}

}  // namespace

// -T N is N threads in all for a whole create: gathering a directory of
// many names, the entries' workers, a big file stored in pieces (directly
// at -0, read again after it did not compress at -1) and the summing of
// those pieces all draw on one budget.  The run stops at its first file
// read to its end (the "read" pause) while the other threads stand where
// they are, so the count taken then does not depend on the scheduler; the
// run is watched for more until it ends, which can only find more.  The
// archive is the one a single thread writes.  Testing and extracting it
// with -T 4 are watched the same way (without a pause: their workers live
// for the whole run).
TEST(Threads, ACreateRunsNoMoreThreadsThanItsCount) {
    scratch_dir d;
    spit(d / "t/big", noise(6u << 20, 21));
    for (int i = 0; i < 300; i++) spit(d / ("t/many/f" + std::to_string(i)), fixture::text(size_t(200 + i * 13)));
    for (int i = 0; i < 6; i++) spit(d / ("t/mid/m" + std::to_string(i)), noise(size_t(300000 + i * 7000), 40 + i));
    for (const char* level : {"-0", "-1"}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(run_with(d.path, 1, 0, {"-c", level, "t", "one.ulvar"}).status, 0);
        const fs::path pause = d / "pause-read";
        std::atomic<bool> done{false};
        std::atomic<size_t> at_pause{0}, peak{0};
        std::thread watcher([&] {
            while (!done && !fs::exists(pause)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (done) return;
            const pid_t pid = pid_t(std::stol(slurp(pause)));
            at_pause = threads_of(pid);
            peak = at_pause.load();
            fs::remove(pause);
            for (size_t n; !done && (n = threads_of(pid)) != 0;) peak = std::max(peak.load(), n);
        });
        ulvar_test::run_spec spec;
        spec.args = {"-c", "-T", "4", level, "t", "four.ulvar"};
        spec.cwd = d.path.string();
        spec.timeout_seconds = 120;
        spec.env = {{"ULVAR_TEST_PAUSE", "read:" + pause.string()}};
        const run_result r = ulvar_test::run(spec);
        done = true;
        watcher.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(at_pause.load(), 0u) << "the run never stopped at its pause";
        EXPECT_LE(at_pause.load(), 4u + sanitizer_threads);
        EXPECT_LE(peak.load(), 4u + sanitizer_threads);
        EXPECT_TRUE(slurp(d / "four.ulvar") == slurp(d / "one.ulvar"));
        // Testing and extracting it: the decode workers, the entries
        // streamed from the archive and their stages share the budget too.
        for (const char* mode : {"-t", "-d"}) {
            SCOPED_TRACE(mode);
            std::vector<std::string> args = {mode, "four.ulvar"};
            if (mode[1] == 'd') args.push_back("out");
            run_result x;
            const size_t most = peak_threads_of_child([&] { return run_with(d.path, 4, 0, args); }, &x);
            EXPECT_EQ(x.status, 0) << x.err;
            EXPECT_GT(most, 0u) << "the run was never seen";
            EXPECT_LE(most, 4u + sanitizer_threads);
        }
        EXPECT_TRUE(tree_of(d / "out/t") == tree_of(d / "t"));
        fs::remove_all(d / "out");
        fs::remove(d / "one.ulvar");
        fs::remove(d / "four.ulvar");
    }
}

// Under a two-CPU affinity mask (taskset -c 0,1, a cpuset, a container of
// two CPUs) the default count and -T 0 are two threads in all, for create,
// test and extract: the program runs with the mask of the test's thread
// that starts it, set for the while and given back after.
TEST(Threads, UnderATwoCpuMaskTheDefaultRunsTwoThreads) {
    cpu_set_t mine;  // given back at the end
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    const std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 3) GTEST_SKIP() << "needs three CPUs to tell a two-CPU mask from the machine";
    scratch_dir d;
    for (int i = 0; i < 300; i++) spit(d / ("t/many/f" + std::to_string(i)), fixture::text(size_t(200 + i * 13)));
    for (int i = 0; i < 6; i++) spit(d / ("t/mid/m" + std::to_string(i)), noise(size_t(300000 + i * 7000), 40 + i));
    ASSERT_EQ(run_with(d.path, 1, 0, {"-c", "t", "one.ulvar"}).status, 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[0], &two);
    CPU_SET(cpus[1], &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    struct { const char* what; std::vector<std::string> args; } cases[] = {
        {"-c", {"-c", "t", "two.ulvar"}},
        {"-c -T 0", {"-c", "-y", "-T", "0", "t", "two.ulvar"}},
        {"-t", {"-t", "one.ulvar"}},
        {"-d", {"-d", "one.ulvar", "out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ulvar_test::run_spec spec;
        spec.args = c.args;
        spec.cwd = d.path.string();
        spec.timeout_seconds = 120;
        run_result r;
        const size_t most = peak_threads_of_child([&] { return ulvar_test::run(spec); }, &r);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(most, 0u) << "the run was never seen";
        EXPECT_LE(most, 2u + sanitizer_threads);
    }
    sched_setaffinity(0, sizeof mine, &mine);
    EXPECT_TRUE(slurp(d / "two.ulvar") == slurp(d / "one.ulvar"));
    EXPECT_TRUE(tree_of(d / "out/t") == tree_of(d / "t"));
}
