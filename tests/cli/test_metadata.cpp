// SPDX-License-Identifier: BSD-2-Clause
// What a tree holds beside its files' bytes: symbolic links, hard links,
// FIFOs, owners, nanosecond times, extended attributes and ACLs, through
// -c and -d; what a reader that knows only the archive proper sees of it;
// and the hostile archives whose links try to carry a write elsewhere.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_extract_support.h"
#include "test_metadata_support.h"
#include "core/entry_meta.h"
#include "core/trailer.h"

namespace {

using namespace xtest;

// A raw POSIX ACL xattr value: version 2, then (tag, perm, id) entries.
std::string acl_blob(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
    std::string b;
    auto u16 = [&](uint16_t v) { b += char(v & 0xff), b += char(v >> 8); };
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xff); };
    u32(2);
    for (const auto& [tag, perm, id] : entries) {
        u16(tag);
        u16(perm);
        u32(id);
    }
    return b;
}

// owner rwx, user 1234 r-x, group r-x, mask r-x, other ---
const std::string kAcl = acl_blob({{0x01, 7, 0xffffffff}, {0x02, 5, 1234}, {0x04, 5, 0xffffffff},
                                   {0x10, 5, 0xffffffff}, {0x20, 0, 0xffffffff}});

void set_mtime(const std::string& p, time_t sec, long nsec) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Everything lstat and the xattrs say of every name below root, by path.
struct seen {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    off_t size;
    nlink_t nlink;
    time_t sec;
    long nsec;
    std::string target;  // symlinks
    std::string content;  // regular files
    std::map<std::string, std::string> xattrs;
    bool operator==(const seen&) const = default;
};

std::string describe(const seen& s) {
    std::ostringstream o;
    o << std::oct << s.mode << std::dec << " " << s.uid << ":" << s.gid << " size " << s.size << " nlink "
      << s.nlink << " mtime " << s.sec << "." << s.nsec << " -> '" << s.target << "' xattrs";
    for (const auto& [k, v] : s.xattrs) o << " " << k << "(" << v.size() << ")";
    return o.str();
}

std::map<std::string, seen> survey(const fs::path& root, bool with_owner = true) {
    std::map<std::string, seen> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string p = it->path().string();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        seen s{st.st_mode, with_owner ? st.st_uid : 0, with_owner ? st.st_gid : 0, S_ISDIR(st.st_mode) ? 0 : st.st_size,
               S_ISDIR(st.st_mode) ? 0 : st.st_nlink, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, {}, {}, {}};
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
            s.target.assign(buf, size_t(n > 0 ? n : 0));
        }
        if (S_ISREG(st.st_mode)) s.content = slurp(p);
        char names[4096];
        const ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
        for (ssize_t at = 0; at < n; at += ssize_t(std::strlen(names + at)) + 1) {
            char val[4096];
            const ssize_t v = ::lgetxattr(p.c_str(), names + at, val, sizeof val);
            s.xattrs[names + at] = std::string(val, size_t(v > 0 ? v : 0));
        }
        out[it->path().lexically_relative(root).string()] = s;
    }
    return out;
}

