// SPDX-License-Identifier: BSD-2-Clause
// The headers encoded and decoded; see entry_header.h for the contracts and
// core/format.h for the layout.

#include "core/entry_header.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "bch/bch.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/format.h"

// ---------------------------------------------------------------------------
// Global header

int global_header_decode(std::span<const uint8_t> bytes, int* version, uint32_t* entry_count) {
    // The size is checked before anything else because the reads below use fixed offsets into
    // bytes.
    if (bytes.size() < ULVAR_GLOBAL_HEADER_LEN) return -1;
    const uint8_t* h = bytes.data();
    if (std::memcmp(h + ULVAR_GH_MAGIC, ULVAR_MAGIC, sizeof ULVAR_MAGIC) != 0) return -1;
    if (version) *version = h[ULVAR_GH_VERSION];
    // The version is handed out before this test so that a caller can tell which one it met. The
    // count waits until after it, since its place in the header is relied on just for the version
    // known here.
    if (h[ULVAR_GH_VERSION] != ULVAR_FORMAT_VERSION) return ULVAR_HEADER_OTHER_VERSION;
    if (entry_count) *entry_count = get32le(h + ULVAR_GH_COUNT);
    return 0;
}

int read_global_header_full(FILE* f, int* version, uint32_t* entry_count) {
    uint8_t h[ULVAR_GLOBAL_HEADER_LEN];
    // End of file and a read error both give -1, the same as a wrong magic. Bytes already taken
    // from f are not put back.
    if (std::fread(h, 1, sizeof h, f) != sizeof h) return -1;
    return global_header_decode(h, version, entry_count);
}

int read_global_header(FILE* f, uint32_t* entry_count) {
    int version = 0;
    return read_global_header_full(f, &version, entry_count);
}

void global_header_encode(uint32_t entry_count, int version, uint8_t* h) {
    // Clearing first gives the bytes that no later line sets their zeros, so the output does not
    // depend on what the caller's buffer held.
    std::memset(h, 0, ULVAR_GLOBAL_HEADER_LEN);
    std::memcpy(h + ULVAR_GH_MAGIC, ULVAR_MAGIC, sizeof ULVAR_MAGIC);
    h[ULVAR_GH_VERSION] = uint8_t(version);
    put32le(h + ULVAR_GH_COUNT, entry_count);
}

void write_global_header(FILE* f, uint32_t entry_count, int version) {
    uint8_t h[ULVAR_GLOBAL_HEADER_LEN];
    global_header_encode(entry_count, version, h);
    std::fwrite(h, 1, sizeof h, f);
}

// ---------------------------------------------------------------------------
// Entry header

// A stored path may not climb out of the extraction root: no leading '/'
// and no ".." component anywhere.
bool entry_path_acceptable(const char* p, size_t len) {
    // The length is tested first so that p[0] is not read for an empty path.
    if (len == 0 || p[0] == '/') return false;
    // A zero byte would cut the name used on disk short of the bytes
    // checked here ("..\0x" would be checked as one harmless component
    // and then used as "..").
    if (std::memchr(p, '\0', len) != nullptr) return false;
    size_t start = 0;
    // i runs up to len itself so that the last component, which no '/' follows, is checked too.
    // For "a/..", start becomes 2 at the slash and i - start is 2 at i = 4, so the path is
    // refused. In "a/..." the last component is 3 long and passes.
    for (size_t i = 0; i <= len; ++i) {
        if (i == len || p[i] == '/') {
            if (i - start == 2 && p[start] == '.' && p[start + 1] == '.')
                return false;
            start = i + 1;
        }
    }
    return true;
}

// The path length is a parameter and h->path is not read, so a record whose path is null can be
// encoded as well; header_matches in the index code does this.
void entry_header_encode(const entry_header* h, uint16_t plen, uint8_t* b) {
    put16le(b + ULVAR_EH_PATH_LEN, plen);
    b[ULVAR_EH_LEVEL] = h->level;
    // The id is split around the flag byte: 258 puts 2 here and 1 in the high byte, and
    // header_poly_id gets 1 * 256 + 2 back.
    b[ULVAR_EH_POLY_LO] = uint8_t(h->poly_id & 0xFF);
    b[ULVAR_EH_FLAGS] = h->flags;
    b[ULVAR_EH_POLY_HI] = uint8_t(h->poly_id >> 8);
    put64le(b + ULVAR_EH_RAW_SIZE, h->raw_size);
    put64le(b + ULVAR_EH_STORED_SIZE, h->stored_size);
    put64le(b + ULVAR_EH_BLOB_SIZE, h->blob_size);
    std::memcpy(b + ULVAR_EH_SHA256, h->sha256, 32);
    put32le(b + ULVAR_EH_MODE, h->mode);
    // The cast keeps the bit pattern of a time before the epoch: -1 is stored as eight 0xFF bytes,
    // and decode_fields casts it back to -1.
    put64le(b + ULVAR_EH_MTIME, uint64_t(h->mtime));
    put16le(b + ULVAR_EH_CRC16, h->crc16);
    // This must come last: the checksum runs over the bytes before its own field, the path length
    // among them. The path itself is not covered.
    put32le(b + ULVAR_EH_CRC32, crc32_of(b, ULVAR_EH_CRC32));
}

