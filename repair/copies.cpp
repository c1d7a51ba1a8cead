// SPDX-License-Identifier: BSD-2-Clause
// Repair from several copies of one archive.
//
// Design note
// -----------
// Copies kept on different disks decay independently: a sector lost in one
// is almost always whole in another.  Nothing needs trusting a copy as a
// whole, because every piece of an archive carries its own check:
//   - with a recovery record, every data and parity slice has a CRC-32C in
//     the record's table (itself checked by its own CRC-32C, twice stored);
//   - without one, every entry has its header CRC-32, its blob's CRC-16 and
//     its data's SHA-256, and every trailer section a CRC-32C in the
//     trailer's table.
// So each piece is taken from the first copy in which it checks, in the
// order the copies were named.  A piece that checks in no copy may still be
// whole across them: the copies' bytes are cut at the 4 KiB sectors of the
// files (what a disk loses), each sector's distinct readable contents are
// the candidates, and the combinations are tried against the piece's check,
// the likeliest first: a content more copies agree on before one fewer do,
// and a sector of one byte repeated (a zeroed or erased sector) last.  The
// tries are bounded (kSliceTries, kEntryTries), so a piece the copies
// disagree about everywhere costs a bounded time and is left to what comes
// after: the record's parity rebuilds up to its share of the slices that no
// copy gave, and the repair the entries that stay damaged.
// An entry with BCH is also taken block by block: each block from the copy
// in which it decodes with the fewest corrections (scattered bit rot past
// the code in different blocks of each copy, which no choice of sectors
// fixes within the tries), re-encoded to its exact stored bytes.
// Bytes no check covers (the trailer's lead, table and footer, which a heal
// rewrites anyway, and slack) are the vote of the copies by the same order.
// Every byte the assembly writes under a check has passed it, so the result
// is never worse than the best copy for any piece.
// Copies of another archive are refused rather than mixed in: their sizes,
// their record's layout, a segment table that verifies in both, an entry
// header or a trailer section table that verifies in both must agree.
#include "repair/copies.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bch/bch.h"
#include "core/append_journal.h"
#include "core/entry_fields.h"
#include "core/archive_io.h"
#include "core/archive_lock.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/entry_index.h"
#include "core/format.h"
#include "core/recovery.h"
#include "core/temp_files.h"
#include "core/trailer.h"
#include "repair/heal.h"
#include "repair/repair_cmd.h"

namespace {

constexpr uint64_t kSector = 4096;
// Combinations tried per piece beyond the copies themselves: a slice is
// checked in microseconds, an entry costs a whole decode.
constexpr uint64_t kSliceTries = 4096;
constexpr uint64_t kEntryTries = 16;

struct copy_file {
    std::string path;
    int fd = -1;
    uint64_t size = 0;
};

struct copy_files {
    std::vector<copy_file> c;
    ~copy_files() {
        for (auto& f : c)
            if (f.fd >= 0) close(f.fd);
    }
};

// One region of the archive (file ranges, in order) as every copy has it.
struct region {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t len = 0;
    std::vector<std::vector<uint8_t>> bytes;  // per copy
    std::vector<aio_ranges> bad;              // per copy: unreadable file ranges
};

int load_region(const std::vector<copy_file>& c, region* r) {
    r->len = 0;
    for (const auto& [o, l] : r->ranges) r->len += l;
    r->bytes.assign(c.size(), std::vector<uint8_t>(r->len));
    r->bad.assign(c.size(), aio_ranges{});
    for (size_t k = 0; k < c.size(); ++k) {
        uint64_t at = 0;
        for (const auto& [o, l] : r->ranges) {
            const uint64_t n = o >= c[k].size ? 0 : std::min(l, c[k].size - o);
            if (n && aio_pread(c[k].fd, o, r->bytes[k].data() + at, n, &r->bad[k]) != int64_t(n))
                return -1;
            if (n < l) aio_ranges_add(&r->bad[k], o + n, l - n);
            at += l;
        }
    }
    return 0;
}

bool overlaps(const aio_ranges& bad, uint64_t off, uint64_t len) {
    for (const auto& [o, l] : bad)
        if (o < off + len && off < o + l) return true;
    return false;
}

bool repeated(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 1; i < n; ++i)
        if (p[i] != p[0]) return false;
    return true;
}

