// SPDX-License-Identifier: BSD-2-Clause
// The checks -t makes of extended attributes: names of a known namespace,
// and ACL values the kernel would take, each bad case refused with its
// reason.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/xattr_check.h"

namespace {

// Builds ACL values byte by byte and runs a table of name and value pairs through xattr_check. The
// entries are plain fields that acl() writes out after a version word, so a table row can spell a
// malformed value as easily as a good one. A row's expected reason decides how it is judged: null
// means the pair must pass, and a text means it must be refused in exactly those words.
struct acl_entry {
    uint16_t tag, perm;
    uint32_t id;
};
// The id for entries that name no particular user or group; in the table only tags 2 and 8 carry
// another.
constexpr uint32_t none = 0xffffffffu;

// The kernel's posix_acl_xattr form, version first.
std::string acl(const std::vector<acl_entry>& entries, uint32_t version = 2) {
    std::string v;
    // Appends the low n bytes of x, lowest first, so the layout doesn't depend on the host's byte
    // order: put(0x20, 2) adds 0x20, then 0x00.
    auto put = [&](uint32_t x, int n) {
        for (int i = 0; i < n; i++) v += char(x >> (8 * i));
    };
    put(version, 4);
    // Entries go out in the order given, neither sorted nor checked; the out-of-order and repeated
    // cases rely on this. Each takes 2 + 2 + 4 = 8 bytes, so three entries make 4 + 24 = 28.
    for (const acl_entry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return v;
}

TEST(XattrCheck, NamesAndAclValues) {
    const std::string minimal = acl({{1, 6, none}, {4, 4, none}, {0x20, 4, none}});
    const std::string named = acl({{1, 7, none}, {2, 6, 1000}, {2, 4, 1001}, {4, 5, none}, {8, 5, 50},
                                   {0x10, 7, none}, {0x20, 0, none}});
    // The long cases sit one past their limits: 5 + 251 = 256 bytes of name, 65537 of value. The
    // partial entry leaves 25 bytes after the version, not a multiple of 8.
    struct { const char* what; std::string name, value; const char* why; } cases[] = {
        {"user", "user.comment", "anything\0at all", nullptr},
        {"trusted", "trusted.x", "", nullptr},
        {"security", "security.selinux", "system_u:object_r:tmp_t:s0", nullptr},
        {"other system name", "system.nfs4_acl", "\x01\x02", nullptr},
        {"minimal ACL", "system.posix_acl_access", minimal, nullptr},
        {"named entries and mask", "system.posix_acl_default", named, nullptr},
        {"empty name", "", "v", "an empty name"},
        {"bare namespace", "user.", "v", "a name with nothing after its namespace"},
        {"unknown namespace", "os2.name", "v", "a name of no known namespace"},
        {"no namespace", "comment", "v", "a name of no known namespace"},
        {"long name", "user." + std::string(251, 'n'), "v", "a name longer than 255 bytes"},
        {"long value", "user.big", std::string(65537, 'v'), "a value longer than 65536 bytes"},
        {"version 1", "system.posix_acl_access", acl({{1, 6, none}, {4, 4, none}, {0x20, 4, none}}, 1),
         "not a valid ACL: not version 2"},
        {"short", "system.posix_acl_access", "\x02\x00", "not a valid ACL: not version 2"},
        {"partial entry", "system.posix_acl_access", minimal + "\x01", "not a valid ACL: its size is not a whole number of entries"},
        {"no entries", "system.posix_acl_access", acl({}), "not a valid ACL: no entries"},
        {"unknown tag", "system.posix_acl_access", acl({{1, 6, none}, {3, 4, none}, {4, 4, none}, {0x20, 4, none}}),
         "not a valid ACL: an entry of unknown tag 3"},
        {"permission bits", "system.posix_acl_access", acl({{1, 8, none}, {4, 4, none}, {0x20, 4, none}}),
         "not a valid ACL: permission bits beyond rwx"},
        {"out of order", "system.posix_acl_access", acl({{4, 4, none}, {1, 6, none}, {0x20, 4, none}}),
         "not a valid ACL: entries out of order or repeated"},
        {"named ids falling", "system.posix_acl_access",
         acl({{1, 6, none}, {2, 4, 7}, {2, 4, 3}, {4, 4, none}, {0x10, 4, none}, {0x20, 4, none}}),
         "not a valid ACL: entries out of order or repeated"},
        {"two owners", "system.posix_acl_access", acl({{1, 6, none}, {1, 6, none}, {4, 4, none}, {0x20, 4, none}}),
         "not a valid ACL: entries out of order or repeated"},
        {"no others", "system.posix_acl_access", acl({{1, 6, none}, {4, 4, none}}),
         "not a valid ACL: without its owner, group or others entry"},
        {"named without mask", "system.posix_acl_access", acl({{1, 6, none}, {2, 4, 9}, {4, 4, none}, {0x20, 4, none}}),
         "not a valid ACL: named entries without a mask"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A marker that shows whether the call wrote a reason: a pass must leave it as it was.
        std::string why = "unchanged";
        const int rc = xattr_check(c.name, c.value, &why);
        if (!c.why) {
            EXPECT_EQ(rc, 0) << why;
            EXPECT_EQ(why, "unchanged");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(why, c.why);
        }
    }
}

}  // namespace
