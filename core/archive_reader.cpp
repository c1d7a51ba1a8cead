// SPDX-License-Identifier: BSD-2-Clause
// The resilient archive reader.  See archive_reader.h for the contract and
// the order in which damage is handled.
//
// Header correction.  CRC-32 is affine over GF(2): for messages of one
// length L, crc(x ^ e) = crc(x) ^ crc(e) ^ crc(0^L).  So the syndrome
//   s = crc(received bytes [0, L)) ^ (stored CRC)
// of a header with some bits flipped is the XOR of what each flipped bit
// contributes on its own: c_i = crc(e_i) ^ crc(0^L) for a bit of the covered
// bytes, and 1 << j for bit j of the stored CRC.  The table below holds those
// 8L + 32 contributions, hashed by value:
//   one flipped bit:  s is in the table;
//   two flipped bits: for some i, s ^ c_i is in the table (8L + 32 look-ups).
// With Hamming distance 5 no two patterns of weight <= 2 share a syndrome,
// so the first match is the only one.  The rejected alternative, trying
// each of the ~200,000 two-bit patterns and re-hashing 76 bytes per try,
// costs some 15 million byte steps per damaged header.
//
// Resync.  Stored data of compressed entries looks random, so a candidate
// header must pass cheap field tests before its CRC is computed: a nonzero
// path length, level <= 9, no flag bits but the two defined, and an entry
// that would end inside the file.  Only then the format's plausibility test
// and the CRC-32 run.  On random data a CRC alone matches once in 2^32
// offsets; the field tests come first and make it far rarer still (the
// measured rate is in bench/damage_scan_bench.cpp).

#include "core/archive_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base.h"
#include "core/crc.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "core/report.h"
#include "core/trailer.h"

