// SPDX-License-Identifier: BSD-2-Clause
// An append to an archive with a recovery record, killed at every write of
// its in-place phase: the journal beside the archive keeps the old trailer,
// and the next run puts the archive back exactly as it was (or keeps the
// completed append), protection included.  And journals that must not be
// trusted: damaged, cut, another archive's, or one a reader may not act on.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "test_create_support.h"

using namespace create_test;

namespace {

constexpr const char* kJournal = "arc.ulvar-journal";

run_result run_in(const fs::path& cwd, const std::vector<std::string>& args, const char* kill_at = nullptr,
                  bool as_nobody = false) {
    ulvar_test::run_spec spec;
    spec.args = args;
    spec.cwd = cwd.string();
    if (kill_at) spec.env = {{"ULVAR_TEST_KILL_AT", std::string(kill_at)}};
    spec.timeout_seconds = 120;
    if (as_nobody) {
        spec.exe = ulvar_test::reachable_copy(ULVAR_BINARY);
        spec.user = {{nobody_uid(), nobody_gid()}};
    }
    return ulvar_test::run(spec);
}

// The paths of the "  path OK" lines of a test run.
std::set<std::string> tested_ok(const std::string& out) {
    std::set<std::string> s;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 5 && line.rfind("  ", 0) == 0 && line.substr(line.size() - 3) == " OK")
            s.insert(line.substr(2, line.size() - 5));
    return s;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// -t passes, sees exactly want and checks the recovery record.
void expect_protected(const fs::path& d, const std::set<std::string>& want, const std::string& what) {
    const run_result t = run_in(d, {"-t", "arc.ulvar"});
    EXPECT_EQ(t.status, 0) << what << ": " << t.err;
    EXPECT_EQ(tested_ok(t.out), want) << what;
    EXPECT_TRUE(has(t.out, "recovery record: no damage")) << what << ": " << t.out;
}

// Four entries of 40 kB (incompressible, so the record and the copy of the
// new entries span several 64 KiB pieces) with a 10 % record, and the
// files the appends add.
struct fixture_dir {
    scratch_dir d;
    std::string original;
    std::set<std::string> old_paths{"old/f1", "old/f2", "old/f3", "old/f4"};
    fixture_dir() {
        for (int i = 1; i <= 4; ++i) spit(d / ("old/f" + std::to_string(i)), noise(40000, uint32_t(i)));
        spit(d / "new.bin", noise(300000, 9));
        spit(d / "later.txt", "after the crash\n");
        spit(d / "last.txt", "and one more\n");
        EXPECT_EQ(run_in(d.path, {"-c", "--recovery=10", "old", "arc.ulvar"}).status, 0);
        original = slurp(d / "arc.ulvar");
    }
    fs::path operator/(const std::string& s) const { return d / s; }
};

// Zeroes 4 KiB inside the entries.
void zero_sector(const fs::path& p, uint64_t at) {
    std::string bytes = slurp(p);
    ASSERT_GT(bytes.size(), at + 4096);
    bytes.replace(at, 4096, std::string(4096, '\0'));
    spit(p, bytes);
}

TEST(AppendJournal, KilledAtEveryWriteTheNextRunRestoresTheProtection) {
    struct kill_case {
        const char* point;
        bool completed;    // the append had finished before the kill
        const char* next;  // the first run after it
    };
    // The next run alternates between the writers and the readers that
    // settle a journal: -t, -l, -d, -a and -r --in-place.
    const kill_case cases[] = {
        {"1", false, "-t"},            {"journal", false, "-l"},      {"2", false, "-a"},
        {"copy:1", false, "-t"},       {"copy:3", false, "-r"},       {"3", false, "-d"},
        {"4", false, "-a"},            {"join", false, "-t"},         {"5", false, "-r"},
        {"trailer:1", false, "-t"},    {"trailer:5000", false, "-a"}, {"trailer:40000", false, "-l"},
        {"6", true, "-t"},             {"synced", true, "-a"},
    };
    fixture_dir fx;
    for (const kill_case& c : cases) {
        const std::string what = std::string("killed at ") + c.point + ", then " + c.next;
        SCOPED_TRACE(what);
        spit(fx / "arc.ulvar", fx.original);
        fs::remove_all(fx / "out");
        const run_result killed = run_in(fx.d.path, {"-a", "arc.ulvar", "new.bin"}, c.point);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << "the point was never reached: " << killed.err;
        // Once the append has begun, the old trailer is in the journal.
        if (std::string(c.point) != "1") {
            EXPECT_TRUE(fs::exists(fx / kJournal));
        }

        std::set<std::string> want = fx.old_paths;
        if (c.completed) want.insert("new.bin");
        const std::string next(c.next);
        run_result r;
        if (next == "-a") {
            r = run_in(fx.d.path, {"-a", "arc.ulvar", "later.txt"});
            want.insert("later.txt");
        } else if (next == "-r") {
            r = run_in(fx.d.path, {"-r", "--in-place", "arc.ulvar"});
        } else if (next == "-d") {
            r = run_in(fx.d.path, {"-d", "arc.ulvar", "out"});
        } else {
            r = run_in(fx.d.path, {next, "arc.ulvar"});
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::exists(fx / kJournal));
        if (std::string(c.point) != "1") {
            EXPECT_TRUE(has(r.err, c.completed ? "the interrupted append had completed"
                                               : "undid an interrupted append"))
                << r.err;
        }
        // Put back to the byte: the old entries, end marker, index and record.
        if (!c.completed && next != "-a") {
            EXPECT_TRUE(slurp(fx / "arc.ulvar") == fx.original);
        }
        expect_protected(fx.d.path, want, what);

        // The record that came back heals a zeroed sector in the entries.
        zero_sector(fx / "arc.ulvar", 3 * 4096);
        const run_result heal = run_in(fx.d.path, {"-r", "--in-place", "arc.ulvar"});
        EXPECT_EQ(heal.status, 0) << heal.out << heal.err;
        EXPECT_TRUE(has(heal.out, "healed arc.ulvar")) << heal.out;
        expect_protected(fx.d.path, want, what + ", healed");

        // And the archive takes appends again.
        const run_result more = run_in(fx.d.path, {"-a", "arc.ulvar", "last.txt"});
        EXPECT_EQ(more.status, 0) << more.err;
        want.insert("last.txt");
        expect_protected(fx.d.path, want, what + ", appended to");
        EXPECT_FALSE(fs::exists(fx / kJournal));
        EXPECT_TRUE(temp_files_in(fx.d.path).empty());
    }
}

// An archive without a trailer gains one by an append killed while writing
// it: the append is undone, and the archive takes appends again (instead
// of being refused as damaged).
TEST(AppendJournal, KilledInsideTheFirstTrailerTheAppendIsUndone) {
    scratch_dir d;
    spit(d / "old/a", noise(50000, 1));
    spit(d / "new.bin", noise(100000, 2));
    spit(d / "later.txt", "after the crash\n");
    ASSERT_EQ(run_in(d.path, {"-c", "--recovery=0", "--no-index", "old", "arc.ulvar"}).status, 0);
    const std::string original = slurp(d / "arc.ulvar");
    ASSERT_EQ(run_in(d.path, {"-a", "--recovery=10", "arc.ulvar", "new.bin"}, "trailer:100").status,
              128 + SIGKILL);
    const run_result a = run_in(d.path, {"-a", "--recovery=10", "arc.ulvar", "later.txt"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_TRUE(has(a.err, "undid an interrupted append")) << a.err;
    // The old entries, before the old end marker, as they were.
    const size_t entries = original.size() - 18;
    EXPECT_TRUE(slurp(d / "arc.ulvar").substr(16, entries) == original.substr(16, entries));
    expect_protected(d.path, {"old/a", "later.txt"}, "appended to after the crash");
}

// A journal that does not describe this archive is never written into it:
// damaged (its header, or the old trailer it keeps), cut, or left by an
// append to another archive of the same name.  It is removed (with a
// note) and the archive left as it is.  One that is this archive's but
// whose kept trailer took a flipped bit is used: the trailer heals.
TEST(AppendJournal, AJournalThatDoesNotFitIsNeverUsed) {
    fixture_dir fx;
    // A genuine hot journal of this archive, taken in the middle of a copy.
    ASSERT_EQ(run_in(fx.d.path, {"-a", "arc.ulvar", "new.bin"}, "copy:2").status, 128 + SIGKILL);
    const std::string journal = slurp(fx / kJournal);
    const std::string half_appended = slurp(fx / "arc.ulvar");
    ASSERT_GT(journal.size(), 112u + 1000);
    // The old entries end where the old trailer, which the journal keeps, began.
    const size_t end_marker = fx.original.size() - (journal.size() - 112) - 2;

    // Another archive of the same name, with its own hot journal.
    scratch_dir other;
    for (int i = 1; i <= 4; ++i) spit(other / ("old/f" + std::to_string(i)), noise(40000, uint32_t(i + 20)));
    spit(other / "new.bin", noise(300000, 9));
    ASSERT_EQ(run_in(other.path, {"-c", "--recovery=10", "old", "arc.ulvar"}).status, 0);
    ASSERT_EQ(run_in(other.path, {"-a", "arc.ulvar", "new.bin"}, "copy:2").status, 128 + SIGKILL);
    const std::string foreign = slurp(other / kJournal);

    auto flipped = [](std::string s, size_t at) {
        s[at] = char(s[at] ^ 0x10);
        return s;
    };
    struct bad_case {
        const char* what;
        std::string journal;
        bool saved_bytes_damaged;  // the header fits, the kept trailer does not
        bool link = false;         // a symbolic link to a good journal instead
    };
    const bad_case cases[] = {
        {"a flipped bit in the header", flipped(journal, 20), false},
        {"a flipped bit in the kept trailer", flipped(journal, 112 + 500), true},
        {"cut short", journal.substr(0, journal.size() - 100), false},
        {"another archive's journal", foreign, false},
        {"a symbolic link", "", false, true},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(fx / kJournal);
        // The archive as the killed append left it, with the bad journal.
        spit(fx / "arc.ulvar", half_appended);
        if (c.link) {
            // A link to a copy of the genuine journal: not followed, and the
            // file it leads to is left alone.
            spit(fx / "target", journal);
            fs::create_symlink(fx / "target", fx / kJournal);
        } else {
            spit(fx / kJournal, c.journal);
        }

        if (c.saved_bytes_damaged) {
            // Its own journal, with a flipped bit in what it keeps: put
            // back all the same, and said so; the record heals the rest.
            const run_result h = run_in(fx.d.path, {"-r", "--in-place", "arc.ulvar"});
            EXPECT_TRUE(has(h.err, "whose copy of the index and recovery record is damaged")) << h.err;
            EXPECT_EQ(h.status, 0) << h.out << h.err;
            EXPECT_FALSE(fs::exists(fx / kJournal));
            EXPECT_TRUE(slurp(fx / "arc.ulvar") == fx.original);
            continue;
        }
        // A reader that may write removes it as a writer would, and
        // changes nothing else.
        const run_result l = run_in(fx.d.path, {"-l", "arc.ulvar"});
        EXPECT_EQ(l.status, 0) << l.err;
        EXPECT_TRUE(has(l.err, "which is no journal of this archive")) << l.err;
        EXPECT_TRUE(slurp(fx / "arc.ulvar") == half_appended);
        EXPECT_FALSE(fs::exists(fx / kJournal));
        EXPECT_FALSE(fs::is_symlink(fx / kJournal));
        if (c.link) {
            EXPECT_TRUE(slurp(fx / "target") == journal);
        }

        // So does a writer, which then appends.
        if (c.link) {
            fs::create_symlink(fx / "target", fx / kJournal);
        } else {
            spit(fx / kJournal, c.journal);
        }
        const run_result a = run_in(fx.d.path, {"-a", "arc.ulvar", "later.txt"});
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_TRUE(has(a.err, "which is no journal of this archive")) << a.err;
        EXPECT_FALSE(fs::exists(fx / kJournal));
        // The old entries are untouched; the new ones join them (the record
        // is lost with the half-appended trailer: a foreign journal cannot
        // give it back, and nothing else is taken from it).
        const run_result t = run_in(fx.d.path, {"-t", "arc.ulvar"});
        EXPECT_EQ(t.status, 0) << t.err;
        std::set<std::string> want = fx.old_paths;
        want.insert("later.txt");
        EXPECT_EQ(tested_ok(t.out), want);
        EXPECT_TRUE(slurp(fx / "arc.ulvar").substr(16, end_marker - 16) ==
                    fx.original.substr(16, end_marker - 16));
    }
}

// A reader that may not write the archive cannot put it back: it warns,
// naming the command that does, and changes nothing; the owner's next run
// restores it.
TEST(AppendJournal, AReaderThatMayNotWriteWarnsAndNamesTheRemedy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as another user";
    ulvar_test::scratch_dir d("ulvar-journal-test", 0755);
    for (int i = 1; i <= 4; ++i) spit(d / ("old/f" + std::to_string(i)), noise(40000, uint32_t(i)));
    spit(d / "new.bin", noise(300000, 9));
    ASSERT_EQ(run_in(d.path, {"-c", "--recovery=10", "old", "arc.ulvar"}).status, 0);
    chmod((d / "old").c_str(), 0755);
    chmod((d / "arc.ulvar").c_str(), 0644);
    const std::string original = slurp(d / "arc.ulvar");
    ASSERT_EQ(run_in(d.path, {"-a", "arc.ulvar", "new.bin"}, "copy:1").status, 128 + SIGKILL);
    const std::string half = slurp(d / "arc.ulvar");

    const run_result t = run_in(d.path, {"-t", "arc.ulvar"}, nullptr, true);
    EXPECT_TRUE(has(t.err, "warning: an interrupted append left the archive's index and recovery record in"))
        << t.err;
    EXPECT_TRUE(has(t.err, "-r --in-place arc.ulvar")) << t.err;
    EXPECT_FALSE(has(t.out, "recovery record: no damage")) << t.out;
    EXPECT_TRUE(slurp(d / "arc.ulvar") == half);
    EXPECT_TRUE(fs::exists(d / kJournal));

    const run_result heal = run_in(d.path, {"-r", "--in-place", "arc.ulvar"});
    EXPECT_EQ(heal.status, 0) << heal.err;
    EXPECT_TRUE(has(heal.err, "undid an interrupted append")) << heal.err;
    EXPECT_TRUE(slurp(d / "arc.ulvar") == original);
    EXPECT_FALSE(fs::exists(d / kJournal));
}

}  // namespace
