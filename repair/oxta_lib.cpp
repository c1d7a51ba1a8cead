// SPDX-License-Identifier: BSD-2-Clause
// Legacy OXTA v1 archives: header codec, whole-archive scanner, and the
// three-layer entry codec (blob, BCH, Reed-Solomon).
//
// The reader treats every byte as hostile.  Header fields are trusted only
// after the header CRC-32 matches, and even then no length is used to size
// an allocation before it is known to fit the data actually present: the
// Reed-Solomon layer can only make data longer, so the inner length is
// bounded by the stored length that the caller already holds in memory.
#include "repair/oxta_lib.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bch/bch.h"
#include "core/base.h"
#include "core/archive_open.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/archive_reader.h"
#include "core/entry_fields.h"
#include "repair/rs.h"

namespace {

constexpr char OXTA_MAGIC[4] = {'O', 'X', 'T', 'A'};
// The path bytes that follow the fixed header lie outside this range, so the CRC says nothing
// about them; oxta_read_entry_header puts the path through entry_path_acceptable separately.
constexpr size_t OXTA_CRC_COVERED = 78;  // header bytes under the CRC-32

// What a directory entry records as the digest of its (empty) data.
constexpr uint8_t kSha256OfNothing[32] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// Header field offsets; the CRC-32 at 78 covers bytes 0..77.
enum : size_t {
    // Fields are packed without padding: the 32-byte digest at 30 ends at 62, where the mode
    // starts. Reading and writing both go through these offsets, so moving one changes the format
    // on disk.
    OFF_PATH_LEN = 0,
    OFF_LEVEL = 2,
    OFF_RS_LEVEL = 3,
    OFF_FLAGS = 4,
    OFF_RESERVED = 5,
    OFF_RAW_SIZE = 6,
    OFF_STORED_SIZE = 14,
    OFF_BLOB_SIZE = 22,
    OFF_SHA256 = 30,
    OFF_MODE = 62,
    OFF_MTIME = 66,
    OFF_POLY_ID = 74,
    OFF_CRC16 = 76,
    OFF_HEADER_CRC = 78,
};

// Takes over `path` without copying it, so the caller must not free it after the push. Capacity
// starts at 64 and doubles, so the 65th push grows the array to 128.
void scan_list_push(scan_list* list, char* path, uint64_t offset, uint64_t size, int is_dir) {
    if (list->count == list->capacity) {
        const size_t cap = list->capacity ? list->capacity * 2 : 64;
        // Growing may move the array, so pointers to earlier items do not survive a push.
        list->items = static_cast<scan_entry*>(xrealloc(list->items, cap * sizeof(scan_entry)));
        list->capacity = cap;
    }
    scan_entry& e = list->items[list->count++];
    e.path = path;
    e.offset = offset;
    e.size = size;
    e.is_dir = is_dir;
}

// Checks nothing and leaves h->path alone: callers clear the struct first, verify the bytes where
// that is needed, and set the path themselves.
void decode_fields(const uint8_t* b, oxta_entry_header* h) {
    h->level = b[OFF_LEVEL];
    h->rs_level = b[OFF_RS_LEVEL];
    h->flags = b[OFF_FLAGS];
    h->reserved = b[OFF_RESERVED];
    h->raw_size = get64le(b + OFF_RAW_SIZE);
    h->stored_size = get64le(b + OFF_STORED_SIZE);
    h->blob_size = get64le(b + OFF_BLOB_SIZE);
    std::memcpy(h->sha256, b + OFF_SHA256, 32);
    h->mode = get32le(b + OFF_MODE);
    // The cast keeps the bit pattern, so a negative time written by oxta_write_entry_header comes
    // back negative.
    h->mtime = static_cast<int64_t>(get64le(b + OFF_MTIME));
    h->poly_id = get16le(b + OFF_POLY_ID);
    h->crc16 = get16le(b + OFF_CRC16);
}

// What the reader has always refused in a header whose CRC matches.
bool oxta_fields_usable(const uint8_t* b) {
    // Bounds both levels before anything looks up a parity count or a decoder by them.
    if (b[OFF_LEVEL] > 9 || b[OFF_RS_LEVEL] > 4) return false;
    const uint16_t id = get16le(b + OFF_POLY_ID);
    // With the ECC flag the polynomial must be a known one; without it the id must be 0. Other
    // flag bits pass here and are refused by oxta_fields_plausible.
    return (b[OFF_FLAGS] & OXTA_FLAG_ECC) ? bch_poly_by_id(id) != nullptr : id == 0;
}

// What the writer produces: the stored size is exactly the blob through
// the BCH and Reed-Solomon layers the header names, a directory has no
// data, the mode has no file-type bits.
bool oxta_fields_plausible(const uint8_t* b) {
    // 07777 leaves just the permission, set-id and sticky bits, so a full st_mode such as 0100644
    // is refused.
    if (!oxta_fields_usable(b) || get32le(b + OFF_MODE) > 07777) return false;
    const uint8_t flags = b[OFF_FLAGS];
    const uint64_t raw = get64le(b + OFF_RAW_SIZE), stored = get64le(b + OFF_STORED_SIZE),
                   blob = get64le(b + OFF_BLOB_SIZE);
    // Compares the whole flag byte, so a directory that also carries the ECC bit falls through and
    // is refused by the test below.
    if (flags == OXTA_FLAG_DIR)
        return raw == 0 && stored == 0 && blob == 0 && get16le(b + OFF_POLY_ID) == 0 &&
               get16le(b + OFF_CRC16) == 0xFFFF;
    if (flags != 0 && flags != OXTA_FLAG_ECC) return false;
    uint64_t layer2 = blob;
    // The lookup cannot give null here, because oxta_fields_usable has already required a known
    // polynomial when the ECC flag is set.
    if (flags == OXTA_FLAG_ECC) layer2 = bch_encoded_len(blob, bch_poly_by_id(get16le(b + OFF_POLY_ID)));
    const int n = rs_parity_for_level(b[OFF_RS_LEVEL]);
    // Follows the encoder's order, BCH around the blob and Reed-Solomon around that. With no flags
    // and a parity count of 0, a blob of 1000 bytes must be stored as exactly 1000.
    if (stored != (n > 0 ? rs_encoded_len(layer2, n) : layer2)) return false;
    // Level 0 demands that the blob be as long as the raw data; at other levels the two lengths
    // have no fixed relation to test.
    return b[OFF_LEVEL] != 0 || raw == blob;
}

// The two unnamed ints are there to fit the callback slot in arc_format; the message does not use
// them.
void report_refused(const char* archive, int, int) {
    std::fprintf(stderr, "%s: %s is not an oxta archive (bad magic/version)\n", ulvar_progname,
                 archive);
}

}  // namespace

