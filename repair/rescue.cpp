// SPDX-License-Identifier: BSD-2-Clause
// Rescue of archives from a raw image.
//
// Design note
// -----------
// A file system that lost its superblocks, group descriptors or inodes still
// holds every block of every file; what is lost is the order.  An archive
// with a recovery record carries that order itself: the record's table has
// the CRC-32C of every slice of the archive in archive order, and a slice of
// the archive proper is exactly one run of whole file-system blocks (slices
// are 4 KiB or a power of two above, the archive starts a file, and ext4,
// XFS and btrfs place files in 4 KiB blocks).  So a rescue is:
//   1. Scan the image for record headers: the magic ULVRRCVR at any byte,
//      accepted only when its CRC-32C and the geometry it describes hold.
//      Identical headers are one archive (found twice: the section opens
//      and closes with it, and the archive may be on the disk twice).
//   2. Read each record's tables next to its header (both table copies,
//      through either header: the section is usually one run of blocks).
//   3. Scan the image again, block by block: s bytes of the image whose
//      CRC-32C (composed from CRCs of whole blocks and of a block's head and
//      tail, so each byte is hashed a bounded number of times) is a slice's
//      checksum are that slice, wherever they lie.  Data slices of the
//      archive proper start at a block (q = 0); those of the index and the
//      parity slices at a fixed offset q within one, the same for all of a
//      kind since s is a multiple of 4096.  A checksum matched by two
//      different contents (a 2^-32 chance per pair, or a hostile image) is
//      not trusted: that slice is left out, for the record's parity to
//      rebuild, which only a slice matching the checksum leaves.
//   4. Lay the archive out block by block: every block of a slice found
//      where the slice was found; a data slice of several blocks that a
//      fragment border cut in two from the run after the slice before it
//      and the run before the slice after it, each cut tried against its
//      checksum; every other block (the trailer's frame, the last partial
//      slice) as the image has the block that follows the one before it, or
//      precedes the one after it: file systems write a file in runs of
//      consecutive blocks.  The record's tables and headers are written as
//      they were found.
//   5. Heal the layout with its own record (repair/heal.h), which rebuilds
//      up to its share of what steps 3 and 4 could not place, and verify
//      every entry's CRC-16 and SHA-256 and the index.  Only then is it
//      called exact.  An archive whose slices all match but whose entries
//      do not holds a block that only looks like one of its slices: the
//      failing entries' slices are left out in turn until it verifies.
// What a rescue relies on, so, is the record and slices that are whole
// blocks.  Slices larger than the file-system block (8 KiB from 64 MiB of
// protected bytes, up to 64 KiB) survive one fragment border inside them,
// not two (a fragment shorter than a slice): those the record's share must
// cover.  An archive without a record has nothing that tells a scan the
// order of its blocks: it is taken only where its entries follow each other
// in the image from a global header to the end marker, one run of blocks.
#include "repair/rescue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/archive_io.h"
#include "core/entry_fields.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/entry_index.h"
#include "core/format.h"
#include "core/recovery.h"
#include "core/sha256.h"
#include "core/temp_files.h"
#include "repair/heal.h"
#include "repair/repair_cmd.h"

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kChunk = 8ull << 20;
// Bounds on what a scan keeps of record headers, against an image made of
// them: distinct records, and places of one record's header (an archive on
// the disk twice or three times has a few).
constexpr size_t kMaxRecords = 256;
constexpr size_t kMaxPositions = 16;
// Slices of failing entries left out in turn before an archive is given up
// as not exact (each try is a heal).
constexpr size_t kSuspectTries = 64;

// CRC-32C of a 4 KiB run of zero bytes applied to a register: with it the
// checksum of two blocks is shift(crc(first)) ^ crc(second).
struct crc_shift {
    uint32_t col[32];
    explicit crc_shift(uint64_t n = kBlock) {
        static const uint8_t zeros[kBlock] = {};
        for (int i = 0; i < 32; ++i) col[i] = ~crc32c_update(~(1u << i), zeros, n);
    }
    uint32_t operator()(uint32_t v) const {
        uint32_t r = 0;
        for (int i = 0; v; ++i, v >>= 1)
            if (v & 1) r ^= col[i];
        return r;
    }
};

uint64_t image_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t n = 0;
        return ioctl(fd, BLKGETSIZE64, &n) == 0 ? n : 0;
    }
    return uint64_t(st.st_size);
}

