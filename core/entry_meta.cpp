// SPDX-License-Identifier: BSD-2-Clause
// The metadata section (see entry_meta.h and docs/format.md).
//
// Layout of a record, in the records blob:
//
//   kind (1) | shared (varint) | rest length (varint) | rest | fields length F (varint) | F bytes
//
// The path is coded against the record before it, as the index codes its
// paths: sorted paths share long prefixes, and what remains compresses.
// The fields are tag, length, value triples, so a reader skips a tag it
// does not know and a damaged field is caught by its own length without
// taking the record after it along.  Values are unsigned LEB128 varints
// unless the table in docs/format.md says otherwise.
//
// Protection is the index's (core/trailer_section.h): the blob is
// compressed (kept as is when that does not shrink it), cut into slices
// with parity slices beside them, each slice BCH-encoded with t = 16, and
// described by a header written twice, one copy at each end.

#include "core/entry_meta.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bch/bch.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "core/trailer.h"
#include "core/trailer_section.h"
#include "core/varint.h"

namespace {

// The records compress at level 6 (owner names and tags repeat), and the
// bounds are the ones this section always had.
const section_form META_FORM = {
    .magic = {'U', 'M', 'E', 'T'},
    .level = 6,
    .ratio = 8192,
    .ratio_of_stored = false,
    .strict_head = true,
    .cut_short = "the metadata section is cut short",
    .heads_damaged = "both copies of the metadata header are damaged",
    .inconsistent = "the metadata header is inconsistent",
    .beyond_code = "the metadata section has more damage than its code corrects",
    .bad_checksum = "the metadata records do not match their checksum",
};

// Field tags.
enum : uint64_t {
    TAG_OWNER = 1,    // varint uid, varint gid
    TAG_USER = 2,     // bytes
    TAG_GROUP = 3,    // bytes
    TAG_NSEC = 4,     // varint < 10^9
    TAG_SECONDS = 5,  // zigzag varint
    TAG_MODE = 6,     // varint, 07777 bits
    TAG_TARGET = 7,   // bytes
    TAG_DEVICE = 8,   // varint major, varint minor
    TAG_XATTR = 9,    // varint name length, name, value
    TAG_EXTENTS = 10, // varint count, then per extent varint gap, varint length
};


// A bounded reader: every read past the end clears ok and yields zeros.
struct cursor {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;
    uint64_t varint() { return read_varint(p, end, &ok); }
    const uint8_t* bytes(uint64_t n) {
        if (!ok || n > uint64_t(end - p)) {
            ok = false;
            return nullptr;
        }
        const uint8_t* at = p;
        p += n;
        return at;
    }
    size_t left() const { return size_t(end - p); }
};

void put_field(std::vector<uint8_t>& out, uint64_t tag, const std::vector<uint8_t>& value) {
    put_varint(out, tag);
    put_varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

void put_bytes_field(std::vector<uint8_t>& out, uint64_t tag, const std::string& s) {
    put_varint(out, tag);
    put_varint(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

std::vector<uint8_t> fields_of(const meta_record& r) {
    std::vector<uint8_t> f, v;
    if (r.has_owner) {
        v.clear();
        put_varint(v, r.uid);
        put_varint(v, r.gid);
        put_field(f, TAG_OWNER, v);
    }
    if (!r.user.empty()) put_bytes_field(f, TAG_USER, r.user);
    if (!r.group.empty()) put_bytes_field(f, TAG_GROUP, r.group);
    if (r.has_nsec) {
        v.clear();
        put_varint(v, r.nsec);
        put_field(f, TAG_NSEC, v);
    }
    if (r.has_time) {
        v.clear();
        put_varint(v, zigzag(r.mtime));
        put_field(f, TAG_SECONDS, v);
    }
    if (r.has_mode) {
        v.clear();
        put_varint(v, r.mode);
        put_field(f, TAG_MODE, v);
    }
    if (r.kind == META_SYMLINK || r.kind == META_HARDLINK) put_bytes_field(f, TAG_TARGET, r.target);
    if (r.kind == META_CHARDEV || r.kind == META_BLOCKDEV) {
        v.clear();
        put_varint(v, r.major);
        put_varint(v, r.minor);
        put_field(f, TAG_DEVICE, v);
    }
    for (const meta_xattr& x : r.xattrs) {
        v.clear();
        put_varint(v, x.name.size());
        v.insert(v.end(), x.name.begin(), x.name.end());
        v.insert(v.end(), x.value.begin(), x.value.end());
        put_field(f, TAG_XATTR, v);
    }
    if (r.sparse) {
        v.clear();
        put_varint(v, r.extents.size());
        uint64_t end = 0;
        for (const meta_extent& e : r.extents) {
            put_varint(v, e.offset - end);
            put_varint(v, e.length);
            end = e.offset + e.length;
        }
        put_field(f, TAG_EXTENTS, v);
    }
    return f;
}

// One field into r; false when its value does not parse.
bool take_field(uint64_t tag, cursor c, meta_record* r) {
    switch (tag) {
    case TAG_OWNER: {
        const uint64_t uid = c.varint(), gid = c.varint();
        if (!c.ok || uid > UINT32_MAX || gid > UINT32_MAX) return false;
        r->has_owner = true;
        r->uid = uint32_t(uid);
        r->gid = uint32_t(gid);
        return c.left() == 0;
    }
    case TAG_USER:
        r->user.assign(reinterpret_cast<const char*>(c.p), c.left());
        return true;
    case TAG_GROUP:
        r->group.assign(reinterpret_cast<const char*>(c.p), c.left());
        return true;
    case TAG_NSEC: {
        const uint64_t n = c.varint();
        if (!c.ok || n > 999999999 || c.left() != 0) return false;
        r->has_nsec = true;
        r->nsec = uint32_t(n);
        return true;
    }
    case TAG_SECONDS: {
        const uint64_t s = c.varint();
        if (!c.ok || c.left() != 0) return false;
        r->has_time = true;
        r->mtime = unzigzag(s);
        return true;
    }
    case TAG_MODE: {
        const uint64_t m = c.varint();
        if (!c.ok || m > 07777 || c.left() != 0) return false;
        r->has_mode = true;
        r->mode = uint32_t(m);
        return true;
    }
    case TAG_TARGET:
        r->target.assign(reinterpret_cast<const char*>(c.p), c.left());
        return true;
    case TAG_DEVICE: {
        const uint64_t ma = c.varint(), mi = c.varint();
        if (!c.ok || ma > UINT32_MAX || mi > UINT32_MAX || c.left() != 0) return false;
        r->major = uint32_t(ma);
        r->minor = uint32_t(mi);
        return true;
    }
    case TAG_XATTR: {
        const uint64_t n = c.varint();
        const uint8_t* name = c.bytes(n);
        if (!name || n == 0) return false;
        meta_xattr x;
        x.name.assign(reinterpret_cast<const char*>(name), n);
        if (x.name.find('\0') != std::string::npos) return false;
        x.value.assign(reinterpret_cast<const char*>(c.p), c.left());
        r->xattrs.push_back(std::move(x));
        return true;
    }
    case TAG_EXTENTS: {
        const uint64_t n = c.varint();
        // Every extent takes at least two bytes: a count beyond that is a lie.
        if (!c.ok || n > c.left() / 2) return false;
        uint64_t end = 0;
        std::vector<meta_extent> ext;
        ext.reserve(size_t(n));
        for (uint64_t i = 0; i < n; i++) {
            const uint64_t gap = c.varint(), len = c.varint();
            if (!c.ok || gap > UINT64_MAX - end || len > UINT64_MAX - end - gap) return false;
            ext.push_back({end + gap, len});
            end += gap + len;
        }
        if (c.left() != 0) return false;
        r->sparse = true;
        r->extents = std::move(ext);
        return true;
    }
    default:
        return true;  // a later writer's field: skipped
    }
}

bool record_consistent(const meta_record& r) {
    const bool is_dir_path = !r.path.empty() && r.path.back() == '/';
    switch (r.kind) {
    case META_ENTRY:
        return !r.sparse || !is_dir_path;
    case META_SYMLINK:
        return !is_dir_path && !r.target.empty() && r.target.find('\0') == std::string::npos;
    case META_HARDLINK:
        return !is_dir_path && !r.target.empty() && r.target.back() != '/' &&
               entry_path_acceptable(r.target.data(), r.target.size());
    default:
        return !is_dir_path;
    }
}

}  // namespace

std::vector<uint8_t> meta_records_encode(const archive_meta& meta) {
    std::vector<uint8_t> out;
    const std::string* prev = nullptr;
    for (const meta_record& r : meta.records) {
        out.push_back(r.kind);
        size_t shared = 0;
        if (prev)
            while (shared < prev->size() && shared < r.path.size() && (*prev)[shared] == r.path[shared])
                shared++;
        put_varint(out, shared);
        put_varint(out, r.path.size() - shared);
        out.insert(out.end(), r.path.begin() + std::ptrdiff_t(shared), r.path.end());
        const std::vector<uint8_t> f = fields_of(r);
        put_varint(out, f.size());
        out.insert(out.end(), f.begin(), f.end());
        prev = &r.path;
    }
    return out;
}

int meta_records_decode(std::span<const uint8_t> bytes, uint32_t count, archive_meta* out,
                        size_t* dropped, std::string* why) {
    out->records.clear();
    *dropped = 0;
    cursor c{bytes.data(), bytes.data() + bytes.size()};
    std::string prev;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* kind = c.bytes(1);
        const uint64_t shared = c.varint();
        const uint64_t rest = c.varint();
        const uint8_t* tail = c.bytes(rest);
        const uint64_t flen = c.varint();
        const uint8_t* fields = c.bytes(flen);
        if (!c.ok || shared > prev.size() || shared + rest > ULVAR_PATH_MAX) {
            out->records.clear();
            *why = "metadata record " + std::to_string(i + 1) + " is malformed";
            return -1;
        }
        meta_record r;
        r.kind = *kind;
        r.path.assign(prev, 0, size_t(shared));
        r.path.append(reinterpret_cast<const char*>(tail), size_t(rest));
        prev = r.path;
        bool good = r.kind <= META_KIND_LAST && entry_path_acceptable(r.path.data(), r.path.size());
        cursor fc{fields, fields + flen};
        while (good && fc.left() > 0) {
            const uint64_t tag = fc.varint();
            const uint64_t len = fc.varint();
            const uint8_t* v = fc.bytes(len);
            good = fc.ok && take_field(tag, cursor{v, v + len}, &r);
        }
        // Fields a kind has no use for are dropped, so that what a reader
        // acts on is what a writer would write again.
        if (r.kind != META_SYMLINK && r.kind != META_HARDLINK) r.target.clear();
        if (r.kind != META_CHARDEV && r.kind != META_BLOCKDEV) r.major = r.minor = 0;
        if (good && record_consistent(r))
            out->records.push_back(std::move(r));
        else
            ++*dropped;
    }
    if (c.left() != 0) {
        out->records.clear();
        *why = "the metadata records do not end where their length says";
        return -1;
    }
    return 0;
}

std::vector<uint8_t> meta_section_encode(const archive_meta& meta, uint8_t layout) {
    const std::vector<uint8_t> records = meta_records_encode(meta);
    return section_encode(META_FORM, records, uint32_t(meta.records.size()), layout);
}

int meta_section_decode(std::span<const uint8_t> bytes, uint64_t limit, archive_meta* out,
                        int* corrected_bits, size_t* dropped, std::string* why) {
    *corrected_bits = 0;
    *dropped = 0;
    out->records.clear();
    section_records got;
    if (section_decode(META_FORM, bytes, limit, &got, why) != 0) return -1;
    if (meta_records_decode(std::span<const uint8_t>(got.bytes.get(), size_t(got.len)), got.count, out,
                            dropped, why) != 0)
        return -1;
    *corrected_bits = got.corrected_bits;
    return 0;
}

int meta_load(int fd, uint64_t file_size, archive_meta* out, int* corrected_bits, std::string* why) {
    out->records.clear();
    *corrected_bits = 0;
    trailer_info info;
    std::string problem;
    const trailer_state st = trailer_locate(fd, file_size, UINT64_MAX, &info, &problem);
    if (st != TRAILER_FOUND && st != TRAILER_PARTIAL) return 0;
    const trailer_section_ref* ref = trailer_find_section(info, TRAILER_SECTION_META);
    if (!ref) return 0;
    std::vector<uint8_t> bytes;
    if (trailer_read_section(fd, *ref, &bytes) < 0) {
        *why = "its metadata section cannot be read";
        return -1;
    }
    size_t dropped = 0;
    if (meta_section_decode(bytes, file_size * 8192 + 65536, out, corrected_bits, &dropped, why) != 0)
        return -1;
    if (dropped) *why = std::to_string(dropped) + " metadata records are damaged";
    return 1;
}

std::unordered_map<std::string, size_t> meta_entry_map(const archive_meta& meta) {
    std::unordered_map<std::string, size_t> m;
    m.reserve(meta.records.size());
    for (size_t i = 0; i < meta.records.size(); i++)
        if (meta.records[i].kind == META_ENTRY) m[meta.records[i].path] = i;
    return m;
}

void meta_sort(archive_meta* meta) {
    std::stable_sort(meta->records.begin(), meta->records.end(), [](const meta_record& a, const meta_record& b) {
        const bool ea = a.kind == META_ENTRY, eb = b.kind == META_ENTRY;
        if (ea != eb) return ea;
        if (ea) return false;
        return a.path < b.path;
    });
}

archive_meta meta_after_append(const archive_meta& kept, const archive_meta& added,
                               const std::vector<std::string>& replaced) {
    std::unordered_map<std::string, bool> gone;
    for (const std::string& p : replaced) gone[p] = true;
    for (const meta_record& r : added.records) gone[r.path] = true;
    archive_meta out;
    for (const meta_record& r : kept.records) {
        if (gone.count(r.path)) continue;
        if (r.kind == META_HARDLINK && gone.count(r.target)) continue;
        out.records.push_back(r);
    }
    for (const meta_record& r : added.records) out.records.push_back(r);
    meta_sort(&out);
    return out;
}
