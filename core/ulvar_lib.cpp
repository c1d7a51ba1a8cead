// SPDX-License-Identifier: BSD-2-Clause
// Archive core.  See ulvar_lib.h for the contracts; this file is ordered as
// the header: memory and buffers, byte order, CRCs, the container format,
// the entry codec, selectors and formatting.

#include "core/ulvar_lib.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <isa-l/crc.h>
#include <lzlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ULVAR_CRC16_CLMUL 1
#endif

#include "bch/bch_chase.h"
#include "core/archive_io.h"
#include "core/archive_reader.h"
#include "core/append_journal.h"
#include "core/archive_lock.h"
#include "core/trailer.h"
#include "core/workers.h"

const char* ulvar_progname = "ulvar";

void ulvar_set_progname(const char* name) { ulvar_progname = name; }

// ---------------------------------------------------------------------------
// Memory

void die_oom() {
    std::fprintf(stderr, "%s: out of memory\n", ulvar_progname);
    std::exit(ULVAR_EXIT_IO);
}

void* xmalloc(size_t size) {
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

void buf_append(buf* b, const void* bytes, uint64_t n) {
    uint64_t need = b->len + n;
    if (need < b->len) die_oom();  // the length itself would wrap
    if (need > b->cap) {
        uint64_t cap = b->cap;
        if (cap == 0) {
            cap = 4096;
            while (cap < need) {
                if (cap > UINT64_MAX / 2) die_oom();
                cap *= 2;
            }
        } else {
            do {
                if (cap > UINT64_MAX / 2) die_oom();
                cap *= 2;
            } while (cap < need);
        }
        if (cap > SIZE_MAX) die_oom();
        b->data = static_cast<uint8_t*>(xrealloc(b->data, size_t(cap)));
        b->cap = cap;
    }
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
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}

uint64_t get64le(const uint8_t* p) {
    return uint64_t(get32le(p)) | (uint64_t(get32le(p + 4)) << 32);
}

// ---------------------------------------------------------------------------
// CRCs
//
// Both CRCs keep the one-table-per-byte form as their reference.  The fast
// forms process 16 bytes per step with 16 tables ("slicing by 16"): table
// k maps a byte to the CRC contribution of that byte followed by k zero
// bytes, so the 16 lookups of one step are independent and XOR together.
// For the reflected CRC-32 the register is XORed into the first 4 bytes;
// for the MSB-first CRC-16 into the first 2 bytes.

namespace {

uint32_t crc32_tab[16][256];
std::atomic<bool> crc32_ready{false};
uint16_t crc16_tab[16][256];
std::atomic<bool> crc16_ready{false};

void fill_crc32() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc32_tab[0][i] = c;
    }
    for (int t = 1; t < 16; ++t)
        for (int i = 0; i < 256; ++i) {
            uint32_t prev = crc32_tab[t - 1][i];
            crc32_tab[t][i] = (prev >> 8) ^ crc32_tab[0][prev & 0xFF];
        }
    crc32_ready = true;
}

void fill_crc16() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x8000) ? ((c << 1) ^ 0x1021) & 0xFFFF : (c << 1) & 0xFFFF;
        crc16_tab[0][i] = uint16_t(c);
    }
    for (int t = 1; t < 16; ++t)
        for (int i = 0; i < 256; ++i) {
            uint16_t prev = crc16_tab[t - 1][i];
            crc16_tab[t][i] =
                uint16_t((prev << 8) ^ crc16_tab[0][(prev >> 8) & 0xFF]);
        }
    crc16_ready = true;
}

}  // namespace

// The tables are filled once, by whichever thread comes first; the others
// wait for it (function-local statics are initialised exactly once).
void crc32_init() {
    if (crc32_ready) return;
    static const bool filled = (fill_crc32(), true);
    (void)filled;
}

void crc16_init() {
    if (crc16_ready) return;
    static const bool filled = (fill_crc16(), true);
    (void)filled;
}

uint32_t crc32_of_bytewise(const void* bytes, uint64_t n) {
    crc32_init();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint64_t i = 0; i < n; ++i)
        crc = (crc >> 8) ^ crc32_tab[0][(crc ^ p[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

uint16_t crc16_of_bytewise(const void* bytes, uint64_t n) {
    crc16_init();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = 0xFFFF;
    for (uint64_t i = 0; i < n; ++i)
        crc = ((crc << 8) ^ crc16_tab[0][((crc >> 8) ^ p[i]) & 0xFF]) & 0xFFFF;
    return uint16_t(crc);
}

uint32_t crc32c_update(uint32_t running, const void* bytes, uint64_t n) {
    // ISA-L works on the register without the final inversion and takes an
    // int length, so long inputs go in pieces.
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint32_t reg = ~running;
    while (n > 0) {
        const int piece = n > (1u << 30) ? (1 << 30) : int(n);
        reg = crc32_iscsi(const_cast<unsigned char*>(p), piece, reg);
        p += piece;
        n -= uint64_t(piece);
    }
    return ~reg;
}

uint32_t crc32c_of(const void* bytes, uint64_t n) { return crc32c_update(0, bytes, n); }

uint32_t crc32_of(const void* bytes, uint64_t n) {
    crc32_init();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    while (n >= 16) {
        uint32_t x = crc ^ (uint32_t(p[0]) | (uint32_t(p[1]) << 8) |
                            (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
        crc = crc32_tab[15][x & 0xFF] ^ crc32_tab[14][(x >> 8) & 0xFF] ^
              crc32_tab[13][(x >> 16) & 0xFF] ^ crc32_tab[12][x >> 24];
        for (int i = 4; i < 16; ++i) crc ^= crc32_tab[15 - i][p[i]];
        p += 16;
        n -= 16;
    }
    while (n--) crc = (crc >> 8) ^ crc32_tab[0][(crc ^ *p++) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

#if ULVAR_CRC16_CLMUL
namespace {

// x^e mod the CRC-16 generator x^16 + x^12 + x^5 + 1.
uint32_t crc16_x_pow_mod(int e) {
    uint32_t r = 1;
    for (int i = 0; i < e; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x11021;
    }
    return r;
}


// Register after 16 * blocks bytes (blocks >= 4) from running, by
// carry-less folding: the bytes are one polynomial, most significant bit
// first, and the running value enters as a change of its first 16 bits.
// Folding a 128-bit remainder X over the block d bits further on uses
// X * x^d = X_hi * x^(d+64) + X_lo * x^d, each power replaced by its
// residue, which keeps the sum congruent to the bytes read so far.  Four
// remainders run 512 bits apart (the products of one do not wait for the
// other three) and are folded into one at the end.  Those last 128 bits go
// through the table once, which multiplies by x^16 and reduces, as the byte
// loop does.
__attribute__((target("pclmul,ssse3"))) uint32_t crc16_fold(uint32_t running,
                                                             const uint8_t* p,
                                                             uint64_t blocks) {
    static const __m128i k128 = _mm_set_epi64x(static_cast<long long>(crc16_x_pow_mod(192)),
                                               static_cast<long long>(crc16_x_pow_mod(128)));
    static const __m128i k512 = _mm_set_epi64x(static_cast<long long>(crc16_x_pow_mod(576)),
                                               static_cast<long long>(crc16_x_pow_mod(512)));
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#define load(i)                                                                        \
    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (i))), reverse)
#define fold(x, k, next)                                                          \
    _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11),                 \
                                _mm_clmulepi64_si128(x, k, 0x00)),                \
                  next)
    __m128i x0 = _mm_xor_si128(load(0), _mm_set_epi64x(static_cast<long long>(uint64_t(running) << 48), 0));
    __m128i x1 = load(1), x2 = load(2), x3 = load(3);
    uint64_t i = 4;
    for (; i + 4 <= blocks; i += 4) {
        x0 = fold(x0, k512, load(i));
        x1 = fold(x1, k512, load(i + 1));
        x2 = fold(x2, k512, load(i + 2));
        x3 = fold(x3, k512, load(i + 3));
    }
    __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
    for (; i < blocks; ++i) x = fold(x, k128, load(i));
#undef fold
#undef load
    alignas(16) uint8_t rem[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rem), _mm_shuffle_epi8(x, reverse));
    uint32_t c = crc16_tab[15][rem[0]] ^ crc16_tab[14][rem[1]];
    for (int i = 2; i < 16; ++i) c ^= crc16_tab[15 - i][rem[i]];
    return c;
}

// The byte-at-a-time register from running over n bytes: the reference
// the fold is checked against.
uint32_t crc16_bytewise_from(uint32_t running, const uint8_t* p, uint64_t n) {
    while (n--) running = ((running << 8) ^ crc16_tab[0][((running >> 8) ^ *p++) & 0xFF]) & 0xFFFF;
    return running;
}

// The fold is trusted only once it reproduces the byte-at-a-time register
// on a known input that takes every way through it: the four lanes for
// more than one round, the single folds after them, and a running value
// other than the initial one.
bool crc16_fold_agrees() {
    uint8_t in[16 * 11 + 7];
    for (size_t i = 0; i < sizeof in; ++i) in[i] = uint8_t(i * 167 + 13);
    if (crc16_fold(0xFFFF, in, 11) != crc16_bytewise_from(0xFFFF, in, 16 * 11)) return false;
    const uint32_t mid = crc16_bytewise_from(0xFFFF, in, 7);
    return crc16_fold(mid, in + 7, 11) == crc16_bytewise_from(mid, in + 7, 16 * 11);
}

// Decided once, before the first use: the CPU has PCLMUL (and SSSE3 for the
// byte reversal) and the fold passes its check.
bool crc16_fold_usable() {
    static const bool usable = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        if (!(c & bit_PCLMUL) || !(c & bit_SSSE3)) return false;
        crc16_init();
        return crc16_fold_agrees();
    }();
    return usable;
}

}  // namespace
#endif