// One archive's record as the scan found it.
struct found_record {
    uint8_t header[RECOVERY_HEADER_LEN];
    recovery_layout lay{};
    uint64_t record_off = 0;          // where the section starts in the archive
    std::vector<uint64_t> positions;  // image offsets of the header
    int64_t section_at = -1;          // image offset of the section whose tables verified
    std::vector<std::vector<uint32_t>> tables;  // per segment (empty: not found)
    // The slices a scan looks for: first the data slices wholly in the
    // archive proper (slice i at piece i), then those of the index and
    // metadata sections but the last, then the parity slices.  Each is s
    // bytes of the file from `off` on, with its checksum.
    struct piece {
        uint64_t off;
        uint32_t crc;
    };
    std::vector<piece> pieces;
    uint64_t head_pieces = 0;
    // Per piece: image offset of its first byte (-1 not found, -2 matched
    // by different contents) and the first match's digest.
    std::vector<int64_t> at;
    std::vector<uint64_t> digest;
};

// The pieces of a record whose tables were found.
void list_pieces(found_record* r) {
    const recovery_layout& lay = r->lay;
    const uint64_t s = lay.slice_size;
    auto crc_of = [&](uint64_t seg, uint64_t i) -> const uint32_t* {
        return r->tables[seg].empty() ? nullptr : &r->tables[seg][i];
    };
    r->head_pieces = lay.head_len / s;
    for (uint64_t i = 0; i < lay.data_slices; ++i) {
        const uint64_t seg = i / lay.segment_slices;
        const uint32_t* c = crc_of(seg, i - seg * lay.segment_slices);
        const uint64_t off = i * s;
        if (i < r->head_pieces) {
            r->pieces.push_back({off, c ? *c : 0});
            if (!c) r->pieces.back().off = UINT64_MAX;  // no checksum: never matched
        } else if (c && off >= lay.head_len && off + s <= lay.protected_len) {
            r->pieces.push_back({lay.tail_off + (off - lay.head_len), *c});
        }
    }
    for (uint64_t e = 0; e < lay.segments; ++e) {
        const recovery_segment seg = recovery_segment_at(lay, e);
        for (uint32_t p = 0; p < seg.parity; ++p)
            if (const uint32_t* c = crc_of(e, seg.data + p))
                r->pieces.push_back({r->record_off + recovery_parity_offset(lay, seg, p), *c});
    }
    r->at.assign(r->pieces.size(), -1);
    r->digest.assign(r->pieces.size(), 0);
}

uint64_t record_offset(const recovery_layout& lay) {
    return lay.protected_len > lay.head_len ? lay.tail_off + (lay.protected_len - lay.head_len)
                                            : lay.head_len + 48;
}

int read_at(int fd, uint64_t off, uint8_t* out, uint64_t len) {
    aio_ranges bad;
    return aio_pread(fd, off, out, len, &bad) == int64_t(len) ? 0 : -1;
}

// Step 1.
// Also collects into *starts the blocks that begin with a global header
// (magic and version): where archives without a record may start.
int find_headers(int fd, uint64_t size, std::vector<found_record>* out,
                 std::vector<uint64_t>* starts) {
    std::vector<uint8_t> buf(kChunk + RECOVERY_HEADER_LEN);
    for (uint64_t off = 0; off < size; off += kChunk) {
        const uint64_t n = std::min<uint64_t>(buf.size(), size - off);
        if (read_at(fd, off, buf.data(), n) != 0) return -1;
        const uint64_t scan = std::min<uint64_t>(n, kChunk);
        for (uint64_t b = 0; b + ULVAR_GLOBAL_HEADER_LEN <= scan && starts->size() < kMaxRecords; b += kBlock)
            if (std::memcmp(buf.data() + b, "ULVR", 4) == 0 && buf[b + 4] == ULVAR_FORMAT_VERSION &&
                buf[b + 5] == 0)
                starts->push_back(off + b);
        for (const uint8_t* p = buf.data();;) {
            const uint8_t* q = static_cast<const uint8_t*>(
                memmem(p, size_t(buf.data() + scan - p), RECOVERY_MAGIC, sizeof RECOVERY_MAGIC));
            if (!q) break;
            p = q + 1;
            const uint64_t at = uint64_t(q - buf.data());
            if (at + RECOVERY_HEADER_LEN > n) continue;
            recovery_layout lay{};
            if (recovery_header_decode(q, &lay) != 0) continue;
            // An archive and its record lie inside the image, or this is
            // no header of one (a hostile image may hold any).
            if (lay.protected_len > size || lay.section_len > size - lay.protected_len) continue;
            auto same = std::find_if(out->begin(), out->end(), [&](const found_record& r) {
                return std::memcmp(r.header, q, RECOVERY_HEADER_LEN) == 0;
            });
            if (same == out->end()) {
                if (out->size() == kMaxRecords) continue;
                found_record r;
                std::memcpy(r.header, q, RECOVERY_HEADER_LEN);
                r.lay = lay;
                r.record_off = record_offset(lay);
                out->push_back(std::move(r));
                same = out->end() - 1;
            }
            if (same->positions.size() < kMaxPositions) same->positions.push_back(off + at);
        }
        if (scan < kChunk) break;
    }
    return 0;
}

