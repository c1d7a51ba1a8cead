// SPDX-License-Identifier: BSD-2-Clause
// Healing from the recovery record.
//
// Design note
// -----------
// Two layers protect the same bytes in different ways: the recovery record
// rebuilds whole slices, up to the parity count of each stripe, but knows
// nothing of entries; BCH corrects scattered bits inside each entry but
// cannot carry a lost sector.  Healing alternates them:
//   1. rebuild every erased slice whose stripe has few enough erasures;
//   2. for every entry whose stored bytes touch a slice still erased, decode
//      the stored bytes with BCH's standard decode, accept the blob only
//      when its CRC-16 and the SHA-256 of its data match the header, and
//      write the blob's BCH encoding back: that is exactly the stored bytes
//      (the code is systematic and deterministic), so each slice the entry
//      covers is re-checked against its CRC-32C and leaves the erasure set
//      when it matches;
//   3. when step 2 removed nothing, the same for the entries the standard
//      decode could not restore, through the deep decoders up to Chase-1
//      (list decoding and one trial per bit, within the time budget per
//      entry: t + 1 errors in a block), until the first one whose
//      re-encoding removes a slice: the rebuild and the cheap decode may
//      now do the rest.  Chase-2 and the cross-block search are left to the
//      repair that follows: they spend the whole budget on every entry they
//      cannot recover, and an archive past healing has one such entry per
//      lost sector;
//   4. repeat from 1 while a round removed a slice from the set.
// Convergence: the erasure set only shrinks (a slice leaves it only when its
// bytes match the stored CRC-32C, and nothing ever puts one back), it is
// finite, and a round that removes nothing ends the loop; so the loop ends
// after at most (erased slices + 1) rounds, and in practice after two or
// three: steps 2 and 3 are what lower a stripe's erasures below its parity
// count.  The deep searches are bounded too: an entry a search gave up on
// is not searched again while its bytes stay the same, and its bytes change
// only when a rebuild restores a slice of it, which shrinks the set; so an
// entry is searched at most once per round, and each search ends within
// its budget.  Those it gave up on are handed to the repair that follows,
// which does not search the same bytes to the same level twice.
// Every byte written into the copy is either a rebuilt slice that matches
// its CRC-32C or an entry that passed its CRC-16 and SHA-256, so healing
// never makes the copy worse than the archive it came from.
#include "repair/heal.h"

#include "core/append_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/archive_lock.h"
#include "core/entry_index.h"
#include "core/trailer.h"
#include "core/base.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "bch/bch.h"
#include "core/archive_io.h"
#include "core/entry_fields.h"
#include "repair/repair_cmd.h"

namespace {

// The highest deep repair level the heal loop uses.
constexpr int kHealDeepLevel = 1;

struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};


// The copy being healed, with the stored CRC-32C of every data slice.
class image {
public:
    image(int fd, const recovery_layout& lay, uint64_t record_off)
        : fd_(fd), lay_(lay), data_(recovery_protected_reader(fd, lay)),
          section_(recovery_fd_reader(fd, record_off, lay.section_len)) {}

    const recovery_read_fn& data() const { return data_; }
    const recovery_read_fn& section() const { return section_; }

    // True when data slice i of the copy matches its stored CRC-32C.
    bool slice_good(uint64_t i) {
        const uint64_t seg = i / lay_.segment_slices;
        auto it = tables_.find(seg);
        if (it == tables_.end()) {
            std::vector<uint32_t> crcs;
            if (!recovery_load_table(lay_, seg, section_, &crcs)) crcs.clear();
            it = tables_.emplace(seg, std::move(crcs)).first;
        }
        if (it->second.empty()) return false;
        std::vector<uint8_t> buf(lay_.slice_size, 0);
        const uint64_t off = i * lay_.slice_size;
        const uint64_t n = std::min<uint64_t>(lay_.slice_size, lay_.protected_len - off);
        if (data_(off, buf.data(), n, nullptr) != int64_t(n)) return false;
        return recovery_crc32c(buf.data(), lay_.slice_size) ==
               it->second[i - seg * lay_.segment_slices];
    }