// The initialisers are positional and must stay in the order of arc_format's members. Of the two
// predicates, the second accepts a subset of what the first accepts.
const arc_format arc_format_oxta = {
    "OXTA", OXTA_VERSION, -1, OXTA_ENTRY_HEADER_SIZE, OXTA_CRC_COVERED,
    oxta_fields_usable, oxta_fields_plausible, report_refused,
};

// Does not check the CRC, so the bytes must have been verified beforehand. The path is duplicated,
// which makes h->path a heap string that is freed like the one from oxta_read_entry_header.
void oxta_entry_header_decode(const uint8_t* bytes, const char* path, oxta_entry_header* h) {
    std::memset(h, 0, sizeof *h);
    decode_fields(bytes, h);
    h->path = xstrdup(path);
}

// Either output may be null, and both are written only once magic and version match. On failure
// the file position has still moved.
int oxta_read_global_header_full(FILE* f, int* version, uint32_t* entry_count) {
    uint8_t h[OXTA_GLOBAL_HEADER_SIZE];
    if (std::fread(h, 1, sizeof h, f) != sizeof h) return -1;
    if (std::memcmp(h, OXTA_MAGIC, 4) != 0 || h[4] != OXTA_VERSION) return -1;
    if (version) *version = OXTA_VERSION;
    if (entry_count) *entry_count = get32le(h + 6);
    return 0;
}

int oxta_read_global_header(FILE* f, uint32_t* entry_count) {
    return oxta_read_global_header_full(f, nullptr, entry_count);
}

// Returns 0 for an entry, 1 at the end marker and -1 on a short read or a refused header. h->path
// is set only on 0, so the other results leave nothing to free.
int oxta_read_entry_header(FILE* f, oxta_entry_header* h) {
    std::memset(h, 0, sizeof *h);
    uint8_t b[OXTA_ENTRY_HEADER_SIZE];
    // The end marker is just two zero bytes, so the length is read alone; asking for a full header
    // there would run past the end of the file.
    if (std::fread(b, 1, 2, f) != 2) return -1;
    const uint16_t path_len = get16le(b + OFF_PATH_LEN);
    // This is decided before the CRC is read, so a length damaged to 0 looks like the end marker
    // too. oxta_scan_archive tells them apart by position.
    if (path_len == 0) return 1;
    if (std::fread(b + 2, 1, OXTA_ENTRY_HEADER_SIZE - 2, f) != OXTA_ENTRY_HEADER_SIZE - 2) return -1;
    // The range includes the two length bytes read first, so path_len is verified before it sizes
    // the buffer below.
    if (crc32_of(b, OXTA_CRC_COVERED) != get32le(b + OFF_HEADER_CRC)) return -1;
    if (!oxta_fields_usable(b)) return -1;
    decode_fields(b, h);

    char* path = static_cast<char*>(xmalloc(static_cast<size_t>(path_len) + 1));
    if (std::fread(path, 1, path_len, f) != path_len || !entry_path_acceptable(path, path_len)) {
        std::free(path);
        return -1;
    }
    path[path_len] = '\0';
    h->path = path;
    return 0;
}

