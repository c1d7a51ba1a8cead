// SPDX-License-Identifier: BSD-2-Clause
// The record sections' framing (see trailer_section.h, docs/format.md).
//
// How a section is sliced: a lost run costs every slice it touches, and a
// 4096-byte run touches at most ceil(4095 / E) + 1 slices of E bytes, so
// that many parity slices, about 4 KiB + E, are the price of surviving one
// in any place.  Small slices make that price small but pay more BCH
// parity per byte; the writer tries every slice count and keeps the
// slicing that stores the fewest bytes (docs/format.md gives the rule).
// Every slice gets t = 16, which a bit error rate of 1e-5 (a third of a
// flipped bit in 4 KiB) practically never exceeds, so rot alone costs no
// slice and the parity is left for the run.
//
// ISA-L's codes are over GF(2^8): k + p is at most 255, so big blobs get
// long slices (up to a few KiB, where p = 2 suffices, and more than one BCH
// block each beyond some 2 MB).

#include "core/trailer_section.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <isa-l/erasure_code.h>

#include "bch/bch.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"

namespace {

constexpr int SECTION_T = 16;
constexpr int SECTION_MAX_M = 16;
constexpr uint32_t SLICE_LEN = 2014;  // the longest blob kept in one slice
constexpr uint32_t MAX_SLICES = 255;
constexpr uint64_t LOST_RUN = 4096;  // the run any layout must survive

// Header fields; both layouts share the first 36 bytes and the CRC.
constexpr size_t X_MAGIC = 0;
constexpr size_t X_VERSION = 4;
constexpr size_t X_LEVEL = 5;
constexpr size_t X_POLY = 6;
constexpr size_t X_COUNT = 8;
constexpr size_t X_RECORDS_LEN = 12;
constexpr size_t X_BLOB_LEN = 20;
constexpr size_t X_STORED_LEN = 28;
constexpr size_t X_SHA256 = 36;
constexpr size_t X_CRC16 = 68;       // version 1: CRC-16 of the blob
constexpr size_t X_RESERVED = 70;    // version 1: 0
constexpr size_t X_SLICE_LEN = 68;   // version 2: D, 4 bytes
constexpr size_t X_CRC = 72;

using bytes_ptr = std::unique_ptr<uint8_t, bch_free_deleter>;

// t = 16, the smallest field whose single block holds len bytes, at most
// m = 16 (blocks of about 8 KiB) beyond.
const bch_poly* code_for(uint64_t len) {
    const bch_poly* p = bch_poly_for_data(len, SECTION_T);
    if (p && p->m <= SECTION_MAX_M) return p;
    return bch_poly_by_id(bch_poly_by_mt[SECTION_MAX_M - 7][bch_t_slot(SECTION_T)]);
}

uint32_t slices_for(uint64_t blob_len, uint32_t slice_len) {
    const uint64_t k = blob_len / slice_len + (blob_len % slice_len != 0);
    return uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(k, UINT32_MAX)));
}

// The slice's check: CRC-32C of its bytes, then of its number, so that a
// zeroed slice (a valid BCH codeword) or one found at another's place
// fails it.
uint32_t slice_check(const uint8_t* bytes, uint32_t len, uint32_t number) {
    const uint8_t n = uint8_t(number);
    return crc32c_update(crc32c_of(bytes, len), &n, 1);
}

void put_head(uint8_t* x, const section_form& form, uint8_t version, uint8_t level, uint16_t poly,
              uint32_t count, uint64_t records_len, uint64_t blob_len, uint64_t stored_len,
              const uint8_t* sha, uint32_t tail) {
    std::memcpy(x + X_MAGIC, form.magic, 4);
    x[X_VERSION] = version;
    x[X_LEVEL] = level;
    put16le(x + X_POLY, poly);
    put32le(x + X_COUNT, count);
    put64le(x + X_RECORDS_LEN, records_len);
    put64le(x + X_BLOB_LEN, blob_len);
    put64le(x + X_STORED_LEN, stored_len);
    std::memcpy(x + X_SHA256, sha, 32);
    put32le(x + X_CRC16, tail);  // version 1: CRC-16 and 0; version 2: D
    put32le(x + X_CRC, crc32c_of(x, X_CRC));
}