// A sector-sized piece of a region and the copies whose contents of it are
// the candidates, the likeliest first.
struct unit {
    uint64_t at = 0, len = 0;
    std::vector<int> cand;
};

std::vector<unit> units_of(const region& r) {
    std::vector<unit> out;
    uint64_t at = 0;
    for (const auto& [o, l] : r.ranges) {
        for (uint64_t f = o; f < o + l;) {
            const uint64_t end = std::min(o + l, (f / kSector + 1) * kSector);
            unit u{at + (f - o), end - f, {}};
            struct group {
                int copy, votes;
                bool rep;
            };
            std::vector<group> groups;
            for (size_t k = 0; k < r.bytes.size(); ++k) {
                if (overlaps(r.bad[k], f, end - f)) continue;
                const uint8_t* p = r.bytes[k].data() + u.at;
                bool found = false;
                for (auto& g : groups)
                    if (std::memcmp(r.bytes[size_t(g.copy)].data() + u.at, p, u.len) == 0) {
                        ++g.votes;
                        found = true;
                        break;
                    }
                if (!found) groups.push_back({int(k), 1, repeated(p, u.len)});
            }
            std::stable_sort(groups.begin(), groups.end(), [](const group& a, const group& b) {
                if (a.rep != b.rep) return !a.rep;
                return a.votes > b.votes;
            });
            for (const auto& g : groups) u.cand.push_back(g.copy);
            out.push_back(std::move(u));
            f = end;
        }
        at += l;
    }
    return out;
}

// How a piece was found.
enum piece_how { PIECE_NONE = -1, PIECE_FIRST = 0, PIECE_OTHER = 1, PIECE_PIECED = 2 };

// The region's bytes as the check accepts them: a copy's whole, else a
// combination of the copies' sectors (at most `tries` of them).  With
// PIECE_NONE *out holds the vote.
piece_how piece_together(const region& r, uint64_t tries,
                         const std::function<bool(const uint8_t*)>& ok, std::vector<uint8_t>* out) {
    for (size_t k = 0; k < r.bytes.size(); ++k) {
        // A copy with an unreadable sector here is no candidate as a whole.
        if (!r.bad[k].empty()) continue;
        if (ok(r.bytes[k].data())) {
            *out = r.bytes[k];
            return k == 0 ? PIECE_FIRST : PIECE_OTHER;
        }
    }
    const std::vector<unit> units = units_of(r);
    out->assign(r.len, 0);
    std::vector<size_t> pick(units.size(), 0);
    auto fill = [&] {
        for (size_t u = 0; u < units.size(); ++u)
            if (!units[u].cand.empty())
                std::memcpy(out->data() + units[u].at,
                            r.bytes[size_t(units[u].cand[pick[u]])].data() + units[u].at, units[u].len);
    };
    for (uint64_t n = 0; n < tries; ++n) {
        fill();
        if (ok(out->data())) return PIECE_PIECED;
        // The next combination: the units with a choice count as digits.
        size_t u = 0;
        for (; u < units.size(); ++u) {
            if (units[u].cand.size() < 2) continue;
            if (++pick[u] < units[u].cand.size()) break;
            pick[u] = 0;
        }
        if (u == units.size()) break;
    }
    std::fill(pick.begin(), pick.end(), 0);
    fill();
    return PIECE_NONE;
}

void count(copies_report* rep, piece_how how) {
    ++rep->pieces;
    switch (how) {
        case PIECE_FIRST: ++rep->first; break;
        case PIECE_OTHER: ++rep->other; break;
        case PIECE_PIECED: ++rep->pieced; break;
        case PIECE_NONE: ++rep->missing; break;
    }
}