// Walks from header to header and seeks over the stored data without decoding it, so success says
// that the framing holds, not that the contents do. On failure the list is freed and only *version
// may have been set.
int oxta_scan_archive(const char* path, int* version, uint32_t* entry_count,
                      uint64_t* end_offset, scan_list* list, uint64_t* end_marker_offset) {
    *list = scan_list{};
    const file_ptr owner(std::fopen(path, "rb"));
    FILE* const f = owner.get();
    if (!f) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", ulvar_progname, path, std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return -1;
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);

    int ver = 0;
    uint32_t count = 0;
    if (oxta_read_global_header_full(f, &ver, &count) != 0) {
        // As with the current format, report the version byte whenever the
        // magic matched, even though this reader accepts only version 1.
        uint8_t head[5];
        // The failed read has moved the position, hence the rewind. A file shorter than five bytes
        // leaves *version untouched.
        if (version && std::fseek(f, 0, SEEK_SET) == 0 &&
            std::fread(head, 1, sizeof head, f) == sizeof head &&
            std::memcmp(head, OXTA_MAGIC, 4) == 0)
            *version = head[4];
        std::fprintf(stderr, "%s: %s is not an oxta archive (bad magic/version)\n", ulvar_progname,
                     path);
        return -1;
    }
    if (version) *version = ver;

    // Each format must take exactly two strings, the program name and then the archive path.
    // Entries collected so far are released here, so call sites can return its result directly.
    auto fail = [&](const char* fmt) {
        std::fprintf(stderr, fmt, ulvar_progname, path);
        scan_list_free(list);
        return -1;
    };
    for (;;) {
        const off_t here = ftello(f);
        if (here < 0) return fail("%s: %s is truncated or has a corrupt entry header\n");
        const uint64_t offset = static_cast<uint64_t>(here);
        oxta_entry_header h;
        const int r = oxta_read_entry_header(f, &h);
        if (r < 0) return fail("%s: %s is truncated or has a corrupt entry header\n");
        if (r == 1) {
            const off_t after = ftello(f);
            // The marker must be the last two bytes: in a 1000-byte file it starts at 998 and
            // reading it ends at 1000. Testing for a size below 2 first keeps the subtraction from
            // wrapping.
            if (file_size < 2 || offset != file_size - 2 || after < 0 ||
                static_cast<uint64_t>(after) != file_size)
                return fail("%s: %s has trailing bytes after the end marker\n");
            break;
        }
        const uint64_t path_len = std::strlen(h.path);
        const uint64_t data_at = offset + OXTA_ENTRY_HEADER_SIZE + path_len;
        // The next entry must start at a position a file offset can hold.
        if (h.stored_size > static_cast<uint64_t>(INT64_MAX) - data_at) {
            // The path has not been pushed yet, so the list cleanup in fail would not reach it.
            std::free(h.path);
            return fail("%s: %s is truncated\n");
        }
        // The recorded size spans the whole entry: a 5-byte path with 100 stored bytes gives the
        // header size plus 105. From here the list owns h.path, so the failure below must not free
        // it.
        scan_list_push(list, h.path, offset, OXTA_ENTRY_HEADER_SIZE + path_len + h.stored_size,
                       (h.flags & OXTA_FLAG_DIR) ? 1 : 0);
        // Seeking past the end of a file succeeds, so stored data cut short usually shows up as a
        // failed header read on the next round.
        if (fseeko(f, static_cast<off_t>(data_at + h.stored_size), SEEK_SET) != 0) {
            return fail("%s: %s is truncated\n");
        }
    }

    // This is the number stated in the global header; the walk ends at the marker and does not
    // consult it.
    if (entry_count) *entry_count = count;
    if (end_offset) *end_offset = file_size;
    if (end_marker_offset) *end_marker_offset = file_size - 2;
    return 0;
}