bool head_valid(const section_form& form, const uint8_t* x, uint8_t version) {
    if (std::memcmp(x + X_MAGIC, form.magic, 4) != 0 || x[X_VERSION] != version ||
        crc32c_of(x, X_CRC) != get32le(x + X_CRC))
        return false;
    return version != SECTION_LAYOUT_ONE_RUN || !form.strict_head || get16le(x + X_RESERVED) == 0;
}

// A version 2 header copy whose CRC-32C fails, put right when flipping one
// or two of its 608 bits makes it hold (CRC-32C keeps a Hamming distance of
// 6 over so few bits, so such a fix is the only one); false otherwise.
// The check is affine in the bits: crc(x ^ e) ^ stored(x ^ e) = crc(x) ^
// stored(x) ^ g(e) with g linear, so the syndrome is matched against g of
// one bit, then of two, without recomputing any CRC.  Bit rot at 1e-5 gives
// a copy 0.006 flipped bits, so with the other copy lost to a run, this is
// what keeps the section.
bool fix_head(const section_form& form, uint8_t* x) {
    constexpr size_t BITS = SECTION_HEAD_LEN * 8;
    auto affine = [](const uint8_t* h) { return crc32c_of(h, X_CRC) ^ get32le(h + X_CRC); };
    const uint8_t zero[SECTION_HEAD_LEN] = {};
    const uint32_t base = affine(zero);
    const uint32_t syndrome = affine(x);
    if (syndrome == 0) return head_valid(form, x, SECTION_LAYOUT_SLICED);
    std::vector<uint32_t> g(BITS);
    for (size_t i = 0; i < BITS; i++) {
        uint8_t e[SECTION_HEAD_LEN] = {};
        e[i / 8] = uint8_t(0x80 >> (i % 8));
        g[i] = affine(e) ^ base;
    }
    auto flip = [&](size_t i) { x[i / 8] ^= uint8_t(0x80 >> (i % 8)); };
    auto try_fix = [&](size_t i, size_t j) {
        flip(i);
        if (j != i) flip(j);
        if (head_valid(form, x, SECTION_LAYOUT_SLICED)) return true;
        flip(i);
        if (j != i) flip(j);
        return false;
    };
    for (size_t i = 0; i < BITS; i++)
        if (g[i] == syndrome && try_fix(i, i)) return true;
    std::vector<std::pair<uint32_t, uint32_t>> by_value(BITS);
    for (size_t i = 0; i < BITS; i++) by_value[i] = {g[i], uint32_t(i)};
    std::sort(by_value.begin(), by_value.end());
    for (size_t i = 0; i < BITS; i++) {
        const uint32_t want = syndrome ^ g[i];
        auto it = std::lower_bound(by_value.begin(), by_value.end(), std::make_pair(want, uint32_t(0)));
        for (; it != by_value.end() && it->first == want; ++it)
            if (it->second > i && try_fix(i, it->second)) return true;
    }
    return false;
}

// The header values every layout shares, checked before memory is reserved.
bool head_bounds(const section_form& form, const uint8_t* x, uint64_t limit) {
    const uint64_t records_len = get64le(x + X_RECORDS_LEN);
    const uint64_t blob_len = get64le(x + X_BLOB_LEN);
    const uint64_t base = form.ratio_of_stored ? get64le(x + X_STORED_LEN) : blob_len;
    if (x[X_LEVEL] > 9 || records_len > limit) return false;
    if (form.strict_head && x[X_LEVEL] == 0 && records_len != blob_len) return false;
    return base <= (UINT64_MAX - 65536) / form.ratio && records_len <= form.ratio * base + 65536;
}

int records_out(const section_form& form, const uint8_t* x, const uint8_t* blob, uint64_t blob_len,
                section_records* out, std::string* why) {
    const uint64_t records_len = get64le(x + X_RECORDS_LEN);
    uint64_t raw_len = 0;
    uint8_t* raw = blob_to_raw_checked(blob, blob_len, x[X_LEVEL] != 0, x + X_SHA256, &raw_len, records_len);
    if (!raw || raw_len != records_len) {
        std::free(raw);
        *why = form.bad_checksum;
        return -1;
    }
    out->bytes = std::unique_ptr<uint8_t, void (*)(void*)>(raw, std::free);
    out->len = raw_len;
    out->count = get32le(x + X_COUNT);
    out->version = x[X_VERSION];
    return 0;
}