int write_ranges(int out, const region& r, const std::vector<uint8_t>& bytes) {
    uint64_t at = 0;
    for (const auto& [o, l] : r.ranges) {
        if (aio_pwrite_all(out, bytes.data() + at, l, o) != 0) return -1;
        at += l;
    }
    return 0;
}

// The vote of the copies over the whole file: the start every check then
// corrects.
int write_vote(const std::vector<copy_file>& c, int out) {
    const uint64_t size = c[0].size;
    const uint64_t chunk = 1u << 20;
    for (uint64_t off = 0; off < size; off += chunk) {
        region r;
        r.ranges = {{off, std::min(chunk, size - off)}};
        if (load_region(c, &r) != 0) return -1;
        std::vector<uint8_t> bytes;
        piece_together(r, 0, [](const uint8_t*) { return false; }, &bytes);
        if (write_ranges(out, r, bytes) != 0) return -1;
    }
    return 0;
}

int refuse(const copy_file& other, const copy_file& first, const char* why) {
    std::fprintf(stderr, "%s: %s is not a copy of %s (%s); nothing written\n", ulvar_progname,
                 other.path.c_str(), first.path.c_str(), why);
    return 1;
}

int io_error(const char* what, const std::string& path) {
    std::fprintf(stderr, "%s: %s %s: %s\n", ulvar_progname, what, path.c_str(), std::strerror(errno));
    return -1;
}

// ---------------------------------------------------------------------------
// With a recovery record.

int assemble_by_record(const std::vector<copy_file>& c, const recovery_layout& lay,
                       uint64_t record_off, int out, copies_report* rep) {
    rep->record = true;
    const uint64_t s = lay.slice_size;
    std::vector<recovery_read_fn> sections;
    for (const auto& f : c) sections.push_back(recovery_fd_reader(f.fd, record_off, lay.section_len));
    for (uint64_t e = 0; e < lay.segments; ++e) {
        const recovery_segment seg = recovery_segment_at(lay, e);
        std::vector<uint32_t> table;
        size_t from = 0;
        for (size_t k = 0; k < c.size(); ++k) {
            std::vector<uint32_t> crcs;
            if (!recovery_load_table(lay, e, sections[k], &crcs)) continue;
            if (table.empty()) {
                table = std::move(crcs);
                from = k;
            } else if (crcs != table) {
                return refuse(c[k], c[from], "its recovery record's checksums differ");
            }
        }
        if (table.empty()) {
            // No copy has this table: its slices stay as the vote made them
            // and the heal reports the segment.
            rep->pieces += seg.data + seg.parity;
            rep->missing += seg.data + seg.parity;
            continue;
        }
        // Both copies of the table, as the record stores it.
        std::vector<uint8_t> tbytes(table.size() * 4 + 4);
        for (size_t i = 0; i < table.size(); ++i) put32le(tbytes.data() + 4 * i, table[i]);
        put32le(tbytes.data() + 4 * table.size(), recovery_crc32c(tbytes.data(), 4 * table.size()));
        const uint64_t tlen = recovery_table_len(seg);
        if (tbytes.size() != tlen ||
            aio_pwrite_all(out, tbytes.data(), tlen, record_off + seg.block_off) != 0 ||
            aio_pwrite_all(out, tbytes.data(), tlen,
                           record_off + seg.block_off + tlen + uint64_t(seg.parity) * s) != 0)
            return io_error("cannot write", "the assembled archive");
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < seg.data + seg.parity; ++i) {
            region r;
            uint64_t n = s;
            if (i < seg.data) {
                const uint64_t off = (seg.first_slice + i) * s;
                n = std::min<uint64_t>(s, lay.protected_len - off);
                r.ranges = recovery_file_ranges(lay, off, n);
            } else {
                r.ranges = {{record_off + recovery_parity_offset(lay, seg, i - seg.data), s}};
            }
            if (load_region(c, &r) != 0) return io_error("cannot read", "a copy");
            const uint32_t want = table[i];
            std::vector<uint8_t> padded(s, 0);
            const piece_how how = piece_together(r, kSliceTries, [&](const uint8_t* p) {
                std::memcpy(padded.data(), p, n);
                return recovery_crc32c(padded.data(), s) == want;
            }, &bytes);
            count(rep, how);
            if (write_ranges(out, r, bytes) != 0) return io_error("cannot write", "the assembled archive");
        }
    }
    uint8_t header[RECOVERY_HEADER_LEN];
    recovery_header_encode(lay, header);
    if (aio_pwrite_all(out, header, sizeof header, record_off) != 0 ||
        aio_pwrite_all(out, header, sizeof header, record_off + lay.section_len - sizeof header) != 0)
        return io_error("cannot write", "the assembled archive");
    return 0;
}

