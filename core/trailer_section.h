// SPDX-License-Identifier: BSD-2-Clause
// The framing shared by the trailer sections that hold records: the index
// (core/entry_index.h) and the metadata section (core/entry_meta.h).  A
// section's records are compressed into a blob, the blob is protected, and
// a 76-byte header that describes it is written twice.  Each section keeps
// its own magic, compression level, bounds and messages (a section_form);
// what the records mean is left to its caller.
//
// Two layouts exist, told apart by the header's version byte:
//
// - version 1: both header copies first, then the blob BCH-encoded in one
//   run (t = 16, blocks of at most 8 KiB).  One lost 4 KiB run takes a
//   block beyond its code, or both header copies, and with them the whole
//   section.  Still read; written only on request (tests, fuzz corpora).
// - version 2: the blob cut into k slices of D bytes and p parity slices
//   computed over them (Reed-Solomon, ISA-L's Cauchy matrix over GF(2^8)),
//   each slice carrying a CRC-32C of its bytes and number and BCH-encoded
//   on its own; one header copy before the slices, one after.  A run of
//   damage costs whole slices, which the CRC names, and as long as no more
//   than p slices are lost the parity gives them back, while the BCH code
//   of each slice keeps correcting scattered bit rot.  The writer sizes
//   slices and parity so that any 4 KiB run costs at most p slices, and
//   a section long enough keeps one header copy out of its reach.
//
// docs/format.md describes every byte.  Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

constexpr uint8_t SECTION_LAYOUT_SLICED = 2;   // what new archives get
constexpr uint8_t SECTION_LAYOUT_ONE_RUN = 1;  // the first layout
constexpr size_t SECTION_HEAD_LEN = 76;

// What tells one section's framing from another's.
struct section_form {
    uint8_t magic[4];
    int level;  // lzip level the records are compressed at
    // A header claiming more records than ratio times its blob (or, with
    // ratio_of_stored, its stored bytes) plus 64 KiB is refused before any
    // memory is reserved: no lzip member expands that much.
    uint64_t ratio;
    bool ratio_of_stored;
    // Version 1 headers of this section must have their reserved bytes 0,
    // and a blob stored uncompressed must be as long as the records.
    bool strict_head;
    // Messages.
    const char* cut_short;      // too short for its two headers
    const char* heads_damaged;  // no header copy holds
    const char* inconsistent;   // a header whose values do not fit together
    const char* beyond_code;    // more damage than the protection corrects
    const char* bad_checksum;   // the records do not match their SHA-256
};

// The records a section held, as decoded.
struct section_records {
    std::unique_ptr<uint8_t, void (*)(void*)> bytes{nullptr, nullptr};
    uint64_t len = 0;
    uint32_t count = 0;     // the header's record count
    uint8_t version = 0;    // the layout it was stored in
    int corrected_bits = 0; // bit errors the BCH code corrected
    int rebuilt_slices = 0; // version 2: slices lost and given back by the parity
};

// The section for records (count of them), in the given layout.  Empty on
// an encoder failure.
std::vector<uint8_t> section_encode(const section_form& form, std::span<const uint8_t> records,
                                    uint32_t count, uint8_t version = SECTION_LAYOUT_SLICED);

// Decodes a section of either layout, correcting what its protection can.
// 0, or -1 with *why set to one of the form's messages.  The records never
// exceed limit bytes.
int section_decode(const section_form& form, std::span<const uint8_t> bytes, uint64_t limit,
                   section_records* out, std::string* why);

// The slicing a version 2 writer chooses for a blob of blob_len bytes:
// slice length D, data slices k, parity slices p, and the stored length of
// one slice.  Exposed for tests and the size figures.
struct section_slicing {
    uint32_t slice_len = 0;
    uint32_t data = 0, parity = 0;
    uint16_t code_id = 0;  // the BCH code of every slice
    uint64_t stored_slice = 0;
};
bool section_slicing_for(uint64_t blob_len, section_slicing* out);
