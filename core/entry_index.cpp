// SPDX-License-Identifier: BSD-2-Clause
// The index section.  See entry_index.h for the contracts and
// docs/format.md for the bytes.
//
// Records are stored by column (all gaps, then all path prefixes, ...,
// then all checks), so that each column holds values of one kind and the
// compressor sees the runs: modes, levels and codes repeat, sizes and times
// are small varints, sorted paths share long prefixes.  What cannot be
// compressed is the CRC-16 and the CRC-32C of each entry, six bytes; the
// SHA-256, 32 more, is not copied at all (see the header).
//
// The compressed records are protected by a catalogue BCH code of t = 16
// in blocks of at most 8 KiB, far denser parity than a big entry gets,
// because one lost index block would leave all its entries unchecked.

#include "core/entry_index.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bch/bch.h"
#include "core/archive_io.h"
#include "core/archive_open.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/format.h"
#include "core/lz.h"
#include "core/report.h"
#include "core/sha256.h"
#include "core/trailer_section.h"
#include "core/varint.h"

namespace {

// The records are compressed at level 1: its 1 MiB dictionary holds the
// records of some 60,000 entries, and on the index of 100,000 small files it
// came out slightly smaller than level 6 (949,888 against 950,151 bytes),
// while starting a level-6 encoder (8 MiB of tables) costs more than a
// small archive's whole index.
const section_form INDEX_FORM = {
    .magic = {'U', 'I', 'D', 'X'},
    .level = 1,
    .ratio = 64,
    .ratio_of_stored = true,
    .strict_head = false,
    .cut_short = "the index is cut short",
    .heads_damaged = "both copies of the index header are damaged",
    .inconsistent = "the index header is inconsistent",
    .beyond_code = "the index has more damage than its code corrects",
    .bad_checksum = "the index records do not match their checksum",
};

using bytes_ptr = std::unique_ptr<uint8_t, bch_free_deleter>;

// n bytes at offset, all there (unreadable sectors come back as zeros and
// fail the checks of what they held).
bool read_at(int fd, uint64_t offset, uint8_t* out, size_t n) {
    return aio_pread(fd, offset, out, n, nullptr) == int64_t(n);
}

// Reads the columns back, refusing anything that runs past the end.
struct column_reader {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    uint64_t varint() { return read_varint(p, end, &ok); }
    const uint8_t* bytes(uint64_t n) {
        if (uint64_t(end - p) < n) {
            ok = false;
            return nullptr;
        }
        const uint8_t* r = p;
        p += n;
        return r;
    }
};

// The stored size a header's other fields lead one to expect.
uint64_t expected_stored(const entry_header& h) {
    const bch_poly* p = (h.flags & ENTRY_FLAG_ECC) ? bch_poly_by_id(h.poly_id) : nullptr;
    return p ? bch_encoded_len(h.blob_size, p) : h.blob_size;
}

uint64_t entry_size(const index_record& r) {
    return ULVAR_ENTRY_HEADER_LEN + r.path.size() + r.h.stored_size;
}

std::vector<uint8_t> encode_records(const archive_index& idx) {
    const auto& rs = idx.records;
    std::vector<uint8_t> out;
    put_varint(out, rs.size());
    uint64_t expect = ULVAR_GLOBAL_HEADER_LEN;
    for (const auto& r : rs) {
        put_varint(out, r.offset - expect);
        expect = r.offset + entry_size(r);
    }
    put_varint(out, idx.end_marker - expect);
    // Paths front-coded against the one before: shared prefix, rest.
    std::string_view prev;
    for (const auto& r : rs) {
        size_t shared = 0;
        while (shared < prev.size() && shared < r.path.size() && prev[shared] == r.path[shared])
            shared++;
        put_varint(out, shared);
        put_varint(out, r.path.size() - shared);
        prev = r.path;
    }
    prev = {};
    for (const auto& r : rs) {
        size_t shared = 0;
        while (shared < prev.size() && shared < r.path.size() && prev[shared] == r.path[shared])
            shared++;
        out.insert(out.end(), r.path.begin() + long(shared), r.path.end());
        prev = r.path;
    }
    for (const auto& r : rs) out.push_back(r.h.level);
    for (const auto& r : rs) out.push_back(r.h.flags);
    // The code id as two columns, low bytes then high bytes.
    for (const auto& r : rs) out.push_back(uint8_t(r.h.poly_id & 0xFF));
    for (const auto& r : rs) out.push_back(uint8_t(r.h.poly_id >> 8));
    for (const auto& r : rs) put_varint(out, r.h.raw_size);
    for (const auto& r : rs) put_varint(out, zigzag(int64_t(r.h.blob_size - r.h.raw_size)));
    for (const auto& r : rs) put_varint(out, zigzag(int64_t(r.h.stored_size - expected_stored(r.h))));
    for (const auto& r : rs) put_varint(out, r.h.mode);
    int64_t prev_time = 0;
    for (const auto& r : rs) {
        put_varint(out, zigzag(int64_t(uint64_t(r.h.mtime) - uint64_t(prev_time))));
        prev_time = r.h.mtime;
    }
    for (const auto& r : rs) {
        uint8_t b[2];
        put16le(b, r.h.crc16);
        out.insert(out.end(), b, b + 2);
    }
    for (const auto& r : rs) {
        uint8_t b[4];
        put32le(b, r.check);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

// Parses the columns; every record is checked to describe an entry inside
// the file that starts where the one before it ended, or later.
//
// The records come from a compressed blob, and front coding lets a few
// bytes stand for a 64 KiB path: a hostile index of a small file could ask
// for gigabytes of paths.  So the path column is first only measured, the
// place of every record (header and path included) is checked against the
// file, and only then are the paths expanded.  Each record then stands for
// at least its header and its path in the file, so the paths together never
// exceed the file's size.
bool decode_records(const uint8_t* p, size_t n, uint64_t file_size, archive_index* idx,
                    std::string* why) {
    column_reader c{p, p + n};
    const uint64_t count = c.varint();
    // Each record takes at least 15 bytes of columns, and at least a header
    // and a one-byte path in the file.
    const uint64_t fits = file_size > ULVAR_GLOBAL_HEADER_LEN + 2
                              ? (file_size - ULVAR_GLOBAL_HEADER_LEN - 2) / (ULVAR_ENTRY_HEADER_LEN + 1)
                              : 0;
    if (!c.ok || count > n / 15 || count > fits) {
        *why = "its entry count is wrong";
        return false;
    }
    auto& rs = idx->records;
    rs.assign(size_t(count), index_record{});
    std::vector<uint64_t> gaps(rs.size());
    for (auto& g : gaps) g = c.varint();
    const uint64_t end_gap = c.varint();
    std::vector<uint32_t> shared(rs.size()), rest(rs.size());
    uint64_t prev_len = 0, literal = 0;
    for (size_t i = 0; c.ok && i < rs.size(); i++) {
        const uint64_t s = c.varint(), r = c.varint();
        if (s > prev_len || r > 65535 || s + r > 65535 || s + r == 0) {
            c.ok = false;
            break;
        }
        shared[i] = uint32_t(s);
        rest[i] = uint32_t(r);
        prev_len = s + r;
        literal += r;
    }
    // The path bytes, measured above, are passed over for now.
    const uint8_t* literals = c.ok ? c.bytes(literal) : nullptr;
    for (auto& r : rs) r.h.level = c.bytes(1) ? c.p[-1] : 0;
    for (auto& r : rs) r.h.flags = c.bytes(1) ? c.p[-1] : 0;
    for (auto& r : rs) r.h.poly_id = c.bytes(1) ? c.p[-1] : 0;  // the low bytes, then the high
    for (auto& r : rs) r.h.poly_id |= uint16_t((c.bytes(1) ? c.p[-1] : 0) << 8);
    for (auto& r : rs) r.h.raw_size = c.varint();
    for (auto& r : rs) r.h.blob_size = r.h.raw_size + uint64_t(unzigzag(c.varint()));
    for (auto& r : rs) r.h.stored_size = expected_stored(r.h) + uint64_t(unzigzag(c.varint()));
    for (auto& r : rs) r.h.mode = uint32_t(c.varint());
    int64_t prev_time = 0;
    for (auto& r : rs) {
        r.h.mtime = int64_t(uint64_t(prev_time) + uint64_t(unzigzag(c.varint())));
        prev_time = r.h.mtime;
    }
    for (auto& r : rs) {
        const uint8_t* b = c.bytes(2);
        r.h.crc16 = b ? get16le(b) : 0;
    }
    for (auto& r : rs) {
        const uint8_t* b = c.bytes(4);
        r.check = b ? get32le(b) : 0;
    }
    if (!c.ok || !literals || c.p != c.end) {
        rs.clear();
        *why = "its records are malformed";
        return false;
    }
    uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
    for (size_t i = 0; i < rs.size(); i++) {
        auto& r = rs[i];
        const bool bad_code = (r.h.flags & ENTRY_FLAG_ECC) && !bch_poly_by_id(r.h.poly_id);
        if (r.h.level > 9 || bad_code) {
            rs.clear();
            *why = "record " + std::to_string(i + 1) + " is not a valid header";
            return false;
        }
        // pos <= file_size holds here: it starts at the global header's end,
        // which a file with records holds, and grows only within the file.
        const uint64_t head = ULVAR_ENTRY_HEADER_LEN + uint64_t(shared[i]) + rest[i];
        const uint64_t at = pos + std::min(gaps[i], file_size - pos);
        if (gaps[i] > file_size - pos || r.h.stored_size > file_size - std::min(file_size, head) ||
            head + r.h.stored_size > file_size - at) {
            rs.clear();
            *why = "record " + std::to_string(i + 1) + " lies outside the file";
            return false;
        }
        r.offset = pos + gaps[i];
        pos = r.offset + head + r.h.stored_size;
    }
    if (file_size < 2 || pos > file_size - 2 || end_gap > file_size - 2 - pos) {
        rs.clear();
        *why = "its end marker lies outside the file";
        return false;
    }
    idx->end_marker = pos + end_gap;
    // Every path now has its own bytes in the file: expand them.
    const char* lit = reinterpret_cast<const char*>(literals);
    for (size_t i = 0; i < rs.size(); i++) {
        rs[i].path.reserve(size_t(shared[i]) + rest[i]);
        if (i > 0) rs[i].path.assign(rs[i - 1].path, 0, shared[i]);
        rs[i].path.append(lit, rest[i]);
        lit += rest[i];
        if (!entry_path_acceptable(rs[i].path.data(), rs[i].path.size())) {
            rs.clear();
            *why = "record " + std::to_string(i + 1) + " is not a valid header";
            return false;
        }
    }
    return true;
}

void free_path(entry_header* h) {
    std::free(h->path);
    h->path = nullptr;
}

// h from the record, with the given SHA-256 and a copy of the path.
void header_from_record(const index_record& rec, const uint8_t* sha, entry_header* h) {
    *h = rec.h;
    std::memcpy(h->sha256, sha, 32);
    h->path = static_cast<char*>(xmalloc(rec.path.size() + 1));
    std::memcpy(h->path, rec.path.data(), rec.path.size());
    h->path[rec.path.size()] = '\0';
}

}  // namespace

uint32_t index_entry_check(const entry_header* h, const char* path, size_t path_len) {
    uint8_t b[ULVAR_ENTRY_HEADER_LEN];
    entry_header_encode(h, uint16_t(path_len), b);
    return crc32c_update(crc32c_of(b, sizeof b), path, path_len);
}

int index_collect(int fd, uint64_t file_size, archive_index* out, std::string* why) {
    out->records.clear();
    // The walk reads through a stream of its own on a duplicate of fd, which
    // shares fd's file offset: put it back, so a stream of the caller's on fd
    // (flushed before the call) goes on where it was.
    const off_t saved = lseek(fd, 0, SEEK_CUR);
    FILE* f = fdopen(dup(fd), "rb");
    if (!f || saved < 0) {
        if (f) std::fclose(f);
        *why = "cannot read the archive back";
        return -1;
    }
    struct restore {
        FILE* f;
        int fd;
        off_t at;
        ~restore() {
            std::fclose(f);
            lseek(fd, at, SEEK_SET);
        }
    } guard{f, fd, saved};
    uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
    if (fseeko(f, off_t(pos), SEEK_SET) != 0) {
        *why = "cannot read the archive back";
        return -1;
    }
    for (;;) {
        entry_header h;
        int r = read_entry_header(f, &h);
        if (r == ULVAR_HEADER_END) break;
        if (r != 0) {
            *why = "entry " + std::to_string(out->records.size() + 1) + " has a corrupt header";
            return -1;
        }
        index_record rec{};
        rec.offset = pos;
        rec.path = h.path;
        rec.check = index_entry_check(&h, h.path, rec.path.size());
        free_path(&h);
        rec.h = h;
        std::memset(rec.h.sha256, 0, 32);
        const uint64_t size = entry_size(rec);
        if (rec.h.stored_size > file_size || size > file_size - pos) {
            *why = "entry " + std::to_string(out->records.size() + 1) + " runs past the end";
            return -1;
        }
        pos += size;
        out->records.push_back(std::move(rec));
        if (fseeko(f, off_t(pos), SEEK_SET) != 0) {
            *why = "cannot read the archive back";
            return -1;
        }
    }
    out->end_marker = pos;
    return 0;
}

void index_stream_feed(index_stream* s, const uint8_t* bytes, size_t n) {
    while (n > 0 && !s->done && !s->broken) {
        if (s->pos < ULVAR_GLOBAL_HEADER_LEN) {  // the global header says nothing we keep
            const size_t k = size_t(std::min<uint64_t>(n, ULVAR_GLOBAL_HEADER_LEN - s->pos));
            s->pos += k, bytes += k, n -= k;
            continue;
        }
        if (s->skip > 0) {
            const size_t k = size_t(std::min<uint64_t>(n, s->skip));
            s->skip -= k, s->pos += k, bytes += k, n -= k;
            continue;
        }
        if (s->head.empty()) s->entry_at = s->pos;
        // The path length decides how much belongs to this header.
        size_t want = 2;
        if (s->head.size() >= 2) {
            const uint16_t plen = get16le(s->head.data());
            want = plen == 0 ? 2 : ULVAR_ENTRY_HEADER_LEN + plen;
        }
        const size_t k = std::min(n, want - s->head.size());
        s->head.insert(s->head.end(), bytes, bytes + k);
        s->pos += k, bytes += k, n -= k;
        if (s->head.size() < want) continue;
        const uint16_t plen = get16le(s->head.data());
        if (plen == 0 && want == 2) {
            s->idx.end_marker = s->entry_at;
            s->done = true;
            break;
        }
        if (want == 2) continue;  // now the whole header and path
        const uint8_t* b = s->head.data();
        if (crc32_of(b, ULVAR_EH_CRC32) != get32le(b + ULVAR_EH_CRC32)) {
            s->broken = true;
            break;
        }
        index_record rec{};
        rec.offset = s->entry_at;
        rec.path.assign(reinterpret_cast<const char*>(b) + ULVAR_ENTRY_HEADER_LEN, plen);
        entry_header_decode(b, rec.path.c_str(), &rec.h);
        free_path(&rec.h);
        std::memset(rec.h.sha256, 0, 32);
        rec.check = crc32c_of(b, ULVAR_ENTRY_HEADER_LEN + plen);
        s->skip = rec.h.stored_size;
        s->idx.records.push_back(std::move(rec));
        s->head.clear();
    }
}

std::vector<uint8_t> index_section_encode(const archive_index& idx, uint8_t layout) {
    const std::vector<uint8_t> records = encode_records(idx);
    return index_section_wrap(records, uint32_t(idx.records.size()), layout);
}

std::vector<uint8_t> index_section_wrap(std::span<const uint8_t> records, uint32_t count, uint8_t layout) {
    return section_encode(INDEX_FORM, records, count, layout);
}

int index_section_decode(std::span<const uint8_t> bytes, uint64_t file_size, archive_index* out,
                         int* corrected_bits, std::string* why) {
    *corrected_bits = 0;
    out->records.clear();
    out->rebuilt_slices = 0;
    section_records got;
    if (section_decode(INDEX_FORM, bytes, file_size, &got, why) != 0) return -1;
    if (!decode_records(got.bytes.get(), size_t(got.len), file_size, out, why)) return -1;
    if (out->records.size() != got.count) {
        out->records.clear();
        *why = "its entry count is wrong";
        return -1;
    }
    *corrected_bits = got.corrected_bits;
    out->rebuilt_slices = got.rebuilt_slices;
    return 0;
}

int index_build_section(int fd, uint64_t file_size, std::vector<uint8_t>* section,
                        std::string* why) {
    archive_index idx;
    if (index_collect(fd, file_size, &idx, why) != 0) return -1;
    *section = index_section_encode(idx);
    if (section->empty()) {
        *why = "the index cannot be encoded";
        return -1;
    }
    return 0;
}

namespace {

// A path bit flipped on disk is not covered by the header's CRC-32, so a
// header can read intact and still differ from its record in a few path
// bits, or in a byte or two that rot replaced whole (a byte of a bad sector
// comes back as any value): that is rot, and the index restores the path.
// A record whose path differs from an intact header by more than this, or
// in any other field, is not what rot makes: it contradicts the archive,
// and the archive wins.
constexpr int PATH_ROT_BITS = 4;
constexpr int PATH_ROT_BYTES = 2;

// A header found on disk, with its path.
struct disk_header {
    uint8_t b[ULVAR_ENTRY_HEADER_LEN];
    std::string path;
    std::vector<uint8_t> buf;  // header and path as read
    uint64_t stored_size() const { return get64le(b + ULVAR_EH_STORED_SIZE); }
};

// Whether the 80 bytes in d->b, read at offset at, are an intact header: its
// CRC-32 holds, its fields are usable and its path, read here, acceptable.
bool intact_from(int fd, uint64_t file_size, uint64_t at, disk_header* d) {
    const uint16_t plen = get16le(d->b);
    if (plen == 0 || crc32_of(d->b, ULVAR_EH_CRC32) != get32le(d->b + ULVAR_EH_CRC32) ||
        !arc_format_ulvr.usable(d->b))
        return false;
    if (file_size - at - ULVAR_ENTRY_HEADER_LEN < plen) return false;
    d->path.resize(plen);
    if (!read_at(fd, at + ULVAR_ENTRY_HEADER_LEN, reinterpret_cast<uint8_t*>(d->path.data()), plen))
        return false;
    return entry_path_acceptable(d->path.data(), plen);
}

// The same for the header at offset at, read with the path length the
// index expects in one read (the path is read again only when it differs).
// Bytes of the archive read ahead in one call, so that checking the
// headers of many small entries costs a read per stretch, not per header.
struct header_window {
    std::vector<uint8_t> buf;
    uint64_t base = 0;
    bool covers(uint64_t at, size_t n) const {
        return at >= base && at - base <= buf.size() && buf.size() - (at - base) >= n;
    }
};

bool intact_at(int fd, uint64_t file_size, uint64_t at, size_t expect_path, disk_header* d,
               const header_window* w = nullptr) {
    if (at > file_size || file_size - at < ULVAR_ENTRY_HEADER_LEN) return false;
    const size_t n = size_t(std::min<uint64_t>(ULVAR_ENTRY_HEADER_LEN + expect_path, file_size - at));
    d->buf.resize(n);
    if (w && w->covers(at, n))
        std::memcpy(d->buf.data(), w->buf.data() + (at - w->base), n);
    else if (!read_at(fd, at, d->buf.data(), n))
        return false;
    std::memcpy(d->b, d->buf.data(), ULVAR_ENTRY_HEADER_LEN);
    const uint16_t plen = get16le(d->b);
    if (plen != expect_path || n != ULVAR_ENTRY_HEADER_LEN + plen)
        return intact_from(fd, file_size, at, d);
    if (crc32_of(d->b, ULVAR_EH_CRC32) != get32le(d->b + ULVAR_EH_CRC32) || !arc_format_ulvr.usable(d->b))
        return false;
    d->path.assign(reinterpret_cast<const char*>(d->buf.data()) + ULVAR_ENTRY_HEADER_LEN, plen);
    return entry_path_acceptable(d->path.data(), plen);
}

// The first intact header beginning in [from, to) whose entry fits in the
// file, or UINT64_MAX.  Only a hostile index leaves gaps (the writers never
// do), so this reads at most the gap, once.
uint64_t intact_in(int fd, uint64_t file_size, uint64_t from, uint64_t to, disk_header* d) {
    constexpr size_t CHUNK = 1 << 16;
    std::vector<uint8_t> buf;
    for (uint64_t base = from; base < to && base < file_size; base += CHUNK) {
        const uint64_t starts = std::min<uint64_t>(CHUNK, to - base);
        const size_t len = size_t(std::min<uint64_t>(starts + ULVAR_ENTRY_HEADER_LEN - 1, file_size - base));
        buf.resize(len);
        if (!read_at(fd, base, buf.data(), len)) continue;
        for (size_t i = 0; i < starts && i + ULVAR_ENTRY_HEADER_LEN <= len; i++) {
            const uint8_t* b = buf.data() + i;
            if (get16le(b + ULVAR_EH_PATH_LEN) == 0 || b[ULVAR_EH_LEVEL] > ULVAR_LEVEL_MAX ||
                !arc_format_ulvr.usable(b))
                continue;
            std::memcpy(d->b, b, ULVAR_ENTRY_HEADER_LEN);
            const uint64_t at = base + i;
            if (!intact_from(fd, file_size, at, d)) continue;
            const uint64_t head = ULVAR_ENTRY_HEADER_LEN + d->path.size();
            if (d->stored_size() <= file_size - at - head) return at;
        }
    }
    return UINT64_MAX;
}

// Whether rot could have made path a of path b (the same length): a few
// bits flipped, or a byte or two replaced.
bool rot_apart(const std::string& a, const std::string& b) {
    int bits = 0, bytes = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const unsigned x = unsigned(uint8_t(a[i] ^ b[i]));
        bits += __builtin_popcount(x);
        bytes += x != 0;
    }
    return bits <= PATH_ROT_BITS || bytes <= PATH_ROT_BYTES;
}

// Whether the intact header d stands for rec: the record's fields and path
// (or a path that rot could have made of the record's), and the record's
// check over them.
bool header_matches(const disk_header& d, const index_record& rec) {
    if (d.path.size() != rec.path.size() || (d.path != rec.path && !rot_apart(d.path, rec.path)))
        return false;
    entry_header h = rec.h;
    h.path = nullptr;
    std::memcpy(h.sha256, d.b + ULVAR_EH_SHA256, 32);
    uint8_t b[ULVAR_ENTRY_HEADER_LEN];
    entry_header_encode(&h, uint16_t(rec.path.size()), b);
    return std::memcmp(b, d.b, sizeof b) == 0 &&
           crc32c_update(crc32c_of(b, sizeof b), rec.path.data(), rec.path.size()) == rec.check;
}

std::string at_text(uint64_t offset) { return "at offset " + std::to_string(offset); }

// Compares a decoded index with the archive proper, the entries as their
// own headers give them.  The index only stands in for headers that fail
// their own checks: every intact header must be the record at its place,
// no intact header may lie between records (in a gap, or under a record
// that would then point into its stored data), and the global header must
// count as many entries.  False with *why set at the first disagreement.
bool index_agrees(int fd, uint64_t file_size, const archive_index& idx, std::string* why) {
    uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
    disk_header d;
    header_window window;
    size_t window_next = 0;  // the first record the window read holds no more
    for (size_t i = 0; i <= idx.records.size(); i++) {
        const index_record* rec = i < idx.records.size() ? &idx.records[i] : nullptr;
        const uint64_t next = rec ? rec->offset : idx.end_marker;
        if (next > pos) {
            const uint64_t at = intact_in(fd, file_size, pos, next, &d);
            if (at != UINT64_MAX) {
                const uint64_t end = at + ULVAR_ENTRY_HEADER_LEN + d.path.size() + d.stored_size();
                if (rec && end > next)
                    *why = "record " + std::to_string(i + 1) + " (" + rec->path + ") " +
                           at_text(next) + " points into the stored data of " + d.path + " " +
                           at_text(at);
                else
                    *why = "entry " + d.path + " " + at_text(at) + " is missing from it";
                return false;
            }
        }
        if (!rec) break;
        if (i >= window_next) {
            // Up to 1 MiB from this header, ending with the last header that
            // fits, read once for the records it holds (each read alone if
            // the read fails); a window that would hold this header alone
            // is not read.
            constexpr uint64_t WINDOW = 1 << 20;
            auto header_end = [&](size_t k) {
                return idx.records[k].offset + ULVAR_ENTRY_HEADER_LEN + idx.records[k].path.size();
            };
            size_t j = i;
            while (j + 1 < idx.records.size() && idx.records[j + 1].offset > idx.records[j].offset &&
                   header_end(j + 1) - rec->offset <= WINDOW && header_end(j + 1) <= file_size)
                j++;
            window.buf.clear();
            if (j > i) {
                window.base = rec->offset;
                window.buf.resize(size_t(header_end(j) - rec->offset));
                if (!read_at(fd, window.base, window.buf.data(), window.buf.size())) window.buf.clear();
            }
            window_next = j + 1;
        }
        if (intact_at(fd, file_size, rec->offset, rec->path.size(), &d, &window) && !header_matches(d, *rec)) {
            *why = "entry " + std::to_string(i + 1) + " (" + d.path + ") " + at_text(rec->offset) +
                   " differs from its record (" + rec->path + ")";
            return false;
        }
        pos = rec->offset + ULVAR_ENTRY_HEADER_LEN + rec->path.size() + rec->h.stored_size;
    }
    // The entry count of a global header that reads as ours.
    uint8_t g[ULVAR_GLOBAL_HEADER_LEN];
    if (read_at(fd, 0, g, sizeof g) && arc_magic_distance(g, &arc_format_ulvr) == 0 &&
        g[ULVAR_GH_VERSION] == ULVAR_FORMAT_VERSION &&
        get32le(g + ULVAR_GH_COUNT) != idx.records.size()) {
        *why = "it lists " + std::to_string(idx.records.size()) + " entries, the global header " +
               std::to_string(get32le(g + ULVAR_GH_COUNT));
        return false;
    }
    return true;
}

// The steps from a located trailer to the index it holds, decoded and
// checked against the trailer's place, for a file and for held bytes alike:
// read_section reads a section of either.  *why as for index_load.
template <class ReadSection>
index_state index_from_trailer(trailer_state st, const trailer_info& info, const std::string& problem,
                               uint64_t file_size, ReadSection&& read_section, archive_index* idx,
                               std::string* why) {
    why->clear();
    if (st == TRAILER_ABSENT) return INDEX_NONE;
    if (st == TRAILER_DAMAGED) {
        *why = problem;
        return INDEX_UNUSABLE;
    }
    const trailer_section_ref* ref = trailer_find_section(info, TRAILER_SECTION_INDEX);
    if (!ref) {
        *why = problem;
        return problem.empty() ? INDEX_NONE : INDEX_UNUSABLE;
    }
    std::vector<uint8_t> bytes;
    const int read = read_section(*ref, &bytes);
    if (read < 0) {
        *why = "its index cannot be read";
        return INDEX_UNUSABLE;
    }
    int corrected = 0;
    std::string bad;
    if (index_section_decode(bytes, file_size, idx, &corrected, &bad) != 0) {
        *why = bad;
        return INDEX_UNUSABLE;
    }
    idx->mended = read == 1;
    if (idx->end_marker + ULVAR_END_MARKER_LEN != info.start) {
        *why = "the index does not end where the trailer begins";
        idx->records.clear();
        return INDEX_UNUSABLE;
    }
    *why = problem;
    return INDEX_LOADED;
}

// index_load, telling apart an index that contradicts the archive
// (*disagrees set, *why the disagreement) from one that is damaged.
index_state load_index(int fd, uint64_t file_size, uint64_t end_marker, archive_index* idx,
                       std::string* why, bool* disagrees) {
    *disagrees = false;
    trailer_info info;
    std::string problem;
    const trailer_state located = trailer_locate(fd, file_size, end_marker, &info, &problem);
    const index_state st = index_from_trailer(
        located, info, problem, file_size,
        [&](const trailer_section_ref& ref, std::vector<uint8_t>* bytes) {
            return trailer_read_section(fd, ref, bytes);
        },
        idx, why);
    if (st != INDEX_LOADED) return st;
    std::string bad;
    if (!index_agrees(fd, file_size, *idx, &bad)) {
        *why = bad;
        *disagrees = true;
        idx->records.clear();
        return INDEX_UNUSABLE;
    }
    return INDEX_LOADED;
}

}  // namespace

index_state index_load(int fd, uint64_t file_size, uint64_t end_marker, archive_index* idx,
                       std::string* why) {
    bool disagrees = false;
    const index_state st = load_index(fd, file_size, end_marker, idx, why, &disagrees);
    if (disagrees) *why = "its index disagrees with the archive: " + *why;
    return st;
}

index_state index_load_held(const trailer_held& held, uint64_t end_marker, archive_index* idx,
                            std::string* why, bool* no_trailer) {
    trailer_info info;
    std::string problem;
    const trailer_state located = trailer_locate_held(held, end_marker, &info, &problem);
    *no_trailer = located == TRAILER_ABSENT;
    index_state st = index_from_trailer(
        located, info, problem, held.file_size,
        [&](const trailer_section_ref& ref, std::vector<uint8_t>* bytes) {
            return trailer_read_held_section(held, ref, bytes);
        },
        idx, why);
    // Held bytes begin right after the end marker: a trailer found anywhere
    // else is not the one that followed it.
    if (st == INDEX_LOADED && info.start != end_marker + ULVAR_END_MARKER_LEN) {
        *why = "the index does not end where the trailer begins";
        idx->records.clear();
        st = INDEX_UNUSABLE;
    }
    return st;
}

int index_read_header(int fd, const index_record& rec, entry_header* h, index_check* result,
                      aio_readahead* ahead) {
    std::memset(h, 0, sizeof *h);
    const size_t n = ULVAR_ENTRY_HEADER_LEN + rec.path.size();
    // A path is at most 64 KiB; most headers fit on the stack.
    uint8_t small[ULVAR_ENTRY_HEADER_LEN + 256];
    std::vector<uint8_t> big(n > sizeof small ? n : 0);
    uint8_t* disk = n > sizeof small ? big.data() : small;
    static const uint8_t zero_sha[32] = {};
    if (!(ahead && ahead->copy(rec.offset, disk, n)) && !read_at(fd, rec.offset, disk, n)) {
        header_from_record(rec, zero_sha, h);
        *result = INDEX_HEADER_NO_SHA;
        return 0;
    }
    header_from_record(rec, disk + ULVAR_EH_SHA256, h);
    if (crc32c_of(disk, n) == rec.check) {
        *result = INDEX_HEADER_OK;
        return 0;
    }
    if (index_entry_check(h, h->path, rec.path.size()) == rec.check) {
        *result = INDEX_HEADER_FIXED;
        return 0;
    }
    std::memset(h->sha256, 0, 32);
    *result = INDEX_HEADER_NO_SHA;
    return 0;
}

int index_recover_sha(const index_record& rec, const uint8_t* stored, uint64_t stored_len,
                      uint8_t sha256[32]) {
    if (stored_len != rec.h.stored_size) return -1;
    entry_header h = rec.h;
    auto accept = [&]() {
        if (index_entry_check(&h, rec.path.data(), rec.path.size()) != rec.check) return -1;
        std::memcpy(sha256, h.sha256, 32);
        return 0;
    };
    if (rec.h.flags & ENTRY_FLAG_DIR) {
        ulvar_sha256(nullptr, 0, h.sha256);
        return accept();
    }
    const uint64_t blob_len = rec.h.blob_size;
    bytes_ptr decoded;
    const uint8_t* blob = stored;
    if (rec.h.flags & ENTRY_FLAG_ECC) {
        const bch_poly* code = bch_poly_by_id(rec.h.poly_id);
        if (!code || blob_len > stored_len || bch_encoded_len(blob_len, code) != stored_len)
            return -1;
        decoded.reset(static_cast<uint8_t*>(xmalloc(size_t(blob_len))));
        int32_t corrected = 0;
        if (bch_decode(stored, stored_len, blob_len, code, decoded.get(), &corrected) != 0)
            return -1;
        blob = decoded.get();
    } else if (blob_len != stored_len) {
        return -1;
    }
    if (crc16_of(blob, blob_len) != rec.h.crc16) return -1;
    bytes_ptr raw;
    uint64_t raw_len = blob_len;
    if (rec.h.level != 0) {
        uint8_t* out = nullptr;
        if (lz_decompress_mem(blob, blob_len, &out, &raw_len, rec.h.raw_size) != 0) return -1;
        raw.reset(out);
        blob = raw.get();
    }
    if (raw_len != rec.h.raw_size) return -1;
    ulvar_sha256(blob, raw_len, h.sha256);
    return accept();
}

namespace {

// The archive proper wins over an index that contradicts it: its entries
// are read by their headers, and the run ends with status 3.
void tell_disagreement(const char* archive, const std::string& why) {
    ulvar_reportf("%s: %s: the index disagrees with the archive (%s); read by its headers\n",
                  ulvar_progname, archive, why.c_str());
}

}  // namespace

void entry_walk_start(entry_walk* w, FILE* f, const char* archive, uint64_t file_size) {
    w->f = f;
    w->archive = archive;
    w->file_size = file_size;
    std::string why;
    bool disagrees = false;
    const index_state st = load_index(fileno(f), file_size, UINT64_MAX, &w->idx, &why, &disagrees);
    w->index_found = st;
    if (disagrees) {
        // The archive proper wins: its entries are read by their headers,
        // and the run ends with status 3.
        tell_disagreement(archive, why);
        w->warned = true;
        w->broken = true;
    } else if (st == INDEX_LOADED) {
        w->indexed = true;
        if (!why.empty())
            ulvar_reportf("%s: %s: warning: damaged trailer (%s); its index is intact\n",
                          ulvar_progname, archive, why.c_str());
    } else if (st == INDEX_UNUSABLE) {
        ulvar_reportf("%s: %s: warning: damaged trailer (%s); read as a plain archive\n",
                      ulvar_progname, archive, why.c_str());
        w->warned = true;
        w->paths_unchecked = true;
    }
    // open_archive accepted a damaged magic or version (and said so) only
    // because the entries after it read as this format.
    // A pipe cannot be read at an offset, so it keeps the plain forward
    // walk.
    uint8_t g[5];
    const bool seekable = pread(fileno(f), g, sizeof g, 0) == ssize_t(sizeof g);
    if (seekable &&
        (arc_magic_distance(g, &arc_format_ulvr) != 0 || g[ULVAR_GH_VERSION] != ULVAR_FORMAT_VERSION))
        w->broken = true;
    if (w->indexed || !seekable || file_size == ULVAR_SIZE_UNKNOWN) return;
    const int fd = dup(fileno(f));
    auto r = std::make_unique<arc_reader>();
    if (fd >= 0 && arc_open_fd(r.get(), fd, archive, &arc_format_ulvr) == 0) w->reader = std::move(r);
}

bool entry_walk_read_ahead(entry_walk* w, aio_readahead* ahead) {
    if (!w->indexed && !w->reader) return false;
    w->ahead = ahead;
    if (w->reader) w->reader->ahead = ahead;
    return true;
}

bool entry_walk_damaged(const entry_walk* w) {
    return w->broken || w->damaged > 0 || (w->reader && w->reader->damaged);
}

namespace {

// A trailer whose footer was lost is found only at the end of the walk, by
// its lead copy right after the end marker at offset at.
void tell_unused_index(entry_walk* w, uint64_t at) {
    if (w->warned || at + 2 >= w->file_size ||
        !trailer_begins_at(fileno(w->f), at + 2, w->file_size))
        return;
    archive_index idx;
    std::string why;
    bool disagrees = false;
    const index_state st = load_index(fileno(w->f), w->file_size, at, &idx, &why, &disagrees);
    if (st == INDEX_NONE) why = "it has no index";
    if (disagrees) {
        tell_disagreement(w->archive, why);
        w->broken = true;
    } else {
        ulvar_reportf("%s: %s: warning: damaged trailer (%s); read as a plain archive\n",
                      ulvar_progname, w->archive, why.c_str());
        // Its lead copy lists an index the walk could not use.
        if (st != INDEX_NONE) w->paths_unchecked = true;
    }
    w->warned = true;
}

// The resilient reader's next entry, with f placed at its stored data.
int resilient_next(entry_walk* w, entry_header* h) {
    // open_archive has told a damaged global header already.
    arc_event ev;
    if (arc_next_entry(w->reader.get(), &ev, false) == ARC_END) {
        if (w->reader->size < w->file_size) tell_unused_index(w, w->reader->size - 2);
        return 1;
    }
    entry_header_decode(ev.header, ev.path, h);
    w->data_at = ev.data_offset;
    if (!w->ahead && fseeko(w->f, off_t(ev.data_offset), SEEK_SET) != 0) {
        entry_header_free(h);
        return -1;
    }
    return 0;
}

}  // namespace

int entry_walk_next(entry_walk* w, entry_header* h) {
    w->last = INDEX_HEADER_OK;
    w->last_record = nullptr;
    if (w->reader) return resilient_next(w, h);
    if (!w->indexed) {
        const off_t at = ftello(w->f);
        const int r = read_entry_header(w->f, h);
        if (r == ULVAR_HEADER_END && at >= 0) tell_unused_index(w, uint64_t(at));
        return r;
    }
    if (w->next == w->idx.records.size()) return 1;
    const index_record& rec = w->idx.records[w->next++];
    std::memset(h, 0, sizeof *h);
    index_check res = INDEX_HEADER_OK;
    if (index_read_header(fileno(w->f), rec, h, &res, w->ahead) != 0) return -1;
    const uint64_t data = rec.offset + ULVAR_ENTRY_HEADER_LEN + rec.path.size();
    w->data_at = data;
    if (!w->ahead && fseeko(w->f, off_t(data), SEEK_SET) != 0) {
        entry_header_free(h);
        return -1;
    }
    w->last = res;
    w->last_record = &rec;
    if (res != INDEX_HEADER_OK) {
        w->damaged++;
        ulvar_reportf("%s: %s: entry %zu (%s) at offset %" PRIu64
                      ": damaged header or path, restored from the index\n",
                      ulvar_progname, w->archive, w->next, h->path, rec.offset);
    }
    return 0;
}