// ---------------------------------------------------------------------------
// Without one.

// An entry header from memory: 0 with *h (the caller frees it), 1 at the
// end marker, -1 when the bytes are no valid header.
int parse_header(const uint8_t* p, uint64_t n, entry_header* h) {
    FILE* mem = fmemopen(const_cast<uint8_t*>(p), n, "rb");
    if (!mem) return -1;
    *h = entry_header{};
    const int r = read_entry_header(mem, h);
    std::fclose(mem);
    return r == 0 ? 0 : r == ULVAR_HEADER_END ? 1 : -1;
}

bool header_crc_holds(const uint8_t* p) {
    return crc32_of(p, ULVAR_ENTRY_HEADER_LEN - 4) == get32le(p + ULVAR_ENTRY_HEADER_LEN - 4);
}

// The header (fixed part and path) of the entry at pos: pieced from the
// copies under the index's check when rec is given, else under the header's
// own CRC-32 (the path then as the copies vote, within the path rules).
// 0 with *h and its bytes, 1 the end marker, -1 no header found, 2 a copy
// holds another valid header there (*other names it).
int choose_header(const std::vector<copy_file>& c, uint64_t pos, uint64_t limit,
                  const index_record* rec, entry_header* h, std::vector<uint8_t>* hbytes,
                  size_t* other) {
    if (pos + 2 > limit) return -1;
    region fixed;
    fixed.ranges = {{pos, std::min<uint64_t>(limit - pos, rec ? ULVAR_ENTRY_HEADER_LEN + rec->path.size()
                                                              : ULVAR_ENTRY_HEADER_LEN)}};
    if (load_region(c, &fixed) != 0) return -1;
    if (fixed.len < ULVAR_ENTRY_HEADER_LEN) {
        fixed.ranges = {{pos, 2}};
        if (load_region(c, &fixed) != 0) return -1;
        piece_together(fixed, 0, [](const uint8_t*) { return false; }, hbytes);
        return (*hbytes)[0] == 0 && (*hbytes)[1] == 0 ? 1 : -1;
    }
    piece_how how = piece_together(fixed, kSliceTries, [&](const uint8_t* p) {
        return rec ? crc32c_of(p, fixed.len) == rec->check
                   : header_crc_holds(p) && get16le(p) != 0;
    }, hbytes);
    if (how == PIECE_NONE) return (*hbytes)[0] == 0 && (*hbytes)[1] == 0 && !rec ? 1 : -1;
    for (size_t k = 0; k < c.size(); ++k)
        if (fixed.bad[k].empty() && header_crc_holds(fixed.bytes[k].data()) &&
            std::memcmp(fixed.bytes[k].data(), hbytes->data(), ULVAR_ENTRY_HEADER_LEN) != 0) {
            *other = k;
            return 2;
        }
    if (!rec) {
        const uint64_t plen = get16le(hbytes->data());
        region path;
        path.ranges = {{pos + ULVAR_ENTRY_HEADER_LEN, std::min<uint64_t>(plen, limit - pos - ULVAR_ENTRY_HEADER_LEN)}};
        if (path.ranges[0].second != plen || load_region(c, &path) != 0) return -1;
        std::vector<uint8_t> whole(ULVAR_ENTRY_HEADER_LEN + plen), pbytes;
        std::memcpy(whole.data(), hbytes->data(), ULVAR_ENTRY_HEADER_LEN);
        how = piece_together(path, kSliceTries, [&](const uint8_t* p) {
            std::memcpy(whole.data() + ULVAR_ENTRY_HEADER_LEN, p, plen);
            entry_header t{};
            const bool ok = parse_header(whole.data(), whole.size(), &t) == 0;
            if (ok) entry_header_free(&t);
            return ok;
        }, &pbytes);
        if (how == PIECE_NONE) return -1;
        std::memcpy(whole.data() + ULVAR_ENTRY_HEADER_LEN, pbytes.data(), plen);
        *hbytes = std::move(whole);
    }
    return parse_header(hbytes->data(), hbytes->size(), h) == 0 ? 0 : -1;
}