// Step 2: the tables through each header found, as opening or closing one.
void load_tables(int fd, uint64_t size, found_record* r) {
    const recovery_layout& lay = r->lay;
    r->tables.assign(lay.segments, {});
    for (uint64_t p : r->positions) {
        for (uint64_t back : {uint64_t(0), lay.section_len - RECOVERY_HEADER_LEN}) {
            if (p < back) continue;
            const uint64_t base = p - back;
            if (base + lay.section_len > size) continue;
            const recovery_read_fn section = recovery_fd_reader(fd, base, lay.section_len);
            bool any = false;
            for (uint64_t e = 0; e < lay.segments; ++e) {
                if (!r->tables[e].empty()) continue;
                std::vector<uint32_t> crcs;
                if (recovery_load_table(lay, e, section, &crcs)) {
                    r->tables[e] = std::move(crcs);
                    any = true;
                }
            }
            if (any && r->section_at < 0) r->section_at = int64_t(base);
        }
    }
}

uint64_t digest_of(const uint8_t* p, uint64_t n) {
    uint8_t d[32];
    ulvar_sha256(p, n, d);
    uint64_t v = 0;
    std::memcpy(&v, d, sizeof v);
    return v;
}

// Step 3, for every record at once.  Pieces fall in classes by their
// offset within a 4 KiB block (q) and their length: a piece of class
// (q, L) is, where the file system kept its blocks in order, the L bytes
// of the image from q bytes into some block on, whose CRC-32C is composed
// from the CRCs of the first block's last 4096 - q bytes, the full blocks
// and the last block's first q bytes.
int place_slices(int fd, uint64_t size, std::vector<found_record>* recs) {
    struct want {
        size_t rec;
        size_t piece;
    };
    struct piece_class {
        uint64_t q, len;
        uint64_t blocks() const { return (q + len + kBlock - 1) / kBlock; }
        std::unordered_map<uint32_t, std::vector<want>> by_crc;
    };
    std::vector<piece_class> classes;
    for (size_t k = 0; k < recs->size(); ++k) {
        found_record& r = (*recs)[k];
        for (size_t p = 0; p < r.pieces.size(); ++p) {
            if (r.pieces[p].off == UINT64_MAX) continue;
            const uint64_t q = r.pieces[p].off % kBlock, len = r.lay.slice_size;
            auto c = std::find_if(classes.begin(), classes.end(),
                                  [&](const piece_class& x) { return x.q == q && x.len == len; });
            if (c == classes.end()) {
                classes.push_back({q, len, {}});
                c = classes.end() - 1;
            }
            c->by_crc[r.pieces[p].crc].push_back({k, p});
        }
    }
    if (classes.empty()) return 0;
    uint64_t wmax = 1;
    std::vector<uint64_t> qs;  // the distinct q of the classes, 0 aside
    for (const piece_class& c : classes) {
        wmax = std::max(wmax, c.blocks());
        if (c.q && std::find(qs.begin(), qs.end(), c.q) == qs.end()) qs.push_back(c.q);
    }
    const crc_shift shift;
    std::vector<crc_shift> shift_q;  // by the bytes of a last block's head
    for (uint64_t q : qs) shift_q.emplace_back(q);
    const uint64_t keep = (wmax - 1) * kBlock;  // blocks carried from the chunk before
    std::vector<uint8_t> buf(keep + kChunk);
    std::vector<uint32_t> full;
    std::vector<std::vector<uint32_t>> head(qs.size()), tail(qs.size());
    uint64_t held = 0;  // bytes of the chunk before at the front of buf
    for (uint64_t off = 0; off + kBlock <= size; off += kChunk) {
        const uint64_t n = std::min<uint64_t>(kChunk, (size - off) / kBlock * kBlock);
        if (read_at(fd, off, buf.data() + held, n) != 0) return -1;
        const uint64_t blocks = (held + n) / kBlock;
        const uint64_t first = off / kBlock - held / kBlock;  // image block of buf[0]
        full.resize(blocks);
        for (uint64_t b = 0; b < blocks; ++b) full[b] = crc32c_of(buf.data() + b * kBlock, kBlock);
        for (size_t j = 0; j < qs.size(); ++j) {
            head[j].resize(blocks);
            tail[j].resize(blocks);
            for (uint64_t b = 0; b < blocks; ++b) {
                head[j][b] = crc32c_of(buf.data() + b * kBlock, qs[j]);
                tail[j][b] = crc32c_of(buf.data() + b * kBlock + qs[j], kBlock - qs[j]);
            }
        }
        for (piece_class& c : classes) {
            const uint64_t nb = c.blocks();
            const size_t j = c.q ? size_t(std::find(qs.begin(), qs.end(), c.q) - qs.begin()) : 0;
            for (uint64_t end = held / kBlock; end < blocks; ++end) {
                if (end + 1 < nb) continue;
                const uint64_t start = end + 1 - nb;
                uint32_t crc;
                if (c.q == 0) {
                    crc = full[start];
                    for (uint64_t b = start + 1; b <= end; ++b) crc = shift(crc) ^ full[b];
                } else {
                    crc = tail[j][start];
                    for (uint64_t b = start + 1; b < end; ++b) crc = shift(crc) ^ full[b];
                    crc = shift_q[j](crc) ^ head[j][end];
                }
                const auto hit = c.by_crc.find(crc);
                if (hit == c.by_crc.end()) continue;
                const uint64_t dg = digest_of(buf.data() + start * kBlock + c.q, c.len);
                for (const want& x : hit->second) {
                    found_record& r = (*recs)[x.rec];
                    int64_t& at = r.at[x.piece];
                    if (at == -1) {
                        at = int64_t((first + start) * kBlock + c.q);
                        r.digest[x.piece] = dg;
                    } else if (at >= 0 && r.digest[x.piece] != dg) {
                        at = -2;
                    }
                }
            }
        }
        // Keep the last wmax - 1 blocks for windows that end in the next chunk.
        const uint64_t carry = std::min<uint64_t>(keep, blocks * kBlock);
        std::memmove(buf.data(), buf.data() + blocks * kBlock - carry, carry);
        held = carry;
        if (n < kChunk) break;
    }
    return 0;
}

