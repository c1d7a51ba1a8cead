// SPDX-License-Identifier: BSD-2-Clause
// Checks of extended attributes; see xattr_check.h.
//
// An ACL attribute's value is the kernel's posix_acl_xattr form, all
// little-endian:
//   bytes 0..3   version, 2
//   then per entry, 8 bytes:
//     0..1  tag: 0x01 owner, 0x02 named user, 0x04 owning group,
//           0x08 named group, 0x10 mask, 0x20 others
//     2..3  permission bits, 0..7
//     4..7  the user or group id (named entries; others hold -1)
// The kernel (posix_acl_valid) takes the entries only in tag order, named
// users and named groups by rising id, with exactly one owner, owning
// group and others entry, and a mask exactly when there are named
// entries (at most one otherwise).

#include "core/xattr_check.h"

#include <cstdint>

namespace {

constexpr size_t name_max = 255;     // XATTR_NAME_MAX
constexpr size_t value_max = 65536;  // XATTR_SIZE_MAX
constexpr uint32_t acl_version = 2;

uint32_t le(std::string_view v, size_t at, int n) {
    uint32_t x = 0;
    for (int i = n - 1; i >= 0; i--) x = x << 8 | uint8_t(v[at + size_t(i)]);
    return x;
}

int fail(std::string* why, const std::string& text) {
    *why = text;
    return -1;
}

int check_acl(std::string_view v, std::string* why) {
    if (v.size() < 4 || le(v, 0, 4) != acl_version) return fail(why, "not a valid ACL: not version 2");
    if ((v.size() - 4) % 8 != 0) return fail(why, "not a valid ACL: its size is not a whole number of entries");
    if (v.size() == 4) return fail(why, "not a valid ACL: no entries");
    // The kernel's order: tags rise (0x01, 0x02..., 0x04, 0x08..., 0x10,
    // 0x20), and so do the ids of named entries.
    uint32_t last_tag = 0, last_id = 0;
    int owner = 0, group = 0, other = 0, mask = 0, named = 0;
    for (size_t at = 4; at < v.size(); at += 8) {
        const uint32_t tag = le(v, at, 2), perm = le(v, at + 2, 2), id = le(v, at + 4, 4);
        if (tag != 0x01 && tag != 0x02 && tag != 0x04 && tag != 0x08 && tag != 0x10 && tag != 0x20)
            return fail(why, "not a valid ACL: an entry of unknown tag " + std::to_string(tag));
        if (perm & ~7u) return fail(why, "not a valid ACL: permission bits beyond rwx");
        const bool is_named = tag == 0x02 || tag == 0x08;
        if (tag < last_tag || (tag == last_tag && (!is_named || id <= last_id)))
            return fail(why, "not a valid ACL: entries out of order or repeated");
        last_tag = tag;
        last_id = id;
        owner += tag == 0x01;
        group += tag == 0x04;
        other += tag == 0x20;
        mask += tag == 0x10;
        named += is_named;
    }
    if (owner != 1 || group != 1 || other != 1)
        return fail(why, "not a valid ACL: without its owner, group or others entry");
    if (named && !mask) return fail(why, "not a valid ACL: named entries without a mask");
    return 0;
}

}  // namespace

int xattr_check(std::string_view name, std::string_view value, std::string* why) {
    static constexpr std::string_view spaces[] = {"user.", "trusted.", "security.", "system."};
    if (name.empty()) return fail(why, "an empty name");
    if (name.size() > name_max) return fail(why, "a name longer than 255 bytes");
    if (name.find('\0') != std::string_view::npos) return fail(why, "a name holding a NUL byte");
    bool known = false;
    for (std::string_view ns : spaces)
        if (name.substr(0, ns.size()) == ns) {
            if (name.size() == ns.size()) return fail(why, "a name with nothing after its namespace");
            known = true;
        }
    if (!known) return fail(why, "a name of no known namespace");
    if (value.size() > value_max) return fail(why, "a value longer than 65536 bytes");
    if (name == "system.posix_acl_access" || name == "system.posix_acl_default") return check_acl(value, why);
    return 0;
}
