// SPDX-License-Identifier: BSD-2-Clause
// Append mode: the incremental and rewrite paths, what they keep byte for
// byte, their summaries and statuses, and the restore after a failed
// in-place append.

#include <gtest/gtest.h>

#include "test_create_support.h"

using namespace create_test;

namespace {

// Options that make entry bytes equal to file bytes, so sizes are exact.
const std::vector<std::string> kPlain = {"-0", "-e", "0"};

std::vector<std::string> args(std::vector<std::string> head, const std::vector<std::string>& tail) {
    std::vector<std::string> v = {head[0]};
    v.insert(v.end(), kPlain.begin(), kPlain.end());
    v.insert(v.end(), head.begin() + 1, head.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

}  // namespace

TEST(Append, MissingArchiveIsCreatedLikeCreate) {
    scratch_dir d;
    spit(d / "docs/a", "alpha");
    spit(d / "docs/b/c", std::string(4000, 'c'));
    auto made = run_ulvar(d.path, {"-a", "new.ulvar", "docs/"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto created = run_ulvar(d.path, {"-c", "-y", "docs/", "ref.ulvar"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(slurp(d / "new.ulvar"), slurp(d / "ref.ulvar"));
    std::string out = made.out;
    out.replace(out.find("new.ulvar"), 9, "ref.ulvar");
    EXPECT_EQ(out, created.out);
}

TEST(Append, NewFileIsAppendedInPlace) {
    // The plain format's layout, byte for byte; the indexed one is tested
    // with the trailer.
    scratch_dir d;
    spit(d / "a.txt", "first");
    spit(d / "b.txt", "second file");
    ASSERT_EQ(run_ulvar(d.path, args({"-c", "--recovery=0", "--no-index", "a.txt", "arc.ulvar"}, {})).status, 0);
    std::string before = slurp(d / "arc.ulvar");

    auto r = run_ulvar(d.path, args({"-a", "--recovery=0", "--no-index", "arc.ulvar"}, {"b.txt"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "  b.txt  11 B -> 11 B (100.0%)\nulvar: added 1 entries to arc.ulvar (2 entries total)\n");
    std::string after = slurp(d / "arc.ulvar");
    // Everything before the old end marker is kept but the entry count.
    size_t old_body = before.size() - 2;
    ASSERT_GT(after.size(), old_body);
    EXPECT_EQ(after.substr(0, 6), before.substr(0, 6));
    EXPECT_EQ(after.substr(10, old_body - 10), before.substr(10, old_body - 10));
    auto a = parse_archive(after);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.count, 2u);
    ASSERT_EQ(paths_of(a), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(a.entries[1].offset, old_body);
    EXPECT_EQ(after.size(), old_body + 80 + 5 + 11 + 2);
    EXPECT_EQ(a.entries[1].stored, "second file");
    EXPECT_TRUE(temp_files_in(d.path).empty());
}

TEST(Append, StoredPathsAreReplacedByRewrite) {
    scratch_dir d;
    spit(d / "tree/keep", "kept");
    spit(d / "tree/x", "old x");
    spit(d / "other", "other");
    ASSERT_EQ(run_ulvar(d.path, args({"-c", "tree", "arc.ulvar"}, {})).status, 0);
    ASSERT_EQ(run_ulvar(d.path, args({"-a", "arc.ulvar"}, {"other"})).status, 0);
    chmod((d / "arc.ulvar").c_str(), 0640);
    auto before = parse_archive(slurp(d / "arc.ulvar"));
    ASSERT_EQ(paths_of(before), (std::vector<std::string>{"tree/", "tree/keep", "tree/x", "other"}));

    spit(d / "tree/x", "new x!");
    fs::remove(d / "tree/keep");
    spit(d / "tree/y", "y");
    auto r = run_ulvar(d.path, args({"-a", "arc.ulvar"}, {"tree"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  tree/x  6 B -> 6 B (100.0%)\n  tree/y  1 B -> 1 B (100.0%)\n"
              "ulvar: added 2 entries to arc.ulvar (5 entries total, 1 replaced)\n");
    std::string bytes = slurp(d / "arc.ulvar");
    auto a = parse_archive(bytes);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.count, 5u);
    // Kept entries first in their old order and bytes, then the new ones.
    ASSERT_EQ(paths_of(a), (std::vector<std::string>{"tree/", "tree/keep", "other", "tree/x", "tree/y"}));
    EXPECT_EQ(a.entries[3].stored, "new x!");
    struct stat st;
    ASSERT_EQ(stat((d / "arc.ulvar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(temp_files_in(d.path).empty());

    // Same tree again: nothing new, every file replaced, total unchanged.
    r = run_ulvar(d.path, args({"-a", "arc.ulvar"}, {"tree"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ulvar: added 2 entries to arc.ulvar (5 entries total, 2 replaced)\n"),
              std::string::npos);
    EXPECT_EQ(paths_of(parse_archive(slurp(d / "arc.ulvar"))),
              (std::vector<std::string>{"tree/", "tree/keep", "other", "tree/x", "tree/y"}));
}

// Two inputs with one name leave the path twice in the archive; appending
// that path again must replace both, or extraction (last entry wins) would
// restore the older data.
TEST(Append, EveryStoredCopyOfAPathIsReplaced) {
    scratch_dir d;
    spit(d / "keep", "kept");
    spit(d / "a/x", "old one");
    spit(d / "b/x", "old two");
    spit(d / "c/x", "new");
    ASSERT_EQ(run_ulvar(d.path, args({"-c", "keep", "arc.ulvar"}, {})).status, 0);
    ASSERT_EQ(run_ulvar(d.path, args({"-a", "arc.ulvar"}, {"a/x", "b/x"})).status, 0);
    ASSERT_EQ(paths_of(parse_archive(slurp(d / "arc.ulvar"))),
              (std::vector<std::string>{"keep", "x", "x"}));

    auto r = run_ulvar(d.path, args({"-a", "arc.ulvar"}, {"c/x"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ulvar: added 1 entries to arc.ulvar (2 entries total, 2 replaced)\n"),
              std::string::npos)
        << r.out;
    auto a = parse_archive(slurp(d / "arc.ulvar"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.count, 2u);
    ASSERT_EQ(paths_of(a), (std::vector<std::string>{"keep", "x"}));
    EXPECT_EQ(a.entries[1].stored, "new");
}

TEST(Append, KeptEntriesAreCopiedByteForByte) {
    scratch_dir d;
    spit(d / "a", std::string(3000, 'a'));
    spit(d / "b", noise(2000, 3));
    ASSERT_EQ(run_ulvar(d.path, {"-c", "-e", "2", "a", "arc.ulvar"}).status, 0);
    ASSERT_EQ(run_ulvar(d.path, {"-a", "arc.ulvar", "b"}).status, 0);
    std::string before = slurp(d / "arc.ulvar");
    auto old = parse_archive(before);
    ASSERT_EQ(old.entries.size(), 2u);

    spit(d / "b", "replacement");
    ASSERT_EQ(run_ulvar(d.path, {"-a", "arc.ulvar", "b"}).status, 0);
    std::string after = slurp(d / "arc.ulvar");
    auto now = parse_archive(after);
    ASSERT_TRUE(now.ok);
    // Entry "a" (header, path and BCH-protected data) moved unchanged.
    size_t a_len = old.entries[1].offset - old.entries[0].offset;
    EXPECT_EQ(after.substr(16, a_len), before.substr(16, a_len));
    EXPECT_EQ(now.entries[1].raw_size, 11u);
}

TEST(Append, NothingToAdd) {
    scratch_dir d;
    chmod(d.path.c_str(), 0777);
    fs::create_directories(d / "dir/sub");
    spit(d / "secret", "s");
    ASSERT_EQ(run_ulvar(d.path, args({"-c", "dir", "arc.ulvar"}, {})).status, 0);
    chmod((d / "arc.ulvar").c_str(), 0666);
    std::string before = slurp(d / "arc.ulvar");

    // Directories already stored are not added again.
    auto r = run_ulvar(d.path, {"-a", "arc.ulvar", "dir"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ulvar: nothing to add to arc.ulvar\n");

    // Unreadable inputs are skipped, and still "nothing to add" with status 0.
    chmod((d / "secret").c_str(), 0);
    r = run_ulvar(d.path, {"-a", "arc.ulvar", "secret"}, opts_nobody());
    ASSERT_NE(r.status, 126) << "could not drop privileges";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ulvar: skipping unreadable " + (d / "secret").string() + ": Permission denied\n");
    EXPECT_EQ(r.out, "ulvar: nothing to add to arc.ulvar\n");
    EXPECT_EQ(slurp(d / "arc.ulvar"), before);
}

TEST(Append, ArchiveInsideTheInputTreeIsLeftOut) {
    scratch_dir d;
    spit(d / "w/f", "f");
    ASSERT_EQ(run_ulvar(d / "w", args({"-c", "f", "backup.ulvar"}, {})).status, 0);
    spit(d / "w/g", "g");
    auto r = run_ulvar(d / "w", args({"-a", "backup.ulvar"}, {"."}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: skipping " + (d / "w/backup.ulvar").string() + " (it is the archive)\n" +
                         "ulvar: 1 input left out, 0 changed while being read\n");
    EXPECT_NE(r.out.find("ulvar: added 3 entries to backup.ulvar (4 entries total) [some files skipped]\n"), std::string::npos) << r.out;
    auto a = parse_archive(slurp(d / "w/backup.ulvar"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(paths_of(a), (std::vector<std::string>{"f", "w/", "w/f", "w/g"}));
}

// However the archive is named, it is recognised in the gathered tree by the
// file it is, not by the text typed.
TEST(Append, ArchiveNamedIndirectlyIsLeftOut) {
    struct named {
        const char* dir;      // where the append runs, below the scratch dir
        const char* archive;  // the archive as typed
        const char* input;
    };
    const named cases[] = {
        {"w", "./backup.ulvar", "."},
        {"w/sub", "../backup.ulvar", ".."},
        {"w", "link.ulvar", "."},
    };
    for (const named& c : cases) {
        SCOPED_TRACE(c.archive);
        scratch_dir d;
        spit(d / "w/f", "f");
        spit(d / "w/sub/g", "g");
        ASSERT_EQ(run_ulvar(d / "w", args({"-c", "f", "backup.ulvar"}, {})).status, 0);
        fs::create_symlink("backup.ulvar", d / "w/link.ulvar");
        auto r = run_ulvar(d / c.dir, args({"-a", c.archive}, {c.input}));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("ulvar: skipping " + (d / "w/backup.ulvar").string() +
                             " (it is the archive)\n"),
                  std::string::npos)
            << r.err;
        auto a = parse_archive(slurp(d / "w/backup.ulvar"));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(paths_of(a), (std::vector<std::string>{"f", "w/", "w/f", "w/sub/", "w/sub/g"}));
    }
}

TEST(Append, RefusalsLeaveTheArchiveAlone) {
    scratch_dir d;
    spit(d / "f", "f");
    ASSERT_EQ(run_ulvar(d.path, args({"-c", "--recovery=0", "--no-index", "f", "arc.ulvar"}, {})).status, 0);
    std::string good = slurp(d / "arc.ulvar");
    spit(d / "junk.ulvar", good + "X");
    std::string flipped = good, miscounted = good, magic = good;
    flipped[16 + 40] ^= 0x08;  // inside the entry header
    miscounted[6] = 2;
    magic[1] ^= 0x01;
    spit(d / "flipped.ulvar", flipped);
    spit(d / "miscounted.ulvar", miscounted);
    spit(d / "magic.ulvar", magic);
    spit(d / "g", "g");
    const std::string hint = "ulvar: not appending to a damaged archive; ulvar -r ";
    struct {
        std::vector<std::string> argv;
        int status;
        std::string err;
    } cases[] = {
        {{"-a", "--recovery=0", "junk.ulvar", "g"}, 3,
         "ulvar: junk.ulvar has trailing bytes after the end marker\n" + hint + "junk.ulvar recovers its entries\n"},
        {{"-a", "--recovery=0", "flipped.ulvar", "g"}, 3,
         "ulvar: flipped.ulvar is truncated or has a corrupt entry header\n" + hint +
             "flipped.ulvar recovers its entries\n"},
        {{"-a", "--recovery=0", "miscounted.ulvar", "g"}, 3,
         "ulvar: miscounted.ulvar: 1 entries found, the archive header counts 2\n" + hint +
             "miscounted.ulvar recovers its entries\n"},
        {{"-a", "--recovery=0", "magic.ulvar", "g"}, 3,
         "ulvar: magic.ulvar is not an ulvar archive (bad magic/version)\n" + hint + "magic.ulvar recovers its entries\n"},
        {{"-a", "--recovery=0", "arc.ulvar", "/"}, 1,
         "ulvar: cannot archive /: the root directory has no name to store it under\n"},
        {{"-a", "--recovery=0", "arc.ulvar", "missing"}, 2, "ulvar: cannot stat missing: No such file or directory\n"},
    };
    for (auto& c : cases) {
        auto r = run_ulvar(d.path, c.argv);
        EXPECT_EQ(r.status, c.status) << c.argv[1];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(slurp(d / "junk.ulvar"), good + "X");
    EXPECT_EQ(slurp(d / "flipped.ulvar"), flipped);
    EXPECT_EQ(slurp(d / "miscounted.ulvar"), miscounted);
    EXPECT_EQ(slurp(d / "magic.ulvar"), magic);
    EXPECT_EQ(slurp(d / "arc.ulvar"), good);
    EXPECT_TRUE(temp_files_in(d.path).empty());
}

TEST(AppendSafety, FailedInPlaceAppendRestoresTheArchive) {
    scratch_dir d;
    spit(d / "old", noise(60000, 11));
    ASSERT_EQ(run_ulvar(d.path, args({"-c", "old", "arc.ulvar"}, {})).status, 0);
    std::string before = slurp(d / "arc.ulvar");
    spit(d / "new", noise(50000, 12));
    const long new_entry = 80 + 3 + 50000;
    // Where the old end marker ends and the old trailer begins.
    const long old_end = static_cast<long>(before.size() - parse_archive(before).trailer.size());
    ASSERT_LT(old_end, static_cast<long>(before.size()));

    // The new entry always fits in its temporary file, but the archive may
    // not grow past the limit: the copy over the end marker (and the old
    // trailer) fails halfway, the copy fits exactly and the new end marker
    // does not, or the end marker fits and the new trailer does not.  The
    // old trailer comes back with the rest.
    struct {
        const char* what;
        long limit;
    } cases[] = {
        {"copy cut short", 80000},
        {"end marker", old_end - 2 + new_entry},
        {"trailer", old_end + new_entry + 100},
    };
    for (auto& c : cases) {
        auto r = run_ulvar(d.path, args({"-a", "arc.ulvar"}, {"new"}), opts_fsize(c.limit));
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.err, "ulvar: failed appending to arc.ulvar: File too large\n") << c.what;
        EXPECT_EQ(slurp(d / "arc.ulvar"), before) << c.what;
        EXPECT_TRUE(temp_files_in(d.path).empty()) << c.what;
    }

    // The restored archive takes a later append as if nothing had happened.
    auto r = run_ulvar(d.path, args({"-a", "arc.ulvar"}, {"new"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(paths_of(parse_archive(slurp(d / "arc.ulvar"))), (std::vector<std::string>{"old", "new"}));
}

TEST(AppendSafety, FailedRewriteKeepsTheArchive) {
    scratch_dir d;
    spit(d / "x", noise(60000, 21));
    ASSERT_EQ(run_ulvar(d.path, args({"-c", "x", "arc.ulvar"}, {})).status, 0);
    std::string before = slurp(d / "arc.ulvar");
    spit(d / "x", noise(90000, 22));
    auto r = run_ulvar(d.path, args({"-a", "arc.ulvar"}, {"x"}), opts_fsize(80000));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(slurp(d / "arc.ulvar"), before);
    EXPECT_TRUE(temp_files_in(d.path).empty());
}

TEST(Append, LinkedArchiveIsRewrittenWhereItLives) {
    scratch_dir d;
    spit(d / "f", "one");
    fs::create_directories(d / "store");
    ASSERT_EQ(run_ulvar(d.path, args({"-c", "f", "store/real.ulvar"}, {})).status, 0);
    fs::create_symlink("store/real.ulvar", d / "arc.ulvar");
    spit(d / "f", "two!");
    auto r = run_ulvar(d.path, args({"-a", "arc.ulvar"}, {"f"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(d / "arc.ulvar"));
    auto a = parse_archive(slurp(d / "store/real.ulvar"));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].stored, "two!");
    EXPECT_TRUE(temp_files_in(d / "store").empty());
}