// Step 4: the archive's bytes into fd `out`.
int lay_out(int img, uint64_t size, const found_record& r, int out, rescued_archive* rep) {
    const recovery_layout& lay = r.lay;
    const uint64_t s = lay.slice_size, w = s / kBlock;
    // The trailer's table has a record per section (index, metadata when
    // there is one, record) and the footer: the heal writes the trailer
    // again, so its length need only be near.
    const uint64_t file_size = r.record_off + lay.section_len + 3 * 32 + 48;
    const uint64_t blocks = (file_size + kBlock - 1) / kBlock;
    const uint64_t img_blocks = size / kBlock;
    std::vector<int64_t> map(blocks, -1);
    std::vector<bool> fixed(blocks, false);
    auto anchor = [&](uint64_t fb, int64_t ib) {
        if (fb < blocks && ib >= 0 && uint64_t(ib) < img_blocks) {
            map[fb] = ib;
            fixed[fb] = true;
        }
    };
    for (uint64_t i = 0; i < r.at.size(); ++i) {
        ++rep->slices;
        if (r.at[i] == -2) ++rep->ambiguous;
        if (r.at[i] < 0) continue;
        ++rep->found;
        const uint64_t off = r.pieces[i].off, nb = (off % kBlock + s + kBlock - 1) / kBlock;
        for (uint64_t j = 0; j < nb; ++j) anchor(off / kBlock + j, r.at[i] / int64_t(kBlock) + int64_t(j));
    }
    // A slice of several blocks that a run border of the file system cut in
    // two is found in no single run: its first blocks follow the slice
    // before it, its last ones precede the slice after it.  Each cut is
    // tried against the slice's checksum, from the blocks' own CRCs.
    if (w > 1) {
        const crc_shift shift;
        std::vector<uint8_t> block(kBlock);
        auto crc_at = [&](int64_t ib, uint32_t* c) {
            if (ib < 0 || uint64_t(ib) >= img_blocks ||
                read_at(img, uint64_t(ib) * kBlock, block.data(), kBlock) != 0)
                return false;
            *c = crc32c_of(block.data(), kBlock);
            return true;
        };
        for (uint64_t i = 0; i < r.head_pieces; ++i) {
            if (r.at[i] != -1 || r.pieces[i].off == UINT64_MAX) continue;
            const uint64_t e = i / lay.segment_slices;
            if (r.tables[e].empty()) continue;
            const uint32_t want = r.tables[e][i - e * lay.segment_slices];
            const uint64_t fb = i * w;
            // The next placed block after the slice, within one slice.
            uint64_t next = fb + w;
            while (next < std::min<uint64_t>(blocks, fb + 2 * w) && map[next] < 0) ++next;
            const bool fwd = fb > 0 && map[fb - 1] >= 0;
            const bool bwd = next < blocks && map[next] >= 0;
            if (!fwd || !bwd) continue;
            std::vector<uint32_t> from_fwd(w), from_bwd(w);
            bool ok = true;
            for (uint64_t j = 0; j < w && ok; ++j)
                ok = crc_at(map[fb - 1] + 1 + int64_t(j), &from_fwd[j]) &&
                     crc_at(map[next] - int64_t(next - fb - j), &from_bwd[j]);
            if (!ok) continue;
            for (uint64_t cut = 1; cut < w; ++cut) {
                uint32_t c = from_fwd[0];
                for (uint64_t j = 1; j < w; ++j) c = shift(c) ^ (j < cut ? from_fwd[j] : from_bwd[j]);
                if (c != want) continue;
                for (uint64_t j = 0; j < w; ++j)
                    anchor(fb + j, j < cut ? map[fb - 1] + 1 + int64_t(j)
                                           : map[next] - int64_t(next - fb - j));
                ++rep->found;
                break;
            }
        }
    }
    if (r.section_at >= 0) {
        // The section's first and last blocks where its tables were found.
        const uint64_t open = uint64_t(r.section_at);
        const uint64_t close = open + lay.section_len - RECOVERY_HEADER_LEN;
        const uint64_t fo = r.record_off, fc = r.record_off + lay.section_len - RECOVERY_HEADER_LEN;
        if (open % kBlock == fo % kBlock) anchor(fo / kBlock, int64_t(open / kBlock));
        if (close % kBlock == fc % kBlock) anchor(fc / kBlock, int64_t(close / kBlock));
    }
    // Ambiguous slices stay out (zeros), whatever their neighbours suggest.
    std::vector<bool> hole(blocks, false);
    for (uint64_t i = 0; i < r.head_pieces; ++i)
        if (r.at[i] == -2)
            for (uint64_t j = 0; j < w; ++j) hole[i * w + j] = true;
    for (uint64_t b = 1; b < blocks; ++b)
        if (map[b] < 0 && !hole[b] && map[b - 1] >= 0 && uint64_t(map[b - 1]) + 1 < img_blocks)
            map[b] = map[b - 1] + 1;
    for (uint64_t b = blocks - 1; b-- > 0;)
        if (map[b] < 0 && !hole[b] && map[b + 1] > 0) map[b] = map[b + 1] - 1;
    std::vector<uint8_t> block(kBlock);
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t n = std::min<uint64_t>(kBlock, file_size - b * kBlock);
        std::fill(block.begin(), block.end(), 0);
        if (map[b] >= 0 && !hole[b] && read_at(img, uint64_t(map[b]) * kBlock, block.data(), kBlock) != 0)
            return -1;
        if (aio_pwrite_all(out, block.data(), n, b * kBlock) != 0) return -1;
    }
    // The record's headers and tables as they were found: the heal takes
    // every checksum from them.
    if (aio_pwrite_all(out, r.header, RECOVERY_HEADER_LEN, r.record_off) != 0 ||
        aio_pwrite_all(out, r.header, RECOVERY_HEADER_LEN,
                       r.record_off + lay.section_len - RECOVERY_HEADER_LEN) != 0)
        return -1;
    for (uint64_t e = 0; e < lay.segments; ++e) {
        const std::vector<uint32_t>& t = r.tables[e];
        if (t.empty()) continue;
        const recovery_segment seg = recovery_segment_at(lay, e);
        std::vector<uint8_t> bytes(t.size() * 4 + 4);
        for (size_t i = 0; i < t.size(); ++i) put32le(bytes.data() + 4 * i, t[i]);
        put32le(bytes.data() + 4 * t.size(), recovery_crc32c(bytes.data(), 4 * t.size()));
        const uint64_t tlen = recovery_table_len(seg);
        if (bytes.size() != tlen ||
            aio_pwrite_all(out, bytes.data(), tlen, r.record_off + seg.block_off) != 0 ||
            aio_pwrite_all(out, bytes.data(), tlen,
                           r.record_off + seg.block_off + tlen + uint64_t(seg.parity) * s) != 0)
            return -1;
    }
    // The trailer's lead, when it came through, tells the archive's length.
    uint8_t lead[48];
    if (read_at(out, lay.head_len, lead, sizeof lead) == 0 && std::memcmp(lead, "ULTR", 4) == 0 &&
        get64le(lead + 8) == lay.head_len) {
        const uint64_t end = lay.head_len + get64le(lead + 16);
        if (end >= r.record_off + lay.section_len && end < file_size && ftruncate(out, off_t(end)) != 0)
            return -1;
    }
    rep->size = file_size;
    return 0;
}