int write_entry_header(FILE* f, const entry_header* h) {
    // An empty path would be written as a path length of 0, which readers
    // take for the end marker: everything after it would be lost.
    size_t plen = h->path ? std::strlen(h->path) : 0;
    // The upper bound also makes the cast to 16 bits below lossless.
    if (plen == 0 || plen > ULVAR_PATH_MAX) return -1;
    uint8_t b[ULVAR_ENTRY_HEADER_LEN];
    entry_header_encode(h, uint16_t(plen), b);
    if (std::fwrite(b, 1, sizeof b, f) != sizeof b) return -1;
    if (std::fwrite(h->path, 1, plen, f) != plen) return -1;
    return 0;
}

void entry_header_free(entry_header* h) {
    std::free(h->path);
    // Clearing the record leaves path null, so a second call does no harm. The record must have
    // been filled or zeroed before the first call.
    std::memset(h, 0, sizeof *h);
}

namespace {

// The code id from its two bytes, high * 256 + low.
unsigned header_poly_id(const uint8_t* b) {
    return unsigned(b[ULVAR_EH_POLY_HI]) * 256u + b[ULVAR_EH_POLY_LO];
}

// Sets neither path nor anything from the path length, and checks nothing; callers clear the
// record first and vouch for the 80 bytes.
void decode_fields(const uint8_t* b, entry_header* e) {
    e->level = b[ULVAR_EH_LEVEL];
    e->flags = b[ULVAR_EH_FLAGS];
    e->poly_id = uint16_t(header_poly_id(b));
    e->raw_size = get64le(b + ULVAR_EH_RAW_SIZE);
    e->stored_size = get64le(b + ULVAR_EH_STORED_SIZE);
    e->blob_size = get64le(b + ULVAR_EH_BLOB_SIZE);
    std::memcpy(e->sha256, b + ULVAR_EH_SHA256, 32);
    e->mode = get32le(b + ULVAR_EH_MODE);
    e->mtime = int64_t(get64le(b + ULVAR_EH_MTIME));
    e->crc16 = get16le(b + ULVAR_EH_CRC16);
}

}  // namespace

bool entry_header_usable(const uint8_t* b) {
    if (b[ULVAR_EH_LEVEL] > ULVAR_LEVEL_MAX) return false;
    // The code id matters just when the ECC flag is set; without it any id passes here, while
    // entry_header_plausible asks for 0.
    return !(b[ULVAR_EH_FLAGS] & ENTRY_FLAG_ECC) || bch_poly_by_id(header_poly_id(b));
}

bool entry_header_plausible(const uint8_t* b) {
    const uint8_t level = b[ULVAR_EH_LEVEL], flags = b[ULVAR_EH_FLAGS];
    const uint64_t raw = get64le(b + ULVAR_EH_RAW_SIZE),
                   stored = get64le(b + ULVAR_EH_STORED_SIZE),
                   blob = get64le(b + ULVAR_EH_BLOB_SIZE);
    if (level > ULVAR_LEVEL_MAX || get32le(b + ULVAR_EH_MODE) > ULVAR_MODE_BITS) return false;
    const unsigned id = header_poly_id(b);
    // The flags are compared whole, not bit by bit, so a combination of flags matches neither this
    // case nor the next and is refused below.
    if (flags == ENTRY_FLAG_DIR)
        return id == 0 && raw == 0 && stored == 0 && blob == 0 &&
               get16le(b + ULVAR_EH_CRC16) == ULVAR_CRC16_EMPTY;
    if (flags == ENTRY_FLAG_ECC) {
        const bch_poly* poly = bch_poly_by_id(id);
        // The null test must stay first, as the encoded length is worked out from the code.
        if (!poly || stored != bch_encoded_len(blob, poly)) return false;
    } else if (flags != 0 || id != 0 || stored != blob) {
        return false;
    }
    // Level 0 means the blob is the raw data itself, so both sizes must be equal: raw 100 with
    // blob 90 is refused at level 0 but possible at level 1.
    return level != 0 || raw == blob;
}

void entry_header_decode(const uint8_t* bytes, const char* path, entry_header* h) {
    std::memset(h, 0, sizeof *h);
    decode_fields(bytes, h);
    h->path = xstrdup(path);
}

int entry_header_parse_fixed(std::span<const uint8_t> bytes, entry_header* h) {
    std::memset(h, 0, sizeof *h);
    if (bytes.size() < 2) return -1;
    const uint8_t* b = bytes.data();
    // This comes before the full length and the CRC because the end marker is just two bytes and
    // carries no checksum.
    if (get16le(b + ULVAR_EH_PATH_LEN) == 0) return ULVAR_HEADER_END;
    if (bytes.size() < ULVAR_ENTRY_HEADER_LEN) return -1;
    if (crc32_of(b, ULVAR_EH_CRC32) != get32le(b + ULVAR_EH_CRC32)) return -1;
    if (!entry_header_usable(b)) return -1;
    decode_fields(b, h);
    return 0;
}

