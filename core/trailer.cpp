// SPDX-License-Identifier: BSD-2-Clause
// The trailer after the end marker.  See trailer.h for the layout and the
// contracts, docs/format.md for every byte.
//
// The footer is written twice: as the lead, right after the end marker, and
// at the very end of the file.  A reader that knows nothing of the archive
// looks at the end; one that has walked the entries to the end marker can
// also use the lead, which survives a cut file, a damaged footer and bytes
// appended after the trailer.

#include "core/trailer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/archive_io.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/format.h"

namespace {

constexpr uint8_t MAGIC[4] = {'U', 'L', 'T', 'R'};

// Offsets inside the 48-byte footer (and its lead copy).
constexpr size_t F_MAGIC = 0;
constexpr size_t F_VERSION = 4;
constexpr size_t F_LENGTH = 5;
constexpr size_t F_SECTIONS = 6;
constexpr size_t F_START = 8;
constexpr size_t F_TRAILER_LEN = 16;
constexpr size_t F_TABLE = 24;
constexpr size_t F_TABLE_CRC = 32;
constexpr size_t F_RESERVED = 36;
constexpr size_t F_CRC = 40;
constexpr size_t F_MAGIC_END = 44;

// Offsets inside one 32-byte table record.
constexpr size_t T_TYPE = 0;
constexpr size_t T_FLAGS = 4;
constexpr size_t T_OFFSET = 8;
constexpr size_t T_LENGTH = 16;
constexpr size_t T_CRC = 24;
constexpr size_t T_RESERVED = 28;

// Where the trailer is read from: a file, or the pieces of a stream a
// reader held on to (trailer_held).
struct source {
    int fd = -1;
    const trailer_held* held = nullptr;
};

bool piece_copy(std::span<const uint8_t> piece, uint64_t at, uint64_t offset, uint8_t* out, size_t n) {
    if (offset < at || offset - at > piece.size() || n > piece.size() - (offset - at)) return false;
    if (n) std::memcpy(out, piece.data() + (offset - at), n);
    return true;
}

// n bytes at offset, all there (unreadable sectors come back as zeros and
// fail the checks of what they held).  Of held pieces, the bytes must lie
// inside one of them.
bool read_at(const source& src, uint64_t offset, uint8_t* out, size_t n) {
    if (!src.held) return aio_pread(src.fd, offset, out, n, nullptr) == int64_t(n);
    return piece_copy(src.held->head, src.held->head_at, offset, out, n) ||
           piece_copy(src.held->tail, src.held->tail_at, offset, out, n);
}

// The fields of a footer or lead copy whose magics and CRC hold.
struct footer {
    uint16_t sections;
    uint64_t start, length, table;
    uint32_t table_crc;
};

bool parse_footer(const uint8_t* b, footer* f) {
    if (std::memcmp(b + F_MAGIC, MAGIC, 4) != 0 || std::memcmp(b + F_MAGIC_END, MAGIC, 4) != 0)
        return false;
    if (crc32c_of(b, F_CRC) != get32le(b + F_CRC)) return false;
    if (b[F_VERSION] != TRAILER_VERSION || b[F_LENGTH] != TRAILER_FOOTER_LEN) return false;
    f->sections = get16le(b + F_SECTIONS);
    f->start = get64le(b + F_START);
    f->length = get64le(b + F_TRAILER_LEN);
    f->table = get64le(b + F_TABLE);
    f->table_crc = get32le(b + F_TABLE_CRC);
    // The pieces must nest: lead, sections, table, footer.
    const uint64_t table_len = uint64_t(f->sections) * TRAILER_TABLE_RECORD_LEN;
    if (f->start < ULVAR_GLOBAL_HEADER_LEN + 2) return false;
    if (f->length < 2 * TRAILER_FOOTER_LEN + table_len || f->length > UINT64_MAX - f->start)
        return false;
    if (f->table < f->start + TRAILER_FOOTER_LEN ||
        f->table + table_len + TRAILER_FOOTER_LEN != f->start + f->length)
        return false;
    return true;
}

// Reads and checks the section table a footer names.
bool read_table(const source& fd, const footer& f, trailer_info* info) {
    std::vector<uint8_t> t(size_t(f.sections) * TRAILER_TABLE_RECORD_LEN);
    if (!t.empty() && !read_at(fd, f.table, t.data(), t.size())) return false;
    if (crc32c_of(t.data(), t.size()) != f.table_crc) return false;
    info->start = f.start;
    info->length = f.length;
    info->sections.clear();
    for (size_t i = 0; i < f.sections; i++) {
        const uint8_t* r = t.data() + i * TRAILER_TABLE_RECORD_LEN;
        trailer_section_ref s{get32le(r + T_TYPE), get64le(r + T_OFFSET), get64le(r + T_LENGTH),
                              get32le(r + T_CRC)};
        // A section lies between the lead and the table.
        if (s.offset < f.start + TRAILER_FOOTER_LEN || s.length > f.table ||
            s.offset > f.table - s.length)
            return false;
        info->sections.push_back(s);
    }
    return true;
}

// The offset of the last valid lead copy in the file, searching backwards
// from its end, or UINT64_MAX.  A lead names its own offset, so a match is
// a lead and not stray bytes that happen to begin with the magic.
uint64_t find_lead_backwards(const source& fd, uint64_t file_size) {
    constexpr size_t CHUNK = 1 << 20;
    std::vector<uint8_t> buf(CHUNK + TRAILER_FOOTER_LEN);
    uint64_t end = file_size;
    while (end > ULVAR_GLOBAL_HEADER_LEN + 2) {
        const uint64_t from = end > CHUNK + ULVAR_GLOBAL_HEADER_LEN ? end - CHUNK : ULVAR_GLOBAL_HEADER_LEN;
        const uint64_t to = std::min(file_size, end + TRAILER_FOOTER_LEN);
        const size_t n = size_t(to - from);
        if (!read_at(fd, from, buf.data(), n)) return UINT64_MAX;
        for (size_t i = end - from; i-- > 0;) {
            if (buf[i] != MAGIC[0] || i + TRAILER_FOOTER_LEN > n ||
                std::memcmp(buf.data() + i, MAGIC, 4) != 0)
                continue;
            footer f;
            if (parse_footer(buf.data() + i, &f) && f.start == from + i) return from + i;
        }
        end = from;
    }
    return UINT64_MAX;
}

// The offset just after the last nonzero byte of the file, looking back at
// most 64 MiB; 0 when there is none that near.
uint64_t end_of_nonzero(const source& fd, uint64_t file_size) {
    constexpr size_t CHUNK = 65536;
    constexpr uint64_t LIMIT = 64u << 20;
    std::vector<uint8_t> buf(CHUNK);
    uint64_t end = file_size;
    while (end > 0 && file_size - end < LIMIT) {
        const size_t n = size_t(std::min<uint64_t>(CHUNK, end));
        if (!read_at(fd, end - n, buf.data(), n)) return 0;
        for (size_t i = n; i-- > 0;)
            if (buf[i] != 0) return end - n + i + 1;
        end -= n;
    }
    return 0;
}

}  // namespace