namespace {
// Whether CRC-16 may fold (tests and benchmarks switch it off to run the
// table loop on every length).  Atomic because create computes CRC-16 on
// its checksum thread too.
std::atomic<bool> crc16_fold_allowed{true};
}  // namespace

int crc16_set_fold(int allowed) { return crc16_fold_allowed.exchange(allowed != 0) ? 1 : 0; }

int crc16_fold_active() {
#if ULVAR_CRC16_CLMUL
    return crc16_fold_allowed.load(std::memory_order_relaxed) && crc16_fold_usable() ? 1 : 0;
#else
    return 0;
#endif
}

uint16_t crc16_of(const void* bytes, uint64_t n) { return crc16_update(0xFFFF, bytes, n); }

uint16_t crc16_update(uint16_t running, const void* bytes, uint64_t n) {
    crc16_init();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = running;
#if ULVAR_CRC16_CLMUL
    if (n >= 64 && crc16_fold_active()) {
        const uint64_t blocks = n / 16;
        crc = crc16_fold(crc, p, blocks);
        p += 16 * blocks;
        n -= 16 * blocks;
    }
#endif
    while (n >= 16) {
        uint32_t c = crc16_tab[15][(crc >> 8) ^ p[0]] ^
                     crc16_tab[14][(crc & 0xFF) ^ p[1]];
        for (int i = 2; i < 16; ++i) c ^= crc16_tab[15 - i][p[i]];
        crc = c;
        p += 16;
        n -= 16;
    }
    while (n--) crc = ((crc << 8) ^ crc16_tab[0][((crc >> 8) ^ *p++) & 0xFF]) & 0xFFFF;
    return uint16_t(crc);
}

namespace {

// a * b modulo the CRC-16 polynomial x^16 + x^12 + x^5 + 1, both as the
// register holds them (bit 15 = x^15).
uint16_t crc16_mulmod(uint16_t a, uint16_t b) {
    uint32_t r = 0;
    for (int i = 15; i >= 0; --i) {
        r = (r & 0x8000) ? ((r << 1) ^ 0x1021) & 0xFFFF : (r << 1) & 0xFFFF;
        if ((b >> i) & 1) r ^= a;
    }
    return uint16_t(r);
}

}  // namespace

uint16_t crc16_combine(uint16_t crc_a, uint16_t crc_b0, uint64_t len_b) {
    // The register after len_b more bytes is linear in where it started:
    // crc_a moved on by len_b zero bytes (times x^(8 len_b)), plus what
    // the bytes alone give from 0.
    uint16_t shift = 1, base = 0x0100;  // x^0, x^8
    for (uint64_t n = len_b; n; n >>= 1) {
        if (n & 1) shift = crc16_mulmod(shift, base);
        base = crc16_mulmod(base, base);
    }
    return uint16_t(crc16_mulmod(crc_a, shift) ^ crc_b0);
}

// ---------------------------------------------------------------------------
// Container format