    int put_slice(uint64_t i, const uint8_t* bytes) {
        uint64_t done = 0;
        for (const auto& [fo, fl] : recovery_file_ranges(lay_, i * lay_.slice_size, lay_.slice_size)) {
            if (aio_pwrite_all(fd_, bytes + done, fl, fo) != 0) return -1;
            done += fl;
        }
        return 0;
    }

private:
    int fd_;
    recovery_layout lay_;
    recovery_read_fn data_, section_;
    std::map<uint64_t, std::vector<uint32_t>> tables_;
};

// Walks the entries of an archive file: calls `visit(header, entry offset,
// end of its stored data)` for each until it returns false; returns the
// offset where the walk stopped (the end marker's, or that of a header it
// could not read).
template <class Visit>
uint64_t walk_entries(int fd, uint64_t limit, Visit visit) {
    uint64_t pos = ULVAR_GLOBAL_HEADER_LEN;
    std::vector<uint8_t> head(ULVAR_ENTRY_HEADER_LEN + ULVAR_PATH_MAX);
    while (pos + 2 <= limit) {
        // The fixed part first, then exactly the path it announces.
        uint64_t want = std::min<uint64_t>(ULVAR_ENTRY_HEADER_LEN, limit - pos);
        if (aio_pread(fd, pos, head.data(), want, nullptr) != int64_t(want)) return pos;
        if (want == ULVAR_ENTRY_HEADER_LEN) {
            want = std::min<uint64_t>(ULVAR_ENTRY_HEADER_LEN + get16le(head.data()), limit - pos);
            if (aio_pread(fd, pos, head.data(), want, nullptr) != int64_t(want)) return pos;
        }
        // Through the ordinary header reader, from memory.
        FILE* mem = fmemopen(head.data(), want, "rb");
        if (!mem) return pos;
        entry_header h{};
        const int r = read_entry_header(mem, &h);
        std::fclose(mem);
        if (r != 0) return pos;
        const uint64_t end = pos + ULVAR_ENTRY_HEADER_LEN + std::strlen(h.path) + h.stored_size;
        const bool go_on = h.stored_size <= limit && end <= limit && visit(h, pos, end);
        entry_header_free(&h);
        if (!go_on) return pos;
        pos = end;
    }
    return pos;
}

// The walk of the heal loop: by the index when the archive has one, so that
// a damaged header ends neither the walk nor the healing of the entries
// after it; else by the headers, up to the first one that cannot be read.
// A header found damaged is taken from the index only when the index's
// check vouches for it with the SHA-256 still on disk (INDEX_HEADER_FIXED).
// One whose SHA-256 is damaged too (INDEX_HEADER_NO_SHA) is passed over:
// without a trusted digest its data could not be verified, and healing
// must never write bytes it has not verified.  The rebuilds around it may
// still restore it.
template <class Visit>
void walk_for_heal(int fd, uint64_t limit, const archive_index* idx, Visit visit) {
    if (!idx) {
        walk_entries(fd, limit, visit);
        return;
    }
    for (const index_record& rec : idx->records) {
        entry_header h{};
        index_check how = INDEX_HEADER_OK;
        if (index_read_header(fd, rec, &h, &how) != 0) continue;
        const uint64_t end = rec.offset + ULVAR_ENTRY_HEADER_LEN + rec.path.size() + h.stored_size;
        const bool usable = how != INDEX_HEADER_NO_SHA && h.stored_size <= limit && end <= limit;
        const bool go_on = !usable || visit(h, rec.offset, end);
        entry_header_free(&h);
        if (!go_on) return;
    }
}