int decode_one_run(const section_form& form, std::span<const uint8_t> bytes, const uint8_t* x, uint64_t limit,
                   section_records* out, std::string* why) {
    const bch_poly* code = bch_poly_by_id(get16le(x + X_POLY));
    const uint64_t blob_len = get64le(x + X_BLOB_LEN);
    const uint64_t stored_len = get64le(x + X_STORED_LEN);
    if (!code || stored_len != bytes.size() - 2 * SECTION_HEAD_LEN || blob_len > stored_len ||
        bch_encoded_len(blob_len, code) != stored_len || !head_bounds(form, x, limit)) {
        *why = form.inconsistent;
        return -1;
    }
    bytes_ptr blob(static_cast<uint8_t*>(xmalloc(size_t(blob_len) + 1)));
    int32_t corrected = 0;
    if (bch_decode(bytes.data() + 2 * SECTION_HEAD_LEN, stored_len, blob_len, code, blob.get(), &corrected) != 0 ||
        crc16_of(blob.get(), blob_len) != get16le(x + X_CRC16)) {
        *why = form.beyond_code;
        return -1;
    }
    if (records_out(form, x, blob.get(), blob_len, out, why) != 0) return -1;
    out->corrected_bits = corrected;
    return 0;
}

// The k data slices' bytes from the good ones among k + p (good[i]), the
// lost data slices rebuilt from the parity.  False when fewer than k are
// good.
bool rebuild(std::vector<uint8_t>& slices, uint32_t d, uint32_t k, uint32_t p, const std::vector<bool>& good) {
    std::vector<uint32_t> lost, rows;
    for (uint32_t i = 0; i < k; i++)
        if (!good[i]) lost.push_back(i);
    if (lost.empty()) return true;
    for (uint32_t i = 0; i < k + p && rows.size() < k; i++)
        if (good[i]) rows.push_back(i);
    if (rows.size() < k) return false;
    std::vector<uint8_t> a(size_t(k + p) * k), b(size_t(k) * k), inv(size_t(k) * k);
    gf_gen_cauchy1_matrix(a.data(), int(k + p), int(k));
    for (uint32_t r = 0; r < k; r++) std::memcpy(&b[size_t(r) * k], &a[size_t(rows[r]) * k], k);
    if (gf_invert_matrix(b.data(), inv.data(), int(k)) != 0) return false;
    const size_t n = lost.size();
    std::vector<uint8_t> dec(n * k), tbls(size_t(32) * k * n);
    for (size_t x = 0; x < n; x++) std::memcpy(&dec[x * k], &inv[size_t(lost[x]) * k], k);
    ec_init_tables(int(k), int(n), dec.data(), tbls.data());
    std::vector<uint8_t*> in(k), outp(n);
    for (uint32_t r = 0; r < k; r++) in[r] = slices.data() + size_t(rows[r]) * d;
    std::vector<uint8_t> rebuilt(n * d);
    for (size_t x = 0; x < n; x++) outp[x] = rebuilt.data() + x * d;
    ec_encode_data(int(d), int(k), int(n), tbls.data(), in.data(), outp.data());
    for (size_t x = 0; x < n; x++) std::memcpy(slices.data() + size_t(lost[x]) * d, outp[x], d);
    return true;
}

int decode_sliced(const section_form& form, std::span<const uint8_t> bytes, const uint8_t* x, uint64_t limit,
                  section_records* out, std::string* why) {
    const bch_poly* code = bch_poly_by_id(get16le(x + X_POLY));
    const uint64_t blob_len = get64le(x + X_BLOB_LEN);
    const uint64_t stored_len = get64le(x + X_STORED_LEN);
    const uint32_t d = get32le(x + X_SLICE_LEN);
    if (!code || d == 0 || stored_len != bytes.size() - 2 * SECTION_HEAD_LEN || !head_bounds(form, x, limit)) {
        *why = form.inconsistent;
        return -1;
    }
    const uint32_t k = slices_for(blob_len, d);
    const uint64_t e = bch_encoded_len(uint64_t(d) + 4, code);
    if (e == 0 || stored_len % e != 0 || stored_len / e < k || stored_len / e > MAX_SLICES ||
        blob_len > uint64_t(k) * d) {
        *why = form.inconsistent;
        return -1;
    }
    const uint32_t n = uint32_t(stored_len / e), p = n - k;
    std::vector<uint8_t> slices(size_t(n) * d);
    std::vector<bool> good(n);
    bytes_ptr one(static_cast<uint8_t*>(xmalloc(size_t(d) + 4)));
    int bits = 0, lost = 0;
    for (uint32_t i = 0; i < n; i++) {
        int32_t corrected = 0;
        const uint8_t* stored = bytes.data() + SECTION_HEAD_LEN + size_t(i) * e;
        good[i] = bch_decode(stored, e, uint64_t(d) + 4, code, one.get(), &corrected) == 0 &&
                  slice_check(one.get(), d, i) == get32le(one.get() + d);
        if (good[i]) {
            std::memcpy(slices.data() + size_t(i) * d, one.get(), d);
            bits += corrected;
        } else {
            lost++;
        }
    }
    if (uint32_t(lost) > p || !rebuild(slices, d, k, p, good)) {
        *why = form.beyond_code;
        return -1;
    }
    if (records_out(form, x, slices.data(), blob_len, out, why) != 0) return -1;
    out->corrected_bits = bits;
    out->rebuilt_slices = lost;
    return 0;
}