namespace {

constexpr uint8_t MAGIC[4] = {'U', 'L', 'V', 'R'};

// Offsets inside the 80-byte entry header.
constexpr size_t H_PATH_LEN = 0;
constexpr size_t H_LEVEL = 2;
constexpr size_t H_POLY_LO = 3;
constexpr size_t H_FLAGS = 4;
constexpr size_t H_POLY_HI = 5;
constexpr size_t H_RAW_SIZE = 6;
constexpr size_t H_STORED_SIZE = 14;
constexpr size_t H_BLOB_SIZE = 22;
constexpr size_t H_SHA256 = 30;
constexpr size_t H_MODE = 62;
constexpr size_t H_MTIME = 66;
constexpr size_t H_CRC16 = 74;
constexpr size_t H_CRC32 = 76;

struct file_closer {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

using bytes_ptr = std::unique_ptr<uint8_t, bch_free_deleter>;

// A stored path may not climb out of the extraction root: no leading '/'
// and no ".." component anywhere.
}  // namespace

bool entry_path_acceptable(const char* p, size_t len) {
    if (len == 0 || p[0] == '/') return false;
    // A zero byte would cut the name used on disk short of the bytes
    // checked here ("..\0x" would be checked as one harmless component
    // and then used as "..").
    if (std::memchr(p, '\0', len) != nullptr) return false;
    size_t start = 0;
    for (size_t i = 0; i <= len; ++i) {
        if (i == len || p[i] == '/') {
            if (i - start == 2 && p[start] == '.' && p[start + 1] == '.')
                return false;
            start = i + 1;
        }
    }
    return true;
}

namespace {

void report_refused_header(const char* path, int r, int version);

// Size of the open stream, or -1.
int64_t stream_size(FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return -1;
    return int64_t(st.st_size);
}

}  // namespace

int read_global_header_full(FILE* f, int* version, uint32_t* entry_count) {
    uint8_t h[ULVAR_GLOBAL_HEADER_LEN];
    if (std::fread(h, 1, sizeof h, f) != sizeof h) return -1;
    if (std::memcmp(h, MAGIC, 4) != 0) return -1;
    if (version) *version = h[4];
    if (h[4] != ULVAR_FORMAT_VERSION) return ULVAR_HEADER_OTHER_VERSION;
    if (entry_count) *entry_count = get32le(h + 6);
    return 0;
}

int read_global_header(FILE* f, uint32_t* entry_count) {
    int version = 0;
    return read_global_header_full(f, &version, entry_count);
}

void write_global_header(FILE* f, uint32_t entry_count, int version) {
    uint8_t h[ULVAR_GLOBAL_HEADER_LEN] = {};
    std::memcpy(h, MAGIC, 4);
    h[4] = uint8_t(version);
    put32le(h + 6, entry_count);
    std::fwrite(h, 1, sizeof h, f);
}

void entry_header_encode(const entry_header* h, uint16_t plen, uint8_t* b) {
    put16le(b + H_PATH_LEN, plen);
    b[H_LEVEL] = h->level;
    b[H_POLY_LO] = h->poly_id_lo;
    b[H_FLAGS] = h->flags;
    b[H_POLY_HI] = h->poly_id_hi;
    put64le(b + H_RAW_SIZE, h->raw_size);
    put64le(b + H_STORED_SIZE, h->stored_size);
    put64le(b + H_BLOB_SIZE, h->blob_size);
    std::memcpy(b + H_SHA256, h->sha256, 32);
    put32le(b + H_MODE, h->mode);
    put64le(b + H_MTIME, uint64_t(h->mtime));
    put16le(b + H_CRC16, h->crc16);
    put32le(b + H_CRC32, crc32_of(b, H_CRC32));
}

int write_entry_header(FILE* f, const entry_header* h) {
    // An empty path would be written as a path length of 0, which readers
    // take for the end marker: everything after it would be lost.
    size_t plen = h->path ? std::strlen(h->path) : 0;
    if (plen == 0 || plen > 65535) return -1;
    uint8_t b[ULVAR_ENTRY_HEADER_LEN];
    entry_header_encode(h, uint16_t(plen), b);
    if (std::fwrite(b, 1, sizeof b, f) != sizeof b) return -1;
    if (std::fwrite(h->path, 1, plen, f) != plen) return -1;
    return 0;
}

void entry_header_free(entry_header* h) {
    std::free(h->path);
    std::memset(h, 0, sizeof *h);
}

namespace {

void decode_fields(const uint8_t* b, entry_header* e) {
    e->level = b[H_LEVEL];
    e->poly_id_lo = b[H_POLY_LO];
    e->flags = b[H_FLAGS];
    e->poly_id_hi = b[H_POLY_HI];
    e->raw_size = get64le(b + H_RAW_SIZE);
    e->stored_size = get64le(b + H_STORED_SIZE);
    e->blob_size = get64le(b + H_BLOB_SIZE);
    std::memcpy(e->sha256, b + H_SHA256, 32);
    e->mode = get32le(b + H_MODE);
    e->mtime = int64_t(get64le(b + H_MTIME));
    e->crc16 = get16le(b + H_CRC16);
}

unsigned header_poly_id(const uint8_t* b) { return unsigned(b[H_POLY_HI]) * 256u + b[H_POLY_LO]; }

// What every reader has always refused in a header whose CRC matches.
bool header_fields_usable(const uint8_t* b) {
    if (b[H_LEVEL] > 9) return false;
    return !(b[H_FLAGS] & ENTRY_FLAG_ECC) || bch_poly_by_id(header_poly_id(b));
}

// What the writer produces, and so what a corrected or scanned-for header
// must look like: the sizes agree with each other and the flags, the code
// id is 0 without error correction, the mode has no file-type bits.
bool header_fields_plausible(const uint8_t* b) {
    const uint8_t level = b[H_LEVEL], flags = b[H_FLAGS];
    const uint64_t raw = get64le(b + H_RAW_SIZE), stored = get64le(b + H_STORED_SIZE),
                   blob = get64le(b + H_BLOB_SIZE);
    if (level > 9 || get32le(b + H_MODE) > 07777) return false;
    const unsigned id = header_poly_id(b);
    if (flags == ENTRY_FLAG_DIR)
        return id == 0 && raw == 0 && stored == 0 && blob == 0 && get16le(b + H_CRC16) == 0xFFFF;
    if (flags == ENTRY_FLAG_ECC) {
        const bch_poly* poly = bch_poly_by_id(id);
        if (!poly || stored != bch_encoded_len(blob, poly)) return false;
    } else if (flags != 0 || id != 0 || stored != blob) {
        return false;
    }
    return level != 0 || raw == blob;
}

}  // namespace

const arc_format arc_format_ulvr = {
    "ULVR", ULVAR_FORMAT_VERSION, 4, ULVAR_ENTRY_HEADER_LEN, H_CRC32,
    header_fields_usable, header_fields_plausible, report_refused_header,
};

void entry_header_decode(const uint8_t* bytes, const char* path, entry_header* h) {
    std::memset(h, 0, sizeof *h);
    decode_fields(bytes, h);
    h->path = xstrdup(path);
}

int read_entry_header(FILE* f, entry_header* h) {
    std::memset(h, 0, sizeof *h);
    uint8_t b[ULVAR_ENTRY_HEADER_LEN];
    if (std::fread(b, 1, 2, f) != 2) return -1;
    uint16_t plen = get16le(b + H_PATH_LEN);
    if (plen == 0) return ULVAR_HEADER_END;
    if (std::fread(b + 2, 1, sizeof b - 2, f) != sizeof b - 2) return -1;
    if (crc32_of(b, H_CRC32) != get32le(b + H_CRC32)) return -1;
    if (!header_fields_usable(b)) return -1;

    entry_header e{};
    decode_fields(b, &e);

    // The path length is a 16-bit field, so this allocation is bounded by
    // 64 KiB whatever the file claims.
    char* path = static_cast<char*>(xmalloc(size_t(plen) + 1));
    if (std::fread(path, 1, plen, f) != plen) {
        std::free(path);
        return -1;
    }
    path[plen] = '\0';
    if (!entry_path_acceptable(path, plen)) {
        std::free(path);
        return -1;
    }
    e.path = path;
    *h = e;
    return 0;
}

namespace {

// The message for a global header that read_global_header_full refused
// (r = -1: short or wrong magic; r = -2: a version other than ours).
void report_refused_header(const char* path, int r, int version) {
    if (r == ULVAR_HEADER_OTHER_VERSION && version == 4)
        std::fprintf(stderr,
                     "%s: %s is an ULVR v4 archive, which predates the "
                     "CRC16 migration (v5); re-create it with ulvar -c -- "
                     "it cannot be read by this version\n",
                     ulvar_progname, path);
    else if (r == ULVAR_HEADER_OTHER_VERSION)
        std::fprintf(stderr,
                     "%s: %s is an ULVR archive of unsupported version %d "
                     "(this version reads v%d only)\n",
                     ulvar_progname, path, version, ULVAR_FORMAT_VERSION);
    else
        std::fprintf(stderr,
                     "%s: %s is not an ulvar archive (bad magic/version)\n",
                     ulvar_progname, path);
}

}  // namespace

bool archive_is_stdio(const char* path) { return path && std::strcmp(path, "-") == 0; }

int archive_skip(FILE* f, uint64_t n) {
    if (n == 0) return 0;
    if (n <= uint64_t(INT64_MAX) && fseeko(f, off_t(n), SEEK_CUR) == 0) return 0;
    if (errno != ESPIPE) return -1;
    // A pipe: read the bytes and drop them.
    char sink[65536];
    while (n > 0) {
        size_t want = n < sizeof sink ? size_t(n) : sizeof sink;
        size_t got = std::fread(sink, 1, want, f);
        if (got == 0) return -1;
        n -= got;
    }
    return 0;
}

int open_archive(const char* path, FILE** file, uint32_t* entry_count,
                 uint64_t* file_size) {
    FILE* f = nullptr;
    if (archive_is_stdio(path)) {
        int fd = dup(STDIN_FILENO);
        f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
        if (!f && fd >= 0) close(fd);
    } else {
        f = std::fopen(path, "rb");
    }
    if (!f) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", ulvar_progname, path,
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    // A reader waits for a run that is changing the archive, and sizes it
    // only then.
    if (archive_lock_shared(fileno(f), path) != 0) {
        std::fprintf(stderr, "%s: cannot lock %s: %s\n", ulvar_progname, path, std::strerror(errno));
        std::fclose(f);
        return ULVAR_EXIT_IO;
    }
    // An append killed half way: put the archive back first, or say why not.
    if (std::string note; append_journal_settle_shared(fileno(f), path, &note), !note.empty())
        std::fprintf(stderr, "%s: %s\n", ulvar_progname, note.c_str());
    int64_t size = stream_size(f);
    if (size < 0) {
        std::fclose(f);
        return ULVAR_EXIT_IO;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device that can seek tells its size by seeking to its end; a
        // pipe cannot, and is read forward without knowing it.
        off_t end = lseek(fileno(f), 0, SEEK_END);
        if (end >= 0 && lseek(fileno(f), 0, SEEK_SET) == 0)
            size = int64_t(end);
        else
            size = -1;
    }
    int version = 0;
    uint32_t count = 0;
    int r = read_global_header_full(f, &version, &count);
    if (r != 0 && size >= 0 && arc_header_repairable(fileno(f), &arc_format_ulvr) &&
        fseeko(f, off_t(ULVAR_GLOBAL_HEADER_LEN), SEEK_SET) == 0) {
        // A few flipped bits in the magic or version, and the entries after
        // them read as this format: the walk goes on, and counts it as damage.
        arc_report_header_repaired(path, &arc_format_ulvr);
        r = 0;
        uint8_t g[ULVAR_GLOBAL_HEADER_LEN];
        if (pread(fileno(f), g, sizeof g, 0) == ssize_t(sizeof g)) count = get32le(g + 6);
    }
    if (r != 0) {
        report_refused_header(path, r, version);
        std::fclose(f);
        return ULVAR_EXIT_CORRUPT;
    }
    *file = f;
    if (entry_count) *entry_count = count;
    if (file_size) *file_size = size >= 0 ? uint64_t(size) : ULVAR_SIZE_UNKNOWN;
    return 0;
}

bool unfinished_append_at(int fd, uint64_t end_marker, uint64_t file_size) {
    const uint64_t from = end_marker + 2;
    if (from >= file_size) return false;
    const uint64_t avail = file_size - from;
    // The first header without its path length, then at most the longest path.
    constexpr uint64_t rest = ULVAR_ENTRY_HEADER_LEN - 2;
    if (avail < rest + 1) return false;
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(avail, rest + 65535)));
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = pread(fd, buf.data() + got, buf.size() - got, off_t(from + got));
        if (n <= 0) return false;
        got += size_t(n);
    }
    uint8_t hdr[ULVAR_ENTRY_HEADER_LEN];
    std::memcpy(hdr + 2, buf.data(), rest);
    const uint32_t want = get32le(hdr + 76);
    for (uint64_t len = 1; len <= buf.size() - rest && len <= 65535; ++len) {
        put16le(hdr, uint16_t(len));
        if (crc32_of(hdr, 76) != want) continue;
        // The CRC agrees; the full header reader decides on the rest.
        std::vector<uint8_t> whole(hdr, hdr + sizeof hdr);
        whole.insert(whole.end(), buf.begin() + rest, buf.begin() + long(rest + len));
        FILE* m = fmemopen(whole.data(), whole.size(), "rb");
        if (!m) return false;
        entry_header h;
        const int r = read_entry_header(m, &h);
        std::fclose(m);
        if (r != 0) continue;
        entry_header_free(&h);
        return true;
    }
    return false;
}

namespace {

// Whether the bytes after the end marker at offset are a trailer (whole or
// damaged) rather than stray bytes.
bool trailer_follows(int fd, uint64_t end_marker, uint64_t size) {
    if (trailer_begins_at(fd, end_marker + 2, size)) return true;
    trailer_info info;
    std::string problem;
    const trailer_state st = trailer_locate(fd, size, end_marker, &info, &problem);
    return (st == TRAILER_FOUND || st == TRAILER_PARTIAL) && info.start == end_marker + 2;
}

}  // namespace

