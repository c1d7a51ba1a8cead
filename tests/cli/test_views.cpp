// SPDX-License-Identifier: BSD-2-Clause
// List (-l), inspect (-i) and tree (-tr), run through the built program.
// The views read headers only, so the fixtures carry made-up stored data.

#include <string>
#include <vector>

#include "cli/views.h"
#include "test_extract_support.h"
#include "core/base.h"
#include "core/format.h"

using namespace xtest;

namespace {

// The rows below are compared with the program's output byte for byte, so any change to a column's
// width or title has to be made in the heading and in each row together.
const std::string list_heading =
    "path                                         original       stored  lvl ecc       crc16\n";
// Row k belongs to entry k of photos(), and the damage test picks rows by that index, so both must
// keep the same order. Sizes are rounded to one decimal: 2100 / 1024 = 2.05 prints as 2.1 KiB. The
// ecc column shows poly_id in hex, or a dash when it is 0.
const std::vector<std::string> list_rows = {
    "photos/                                           0 B          0 B  6   -         ffff\n",
    "photos/a.jpg                                  2.0 KiB      2.1 KiB  0   BCH 003a  1234\n",
    "photos/sub/                                       0 B          0 B  6   -         ffff\n",
    "photos/sub/b.txt                              1.5 KiB        100 B  9   -         beef\n",
};
const std::string inspect_heading =
    "path                                     type       perm symbolic    mtime (UTC)              original"
    "       stored  lvl ecc       crc16\n";
// Same order as list_rows. Mode 04755 shows the set-user-ID bit as the s in rws, mtime 0 prints as
// the start of 1970, and 1704067200 as midnight UTC on 2024-01-01.
const std::vector<std::string> inspect_rows = {
    "photos/                                  directory  0755 drwxr-xr-x  2024-06-30 12:00:00 UTC          "
    "0 B          0 B    6 -        ffff\n",
    "photos/a.jpg                             file       0644 -rw-r--r--  1970-01-01 00:00:00 UTC      "
    "2.0 KiB      2.1 KiB    0 BCH 003a 1234\n",
    "photos/sub/                              directory  0700 drwx------  2024-06-30 12:00:00 UTC          "
    "0 B          0 B    6 -        ffff\n",
    "photos/sub/b.txt                         file       4755 -rwsr-xr-x  2024-01-01 00:00:00 UTC      "
    "1.5 KiB        100 B    9 -        beef\n",
};

raw_entry fake_file(const std::string& path, uint64_t raw, uint64_t stored, uint8_t level, uint16_t poly,
                    uint16_t crc, uint32_t mode, int64_t mtime) {
    raw_entry e;
    e.path = path;
    e.raw_size = raw;
    e.stored_size = stored;
    // With a nonzero poly the stored data is longer than the blob, as in a.jpg with 2048 against
    // 2100 bytes, so the blob takes the raw size. Without one the two sizes are equal.
    e.blob_size = poly ? raw : stored;
    e.level = level;
    e.flags = poly ? 0x04 : 0;
    e.poly_id = poly;
    e.crc16 = crc;
    e.mode = mode;
    e.mtime = mtime;
    // The filler is exactly as long as stored_size claims, so that the next header sits where the
    // walk looks for it. The damage test breaks this on purpose by changing stored_size afterwards
    // and leaving this string alone.
    e.stored = std::string(stored, 'x');
    return e;
}

// Two directories and two files, with one entry nested a level deeper and only a.jpg carrying a
// poly. The expected rows, totals and offsets in the tests all depend on these values and on this
// order.
std::vector<raw_entry> photos() {
    return {dir_entry("photos/", 0755), fake_file("photos/a.jpg", 2048, 2100, 0, 0x003a, 0x1234, 0644, 0),
            dir_entry("photos/sub/", 0700), fake_file("photos/sub/b.txt", 1536, 100, 9, 0, 0xbeef, 04755, 1704067200)};
}

// Takes the rows from index from up to but not including to; the default for to is the largest
// size_t, which means up to the end. join(list_rows, 2) gives the two photos/sub/ rows.
std::string join(const std::vector<std::string>& v, size_t from = 0, size_t to = ~size_t{0}) {
    std::string s;
    for (size_t i = from; i < v.size() && i < to; ++i) s += v[i];
    return s;
}

class Views : public ::testing::Test {
protected:
    // Returns the full path because the tree view prints it as its first line. A test that needs
    // two archives at once must give the second another name.
    std::string write_archive(const std::vector<raw_entry>& e, const std::string& name = "p.ulvar") {
        std::string p = dir / name;
        spit(p, archive_bytes(e));
        return p;
    }
    // GoogleTest builds a new fixture object for each test, so each test gets its own scratch
    // object.
    scratch dir;
};

TEST_F(Views, ListAndInspectShowEveryHeaderField) {
    std::string arc = write_archive(photos());
    run_result l = run_ulvar({"-l", arc});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(l.out, list_heading + join(list_rows) + "4 entries\n");

    run_result i = run_ulvar({"-i", arc});
    EXPECT_EQ(i.status, 0);
    EXPECT_EQ(i.err, "");
    EXPECT_EQ(i.out, inspect_heading + join(inspect_rows) + "4 entries (2 directories, 2 files)\n");
}

TEST_F(Views, TreeDrawsNestedEntriesWithCounts) {
    std::string arc = write_archive(photos());
    run_result t = run_ulvar({"-tr", arc});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out, arc +
                         "\n"
                         "└── photos/\n"
                         "    ├── a.jpg (2.0 KiB)\n"
                         "    └── sub/\n"
                         "        └── b.txt (1.5 KiB)\n"
                         "\n2 directories, 2 files\n");
}