namespace {

// Field offsets both formats share (see arc_format).
constexpr size_t F_PATH_LEN = ULVAR_EH_PATH_LEN;
constexpr size_t F_LEVEL = ULVAR_EH_LEVEL;
constexpr size_t F_FLAGS = ULVAR_EH_FLAGS;
constexpr size_t F_STORED_SIZE = ULVAR_EH_STORED_SIZE;
constexpr uint8_t DEFINED_FLAGS = ENTRY_FLAG_DIR | ENTRY_FLAG_ECC;

// An end marker followed by the magic of a trailer's lead copy.
constexpr uint8_t TRAILER_AFTER_END[6] = {0, 0, ULVAR_TRAILER_MAGIC[0], ULVAR_TRAILER_MAGIC[1],
                                          ULVAR_TRAILER_MAGIC[2], ULVAR_TRAILER_MAGIC[3]};

// Bytes examined per read of the resync scan.
constexpr size_t SCAN_WINDOW = size_t(1) << 20;

struct syndrome_table {
    std::vector<uint32_t> contrib;  // by bit index: byte * 8 + bit
    std::unordered_map<uint32_t, uint32_t> bit_of;
};

std::unique_ptr<syndrome_table> build_syndromes(uint32_t crc_len) {
    auto t = std::make_unique<syndrome_table>();
    std::vector<uint8_t> msg(crc_len, 0);
    const uint32_t zero = crc32_of(msg.data(), crc_len);
    const uint32_t bits = (crc_len + 4) * 8;
    t->contrib.resize(bits);
    for (uint32_t i = 0; i < crc_len * 8; ++i) {
        msg[i / 8] = uint8_t(1u << (i % 8));
        t->contrib[i] = crc32_of(msg.data(), crc_len) ^ zero;
        msg[i / 8] = 0;
    }
    for (uint32_t j = 0; j < 32; ++j) t->contrib[crc_len * 8 + j] = uint32_t(1) << j;
    t->bit_of.reserve(bits * 2);
    for (uint32_t i = 0; i < bits; ++i) t->bit_of.emplace(t->contrib[i], i);
    return t;
}

// Built once per header length, shared by every thread.
const syndrome_table& syndromes(uint32_t crc_len) {
    static std::mutex lock;
    static std::map<uint32_t, std::unique_ptr<syndrome_table>> tables;
    std::lock_guard<std::mutex> g(lock);
    auto& t = tables[crc_len];
    if (!t) t = build_syndromes(crc_len);
    return *t;
}

void flip_bit(uint8_t* h, uint32_t bit) { h[bit / 8] ^= uint8_t(1u << (bit % 8)); }

bool crc_matches(const uint8_t* h, const arc_format* fmt) {
    return crc32_of(h, fmt->crc_len) == get32le(h + fmt->crc_len);
}

// Reads up to n bytes at off; the count read (short only at the end).
size_t read_at(int fd, uint8_t* out, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, out + done, n - done, off_t(off + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
    }
    return done;
}

// read_at through the walk's read-ahead, when it has one that serves the
// bytes.
size_t read_next(const arc_reader* r, uint8_t* out, size_t n, uint64_t off) {
    if (r->ahead && r->ahead->copy(off, out, n)) return n;
    return read_at(r->fd, out, n, off);
}

int popcount8(uint8_t v) { return __builtin_popcount(v); }

bool header_near(const uint8_t* g, const arc_format* fmt);

// Reads the path of the header at pos into r->path; false when it does not
// fit in the file or breaks the path rules.
bool read_path(arc_reader* r, uint64_t pos, uint16_t plen) {
    const uint64_t at = pos + r->fmt->header_len;
    if (at > r->size || plen > r->size - at) return false;
    r->path.resize(plen);
    if (read_next(r, reinterpret_cast<uint8_t*>(r->path.data()), plen, at) != plen) return false;
    return entry_path_acceptable(r->path.data(), plen);
}

// Bytes of the whole entry whose fixed header h sits at pos, or 0 when it
// would not end inside the file.
uint64_t entry_end(const arc_reader* r, const uint8_t* h, uint64_t pos) {
    const uint64_t data = pos + r->fmt->header_len + get16le(h + F_PATH_LEN);
    const uint64_t stored = get64le(h + F_STORED_SIZE);
    if (data > r->size || stored > r->size - data) return 0;
    return data + stored;
}

void queue(arc_reader* r, const arc_event& ev) {
    if (ev.kind != ARC_END && !(ev.kind == ARC_ENTRY && ev.corrected_bits == 0)) r->damaged = true;
    r->queued.push_back(ev);
}

void finish(arc_reader* r) {
    if (r->seen != r->expected) {
        arc_event ev;
        ev.kind = ARC_COUNT;
        ev.seen = r->seen;
        ev.expected = r->expected;
        queue(r, ev);
    }
    arc_event end;
    end.kind = ARC_END;
    end.offset = r->pos;
    queue(r, end);
    r->stage = 1;
}

// Where a resync from start lands: the offset of the next plausible header
// (with a readable, acceptable path), or of the end marker at size - 2, or
// UINT64_MAX when neither exists.  *is_end tells the two apart.
uint64_t resync(arc_reader* r, uint64_t start, bool* is_end) {
    const arc_format* fmt = r->fmt;
    const uint64_t hl = fmt->header_len;
    *is_end = false;
    uint64_t q = start;
    while (r->size >= hl && q <= r->size - hl) {
        const uint64_t positions = std::min<uint64_t>(SCAN_WINDOW, r->size - hl - q + 1);
        const size_t want = size_t(positions + hl - 1);
        r->window.resize(want);
        if (read_at(r->fd, r->window.data(), want, q) != want) break;
        // The trailer holds copies of every header (the index), which must
        // never be taken for entries: the scan ends at an end marker with a
        // trailer's lead after it.
        size_t limit = size_t(positions);
        const uint8_t* lead = static_cast<const uint8_t*>(
            memmem(r->window.data(), want, TRAILER_AFTER_END, sizeof TRAILER_AFTER_END));
        if (lead) limit = std::min(limit, size_t(lead - r->window.data()));
        size_t i = 0;
        while ((i = arc_scan_buffer(r->window.data(), i, limit, q, r->size, fmt)) < limit) {
            const uint8_t* h = r->window.data() + i;
            if (read_path(r, q + i, get16le(h + F_PATH_LEN))) return q + i;
            ++i;
        }
        if (lead && size_t(lead - r->window.data()) < positions) {
            *is_end = true;
            return q + uint64_t(lead - r->window.data());
        }
        q += positions;
    }
    uint8_t tail[2];
    if (r->size >= 2 && start <= r->size - 2 && read_at(r->fd, tail, 2, r->size - 2) == 2 &&
        tail[0] == 0 && tail[1] == 0) {
        *is_end = true;
        return r->size - 2;
    }
    return UINT64_MAX;
}

// After a header at pos that could not be read: skip to wherever a resync
// lands, or report the rest of the file lost.
void skip_from(arc_reader* r, uint64_t pos) {
    bool is_end = false;
    const uint64_t q = resync(r, pos + 1, &is_end);
    arc_event ev;
    ev.kind = ARC_SKIPPED;
    ev.offset = pos;
    ev.end = q == UINT64_MAX ? r->size : q;
    queue(r, ev);
    if (q == UINT64_MAX) {
        r->pos = r->size;
        arc_event none;
        none.kind = ARC_NO_END;
        none.offset = r->size;
        queue(r, none);
        finish(r);
        return;
    }
    r->pos = q;  // the next step finds the entry or the end marker there
}

// Queues an entry whose fixed header is r->header and whose path is r->path.
void queue_entry(arc_reader* r, uint64_t pos, uint64_t end, int corrected) {
    arc_event ev;
    ev.kind = ARC_ENTRY;
    ev.offset = pos;
    ev.end = end;
    ev.corrected_bits = corrected;
    ev.path = r->path.c_str();
    ev.header = r->header.data();
    ev.data_offset = pos + r->fmt->header_len + r->path.size();
    ev.stored_size = get64le(r->header.data() + F_STORED_SIZE);
    ++r->seen;
    r->pos = end;
    queue(r, ev);
}

// Corrects the header in r->header at pos when that is possible and gives
// a plausible entry, and queues it.
bool try_correction(arc_reader* r, uint64_t pos) {
    std::vector<uint8_t> fixed(r->header);
    const int flipped = arc_correct_header(fixed.data(), r->fmt);
    if (flipped <= 0 || get16le(fixed.data() + F_PATH_LEN) == 0 || !r->fmt->plausible(fixed.data()))
        return false;
    const uint64_t end = entry_end(r, fixed.data(), pos);
    if (end == 0 || !read_path(r, pos, get16le(fixed.data() + F_PATH_LEN))) return false;
    r->header = fixed;
    queue_entry(r, pos, end, flipped);
    return true;
}

// A path length of 0 before file size - 2: a damaged header when a header
// can be made of it or follows it, else the end marker with bytes after it.
void zero_length(arc_reader* r, uint64_t pos, bool whole_header) {
    if (whole_header && try_correction(r, pos)) return;
    bool is_end = false;
    const uint64_t q = resync(r, pos + 2, &is_end);
    arc_event ev;
    ev.offset = pos;
    if (q != UINT64_MAX && !is_end) {
        ev.kind = ARC_SKIPPED;
        ev.end = q;
        queue(r, ev);
        r->pos = q;
        return;
    }
    ev.kind = ARC_TRAILING;
    ev.end = r->size;
    queue(r, ev);
    r->pos = pos;
    finish(r);
}

// One step of the walk at r->pos: queues at least one event.
void step(arc_reader* r) {
    const arc_format* fmt = r->fmt;
    const uint64_t pos = r->pos;
    const uint64_t avail = r->size - pos;
    if (avail == 0) {
        arc_event ev;
        ev.kind = ARC_NO_END;
        ev.offset = pos;
        queue(r, ev);
        finish(r);
        return;
    }
    const size_t got = size_t(std::min<uint64_t>(avail, fmt->header_len));
    r->header.assign(fmt->header_len, 0);
    uint8_t* h = r->header.data();
    if (read_next(r, h, got, pos) != got) {
        skip_from(r, pos);
        return;
    }
    const bool zero_len = got >= 2 && get16le(h + F_PATH_LEN) == 0;
    if (zero_len && pos == r->size - 2) {  // the end marker, where it belongs
        finish(r);
        return;
    }
    if (zero_len && trailer_begins_at(r->fd, pos + 2, r->file_size)) {
        // The end marker with a trailer after it whose footer is not at the
        // end of the file (cut, damaged or followed by more bytes): judging
        // the trailer is its reader's business, the entries end here.
        r->size = pos + 2;
        finish(r);
        return;
    }
    if (zero_len && r->seen == r->expected && std::strcmp(fmt->name, "ULVR") == 0 &&
        unfinished_append_at(r->fd, pos, r->file_size)) {
        // An append was interrupted before it joined its new entries (they
        // follow the end marker, but for their first two bytes) to the
        // archive: the archive ends here, whole, with as many entries as
        // its header counts, and the next append cuts what follows.  A
        // header whose path length was damaged to 0 looks the same but for
        // the count, which then also counts the entries after it.
        r->size = pos + 2;
        finish(r);
        return;
    }
    if (zero_len) {
        zero_length(r, pos, got == fmt->header_len);
        return;
    }
    if (got < fmt->header_len) {  // a cut header, or junk too short for one
        skip_from(r, pos);
        return;
    }

    if (crc_matches(h, fmt)) {
        const uint16_t plen = get16le(h + F_PATH_LEN);
        const uint64_t end = entry_end(r, h, pos);
        if (end == 0) {
            // Covered by its CRC, so most likely the file was cut inside
            // this entry.  A resync would only scan its partial data.
            arc_event ev;
            ev.kind = ARC_CUT;
            ev.offset = pos;
            const uint64_t at = pos + fmt->header_len;
            const size_t n = size_t(std::min<uint64_t>(plen, at <= r->size ? r->size - at : 0));
            r->path.resize(n);
            if (n != 0) r->path.resize(read_at(r->fd, reinterpret_cast<uint8_t*>(r->path.data()), n, at));
            ev.path = r->path.c_str();
            ++r->seen;
            r->pos = r->size;
            queue(r, ev);
            finish(r);
            return;
        }
        if (!fmt->usable(h) || !read_path(r, pos, plen)) {
            arc_event ev;
            ev.kind = ARC_REFUSED;
            ev.offset = pos;
            ev.end = end;
            ++r->seen;
            r->pos = end;
            queue(r, ev);
            return;
        }
        queue_entry(r, pos, end, 0);
        return;
    }

    if (!try_correction(r, pos)) skip_from(r, pos);
}

// Whether what follows a doubtful global header reads as fmt: the end
// marker of an empty archive, or a valid or correctable first header.
bool first_header_parses(arc_reader* r) {
    const uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
    std::vector<uint8_t> h(r->fmt->header_len);
    if (r->size == pos + 2) {
        return read_at(r->fd, h.data(), 2, pos) == 2 && h[0] == 0 && h[1] == 0;
    }
    if (read_at(r->fd, h.data(), h.size(), pos) != h.size()) return false;
    if (arc_correct_header(h.data(), r->fmt) < 0) return false;
    return get16le(h.data()) != 0 && r->fmt->plausible(h.data()) && entry_end(r, h.data(), pos) != 0;
}

// A magic within 3 flipped bits and a version within 1, never the version
// with a refusal of its own behind an intact magic.
bool header_near(const uint8_t* g, const arc_format* fmt) {
    const int dm = arc_magic_distance(g, fmt);
    const int dv = popcount8(uint8_t(g[ULVAR_GH_VERSION] ^ fmt->version));
    return dm <= 3 && dv <= 1 && !(dm == 0 && int(g[ULVAR_GH_VERSION]) == fmt->refused_version);
}

// How far into the file the resync scan behind a destroyed global header
// looks for a first entry.  A zeroed sector at offset 0 takes the first
// entry header with it; the next one lies after that entry's data.
constexpr uint64_t DESTROYED_SCAN_LIMIT = uint64_t(64) << 20;

// Whether a global header too far from fmt's to be a few flipped bits (a
// zeroed or overwritten sector) still stands before entries of fmt, so that
// it is damage rather than another kind of file.  Either a valid footer of
// this format's trailer ends the file (its CRC-32C vouches for the file
// being ours), or the 16 bytes are one byte repeated, as a zeroed or erased
// sector leaves them, and an entry header follows: at offset 16 (valid or
// correctable), or found by a resync scan within DESTROYED_SCAN_LIMIT bytes
// when the lost sector took the first entry's header too.  Other bytes
// before entries without a trailer stay "not an archive": a foreign file
// that merely holds an archive (a tar of one, a header overwritten on
// purpose) is not taken for a damaged one.  The magic must be far: an
// intact magic with another version is a version question, not damage.
bool header_destroyed_before_entries(arc_reader* r, const uint8_t* g) {
    if (arc_magic_distance(g, r->fmt) <= 3) return false;
    trailer_info trailer;
    std::string problem;
    if (trailer_locate(r->fd, r->file_size, UINT64_MAX, &trailer, &problem) == TRAILER_FOUND &&
        trailer.start >= ULVAR_GLOBAL_HEADER_LEN + 2 && trailer.start <= r->file_size)
        return true;
    if (std::any_of(g + 1, g + ULVAR_GLOBAL_HEADER_LEN, [&](uint8_t b) { return b != g[0]; }))
        return false;
    if (first_header_parses(r)) return true;
    const uint64_t full = r->size;
    r->size = std::min<uint64_t>(full, ULVAR_GLOBAL_HEADER_LEN + DESTROYED_SCAN_LIMIT);
    bool is_end = false;
    const uint64_t q = resync(r, ULVAR_GLOBAL_HEADER_LEN, &is_end);
    r->size = full;
    return q != UINT64_MAX && !is_end;
}

}  // namespace

