// SPDX-License-Identifier: BSD-2-Clause
// Solid groups (see solid.h and docs/format.md, "Solid groups").
//
// Why the members are level-0 entries inside the group's raw data, and not
// a table of offsets beside it: every member then carries exactly the
// checks a file entry carries (header CRC-32, CRC-16, SHA-256), so a group
// decoded only up to some damage still says which of its members are whole,
// with no table that the damage might have taken along; and the member
// codec is the entry header codec, so the two cannot drift.  The price is
// 80 bytes of header per member inside the compressed stream, of which
// the 38 bytes of checksums do not compress.
//
// Why groups are entries of the archive proper: they are then BCH-protected,
// indexed, covered by the recovery record and written by the workers of the
// entry writer exactly as a file is, and a reader that knows nothing of
// groups still reads every byte of the archive without meeting anything it
// has not always read.

#include "core/solid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <algorithm>

#include "core/entry_fields.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/lz.h"
#include "bch/bch.h"
#include "core/sha256.h"
#include "core/varint.h"

namespace {

uint64_t group_bytes_setting = 0;

std::string group_path(uint64_t number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llu", int(SOLID_GROUP_DIGITS),
                  static_cast<unsigned long long>(number));
    return std::string(SOLID_GROUP_DIR) + digits;
}

void put_header(std::vector<uint8_t>& out, uint32_t count, const uint8_t* magic = SOLID_MAGIC) {
    uint8_t h[SOLID_HEADER_LEN] = {};
    std::memcpy(h, magic, 4);
    h[4] = SOLID_VERSION;
    put32le(h + 8, count);
    put32le(h + 12, crc32c_of(h, 12));
    out.insert(out.end(), h, h + SOLID_HEADER_LEN);
}

// Appends one member entry: the header a level-0 file entry of data gets.
void put_member(std::vector<uint8_t>& out, entry_header h, const char* path, const uint8_t* data,
                uint64_t len) {
    h.path = const_cast<char*>(path);
    h.level = 0;
    h.flags = 0;
    h.poly_id = 0;
    h.raw_size = h.stored_size = h.blob_size = len;
    h.crc16 = crc16_of(data, len);
    ulvar_sha256(data, len, h.sha256);
    const size_t path_len = std::strlen(path);
    uint8_t fixed[ULVAR_ENTRY_HEADER_LEN];
    entry_header_encode(&h, static_cast<uint16_t>(path_len), fixed);
    out.insert(out.end(), fixed, fixed + ULVAR_ENTRY_HEADER_LEN);
    out.insert(out.end(), path, path + path_len);
    if (len) out.insert(out.end(), data, data + len);
}

void put_end(std::vector<uint8_t>& out) { out.insert(out.end(), 2, uint8_t(0)); }

// A names entry's raw data for these paths and times.
std::vector<uint8_t> names_bytes(const std::vector<std::pair<std::string_view, int64_t>>& members) {
    std::vector<uint8_t> out;
    put_header(out, uint32_t(members.size()), SOLID_NAMES_MAGIC);
    std::string_view prev;
    for (const auto& [p, mtime] : members) {
        size_t shared = 0;
        while (shared < p.size() && shared < prev.size() && p[shared] == prev[shared]) shared++;
        put_varint(out, shared);
        put_varint(out, p.size() - shared);
        out.insert(out.end(), p.begin() + std::ptrdiff_t(shared), p.end());
        put_varint(out, zigzag(mtime));
        prev = p;
    }
    return out;
}

uint8_t* copy_out(const std::vector<uint8_t>& v, size_t* len) {
    *len = v.size();
    auto* d = static_cast<uint8_t*>(xmalloc(v.size() ? v.size() : 1));
    if (!v.empty()) std::memcpy(d, v.data(), v.size());
    return d;
}

// Raw data made in advance (a group rebuilt from an archive's group).
struct rebuilt_source : entry_built_source {
    std::vector<uint8_t> raw;
    int read(uint8_t** data, size_t* len, bool* changed) override {
        *changed = false;
        *data = copy_out(raw, len);
        return 0;
    }
    void told(entry_writer_events&, size_t*, size_t*) override {}
    uint64_t bch_block_max() const override { return SOLID_BCH_BLOCK; }
};

}  // namespace