void scan_list_free(scan_list* list) {
    for (size_t i = 0; i < list->count; ++i) std::free(list->items[i].path);
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

int scan_archive(const char* path, int* version, uint32_t* entry_count,
                 uint64_t* end_offset, scan_list* list,
                 uint64_t* end_marker_offset) {
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
    file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", ulvar_progname, path,
                     std::strerror(errno));
        return -1;
    }
    int64_t ssize = stream_size(f.get());
    if (ssize < 0) return -1;
    const uint64_t size = uint64_t(ssize);

    int ver = 0;
    uint32_t count = 0;
    int r = read_global_header_full(f.get(), &ver, &count);
    if (r != -1 && version) *version = ver;
    if (r != 0) {
        report_refused_header(path, r, ver);
        return -1;
    }

    // The list grows only with entries actually read (each at least 81
    // bytes of file), never with the header's entry count, so a lying
    // count cannot make the scan allocate.
    scan_list l{nullptr, 0, 0};
    auto fail = [&] {
        scan_list_free(&l);
        return -1;
    };
    uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
    for (;;) {
        const uint64_t offset = pos;
        entry_header h;
        r = read_entry_header(f.get(), &h);
        if (r < 0) {
            std::fprintf(stderr,
                         "%s: %s is truncated or has a corrupt entry header\n",
                         ulvar_progname, path);
            return fail();
        }
        if (r == 1) {
            if ((offset + 2 != size || size < 2) && !trailer_follows(fileno(f.get()), offset, size)) {
                // Only with as many entries as the header counts: a header
                // whose path length was damaged to 0 looks the same, but its
                // archive counts the entries after it too.
                if (l.count != count || !unfinished_append_at(fileno(f.get()), offset, size)) {
                    std::fprintf(stderr,
                                 "%s: %s has trailing bytes after the end marker\n",
                                 ulvar_progname, path);
                    return fail();
                }
                std::fprintf(stderr,
                             "%s: %s: ignoring %llu bytes after the end marker, left by an "
                             "interrupted append\n",
                             ulvar_progname, path, (unsigned long long)(size - offset - 2));
            }
            // Entries lost without a trace in their headers (an end marker
            // written too early, a count that was never updated) show here.
            if (l.count != count) {
                std::fprintf(stderr, "%s: %s: %zu entries found, the archive header counts %u\n",
                             ulvar_progname, path, l.count, unsigned(count));
                return fail();
            }
            if (entry_count) *entry_count = count;
            if (end_offset) *end_offset = size;
            if (end_marker_offset) *end_marker_offset = offset;
            *list = l;
            return 0;
        }
        const uint64_t plen = std::strlen(h.path);
        const uint64_t head = ULVAR_ENTRY_HEADER_LEN + plen;
        // Past the end of the file the next header read fails with the
        // truncated-or-corrupt message; a skip beyond what a file offset
        // can represent fails here.
        if (h.stored_size > uint64_t(INT64_MAX) - offset - head) {
            entry_header_free(&h);
            std::fprintf(stderr, "%s: %s is truncated\n", ulvar_progname, path);
            return fail();
        }
        if (l.count == l.capacity) {
            size_t cap = l.capacity ? l.capacity * 2 : 64;
            l.items = static_cast<scan_entry*>(
                xrealloc(l.items, cap * sizeof(scan_entry)));
            l.capacity = cap;
        }
        scan_entry& e = l.items[l.count++];
        e.path = h.path;
        e.offset = offset;
        e.size = head + h.stored_size;
        e.is_dir = (h.flags & ENTRY_FLAG_DIR) ? 1 : 0;
        pos = offset + e.size;
        if (pos > size) {
            std::fprintf(stderr,
                         "%s: %s is truncated or has a corrupt entry header\n",
                         ulvar_progname, path);
            return fail();
        }
        if (fseeko(f.get(), off_t(pos), SEEK_SET) != 0) {
            std::fprintf(stderr, "%s: %s is truncated\n", ulvar_progname, path);
            return fail();
        }
    }
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

char* parent_dir(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return xstrdup(".");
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
    char* tmpl = xstrdup(name.c_str());
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot create temp file %s: %s\n",
                     ulvar_progname, name.c_str(), std::strerror(errno));
        std::free(tmpl);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w+b");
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
        const size_t chunk = size_t(std::min<uint64_t>(len, 1u << 30));
        const ssize_t w = offset >= 0 ? pwrite(fd, p, chunk, off_t(offset)) : write(fd, p, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        p += w;
        len -= uint64_t(w);
        if (offset >= 0) offset += w;
    }
    return 0;
}