void trailer_build_frame(uint64_t start, std::span<const trailer_section_ref> sections,
                         std::vector<uint8_t>* lead, std::vector<uint8_t>* tail) {
    uint64_t body = 0;
    for (const auto& s : sections) body += s.length;
    const uint64_t table_off = start + TRAILER_FOOTER_LEN + body;
    const size_t table_len = sections.size() * TRAILER_TABLE_RECORD_LEN;
    const uint64_t length = 2 * TRAILER_FOOTER_LEN + body + table_len;
    tail->assign(table_len + TRAILER_FOOTER_LEN, 0);
    uint8_t* table = tail->data();
    uint64_t pos = TRAILER_FOOTER_LEN;
    for (size_t i = 0; i < sections.size(); i++) {
        const auto& s = sections[i];
        uint8_t* r = table + i * TRAILER_TABLE_RECORD_LEN;
        put32le(r + T_TYPE, s.type);
        put32le(r + T_FLAGS, 0);
        put64le(r + T_OFFSET, start + pos);
        put64le(r + T_LENGTH, s.length);
        put32le(r + T_CRC, s.crc32c);
        put32le(r + T_RESERVED, 0);
        pos += s.length;
    }
    uint8_t f[TRAILER_FOOTER_LEN] = {};
    std::memcpy(f + F_MAGIC, MAGIC, 4);
    f[F_VERSION] = TRAILER_VERSION;
    f[F_LENGTH] = TRAILER_FOOTER_LEN;
    put16le(f + F_SECTIONS, uint16_t(sections.size()));
    put64le(f + F_START, start);
    put64le(f + F_TRAILER_LEN, length);
    put64le(f + F_TABLE, table_off);
    put32le(f + F_TABLE_CRC, crc32c_of(table, table_len));
    put32le(f + F_RESERVED, 0);
    put32le(f + F_CRC, crc32c_of(f, F_CRC));
    std::memcpy(f + F_MAGIC_END, MAGIC, 4);
    lead->assign(f, f + sizeof f);
    std::memcpy(tail->data() + table_len, f, sizeof f);
}