// The home-like tree, built at test time below dir/home.  Owners other
// than the caller's own only when running as root.  Returns whether the
// file system took the xattrs and ACLs (a tmpfs without user xattrs does
// not), so that the test asks for them only where they can exist.
bool build_home(const fs::path& home, bool* with_xattrs) {
    const bool root = geteuid() == 0;
    fs::create_directories(home / "docs/deep/er/still");
    fs::create_directories(home / "src/lib");
    spit(home / "docs/readme.txt", "read me\n", 0644);
    spit(home / "docs/deep/er/still/leaf", std::string(10000, 'x'), 0640);
    spit(home / "docs/with space & 'quote'", "odd\n", 0644);
    spit(home / "docs/caf\xc3\xa9-\x01-tab\t", "odd name\n", 0644);
    spit(home / "src/lib/code.c", "int main(void) { return 0; }\n", 0644);
    spit(home / "secret", "0600\n", 0600);
    spit(home / "setuid", "su\n", 04755);
    spit(home / "setgid", "sg\n", 02755);
    spit(home / "pair-one", "linked twice\n", 0644);
    if (::link((home / "pair-one").c_str(), (home / "src/pair-two").c_str()) != 0) return false;
    fs::create_symlink("lib/code.c", home / "src/relative");
    fs::create_symlink("/etc/hostname", home / "absolute");
    fs::create_symlink("nowhere/at/all", home / "dangling");
    fs::create_symlink("docs/deep", home / "dirlink");
    if (::mkfifo((home / "fifo").c_str(), 0640) != 0) return false;
    // A sparse file: 32 MiB holding 8 KiB, in two runs with holes around.
    {
        const int fd = ::open((home / "vm.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, 32 << 20) != 0) return false;
        const std::string block(4096, 'v');
        const bool ok = ::pwrite(fd, block.data(), block.size(), 1 << 20) == 4096 &&
                        ::pwrite(fd, block.data(), block.size(), 20 << 20) == 4096;
        ::close(fd);
        if (!ok) return false;
    }
    *with_xattrs = ::setxattr((home / "docs/readme.txt").c_str(), "user.comment", "hello", 5, 0) == 0 &&
                   ::setxattr((home / "docs").c_str(), "user.dir", "d", 1, 0) == 0 &&
                   ::setxattr((home / "src/lib/code.c").c_str(), "system.posix_acl_access", kAcl.data(),
                              kAcl.size(), 0) == 0 &&
                   ::setxattr((home / "src").c_str(), "system.posix_acl_default", kAcl.data(), kAcl.size(), 0) == 0;
    if (root) {
        for (const char* p : {"secret", "docs/readme.txt", "src/lib", "pair-one"})
            if (::lchown((home / p).c_str(), 1234, 1234) != 0) return false;
        if (::lchown((home / "dangling").c_str(), 1234, 4321) != 0) return false;
        // A change of owner clears set-id bits: the tree keeps them.
        ::chown((home / "setuid").c_str(), 1234, 0);
        ::chmod((home / "setuid").c_str(), 04755);
    }
    // Distinct nanoseconds everywhere, deepest first so that no later
    // change moves a directory's time.
    std::vector<std::string> all;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
        all.push_back(it->path().string());
    std::sort(all.rbegin(), all.rend());
    long n = 1;
    for (const std::string& p : all) set_mtime(p, 1600000000 + n, 123456789 + n * 1000), n++;
    return true;
}

std::string err_lines_with(const std::string& err, const std::string& what) {
    std::string out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) out += line + "\n";
    return out;
}

// -c then -d of the home-like tree: every field of lstat, every xattr and
// ACL, link targets and hard-link identity as in the source.  As an
// ordinary user the same less the owners, whose skip is said once.
TEST(Metadata, HomeTreeRoundTripsWithEveryField) {
    scratch d;
    bool xattrs = false;
    ASSERT_TRUE(build_home(d.path / "home", &xattrs));
    const auto want = survey(d.path / "home");
    run_result c = run_ulvar({"-c", "-y", "home", "home.ulvar"}, in_dir(d.path.string()));
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.find("skipping"), std::string::npos) << c.err;

    run_result x = run_ulvar({"-d", "-y", "home.ulvar", "out"}, in_dir(d.path.string()));
    ASSERT_EQ(x.status, 0) << x.err;
    const auto got = survey(d.path / "out/home", geteuid() == 0);
    const auto want_here = geteuid() == 0 ? want : survey(d.path / "home", false);
    for (const auto& [path, s] : want_here) {
        auto it = got.find(path);
        ASSERT_NE(it, got.end()) << path << " is missing";
        EXPECT_EQ(describe(it->second), describe(s)) << path;
    }
    EXPECT_EQ(got.size(), want_here.size());
    struct stat one, two;
    ASSERT_EQ(::lstat((d / "out/home/pair-one").c_str(), &one), 0);
    ASSERT_EQ(::lstat((d / "out/home/src/pair-two").c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino) << "the hard link is one file";
    // The sparse file takes the room it took, within a block per hole
    // (three holes).
    struct stat src, out;
    ASSERT_EQ(::lstat((d / "home/vm.img").c_str(), &src), 0);
    ASSERT_EQ(::lstat((d / "out/home/vm.img").c_str(), &out), 0);
    EXPECT_LE(std::llabs(static_cast<long long>(out.st_blocks) - static_cast<long long>(src.st_blocks)) * 512,
              3 * static_cast<long long>(out.st_blksize))
        << src.st_blocks << " blocks in the source, " << out.st_blocks << " restored";
    EXPECT_NE(x.out.find("  home/src/relative -> lib/code.c OK\n"), std::string::npos) << x.out;
    EXPECT_NE(x.out.find("  home/src/pair-two link to home/pair-one OK\n"), std::string::npos) << x.out;
    if (!xattrs) std::cerr << "(no user xattrs or ACLs on this file system: not compared)\n";

    if (geteuid() != 0) return;
    // As an ordinary user: owners stay the user's, and the run says once
    // how many it could not give.
    fs::create_directories(d.path / "user");
    ASSERT_EQ(::chown((d / "user").c_str(), 65534, 65534), 0);
    run_opts as_user = in_dir(d.path.string());
    as_user.as_uid = 65534;
    run_result u = run_ulvar({"-d", "-y", "home.ulvar", "user"}, as_user);
    EXPECT_EQ(u.status, 0) << u.err;
    // Every name below home, and home itself, less the hard link (it is
    // its file's second name, with no owner of its own).
    EXPECT_EQ(err_lines_with(u.err, "owner"), "ulvar: owners of " + std::to_string(want.size() + 1 - 1) +
                                                 " entries not restored (not running as root)\n")
        << u.err;
    const auto as_user_got = survey(d.path / "user/home", false);
    for (const auto& [path, s] : survey(d.path / "home", false)) {
        auto it = as_user_got.find(path);
        ASSERT_NE(it, as_user_got.end()) << path;
        EXPECT_EQ(describe(it->second), describe(s)) << path;
    }
}

// What a reader that follows only the archive proper's rules (the format
// document's entries, unknown trailer sections skipped) gets: every
// regular file and directory byte for byte, one name per hard-linked file,
// and no entry for a link, FIFO or anything else.
TEST(Metadata, PlainReaderSeesFilesAndDirectoriesOnly) {
    scratch d;
    bool xattrs = false;
    ASSERT_TRUE(build_home(d.path / "home", &xattrs));
    ASSERT_EQ(run_ulvar({"-c", "-y", "-0", "-e", "0", "home", "a.ulvar"}, in_dir(d.path.string())).status, 0);
    const fixture::raw_archive a = fixture::parse_archive(slurp(d / "a.ulvar"));
    ASSERT_TRUE(a.ok);
    std::set<std::string> stored;
    for (const fixture::raw_entry& e : a.entries) {
        stored.insert(e.path);
        struct stat st;
        ASSERT_EQ(::lstat((d.path / e.path).c_str(), &st), 0) << e.path;
        if (e.flags & fixture::kFlagDir) {
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << e.path;
        } else {
            ASSERT_TRUE(S_ISREG(st.st_mode)) << e.path << " is stored as a file";
            EXPECT_EQ(e.stored, slurp(d.path / e.path)) << e.path;
        }
    }
    std::set<std::string> want = {"home/"};
    for (auto it = fs::recursive_directory_iterator(d.path / "home"); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(d.path).string();
        if (it->is_symlink() || (!it->is_regular_file() && !it->is_directory())) continue;
        if (rel == "home/src/pair-two") continue;  // the second name of pair-one
        want.insert(it->is_directory() ? rel + "/" : rel);
    }
    EXPECT_EQ(stored, want);
    EXPECT_EQ(a.count, want.size());
}

// A tree of regular files and directories only (no recovery record, so the
// trailer holds only what the metadata adds): the archive proper is the
// very bytes --no-index writes; the extension adds a trailer section.
TEST(Metadata, FilesOnlyArchiveProperIsUnchanged) {
    scratch d;
    spit(d.path / "t/a.txt", "alpha\n");
    spit(d.path / "t/sub/b.bin", std::string(5000, 'b'));
    ASSERT_EQ(run_ulvar({"-c", "-y", "--no-index", "--recovery=0", "t", "bare.ulvar"}, in_dir(d.path.string())).status, 0);
    ASSERT_EQ(run_ulvar({"-c", "-y", "--recovery=0", "t", "full.ulvar"}, in_dir(d.path.string())).status, 0);
    const std::string bare = slurp(d / "bare.ulvar"), full = slurp(d / "full.ulvar");
    ASSERT_GT(full.size(), bare.size());
    EXPECT_EQ(full.compare(0, bare.size(), bare), 0);
    const int fd = ::open((d / "full.ulvar").c_str(), O_RDONLY);
    trailer_info info;
    std::string problem;
    ASSERT_EQ(trailer_locate(fd, full.size(), UINT64_MAX, &info, &problem), TRAILER_FOUND);
    ::close(fd);
    ASSERT_EQ(info.sections.size(), 2u);
    EXPECT_EQ(info.sections[0].type, TRAILER_SECTION_INDEX);
    EXPECT_EQ(info.sections[1].type, TRAILER_SECTION_META);
}

// ---------------------------------------------------------------------------
// Hostile archives: a real archive of the entries given, its metadata
// section replaced by records the test writes (replace_meta).


meta_record link_rec(const std::string& path, const std::string& target) {
    meta_record r;
    r.kind = META_SYMLINK;
    r.path = path;
    r.target = target;
    r.has_mode = true;
    r.mode = 0777;
    return r;
}

struct hostile_case {
    const char* name;
    std::vector<std::string> files;  // made in the source tree t/ (a trailing '/' makes a directory)
    std::vector<meta_record> records;
    std::vector<std::string> existing;  // made in the destination before the run
    int status;
    const char* message;  // a line stderr must hold
    std::vector<std::string> dirs_after;  // must be real directories in the destination
};

TEST(Metadata, HostileLinksAreRefused) {
    meta_record hard_out;
    hard_out.kind = META_HARDLINK;
    hard_out.path = "t/h";
    hard_out.target = "t/../../outside/secret";
    meta_record dev;
    dev.kind = META_CHARDEV;
    dev.path = "t/null";
    dev.major = 1;
    dev.minor = 3;
    const std::vector<hostile_case> cases = {
        {"a symlink to the outside, a file below it", {"t/a/passwd"}, {link_rec("t/a", "OUTSIDE")}, {}, 2,
         "cannot create DEST/t/a: Is a directory", {"t/a"}},
        {"a symlink replaced by a directory entry", {"t/d/", "t/d/f"}, {link_rec("t/d", "/")}, {}, 2,
         "cannot create DEST/t/d: Is a directory", {"t/d"}},
        {"a hard link to a path outside", {"t/f"}, {hard_out}, {}, 3, "1 metadata records are damaged", {}},
        {"'..' in a link target, a file below it", {"t/up/evil"}, {link_rec("t/up", "../..")}, {}, 2,
         "cannot create DEST/t/up: Is a directory", {"t/up"}},
        {"a link loop", {"t/l1/f"}, {link_rec("t/l1", "l2"), link_rec("t/l2", "l1")}, {}, 2,
         "cannot create DEST/t/l1: Is a directory", {"t/l1"}},
        {"a symlink over an existing directory", {"t/f"}, {link_rec("t/keep", "OUTSIDE")}, {"t/keep/mine"}, 2,
         "cannot create DEST/t/keep: Is a directory", {"t/keep"}},
        {"a link already in the destination", {"t/a/x"}, {}, {"t/a -> OUTSIDE"}, 2,
         "not following the symbolic link DEST/t/a", {}},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch d;
        const std::string outside = d / "outside";
        fs::create_directories(outside);
        spit(outside + "/secret", "keep\n");
        for (const std::string& f : c.files)
            if (f.back() == '/')
                fs::create_directories(d.path / f);
            else
                spit(d.path / f, "data\n");
        ASSERT_EQ(run_ulvar({"-c", "-y", "t", "x.ulvar"}, in_dir(d.path.string())).status, 0);
        archive_meta m;
        for (meta_record r : c.records) {
            if (r.target == "OUTSIDE") r.target = outside;
            m.records.push_back(r);
        }
        meta_sort(&m);
        replace_meta(d / "x.ulvar", m);
        const std::string dest = d / "dest";
        for (const std::string& e : c.existing) {
            const size_t arrow = e.find(" -> ");
            if (arrow == std::string::npos) {
                spit(dest + "/" + e, "mine\n");
            } else {
                fs::create_directories(fs::path(dest + "/" + e.substr(0, arrow)).parent_path());
                fs::create_symlink(outside, dest + "/" + e.substr(0, arrow));
            }
        }
        const auto outside_before = ulvar_test::tree_of(outside);
        run_result r = run_ulvar({"-d", "-y", "x.ulvar", dest}, in_dir(d.path.string()));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::string msg = c.message;
        if (const size_t at = msg.find("DEST"); at != std::string::npos) msg.replace(at, 4, dest);
        EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
        EXPECT_EQ(ulvar_test::tree_of(outside), outside_before) << "nothing changes outside";
        for (const std::string& dir : c.dirs_after) {
            struct stat st;
            ASSERT_EQ(::lstat((dest + "/" + dir).c_str(), &st), 0) << dir;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir << " stays a directory";
        }
        for (const std::string& e : c.existing)
            if (e.find(" -> ") == std::string::npos) {
                EXPECT_EQ(slurp(dest + "/" + e), "mine\n");
            }
    }
}

// A device is made by root alone; an ordinary user's run says so and
// makes nothing.  A hard link to an entry this run did not extract (not
// selected) is not made either.
TEST(Metadata, DevicesAndUnextractedLinkTargetsAreNotMade) {
    scratch d;
    spit(d.path / "t/f", "data\n");
    spit(d.path / "t/g", "more\n");
    ASSERT_EQ(run_ulvar({"-c", "-y", "t", "x.ulvar"}, in_dir(d.path.string())).status, 0);
    archive_meta m;
    meta_record dev;
    dev.kind = META_CHARDEV;
    dev.path = "t/null";
    dev.major = 1;
    dev.minor = 3;
    dev.has_mode = true;
    dev.mode = 0666;
    meta_record hard;
    hard.kind = META_HARDLINK;
    hard.path = "t/g-too";
    hard.target = "t/g";
    m.records = {dev, hard};
    replace_meta(d / "x.ulvar", m);
    fs::create_directories(d.path / "user");
    ::chown((d / "user").c_str(), 65534, 65534);
    run_opts as_user = in_dir(d.path.string());
    as_user.as_uid = 65534;
    run_result u = run_ulvar({"-d", "-y", "x.ulvar", "user", "t/f", "t/null", "t/g-too"}, as_user);
    EXPECT_EQ(u.status, 2) << u.err;
    EXPECT_NE(u.err.find("ulvar: user/t/null: a device is made only by root, skipped\n"),
              std::string::npos)
        << u.err;
    EXPECT_NE(u.err.find("ulvar: user/t/g-too: not linked to t/g, which this run did not extract\n"),
              std::string::npos)
        << u.err;
    EXPECT_FALSE(exists(d / "user/t/null"));
    EXPECT_FALSE(exists(d / "user/t/g-too"));
    EXPECT_EQ(slurp(d / "user/t/f"), "data\n");
    if (geteuid() != 0) return;
    run_result r = run_ulvar({"-d", "-y", "x.ulvar", "root"}, in_dir(d.path.string()));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::lstat((d / "root/t/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(::lstat((d / "root/t/g-too").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
}

}  // namespace

namespace {

using namespace xtest;

std::string meta_lines(const std::string& listing) {
    std::string out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.find(" symlink") != std::string::npos || line.find(" fifo") != std::string::npos ||
            line.find(" hard link") != std::string::npos)
            out += line.substr(0, line.find("  ")) + "\n";
    return out;
}

// -a: the archive's links stay, the new ones join, a name stored anew
// (a file that became a link, a link that became another) drops what the
// archive held for it; with a recovery record as without.
TEST(Metadata, AppendKeepsAddsAndReplacesNames) {
    for (const char* record : {"", "--recovery=5"}) {
        SCOPED_TRACE(record);
        scratch d;
        spit(d.path / "t/a", "1\n");
        spit(d.path / "t/b", "2\n");
        fs::create_symlink("a", d.path / "t/la");
        std::vector<std::string> c = {"-c", "-y", "t", "x.ulvar"};
        if (*record) c.insert(c.begin() + 1, record);
        ASSERT_EQ(run_ulvar(c, in_dir(d.path.string())).status, 0);
        spit(d.path / "more/c", "3\n");
        fs::create_symlink("c", d.path / "more/lc");
        ASSERT_EQ(run_ulvar({"-a", "x.ulvar", "more"}, in_dir(d.path.string())).status, 0);
        fs::remove(d.path / "t/la");
        fs::create_symlink("b", d.path / "t/la");
        fs::remove(d.path / "t/a");
        fs::create_symlink("b", d.path / "t/a");
        run_result a = run_ulvar({"-a", "x.ulvar", "t"}, in_dir(d.path.string()));
        ASSERT_EQ(a.status, 0) << a.err;
        run_result l = run_ulvar({"-l", "x.ulvar"}, in_dir(d.path.string()));
        EXPECT_EQ(meta_lines(l.out), "more/lc -> c\nt/a -> b\nt/la -> b\n") << l.out;
        EXPECT_EQ(l.out.find("t/a  "), std::string::npos) << "the file t/a is replaced: " << l.out;
        EXPECT_EQ(run_ulvar({"-t", "x.ulvar"}, in_dir(d.path.string())).status, 0);
        run_result x = run_ulvar({"-d", "-y", "x.ulvar", "out"}, in_dir(d.path.string()));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(fs::read_symlink(d.path / "out/t/a").string(), "b");
        EXPECT_EQ(fs::read_symlink(d.path / "out/more/lc").string(), "c");
        EXPECT_EQ(slurp(d / "out/t/b"), "2\n");
    }
}

}  // namespace

namespace {

using namespace xtest;

std::string line_with(const std::string& text, const std::string& what) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) return line;
    return "";
}

