// SPDX-License-Identifier: BSD-2-Clause
// Extended attributes of names that are not files or directories (a
// symbolic link's own, a FIFO's), through -c and -d: stored as the name has
// them, given back to the name itself and never to what a link points at.
// Linux takes no user.* attribute on such names, so the test needs
// trusted.* (root) and a file system that keeps them.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "test_extract_support.h"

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

}  // namespace