// x/y/z.txt is given twice, with 3 and then 9 bytes: the tree keeps one node with the first size.
// The file k loses its 5 bytes when k/l makes it a directory.
TEST_F(Views, TreeSortsByBytesAndMakesDirectoriesOfParents) {
    // Siblings in byte order, directories and files mixed; parents without
    // an entry of their own, and a file node turned into a directory by a
    // later path below it.
    std::string arc = write_archive({fake_file("a.txt", 0, 0, 0, 0, 0xffff, 0644, 0), dir_entry("a/"),
                                     fake_file("a-b", 0, 0, 0, 0, 0xffff, 0644, 0),
                                     fake_file("B.txt", 1, 1, 0, 0, 0, 0644, 0), fake_file("a/x", 0, 0, 0, 0, 0xffff, 0644, 0),
                                     fake_file("k", 5, 5, 0, 0, 0, 0644, 0), fake_file("k/l", 3, 3, 0, 0, 0, 0644, 0),
                                     fake_file("x/y/z.txt", 3, 3, 0, 0, 0, 0644, 0), fake_file("x/y/z.txt", 9, 9, 0, 0, 0, 0644, 0)});
    run_result t = run_ulvar({"-tr", arc});
    EXPECT_EQ(t.status, 0);
    // Names compare without a trailing slash: B (0x42) comes before a (0x61), then a before its
    // own extensions a-b and a.txt, as '-' (0x2d) is below '.' (0x2e). The directories are a, k, x
    // and y; x and y have no entry of their own, yet they are counted.
    EXPECT_EQ(t.out, arc +
                         "\n"
                         "├── B.txt (1 B)\n"
                         "├── a/\n"
                         "│   └── x (0 B)\n"
                         "├── a-b (0 B)\n"
                         "├── a.txt (0 B)\n"
                         "├── k/\n"
                         "│   └── l (3 B)\n"
                         "└── x/\n"
                         "    └── y/\n"
                         "        └── z.txt (3 B)\n"
                         "\n4 directories, 6 files\n");
}