bool entry_checks(const entry_header& h, const uint8_t* stored) {
    if (h.flags & ENTRY_FLAG_DIR) return true;
    const entry_fields fields = entry_fields_of(h);
    std::string quiet;
    entry_messages_to(&quiet);
    uint64_t raw_len = 0;
    int corrected = 0;
    const int r = entry_verify(stored, h.stored_size, fields, &raw_len, &corrected);
    entry_messages_to(nullptr);
    return r == 0 && raw_len == h.raw_size;
}

// An entry's stored bytes taken BCH block by BCH block: each block from the
// copy whose block decodes with the fewest corrections, re-encoded to its
// exact stored bytes (the code is systematic), a block no copy decodes from
// the vote; true when the whole then passes the entry's checks, with the
// bytes in *out.  What the sectors of the copies cannot give when each copy
// has scattered damage past the code in another block.
bool block_by_block(const entry_header& h, const region& r, std::vector<uint8_t>* out) {
    const bch_poly* poly = (h.flags & ENTRY_FLAG_ECC) ? bch_poly_by_id(h.poly_id) : nullptr;
    if (!poly || h.blob_size == 0 || bch_encoded_len(h.blob_size, poly) != h.stored_size ||
        out->size() != h.stored_size)
        return false;
    const uint64_t k = bch_max_data(poly), blocks = (h.blob_size + k - 1) / k;
    const uint64_t parity = (h.stored_size - h.blob_size) / blocks;
    std::vector<uint8_t> data(k), best(k), enc(k + parity);
    for (uint64_t b = 0, at = 0; b < blocks; ++b) {
        const uint64_t d = std::min(k, h.blob_size - b * k), len = d + parity;
        int32_t fewest = INT32_MAX;
        for (size_t c = 0; c < r.bytes.size(); ++c) {
            int32_t corrected = 0;
            if (overlaps(r.bad[c], r.ranges[0].first + at, len) ||
                bch_decode_block(r.bytes[c].data() + at, len, d, poly, data.data(), &corrected) != 0 ||
                corrected >= fewest)
                continue;
            fewest = corrected;
            best.swap(data);
        }
        if (fewest != INT32_MAX && bch_encode(best.data(), d, poly, enc.data()) == len)
            std::memcpy(out->data() + at, enc.data(), len);
        at += len;
    }
    return entry_checks(h, out->data());
}