bool arc_header_repairable(int fd, const arc_format* fmt) {
    arc_reader r;
    r.fd = ::dup(fd);
    r.fmt = fmt;
    struct stat st;
    uint8_t g[ULVAR_GLOBAL_HEADER_LEN];
    if (r.fd < 0 || ::fstat(r.fd, &st) != 0 || st.st_size < 0) return false;
    r.size = r.file_size = uint64_t(st.st_size);
    if (read_at(r.fd, g, sizeof g, 0) != sizeof g) return false;
    if (header_near(g, fmt)) return first_header_parses(&r);
    // The walk ends its entries where a trailer begins.
    trailer_info trailer;
    std::string problem;
    if (trailer_locate(r.fd, r.file_size, UINT64_MAX, &trailer, &problem) == TRAILER_FOUND &&
        trailer.start <= r.file_size && trailer.start >= ULVAR_GLOBAL_HEADER_LEN + 2)
        r.size = trailer.start;
    return header_destroyed_before_entries(&r, g);
}

arc_reader::~arc_reader() {
    if (fd >= 0) ::close(fd);
}

int arc_magic_distance(const uint8_t* head, const arc_format* fmt) {
    int d = 0;
    for (int i = 0; i < 4; ++i) d += popcount8(uint8_t(head[i] ^ uint8_t(fmt->name[i])));
    return d;
}