int copy_bytes(FILE* from, FILE* to, uint64_t n) {
    std::vector<uint8_t> chunk(n ? 65536 : 0);
    while (n > 0) {
        size_t want = n < 65536 ? size_t(n) : 65536;
        size_t got = std::fread(chunk.data(), 1, want, from);
        if (got == 0) return -1;
        size_t put = std::fwrite(chunk.data(), 1, got, to);
        if (put < got) return -1;
        n -= put;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Entry codec

const int lz_dict_size[10] = {65535,   1048576,  1572864,  2097152,  3145728,
                              4194304, 8388608, 16777216, 25165824, 33554432};
const int lz_match_len[10] = {16, 16, 20, 24, 32, 32, 32, 32, 32, 32};

namespace {

constexpr int LZ_CHUNK = 65536;

struct lz_encoder_closer {
    void operator()(LZ_Encoder* e) const { LZ_compress_close(e); }
};
struct lz_decoder_closer {
    void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};

// Owns a buf until it is handed over.
struct buf_owner {
    buf b;
    buf_owner() { buf_init(&b); }
    ~buf_owner() { buf_free(&b); }
    buf_owner(const buf_owner&) = delete;
    buf_owner& operator=(const buf_owner&) = delete;
    void hand_over(uint8_t** out, uint64_t* out_len) {
        // An empty result still gets a block of its own, so that callers
        // can tell it from a failure and free it like any other.
        *out = b.data ? b.data : static_cast<uint8_t*>(xmalloc(1));
        *out_len = b.len;
        buf_init(&b);
    }
};


bool sha_equal(const uint8_t* data, uint64_t len, const uint8_t* sha256) {
    uint8_t d[32];
    ulvar_sha256(data, len, d);
    return std::memcmp(d, sha256, 32) == 0;
}

}  // namespace

namespace {

// Opening an lzlib encoder is costly: at -6 it maps and zeroes about 72 MiB
// of hash table and positions, some 13 ms per entry, more than compressing
// a small file takes.  Restarting a finished one for a new member costs
// next to nothing and gives the same bytes (each member starts from an
// empty dictionary), so each thread keeps the encoder of the level it used
// last.  Only one level is kept, so a thread never holds more than one
// encoder's memory.
struct lz_encoder_slot {
    std::unique_ptr<LZ_Encoder, lz_encoder_closer> enc;
    int level = 0;
    bool used = false;  // has finished a member: restart before reuse
};
thread_local lz_encoder_slot lz_encoder_cache;

// The encoder for a new member at level, or null.  The caller gives it back
// with lz_encoder_done(ok): a failed member leaves the encoder in no known
// state, so it is closed rather than restarted.
LZ_Encoder* lz_encoder_take(int level) {
    lz_encoder_slot& s = lz_encoder_cache;
    if (s.enc && s.level == level) {
        if (!s.used) return s.enc.get();
        if (LZ_compress_restart_member(s.enc.get(), UINT64_MAX) == 0 &&
            LZ_compress_errno(s.enc.get()) == LZ_ok) {
            s.used = false;
            return s.enc.get();
        }
    }
    s.enc.reset();
    s.enc.reset(LZ_compress_open(lz_dict_size[level], lz_match_len[level], UINT64_MAX));
    s.level = level;
    s.used = false;
    if (!s.enc || LZ_compress_errno(s.enc.get()) != LZ_ok) {
        s.enc.reset();
        return nullptr;
    }
    return s.enc.get();
}

void lz_encoder_done(bool ok) {
    if (ok)
        lz_encoder_cache.used = true;
    else
        lz_encoder_cache.enc.reset();
}

// One decoder per thread, reset between streams.
thread_local std::unique_ptr<LZ_Decoder, lz_decoder_closer> lz_decoder_cache;

LZ_Decoder* lz_decoder_take() {
    auto& d = lz_decoder_cache;
    if (d && LZ_decompress_reset(d.get()) == 0 && LZ_decompress_errno(d.get()) == LZ_ok)
        return d.get();
    d.reset(LZ_decompress_open());
    if (!d || LZ_decompress_errno(d.get()) != LZ_ok) {
        d.reset();
        return nullptr;
    }
    return d.get();
}

// Where the decoder's output goes: room() gives the space for the next
// read (null or 0 bytes to stop with a failure), took(n) is told how much of
// it was filled (false stops with a failure).
struct lz_output {
    virtual ~lz_output() = default;
    virtual uint8_t* room(int* n) = 0;
    virtual bool took(int n) = 0;
};

// The thread's decoder fed one lzip stream in pieces: feed() as often as
// needed, then finish().  Every output the decoder has is passed to out on
// the way.  Corrupt or truncated input makes a call fail (or finish find
// the stream unfinished); after a failure the feeder refuses further calls.
class lz_feeder {
  public:
    explicit lz_feeder(lz_output& out) : out_(out), dec_(lz_decoder_take()) {}
    bool usable() const { return dec_ != nullptr; }
    int feed(const uint8_t* data, uint64_t len) {
        if (!dec_ || (!data && len)) return fail();
        uint64_t pos = 0;
        while (pos < len) {
            int ws = LZ_decompress_write_size(dec_);
            if (ws <= 0) {
                int n = 0;
                uint8_t* p = out_.room(&n);
                if (!p || n <= 0) return fail();
                int rd = LZ_decompress_read(dec_, p, n);
                if (rd <= 0 || !out_.took(rd)) return fail();
                continue;
            }
            uint64_t left = len - pos;
            int n = left < uint64_t(ws) ? int(left) : ws;
            int wr = LZ_decompress_write(dec_, data + pos, n);
            if (wr < 0) return fail();
            pos += uint64_t(wr);
            if (drain() != 0) return fail();
        }
        return 0;
    }
    int finish() {
        if (!dec_) return -1;
        if (LZ_decompress_finish(dec_) < 0 || drain() != 0) return fail();
        // All input given and nothing more to read, yet not finished: truncated.
        if (LZ_decompress_finished(dec_) != 1 || LZ_decompress_errno(dec_) != LZ_ok) return fail();
        return 0;
    }

  private:
    int fail() {
        dec_ = nullptr;
        return -1;
    }
    // Reads until the decoder has nothing more for now; -1 on failure.
    int drain() {
        for (;;) {
            int n = 0;
            uint8_t* p = out_.room(&n);
            if (!p || n <= 0) return -1;
            int rd = LZ_decompress_read(dec_, p, n);
            if (rd < 0) return -1;
            if (rd == 0) return 0;
            if (!out_.took(rd)) return -1;
        }
    }
    lz_output& out_;
    LZ_Decoder* dec_;
};

// Runs one complete lzip stream through the thread's decoder into out.
int lz_decode_stream(const uint8_t* data, uint64_t len, lz_output& out) {
    if (!data && len) return -1;
    lz_feeder feeder(out);
    if (!feeder.usable() || feeder.feed(data, len) != 0) return -1;
    return feeder.finish();
}

// Output into one growing block.  It starts at the expected size when that
// is plausible for the input, so an honest header gives one allocation and
// no copies; a lying one cannot make it reserve more than a bounded
// multiple of the input, and growth past max_out is refused.
struct lz_to_memory final : lz_output {
    uint8_t* data = nullptr;
    uint64_t len = 0, cap = 0, max_out;
    uint8_t probe[16];
    lz_to_memory(uint64_t expected, uint64_t in_len, uint64_t max_out_) : max_out(max_out_) {
        const uint64_t plausible = in_len > (UINT64_MAX >> 6) ? UINT64_MAX : in_len * 64 + 65536;
        cap = std::min({expected, plausible, max_out});
        if (cap < 4096) cap = std::min<uint64_t>(4096, max_out);
        if (cap == 0) cap = 1;
        data = static_cast<uint8_t*>(xmalloc(size_t(cap)));
    }
    ~lz_to_memory() override { std::free(data); }
    uint8_t* room(int* n) override {
        if (len == cap) {
            if (cap >= max_out) {
                // At the limit: any further byte is one too many.
                *n = int(sizeof probe);
                return probe;
            }
            uint64_t next = cap > max_out / 2 ? max_out : cap * 2;
            data = static_cast<uint8_t*>(xrealloc(data, size_t(next)));
            cap = next;
        }
        uint64_t free_bytes = cap - len;
        *n = free_bytes > uint64_t(INT_MAX) ? INT_MAX : int(free_bytes);
        return data + len;
    }
    bool took(int n) override {
        if (len == cap) return false;  // wrote into the probe
        len += uint64_t(n);
        return true;
    }
};

// The piece the streaming decoder fills, one per thread and kept: a new
// one per stream would be allocated and cleared for every small entry.
thread_local std::unique_ptr<uint8_t[]> lz_piece;
constexpr int LZ_PIECE = 1 << 16;

// Output hashed and passed on in pieces; nothing is kept.
struct lz_to_sink final : lz_output {
    ulvar_sha256_ctx sha;
    uint64_t len = 0;
    uint64_t max_out;
    raw_sink sink;
    void* ctx;
    uint8_t* piece;
    lz_to_sink(uint64_t max_out_, raw_sink s, void* c) : max_out(max_out_), sink(s), ctx(c) {
        if (!lz_piece) lz_piece.reset(new uint8_t[LZ_PIECE]);
        piece = lz_piece.get();
        ulvar_sha256_init(&sha);
    }
    uint8_t* room(int* n) override {
        *n = LZ_PIECE;
        return piece;
    }
    bool took(int n) override {
        if (uint64_t(n) > max_out - len) return false;
        ulvar_sha256_update(&sha, piece, size_t(n));
        len += uint64_t(n);
        return !sink || sink(ctx, piece, size_t(n));
    }
};

}  // namespace

lz_member_writer::lz_member_writer(int level) {
    buf_init(&out_);
    if (level >= 1 && level <= 9) enc_ = lz_encoder_take(level);
}

lz_member_writer::~lz_member_writer() {
    buf_free(&out_);
    // A member left unfinished leaves the encoder in no known state.
    if (enc_) lz_encoder_done(false);
}

// Room for at least at_least more output bytes; the free space, capped to
// what one lzlib call takes.  The buffer starts at what the compressed form
// of most data needs and doubles.
int lz_member_writer::room(uint64_t at_least) {
    if (out_.cap - out_.len < at_least) {
        uint64_t cap = out_.cap ? out_.cap : 4096;
        while (cap - out_.len < at_least) cap *= 2;
        out_.data = static_cast<uint8_t*>(xrealloc(out_.data, size_t(cap)));
        out_.cap = cap;
    }
    uint64_t f = out_.cap - out_.len;
    return f > uint64_t(INT_MAX) ? INT_MAX : int(f);
}

// Takes what the encoder has ready, straight into the buffer; the bytes
// read, or -1.
int lz_member_writer::drain() {
    int n = room(LZ_CHUNK);
    int rd = LZ_compress_read(enc_, out_.data + out_.len, n);
    if (rd > 0) out_.len += uint64_t(rd);
    return rd;
}

int lz_member_writer::fail() {
    lz_encoder_done(false);
    enc_ = nullptr;
    return -1;
}

int lz_member_writer::feed(const uint8_t* raw, uint64_t raw_len) {
    if (!enc_ || (!raw && raw_len)) return -1;
    uint64_t pos = 0;
    while (pos < raw_len) {
        int ws = LZ_compress_write_size(enc_);
        if (ws <= 0) {
            if (drain() <= 0) return fail();
            continue;
        }
        uint64_t left = raw_len - pos;
        int n = left < uint64_t(ws) ? int(left) : ws;
        int wr = LZ_compress_write(enc_, raw + pos, n);
        if (wr < 0) return fail();
        pos += uint64_t(wr);
        for (;;) {
            int rd = drain();
            if (rd < 0) return fail();
            if (rd == 0) break;
        }
    }
    return 0;
}

int lz_member_writer::finish(uint8_t** out, uint64_t* out_len) {
    if (!enc_ || LZ_compress_finish(enc_) < 0) return enc_ ? fail() : -1;
    for (;;) {
        int rd = drain();
        if (rd < 0) return fail();
        if (LZ_compress_finished(enc_) == 1) break;
        if (rd == 0) return fail();
    }
    lz_encoder_done(true);
    enc_ = nullptr;
    // An empty result still gets a block of its own, so that callers can
    // tell it from a failure and free it like any other.
    *out = out_.data ? out_.data : static_cast<uint8_t*>(xmalloc(1));
    *out_len = out_.len;
    buf_init(&out_);
    return 0;
}

int lz_compress_mem(const uint8_t* raw, uint64_t raw_len, int level,
                    uint8_t** out, uint64_t* out_len) {
    if (level < 1 || level > 9 || (!raw && raw_len)) return -1;
    lz_member_writer w(level);
    if (w.feed(raw, raw_len) != 0) return -1;
    return w.finish(out, out_len);
}

int lz_decompress_mem(const uint8_t* data, uint64_t len, uint8_t** out,
                      uint64_t* out_len, uint64_t max_out, uint64_t expected) {
    if (!data && len) return -1;
    lz_to_memory mem(expected, len, max_out);
    if (lz_decode_stream(data, len, mem) != 0) return -1;
    // Give back what a generous first guess left unused.
    if (mem.cap - mem.len > 65536 && mem.cap / 8 > mem.len / 7) {
        mem.data = static_cast<uint8_t*>(xrealloc(mem.data, size_t(mem.len ? mem.len : 1)));
        mem.cap = mem.len ? mem.len : 1;
    }
    *out = mem.data;
    *out_len = mem.len;
    mem.data = nullptr;
    return 0;
}

int lz_decompress_stream(const uint8_t* data, uint64_t len, raw_sink sink, void* ctx,
                         uint8_t* sha256_out, uint64_t* out_len, uint64_t max_out) {
    lz_to_sink s(max_out, sink, ctx);
    if (lz_decode_stream(data, len, s) != 0) return -1;
    ulvar_sha256_final(&s.sha, sha256_out);
    *out_len = s.len;
    return 0;
}

int entry_pick_poly(uint64_t blob_len, const bch_request* req, const bch_poly** poly) {
    *poly = nullptr;
    if (req && req->pinned) {
        *poly = req->pinned;
    } else if (req && req->t >= 1 && req->block_max && blob_len > req->block_max) {
        const int col = bch_t_slot(req->t);
        if (col < 0) return -1;
        const bch_poly* best = nullptr;
        const bch_poly* smallest = nullptr;
        for (int m = 7; m <= 22; ++m) {
            const bch_poly* p = bch_poly_by_id(bch_poly_by_mt[m - 7][col]);
            if (!p) continue;
            if (!smallest) smallest = p;
            if (bch_max_data(p) <= req->block_max && (!best || bch_max_data(p) > bch_max_data(best)))
                best = p;
        }
        *poly = best ? best : smallest;
        if (!*poly) return -1;
    } else if (req && req->t >= 1) {
        const bch_poly* p = bch_poly_for_data(blob_len, req->t);
        if (!p) {
            // Too long for one codeword of any field: the largest field's
            // code of that capability splits it into several codewords.
            int col = bch_t_slot(req->t);
            if (col < 0) return -1;
            p = bch_poly_by_id(bch_poly_by_mt[22 - 7][col]);
            if (!p) return -1;
        }
        *poly = p;
    }
    return 0;
}

int entry_blob_prepare(const uint8_t* raw, uint64_t raw_len, int level,
                       const bch_request* req, uint8_t** blob,
                       uint64_t* blob_len, const bch_poly** poly,
                       int* level_used, uint8_t* sha256_out,
                       uint16_t* crc16_out) {
    if ((!raw && raw_len) || level < 0 || level > 9) return -1;
    *poly = nullptr;
    *level_used = level;
    ulvar_sha256(raw, raw_len, sha256_out);

    bytes_ptr b;
    uint64_t blen = 0;
    if (level != 0) {
        uint8_t* c = nullptr;
        uint64_t clen = 0;
        if (lz_compress_mem(raw, raw_len, level, &c, &clen) != 0) return -1;
        if (clen < raw_len) {
            b.reset(c);
            blen = clen;
        } else {
            std::free(c);
        }
    }
    if (!b) {
        b.reset(static_cast<uint8_t*>(xmalloc(size_t(raw_len))));
        if (raw_len) std::memcpy(b.get(), raw, size_t(raw_len));
        blen = raw_len;
        *level_used = 0;
    }

    const bch_poly* p = nullptr;
    if (entry_pick_poly(blen, req, &p) != 0) return -1;
    if (crc16_out) *crc16_out = crc16_of(b.get(), blen);
    *poly = p;
    *blob_len = blen;
    *blob = b.release();
    return 0;
}

int entry_encode(const uint8_t* raw, uint64_t raw_len, int level,
                 const bch_request* req, entry_encoded* out) {
    *out = entry_encoded{};
    uint8_t* bp = nullptr;
    uint64_t blen = 0;
    const bch_poly* p = nullptr;
    int level_used = 0;
    uint16_t crc16 = 0;
    uint8_t sha256[32];
    if (entry_blob_prepare(raw, raw_len, level, req, &bp, &blen, &p,
                           &level_used, sha256, &crc16) != 0)
        return -1;
    bytes_ptr b(bp);
    entry_encoded e;
    if (p) {
        uint64_t elen = bch_encoded_len(blen, p);
        if (elen == 0 || elen > SIZE_MAX) return -1;
        bytes_ptr enc(static_cast<uint8_t*>(xmalloc(size_t(elen))));
        if (bch_encode(b.get(), blen, p, enc.get()) != elen) return -1;
        e.stored = enc.release();
        e.stored_len = elen;
        e.poly_id = p->id;
        e.ecc = 1;
    } else {
        e.stored = b.release();
        e.stored_len = blen;
    }
    e.blob_len = blen;
    e.level_used = level_used;
    std::memcpy(e.sha256, sha256, 32);
    e.crc16 = crc16;
    *out = e;
    return 0;
}

uint8_t* blob_to_raw_checked(const uint8_t* blob, uint64_t blob_len,
                             int compressed, const uint8_t* sha256,
                             uint64_t* raw_len, uint64_t max_raw) {
    if ((!blob && blob_len) || !sha256) return nullptr;
    bytes_ptr r;
    uint64_t rlen = 0;
    if (compressed) {
        uint8_t* out = nullptr;
        if (lz_decompress_mem(blob, blob_len, &out, &rlen, max_raw, max_raw) != 0)
            return nullptr;
        r.reset(out);
    } else {
        if (blob_len > max_raw) return nullptr;
        r.reset(static_cast<uint8_t*>(xmalloc(size_t(blob_len))));
        if (blob_len) std::memcpy(r.get(), blob, size_t(blob_len));
        rlen = blob_len;
    }
    if (!sha_equal(r.get(), rlen, sha256)) return nullptr;
    if (raw_len) *raw_len = rlen;
    return r.release();
}

namespace {
thread_local std::string* entry_message_sink = nullptr;
}  // namespace

void entry_messages_to(std::string* sink) { entry_message_sink = sink; }

void crc_fail_report(uint16_t stored_crc16, uint16_t computed_crc16) {
    char text[256];
    if (stored_crc16 != 0)
        std::snprintf(text, sizeof text,
                      "%s: entry CRC16 mismatch (stored %04x, computed %04x): "
                      "data corrupt\n",
                      ulvar_progname, unsigned(stored_crc16),
                      unsigned(computed_crc16));
    else
        std::snprintf(text, sizeof text,
                      "%s: entry CRC16 is 0000 but the decoded blob computes to "
                      "%04x: this archive predates the CRC16 migration, or the "
                      "data is corrupt; re-create it\n",
                      ulvar_progname, unsigned(computed_crc16));
    if (entry_message_sink)
        *entry_message_sink += text;
    else
        std::fputs(text, stderr);
}

namespace {

// The decoding steps that keeping and merely verifying the data share: the
// length checks, the standard BCH decode, the candidate fallback and the
// CRC-16 messages.  accept(blob) judges one blob whose CRC-16 matched (the
// decompression and SHA-256 step) and returns whether it passed.
template <class Accept>
int entry_decode_with(const uint8_t* stored, uint64_t stored_len, int ecc,
                      uint16_t poly_id, uint64_t blob_len, int* corrected_bits,
                      uint16_t crc16, Accept&& accept) {
    if (corrected_bits) *corrected_bits = 0;
    if (!stored && stored_len) return -1;

    if (!ecc) {
        if (stored_len != blob_len) return -1;
        uint16_t c = crc16_of(stored, stored_len);
        if (c != crc16) {
            crc_fail_report(crc16, c);
            return -1;
        }
        return accept(stored) ? 0 : -1;
    }

    const bch_poly* poly = bch_poly_by_id(poly_id);
    if (!poly) return -1;
    // Encoding only adds bytes, so a blob longer than its stored form is a
    // lie; refusing it first keeps the decode buffer below bounded by what
    // the caller actually read.
    if (blob_len > stored_len) return -1;
    if (bch_encoded_len(blob_len, poly) != stored_len) return -1;

    bool have_standard = false;
    uint16_t standard_crc = 0;
    {
        bytes_ptr out(static_cast<uint8_t*>(xmalloc(size_t(blob_len))));
        int32_t corr = 0;
        if (bch_decode(stored, stored_len, blob_len, poly, out.get(), &corr) ==
            0) {
            if (corrected_bits) *corrected_bits = corr;
            have_standard = true;
            standard_crc = crc16_of(out.get(), blob_len);
            if (standard_crc == crc16 && accept(out.get())) return 0;
        }
    }

    constexpr int CANDIDATES = 16;
    if (blob_len > SIZE_MAX / CANDIDATES) return -1;
    size_t area = size_t(blob_len) * CANDIDATES;
    // A failed allocation here only fails this entry: the fallback is an
    // extra, and the standard result has already been judged.
    bytes_ptr cands(static_cast<uint8_t*>(std::malloc(area ? area : 16)));
    if (!cands) return -1;
    int n = bch_decode_candidates(stored, stored_len, blob_len, poly,
                                  cands.get(), CANDIDATES);
    if (n <= 0) {
        if (have_standard && standard_crc != crc16)
            crc_fail_report(crc16, standard_crc);
        return -1;
    }
    if (n > CANDIDATES) n = CANDIDATES;
    uint16_t last_crc = crc16;
    for (int i = 0; i < n; ++i) {
        const uint8_t* c = cands.get() + size_t(i) * size_t(blob_len);
        last_crc = crc16_of(c, blob_len);
        if (last_crc != crc16) continue;
        if (accept(c)) return 0;
    }
    if (last_crc != crc16) crc_fail_report(crc16, last_crc);
    return -1;
}

}  // namespace

int entry_decode(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                 uint8_t** raw, uint64_t* raw_len, int* corrected_bits) {
    *raw = nullptr;
    *raw_len = 0;
    const uint8_t* sha256 = fields.sha256;
    if (!sha256) {
        if (corrected_bits) *corrected_bits = 0;
        return -1;
    }
    const int compressed = fields.level != 0;
    const uint64_t blob_len = fields.blob_len;
    return entry_decode_with(stored, stored_len, fields.ecc, fields.poly_id, blob_len,
                             corrected_bits, fields.crc16, [&](const uint8_t* blob) {
                                 uint64_t rl = 0;
                                 uint8_t* r = blob_to_raw_checked(blob, blob_len, compressed,
                                                                  sha256, &rl, fields.max_raw);
                                 if (!r) return false;
                                 *raw = r;
                                 *raw_len = rl;
                                 return true;
                             });
}

int entry_decode_to(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                    const entry_sink& sink, uint64_t* raw_len, int* corrected_bits) {
    *raw_len = 0;
    const uint8_t* sha256 = fields.sha256;
    if (!sha256) {
        if (corrected_bits) *corrected_bits = 0;
        return -1;
    }
    const uint64_t blob_len = fields.blob_len, max_raw = fields.max_raw;
    return entry_decode_with(stored, stored_len, fields.ecc, fields.poly_id, blob_len,
                             corrected_bits, fields.crc16, [&](const uint8_t* blob) {
                                 uint8_t d[32];
                                 uint64_t rl = blob_len;
                                 if (fields.level == 0 && blob_len > max_raw) return false;
                                 // A sink that keeps data drops what an
                                 // earlier, rejected candidate gave it.
                                 if (sink.restart && !sink.restart(sink.ctx)) return false;
                                 if (fields.level == 0) {
                                     ulvar_sha256(blob, blob_len, d);
                                     if (sink.write && blob_len && !sink.write(sink.ctx, blob, size_t(blob_len)))
                                         return false;
                                 } else if (lz_decompress_stream(blob, blob_len, sink.write, sink.ctx,
                                                                 d, &rl, max_raw) != 0) {
                                     return false;
                                 }
                                 if (std::memcmp(d, sha256, 32) != 0) return false;
                                 *raw_len = rl;
                                 return true;
                             });
}

int entry_verify(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                 uint64_t* raw_len, int* corrected_bits) {
    return entry_decode_to(stored, stored_len, fields, entry_sink{}, raw_len, corrected_bits);
}

namespace {

// Stored bytes read per step of a streamed entry: whole BCH blocks of about
// this much, so that the reads are large and the buffers stay small.
constexpr uint64_t STREAM_PIECE = 1u << 20;

// Decoded data hashed and passed to an entry_sink; nothing is kept.
struct stream_out final : lz_output {
    ulvar_sha256_ctx sha;
    uint64_t len = 0, max_out;
    const entry_sink& sink;
    uint8_t* piece;
    bool hash;
    stream_out(uint64_t max_out_, const entry_sink& s, bool hash_) : max_out(max_out_), sink(s), hash(hash_) {
        if (!lz_piece) lz_piece.reset(new uint8_t[LZ_PIECE]);
        piece = lz_piece.get();
        ulvar_sha256_init(&sha);
    }
    uint8_t* room(int* n) override {
        *n = LZ_PIECE;
        return piece;
    }
    bool took(int n) override { return put(piece, size_t(n)); }
    bool put(const uint8_t* p, size_t n) {
        if (uint64_t(n) > max_out - len) return false;
        if (hash) ulvar_sha256_update(&sha, p, n);
        len += uint64_t(n);
        return !sink.write || n == 0 || sink.write(sink.ctx, p, n);
    }
};

// Decompressed data hashed and passed to the sink on a thread of its own,
// while the decompressing thread fills the next pieces of a ring.  The
// pieces are as large as stream_out's, so the decoder is asked for the
// same reads and the sink gets the calls stream_out would make, in the same
// order, none after one it refused, and all of them before the object is
// gone.  The thread is woken a few pieces at a time: a wake-up for each
// 64 KiB would cost the decompressing thread a tenth of what it hands off.
class stream_out_apart final : public lz_output {
  public:
    stream_out_apart(uint64_t max_out, const entry_sink& sink) : max_out_(max_out), sink_(sink) {
        ulvar_sha256_init(&sha_);
    }
    ~stream_out_apart() override { drain(); }
    stream_out_apart(const stream_out_apart&) = delete;
    stream_out_apart& operator=(const stream_out_apart&) = delete;

    // Starts the thread; false when it cannot be started.
    bool start() {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    uint8_t* room(int* n) override {
        std::unique_lock<std::mutex> lock(mu_);
        // A piece is free once the one a ring before it was passed on.
        while (published_ >= done_ + RING) {
            room_waiting_ = true;
            room_cv_.wait(lock);
            room_waiting_ = false;
        }
        *n = LZ_PIECE;
        return ring_[published_ % RING].data.get();
    }
    bool took(int n) override {
        if (uint64_t(n) > max_out_ - len_ || refused_.load()) return false;
        len_ += uint64_t(n);
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ring_[published_ % RING].len = size_t(n);
            ++published_;
            wake = work_waiting_ && published_ - done_ >= WAKE_AFTER;
        }
        if (wake) work_cv_.notify_one();
        return true;
    }
    // Waits until every piece is passed on; false when the sink refused one.
    bool finish(uint8_t digest[32]) {
        drain();
        ulvar_sha256_final(&sha_, digest);
        return !refused_.load();
    }
    uint64_t len() const { return len_; }

  private:
    static constexpr uint64_t RING = 16, WAKE_AFTER = 4;
    struct piece {
        std::unique_ptr<uint8_t[]> data{new uint8_t[LZ_PIECE]};
        size_t len = 0;
    };
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            while (!closing_ && done_ == published_) {
                work_waiting_ = true;
                work_cv_.wait(lock);
                work_waiting_ = false;
            }
            if (done_ == published_) return;  // closing, and nothing left
            const piece& pc = ring_[done_ % RING];
            lock.unlock();
            ulvar_sha256_update(&sha_, pc.data.get(), pc.len);
            if (!refused_.load() && sink_.write && pc.len && !sink_.write(sink_.ctx, pc.data.get(), pc.len))
                refused_.store(true);
            lock.lock();
            ++done_;
            if (room_waiting_) room_cv_.notify_one();
        }
    }
    void drain() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
        }
        work_cv_.notify_one();
        worker_.join();
    }

    const uint64_t max_out_;
    const entry_sink& sink_;
    ulvar_sha256_ctx sha_;
    uint64_t len_ = 0;  // the decompressing thread's
    piece ring_[RING];
    std::mutex mu_;
    std::condition_variable work_cv_, room_cv_;
    uint64_t published_ = 0, done_ = 0;
    bool closing_ = false, work_waiting_ = false, room_waiting_ = false;
    std::atomic<bool> refused_{false};
    std::thread worker_;
};