int assemble_by_entries(const std::vector<copy_file>& c, int out, copies_report* rep,
                        uint64_t* archive_end) {
    const uint64_t size = c[0].size;
    // The trailer: a table that verifies in two copies must be the same.
    trailer_info info;
    size_t tfrom = c.size();
    for (size_t k = 0; k < c.size(); ++k) {
        trailer_info t;
        std::string problem;
        if (trailer_locate(c[k].fd, size, UINT64_MAX, &t, &problem) != TRAILER_FOUND) continue;
        if (tfrom == c.size()) {
            info = t;
            tfrom = k;
            continue;
        }
        bool same = t.start == info.start && t.sections.size() == info.sections.size();
        for (size_t i = 0; same && i < t.sections.size(); ++i)
            same = t.sections[i].type == info.sections[i].type &&
                   t.sections[i].offset == info.sections[i].offset &&
                   t.sections[i].length == info.sections[i].length &&
                   t.sections[i].crc32c == info.sections[i].crc32c;
        if (!same) return refuse(c[k], c[tfrom], "its trailer differs");
    }
    uint64_t limit = size;  // where the entries end: the end marker + 2
    if (tfrom < c.size()) {
        limit = info.start;
        // The frame as the copy that has it whole holds it.
        region frame;
        frame.ranges = {{info.start, TRAILER_FOOTER_LEN}};
        const uint64_t table_at = info.start + info.length - TRAILER_FOOTER_LEN -
                                  TRAILER_TABLE_RECORD_LEN * info.sections.size();
        frame.ranges.emplace_back(table_at, size - table_at);
        if (load_region({c[tfrom]}, &frame) != 0) return io_error("cannot read", c[tfrom].path);
        if (write_ranges(out, frame, frame.bytes[0]) != 0)
            return io_error("cannot write", "the assembled archive");
        std::vector<uint8_t> bytes;
        for (const trailer_section_ref& ref : info.sections) {
            region r;
            r.ranges = {{ref.offset, ref.length}};
            if (load_region(c, &r) != 0) return io_error("cannot read", "a copy");
            const piece_how how = piece_together(r, kSliceTries, [&](const uint8_t* p) {
                return recovery_crc32c(p, ref.length) == ref.crc32c;
            }, &bytes);
            count(rep, how);
            if (write_ranges(out, r, bytes) != 0) return io_error("cannot write", "the assembled archive");
        }
    }
    // The entries, by the index when the assembled trailer gives one, else
    // header after header.
    archive_index idx;
    std::string why;
    const bool indexed =
        tfrom < c.size() && index_load(out, size, limit - 2, &idx, &why) == INDEX_LOADED;
    size_t next_record = 0;
    uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
    std::vector<uint8_t> bytes;
    for (;;) {
        if (indexed) {
            if (next_record == idx.records.size()) break;
            pos = idx.records[next_record++].offset;
        } else if (pos + 2 > limit) {
            break;
        }
        entry_header h{};
        std::vector<uint8_t> hbytes;
        size_t other = 0;
        const int hr = choose_header(c, pos, limit, indexed ? &idx.records[next_record - 1] : nullptr,
                                     &h, &hbytes, &other);
        if (hr == 2) return refuse(c[other], c[0], "an entry header differs");
        if (hr == 1) break;
        if (hr != 0) {
            // No copy holds this header: what follows cannot be placed.
            count(rep, PIECE_NONE);
            if (!indexed) break;
            continue;
        }
        const uint64_t data_at = pos + hbytes.size();
        const uint64_t entry_end = data_at + h.stored_size;
        if (h.stored_size > size || entry_end > limit) {
            entry_header_free(&h);
            count(rep, PIECE_NONE);
            if (!indexed) break;
            continue;
        }
        if (aio_pwrite_all(out, hbytes.data(), hbytes.size(), pos) != 0) {
            entry_header_free(&h);
            return io_error("cannot write", "the assembled archive");
        }
        region r;
        if (h.stored_size) r.ranges = {{data_at, h.stored_size}};
        if (load_region(c, &r) != 0) {
            entry_header_free(&h);
            return io_error("cannot read", "a copy");
        }
        piece_how how = piece_together(r, kEntryTries, [&](const uint8_t* p) {
            return entry_checks(h, p);
        }, &bytes);
        if (how == PIECE_NONE && block_by_block(h, r, &bytes)) how = PIECE_PIECED;
        count(rep, how);
        entry_header_free(&h);
        if (write_ranges(out, r, bytes) != 0) return io_error("cannot write", "the assembled archive");
        pos = entry_end;
    }
    *archive_end = limit;
    return 0;
}

