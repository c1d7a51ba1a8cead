// SPDX-License-Identifier: BSD-2-Clause
// Solid groups (core/solid.h): the group's raw data split back into its
// members, whole, damaged and cut; the names entry; and the plan that puts
// small files into groups.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crc.h"
#include "core/sha256.h"
#include "core/solid.h"

namespace {

entry_header member(const char* path, int64_t mtime = 1719748800, uint32_t mode = 0644) {
    entry_header h{};
    h.path = const_cast<char*>(path);
    h.mode = mode;
    h.mtime = mtime;
    return h;
}

const std::vector<std::pair<std::string, std::string>> three = {
    {"d/a.txt", "alpha\n"}, {"d/b.bin", std::string(300, '\x01')}, {"d/empty", ""}};

std::vector<uint8_t> build_three() {
    std::vector<std::pair<entry_header, std::string>> m;
    for (const auto& [p, data] : three) m.emplace_back(member(p.c_str()), data);
    return solid_group_build(m);
}

// Where member i's header starts in the raw data of build_three().
size_t member_at(size_t i) {
    size_t at = SOLID_HEADER_LEN;
    for (size_t k = 0; k < i; k++) at += ULVAR_ENTRY_HEADER_LEN + three[k].first.size() + three[k].second.size();
    return at;
}

TEST(SolidGroup, WholeGroupGivesEveryMemberWithItsOwnChecks) {
    const std::vector<uint8_t> raw = build_three();
    std::vector<solid_member> got;
    ASSERT_EQ(solid_group_parse(raw.data(), raw.size(), &got), SOLID_PARSE_WHOLE);
    ASSERT_EQ(got.size(), three.size());
    for (size_t i = 0; i < three.size(); i++) {
        const auto& [path, data] = three[i];
        EXPECT_STREQ(got[i].h.path, path.c_str());
        EXPECT_TRUE(got[i].intact) << path;
        EXPECT_EQ(got[i].h.raw_size, data.size());
        EXPECT_EQ(got[i].h.level, 0);
        EXPECT_EQ(got[i].h.crc16, crc16_of(data.data(), data.size()));
        uint8_t sha[32];
        ulvar_sha256(data.data(), data.size(), sha);
        EXPECT_EQ(std::memcmp(got[i].h.sha256, sha, 32), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data() + got[i].data_at), data.size()), data);
    }
}

// Damage inside a group: what survives, and how the parse ends.
TEST(SolidGroup, DamageCostsTheMembersItTouchesOnly) {
    struct damage_case {
        const char* name;
        size_t at;        // byte changed (or, with cut, the length kept)
        bool cut;
        int result;
        std::vector<bool> intact;  // of the members handed out
    };
    const size_t second = member_at(1), third = member_at(2);
    const std::vector<damage_case> cases = {
        {"data of the second member", second + ULVAR_ENTRY_HEADER_LEN + 7 + 10, false, SOLID_PARSE_WHOLE,
         {true, false, true}},
        {"header of the second member", second + 8, false, SOLID_PARSE_CUT, {true}},
        {"cut inside the second member's data", second + ULVAR_ENTRY_HEADER_LEN + 7 + 100, true,
         SOLID_PARSE_CUT, {true}},
        {"cut before the end marker", third + ULVAR_ENTRY_HEADER_LEN + 7, true, SOLID_PARSE_CUT,
         {true, true, true}},
        {"group header", 9, false, SOLID_PARSE_NOT_A_GROUP, {}},
        {"magic", 0, false, SOLID_PARSE_NOT_A_GROUP, {}},
    };
    for (const damage_case& c : cases) {
        std::vector<uint8_t> raw = build_three();
        if (c.cut)
            raw.resize(c.at);
        else
            raw[c.at] ^= 0x10;
        std::vector<solid_member> got;
        EXPECT_EQ(solid_group_parse(raw.data(), raw.size(), &got), c.result) << c.name;
        ASSERT_EQ(got.size(), c.intact.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].intact, c.intact[i]) << c.name << " member " << i;
    }
}

