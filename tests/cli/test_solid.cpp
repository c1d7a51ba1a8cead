// SPDX-License-Identifier: BSD-2-Clause
// --solid through the command: every file back through -t, -d and the
// views as without groups, the same bytes for every thread count, what a
// reader that knows only the entries sees, one file costing its group only,
// and damage costing the damaged group's files only.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_extract_support.h"
#include "core/crc.h"

namespace {

using namespace xtest;

// A tree of small files over three directories (enough for several groups
// of 64 KiB), an empty one, one too big for a group, and a file of the
// user's own whose stored path is a group's (given as a second input).
std::map<std::string, std::string> solid_tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 60; i++) {
        std::string data;
        for (int k = 0; k < 40 + i * 13; k++) data += "line " + std::to_string(k * i) + " of file " + std::to_string(i) + "\n";
        files["t/d" + std::to_string(i % 3) + "/f" + std::to_string(i)] = data;
    }
    files["t/d0/empty"] = "";
    std::string big;
    for (int k = 0; big.size() < 40000; k++) big += std::to_string(k * 7919 % 10007) + ",";
    files["t/big.csv"] = big;
    files[".ulvar-solid/0000000001"] = "not a group\n";
    for (const auto& [p, data] : files) spit(root / p, data);
    return files;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Every file and directory back, through -t (one line a file), -d (the
// same tree), -l and -tr (every file by its own name, no group), and
// selectors and date filters choosing files inside groups.
TEST(Solid, EveryModeSeesTheFilesAsWithoutGroups) {
    scratch d;
    const auto files = solid_tree(d.path);
    run_result c = run_ulvar({"-c", "-y", "--solid=64K", "t", ".ulvar-solid", "s.ulvar"}, in_dir(d.path.string()));
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("  t/d1/f1  "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("(68 entries,"), std::string::npos) << c.out;  // 63 files, 5 directories
    // Several groups were made (the tree is 5 times the group size).
    EXPECT_NE(c.out.find(".ulvar-solid/0000000004 "), std::string::npos) << c.out;

    run_result t = run_ulvar({"-t", "s.ulvar"}, in_dir(d.path.string()));
    ASSERT_EQ(t.status, 0) << t.err;
    std::set<std::string> ok;
    for (const std::string& l : lines_of(t.out))
        if (l.size() > 5 && l.compare(l.size() - 3, 3, " OK") == 0) ok.insert(l.substr(2, l.size() - 5));
    std::set<std::string> want;
    for (const auto& [p, data] : files) want.insert(p);
    EXPECT_EQ(ok, want) << t.out;

    ASSERT_EQ(run_ulvar({"-d", "s.ulvar", "out"}, in_dir(d.path.string())).status, 0);
    EXPECT_EQ(ulvar_test::tree_of(d.path / "out/t"), ulvar_test::tree_of(d.path / "t"));
    EXPECT_EQ(slurp(d.path / "out/.ulvar-solid/0000000001"), "not a group\n");
    EXPECT_EQ(ulvar_test::tree_of(d.path / "out").size(), 68u);

    run_result l = run_ulvar({"-l", "s.ulvar"}, in_dir(d.path.string()));
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("\nt/d2/f59 "), std::string::npos) << l.out;
    // The user's own file is listed; no group is (their numbers start at 2,
    // the first being taken).
    EXPECT_NE(l.out.find("\n.ulvar-solid/0000000001 "), std::string::npos) << l.out;
    EXPECT_NE(c.out.find("  .ulvar-solid/0000000002 "), std::string::npos) << c.out;
    EXPECT_EQ(l.out.find("\n.ulvar-solid/0000000002"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\n68 entries\n"), std::string::npos) << l.out;

    // Selectors and a date filter reach into the groups.
    run_result one = run_ulvar({"-t", "s.ulvar", "t/d1/f31", "t/d0/"}, in_dir(d.path.string()));
    ASSERT_EQ(one.status, 0) << one.err;
    std::vector<std::string> got = lines_of(one.out);
    got.pop_back();  // the record's line
    EXPECT_EQ(got.size(), 23u) << one.out;  // t/d0/, its 20 files and the empty one; f31
    EXPECT_NE(one.out.find("  t/d1/f31 OK\n"), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("t/d2/"), std::string::npos) << one.out;
    run_result none = run_ulvar({"-t", "s.ulvar", "-year", "1999"}, in_dir(d.path.string()));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out.find(" OK"), std::string::npos) << none.out;
    ASSERT_EQ(run_ulvar({"-d", "s.ulvar", "sel", "t/d2/f5"}, in_dir(d.path.string())).status, 0);
    EXPECT_EQ(ulvar_test::tree_of(d.path / "sel"),
              (std::map<std::string, std::string>{{"t/", ""}, {"t/d2/", ""}, {"t/d2/f5", files.at("t/d2/f5")}}));
}

// The workers compress the groups: the archive is the same for every count.
TEST(Solid, SameArchiveForEveryThreadCount) {
    scratch d;
    solid_tree(d.path);
    std::string first;
    for (const char* n : {"1", "2", "8"}) {
        const std::string name = std::string("s") + n + ".ulvar";
        ASSERT_EQ(run_ulvar({"-c", "-y", "-q", "-T", n, "--solid=64K", "t", ".ulvar-solid", name}, in_dir(d.path.string())).status, 0);
        const std::string bytes = slurp(d / name);
        if (first.empty())
            first = bytes;
        else
            EXPECT_TRUE(bytes == first) << "-T " << n;
        run_result t = run_ulvar({"-t", "-T", n, name}, in_dir(d.path.string()));
        EXPECT_EQ(t.status, 0) << t.err;
        run_result t1 = run_ulvar({"-t", "-T", "1", name}, in_dir(d.path.string()));
        EXPECT_EQ(t.out, t1.out) << "-t -T " << n;
    }
}

// What a reader that follows only the entries (the format document's walk)
// gets from a solid archive: the directories and the files outside groups
// byte for byte, and otherwise only files below .ulvar-solid/: never a
// user's file name with other contents, and no member by its own name.
TEST(Solid, PlainReaderNeverSeesAMemberUnderItsName) {
    scratch d;
    const auto files = solid_tree(d.path);
    ASSERT_EQ(run_ulvar({"-c", "-y", "-0", "-e", "0", "--solid=64K", "t", ".ulvar-solid", "s.ulvar"}, in_dir(d.path.string())).status,
              0);
    const fixture::raw_archive a = fixture::parse_archive(slurp(d / "s.ulvar"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.version, 5);
    EXPECT_EQ(a.count, a.entries.size());
    size_t groups = 0;
    std::set<std::string> as_files;
    for (const fixture::raw_entry& e : a.entries) {
        if (e.flags & fixture::kFlagDir) continue;
        const auto f = files.find(e.path);
        if (f != files.end()) {
            EXPECT_EQ(e.stored, f->second) << e.path;  // a file of its own, whole
            as_files.insert(e.path);
            continue;
        }
        ASSERT_EQ(e.path.rfind(".ulvar-solid/", 0), 0u) << e.path << " is neither a file of the tree nor a group";
        if (e.stored.compare(0, 4, "ULSG") == 0) ++groups;
    }
    EXPECT_GE(groups, 3u);
    // Files too big for a group of 64 KiB (16 KiB and more) stay entries,
    // as does the user's own file below the reserved directory.
    EXPECT_TRUE(as_files.count("t/big.csv"));
    EXPECT_TRUE(as_files.count(".ulvar-solid/0000000001"));
    EXPECT_TRUE(as_files.count("t/d2/f59"));
    EXPECT_FALSE(as_files.count("t/d0/f0"));
    // The archive proper is plain version 5: without an index it reads the same.
    ASSERT_EQ(run_ulvar({"-c", "-y", "-0", "-e", "0", "--no-index", "--recovery=0", "--solid=64K", "t", ".ulvar-solid", "n.ulvar"},
                        in_dir(d.path.string())).status,
              0);
    const std::string plain = slurp(d / "n.ulvar"), full = slurp(d / "s.ulvar");
    EXPECT_EQ(full.compare(0, plain.size(), plain), 0);
}

// One file of a group costs that group only: with every other group's data
// damaged beyond repair, the file still tests and extracts with status 0,
// while the whole test tells the damaged groups, and the files of the
// intact group still come back.
TEST(Solid, OneFileDecodesOnlyItsGroupAndDamageStaysInTheGroup) {
    scratch d;
    const auto files = solid_tree(d.path);
    ASSERT_EQ(run_ulvar({"-c", "-y", "-e", "0", "--recovery=0", "--solid=64K", "t", ".ulvar-solid", "s.ulvar"}, in_dir(d.path.string())).status,
              0);
    std::string bytes = slurp(d / "s.ulvar");
    const fixture::raw_archive a = fixture::parse_archive(bytes);
    ASSERT_TRUE(a.ok);
    std::vector<const fixture::raw_entry*> groups;
    for (const fixture::raw_entry& e : a.entries)
        if (e.path.size() == 23 && e.path.rfind(".ulvar-solid/", 0) == 0 && e.path != ".ulvar-solid/0000000001")
            groups.push_back(&e);
    ASSERT_GE(groups.size(), 3u);
    // The middle of every group's data but the first one's.
    for (size_t g = 1; g < groups.size(); g++)
        bytes[groups[g]->offset + 80 + 23 + groups[g]->stored_size / 2] ^= 0x55;
    spit(d.path / "s.ulvar", bytes);

    run_result l = run_ulvar({"-l", "s.ulvar"}, in_dir(d.path.string()));
    std::string in_first;
    for (const std::string& line : lines_of(l.out))
        if (line.rfind("t/d0/", 0) == 0 && line.compare(0, 6, "t/d0/ ") != 0) {
            in_first = line.substr(0, line.find(' '));
            break;
        }
    ASSERT_FALSE(in_first.empty()) << l.out;

    // The views pass over the groups that hold no selected file too.
    run_result listed = run_ulvar({"-l", "s.ulvar", in_first}, in_dir(d.path.string()));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_NE(listed.out.find("\n" + in_first + " "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\n1 entries\n"), std::string::npos) << listed.out;

    run_result one = run_ulvar({"-t", "s.ulvar", in_first}, in_dir(d.path.string()));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(one.out, "  " + in_first + " OK\n");
    ASSERT_EQ(run_ulvar({"-d", "s.ulvar", "out", in_first}, in_dir(d.path.string())).status, 0);
    EXPECT_EQ(slurp(d.path / "out" / in_first), files.at(in_first));

    run_result all = run_ulvar({"-t", "s.ulvar"}, in_dir(d.path.string()));
    EXPECT_EQ(all.status, 3);
    for (size_t g = 1; g < groups.size(); g++)
        EXPECT_NE(all.err.find(groups[g]->path + ": corrupt or unrecoverable data"), std::string::npos) << all.err;
    EXPECT_NE(all.out.find("  " + in_first + " OK\n"), std::string::npos);
    EXPECT_NE(all.out.find("  t/big.csv OK\n"), std::string::npos);
}

// A hostile group: a member whose path climbs out ends the group there, and
// nothing is written outside the destination; the members before it are
// extracted.
TEST(Solid, HostileMemberPathEndsTheGroup) {
    scratch d;
    auto member = [](const std::string& path, const std::string& data) {
        return fixture::entry_bytes(plain_file(path, data));
    };
    std::string group("ULSG\x01\0\0\0\x02\0\0\0", 12);
    const uint32_t crc = crc32c_of(group.data(), group.size());
    for (int i = 0; i < 4; i++) group += char((crc >> (8 * i)) & 0xff);
    group += member("fine.txt", "fine\n") + member("../evil.txt", "evil\n") + std::string(2, '\0');
    spit(d.path / "h.ulvar", archive_bytes({plain_file(".ulvar-solid/0000000001", group)}));
    run_result r = run_ulvar({"-d", "h.ulvar", "out"}, in_dir(d.path.string()));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("solid group damaged after 1 members"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(d.path / "out/fine.txt"), "fine\n");
    EXPECT_FALSE(exists(d / "evil.txt"));
}

}  // namespace

namespace {

using namespace xtest;

// Files of a group replaced by -a, chosen again by --update and deleted by
// --delete: each time every file reads back as it now is, the group that
// lost a member rewritten without it (its other members kept), and new
// groups numbered after the old ones.
TEST(Solid, AppendUpdateAndDeleteWorkOnMembers) {
    scratch d;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 12; i++) want["t/f" + std::to_string(i)] = std::string(200 + i, char('a' + i));
    for (const auto& [p, data] : want) spit(d.path / p, data);
    const std::string dir = d.path.string();
    ASSERT_EQ(run_ulvar({"-c", "-y", "-q", "--solid=64K", "t", "s.ulvar"}, in_dir(dir)).status, 0);
    auto check = [&](const char* when) {
        std::error_code ec;
        fs::remove_all(d.path / "out", ec);
        run_result x = run_ulvar({"-d", "s.ulvar", "out"}, in_dir(dir));
        ASSERT_EQ(x.status, 0) << when << ": " << x.err;
        std::map<std::string, std::string> got;
        for (const auto& [p, data] : ulvar_test::tree_of(d.path / "out"))
            if (p.back() != '/') got[p] = data;
        EXPECT_EQ(got, want) << when;
        // Every path once: -l lists no member twice.
        run_result l = run_ulvar({"-l", "s.ulvar"}, in_dir(dir));
        std::vector<std::string> paths;
        for (const std::string& line : lines_of(l.out))
            if (line.rfind("t/", 0) == 0 && line[2] != ' ') paths.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(paths.size(), want.size()) << when << "\n" << l.out;
    };
    check("created");

    // -a of a changed member and two new files, grouped anew.
    spit(d.path / "n/t/f3", "three, changed\n");
    spit(d.path / "n/t/g1", "new one\n");
    spit(d.path / "n/t/g2", "new two\n");
    run_result a = run_ulvar({"-a", "--solid=64K", "../s.ulvar", "t"}, in_dir((d.path / "n").string()));
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("1 replaced"), std::string::npos) << a.out;
    want["t/f3"] = "three, changed\n";
    want["t/g1"] = "new one\n";
    want["t/g2"] = "new two\n";
    check("after -a");
    // The new group comes after the first: numbers are not reused.
    EXPECT_NE(a.out.find(".ulvar-solid/0000000002 "), std::string::npos) << a.out;

    // --update of the first tree: f3 differs from the archive's, the rest not.
    run_result u = run_ulvar({"-a", "--update", "s.ulvar", "t"}, in_dir(dir));
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_NE(u.out.find("11 unchanged"), std::string::npos) << u.out;
    want["t/f3"] = std::string(203, 'd');
    check("after --update");

    run_result del = run_ulvar({"--delete", "s.ulvar", "t/f5", "t/g1"}, in_dir(dir));
    ASSERT_EQ(del.status, 0) << del.err;
    EXPECT_NE(del.out.find("deleted 2 entries"), std::string::npos) << del.out;
    want.erase("t/f5");
    want.erase("t/g1");
    check("after --delete");
    EXPECT_EQ(run_ulvar({"-t", "s.ulvar"}, in_dir(dir)).status, 0);
}

}  // namespace

namespace {

using namespace xtest;

// -r of a group damaged beyond repair: the members before the damage come
// back from the part of the lzip stream that still decodes, the member the
// damage lies in is told as failed, and the other groups' files are whole.
TEST(Solid, RepairBringsBackTheMembersBeforeTheDamage) {
    scratch d;
    const auto files = solid_tree(d.path);
    const std::string dir = d.path.string();
    ASSERT_EQ(run_ulvar({"-c", "-y", "-q", "-e", "0", "--recovery=0", "--solid=64K", "t", "s.ulvar"}, in_dir(dir)).status,
              0);
    std::string bytes = slurp(d / "s.ulvar");
    const fixture::raw_archive a = fixture::parse_archive(bytes);
    ASSERT_TRUE(a.ok);
    const fixture::raw_entry* group = nullptr;
    for (const fixture::raw_entry& e : a.entries)
        if (e.path == ".ulvar-solid/0000000002") group = &e;
    ASSERT_NE(group, nullptr);
    bytes[group->offset + 80 + 23 + group->stored_size * 3 / 4] ^= 0x55;
    spit(d.path / "s.ulvar", bytes);

    run_result r = run_ulvar({"-r", "-o", "rep", "s.ulvar"}, in_dir(dir));
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find(".ulvar-solid/0000000002: FAILED"), std::string::npos) << r.out;
    size_t before = 0, failed = 0;
    for (const std::string& line : lines_of(r.out)) {
        if (line.find(": recovered before the damage in its solid group") != std::string::npos) ++before;
        if (line.find(": FAILED (its data in solid group .ulvar-solid/0000000002 is damaged)") != std::string::npos)
            ++failed;
    }
    EXPECT_GE(before, 2u) << r.out;
    EXPECT_LE(failed, 1u) << r.out;  // the member the damage lies in, when its header still reads
    // Whatever came back is exact, and only the damaged group's files are missing.
    size_t back = 0;
    for (const auto& [p, data] : files) {
        const fs::path got = d.path / "rep" / p;
        if (!fs::exists(got)) continue;
        EXPECT_EQ(slurp(got), data) << p;
        ++back;
    }
    EXPECT_GE(back, files.size() - 10);
    EXPECT_LT(back, files.size());
    EXPECT_EQ(slurp(d.path / "rep/t/big.csv"), files.at("t/big.csv"));
}

}  // namespace