// One step of a streamed entry as read and decoded.
struct stream_step {
    std::vector<uint8_t> in, blob;
    const uint8_t* data = nullptr;  // the step's data: in, or blob once decoded
    uint64_t dlen = 0;
    int status = 0;  // 0, or ENTRY_STREAM_SHORT / _RECHECK when it ends the entry
    int32_t corrected = 0;
    aio_ranges bad;  // unreadable ranges met reading it
};

// Entries of fewer steps are streamed on one thread: a thread or two per
// entry costs more than it saves on a few MiB.
constexpr uint64_t STREAM_AHEAD_MIN_STEPS = 8;
// Steps read ahead of the one being passed on.
constexpr size_t STREAM_AHEAD_SLOTS = 4;

// What stream_ahead returns when its threads cannot be started; nothing
// was taken then.
constexpr int STREAM_NOT_AHEAD = INT_MIN;

// Runs steps 0..steps-1 of an entry through read(j, step) on a thread of
// its own, up to STREAM_AHEAD_SLOTS ahead, and take(step) here, in order;
// with sha, the data of every step that read without failing is hashed
// into it on a third thread.  Returns the first nonzero take() (the steps
// after it are dropped, as if never read), else 0, or STREAM_NOT_AHEAD.
template <class Read, class Take>
int stream_ahead(uint64_t steps, Read& read, Take& take, ulvar_sha256_ctx* sha) {
    std::vector<stream_step> ring(STREAM_AHEAD_SLOTS);
    std::mutex mu;
    std::condition_variable cv;
    uint64_t read_done = 0, taken = 0, hashed = 0;
    bool stop = false;
    // The slot of step j is free once step j - slots is taken and hashed.
    auto free_upto = [&] { return std::min(taken, sha ? hashed : taken) + ring.size(); };
    auto reader = [&] {
        for (uint64_t j = 0; j < steps; j++) {
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return stop || j < free_upto(); });
                if (stop) return;
            }
            stream_step& st = ring[j % ring.size()];
            read(j, st);
            const bool failed = st.status != 0;
            {
                std::lock_guard<std::mutex> lock(mu);
                read_done = j + 1;
            }
            cv.notify_all();
            if (failed) return;  // nothing after it is taken
        }
    };
    auto hasher = [&] {
        for (uint64_t j = 0; j < steps; j++) {
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return stop || j < read_done; });
                if (stop) return;
            }
            const stream_step& st = ring[j % ring.size()];
            if (st.status != 0) return;
            ulvar_sha256_update(sha, st.data, size_t(st.dlen));
            {
                std::lock_guard<std::mutex> lock(mu);
                hashed = j + 1;
            }
            cv.notify_all();
        }
    };
    std::thread reading, hashing;
    try {
        reading = std::thread(reader);
        if (sha) hashing = std::thread(hasher);
    } catch (const std::system_error&) {
        if (reading.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mu);
                stop = true;
            }
            cv.notify_all();
            reading.join();
        }
        return STREAM_NOT_AHEAD;
    }
    int r = 0;
    for (uint64_t j = 0; j < steps && r == 0; j++) {
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return j < read_done; });
        }
        r = take(ring[j % ring.size()]);
        {
            std::lock_guard<std::mutex> lock(mu);
            taken = j + 1;
            if (r != 0) stop = true;
        }
        cv.notify_all();
    }
    reading.join();
    if (hashing.joinable()) hashing.join();
    return r;
}

}  // namespace