// Members are level-0 files: a header that claims compression, parity or
// a size beyond the group, or a path the rules refuse, ends the group
// before anything of it is trusted.
TEST(SolidGroup, MemberHeadersAWriterNeverMakesEndTheGroup) {
    std::vector<std::pair<entry_header, std::string>> m;
    m.emplace_back(member("ok"), "x");
    m.emplace_back(member("../escape"), "y");
    const std::vector<uint8_t> raw = solid_group_build(m);
    std::vector<solid_member> got;
    EXPECT_EQ(solid_group_parse(raw.data(), raw.size(), &got), SOLID_PARSE_CUT);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].h.path, "ok");
}

TEST(SolidPaths, ReservedFormsOnly) {
    EXPECT_EQ(solid_group_number(".ulvar-solid/0000000042"), 42u);
    EXPECT_EQ(solid_names_number(".ulvar-solid/0000000042.names"), 42u);
    for (const char* not_group : {".ulvar-solid/42", ".ulvar-solid/00000000420", "x/.ulvar-solid/0000000042",
                                  ".ulvar-solid/000000004x", ".ulvar-solid/0000000042.names", ""})
        EXPECT_EQ(solid_group_number(not_group), 0u) << not_group;
    for (const char* not_names : {".ulvar-solid/0000000042", ".ulvar-solid/0000000042.name",
                                  ".ulvar-solid/000000042.names"})
        EXPECT_EQ(solid_names_number(not_names), 0u) << not_names;
}

// The plan over a list: small files in groups of the size asked for, in
// list order, each group's names entry right before it; directories, big
// files, a lone small file and files below the reserved directory stay
// entries; numbers whose paths are taken (in the list or given) are skipped.
TEST(SolidPlan, GroupsSmallFilesInOrderAroundWhatStaysAlone) {
    std::vector<std::string> paths = {"t/",  "t/a", "t/b", "t/big", "t/c",   "v/x",
                                      "v/y", "v/z", "u/lone", ".ulvar-solid/0000000001"};
    std::vector<uint64_t> sizes = {0, 300, 300, 5000, 300, 300, 300, 300, 10, 10};
    std::vector<entry_source> items(paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        items[i] = entry_source{};
        items[i].source_path = items[i].stored_path = paths[i].data();
        items[i].is_dir = paths[i].back() == '/';
        items[i].size = sizes[i];
        items[i].mtime = int64_t(100 - i);
    }
    // Three members of 300 bytes with their headers reach a group of 1000.
    solid_plan plan;
    solid_make_plan(items.data(), items.size(), 1000, 350, 1, {".ulvar-solid/0000000002"}, &plan);
    std::vector<std::string> got;
    for (const entry_source& e : plan.items) got.push_back(e.stored_path);
    const std::vector<std::string> want = {"t/",
                                           ".ulvar-solid/0000000003.names",
                                           ".ulvar-solid/0000000003",
                                           "t/big",
                                           ".ulvar-solid/0000000004.names",
                                           ".ulvar-solid/0000000004",
                                           "u/lone",
                                           ".ulvar-solid/0000000001"};
    ASSERT_EQ(got, want);
    ASSERT_EQ(plan.groups.size(), 2u);
    std::vector<std::string> first;
    for (const entry_source* m : plan.groups[0]->members) first.push_back(m->stored_path);
    EXPECT_EQ(first, (std::vector<std::string>{"t/a", "t/b", "t/c"}));
    EXPECT_EQ(plan.items[2].mtime, 99);  // the newest member's
    EXPECT_EQ(plan.items[2].built, plan.groups[0].get());
    EXPECT_EQ(plan.items[6].built, nullptr);

    // The names entry of the first group: its members' paths and times.
    uint8_t* data = nullptr;
    size_t len = 0;
    bool changed = true;
    ASSERT_EQ(plan.items[1].built->read(&data, &len, &changed), 0);
    EXPECT_FALSE(changed);
    std::vector<solid_name> names;
    ASSERT_EQ(solid_names_parse(data, len, &names), 0);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2].path, "t/c");
    EXPECT_EQ(names[2].mtime, 96);
    // Cut or with a byte more, it is refused whole.
    std::vector<solid_name> none;
    EXPECT_EQ(solid_names_parse(data, len - 1, &none), -1);
    EXPECT_TRUE(none.empty());
    std::vector<uint8_t> longer(data, data + len);
    longer.push_back(0);
    EXPECT_EQ(solid_names_parse(longer.data(), longer.size(), &none), -1);
    std::free(data);
}

}  // namespace
