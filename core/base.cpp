// SPDX-License-Identifier: BSD-2-Clause
// The floor of the core; see base.h for the contracts.

#include "core/base.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/report.h"

// Turns exhausted memory into the end of the run, grows byte buffers, packs integers and wraps
// small file operations. Failed allocations through xmalloc, xrealloc and operator new all reach
// die_oom, which reports under ulvar_progname, so callers need no null checks. A buf must go
// through buf_init before its first buf_append, which grows it by xrealloc, and buf_free makes it
// ready for reuse. The file helpers instead hand I/O failures back as -1 or null.
const char* ulvar_progname = "ulvar";

void ulvar_set_progname(const char* name) { ulvar_progname = name; }

// ---------------------------------------------------------------------------
// Memory

void die_oom() {
    ulvar_reportf("%s: out of memory\n", ulvar_progname);
    // The command's fatal callback ends the run; the core never does.
    ulvar_report_fatal(ULVAR_EXIT_IO);
}

void* xmalloc(size_t size) {
    // malloc(0) may return null, which the test below would take for exhausted memory.
    void* p = std::malloc(size ? size : 1);
    if (!p) die_oom();
    return p;
}

void* xrealloc(void* block, size_t size) {
    void* p = std::realloc(block, size ? size : 1);
    if (!p) die_oom();
    return p;
}

char* xstrdup(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(xmalloc(n));
    std::memcpy(p, s, n);
    return p;
}

namespace {
void new_handler_die() { die_oom(); }

// Installed before main runs, so that every program linking the core,
// the tests included, ends on a failed operator new the same way as on a
// failed xmalloc.
const bool new_handler_installed = [] {
    std::set_new_handler(new_handler_die);
    return true;
}();
}  // namespace

void ulvar_install_new_handler() {
    (void)new_handler_installed;
    std::set_new_handler(new_handler_die);
}

// ---------------------------------------------------------------------------
// Buffer

void buf_init(buf* b) {
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
}

void buf_free(buf* b) {
    std::free(b->data);
    buf_init(b);
}

// bytes must not point into b's own data, because growing can move that block before the copy
// reads it.
void buf_append(buf* b, const void* bytes, uint64_t n) {
    uint64_t need = b->len + n;
    if (need < b->len) die_oom();  // the length itself would wrap
    if (need > b->cap) {
        uint64_t cap = b->cap;
        if (cap == 0) {
            // A first append of 5000 bytes doubles 4096 once, to 8192; reaching 8193 bytes later
            // gives 16384.
            cap = 4096;
            while (cap < need) {
                // Past this point doubling would wrap to 0 and the loop would never end.
                if (cap > UINT64_MAX / 2) die_oom();
                cap *= 2;
            }
        } else {
            do {
                if (cap > UINT64_MAX / 2) die_oom();
                cap *= 2;
            } while (cap < need);
        }
        // Where size_t is narrower than 64 bits, the cast below would cut the capacity short.
        if (cap > SIZE_MAX) die_oom();
        b->data = static_cast<uint8_t*>(xrealloc(b->data, size_t(cap)));
        b->cap = cap;
    }
    // memcpy must not be given a null pointer, even for zero bytes.
    if (n) std::memcpy(b->data + b->len, bytes, size_t(n));
    b->len = need;
}

// ---------------------------------------------------------------------------
// Byte order

void put16le(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void put64le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint16_t get16le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t get32le(const uint8_t* p) {
    // Widened before shifting, since a top byte of 0x80 or more would overflow a signed int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}

uint64_t get64le(const uint8_t* p) {
    return uint64_t(get32le(p)) | (uint64_t(get32le(p + 4)) << 32);
}

// ---------------------------------------------------------------------------
// Files

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

char* parent_dir(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return xstrdup(".");
    // "/a" would otherwise give an empty string; "a/b/c" falls through to "a/b".
    if (slash == path) return xstrdup("/");
    size_t n = size_t(slash - path);
    char* out = static_cast<char*>(xmalloc(n + 1));
    std::memcpy(out, path, n);
    out[n] = '\0';
    return out;
}

FILE* temp_in_same_dir(const char* path, char** temp_path) {
    char* dir = parent_dir(path);
    std::string name = std::string(dir) + "/.ulvar-tmp-XXXXXX";
    std::free(dir);
    // mkstemp writes the final name over the X's, so it needs a writable copy.
    char* tmpl = xstrdup(name.c_str());
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        ulvar_reportf("%s: cannot create temp file %s: %s\n",
                      ulvar_progname, name.c_str(), std::strerror(errno));
        std::free(tmpl);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w+b");
    // A failed fdopen leaves the descriptor open and the file on disk, so both are undone here.
    if (!f) {
        close(fd);
        unlink(tmpl);
        std::free(tmpl);
        return nullptr;
    }
    *temp_path = tmpl;
    return f;
}

int fd_write_all(int fd, const void* buf, uint64_t len, int64_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        // At most 1 GiB per call, which keeps the count within ssize_t.
        const size_t chunk = size_t(std::min<uint64_t>(len, 1u << 30));
        const ssize_t w = offset >= 0 ? pwrite(fd, p, chunk, off_t(offset)) : write(fd, p, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // len would not shrink, so retrying could loop forever.
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        p += w;
        len -= uint64_t(w);
        // A negative offset stays untouched, keeping every round on write().
        if (offset >= 0) offset += w;
    }
    return 0;
}

int copy_bytes(FILE* from, FILE* to, uint64_t n) {
    std::vector<uint8_t> chunk(n ? 65536 : 0);
    while (n > 0) {
        size_t want = n < 65536 ? size_t(n) : 65536;
        size_t got = std::fread(chunk.data(), 1, want, from);
        // A short read just leads to another round; only zero bytes, at end of file or on error,
        // fails. What was copied before stays in to.
        if (got == 0) return -1;
        size_t put = std::fwrite(chunk.data(), 1, got, to);
        if (put < got) return -1;
        n -= put;
    }
    return 0;
}