// Undoes the layers from the outside in: Reed-Solomon here, then entry_decode for the rest. The
// inner length is computed from blob_len, and stored_len must match it exactly before any decoding
// starts.
int oxta_entry_decode(const uint8_t* stored, uint64_t stored_len, int level, int ecc,
                      uint16_t poly_id, int rs_level, const uint8_t* sha256, uint64_t blob_len,
                      uint8_t** raw, uint64_t* raw_len, int* rs_corrected, int* bch_corrected,
                      uint16_t crc16, uint64_t max_raw) {
    *raw = nullptr;
    *raw_len = 0;
    if (rs_corrected) *rs_corrected = 0;
    if (bch_corrected) *bch_corrected = 0;

    const int n = rs_parity_for_level(rs_level);
    if (n < 0) return -1;
    uint64_t inner_len = blob_len;
    if (ecc) {
        const bch_poly* poly = bch_poly_by_id(poly_id);
        if (!poly) return -1;
        inner_len = bch_encoded_len(blob_len, poly);
        // BCH framing only ever adds parity; a shorter result means the
        // header's blob length made the computation wrap.
        if (inner_len < blob_len) return -1;
    }

    // Corrections are counted in locals and copied out only on success, so a failed decode leaves
    // the caller's counters at 0.
    int bits = 0;
    const entry_fields fields{.level = level,
                              .ecc = ecc,
                              .poly_id = poly_id,
                              .crc16 = crc16,
                              .blob_len = blob_len,
                              .sha256 = sha256,
                              .max_raw = max_raw};
    // Without Reed-Solomon parity the stored bytes already are the inner layer and are decoded in
    // place, with no copy.
    if (n == 0) {
        if (inner_len != stored_len) return -1;
        if (entry_decode(stored, stored_len, fields, raw, raw_len, &bits) != 0)
            return -1;
        if (bch_corrected) *bch_corrected = bits;
        return 0;
    }

    const uint64_t expect = rs_encoded_len(inner_len, n);
    // A computed length of 0 is valid only for empty input; for a non-empty inner layer it means
    // no usable length exists.
    if (expect != stored_len || (expect == 0 && inner_len != 0)) return -1;
    // inner_len <= stored_len here, so this allocation is no larger than the
    // stored data the caller already holds.
    uint8_t* inner = static_cast<uint8_t*>(xmalloc(inner_len));
    int symbols = 0;
    if (rs_decode(stored, stored_len, inner_len, n, inner, &symbols) != 0) {
        std::free(inner);
        return -1;
    }
    const int r = entry_decode(inner, inner_len, fields, raw, raw_len, &bits);
    std::free(inner);
    if (r != 0) return -1;
    if (rs_corrected) *rs_corrected = symbols;
    if (bch_corrected) *bch_corrected = bits;
    return 0;
}

// The version is the caller's choice, but oxta_read_global_header_full accepts only OXTA_VERSION.
// Bytes not set here stay zero.
void oxta_write_global_header(FILE* f, uint32_t entry_count, uint8_t version) {
    uint8_t h[OXTA_GLOBAL_HEADER_SIZE] = {};
    std::memcpy(h, OXTA_MAGIC, 4);
    h[4] = version;
    put32le(h + 6, entry_count);
    std::fwrite(h, 1, sizeof h, f);
}

// Counterpart of oxta_read_entry_header. A path of unusable length is refused before anything is
// written, whereas a failed write may leave a partial header behind.
int oxta_write_entry_header(FILE* f, const oxta_entry_header* h) {
    const size_t path_len = h->path ? std::strlen(h->path) : 0;
    // An empty path would be written as a path length of 0, which readers
    // take for the end marker: everything after it would be lost.
    if (path_len == 0 || path_len > 65535) return -1;
    uint8_t b[OXTA_ENTRY_HEADER_SIZE];
    put16le(b + OFF_PATH_LEN, static_cast<uint16_t>(path_len));
    b[OFF_LEVEL] = h->level;
    b[OFF_RS_LEVEL] = h->rs_level;
    b[OFF_FLAGS] = h->flags;
    b[OFF_RESERVED] = h->reserved;
    put64le(b + OFF_RAW_SIZE, h->raw_size);
    put64le(b + OFF_STORED_SIZE, h->stored_size);
    put64le(b + OFF_BLOB_SIZE, h->blob_size);
    std::memcpy(b + OFF_SHA256, h->sha256, 32);
    put32le(b + OFF_MODE, h->mode);
    put64le(b + OFF_MTIME, static_cast<uint64_t>(h->mtime));
    put16le(b + OFF_POLY_ID, h->poly_id);
    put16le(b + OFF_CRC16, h->crc16);
    // Must come after all the other fields, the path length included, since the checksum covers
    // them.
    put32le(b + OFF_HEADER_CRC, crc32_of(b, OXTA_CRC_COVERED));
    if (std::fwrite(b, 1, sizeof b, f) != sizeof b) return -1;
    if (std::fwrite(h->path, 1, path_len, f) != path_len) return -1;
    return 0;
}