namespace {

using namespace xtest;

// A group's blob is protected in blocks of 8 KiB, as small files are: bit
// errors spread over it (three in each of eight blocks, 24 in all) are corrected
// where one block of the whole group would hold them all and give up.
TEST(Solid, GroupParityInSmallBlocksCorrectsSpreadBitErrors) {
    scratch d;
    const auto files = solid_tree(d.path);
    const std::string dir = d.path.string();
    ASSERT_EQ(run_ulvar({"-c", "-y", "-q", "-0", "--recovery=0", "--solid=64K", "t", "s.ulvar"}, in_dir(dir)).status, 0);
    std::string bytes = slurp(d / "s.ulvar");
    const fixture::raw_archive a = fixture::parse_archive(bytes);
    ASSERT_TRUE(a.ok);
    const fixture::raw_entry* group = nullptr;
    for (const fixture::raw_entry& e : a.entries)
        if (e.path == ".ulvar-solid/0000000002") group = &e;
    ASSERT_NE(group, nullptr);
    ASSERT_GT(group->stored_size, 8u * 8191);
    // The m = 16, t = 8 code: 8175 data bytes and 16 parity bytes a block.
    EXPECT_EQ(group->poly_id, 17 + 6 * (16 - 12) + 3);
    const uint64_t data = group->offset + 80 + group->path.size();
    for (uint64_t block = 0; block < 8; block++)
        for (uint64_t at : {100u, 2000u, 4000u}) bytes[data + block * 8191 + at] ^= 0x08;
    spit(d.path / "s.ulvar", bytes);
    run_result t = run_ulvar({"-t", "-v", "s.ulvar"}, in_dir(dir));
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.err.find("24 bits corrected, 0 failed"), std::string::npos) << t.err;
    ASSERT_EQ(run_ulvar({"-d", "s.ulvar", "out"}, in_dir(dir)).status, 0);
    EXPECT_EQ(ulvar_test::tree_of(d.path / "out/t"), ulvar_test::tree_of(d.path / "t"));
}

}  // namespace