int entry_stream_decode(int fd, uint64_t off, uint64_t stored_len, const entry_fields& fields,
                        const entry_sink& sink, uint64_t* raw_len, int* corrected_bits,
                        aio_ranges* bad) {
    *raw_len = 0;
    if (corrected_bits) *corrected_bits = 0;
    const uint64_t blob_len = fields.blob_len;
    // The refusals entry_decode makes before it looks at any byte.
    if (!fields.sha256) return -1;
    const bch_poly* poly = nullptr;
    uint64_t k = 0, P = 0;
    if (fields.ecc) {
        poly = bch_poly_by_id(fields.poly_id);
        if (!poly || blob_len > stored_len || bch_encoded_len(blob_len, poly) != stored_len) return -1;
        k = bch_max_data(poly);
        P = bch_block_stored_len(0, poly);
        if (k == 0) return -1;
    } else if (stored_len != blob_len) {
        return -1;
    }
    // Whole blocks per step (one block at least); without error correction
    // the step is the piece itself.
    const uint64_t blocks_per_step = poly ? std::max<uint64_t>(1, STREAM_PIECE / (k + P)) : 0;
    const uint64_t step_data = poly ? blocks_per_step * k : STREAM_PIECE;
    const uint64_t step_stored = poly ? blocks_per_step * (k + P) : STREAM_PIECE;
    const uint64_t steps = blob_len == 0 ? (poly ? 1 : 0) : (blob_len - 1) / step_data + 1;
    const size_t in_cap = size_t(std::min(step_stored, std::max<uint64_t>(stored_len, 1)));
    const size_t blob_cap = poly ? size_t(std::min(step_data, std::max<uint64_t>(blob_len, 1))) : 0;

    const bool compressed = fields.level != 0;
    if (!compressed && blob_len > fields.max_raw) return ENTRY_STREAM_RECHECK;
    // With more than one worker allowed, a long entry is read and its
    // blocks decoded a few steps ahead on a thread of its own, and its data
    // is hashed on another, while this thread checks and passes the data on
    // in order (decompressed data is passed on by the hashing thread): one
    // entry then uses three cores, where a GiB stored spent 0.5 s in
    // SHA-256, 0.3 s reading and decoding and, extracted, 0.7 s writing, one
    // after the other.  Every step is taken in the same order as by one
    // thread, so results, sink calls and unreadable ranges are the same.
    const bool ahead = steps >= STREAM_AHEAD_MIN_STEPS && ulvar_threads_resolve(ulvar_threads()) > 1;
    const bool hash_apart = ahead && !compressed;  // stored data, into out.sha
    stream_out out(compressed ? fields.max_raw : UINT64_MAX, sink, !hash_apart);
    std::optional<stream_out_apart> apart;
    if (ahead && compressed) {
        apart.emplace(fields.max_raw, sink);
        if (!apart->start()) apart.reset();
    }
    std::optional<lz_feeder> feeder;
    if (compressed) {
        feeder.emplace(apart ? static_cast<lz_output&>(*apart) : out);
        if (!feeder->usable()) return ENTRY_STREAM_RECHECK;
    }

    // Reads and decodes step j into st.
    auto read_step = [&](uint64_t j, stream_step& st) {
        st.dlen = std::min(step_data, blob_len - j * step_data);
        const uint64_t slen = poly ? (st.dlen == 0 ? P : st.dlen + ((st.dlen + k - 1) / k) * P) : st.dlen;
        st.bad.clear();
        st.corrected = 0;
        st.in.resize(in_cap);
        if (aio_pread(fd, off + j * step_stored, st.in.data(), slen, bad ? &st.bad : nullptr) != int64_t(slen)) {
            st.status = ENTRY_STREAM_SHORT;
            return;
        }
        st.data = st.in.data();
        st.status = 0;
        if (poly) {
            st.blob.resize(blob_cap);
            // A block beyond t: the candidates of the whole entry decide.
            if (bch_decode(st.in.data(), slen, st.dlen, poly, st.blob.data(), &st.corrected) != 0)
                st.status = ENTRY_STREAM_RECHECK;
            st.data = st.blob.data();
        }
    };
    uint16_t crc = 0xFFFF;
    int64_t corrected = 0;
    // Passes step st on, after those before it; 0 or how the entry ends.
    auto take_step = [&](const stream_step& st) {
        for (const auto& [o, l] : st.bad) aio_ranges_add(bad, o, l);
        if (st.status != 0) return st.status;
        corrected += st.corrected;
        crc = crc16_update(crc, st.data, st.dlen);
        const bool fed = compressed ? feeder->feed(st.data, st.dlen) == 0 : out.put(st.data, size_t(st.dlen));
        return fed ? 0 : ENTRY_STREAM_RECHECK;
    };

    int r = ahead ? stream_ahead(steps, read_step, take_step, hash_apart ? &out.sha : nullptr)
                  : STREAM_NOT_AHEAD;
    if (r == STREAM_NOT_AHEAD) {  // one step after the other, here
        out.hash = true;
        stream_step st;
        r = 0;
        for (uint64_t j = 0; j < steps && r == 0; j++) {
            read_step(j, st);
            r = take_step(st);
        }
    }
    if (r != 0) return r;
    if (compressed && feeder->finish() != 0) return ENTRY_STREAM_RECHECK;
    uint8_t d[32];
    if (apart) {
        if (!apart->finish(d)) return ENTRY_STREAM_RECHECK;
    } else {
        ulvar_sha256_final(&out.sha, d);
    }
    if (crc != fields.crc16 || std::memcmp(d, fields.sha256, 32) != 0) return ENTRY_STREAM_RECHECK;
    *raw_len = apart ? apart->len() : out.len;
    if (corrected_bits) *corrected_bits = int(std::min<int64_t>(corrected, INT32_MAX));
    return 0;
}