// Builds the layers from the inside out: entry_encode first, then Reed-Solomon over its result. On
// success the caller frees *stored; on failure *stored is not set, though the smaller outputs may
// already be.
int oxta_entry_encode(const uint8_t* raw, uint64_t raw_len, int level, const bch_request* req,
                      int rs_level, uint8_t** stored, uint64_t* stored_len, uint64_t* blob_len,
                      uint16_t* poly_id, int* ecc, int* level_used, uint8_t* sha256_out,
                      uint16_t* crc16_out) {
    const int n = rs_parity_for_level(rs_level);
    if (n < 0) return -1;
    entry_encoded e;
    if (entry_encode(raw, raw_len, level, req, &e) != 0) return -1;
    uint8_t* inner = e.stored;
    const uint64_t inner_len = e.stored_len;
    *blob_len = e.blob_len;
    *poly_id = e.poly_id;
    *ecc = e.ecc;
    *level_used = e.level_used;
    std::memcpy(sha256_out, e.sha256, 32);
    if (crc16_out) *crc16_out = e.crc16;
    // With no parity the encoder's buffer is handed on as it is, and its ownership goes with it.
    if (n == 0) {
        *stored = inner;
        *stored_len = inner_len;
        return 0;
    }
    const uint64_t want = rs_encoded_len(inner_len, n);
    if (want == 0 && inner_len != 0) {
        std::free(inner);
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(xmalloc(want));
    const uint64_t wrote = rs_encode(inner, inner_len, n, out);
    std::free(inner);
    // The header will record the computed length, so a differing byte count would make the entry
    // unreadable.
    if (wrote != want) {
        std::free(out);
        return -1;
    }
    *stored = out;
    *stored_len = want;
    return 0;
}

// Encodes the whole entry in memory first, because the header precedes the data and needs the
// stored size, digest and checksum.
int oxta_write_file_entry(FILE* f, const char* path, const uint8_t* raw, uint64_t raw_len,
                          int level, const bch_request* req, int rs_level, uint32_t mode,
                          int64_t mtime) {
    oxta_entry_header h{};
    uint8_t* stored = nullptr;
    uint64_t stored_len = 0;
    int ecc = 0, level_used = 0;
    if (oxta_entry_encode(raw, raw_len, level, req, rs_level, &stored, &stored_len, &h.blob_size,
                          &h.poly_id, &ecc, &level_used, h.sha256, &h.crc16) != 0)
        return -1;
    // The path is only borrowed: the header writer reads it and nothing here frees it, so dropping
    // const is harmless.
    h.path = const_cast<char*>(path);
    // Records the level the encoder reports having used, which may differ from the requested one,
    // because the decoder is driven by this field.
    h.level = static_cast<uint8_t>(level_used);
    h.rs_level = static_cast<uint8_t>(rs_level);
    h.flags = ecc ? OXTA_FLAG_ECC : 0;
    h.raw_size = raw_len;
    h.stored_size = stored_len;
    h.mode = mode;
    h.mtime = mtime;
    int r = oxta_write_entry_header(f, &h);
    // Empty stored data skips the write, so a header alone is a complete entry.
    if (r == 0 && stored_len && std::fwrite(stored, 1, stored_len, f) != stored_len) r = -1;
    std::free(stored);
    return r;
}

// The zeroed header supplies the sizes and polynomial id of 0 that oxta_fields_plausible expects
// of a directory.
int oxta_write_dir_entry(FILE* f, const char* path, int level, uint32_t mode, int64_t mtime) {
    oxta_entry_header h{};
    h.path = const_cast<char*>(path);
    h.level = static_cast<uint8_t>(level);
    h.flags = OXTA_FLAG_DIR;
    // oxta_fields_plausible requires exactly this value for a directory, so the zero left by the
    // initialiser would be refused.
    h.crc16 = 0xFFFF;
    std::memcpy(h.sha256, kSha256OfNothing, sizeof kSha256OfNothing);
    h.mode = mode;
    h.mtime = mtime;
    return oxta_write_entry_header(f, &h);
}