void solid_make_plan(const entry_source* items, size_t count, uint64_t group_bytes,
                     uint64_t member_max, uint64_t first_number,
                     const std::vector<std::string>& taken, solid_plan* plan) {
    std::unordered_set<std::string> used(taken.begin(), taken.end());
    for (size_t i = 0; i < count; i++) used.insert(items[i].stored_path);
    uint64_t number = first_number ? first_number : 1;
    // Where each group's item goes: at its first member's place.  Items are
    // collected first and the group items filled in at the end, because
    // the vector of items grows while groups are still open.
    struct open_group {
        size_t item = SIZE_MAX;
        std::unique_ptr<solid_group> g;
    };
    open_group cur;
    std::vector<std::pair<size_t, std::unique_ptr<solid_group>>> closed;
    auto close = [&] {
        if (!cur.g) return;
        if (cur.g->members.size() == 1) {
            // One file gains nothing from a group: it stays an entry.
            plan->items[cur.item] = *cur.g->members[0];
        } else {
            closed.emplace_back(cur.item, std::move(cur.g));
        }
        cur = open_group{};
    };
    for (size_t i = 0; i < count; i++) {
        const entry_source& e = items[i];
        // A file whose stored path lies below the reserved directory stays
        // an entry of its own, so that no reader takes it for a group.
        const bool member = !e.is_dir && e.size < member_max && !e.built &&
                            std::strncmp(e.stored_path, SOLID_GROUP_DIR, SOLID_GROUP_DIR_LEN) != 0;
        if (!member) {
            plan->items.push_back(e);
            continue;
        }
        if (!cur.g) {
            cur.g = std::make_unique<solid_group>();
            cur.g->raw_estimate = SOLID_HEADER_LEN + ULVAR_END_MARKER_LEN;
            cur.item = plan->items.size();
            plan->items.push_back(e);  // a place holder until the group closes
        }
        cur.g->members.push_back(&e);
        cur.g->raw_estimate += ULVAR_ENTRY_HEADER_LEN + std::strlen(e.stored_path) + e.size;
        if (cur.g->raw_estimate >= group_bytes) close();
    }
    close();
    std::vector<std::pair<size_t, entry_source>> names_at;
    for (auto& [at, g] : closed) {
        std::string path;
        do path = group_path(number++);
        while (used.count(path) || used.count(path + SOLID_NAMES_SUFFIX));
        auto text = std::make_unique<char[]>(path.size() + 1);
        std::memcpy(text.get(), path.c_str(), path.size() + 1);
        const std::string names_path = path + SOLID_NAMES_SUFFIX;
        auto names_text = std::make_unique<char[]>(names_path.size() + 1);
        std::memcpy(names_text.get(), names_path.c_str(), names_path.size() + 1);
        entry_source s{};
        s.source_path = text.get();
        s.stored_path = text.get();
        s.is_dir = 0;
        s.mode = 0600;
        s.size = g->raw_estimate;
        // The newest member's time: a date filter on the group entry alone
        // (a reader that knows no groups) still finds the group of a file
        // newer than the date.
        s.mtime = g->members[0]->mtime;
        for (const entry_source* m : g->members) s.mtime = std::max(s.mtime, m->mtime);
        s.built = g.get();
        g->path = path;
        plan->items[at] = s;
        // The names entry goes right before its group.
        auto names = std::make_unique<solid_names>();
        names->group = g.get();
        entry_source n = s;
        n.source_path = n.stored_path = names_text.get();
        n.size = 0;
        n.built = names.get();
        names_at.emplace_back(at, n);
        plan->names.push_back(std::move(names));
        plan->texts.push_back(std::move(text));
        plan->texts.push_back(std::move(names_text));
        plan->groups.push_back(std::move(g));
    }
    // Inserted from the back, so that the places still to come stay put.
    for (auto it = names_at.rbegin(); it != names_at.rend(); ++it)
        plan->items.insert(plan->items.begin() + std::ptrdiff_t(it->first), it->second);
}