int arc_open(arc_reader* r, const char* archive, const arc_format* fmt) {
    const int fd = ::open(archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ulvar_reportf("%s: cannot open %s: %s\n", ulvar_progname, archive,
                      std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    return arc_open_fd(r, fd, archive, fmt);
}

int arc_open_fd(arc_reader* r, int fd, const char* archive, const arc_format* fmt) {
    r->fd = fd;
    r->fmt = fmt;
    r->archive = archive;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return ULVAR_EXIT_IO;
    r->size = r->file_size = uint64_t(st.st_size);
    // With a trailer the entries end at its first byte: that is where the
    // end marker must end, and neither resync nor plausibility may reach
    // into the trailer.
    trailer_info trailer;
    std::string problem;
    if (trailer_locate(fd, r->file_size, UINT64_MAX, &trailer, &problem) == TRAILER_FOUND &&
        trailer.start <= r->file_size && trailer.start >= ULVAR_GLOBAL_HEADER_LEN + 2)
        r->size = trailer.start;
    uint8_t g[ULVAR_GLOBAL_HEADER_LEN];
    if (read_at(fd, g, sizeof g, 0) != sizeof g) {
        fmt->report_refused(archive, -1, 0);
        return ULVAR_EXIT_CORRUPT;
    }
    const int dm = arc_magic_distance(g, fmt);
    const int dv = popcount8(uint8_t(g[ULVAR_GH_VERSION] ^ fmt->version));
    r->expected = get32le(g + ULVAR_GH_COUNT);
    r->pos = ULVAR_GLOBAL_HEADER_LEN;
    if (dm == 0 && dv == 0) return 0;
    if ((header_near(g, fmt) && first_header_parses(r)) || header_destroyed_before_entries(r, g)) {
        arc_event ev;
        ev.kind = ARC_HEADER_REPAIRED;
        ev.offset = 0;
        queue(r, ev);
        return 0;
    }
    fmt->report_refused(archive, dm == 0 ? -2 : -1, g[ULVAR_GH_VERSION]);
    return ULVAR_EXIT_CORRUPT;
}

arc_kind arc_next(arc_reader* r, arc_event* ev) {
    for (;;) {
        if (!r->queued.empty()) {
            *ev = r->queued.front();
            r->queued.erase(r->queued.begin());
            if (ev->kind == ARC_END) r->stage = 2;
            // Events queued in one step point at the reader's one path and
            // header buffer; only the entry, always queued last, uses them.
            return ev->kind;
        }
        if (r->stage != 0) {
            *ev = arc_event{};
            ev->kind = ARC_END;
            ev->offset = r->pos;
            return ARC_END;
        }
        step(r);
    }
}

arc_kind arc_next_entry(arc_reader* r, arc_event* ev, bool tell_header) {
    for (;;) {
        const arc_kind k = arc_next(r, ev);
        if (k != ARC_HEADER_REPAIRED || tell_header) arc_report(r, ev);
        if (k == ARC_ENTRY || k == ARC_END) return k;
    }
}

int arc_read_data(const arc_reader* r, const arc_event* ev, uint8_t* out) {
    uint64_t done = 0;
    while (done < ev->stored_size) {
        const size_t n = size_t(std::min<uint64_t>(ev->stored_size - done, size_t(1) << 30));
        if (read_at(r->fd, out + done, n, ev->data_offset + done) != n) return -1;
        done += n;
    }
    return 0;
}

int arc_correct_header(uint8_t* h, const arc_format* fmt) {
    const uint32_t s = crc32_of(h, fmt->crc_len) ^ get32le(h + fmt->crc_len);
    if (s == 0) return 0;
    const syndrome_table& t = syndromes(fmt->crc_len);
    if (auto it = t.bit_of.find(s); it != t.bit_of.end()) {
        flip_bit(h, it->second);
        return 1;
    }
    for (uint32_t i = 0; i < t.contrib.size(); ++i) {
        auto it = t.bit_of.find(s ^ t.contrib[i]);
        if (it != t.bit_of.end() && it->second != i) {
            flip_bit(h, i);
            flip_bit(h, it->second);
            return 2;
        }
    }
    return -1;
}

size_t arc_scan_buffer(const uint8_t* buf, size_t from, size_t to, uint64_t base,
                       uint64_t file_size, const arc_format* fmt, arc_scan_stats* stats) {
    const uint64_t hl = fmt->header_len;
    if (stats) stats->positions += to > from ? to - from : 0;
    for (size_t i = from; i < to; ++i) {
        const uint8_t* h = buf + i;
        const uint16_t plen = get16le(h + F_PATH_LEN);
        if (plen == 0 || h[F_LEVEL] > 9 || (h[F_FLAGS] & ~DEFINED_FLAGS) != 0) continue;
        const uint64_t data = base + i + hl + plen;
        const uint64_t stored = get64le(h + F_STORED_SIZE);
        if (data > file_size || stored > file_size - data) continue;
        if (stats) ++stats->fields;
        if (!fmt->plausible(h)) continue;
        if (stats) ++stats->plausible;
        if (!crc_matches(h, fmt)) continue;
        if (!stats) return i;
        ++stats->crc;
    }
    return to;
}

void arc_report_header_repaired(const char* archive, const arc_format* fmt) {
    ulvar_reportf("%s: %s: damaged archive header (magic or version); the entries read as %s v%d\n",
                  ulvar_progname, archive, fmt->name, int(fmt->version));
}

void arc_report(const arc_reader* r, const arc_event* ev) {
    const char* p = ulvar_progname;
    const char* a = r->archive.c_str();
    using ull = unsigned long long;
    switch (ev->kind) {
    case ARC_ENTRY:
        if (ev->corrected_bits > 0)
            ulvar_reportf("%s: %s: entry header at offset %llu corrected (%d bit%s flipped)\n",
                          p, a, ull(ev->offset), ev->corrected_bits,
                          ev->corrected_bits == 1 ? "" : "s");
        break;
    case ARC_HEADER_REPAIRED:
        arc_report_header_repaired(a, r->fmt);
        break;
    case ARC_REFUSED:
        ulvar_reportf("%s: %s: entry at offset %llu refused (unsafe path or invalid field); "
                      "skipped %llu bytes\n",
                      p, a, ull(ev->offset), ull(ev->end - ev->offset));
        break;
    case ARC_SKIPPED:
        ulvar_reportf("%s: %s: no readable entry header at offset %llu; skipped %llu bytes to "
                      "offset %llu\n",
                      p, a, ull(ev->offset), ull(ev->end - ev->offset), ull(ev->end));
        break;
    case ARC_CUT:
        ulvar_reportf("%s: entry %s claims more data than the file holds\n", p, ev->path);
        break;
    case ARC_TRAILING:
        ulvar_reportf("%s: %s: %llu bytes after the end marker at offset %llu ignored\n", p,
                      a, ull(ev->end - ev->offset - 2), ull(ev->offset));
        break;
    case ARC_NO_END:
        ulvar_reportf("%s: %s: no end marker: the archive is truncated\n", p, a);
        break;
    case ARC_COUNT:
        ulvar_reportf("%s: %s: %u entries found, the archive header counts %u\n", p, a,
                      unsigned(ev->seen), unsigned(ev->expected));
        break;
    case ARC_END:
        break;
    }
}