// Opens the copies; 1 when they cannot be copies of one archive.
int open_copies(const std::vector<std::string>& paths, copy_files* files) {
    for (const std::string& p : paths) {
        copy_file f;
        f.path = p;
        f.fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (f.fd < 0) {
            io_error("cannot open", p);
            return -1;
        }
        struct stat st;
        if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (errno == 0 || S_ISDIR(st.st_mode)) errno = EISDIR;
            io_error("cannot read", p);
            close(f.fd);
            return -1;
        }
        f.size = uint64_t(st.st_size);
        files->c.push_back(f);
    }
    for (size_t k = 1; k < files->c.size(); ++k) {
        const copy_file& f = files->c[k];
        struct stat a, b;
        if (fstat(files->c[0].fd, &a) == 0 && fstat(f.fd, &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino) {
            std::fprintf(stderr, "%s: %s is %s itself, not another copy; nothing written\n",
                         ulvar_progname, f.path.c_str(), files->c[0].path.c_str());
            return 1;
        }
        if (f.size != files->c[0].size) return refuse(f, files->c[0], "its size differs");
    }
    return 0;
}

}  // namespace

int copies_assemble(const std::vector<std::string>& paths, int out, copies_report* rep) {
    *rep = copies_report{};
    copy_files files;
    if (int r = open_copies(paths, &files)) return r;
    const std::vector<copy_file>& c = files.c;
    // The record as the copies that have one describe it: all alike.
    recovery_layout lay{};
    uint64_t record_off = 0;
    size_t rfrom = c.size();
    for (size_t k = 0; k < c.size(); ++k) {
        recovery_layout l{};
        uint64_t off = 0;
        if (heal_locate_record(c[k].fd, c[k].size, &l, &off) != 0) continue;
        if (rfrom == c.size()) {
            lay = l;
            record_off = off;
            rfrom = k;
            continue;
        }
        uint8_t a[RECOVERY_HEADER_LEN], b[RECOVERY_HEADER_LEN];
        recovery_header_encode(lay, a);
        recovery_header_encode(l, b);
        if (off != record_off || std::memcmp(a, b, sizeof a) != 0)
            return refuse(c[k], c[rfrom], "its recovery record differs");
    }
    if (write_vote(c, out) != 0) return io_error("cannot write", "the assembled archive");
    if (rfrom < c.size()) return assemble_by_record(c, lay, record_off, out, rep);
    uint64_t end = 0;
    return assemble_by_entries(c, out, rep, &end);
}

namespace {

void print_report(const char* archive, size_t n, const copies_report& r) {
    std::printf("%s: %s assembled from %zu copies: %llu of %llu %s right in the first, "
                "%llu in another, %llu pieced together from several, %llu in none\n",
                ulvar_progname, archive, n, (unsigned long long)r.first, (unsigned long long)r.pieces,
                r.record ? "slices" : "entries and sections", (unsigned long long)r.other,
                (unsigned long long)r.pieced, (unsigned long long)r.missing);
}

// The assembled archive in a temporary file of paths[0]'s in dir (null: beside
// it), closed; its path, or empty after a message.  *status is the exit
// status when empty.
std::string assemble_to_temp(const std::vector<std::string>& paths, const char* dir,
                             copies_report* rep, heal_image_guard* guard, int* status) {
    std::string path;
    const int fd = temp_create_for(paths[0].c_str(), dir, &path, &guard->slot);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot create temp file for %s: %s\n", ulvar_progname,
                     paths[0].c_str(), std::strerror(errno));
        *status = ULVAR_EXIT_IO;
        return {};
    }
    const int r = copies_assemble(paths, fd, rep);
    const bool synced = r == 0 && fsync(fd) == 0;
    close(fd);
    if (r != 0 || !synced) {
        unlink(path.c_str());
        guard->release();
        *status = r == 1 ? ULVAR_EXIT_CORRUPT : ULVAR_EXIT_IO;
        return {};
    }
    print_report(paths[0].c_str(), paths.size(), *rep);
    return path;
}

}  // namespace