int solid_names::read(uint8_t** data, size_t* len, bool* changed) {
    *changed = false;
    std::vector<std::pair<std::string_view, int64_t>> members;
    for (const entry_source* m : group->members) members.emplace_back(m->stored_path, m->mtime);
    *data = copy_out(names_bytes(members), len);
    return 0;
}

uint64_t solid_names_number(const char* path) {
    if (!path) return 0;
    const size_t n = std::strlen(path);
    if (n != SOLID_GROUP_DIR_LEN + SOLID_GROUP_DIGITS + SOLID_NAMES_SUFFIX_LEN ||
        std::memcmp(path + n - SOLID_NAMES_SUFFIX_LEN, SOLID_NAMES_SUFFIX, SOLID_NAMES_SUFFIX_LEN) != 0)
        return 0;
    const std::string group(path, n - SOLID_NAMES_SUFFIX_LEN);
    return solid_group_number(group.c_str());
}

int solid_names_parse(const uint8_t* data, uint64_t len, std::vector<solid_name>* out) {
    out->clear();
    if (len < SOLID_HEADER_LEN || std::memcmp(data, SOLID_NAMES_MAGIC, 4) != 0 || data[4] != SOLID_VERSION ||
        data[5] || data[6] || data[7] || get32le(data + 12) != crc32c_of(data, 12))
        return -1;
    const uint32_t count = get32le(data + 8);
    const uint8_t* p = data + SOLID_HEADER_LEN;
    const uint8_t* end = data + len;
    bool ok = true;
    std::string prev;
    for (uint32_t i = 0; i < count && ok; i++) {
        const uint64_t shared = read_varint(p, end, &ok);
        const uint64_t rest = read_varint(p, end, &ok);
        if (!ok || shared > prev.size() || rest > uint64_t(end - p)) {
            ok = false;
            break;
        }
        solid_name n;
        n.path = prev.substr(0, size_t(shared));
        n.path.append(reinterpret_cast<const char*>(p), size_t(rest));
        p += rest;
        n.mtime = unzigzag(read_varint(p, end, &ok));
        prev = n.path;
        out->push_back(std::move(n));
    }
    if (!ok || p != end) {
        out->clear();
        return -1;
    }
    return 0;
}

void solid_group::told(entry_writer_events& events, size_t* left_out_count, size_t* changed_count) {
    for (const auto& [m, err] : left_out) {
        events.left_out(*m, err);
        ++*left_out_count;
    }
    for (const entry_source* m : changed) {
        events.changed(*m);
        ++*changed_count;
    }
}

int solid_group::read(uint8_t** data, size_t* len, bool* changed_out) {
    solid_group& g = *this;
    bool* changed = changed_out;
    std::vector<uint8_t> out;
    out.reserve(size_t(g.raw_estimate));
    g.left_out.clear();
    g.changed.clear();
    *changed = false;
    // Each member is read whole, then appended: the count is known only once
    // every member was tried.
    std::vector<uint8_t> body;
    uint32_t kept = 0;
    for (const entry_source* m : g.members) {
        uint8_t* d = nullptr;
        size_t n = 0;
        bool ch = false;
        if (entry_read_file_watched(m->source_path, &d, &n, &ch) != 0) {
            g.left_out.emplace_back(m, errno);
            continue;
        }
        if (ch) {
            g.changed.push_back(m);
            *changed = true;
        }
        entry_header h{};
        h.mode = m->mode & ULVAR_MODE_BITS;
        h.mtime = m->mtime;
        put_member(body, h, m->stored_path, d, n);
        std::free(d);
        kept++;
    }
    if (kept == 0) {
        errno = g.left_out.empty() ? EINVAL : g.left_out.front().second;
        return -1;
    }
    put_header(out, kept);
    out.insert(out.end(), body.begin(), body.end());
    put_end(out);
    *len = out.size();
    *data = static_cast<uint8_t*>(xmalloc(out.size()));
    std::memcpy(*data, out.data(), out.size());
    return 0;
}

bool solid_is_group_path(const char* path) { return solid_group_number(path) != 0; }