// Every view shows what the section holds: -l the links (and selects
// them), -i owners, xattr counts, nanoseconds and holes, --json the fields
// by name, -tr the links as leaves; -t -v counts the records.
TEST(Metadata, EveryViewShowsLinksOwnersAndHoles) {
    scratch d;
    spit(d.path / "t/f", "file\n");
    fs::create_symlink("f", d.path / "t/l");
    ASSERT_EQ(::link((d / "t/f").c_str(), (d / "t/h").c_str()), 0);
    ASSERT_EQ(::mkfifo((d / "t/p").c_str(), 0600), 0);
    const bool xattr = ::setxattr((d / "t/f").c_str(), "user.x", "1", 1, 0) == 0;
    {
        const int fd = ::open((d / "t/s").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
        ASSERT_EQ(::pwrite(fd, "data", 4, 4 << 20), 4);
        ::close(fd);
    }
    set_mtime(d / "t/f", 1700000000, 5);
    ASSERT_EQ(run_ulvar({"-c", "-y", "t", "x.ulvar"}, in_dir(d.path.string())).status, 0);
    const std::string cwd = d.path.string();

    run_result l = run_ulvar({"-l", "x.ulvar"}, in_dir(cwd));
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(line_with(l.out, "t/l "), "t/l -> f                                 symlink");
    EXPECT_EQ(line_with(l.out, "t/h "), "t/h link to t/f                          hard link");
    EXPECT_EQ(line_with(l.out, "t/p "), "t/p                                      fifo");
    EXPECT_NE(l.out.find("\n6 entries\n"), std::string::npos) << l.out;
    run_result sel = run_ulvar({"-l", "x.ulvar", "t/l"}, in_dir(cwd));
    EXPECT_EQ(sel.out.find("t/h"), std::string::npos) << sel.out;
    EXPECT_NE(sel.out.find("t/l -> f"), std::string::npos) << sel.out;

    run_result i = run_ulvar({"-i", "x.ulvar"}, in_dir(cwd));
    EXPECT_EQ(i.status, 0);
    const std::string owner = "owner " + std::to_string(geteuid());
    EXPECT_NE(i.out.find("\n    " + owner), std::string::npos) << i.out;
    EXPECT_NE(i.out.find(xattr ? ", 1 xattr, mtime +5 ns\n" : ", 0 xattrs, mtime +5 ns\n"), std::string::npos)
        << i.out;
    EXPECT_NE(i.out.find(", 2 holes\n"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("3 entries (1 directories, 2 files), 3 links and nodes\n"), std::string::npos) << i.out;

    run_result j = run_ulvar({"-l", "--json", "x.ulvar"}, in_dir(cwd));
    EXPECT_EQ(j.status, 0);
    EXPECT_EQ(line_with(j.out, "\"t/h\""), "{\"path\":\"t/h\",\"type\":\"hardlink\",\"link\":\"t/f\"}");
    EXPECT_NE(line_with(j.out, "\"t/l\"").find(",\"target\":\"f\""), std::string::npos) << j.out;
    const std::string f = line_with(j.out, "\"t/f\"");
    EXPECT_NE(f.find(",\"mtime_ns\":1700000000000000005,\"uid\":" + std::to_string(geteuid())), std::string::npos) << f;
    if (xattr) {
        EXPECT_NE(f.find(",\"xattrs\":[\"user.x\"]"), std::string::npos) << f;
    }
    EXPECT_NE(line_with(j.out, "\"t/s\"").find(",\"sparse\":[[4194304,"), std::string::npos) << j.out;

    run_result tr = run_ulvar({"-tr", "x.ulvar"}, in_dir(cwd));
    EXPECT_NE(tr.out.find("l -> f (0 B)\n"), std::string::npos) << tr.out;

    run_result t = run_ulvar({"-t", "-v", "x.ulvar"}, in_dir(cwd));
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.err.find("ulvar: 6 metadata records checked\n"), std::string::npos) << t.err;
}

// A metadata section damaged beyond its code costs the metadata, never an
// entry: -d writes every file with its content, says what it could not
// do, and exits 3.
TEST(Metadata, ADamagedSectionCostsTheMetadataAlone) {
    scratch d;
    spit(d.path / "t/f", "file\n");
    fs::create_symlink("f", d.path / "t/l");
    ASSERT_EQ(run_ulvar({"-c", "-y", "--recovery=0", "t", "x.ulvar"}, in_dir(d.path.string())).status, 0);
    std::string b = slurp(d / "x.ulvar");
    const int fd = ::open((d / "x.ulvar").c_str(), O_RDONLY);
    trailer_info info;
    std::string problem;
    ASSERT_EQ(trailer_locate(fd, b.size(), UINT64_MAX, &info, &problem), TRAILER_FOUND);
    ::close(fd);
    const trailer_section_ref* m = trailer_find_section(info, TRAILER_SECTION_META);
    ASSERT_NE(m, nullptr);
    for (uint64_t k = 152; k < m->length; k++) b[size_t(m->offset + k)] ^= 0x55;
    spit(d / "x.ulvar", b);
    run_result x = run_ulvar({"-d", "-y", "x.ulvar", "out"}, in_dir(d.path.string()));
    EXPECT_EQ(x.status, 3);
    EXPECT_NE(x.err.find("the metadata section has more damage than its code corrects: links, owners and extended "
                         "attributes are not restored\n"),
              std::string::npos)
        << x.err;
    EXPECT_EQ(slurp(d / "out/t/f"), "file\n");
    EXPECT_FALSE(exists(d / "out/t/l"));
}

}  // namespace