// Each node here is the only child of its parent, so each level adds four spaces. The deepest line
// would need 1100 * 4 = 4400 of them. The limit of 4095 is no multiple of four: 1023 levels give
// 4092, and the next gets only three more.
TEST_F(Views, DeepTreePrefixIsCutAt4095Bytes) {
    std::string path;
    for (int i = 0; i < 1100; ++i) path += "d/";
    path += "f";
    std::string arc = write_archive({fake_file(path, 0, 0, 0, 0, 0xffff, 0644, 0)});
    run_result t = run_ulvar({"-tr", arc});
    ASSERT_EQ(t.status, 0);
    size_t lines = 0, widest = 0;
    for (size_t p = 0, e; (e = t.out.find('\n', p)) != std::string::npos; p = e + 1) {
        std::string line = t.out.substr(p, e - p);
        // The root line, the blank line and the totals hold no connector and are passed over. The
        // prefix is plain spaces, so the byte offset of the connector equals the prefix length.
        if (size_t c = line.find("└── "); c != std::string::npos) {
            ++lines;
            widest = std::max(widest, c);
            // A cut through a multi-byte character or stray bytes in the prefix would show up here
            // as something other than a space before the connector.
            EXPECT_EQ(line.find_first_not_of(' '), c);
        }
    }
    // 1100 directories and the file f, one line each: lines past the limit are still printed, just
    // not indented further.
    EXPECT_EQ(lines, 1101u);
    EXPECT_EQ(widest, 4095u);
    EXPECT_NE(t.out.find("\n1100 directories, 1 files\n"), std::string::npos);
}

struct view_case {
    std::vector<std::string> args;  // ARC stands for the archive
    // The whole of stdout. Status 0 and an empty stderr are expected for all cases, as finding no
    // match is no error.
    std::string out;
};

TEST_F(Views, SelectorsDateFiltersAndEmptyArchives) {
    std::string arc = write_archive(photos());
    std::string empty = write_archive({}, "e.ulvar");
    // The message names the kinds of filter that were given, hence three wordings. List and
    // inspect print it below their heading; the tree prints it alone, without the archive path.
    const std::string none_sel = "no entries match the given selector(s)\n";
    const std::string none_date = "no entries match the given date filter(s)\n";
    const std::string none_both = "no entries match the given selector(s) and date filter(s)\n";
    // A directory selector takes in what lies below it, with or without the trailing slash, but
    // photos/su does not match photos/sub. Equal start and end dates select that one day. In the
    // tree, photos/ is drawn and counted as a parent although the selector names only photos/sub/.
    // An empty archive without filters gets zero totals and no message.
    const std::vector<view_case> cases = {
        {{"-l", arc, "photos/sub"}, list_heading + join(list_rows, 2) + "2 entries\n"},
        {{"-l", arc, "photos/a.jpg", "photos/sub/b.txt"}, list_heading + list_rows[1] + list_rows[3] + "2 entries\n"},
        {{"-l", arc, "photos/su"}, list_heading + none_sel},
        {{"-l", arc, "-year", "1970"}, list_heading + list_rows[1] + "1 entries\n"},
        {{"-i", arc, "-year", "1999"}, inspect_heading + none_date},
        {{"-i", arc, "-datestart", "2024-01-01", "-dateend", "2024-01-01"},
         inspect_heading + inspect_rows[3] + "1 entries (0 directories, 1 files)\n"},
        {{"-i", arc, "photos", "-year", "1999"}, inspect_heading + none_both},
        {{"-tr", arc, "nosuch"}, none_sel},
        {{"-tr", arc, "-year", "1999"}, none_date},
        {{"-tr", arc, "photos/sub/", "-year", "2024"},
         arc + "\n└── photos/\n    └── sub/\n        └── b.txt (1.5 KiB)\n\n2 directories, 1 files\n"},
        {{"-l", empty}, list_heading + "0 entries\n"},
        {{"-i", empty}, inspect_heading + "0 entries (0 directories, 0 files)\n"},
        {{"-tr", empty}, empty + "\n\n0 directories, 0 files\n"},
    };
    for (const view_case& c : cases) {
        run_result r = run_ulvar(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.err, "");
    }
}