uint64_t solid_group_number(const char* path) {
    if (!path || std::strncmp(path, SOLID_GROUP_DIR, SOLID_GROUP_DIR_LEN) != 0) return 0;
    const char* d = path + SOLID_GROUP_DIR_LEN;
    uint64_t n = 0;
    size_t i = 0;
    for (; d[i]; i++) {
        if (d[i] < '0' || d[i] > '9' || i >= SOLID_GROUP_DIGITS) return 0;
        n = n * 10 + uint64_t(d[i] - '0');
    }
    return i == SOLID_GROUP_DIGITS ? n : 0;
}

int solid_group_parse(const uint8_t* data, uint64_t len, std::vector<solid_member>* out) {
    out->clear();
    if (len < SOLID_HEADER_LEN || std::memcmp(data, SOLID_MAGIC, 4) != 0 || data[4] != SOLID_VERSION ||
        data[5] || data[6] || data[7] || get32le(data + 12) != crc32c_of(data, 12))
        return SOLID_PARSE_NOT_A_GROUP;
    const uint32_t count = get32le(data + 8);
    uint64_t at = SOLID_HEADER_LEN;
    for (uint32_t i = 0; i < count; i++) {
        solid_member m;
        size_t used = 0;
        if (at >= len || entry_header_parse({data + at, size_t(len - at)}, &m.h, &used) != 0)
            return SOLID_PARSE_CUT;
        const entry_header& h = m.h;
        // Members are level-0 files without parity: anything else is not
        // what a writer puts in a group, and its sizes cannot be trusted.
        if (h.level != 0 || h.flags != 0 || h.poly_id != 0 || h.raw_size != h.stored_size ||
            h.blob_size != h.stored_size || h.stored_size > len - at - used)
            return SOLID_PARSE_CUT;
        m.data_at = at + used;
        const uint8_t* d = data + m.data_at;
        uint8_t sha[32];
        ulvar_sha256(d, h.raw_size, sha);
        m.intact = crc16_of(d, h.raw_size) == h.crc16 && std::memcmp(sha, h.sha256, 32) == 0;
        at = m.data_at + h.raw_size;
        out->push_back(std::move(m));
    }
    if (len - at != ULVAR_END_MARKER_LEN || data[at] || data[at + 1]) return SOLID_PARSE_CUT;
    return SOLID_PARSE_WHOLE;
}