namespace {

using namespace xtest;

// Written to a pipe and read from one, the section comes with the trailer
// after the entries: the links and times are restored and the views show
// what they show of the file.
TEST(Metadata, ThroughPipesBothWays) {
    scratch d;
    spit(d.path / "t/f", "file\n");
    fs::create_symlink("f", d.path / "t/l");
    set_mtime(d / "t/f", 1700000000, 777);
    run_result c = run_ulvar({"-c", "t", "-"}, in_dir(d.path.string()));
    ASSERT_EQ(c.status, 0) << c.err;
    run_opts piped = with_input(c.out);
    piped.cwd = d.path.string();
    run_result x = run_ulvar({"-d", "-y", "-", "out"}, piped);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(fs::read_symlink(d.path / "out/t/l").string(), "f");
    struct stat st;
    ASSERT_EQ(::lstat((d / "out/t/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 777);
    spit(d.path / "x.ulvar", c.out);
    for (const char* view : {"-l", "-i", "-tr"}) {
        SCOPED_TRACE(view);
        const run_result file = run_ulvar({view, "x.ulvar"}, in_dir(d.path.string()));
        run_result pipe = run_ulvar({view, "-"}, piped);
        EXPECT_EQ(pipe.status, 0);
        EXPECT_NE(pipe.out.find("l -> f"), std::string::npos) << pipe.out;
        if (std::string(view) != "-tr") {
            EXPECT_EQ(pipe.out, file.out);
        }
    }
}

}  // namespace

namespace {

using namespace xtest;

// A socket cannot be archived: it is counted on the closing line, never
// dropped without a word, and the rest of the tree is stored.
TEST(Metadata, SocketsAreCountedOnTheClosingLine) {
    scratch d;
    spit(d.path / "t/f", "file\n");
    std::vector<int> socks;
    for (const char* name : {"t/s1", "t/s2"}) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = d / name;
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socks.push_back(s);
    }
    run_result c = run_ulvar({"-c", "-y", "t", "x.ulvar"}, in_dir(d.path.string()));
    for (int s : socks) ::close(s);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "ulvar: 2 sockets skipped\n");
    run_result l = run_ulvar({"-l", "x.ulvar"}, in_dir(d.path.string()));
    EXPECT_NE(l.out.find("\n2 entries\n"), std::string::npos) << l.out;
}

}  // namespace

namespace {

using namespace xtest;

// -r brings back the links and nodes with the entries it recovers, and
// gives the recovered entries their nanoseconds; a hard link whose file
// is not recovered is told as failed.
TEST(Metadata, RepairRecoversLinksAndTimes) {
    scratch d;
    spit(d.path / "t/f", "file\n");
    spit(d.path / "t/g", std::string(3000, 'g'));
    fs::create_symlink("f", d.path / "t/l");
    ASSERT_EQ(::link((d / "t/g").c_str(), (d / "t/g2").c_str()), 0);
    set_mtime(d / "t/f", 1700000000, 42);
    ASSERT_EQ(run_ulvar({"-c", "-y", "-e", "0", "--recovery=0", "t", "x.ulvar"}, in_dir(d.path.string())).status, 0);
    // t/g's stored bytes (no error correction) lose a byte: it cannot be
    // recovered, and neither can its second name.
    std::string b = slurp(d / "x.ulvar");
    const fixture::raw_archive a = fixture::parse_archive(b);
    ASSERT_TRUE(a.ok);
    for (const fixture::raw_entry& e : a.entries)
        if (e.path == "t/g") b[size_t(e.offset + 80 + e.path.size() + e.stored.size() / 2)] ^= 0x5a;
    spit(d / "x.ulvar", b);
    run_result r = run_ulvar({"-r", "x.ulvar"}, in_dir(d.path.string()));
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("t/l: RECOVERED -> f\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("t/g2: FAILED (its file was not recovered)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("links and nodes: 1 recovered, 1 failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(fs::read_symlink(d.path / "repaired/t/l").string(), "f");
    struct stat st;
    ASSERT_EQ(::lstat((d / "repaired/t/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 42);
}

}  // namespace

namespace {

using namespace xtest;

// A read-only directory holding a link: the link is made after the
// entries (the directory may have its final bits by then) and the
// directory still ends read-only, for an ordinary user too.
TEST(Metadata, LinksInReadOnlyDirectories) {
    scratch d;
    spit(d.path / "t/ro/f", "file\n");
    fs::create_symlink("f", d.path / "t/ro/l");
    spit(d.path / "t/z", "after\n");
    ASSERT_EQ(::chmod((d / "t/ro").c_str(), 0555), 0);
    ASSERT_EQ(run_ulvar({"-c", "-y", "t", "x.ulvar"}, in_dir(d.path.string())).status, 0);
    fs::create_directories(d.path / "user");
    ::chown((d / "user").c_str(), 65534, 65534);
    run_opts as_user = in_dir(d.path.string());
    as_user.as_uid = 65534;
    run_result x = run_ulvar({"-d", "-y", "x.ulvar", "user"}, as_user);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(fs::read_symlink(d.path / "user/t/ro/l").string(), "f");
    EXPECT_EQ(mode_of(d / "user/t/ro"), 0555u);
    ::chmod((d / "user/t/ro").c_str(), 0755);
    ::chmod((d / "t/ro").c_str(), 0755);
}

}  // namespace
