// SPDX-License-Identifier: BSD-2-Clause
// A one-file FUSE file system for tests: serves BACKING as /archive.ulvar,
// read-only, and fails every read that touches one of the given byte ranges
// with EIO, the way a disk reports an unreadable sector.  Reads go straight
// to it (direct I/O), so the kernel neither caches nor widens them.
//
//   eio_fs BACKING MOUNTPOINT OFFSET:LENGTH [...]   (runs in the foreground)
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

const char* g_backing = nullptr;
std::vector<std::pair<off_t, off_t>> g_bad;
constexpr const char* kName = "/archive.ulvar";

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    struct stat b;
    if (stat(g_backing, &b) != 0) return -errno;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = b.st_size;
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, kName + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const int fd = open(g_backing, O_RDONLY);
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    fi->direct_io = 1;
    return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    for (const auto& [bo, bl] : g_bad)
        if (bo < off + off_t(size) && bo + bl > off) return -EIO;
    const ssize_t n = pread(int(fi->fh), buf, size, off);
    return n < 0 ? -errno : int(n);
}

int fs_release(const char*, fuse_file_info* fi) {
    close(int(fi->fh));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: eio_fs BACKING MOUNTPOINT OFFSET:LENGTH...\n");
        return 2;
    }
    g_backing = argv[1];
    for (int i = 3; i < argc; ++i) {
        long long o = 0, l = 0;
        if (std::sscanf(argv[i], "%lld:%lld", &o, &l) != 2) return 2;
        g_bad.emplace_back(off_t(o), off_t(l));
    }
    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.release = fs_release;
    char* fargs[] = {argv[0], const_cast<char*>("-f"), argv[2], nullptr};
    return fuse_main(3, fargs, &ops, nullptr);
}