std::vector<uint8_t> solid_group_build(const std::vector<std::pair<entry_header, std::string>>& members) {
    std::vector<uint8_t> out;
    put_header(out, uint32_t(members.size()));
    for (const auto& [h, data] : members)
        put_member(out, h, h.path, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    put_end(out);
    return out;
}

uint64_t solid_group_bytes() { return group_bytes_setting; }
void solid_set_group_bytes(uint64_t bytes) { group_bytes_setting = bytes; }

uint64_t solid_member_max(uint64_t group_bytes) { return group_bytes / 4; }

int solid_parse_size(const char* text, uint64_t* bytes) {
    if (!text || *text < '0' || *text > '9') return -1;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (errno || !end) return -1;
    uint64_t mul = 1;
    if (*end == 'K' || *end == 'k') mul = 1u << 10;
    else if (*end == 'M' || *end == 'm') mul = 1u << 20;
    else if (*end == 'G' || *end == 'g') mul = 1u << 30;
    if (mul != 1) end++;
    if (*end || n > SOLID_GROUP_MAX / mul) return -1;
    const uint64_t v = uint64_t(n) * mul;
    if (v < SOLID_GROUP_MIN || v > SOLID_GROUP_MAX) return -1;
    *bytes = v;
    return 0;
}

const solid_group* solid_plan_group(const solid_plan& plan, const char* path) {
    if (!solid_is_group_path(path)) return nullptr;
    for (const auto& g : plan.groups)
        if (g->path == path) return g.get();
    return nullptr;
}

std::vector<const entry_source*> solid_group_kept(const solid_group& g) {
    std::unordered_set<const entry_source*> out_of;
    for (const auto& l : g.left_out) out_of.insert(l.first);
    std::vector<const entry_source*> kept;
    for (const entry_source* m : g.members)
        if (!out_of.count(m)) kept.push_back(m);
    return kept;
}

void solid_add_member_paths(const solid_plan& plan, std::vector<std::string>* written) {
    if (plan.groups.empty()) return;
    std::unordered_set<std::string> in(written->begin(), written->end());
    for (const auto& g : plan.groups) {
        if (!in.count(g->path)) continue;
        for (const entry_source* m : solid_group_kept(*g)) written->push_back(m->stored_path);
    }
}

size_t solid_members_written(const solid_plan& plan) {
    size_t n = 0;
    for (const auto& g : plan.groups) n += g->members.size() - g->left_out.size();
    return n;
}

int solid_decode_group(const uint8_t* stored, const entry_header& h, std::vector<solid_member>* members,
                       std::vector<uint8_t>* raw) {
    members->clear();
    raw->clear();
    entry_fields fields = entry_fields_of(h);
    if (h.level == 0) fields.max_raw = UINT64_MAX;
    std::string quiet;
    entry_messages_to(&quiet);
    uint8_t* data = nullptr;
    uint64_t len = 0;
    const int rc = entry_decode(stored, h.stored_size, fields, &data, &len, nullptr);
    entry_messages_to(nullptr);
    if (rc != 0 || len != h.raw_size) {
        std::free(data);
        return -2;
    }
    raw->assign(data, data + len);
    std::free(data);
    return solid_group_parse(raw->data(), raw->size(), members);
}

int solid_decode_names(const uint8_t* stored, const entry_header& h, std::vector<solid_name>* out) {
    std::vector<solid_member> none;
    std::vector<uint8_t> raw;
    // A names entry is decoded as a group is; its data is then no group.
    if (solid_decode_group(stored, h, &none, &raw) == -2) return -1;
    return solid_names_parse(raw.data(), raw.size(), out);
}

int solid_read_group(int fd, uint64_t data_at, const entry_header& h, std::vector<solid_member>* members,
                     std::vector<uint8_t>* raw) {
    members->clear();
    std::vector<uint8_t> stored(size_t(h.stored_size ? h.stored_size : 1));
    uint64_t got = 0;
    while (got < h.stored_size) {
        const ssize_t n = pread(fd, stored.data() + got, size_t(h.stored_size - got), off_t(data_at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -2;
        got += uint64_t(n);
    }
    return solid_decode_group(stored.data(), h, members, raw);
}

int solid_read_groups(int fd, const scan_list& scan, std::vector<solid_stored_group>* out, uint64_t* highest,
                      std::string* why) {
    out->clear();
    *highest = 0;
    for (size_t i = 0; i < scan.count; i++) {
        const scan_entry& e = scan.items[i];
        const uint64_t number = e.is_dir ? 0 : solid_group_number(e.path);
        if (!number) continue;
        *highest = std::max(*highest, number);
        const size_t path_len = std::strlen(e.path);
        std::vector<uint8_t> head(ULVAR_ENTRY_HEADER_LEN + path_len);
        entry_header h{};
        if (pread(fd, head.data(), head.size(), off_t(e.offset)) != ssize_t(head.size()) ||
            entry_header_parse({head.data(), head.size()}, &h, nullptr) != 0) {
            *why = std::string(e.path) + ": its header cannot be read";
            return -1;
        }
        solid_stored_group g;
        g.scan_index = i;
        const int parsed = solid_read_group(fd, e.offset + head.size(), h, &g.members, &g.raw);
        entry_header_free(&h);
        if (parsed == SOLID_PARSE_NOT_A_GROUP) continue;  // a file of that name
        if (parsed != SOLID_PARSE_WHOLE) {
            *why = std::string(e.path) + ": solid group damaged";
            return -1;
        }
        if (i > 0 && !scan.items[i - 1].is_dir && solid_names_number(scan.items[i - 1].path) == number)
            g.names_index = i - 1;
        out->push_back(std::move(g));
    }
    return 0;
}

void solid_plan_regroup(solid_plan* plan, const solid_stored_group& g, const std::vector<bool>& drop,
                        uint64_t* number, const std::vector<std::string>& taken) {
    std::vector<size_t> kept;
    for (size_t m = 0; m < g.members.size(); m++)
        if (!drop[m]) kept.push_back(m);
    if (kept.empty()) return;
    std::unordered_set<std::string> used(taken.begin(), taken.end());
    for (const entry_source& e : plan->items) used.insert(e.stored_path);
    std::string path;
    do path = group_path((*number)++);
    while (used.count(path) || used.count(path + SOLID_NAMES_SUFFIX));

    // The kept members' bytes are copied as they are: each is a whole
    // level-0 entry with its own checks.
    auto group = std::make_unique<rebuilt_source>();
    put_header(group->raw, uint32_t(kept.size()));
    std::vector<std::pair<std::string_view, int64_t>> names;
    int64_t newest = g.members[kept[0]].h.mtime;
    for (size_t m : kept) {
        const solid_member& sm = g.members[m];
        const uint64_t from = sm.data_at - ULVAR_ENTRY_HEADER_LEN - std::strlen(sm.h.path);
        group->raw.insert(group->raw.end(), g.raw.begin() + std::ptrdiff_t(from),
                          g.raw.begin() + std::ptrdiff_t(sm.data_at + sm.h.raw_size));
        names.emplace_back(sm.h.path, sm.h.mtime);
        newest = std::max(newest, sm.h.mtime);
    }
    put_end(group->raw);
    auto list = std::make_unique<rebuilt_source>();
    list->raw = names_bytes(names);

    auto text = [&](const std::string& t) {
        auto owned = std::make_unique<char[]>(t.size() + 1);
        std::memcpy(owned.get(), t.c_str(), t.size() + 1);
        char* p = owned.get();
        plan->texts.push_back(std::move(owned));
        return p;
    };
    entry_source s{};
    s.source_path = s.stored_path = text(path + SOLID_NAMES_SUFFIX);
    s.mode = 0600;
    s.mtime = newest;
    s.size = list->raw.size();
    s.built = list.get();
    plan->items.push_back(s);
    s.source_path = s.stored_path = text(path);
    s.size = group->raw.size();
    s.built = group.get();
    plan->items.push_back(s);
    plan->rebuilt.push_back(std::move(list));
    plan->rebuilt.push_back(std::move(group));
}

size_t solid_salvage_group(const uint8_t* stored, const entry_header& h, std::vector<solid_member>* members,
                           std::vector<uint8_t>* raw) {
    members->clear();
    raw->clear();
    // The blob's bytes: with parity, each block's data bytes without the
    // parity after them (blocks of k data bytes, the last shorter).
    std::vector<uint8_t> blob;
    if (h.flags & ENTRY_FLAG_ECC) {
        const bch_poly* poly = bch_poly_by_id(h.poly_id);
        if (!poly) return 0;
        const uint64_t P = (poly->parity_bits + 7) / 8;
        const uint64_t k = (uint64_t(poly->n) - poly->parity_bits) / 8;
        for (uint64_t at = 0, left = h.blob_size; left > 0 && at < h.stored_size;) {
            const uint64_t d = std::min({k, left, h.stored_size - at});
            blob.insert(blob.end(), stored + at, stored + at + d);
            at += d + P;
            left -= d;
        }
    } else {
        blob.assign(stored, stored + std::min(h.stored_size, h.blob_size));
    }
    if (h.level == 0) {
        *raw = std::move(blob);
    } else {
        // Whatever the decoder hands on before it meets the damage.
        auto keep = [](void* ctx, const uint8_t* d, size_t n) {
            auto* out = static_cast<std::vector<uint8_t>*>(ctx);
            out->insert(out->end(), d, d + n);
            return true;
        };
        uint8_t digest[32];
        uint64_t made = 0;
        (void)lz_decompress_stream(blob.data(), blob.size(), keep, raw, digest, &made, h.raw_size);
    }
    (void)solid_group_parse(raw->data(), raw->size(), members);
    size_t intact = 0;
    for (const solid_member& m : *members) intact += m.intact;
    return intact;
}