// The archive without a record whose global header is at image offset p,
// when its entries follow each other in the image up to the end marker:
// its length (the trailer's too when its lead says where it ends), else 0.
// *entries_end is the offset past the end marker, relative to p.
uint64_t plain_length(int fd, uint64_t size, uint64_t p, uint64_t* entries_end) {
    std::vector<uint8_t> head(ULVAR_ENTRY_HEADER_LEN + ULVAR_PATH_MAX);
    for (uint64_t pos = p + ULVAR_GLOBAL_HEADER_LEN; pos + 2 <= size;) {
        const uint64_t want = std::min<uint64_t>(head.size(), size - pos);
        if (read_at(fd, pos, head.data(), want) != 0) return 0;
        FILE* mem = fmemopen(head.data(), want, "rb");
        if (!mem) return 0;
        entry_header h{};
        const int r = read_entry_header(mem, &h);
        std::fclose(mem);
        if (r == ULVAR_HEADER_END) {
            *entries_end = pos + 2 - p;
            uint8_t lead[48];
            if (pos + 2 + sizeof lead <= size && read_at(fd, pos + 2, lead, sizeof lead) == 0 &&
                std::memcmp(lead, "ULTR", 4) == 0 && get64le(lead + 8) == *entries_end &&
                get64le(lead + 16) <= size - (pos + 2))
                return *entries_end + get64le(lead + 16);
            return *entries_end;
        }
        if (r != 0) return 0;
        const uint64_t len = ULVAR_ENTRY_HEADER_LEN + std::strlen(h.path) + h.stored_size;
        const bool fits = h.stored_size <= size && len <= size - pos;
        entry_header_free(&h);
        if (!fits) return 0;
        pos += len;
    }
    return 0;
}

