// SPDX-License-Identifier: BSD-2-Clause
// What can be checked of an extended attribute without a file system to
// set it on, for -t: the name has a namespace the kernel knows and
// something after it, within the kernel's limits; the value fits the
// kernel's limit; and the two ACL attributes (system.posix_acl_access,
// system.posix_acl_default) hold ACLs the kernel would take: version 2,
// whole entries of known tags and permission bits, the entries an ACL
// must have once each, a mask where named users or groups are, in the
// kernel's order.  Anything else in a value is the file system's own
// business and cannot be judged here.
//
// Result convention: 0 when sound, -1 with *why set to a short text
// ("not a valid ACL: ...").  Nothing here prints.
#pragma once

#include <string>
#include <string_view>

[[nodiscard]] int xattr_check(std::string_view name, std::string_view value, std::string* why);