std::vector<uint8_t> encode_one_run(const section_form& form, const uint8_t* blob, uint64_t blob_len, int level,
                                    const uint8_t* sha, uint16_t crc16, std::span<const uint8_t> records,
                                    uint32_t count) {
    const bch_poly* code = code_for(blob_len);
    const uint64_t stored_len = bch_encoded_len(blob_len, code);
    std::vector<uint8_t> out(2 * SECTION_HEAD_LEN + stored_len);
    if (bch_encode(blob, blob_len, code, out.data() + 2 * SECTION_HEAD_LEN) != stored_len) return {};
    put_head(out.data(), form, SECTION_LAYOUT_ONE_RUN, uint8_t(level), code->id, count, records.size(), blob_len,
             stored_len, sha, crc16);
    std::memcpy(out.data() + SECTION_HEAD_LEN, out.data(), SECTION_HEAD_LEN);
    return out;
}

std::vector<uint8_t> encode_sliced(const section_form& form, const uint8_t* blob, uint64_t blob_len, int level,
                                   const uint8_t* sha, std::span<const uint8_t> records, uint32_t count) {
    section_slicing s;
    if (!section_slicing_for(blob_len, &s)) return {};
    const uint32_t d = s.slice_len, k = s.data, p = s.parity, n = k + p;
    const bch_poly* code = bch_poly_by_id(s.code_id);
    const uint64_t e = s.stored_slice;
    std::vector<uint8_t> slices(size_t(n) * (size_t(d) + 4), 0);
    auto slice = [&](uint32_t i) { return slices.data() + size_t(i) * (size_t(d) + 4); };
    for (uint32_t i = 0; i < k; i++) {
        const uint64_t at = uint64_t(i) * d;
        std::memcpy(slice(i), blob + at, size_t(std::min<uint64_t>(d, blob_len - at)));
    }
    if (p > 0) {
        std::vector<uint8_t> a(size_t(n) * k), tbls(size_t(32) * k * p);
        gf_gen_cauchy1_matrix(a.data(), int(n), int(k));
        ec_init_tables(int(k), int(p), a.data() + size_t(k) * k, tbls.data());
        std::vector<uint8_t*> in(k), par(p);
        for (uint32_t i = 0; i < k; i++) in[i] = slice(i);
        for (uint32_t i = 0; i < p; i++) par[i] = slice(k + i);
        ec_encode_data(int(d), int(k), int(p), tbls.data(), in.data(), par.data());
    }
    const uint64_t stored_len = uint64_t(n) * e;
    std::vector<uint8_t> out(2 * SECTION_HEAD_LEN + stored_len);
    for (uint32_t i = 0; i < n; i++) {
        put32le(slice(i) + d, slice_check(slice(i), d, i));
        if (bch_encode(slice(i), uint64_t(d) + 4, code, out.data() + SECTION_HEAD_LEN + size_t(i) * e) != e)
            return {};
    }
    put_head(out.data(), form, SECTION_LAYOUT_SLICED, uint8_t(level), code->id, count, records.size(), blob_len,
             stored_len, sha, d);
    std::memcpy(out.data() + out.size() - SECTION_HEAD_LEN, out.data(), SECTION_HEAD_LEN);
    return out;
}

}  // namespace