// Data slices (of size s) touched by an entry of the archive on fd that
// fails its checks, up to the first header that cannot be read.
std::vector<uint64_t> failing_slices(int fd, uint64_t limit, uint64_t s) {
    std::vector<uint64_t> out;
    std::vector<uint8_t> head(ULVAR_ENTRY_HEADER_LEN + ULVAR_PATH_MAX);
    for (uint64_t pos = ULVAR_GLOBAL_HEADER_LEN; pos + 2 <= limit;) {
        const uint64_t want = std::min<uint64_t>(head.size(), limit - pos);
        if (read_at(fd, pos, head.data(), want) != 0) break;
        FILE* mem = fmemopen(head.data(), want, "rb");
        if (!mem) break;
        entry_header h{};
        const int r = read_entry_header(mem, &h);
        std::fclose(mem);
        if (r != 0) {
            if (r != ULVAR_HEADER_END) out.push_back(pos / s);
            break;
        }
        const uint64_t data_at = pos + ULVAR_ENTRY_HEADER_LEN + std::strlen(h.path);
        const uint64_t end = data_at + h.stored_size;
        bool ok = end <= limit;
        if (ok && !(h.flags & ENTRY_FLAG_DIR)) {
            std::vector<uint8_t> stored(std::max<uint64_t>(1, h.stored_size));
            ok = read_at(fd, data_at, stored.data(), h.stored_size) == 0;
            const entry_fields fields = entry_fields_of(h);
            std::string quiet;
            entry_messages_to(&quiet);
            uint64_t raw_len = 0;
            int corrected = 0;
            ok = ok && entry_verify(stored.data(), h.stored_size, fields, &raw_len, &corrected) == 0 &&
                 raw_len == h.raw_size;
            entry_messages_to(nullptr);
        }
        entry_header_free(&h);
        if (!ok)
            for (uint64_t i = pos / s; i <= (std::min(end, limit) - 1) / s; ++i) out.push_back(i);
        if (end > limit) break;
        pos = end;
    }
    return out;
}

// The healed archive at path is exact: the heal completed, every entry
// verifies, and its index (when it has one) loads.
bool verified(const std::string& path, const heal_outcome& h) {
    if (!h.has_record || !h.complete) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = heal_entries_verify(fd, h.lay.head_len);
    if (ok && h.lay.protected_len > h.lay.head_len) {
        struct stat st;
        archive_index idx;
        std::string why;
        ok = fstat(fd, &st) == 0 &&
             index_load(fd, uint64_t(st.st_size), h.lay.head_len - 2, &idx, &why) == INDEX_LOADED;
    }
    close(fd);
    return ok;
}

// A heal of the laid-out archive at `laid`: its outcome, and the file holding
// the result (the healed copy, or `laid` itself when it needed nothing).
struct heal_try {
    heal_outcome h;
    std::string result;
    bool exact = false;
};

int heal_laid(const std::string& laid, const char* dir, int max_level, double budget, heal_try* t) {
    t->h = heal_outcome{};
    if (heal_archive(laid.c_str(), &t->h, true, dir, heal_decoders{max_level, budget}) != 0) return -1;
    t->result = t->h.image.empty() ? laid : t->h.image;
    t->exact = verified(t->result, t->h);
    return 0;
}

// out_dir/rescued-N for the next N whose archive is not there yet, either
// exact or not: a rescue run again never writes over an earlier one's.
std::string next_name(const char* out_dir, unsigned* number) {
    for (;;) {
        const std::string base = std::string(out_dir) + "/rescued-" + std::to_string(++*number);
        struct stat st;
        if (lstat((base + ".ulvar").c_str(), &st) != 0 && lstat((base + ".incomplete.ulvar").c_str(), &st) != 0)
            return base;
    }
}

}  // namespace