namespace {

// The path of plen bytes at p as a string of its own, once it obeys the
// rules; null otherwise.  The path length is a 16-bit field, so this
// allocation is bounded by 64 KiB whatever the file claims.
char* accepted_path(const uint8_t* p, uint16_t plen) {
    char* path = static_cast<char*>(xmalloc(size_t(plen) + 1));
    std::memcpy(path, p, plen);
    path[plen] = '\0';
    if (!entry_path_acceptable(path, plen)) {
        std::free(path);
        return nullptr;
    }
    return path;
}

}  // namespace

int entry_header_parse(std::span<const uint8_t> bytes, entry_header* h, size_t* used) {
    entry_header e;
    const int r = entry_header_parse_fixed(bytes, &e);
    // h is cleared before any return, and the result is built in e, so a refused path does not
    // leave half a record in h.
    std::memset(h, 0, sizeof *h);
    if (r != 0) return r;
    const uint16_t plen = get16le(bytes.data() + ULVAR_EH_PATH_LEN);
    // The subtraction cannot wrap, since a result of 0 above means at least a full fixed header is
    // there. With 85 bytes and a path length of 6, 5 < 6 refuses the entry.
    if (bytes.size() - ULVAR_ENTRY_HEADER_LEN < plen) return -1;
    e.path = accepted_path(bytes.data() + ULVAR_ENTRY_HEADER_LEN, plen);
    if (!e.path) return -1;
    *h = e;
    if (used) *used = ULVAR_ENTRY_HEADER_LEN + plen;
    return 0;
}

int read_entry_header(FILE* f, entry_header* h) {
    std::memset(h, 0, sizeof *h);
    uint8_t b[ULVAR_ENTRY_HEADER_LEN];
    // Two bytes are read first because the end marker may be the last thing in the stream, where a
    // read of a whole header would fail.
    if (std::fread(b, 1, 2, f) != 2) return -1;
    const uint16_t plen = get16le(b + ULVAR_EH_PATH_LEN);
    if (plen == 0) return ULVAR_HEADER_END;
    if (std::fread(b + 2, 1, sizeof b - 2, f) != sizeof b - 2) return -1;
    entry_header e;
    if (entry_header_parse_fixed(b, &e) != 0) return -1;

    std::vector<uint8_t> path(plen);
    if (std::fread(path.data(), 1, plen, f) != plen) return -1;
    e.path = accepted_path(path.data(), plen);
    if (!e.path) return -1;
    *h = e;
    return 0;
}

// ---------------------------------------------------------------------------
// An append cut short

bool unfinished_append_at(int fd, uint64_t end_marker, uint64_t file_size) {
    const uint64_t from = end_marker + ULVAR_END_MARKER_LEN;
    // Tested before the subtraction, which would wrap for an end marker at the very end of the
    // file.
    if (from >= file_size) return false;
    const uint64_t avail = file_size - from;
    // The first header without its path length, then at most the longest path.
    constexpr uint64_t rest = ULVAR_ENTRY_HEADER_LEN - 2;
    if (avail < rest + 1) return false;
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(avail, rest + ULVAR_PATH_MAX)));
    size_t got = 0;
    while (got < buf.size()) {
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped; an
        // error or an early end of file counts as no unfinished append.
        ssize_t n = pread(fd, buf.data() + got, buf.size() - got, off_t(from + got));
        if (n <= 0) return false;
        got += size_t(n);
    }
    uint8_t hdr[ULVAR_ENTRY_HEADER_LEN];
    // The bytes go to their usual offsets, leaving the two of the path length to be filled in by
    // each try below.
    std::memcpy(hdr + 2, buf.data(), rest);
    const uint32_t want = get32le(hdr + ULVAR_EH_CRC32);
    // Each length the available bytes allow is tried: 100 bytes after the marker leave 100 - 78 =
    // 22 for a path, so 1 to 22. The test above ensures at least one try.
    for (uint64_t len = 1; len <= buf.size() - rest && len <= ULVAR_PATH_MAX; ++len) {
        put16le(hdr + ULVAR_EH_PATH_LEN, uint16_t(len));
        if (crc32_of(hdr, ULVAR_EH_CRC32) != want) continue;
        // The CRC agrees; the full header parser decides on the rest.
        std::vector<uint8_t> whole(hdr, hdr + sizeof hdr);
        whole.insert(whole.end(), buf.begin() + rest, buf.begin() + long(rest + len));
        entry_header h;
        if (entry_header_parse(whole, &h, nullptr) != 0) continue;
        // The parser gave h its own copy of the path, which is not needed for the answer.
        entry_header_free(&h);
        return true;
    }
    return false;
}
