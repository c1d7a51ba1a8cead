// SPDX-License-Identifier: BSD-2-Clause
// Shared by fuzz_index and fuzz_meta: the record sections' sliced layout
// (core/trailer_section.h) under damage the input describes.
//
// Input: runs (1 byte, up to 3), each an offset (4 bytes, taken modulo the
// section's length), a length (2 bytes, up to 8 KiB) and a fill (1 byte: 0
// zeros, else bytes of a generator seeded by it); flips (1 byte, up to 31),
// each a bit position (4 bytes, modulo the section's bits); then the
// records, which are encoded in the sliced layout and damaged so.
//
// The form is the caller's: its magic, with bounds wide enough for any lzip
// stream, so that every refusal comes from the damage.
//
// Whatever decodes is the records exactly as they were: damage is
// corrected or refused, never misread.  And what the layout promises holds:
// a section of more than one slice comes through one lost run of up to 4 KiB
// in any place, and any section through two flipped bits.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/base.h"
#include "core/trailer_section.h"
#include "fuzz/fuzz_common.h"

namespace section_fuzz {

inline void hurt_and_check(const section_form& form, fuzz::reader& in) {
    struct run {
        uint32_t at;
        uint16_t len;
        uint8_t fill;
    };
    std::vector<run> runs(in.u8() % 4);
    for (run& r : runs) {
        r.at = in.u32();
        r.len = uint16_t(in.u16() % 8193);
        r.fill = in.u8();
    }
    std::vector<uint32_t> flips(in.u8() % 32);
    for (uint32_t& f : flips) f = in.u32();
    const std::span<const uint8_t> records(in.p, in.left);
    const std::vector<uint8_t> clean = section_encode(form, records, 7);
    if (clean.empty()) return;
    std::vector<uint8_t> s = clean;
    for (const run& r : runs) {
        uint32_t state = r.fill;
        const size_t at = r.at % s.size();
        for (size_t i = at; i < std::min(s.size(), at + r.len); i++) {
            state = state * 1103515245u + 12345u;
            s[i] = r.fill == 0 ? 0 : uint8_t(state >> 16);
        }
    }
    for (uint32_t f : flips) {
        const size_t bit = f % (s.size() * 8);
        s[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    }
    section_records got;
    std::string why;
    const uint64_t limit = records.size() + 1;
    if (section_decode(form, s, limit, &got, &why) == 0) {
        FUZZ_CHECK(got.len == records.size() && got.count == 7);
        FUZZ_CHECK(records.empty() || std::memcmp(got.bytes.get(), records.data(), records.size()) == 0);
        return;
    }
    FUZZ_CHECK(!why.empty() && !got.bytes);
    // A refusal the layout does not allow.  Version 2's slice length (bytes
    // 68..71) and blob length (20..27) tell whether it has several slices.
    const uint64_t blob_len = get64le(clean.data() + 20);
    const uint32_t slice_len = get32le(clean.data() + 68);
    const bool several = blob_len > slice_len;
    const bool one_short_run = runs.size() == 1 && runs[0].len <= 4096 && flips.empty();
    FUZZ_CHECK(!(several && one_short_run));
    FUZZ_CHECK(!(runs.empty() && flips.size() <= 2));
}

}  // namespace section_fuzz