int entry_decode_from(int fd, uint64_t off, uint64_t stored_len, const entry_fields& fields,
                      const entry_sink& sink, uint64_t* raw_len, int* corrected_bits,
                      aio_ranges* bad) {
    const int r = entry_stream_decode(fd, off, stored_len, fields, sink, raw_len, corrected_bits, bad);
    if (r != ENTRY_STREAM_RECHECK) return r;
    // The second look needs the whole entry; the unreadable pieces were
    // reported on the first.
    bytes_ptr stored(static_cast<uint8_t*>(xmalloc(size_t(stored_len ? stored_len : 1))));
    if (aio_pread(fd, off, stored.get(), stored_len, nullptr) != int64_t(stored_len))
        return ENTRY_STREAM_SHORT;
    return entry_decode_to(stored.get(), stored_len, fields, sink, raw_len, corrected_bits);
}

// ---------------------------------------------------------------------------
// Selectors, date filters, formatting

int selector_matches(const char* selector, const char* path) {
    size_t l = std::strlen(selector);
    while (l > 0 && selector[l - 1] == '/') --l;
    if (l == 0) return 1;
    if (std::strncmp(path, selector, l) != 0) return 0;
    return (path[l] == '\0' || path[l] == '/') ? 1 : 0;
}

int path_matches_selectors(const char* path, const char* const* selectors,
                           int count) {
    if (count == 0) return 1;
    if (count < 0 || !selectors) return 0;
    for (int i = 0; i < count; ++i)
        if (selectors[i] && selector_matches(selectors[i], path)) return 1;
    return 0;
}

int date_filter_active(const date_filter* filter) {
    if (!filter) return 0;
    return (filter->start >= 0 || filter->end >= 0 || filter->year != 0) ? 1
                                                                          : 0;
}

int date_filter_matches(const date_filter* filter, int64_t mtime) {
    if (!filter) return 1;
    if (filter->start >= 0 && mtime < filter->start) return 0;
    if (filter->end >= 0 && mtime > filter->end) return 0;
    if (filter->year != 0) {
        time_t t = time_t(mtime);
        if (int64_t(t) != mtime) return 0;
        struct tm tm;
        if (!gmtime_r(&t, &tm)) return 0;
        return int64_t(tm.tm_year) + 1900 == int64_t(filter->year) ? 1 : 0;
    }
    return 1;
}

int parse_date(const char* text, int end_of_day, int64_t* seconds) {
    if (!text) return -1;
    size_t len = std::strlen(text);
    if (len != 10 && len != 19) return -1;
    auto digits = [&](std::initializer_list<int> at) {
        for (int i : at)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    if (text[4] != '-' || text[7] != '-' || !digits({0, 1, 2, 3, 5, 6, 8, 9}))
        return -1;
    if (len == 19 &&
        ((text[10] != 'T' && text[10] != ' ') || text[13] != ':' ||
         text[16] != ':' || !digits({11, 12, 14, 15, 17, 18})))
        return -1;
    auto num = [&](int at, int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
        return v;
    };
    int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    int hour = 0, minute = 0, second = 0;
    if (len == 19) {
        hour = num(11, 2);
        minute = num(14, 2);
        second = num(17, 2);
    }
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > 31 || hour > 23 || minute > 59 || second > 59)
        return -1;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    errno = 0;
    time_t t = timegm(&tm);
    if (t == time_t(-1) && errno != 0) return -1;
    // timegm normalises 30 February into March; converting back shows
    // whether the day exists.
    struct tm back;
    if (!gmtime_r(&t, &back)) return -1;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 ||
        back.tm_mday != day || back.tm_hour != hour || back.tm_min != minute ||
        back.tm_sec != second)
        return -1;
    int64_t s = int64_t(t);
    if (len == 10 && end_of_day) s += 86399;
    *seconds = s;
    return 0;
}

void fmt_mtime(int64_t mtime, char* out, size_t size) {
    if (!out || size == 0) return;
    time_t t = time_t(mtime);
    struct tm tm;
    if (int64_t(t) == mtime && gmtime_r(&t, &tm) &&
        std::strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &tm) > 0)
        return;
    std::snprintf(out, size, "-");
}

void fmt_perm(int is_dir, uint32_t mode, char* out) {
    static const char letters[] = "rwxrwxrwx";
    out[0] = is_dir ? 'd' : '-';
    for (int i = 0; i < 9; ++i)
        out[1 + i] = (mode & (0400u >> i)) ? letters[i] : '-';
    if (mode & 04000) out[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) out[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000) out[9] = (mode & 0001) ? 't' : 'T';
    out[10] = '\0';
}