// One pass over the entries: restores every entry that touches an erased
// slice, by the standard BCH decode (max_level 0) or by the deep decoders
// up to dec.max_level, then drops the slices that verify again.  A deep
// pass skips the entries in `searched` that a search of that level gave up
// on (their bytes have not changed since), records those it gives up on,
// and ends after the first entry that drops a slice: a rebuild may now
// restore the rest for free.
// Returns the number of slices dropped.
uint64_t reencode_entries(int fd, const recovery_layout& lay, image& img, std::set<uint64_t>& bad,
                          const heal_decoders& dec, std::map<uint64_t, heal_search>& searched,
                          const archive_index* idx, uint64_t* reencoded) {
    const uint64_t s = lay.slice_size;
    const bool deep = dec.max_level > 0;
    uint64_t dropped = 0;
    walk_for_heal(fd, lay.head_len, idx, [&](const entry_header& h, uint64_t, uint64_t end) {
        if (bad.empty() || (deep && dropped > 0)) return false;
        if (h.stored_size == 0 || !(h.flags & ENTRY_FLAG_ECC)) return true;
        const uint64_t data_at = end - h.stored_size;
        const uint64_t lo = data_at / s, hi = (end - 1) / s;
        auto first = bad.lower_bound(lo);
        if (first == bad.end() || *first > hi) return true;
        if (deep) {
            const auto known = searched.find(data_at);
            if (known != searched.end() && known->second.level >= dec.max_level) return true;
        }
        const int poly_id = h.poly_id;
        const bch_poly* poly = bch_poly_by_id(unsigned(poly_id));
        if (!poly || bch_encoded_len(h.blob_size, poly) != h.stored_size) return true;
        std::vector<uint8_t> stored(h.stored_size);
        if (aio_pread(fd, data_at, stored.data(), h.stored_size, nullptr) != int64_t(h.stored_size))
            return true;
        // The blob is accepted only when its CRC-16 and the SHA-256 of its
        // data match the header, whichever decoder found it.
        uint8_t* raw = nullptr;
        uint8_t* blob = nullptr;
        uint64_t raw_len = 0;
        repair_stats st;
        const int r = deep_repair_entry(stored.data(), h.stored_size, h.level, 1, poly_id, 0,
                                        dec.time_budget, h.sha256, h.blob_size, h.crc16,
                                        dec.max_level, &raw, &raw_len, &st, h.raw_size, &blob);
        std::free(raw);
        const std::unique_ptr<uint8_t, void (*)(void*)> blob_owner(blob, std::free);
        if (r != 0 || raw_len != h.raw_size) {
            if (deep) searched[data_at] = heal_search{end, dec.max_level, st};
            return true;
        }
        if (bch_encode(blob, h.blob_size, poly, stored.data()) != h.stored_size ||
            aio_pwrite_all(fd, stored.data(), h.stored_size, data_at) != 0)
            return true;
        ++*reencoded;
        for (auto it = bad.lower_bound(lo); it != bad.end() && *it <= hi;) {
            if (img.slice_good(*it)) {
                it = bad.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        return true;
    });
    return dropped;
}

// A rebuilt slice changes the bytes of the entries lying in it: a search
// that gave up on them no longer stands.
void forget_searches(std::map<uint64_t, heal_search>& searched, uint64_t slice_size,
                     uint64_t slice) {
    const uint64_t lo = slice * slice_size, hi = lo + slice_size;
    // Entries do not overlap: walking back from the first one starting past
    // the slice, the ends fall too.
    auto it = searched.lower_bound(hi);
    while (it != searched.begin() && std::prev(it)->second.end > lo) it = searched.erase(std::prev(it));
}

// Copies the archive into the temporary file, reading around what the media
// refuses.
int copy_around(int from, int to, uint64_t size, aio_ranges* unreadable) {
    std::vector<uint8_t> buf(1u << 20);
    for (uint64_t off = 0; off < size;) {
        const uint64_t n = std::min<uint64_t>(buf.size(), size - off);
        aio_ranges bad;
        if (aio_pread(from, off, buf.data(), n, &bad) != int64_t(n)) return -1;
        for (const auto& [o, l] : bad) aio_ranges_add(unreadable, o, l);
        if (aio_pwrite_all(to, buf.data(), n, off) != 0) return -1;
        off += n;
    }
    return 0;
}

}  // namespace

aio_ranges heal_damage_ranges(const recovery_layout& lay, uint64_t record_off,
                              const recovery_damage& dmg) {
    std::vector<std::pair<uint64_t, uint64_t>> all;
    const uint64_t s = lay.slice_size;
    for (uint64_t i : dmg.data)
        for (const auto& r : recovery_file_ranges(lay, i * s, s)) all.push_back(r);
    for (const auto& [e, r] : dmg.parity)
        all.emplace_back(record_off + recovery_parity_offset(lay, recovery_segment_at(lay, e), r), s);
    for (const auto& [o, l] : dmg.record_bytes) all.emplace_back(record_off + o, l);
    for (uint64_t e : dmg.lost_tables) {
        const recovery_segment seg = recovery_segment_at(lay, e);
        all.emplace_back(record_off + seg.block_off,
                         2 * recovery_table_len(seg) + uint64_t(seg.parity) * s);
    }
    std::sort(all.begin(), all.end());
    aio_ranges out;
    for (const auto& [o, l] : all) aio_ranges_add(&out, o, l);
    return out;
}

namespace {

// The record section of a trailer found in the file, if it has one.
// 1 found, 0 the trailer holds none, -1 the trailer is not usable.
int record_in_trailer(int fd, uint64_t size, uint64_t end_marker, recovery_layout* lay,
                      uint64_t* off) {
    trailer_info info;
    std::string problem;
    const trailer_state st = trailer_locate(fd, size, end_marker, &info, &problem);
    if (st != TRAILER_FOUND && st != TRAILER_PARTIAL) return -1;
    const trailer_section_ref* ref = trailer_find_section(info, TRAILER_SECTION_RECOVERY);
    if (!ref) return 0;
    if (recovery_read_header(fd, ref->offset, ref->length, lay) != 0) return -1;
    *off = ref->offset;
    return 1;
}

// The trailer an intact record and index make, as create writes it.
int rebuild_trailer(int fd, const recovery_layout& lay) {
    std::vector<uint8_t> index(lay.protected_len - lay.head_len);
    if (!index.empty() &&
        aio_pread(fd, lay.tail_off, index.data(), index.size(), nullptr) != int64_t(index.size()))
        return -1;
    // The index may be followed by the metadata section: the index's own
    // header (magic, then its stored length at 28) says where it ends.
    uint64_t meta_len = 0;
    if (index.size() > 152 && std::memcmp(index.data(), "UIDX", 4) == 0) {
        const uint64_t index_len = 152 + get64le(index.data() + 28);
        if (index_len < index.size()) meta_len = index.size() - index_len;
    }
    return recovery_write_trailer(fd, lay.head_len, index, lay.pct, lay.slice_size, nullptr,
                                  lay.version, meta_len);
}

}  // namespace

int heal_locate_record(int fd, uint64_t size, recovery_layout* lay, uint64_t* off) {
    const int direct = record_in_trailer(fd, size, UINT64_MAX, lay, off);
    if (direct >= 0) return direct == 1 ? 0 : -1;
    // The footer is not usable: walk the headers to the end marker, whose
    // lead copy may still be whole; else search after the marker, or the
    // whole file when a header is damaged too.
    const uint64_t stop =
        walk_entries(fd, size, [](const entry_header&, uint64_t, uint64_t) { return true; });
    uint8_t tail[2] = {1, 1};
    const bool marker =
        aio_pread(fd, stop, tail, 2, nullptr) == 2 && tail[0] == 0 && tail[1] == 0;
    if (marker) {
        if (stop + 2 == size) return -1;  // a plain archive
        const int lead = record_in_trailer(fd, size, stop, lay, off);
        if (lead >= 0) return lead == 1 ? 0 : -1;
    }
    return recovery_search(fd, size, marker ? stop + 2 : 0, lay, off);
}

int heal_scratch_copy(const char* archive, heal_outcome* checked, heal_outcome* healed) {
    const char* tmp = std::getenv("TMPDIR");
    if (heal_archive(archive, healed, true, tmp && tmp[0] ? tmp : "/tmp") != 0) return -1;
    checked->repairable = healed->repairable;
    return 0;
}

int heal_archive(const char* archive, heal_outcome* out, bool make_image, const char* image_dir,
                 const heal_decoders& dec) {
    *out = heal_outcome{};
    fd_closer src{open(archive, O_RDONLY | O_CLOEXEC)};
    if (src.fd < 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        return -1;
    }
    // The check reads the whole archive: a change half made must not look
    // like damage, nor damage be missed in a file being replaced.
    if (archive_lock_shared(src.fd, archive) != 0) {
        std::fprintf(stderr, "%s: cannot lock %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(src.fd, &st) != 0) return -1;
    const uint64_t size = uint64_t(st.st_size);
    // Legacy archives carry no record.
    uint8_t magic[4] = {};
    if (aio_pread(src.fd, 0, magic, 4, nullptr) == 4 && std::memcmp(magic, "OXTA", 4) == 0)
        return 0;
    recovery_layout lay{};
    uint64_t record_off = 0;
    if (heal_locate_record(src.fd, size, &lay, &record_off) != 0) return 0;
    {
        // The frame around the record: whole, and the file ends with it.
        trailer_info info;
        std::string problem;
        uint8_t lead[TRAILER_FOOTER_LEN], footer[TRAILER_FOOTER_LEN];
        out->frame_damaged =
            trailer_locate(src.fd, size, lay.head_len - 2, &info, &problem) != TRAILER_FOUND ||
            info.start != lay.head_len || size < TRAILER_FOOTER_LEN ||
            aio_pread(src.fd, lay.head_len, lead, sizeof lead, nullptr) != int64_t(sizeof lead) ||
            aio_pread(src.fd, size - sizeof footer, footer, sizeof footer, nullptr) !=
                int64_t(sizeof footer) ||
            std::memcmp(lead, footer, sizeof lead) != 0;
    }
    out->has_record = true;
    out->lay = lay;
    out->record_off = record_off;
    {
        const recovery_read_fn data = recovery_protected_reader(src.fd, lay);
        const recovery_read_fn section = recovery_fd_reader(src.fd, record_off, lay.section_len);
        if (recovery_check(lay, data, section, &out->found) != 0) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", ulvar_progname, archive,
                         std::strerror(errno));
            return -1;
        }
    }
    out->repairable = out->found.repairable();
    if (out->found.clean() && !out->frame_damaged) {
        out->complete = true;
        return 0;
    }
    if (!make_image) return 0;

    if (image_dir) {
        if (ulvar_repair::mkdir_p(image_dir, 0755) != 0) {
            std::fprintf(stderr, "%s: cannot create output directory %s: %s\n", ulvar_progname,
                         image_dir, std::strerror(errno));
            return -1;
        }
        temp_remove_stale(archive, image_dir);
    }
    // Beside the archive the caller holds the exclusive lock and has
    // removed what killed runs left there.
    std::string temp_path;
    const int temp_fd = temp_create_for(archive, image_dir, &temp_path, &out->image_guard.slot);
    if (temp_fd < 0) {
        const int e = errno;
        char* d = image_dir ? nullptr : parent_dir(archive);
        std::fprintf(stderr, "%s: cannot create temp file %s/%s*: %s\n", ulvar_progname,
                     image_dir ? image_dir : d, temp_prefix_for(archive).c_str(), std::strerror(e));
        std::free(d);
        return -1;
    }
    FILE* temp = fdopen(temp_fd, "w+b");
    if (!temp) {
        const int e = errno;
        close(temp_fd);
        unlink(temp_path.c_str());
        out->image_guard.release();
        std::fprintf(stderr, "%s: cannot create temp file %s: %s\n", ulvar_progname,
                     temp_path.c_str(), std::strerror(e));
        return -1;
    }
    out->image = temp_path;
    const int fd = fileno(temp);
    auto fail_io = [&](const char* what) {
        std::fprintf(stderr, "%s: %s %s: %s\n", ulvar_progname, what, out->image.c_str(),
                     std::strerror(errno));
        std::fclose(temp);
        unlink(out->image.c_str());
        out->image.clear();
        out->image_guard.release();
        return -1;
    };
    if (copy_around(src.fd, fd, size, &out->unreadable) != 0) return fail_io("cannot write");

    image img(fd, lay, record_off);
    // The index gives every entry's place even where its header is damaged.
    archive_index index;
    std::string index_why;
    const archive_index* index_ptr =
        index_load(src.fd, size, lay.head_len - 2, &index, &index_why) == INDEX_LOADED ? &index
                                                                                     : nullptr;
    std::set<uint64_t> bad(out->found.data.begin(), out->found.data.end());
    const std::vector<std::pair<uint64_t, uint32_t>> bad_parity = out->found.parity;
    for (;;) {
        const std::vector<uint64_t> todo(bad.begin(), bad.end());
        const int64_t n =
            recovery_rebuild(lay, img.data(), img.section(), todo, bad_parity,
                             [&](uint64_t i, const uint8_t* bytes) {
                                 if (img.put_slice(i, bytes) != 0) return -1;
                                 bad.erase(i);
                                 forget_searches(out->searched, lay.slice_size, i);
                                 return 0;
                             });
        if (n < 0) return fail_io("cannot write");
        out->rebuilt += uint64_t(n);
        if (bad.empty()) break;
        // The standard decode first, for every entry: it is cheap, and what
        // it restores may let the next rebuild do the rest.  Only when it
        // changes nothing do the deep decoders spend their budget.
        if (reencode_entries(fd, lay, img, bad, heal_decoders{}, out->searched, index_ptr,
                             &out->reencoded) > 0)
            continue;
        // Then Chase-1 (with the list decoder), which ends by itself after
        // one trial per bit.  Chase-2 and the cross-block search spend the
        // whole budget on an entry they cannot recover, and an archive past
        // healing has many such entries (every one a lost sector lies in):
        // they are left to the repair of what healing could not restore.
        const heal_decoders deep{std::min(dec.max_level, kHealDeepLevel), dec.time_budget};
        if (deep.max_level <= 0 ||
            reencode_entries(fd, lay, img, bad, deep, out->searched, index_ptr,
                             &out->reencoded) == 0)
            break;
    }
    out->lost.assign(bad.begin(), bad.end());
    if (bad.empty() && out->found.lost_tables.empty()) {
        // Every data slice is the original: the record's own bytes follow
        // from them, damaged or not.
        if (rebuild_trailer(fd, lay) != 0) return fail_io("cannot write");
        out->complete = true;
        out->repairable = true;
    }
    if (std::fflush(temp) != 0 || fsync(fd) != 0) return fail_io("cannot write");
    if (std::fclose(temp) != 0) {
        unlink(out->image.c_str());
        out->image.clear();
        out->image_guard.release();
        return -1;
    }
    return 0;
}

void heal_report(FILE* to, const heal_outcome& h) {
    const aio_ranges ranges = heal_damage_ranges(h.lay, h.record_off, h.found);
    uint64_t bytes = 0;
    for (const auto& [o, l] : ranges) {
        std::fprintf(to, "recovery record: damaged bytes %llu..%llu\n", (unsigned long long)o,
                     (unsigned long long)(o + l - 1));
        bytes += l;
    }
    if (h.frame_damaged) std::fprintf(to, "recovery record: the trailer around it is damaged\n");
    if (ranges.empty() && !h.frame_damaged) {
        std::fprintf(to, "recovery record: no damage\n");
        return;
    }
    std::fprintf(to, "recovery record: %llu KiB damaged, %s\n",
                 (unsigned long long)((bytes + 1023) / 1024),
                 h.repairable ? "all repairable" : "not repairable");
    if (h.image.empty()) return;
    std::fprintf(to,
                 "recovery record: %llu slices rebuilt, %llu entries restored through BCH, "
                 "%llu slices still damaged\n",
                 (unsigned long long)h.rebuilt, (unsigned long long)h.reencoded,
                 (unsigned long long)h.lost.size());
}

namespace {

// Every file entry of the copy decodes and matches its checks.
bool entries_verify(int fd, uint64_t limit) {
    bool ok = true;
    const uint64_t stop = walk_entries(fd, limit, [&](const entry_header& h, uint64_t at,
                                                      uint64_t end) {
        if (h.flags & ENTRY_FLAG_DIR) return true;
        const uint64_t data_at = end - h.stored_size;
        (void)at;
        std::vector<uint8_t> stored(std::max<uint64_t>(1, h.stored_size));
        if (aio_pread(fd, data_at, stored.data(), h.stored_size, nullptr) != int64_t(h.stored_size))
            return ok = false;
        uint8_t* raw = nullptr;
        uint64_t raw_len = 0;
        int corrected = 0;
        const entry_fields fields = entry_fields_of(h);
        const int r = entry_decode(stored.data(), h.stored_size, fields, &raw, &raw_len, &corrected);
        std::free(raw);
        if (r != 0 || raw_len != h.raw_size) ok = false;
        return ok;
    });
    return ok && stop + 2 == limit;
}

}  // namespace

bool heal_entries_verify(int fd, uint64_t limit) { return entries_verify(fd, limit); }

int repair_in_place(const char* progname, const char* archive, int max_level, double time_budget) {
    ulvar_set_progname(progname);
    // Held from before the check until the healed copy has replaced the
    // archive: an append or a rewrite waits for the heal and then works on
    // the healed file, and a heal that had to wait checks the archive as
    // the other run left it.  Without it, an append that ran meanwhile
    // would be thrown away by the rename.
    archive_lock lock;
    if (lock.take_exclusive(archive) != 0) {
        std::fprintf(stderr, "%s: cannot lock %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        return ULVAR_EXIT_IO;
    }
    temp_remove_stale(archive);
    // A journal left by an append that was killed is settled first, under
    // the lock just taken.
    if (std::string n; append_journal_settle(archive, &n), !n.empty()) std::fprintf(stderr, "%s: %s\n", ulvar_progname, n.c_str());
    // Through a symbolic link the archive is healed where it lives: the
    // healed copy is made beside the file linked to and renamed over it, and
    // the link stays.
    const std::string target = archive_link_target(archive);
    heal_outcome h;
    if (heal_archive(target.c_str(), &h, true, nullptr, heal_decoders{max_level, time_budget}) != 0)
        return ULVAR_EXIT_IO;
    if (!h.has_record) {
        std::fprintf(stderr, "%s: %s has no recovery record; nothing written\n", ulvar_progname,
                     archive);
        return ULVAR_EXIT_CORRUPT;
    }
    heal_report(stdout, h);
    if (h.image.empty()) {
        std::printf("%s: %s needs no healing\n", ulvar_progname, archive);
        return 0;
    }
    auto give_up = [&](const char* why) {
        std::fprintf(stderr, "%s: %s %s; nothing written\n", ulvar_progname, archive, why);
        unlink(h.image.c_str());
        return ULVAR_EXIT_CORRUPT;
    };
    fd_closer img{open(h.image.c_str(), O_RDWR | O_CLOEXEC)};
    if (img.fd < 0) return give_up("cannot be healed (the healed copy cannot be read)");
    if (!h.complete) {
        // Name what is lost: entries whose bytes touch a slice still damaged.
        const uint64_t s = h.lay.slice_size;
        const std::set<uint64_t> lost(h.lost.begin(), h.lost.end());
        const uint64_t stop =
            walk_entries(img.fd, h.lay.head_len, [&](const entry_header& e, uint64_t at,
                                                          uint64_t end) {
                auto it = lost.lower_bound(at / s);
                if (it != lost.end() && *it <= (end - 1) / s)
                    std::printf("  %s would be lost\n", e.path);
                return true;
            });
        if (stop + 2 != h.lay.head_len)
            std::printf("  entries from byte %llu on cannot be read\n", (unsigned long long)stop);
        if (!h.found.lost_tables.empty())
            std::printf("  %zu segment(s) of the recovery record cannot be checked\n",
                        h.found.lost_tables.size());
        return give_up("cannot be rebuilt to its exact bytes");
    }
    if (!entries_verify(img.fd, h.lay.head_len))
        return give_up("was rebuilt but an entry fails its checks");
    struct stat st;
    if (stat(target.c_str(), &st) == 0) fchmod(img.fd, st.st_mode & 07777);
    archive_test_pause("heal-image");
    if (fsync(img.fd) != 0) {
        std::fprintf(stderr, "%s: cannot replace %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        unlink(h.image.c_str());
        return ULVAR_EXIT_IO;
    }
    // Once renamed, the copy is the archive: the guard goes first, with the
    // signals held off so that none can end the run in between.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    h.image_guard.release();
    const int renamed = rename(h.image.c_str(), target.c_str());
    const int rename_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = rename_errno;
    if (renamed != 0) {
        std::fprintf(stderr, "%s: cannot replace %s: %s\n", ulvar_progname, archive,
                     std::strerror(errno));
        unlink(h.image.c_str());
        return ULVAR_EXIT_IO;
    }
    char* dir = parent_dir(target.c_str());
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::free(dir);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    std::printf("%s: healed %s\n", ulvar_progname, archive);
    return 0;
}