// Damage in the headers is told on stderr with status 3, and the walk goes
// on to every entry that can still be found; the closing line counts what
// was shown.
TEST_F(Views, DamageIsToldAndTheWalkGoesOn) {
    // Stays undamaged: the sizes, offsets and directory flags expected below are worked out from
    // it, while each case damages its own copy.
    std::vector<raw_entry> e = photos();
    std::string good = archive_bytes(e);
    // Third header (photos/sub/) starts after the global header and two entries.
    size_t third = 16 + header_bytes(e[0]).size() + header_bytes(e[1]).size() + e[1].stored.size();
    // flip_bit counts bits from the start of the archive, so byte b, bit n is b * 8 + n; this is
    // bit 3 of byte 40 in the third header.
    std::string flipped = flip_bit(good, (third + 40) * 8 + 3);
    std::string two_flips = flip_bit(flip_bit(good, third * 8 + 1), (third + 70) * 8 + 6);
    // The length of photos/sub/ is 11, binary 1011, so clearing it changes three bits, where the
    // corrected cases change one or two. This header is expected to be given up and skipped.
    std::string zero_length = good;  // the third header's path length reads 0
    zero_length[third] = 0;
    zero_length[third + 1] = 0;

    // Only the claimed size changes in these copies; the filler stays 2100 bytes long. With 2103
    // claimed, the walk lands at third + 3 and has to search for the fourth header, which costs
    // the photos/sub/ entry.
    raw_entry past_end = e[1];
    past_end.stored_size += 3;  // the next header read starts 3 bytes late
    raw_entry backwards = e[1];
    // As a signed seek this is a step back to the start of this entry:
    // followed blindly, the walk would never end.
    backwards.stored_size = 0 - uint64_t{80 + backwards.path.size()};
    // One more than the largest signed 64-bit value is already 2^63, so this size cannot be held
    // in a signed 64-bit offset and turns negative if converted.
    raw_entry beyond_off_t = e[1];
    beyond_off_t.stored_size = (uint64_t{1} << 63) + 5;

    struct damage_case {
        const char* what;
        std::string bytes;
        std::string err;            // ARC stands for the archive's path
        // The indexes serve photos(), list_rows and inspect_rows alike.
        std::vector<size_t> shown;  // entries of photos() still listed
    };
    // The third entry is a directory without stored data, so the fourth header follows directly
    // after the third.
    const std::string fourth_at = std::to_string(third + header_bytes(e[2]).size());
    // In the last two cases the header of a.jpg is read and counted, giving 2 entries found, but
    // the entry is not shown and the walk ends there, so only photos/ is listed.
    const std::vector<damage_case> cases = {
        {"flipped header bit", flipped,
         "ulvar: ARC: entry header at offset " + std::to_string(third) + " corrected (1 bit flipped)\n", {0, 1, 2, 3}},
        {"two flipped header bits", two_flips,
         "ulvar: ARC: entry header at offset " + std::to_string(third) + " corrected (2 bits flipped)\n", {0, 1, 2, 3}},
        {"path length zeroed", zero_length,
         "ulvar: ARC: no readable entry header at offset " + std::to_string(third) + "; skipped " +
             std::to_string(header_bytes(e[2]).size()) + " bytes to offset " + fourth_at +
             "\nulvar: ARC: 3 entries found, the archive header counts 4\n",
         {0, 1, 3}},
        {"stored_size past the end", archive_bytes({e[0], past_end, e[2], e[3]}),
         "ulvar: ARC: no readable entry header at offset " + std::to_string(third + 3) + "; skipped " +
             std::to_string(header_bytes(e[2]).size() - 3) + " bytes to offset " + fourth_at +
             "\nulvar: ARC: 3 entries found, the archive header counts 4\n",
         {0, 1, 3}},
        {"stored_size wraps backwards", archive_bytes({e[0], backwards, e[2], e[3]}),
         "ulvar: entry photos/a.jpg claims more data than the file holds\n"
         "ulvar: ARC: 2 entries found, the archive header counts 4\n",
         {0}},
        {"stored_size beyond off_t", archive_bytes({e[0], beyond_off_t, e[2], e[3]}),
         "ulvar: entry photos/a.jpg claims more data than the file holds\n"
         "ulvar: ARC: 2 entries found, the archive header counts 4\n",
         {0}},
    };
    for (const damage_case& c : cases) {
        std::string arc = dir / "d.ulvar";
        spit(arc, c.bytes);
        std::string err = c.err;
        // Some messages name the archive twice, hence the loop. Each search starts again at the
        // front, so the path put in must not contain ARC itself.
        for (size_t p; (p = err.find("ARC")) != std::string::npos;) err.replace(p, 3, arc);
        std::string list = list_heading, inspect = inspect_heading;
        unsigned dirs = 0;
        // The expected output is built from the rows that survive. For {0, 1, 3} that gives 3
        // entries, 1 directories, 2 files.
        for (size_t k : c.shown) {
            list += list_rows[k];
            inspect += inspect_rows[k];
            dirs += e[k].flags & ENTRY_FLAG_DIR ? 1 : 0;
        }
        const size_t n = c.shown.size();
        list += std::to_string(n) + " entries\n";
        inspect += std::to_string(n) + " entries (" + std::to_string(dirs) + " directories, " +
                   std::to_string(n - dirs) + " files)\n";
        run_result l = run_ulvar({"-l", arc});
        EXPECT_EQ(l.status, 3) << c.what;
        EXPECT_EQ(l.out, list) << c.what;
        EXPECT_EQ(l.err, err) << c.what;
        run_result i = run_ulvar({"-i", arc});
        EXPECT_EQ(i.status, 3) << c.what;
        EXPECT_EQ(i.out, inspect) << c.what;
        EXPECT_EQ(i.err, err) << c.what;
        run_result t = run_ulvar({"-tr", arc});
        EXPECT_EQ(t.status, 3) << c.what;
        // rfind with position 0 tests for a prefix: only the tree's first line is checked here,
        // while status and messages are checked in full.
        EXPECT_EQ(t.out.rfind(arc + "\n", 0), 0u) << c.what;
        EXPECT_EQ(t.err, err) << c.what;
    }

    // A file that cannot be opened gives status 2 and not even a heading, unlike damage, which
    // gives 3 along with whatever could be read.
    run_result missing = run_ulvar({"-l", dir / "nosuch"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    // The zero bytes are added as a counted std::string, since a plain literal would end at its
    // first NUL when converted.
    spit(dir / "v4.ulvar", "ULVR\x04" + std::string(13, '\0'));
    run_result v4 = run_ulvar({"-tr", dir / "v4.ulvar"});
    EXPECT_EQ(v4.status, 3);
    EXPECT_EQ(v4.err, "ulvar: " + (dir / "v4.ulvar") +
                          " is an ULVR v4 archive, which predates the CRC16 migration (v5); re-create it with ulvar -c"
                          " -- it cannot be read by this version\n");
}

TEST(TreeNodes, FindOrAddConvertAndDeepChains) {
    // The root is handed to tree_node_free at the end like the nodes below it, so the node and its
    // name both come from the heap.
    auto* root = static_cast<tree_node*>(xmalloc(sizeof(tree_node)));
    *root = tree_node{xstrdup(""), 1, 0, nullptr, 0, 0};
    // f is used again after 20 siblings have been added, so a node must not move when its parent's
    // child array grows.
    tree_node* f = tree_child(root, "f", 0, 7);
    EXPECT_EQ(tree_child(root, "f", 0, 9), f);  // found; the first size stays
    EXPECT_EQ(f->size, 7u);
    EXPECT_EQ(tree_child(root, "f", 1, 0), f);  // a directory request converts it
    EXPECT_EQ(f->is_dir, 1);
    EXPECT_EQ(f->size, 0u);
    for (int i = 0; i < 20; ++i) {
        std::string name = "n";
        name += std::to_string(i);
        tree_child(root, name.c_str(), 0, 1);
    }
    EXPECT_EQ(root->child_count, 21u);
    // f and the 20 new names make 21 children; 32 is the first power of two that holds them.
    EXPECT_EQ(root->capacity, 32u);
    // Far deeper than a recursive walk survives under the sanitizers.
    tree_node* n = f;
    for (int i = 0; i < 200000; ++i) n = tree_child(n, "d", 1, 0);
    tree_child(n, "leaf", 0, 1);
    unsigned dirs = 0, files = 0;
    // Counting starts from the root's children, so the root itself is left out: f and the 200000
    // nodes below it are the directories, the 20 siblings and leaf the files.
    tree_count(root->children, root->child_count, &dirs, &files);
    EXPECT_EQ(dirs, 200001u);
    EXPECT_EQ(files, 21u);
    tree_node_free(root);
}

TEST_F(Views, TreeViewBuildsTheSameTreeAsTreeChild) {
    // The view looks children up through an index; tree_child's plain walk
    // over the siblings is the reference.  Random paths over a few names
    // give repeats, files later turned into directories, and deep nesting.
    const char* names[] = {"a", "b", "a.txt", "B", "a-b", "x"};
    // A fixed seed and unsigned arithmetic that wraps at 32 bits repeat the same sequence on each
    // run. The upper half is used because the low bits of such a generator have short periods.
    uint32_t seed = 7;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    std::vector<raw_entry> entries;
    auto* root = static_cast<tree_node*>(xmalloc(sizeof(tree_node)));
    *root = tree_node{xstrdup(""), 1, 0, nullptr, 0, 0};
    for (int i = 0; i < 1500; ++i) {
        std::vector<std::string> parts(1 + next(4));
        // Six names with three suffixes give 18 possible components, few enough that 1500 paths
        // collide often.
        for (std::string& p : parts) p = std::string(names[next(6)]) + std::to_string(next(3));
        bool is_dir = next(3) == 0;
        uint64_t size = is_dir ? 0 : next(5000);
        std::string path;
        tree_node* n = root;
        for (size_t k = 0; k < parts.size(); ++k) {
            path += (k ? "/" : "") + parts[k];
            bool last = k + 1 == parts.size();
            // Components before the last are asked for as directories of size 0, which also
            // converts a file met on the way; only the last carries the entry's own kind and size.
            n = tree_child(n, parts[k].c_str(), last ? is_dir : 1, last ? size : 0);
        }
        entries.push_back(is_dir ? dir_entry(path + "/") : fake_file(path, size, 0, 0, 0, 0xffff, 0644, 0));
    }
    std::string printed = dir / "printed";
    // Text still buffered from before must leave now, or it would end up in the file once
    // descriptor 1 is redirected.
    std::fflush(stdout);
    int saved = ::dup(1);
    int fd = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    tree_print_children(root, "");
    // The tree has to be flushed while descriptor 1 still points at the file; after the restore it
    // would go to the real stdout.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(fd);
    ::close(saved);
    unsigned dirs = 0, files = 0;
    tree_count(root->children, root->child_count, &dirs, &files);
    tree_node_free(root);

    std::string arc = write_archive(entries);
    run_result t = run_ulvar({"-tr", arc});
    EXPECT_EQ(t.status, 0);
    // Guards against a generator change that leaves too small a tree for the comparison to mean
    // much.
    EXPECT_GT(dirs, 100u);
    // The captured text ends with a newline, so the one added after it makes the blank line before
    // the totals. EXPECT_TRUE keeps a failure from printing both long trees.
    EXPECT_TRUE(t.out == arc + "\n" + slurp(printed) + "\n" + std::to_string(dirs) + " directories, " +
                             std::to_string(files) + " files\n");
}

}  // namespace