bool section_slicing_for(uint64_t blob_len, section_slicing* out) {
    auto shape = [&](uint64_t d, const bch_poly* code, uint32_t parity, section_slicing* sl) {
        if (!code || d == 0 || d > UINT32_MAX - 4) return false;
        sl->slice_len = uint32_t(d);
        sl->data = slices_for(blob_len, sl->slice_len);
        sl->parity = parity;
        sl->code_id = code->id;
        sl->stored_slice = bch_encoded_len(d + 4, code);
        return uint64_t(sl->data) + parity <= MAX_SLICES;
    };
    // A blob of one slice is too short for any 4 KiB guarantee (the whole
    // section fits in such a run): a second copy of its slice is what it gets.
    if (blob_len <= SLICE_LEN) {
        const uint64_t d = std::max<uint64_t>(blob_len, 1);
        return shape(d, code_for(d + 4), 1, out);
    }
    // Else the fewest stored bytes among the slicings that cover a lost
    // run: k data slices of D = ceil(L / k) bytes, each coded with the
    // smallest field that holds it or the next (a slice a little longer may
    // need a parity slice less), and p = ceil(4095 / E) + 1 parity slices.
    bool found = false;
    section_slicing best;
    for (uint64_t k = 2; k + 2 <= MAX_SLICES; k++) {
        const uint64_t d = blob_len / k + (blob_len % k != 0);
        const bch_poly* smallest = code_for(d + 4);
        if (!smallest) continue;
        const bch_poly* next = smallest->m < SECTION_MAX_M
                                   ? bch_poly_by_id(bch_poly_by_mt[smallest->m + 1 - 7][bch_t_slot(SECTION_T)])
                                   : nullptr;
        for (const bch_poly* code : {smallest, next}) {
            if (!code) continue;
            section_slicing sl;
            const uint64_t e = bch_encoded_len(d + 4, code);
            if (!shape(d, code, uint32_t((LOST_RUN - 1 + e - 1) / e + 1), &sl)) continue;
            const uint64_t total = uint64_t(sl.data + sl.parity) * sl.stored_slice;
            if (!found || total < uint64_t(best.data + best.parity) * best.stored_slice) best = sl;
            found = true;
        }
    }
    if (found) *out = best;
    return found;
}

std::vector<uint8_t> section_encode(const section_form& form, std::span<const uint8_t> records, uint32_t count,
                                    uint8_t version) {
    uint8_t* blob = nullptr;
    uint64_t blob_len = 0;
    const bch_poly* unused = nullptr;
    int level = form.level;
    uint8_t sha[32];
    uint16_t crc16 = 0;
    bch_request none{0, nullptr};
    if (entry_blob_prepare(records.data(), records.size(), form.level, &none, &blob, &blob_len, &unused, &level, sha,
                           &crc16) != 0)
        return {};
    bytes_ptr owner(blob);
    if (version == SECTION_LAYOUT_ONE_RUN)
        return encode_one_run(form, blob, blob_len, level, sha, crc16, records, count);
    return encode_sliced(form, blob, blob_len, level, sha, records, count);
}

int section_decode(const section_form& form, std::span<const uint8_t> bytes, uint64_t limit, section_records* out,
                   std::string* why) {
    *out = section_records{};
    if (bytes.size() < 2 * SECTION_HEAD_LEN) {
        *why = form.cut_short;
        return -1;
    }
    // The first copy of either layout leads; the second lies right after
    // it in version 1 and at the section's end in version 2.
    const uint8_t* first = bytes.data();
    const uint8_t* last = bytes.data() + bytes.size() - SECTION_HEAD_LEN;
    if (head_valid(form, first, SECTION_LAYOUT_ONE_RUN)) return decode_one_run(form, bytes, first, limit, out, why);
    if (head_valid(form, first, SECTION_LAYOUT_SLICED)) return decode_sliced(form, bytes, first, limit, out, why);
    if (head_valid(form, first + SECTION_HEAD_LEN, SECTION_LAYOUT_ONE_RUN))
        return decode_one_run(form, bytes, first + SECTION_HEAD_LEN, limit, out, why);
    if (head_valid(form, last, SECTION_LAYOUT_SLICED)) return decode_sliced(form, bytes, last, limit, out, why);
    // No copy holds as read: a version 2 copy a bit or two of rot away.
    uint8_t fixed[SECTION_HEAD_LEN];
    for (const uint8_t* copy : {first, last}) {
        std::memcpy(fixed, copy, SECTION_HEAD_LEN);
        if (fix_head(form, fixed)) return decode_sliced(form, bytes, fixed, limit, out, why);
    }
    *why = form.heads_damaged;
    return -1;
}