int rescue_image(const char* progname, const char* image, const char* out_dir,
                 std::vector<rescued_archive>* found) {
    // The heal uses the standard BCH decode only: what a rescue misses are
    // whole blocks, which no deep decoder brings back, and each deep search
    // would spend its budget on every entry they touch.  An archive that
    // comes out incomplete is for ulvar -r and its deep levels.
    const int max_level = 0;
    const double time_budget = 1.0;
    ulvar_set_progname(progname);
    const int img = open(image, O_RDONLY | O_CLOEXEC);
    if (img < 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", ulvar_progname, image, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } img_owner{img};
    const uint64_t size = image_size(img);
    std::vector<found_record> recs;
    std::vector<uint64_t> starts;
    if (find_headers(img, size, &recs, &starts) != 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, image, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    for (found_record& r : recs) load_tables(img, size, &r);
    // Records whose tables are all gone cannot order anything.
    std::vector<found_record> usable;
    uint64_t tableless = 0;
    for (found_record& r : recs) {
        if (std::all_of(r.tables.begin(), r.tables.end(), [](const auto& t) { return t.empty(); })) {
            ++tableless;
            continue;
        }
        list_pieces(&r);
        usable.push_back(std::move(r));
    }
    if (place_slices(img, size, &usable) != 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, image, std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    // Archives without a record: only where their entries lie in order, and
    // not where an archive just found by its record starts.
    struct plain {
        uint64_t at, len, entries_end;
    };
    std::vector<plain> plains;
    for (uint64_t p : starts) {
        uint64_t end = 0;
        const uint64_t len = plain_length(img, size, p, &end);
        if (len == 0) continue;
        // Its trailer, when it lies in order too, tells whether it has a
        // record (then the scan by records has it); without the trailer, an
        // archive just found by its record with the same length is taken
        // to be this one.
        bool has_record = len == end && std::any_of(usable.begin(), usable.end(), [&](const found_record& r) {
            return r.lay.head_len == end;
        });
        uint8_t lead[48];
        if (len > end && read_at(img, p + end, lead, sizeof lead) == 0) {
            const uint64_t n = get16le(lead + 6), table = get64le(lead + 24);
            std::vector<uint8_t> t(n * 32);
            if (table >= end && table + t.size() <= len && read_at(img, p + table, t.data(), t.size()) == 0)
                for (uint64_t i = 0; i < n; ++i) has_record = has_record || get32le(t.data() + 32 * i) == 2;
        }
        if (!has_record) plains.push_back({p, len, end});
    }
    std::printf("%s: %s: %zu archive(s) found by their recovery records", ulvar_progname, image,
                usable.size());
    if (tableless) std::printf(", %llu record(s) without a readable table", (unsigned long long)tableless);
    if (!plains.empty()) std::printf(", %zu without a record whose entries lie in order", plains.size());
    std::printf("\n");
    if (usable.empty() && plains.empty()) return ULVAR_EXIT_CORRUPT;
    if (ulvar_repair::mkdir_p(out_dir, 0755) != 0) {
        std::fprintf(stderr, "%s: cannot create output directory %s: %s\n", ulvar_progname, out_dir,
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    int status = 0;
    unsigned number = 0;  // of the last archive written
    for (size_t k = 0; k < usable.size(); ++k) {
        rescued_archive rep;
        const std::string base = next_name(out_dir, &number);
        const std::string laid = base + ".ulvar";
        std::string temp;
        int slot = -1;
        const int fd = temp_create_for(laid.c_str(), nullptr, &temp, &slot);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot create temp file for %s: %s\n", ulvar_progname,
                         laid.c_str(), std::strerror(errno));
            return ULVAR_EXIT_IO;
        }
        const int laid_out = lay_out(img, size, usable[k], fd, &rep);
        const bool synced = laid_out == 0 && fsync(fd) == 0;
        close(fd);
        if (!synced) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname, temp.c_str(),
                         std::strerror(errno));
            unlink(temp.c_str());
            temp_guard_remove(slot);
            return ULVAR_EXIT_IO;
        }
        heal_try t;
        if (heal_laid(temp, out_dir, max_level, time_budget, &t) != 0) {
            unlink(temp.c_str());
            temp_guard_remove(slot);
            return ULVAR_EXIT_IO;
        }
        if (!t.exact && t.h.has_record && t.h.complete) {
            // Every slice matches its checksum, yet an entry fails: a block
            // that only looks like one of this archive's took a slice's
            // place (a hostile image can make one).  Each slice of the
            // failing entries is left out in turn, for the record to
            // rebuild, until the archive verifies; a bounded number of
            // tries.
            const int rfd = open(t.result.c_str(), O_RDONLY | O_CLOEXEC);
            const std::vector<uint64_t> suspects =
                rfd >= 0 ? failing_slices(rfd, t.h.lay.head_len, t.h.lay.slice_size)
                         : std::vector<uint64_t>{};
            if (rfd >= 0) close(rfd);
            const uint64_t s = t.h.lay.slice_size;
            const int lfd = open(temp.c_str(), O_RDWR | O_CLOEXEC);
            std::vector<uint8_t> keep(s), zero(s, 0);
            size_t tries = 0;
            for (uint64_t i : suspects) {
                if (lfd < 0 || ++tries > kSuspectTries) break;
                if (!t.h.image.empty()) unlink(t.h.image.c_str());
                t.h.image_guard.release();
                if (read_at(lfd, i * s, keep.data(), s) != 0 ||
                    aio_pwrite_all(lfd, zero.data(), s, i * s) != 0 ||
                    heal_laid(temp, out_dir, max_level, time_budget, &t) != 0)
                    break;
                if (t.exact) break;
                if (aio_pwrite_all(lfd, keep.data(), s, i * s) != 0) break;
            }
            if (!t.exact) {
                // Nothing of the failing entries is kept as it was found.
                for (uint64_t i : suspects)
                    if (lfd >= 0) (void)aio_pwrite_all(lfd, zero.data(), s, i * s);
                if (!t.h.image.empty()) unlink(t.h.image.c_str());
                t.h.image_guard.release();
                t.result = temp;
            }
            if (lfd >= 0) close(lfd);
        }
        heal_outcome& h = t.h;
        const std::string& result = t.result;
        rep.rebuilt = h.rebuilt;
        rep.lost = h.lost.size() + h.found.lost_tables.size();
        const bool exact = t.exact;
        rep.exact = exact;
        rep.entries_end = h.lay.head_len;
        rep.path = exact ? laid : base + ".incomplete.ulvar";
        if (rename(result.c_str(), rep.path.c_str()) != 0) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname, rep.path.c_str(),
                         std::strerror(errno));
            unlink(result.c_str());
            if (result != temp) unlink(temp.c_str());
            temp_guard_remove(slot);
            return ULVAR_EXIT_IO;
        }
        chmod(rep.path.c_str(), 0644);
        h.image_guard.release();
        if (result != temp) unlink(temp.c_str());
        temp_guard_remove(slot);
        struct stat st;
        if (stat(rep.path.c_str(), &st) == 0) rep.size = uint64_t(st.st_size);
        std::printf("%s: %llu bytes; %llu of %llu slices found by their checksums", rep.path.c_str(),
                    (unsigned long long)rep.size, (unsigned long long)rep.found,
                    (unsigned long long)rep.slices);
        if (rep.ambiguous) std::printf(" (%llu ambiguous, left out)", (unsigned long long)rep.ambiguous);
        std::printf("; %llu slices rebuilt by the record; %s\n", (unsigned long long)rep.rebuilt,
                    exact ? "exact"
                          : (std::to_string(rep.lost) +
                             " still damaged: not exact (ulvar -r recovers its entries)")
                                .c_str());
        if (!exact) status = ULVAR_EXIT_CORRUPT;
        if (found) found->push_back(rep);
    }
    for (size_t k = 0; k < plains.size(); ++k) {
        const plain& pl = plains[k];
        rescued_archive rep;
        const std::string base = next_name(out_dir, &number);
        std::string temp;
        int slot = -1;
        const int fd = temp_create_for((base + ".ulvar").c_str(), nullptr, &temp, &slot);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot create temp file for %s.ulvar: %s\n", ulvar_progname,
                         base.c_str(), std::strerror(errno));
            return ULVAR_EXIT_IO;
        }
        bool io_ok = true;
        std::vector<uint8_t> buf(1u << 20);
        for (uint64_t done = 0; io_ok && done < pl.len;) {
            const uint64_t n = std::min<uint64_t>(buf.size(), pl.len - done);
            io_ok = read_at(img, pl.at + done, buf.data(), n) == 0 &&
                    aio_pwrite_all(fd, buf.data(), n, done) == 0;
            done += n;
        }
        rep.exact = io_ok && heal_entries_verify(fd, pl.entries_end);
        if (rep.exact && pl.len > pl.entries_end) {
            // The trailer came along: its index must hold too.
            archive_index idx;
            std::string why;
            const index_state st = index_load(fd, pl.len, pl.entries_end - 2, &idx, &why);
            rep.exact = st == INDEX_LOADED || st == INDEX_NONE;
        }
        rep.entries_end = pl.entries_end;
        io_ok = io_ok && fsync(fd) == 0;
        close(fd);
        rep.path = base + (rep.exact ? ".ulvar" : ".incomplete.ulvar");
        if (!io_ok || rename(temp.c_str(), rep.path.c_str()) != 0) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", ulvar_progname, rep.path.c_str(),
                         std::strerror(errno));
            unlink(temp.c_str());
            temp_guard_remove(slot);
            return ULVAR_EXIT_IO;
        }
        temp_guard_remove(slot);
        chmod(rep.path.c_str(), 0644);
        rep.size = pl.len;
        std::printf("%s: %llu bytes; no recovery record: its entries as they lie from byte %llu of "
                    "the image; %s\n",
                    rep.path.c_str(), (unsigned long long)rep.size, (unsigned long long)pl.at,
                    rep.exact ? "every entry verifies" : "an entry fails: not exact (ulvar -r recovers the others)");
        if (!rep.exact) status = ULVAR_EXIT_CORRUPT;
        if (found) found->push_back(rep);
    }
    return status;
}