int repair_copies(const char* progname, const std::vector<std::string>& paths, const char* out_dir,
                  int max_level, const char* entry_filter, int verbose, double time_budget) {
    ulvar_set_progname(progname);
    const char* dir = out_dir && out_dir[0] ? out_dir : "./repaired";
    if (ulvar_repair::mkdir_p(dir, 0755) != 0) {
        std::fprintf(stderr, "%s: cannot create output directory %s: %s\n", ulvar_progname, dir,
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    copies_report rep;
    heal_image_guard guard;
    int status = 0;
    const std::string assembled = assemble_to_temp(paths, dir, &rep, &guard, &status);
    if (assembled.empty()) return status;
    status = repair_archive(progname, paths[0].c_str(), out_dir, max_level, entry_filter, verbose,
                            time_budget, assembled.c_str());
    unlink(assembled.c_str());
    return status;
}

int repair_copies_in_place(const char* progname, const std::vector<std::string>& paths,
                           int max_level, double time_budget) {
    ulvar_set_progname(progname);
    const char* archive = paths[0].c_str();
    archive_lock lock;
    if (lock.take_exclusive(archive) != 0) {
        std::fprintf(stderr, "%s: cannot lock %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    temp_remove_stale(archive);
    if (std::string n; append_journal_settle(archive, &n), !n.empty())
        std::fprintf(stderr, "%s: %s\n", ulvar_progname, n.c_str());
    const std::string target = archive_link_target(archive);
    std::vector<std::string> named = paths;
    named[0] = target;
    copies_report rep;
    heal_image_guard guard;
    int status = 0;
    const std::string assembled = assemble_to_temp(named, nullptr, &rep, &guard, &status);
    if (assembled.empty()) return status;
    auto give_up = [&](const std::string& extra, const char* why, int st) {
        std::fprintf(stderr, "%s: %s %s; nothing written\n", ulvar_progname, archive, why);
        unlink(assembled.c_str());
        if (!extra.empty()) unlink(extra.c_str());
        return st;
    };
    // The record rebuilds what no copy had.
    heal_outcome h;
    if (heal_archive(assembled.c_str(), &h, true, nullptr, heal_decoders{max_level, time_budget}) != 0)
        return give_up({}, "cannot be healed", ULVAR_EXIT_IO);
    if (h.has_record) heal_report(stdout, h);
    const std::string& result = h.image.empty() ? assembled : h.image;
    uint64_t limit = 0;
    if (h.has_record) {
        if (!h.complete) return give_up(h.image, "cannot be rebuilt to its exact bytes", ULVAR_EXIT_CORRUPT);
        limit = h.lay.head_len;
    } else {
        if (rep.missing) return give_up({}, "cannot be rebuilt to its exact bytes", ULVAR_EXIT_CORRUPT);
        const int fd = open(result.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        trailer_info info;
        std::string problem;
        limit = fd >= 0 && fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
        if (fd >= 0 && trailer_locate(fd, limit, UINT64_MAX, &info, &problem) == TRAILER_FOUND)
            limit = info.start;
        if (fd >= 0) close(fd);
    }
    {
        const int fd = open(result.c_str(), O_RDWR | O_CLOEXEC);
        const bool verified = fd >= 0 && heal_entries_verify(fd, limit);
        struct stat st;
        if (fd >= 0 && stat(target.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
        const bool synced = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!verified)
            return give_up(h.image, "was rebuilt but an entry fails its checks", ULVAR_EXIT_CORRUPT);
        if (!synced) return give_up(h.image, "cannot be replaced", ULVAR_EXIT_IO);
    }
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    if (&result == &h.image) h.image_guard.release(); else guard.release();
    const int renamed = rename(result.c_str(), target.c_str());
    const int rename_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (renamed != 0) {
        errno = rename_errno;
        std::fprintf(stderr, "%s: cannot replace %s: %s\n", ulvar_progname, archive, std::strerror(errno));
        unlink(result.c_str());
        if (&result == &h.image) unlink(assembled.c_str());
        return ULVAR_EXIT_IO;
    }
    if (&result == &h.image) unlink(assembled.c_str());
    char* d = parent_dir(target.c_str());
    const int dfd = open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::free(d);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    std::printf("%s: rebuilt %s from %zu copies\n", ulvar_progname, archive, paths.size());
    return 0;
}