std::vector<uint8_t> trailer_build(uint64_t start, std::span<const trailer_section_data> sections) {
    std::vector<trailer_section_ref> refs;
    for (const auto& s : sections)
        refs.push_back({s.type, 0, s.bytes.size(), crc32c_of(s.bytes.data(), s.bytes.size())});
    std::vector<uint8_t> out, tail;
    trailer_build_frame(start, refs, &out, &tail);
    for (const auto& s : sections) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

namespace {

int begins_at(const source& fd, uint64_t offset, uint64_t file_size) {
    uint8_t m[4];
    if (offset > file_size || file_size - offset < 4 || !read_at(fd, offset, m, 4)) return 0;
    return std::memcmp(m, MAGIC, 4) == 0 ? 1 : 0;
}

trailer_state locate(const source& fd, uint64_t file_size, uint64_t end_marker, trailer_info* info,
                     std::string* problem) {
    *info = trailer_info{};
    problem->clear();
    const uint64_t smallest = ULVAR_GLOBAL_HEADER_LEN + 2 + 2 * TRAILER_FOOTER_LEN;
    bool tail_magic = false;
    if (file_size >= smallest) {
        uint8_t b[TRAILER_FOOTER_LEN];
        footer f;
        if (read_at(fd, file_size - TRAILER_FOOTER_LEN, b, sizeof b)) {
            tail_magic = std::memcmp(b + F_MAGIC_END, MAGIC, 4) == 0 ||
                         std::memcmp(b + F_MAGIC, MAGIC, 4) == 0;
            if (parse_footer(b, &f) && f.start + f.length == file_size && read_table(fd, f, info))
                return TRAILER_FOUND;
        }
    }
    // Without the end marker's place, the lead is searched for when the end
    // of the file says a trailer was there: a damaged footer, or an end that
    // is not an end marker (a cut trailer, bytes after it).  A plain archive
    // ends in its end marker and is not searched.
    if (end_marker == UINT64_MAX && file_size >= smallest) {
        uint8_t last[2] = {0, 0};
        const bool ends_plain = read_at(fd, file_size - 2, last, 2) && last[0] == 0 && last[1] == 0;
        uint64_t lead = UINT64_MAX;
        if (tail_magic || !ends_plain) {
            lead = find_lead_backwards(fd, file_size);
        } else {
            // Zeros after the footer (a copy padded to a block size) end the
            // file like an end marker would; a footer right before them says
            // which it is.
            const uint64_t end = end_of_nonzero(fd, file_size);
            uint8_t b[TRAILER_FOOTER_LEN];
            footer f;
            if (end >= smallest && read_at(fd, end - TRAILER_FOOTER_LEN, b, sizeof b) &&
                parse_footer(b, &f) && f.start + f.length == end)
                lead = f.start;
        }
        if (lead != UINT64_MAX) end_marker = lead - 2;
    }
    const bool lead_magic =
        end_marker != UINT64_MAX && begins_at(fd, end_marker + 2, file_size);
    if (lead_magic) {
        uint8_t b[TRAILER_FOOTER_LEN];
        footer f;
        if (read_at(fd, end_marker + 2, b, sizeof b) && parse_footer(b, &f) &&
            f.start == end_marker + 2) {
            const uint64_t end = f.start + f.length;
            if (end > file_size) {
                *problem = "the trailer is cut short";
            } else if (read_table(fd, f, info)) {
                if (end < file_size)
                    *problem = std::to_string(file_size - end) + " bytes follow the trailer";
                else
                    *problem = "its footer is damaged";
                return TRAILER_PARTIAL;
            } else {
                *problem = "its section table is damaged";
            }
            // Whatever the lead says, the sections cannot be found: keep
            // the start so the caller knows where the entries end.
            *info = trailer_info{};
            info->start = f.start;
            return TRAILER_DAMAGED;
        }
    }
    if (!lead_magic && !tail_magic) return TRAILER_ABSENT;
    if (problem->empty()) *problem = "its footer is damaged";
    if (lead_magic) info->start = end_marker + 2;
    return TRAILER_DAMAGED;
}

}  // namespace

int trailer_begins_at(int fd, uint64_t offset, uint64_t file_size) {
    return begins_at(source{fd, nullptr}, offset, file_size);
}

trailer_state trailer_locate(int fd, uint64_t file_size, uint64_t end_marker, trailer_info* info,
                             std::string* problem) {
    return locate(source{fd, nullptr}, file_size, end_marker, info, problem);
}

trailer_state trailer_locate_held(const trailer_held& held, uint64_t end_marker, trailer_info* info,
                                  std::string* problem) {
    return locate(source{-1, &held}, held.file_size, end_marker, info, problem);
}

int trailer_read_held_section(const trailer_held& held, const trailer_section_ref& ref,
                              std::vector<uint8_t>* bytes) {
    bytes->assign(size_t(ref.length), 0);
    if (ref.length && !read_at(source{-1, &held}, ref.offset, bytes->data(), bytes->size())) {
        bytes->clear();
        return -1;
    }
    return crc32c_of(bytes->data(), bytes->size()) == ref.crc32c ? 0 : 1;
}

const trailer_section_ref* trailer_find_section(const trailer_info& info, uint32_t type) {
    for (const auto& s : info.sections)
        if (s.type == type) return &s;
    return nullptr;
}

int trailer_read_section(int fd, const trailer_section_ref& ref, std::vector<uint8_t>* bytes) {
    bytes->assign(size_t(ref.length), 0);
    if (ref.length && !read_at(source{fd, nullptr}, ref.offset, bytes->data(), bytes->size())) {
        bytes->clear();
        return -1;
    }
    return crc32c_of(bytes->data(), bytes->size()) == ref.crc32c ? 0 : 1;
}
