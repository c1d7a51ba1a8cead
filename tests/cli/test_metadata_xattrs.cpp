// SPDX-License-Identifier: BSD-2-Clause
// Extended attributes of names that are not files or directories (a
// symbolic link's own, a FIFO's), through -c and -d: stored as the name has
// them, given back to the name itself and never to what a link points at.
// Linux takes no user.* attribute on such names, so the test needs
// trusted.* (root) and a file system that keeps them.  And -t: every
// attribute whose name or ACL value the kernel would refuse is named.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <initializer_list>
#include <string>

#include "test_extract_support.h"
#include "test_metadata_support.h"
#include "core/entry_meta.h"

namespace {

using namespace xtest;

std::string lget(const fs::path& p, const char* name) {
    char v[256];
    const ssize_t n = ::lgetxattr(p.c_str(), name, v, sizeof v);
    return n < 0 ? "(none: " + std::string(std::strerror(errno)) + ")" : std::string(v, size_t(n));
}

TEST(MetadataXattrs, LinksAndFifosKeepTheirOwnAttributes) {
    if (::geteuid() != 0) GTEST_SKIP() << "trusted.* attributes on links and FIFOs need root";
    scratch d;
    spit(d.path / "t/f", "file\n");
    fs::create_symlink("f", d.path / "t/link");
    ASSERT_EQ(::mkfifo((d / "t/fifo").c_str(), 0644), 0);
    struct named { const char* path; const char* value; } names[] = {{"t/link", "of the link"}, {"t/fifo", "of the fifo"}};
    for (const named& n : names)
        if (::lsetxattr((d / n.path).c_str(), "trusted.ulvar-test", n.value, std::strlen(n.value), 0) != 0)
            GTEST_SKIP() << "this file system keeps no trusted.* attribute on " << n.path << ": " << std::strerror(errno);
    run_result c = run_ulvar({"-c", "t", "x.ulvar"}, in_dir(d.path.string()));
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    for (const std::string mode : {"-d", "pipe"}) {
        SCOPED_TRACE(mode);
        const std::string out = "out" + mode;
        const run_result x = mode == "pipe" ? run_ulvar({"-d", "-", out}, [&] {
            run_opts o = with_input(slurp(d / "x.ulvar"));
            o.cwd = d.path.string();
            return o;
        }())
                                            : run_ulvar({"-d", "x.ulvar", out}, in_dir(d.path.string()));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        for (const named& n : names) EXPECT_EQ(lget(d.path / out / n.path, "trusted.ulvar-test"), n.value) << n.path;
        // The link's attribute went to the link, not to its target.
        EXPECT_EQ(lget(d.path / out / "t/f", "trusted.ulvar-test").rfind("(none", 0), 0u);
        EXPECT_EQ(fs::read_symlink(d.path / out / "t/link").string(), "f");
    }
}

// An ACL value: version 2, then (tag, perm, id) entries of 8 bytes.
std::string acl(std::initializer_list<std::array<uint32_t, 3>> entries, uint32_t version = 2) {
    std::string v;
    auto put = [&](uint32_t x, int n) {
        for (int i = 0; i < n; i++) v += char(x >> (8 * i));
    };
    put(version, 4);
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return v;
}

TEST(MetadataXattrs, TestNamesEveryAttributeTheKernelWouldRefuse) {
    scratch d;
    spit(d.path / "t/a", "a\n");
    spit(d.path / "t/b", "b\n");
    run_result c = run_ulvar({"-c", "t", "x.ulvar"}, in_dir(d.path.string()));
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string good_acl = acl({{1, 6, ~0u}, {2, 4, 1000}, {4, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 4, ~0u}});
    archive_meta meta;
    for (const char* path : {"t/a", "t/b"}) {
        meta_record r;
        r.kind = META_ENTRY;
        r.path = path;
        meta.records.push_back(r);
    }
    // Sound ones, of every namespace, pass.
    meta.records[0].xattrs = {{"user.comment", "hi"},
                              {"system.posix_acl_access", good_acl},
                              {"security.selinux", "x"},
                              {"trusted.t", ""}};
    replace_meta(d / "x.ulvar", meta);
    run_result t = run_ulvar({"-t", "x.ulvar"}, in_dir(d.path.string()));
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    // Bad ones are each named, with the entry they belong to; the data is
    // still tested and the run ends with status 3.
    meta.records[1].xattrs = {{"system.posix_acl_access", acl({{1, 6, ~0u}, {4, 4, ~0u}, {0x20, 4, ~0u}}, 1)},
                              {"system.posix_acl_default", acl({{1, 6, ~0u}, {2, 4, 5}, {4, 4, ~0u}, {0x20, 4, ~0u}})},
                              {"user.", "v"},
                              {"os2.ea", "v"},
                              {"user.fine", "v"}};
    replace_meta(d / "x.ulvar", meta);
    t = run_ulvar({"-t", "x.ulvar"}, in_dir(d.path.string()));
    EXPECT_EQ(t.status, 3);
    EXPECT_EQ(t.err,
              "ulvar: x.ulvar: t/b: extended attribute system.posix_acl_access: not a valid ACL: not version 2\n"
              "ulvar: x.ulvar: t/b: extended attribute system.posix_acl_default: not a valid ACL: named entries without a mask\n"
              "ulvar: x.ulvar: t/b: extended attribute user.: a name with nothing after its namespace\n"
              "ulvar: x.ulvar: t/b: extended attribute os2.ea: a name of no known namespace\n");
    EXPECT_NE(t.out.find("t/a OK"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("t/b OK"), std::string::npos) << t.out;
    // Read from a pipe, the section comes last: the same lines.
    run_opts piped = with_input(slurp(d / "x.ulvar"));
    piped.cwd = d.path.string();
    const run_result p = run_ulvar({"-t", "-"}, piped);
    EXPECT_EQ(p.status, 3);
    std::string from_pipe = t.err;
    for (size_t at; (at = from_pipe.find("ulvar: x.ulvar: ")) != std::string::npos;)
        from_pipe.replace(at, 16, "ulvar: -: ");
    EXPECT_EQ(p.err, from_pipe);
}

}  // namespace
