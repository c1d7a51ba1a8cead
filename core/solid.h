// SPDX-License-Identifier: BSD-2-Clause
// Solid groups: small files compressed together, so that what one file
// teaches the compressor helps the next.
//
// A group is an ordinary entry of the archive proper (a regular file entry
// with a reserved path below ".ulvar-solid/", compressed and protected like
// any blob).  Its raw data is a group header followed by its members, each
// a complete level-0 entry (80-byte header with its own CRC-32, CRC-16 and
// SHA-256, path, data) and an end marker.  So:
//  - a reader that knows only the entries sees one file per group under the
//    reserved directory, holding the members one after the other, and never
//    a user's name with the wrong contents (docs/format.md, "Solid groups");
//  - one file costs at most its group to extract, and a group that cannot
//    be decoded costs at most its own members;
//  - a damaged group whose lzip stream still decodes up to the damage gives
//    back every member that lies wholly before it (solid_group_parse stops
//    at the first member that does not check).
//
// This module plans the groups for a writer (solid_plan), builds a group's
// raw data from its members' files on a worker (solid_group_read), and
// splits a decoded group back into members (solid_group_parse).  It prints
// nothing.
//
// Result convention: 0 for success and -1 for failure unless a comment
// says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/entry_header.h"
#include "core/archive_open.h"
#include "core/entry_writer.h"

// The directory below which every group entry lives, and the length of
// the decimal number after it (".ulvar-solid/0000000001").
constexpr char SOLID_GROUP_DIR[] = ".ulvar-solid/";
constexpr size_t SOLID_GROUP_DIR_LEN = sizeof(SOLID_GROUP_DIR) - 1;
constexpr size_t SOLID_GROUP_DIGITS = 10;

// Group header (16 bytes, at the start of a group's raw data).
//   0 "ULSG"   4 u8 version 1   5..7 0   8 u32 member count   12 u32 CRC-32C of 0..11
constexpr uint8_t SOLID_MAGIC[4] = {'U', 'L', 'S', 'G'};
constexpr uint8_t SOLID_VERSION = 1;
constexpr size_t SOLID_HEADER_LEN = 16;

// The names entry that comes right before each group entry: the group's
// path and this suffix.  Its raw data: a names header (16 bytes, as the
// group header with the magic "ULSN"), then per member its path (varint
// bytes shared with the path before, varint length of the rest, the rest)
// and its mtime (zigzag varint seconds).  It lets a reader with selectors
// or date filters pass over a group none of whose members they select,
// without decoding the group.
constexpr char SOLID_NAMES_SUFFIX[] = ".names";
constexpr size_t SOLID_NAMES_SUFFIX_LEN = sizeof(SOLID_NAMES_SUFFIX) - 1;
constexpr uint8_t SOLID_NAMES_MAGIC[4] = {'U', 'L', 'S', 'N'};

// The BCH blocks of a group's blob, when the run pins neither a code nor a
// block size: 8 KiB (the m = 16 code, 16 parity bytes at t = 8), the block
// a small file gets, so that bit errors spread over a group meet as many
// blocks as over the same files stored one by one, not a few blocks of
// 512 KiB that each take forty errors at a bit error rate of 1e-5.
constexpr uint64_t SOLID_BCH_BLOCK = 8192;

// Defaults of --solid: files smaller than SOLID_MEMBER_MAX go into groups,
// a group is closed once its raw data reaches the group size.
constexpr uint64_t SOLID_GROUP_DEFAULT = 16u << 20;
constexpr uint64_t SOLID_GROUP_MIN = 64u << 10;
constexpr uint64_t SOLID_GROUP_MAX = 64u << 20;

// One group as the writer takes it: the members, in list order (not owned).
struct solid_group : entry_built_source {
    std::string path;  // the group entry's stored path
    std::vector<const entry_source*> members;
    uint64_t raw_estimate = 0;  // group header, members' headers, paths and gathered sizes
    // Filled by solid_group_read on the worker that reads the group, read
    // by the writer's thread after it took the group: members that could
    // not be read (left out) and those that changed while read.
    std::vector<std::pair<const entry_source*, int>> left_out;
    std::vector<const entry_source*> changed;
    int read(uint8_t** data, size_t* len, bool* changed) override;
    void told(entry_writer_events& events, size_t* left_out, size_t* changed) override;
    uint64_t bch_block_max() const override { return SOLID_BCH_BLOCK; }
};

// The names entry of a group: built from the group's plan alone (paths and
// gathered times), so it needs no reading of the files.
struct solid_names : entry_built_source {
    const solid_group* group = nullptr;
    int read(uint8_t** data, size_t* len, bool* changed) override;
    void told(entry_writer_events&, size_t*, size_t*) override {}
};

// The entry list a writer writes for a solid run: the directories and the
// big files as they were, each group one item at the place of its first
// member.  Owns the groups and the texts of the group items.
struct solid_plan {
    std::vector<entry_source> items;
    std::vector<std::unique_ptr<solid_group>> groups;
    std::vector<std::unique_ptr<solid_names>> names;
    std::vector<std::unique_ptr<entry_built_source>> rebuilt;
    std::vector<std::unique_ptr<char[]>> texts;
    solid_plan() = default;
    solid_plan(const solid_plan&) = delete;
    solid_plan& operator=(const solid_plan&) = delete;
};

// Plans the groups of items (in list order): a regular file smaller than
// member_max joins the open group, which is closed once its raw data
// reaches group_bytes; everything else stays an item of its own.  Group
// numbers start at first_number and skip any that name a path in taken
// (the stored paths already in use).  A group of one file is not made:
// that file stays an ordinary entry.
void solid_make_plan(const entry_source* items, size_t count, uint64_t group_bytes,
                     uint64_t member_max, uint64_t first_number,
                     const std::vector<std::string>& taken, solid_plan* plan);

// solid_group::read builds the group's raw data from its members' files
// (read now); members that cannot be read are left out of it and listed in
// left_out.  0 with a malloc'd buffer in *data (never null), -1 when every
// member failed (errno set).  *changed: some member changed while read.
// told() tells each member left out or changed, in member order.

// Whether path is a group entry's reserved path (the directory and ten
// digits, nothing else).
bool solid_is_group_path(const char* path);
// The group number of such a path, or 0.
uint64_t solid_group_number(const char* path);
// The group number of a names entry's path (the group's and ".names"), or 0.
uint64_t solid_names_number(const char* path);

// One member as a names entry tells it.
struct solid_name {
    std::string path;
    int64_t mtime = 0;
};
// Splits a names entry's raw data.  0, or -1 when it is not one or does
// not parse to its end (nothing in *out then).
int solid_names_parse(const uint8_t* data, uint64_t len, std::vector<solid_name>* out);
// Decodes a names entry h from its stored bytes and parses it.  0, or -1.
int solid_decode_names(const uint8_t* stored, const entry_header& h, std::vector<solid_name>* out);

// A member found in a group's raw data.
struct solid_member {
    entry_header h{};     // owns h.path
    uint64_t data_at = 0;  // offset of its data in the group's raw data
    bool intact = false;  // its data gives its header's CRC-16 and SHA-256
    solid_member() = default;
    solid_member(solid_member&& o) noexcept : h(o.h), data_at(o.data_at), intact(o.intact) { o.h.path = nullptr; }
    solid_member& operator=(solid_member&&) = delete;
    solid_member(const solid_member&) = delete;
    ~solid_member() { entry_header_free(&h); }
};

// What solid_group_parse found.
enum solid_parse_result {
    SOLID_PARSE_WHOLE = 0,       // the header, every member and the end marker
    SOLID_PARSE_NOT_A_GROUP = 1, // no group header: the data is not a group
    SOLID_PARSE_CUT = -1,        // members up to a header or data that does not
                                 // check or is cut off (those before it in *out)
};

// Splits a group's raw data (len bytes) into its members, checking every
// member's header CRC-32, path rules, level-0 sizes, CRC-16 and SHA-256.
// Members whose header reads but whose data fails are handed out with
// intact false; the parse goes on after them, since the header gave their
// length.  A header that does not read ends the parse (SOLID_PARSE_CUT).
int solid_group_parse(const uint8_t* data, uint64_t len, std::vector<solid_member>* out);

// The raw bytes of one group built from given members in memory (tests
// and fuzz corpora): headers as the writer writes them.
std::vector<uint8_t> solid_group_build(const std::vector<std::pair<entry_header, std::string>>& members);

// The raw size --solid gives its groups, 0 when the run is not solid (the
// default).  Set once by the command line for the run.
uint64_t solid_group_bytes();
void solid_set_group_bytes(uint64_t bytes);
// Files below this size join groups of group_bytes.
uint64_t solid_member_max(uint64_t group_bytes);
// Reads a group size: a number with an optional K, M or G (KiB, MiB, GiB)
// within [SOLID_GROUP_MIN, SOLID_GROUP_MAX].  0, or -1.
[[nodiscard]] int solid_parse_size(const char* text, uint64_t* bytes);

// The group of plan whose item has this stored path, or null.
const solid_group* solid_plan_group(const solid_plan& plan, const char* path);
// The members of g that went into its raw data (all but those left out),
// valid once the group was read.
std::vector<const entry_source*> solid_group_kept(const solid_group& g);
// Adds to *written the stored paths of the members kept in every group of
// plan whose path is in *written (the metadata section then describes them).
void solid_add_member_paths(const solid_plan& plan, std::vector<std::string>* written);
// Members kept in all the groups of plan.
size_t solid_members_written(const solid_plan& plan);

// Decodes a group entry h from its stored bytes (entry_decode: BCH, CRC-16,
// lzip, SHA-256) and splits it (solid_group_parse) into *members; the raw
// data is kept in *raw for the members' data_at.  The result of
// solid_group_parse, or -2 when the entry's data does not decode (nothing
// in *members).  Silent.
int solid_decode_group(const uint8_t* stored, const entry_header& h, std::vector<solid_member>* members,
                       std::vector<uint8_t>* raw);
// The same with the stored bytes read from fd at data_at.
int solid_read_group(int fd, uint64_t data_at, const entry_header& h, std::vector<solid_member>* members,
                     std::vector<uint8_t>* raw);

// ---------------------------------------------------------------------------
// Groups already in an archive, for append and delete: a member replaced or
// deleted costs its group a rewrite, the other members kept in a new group.

struct solid_stored_group {
    size_t scan_index = 0;           // the group entry among the scan's entries
    size_t names_index = SIZE_MAX;   // its names entry, when right before it
    std::vector<uint8_t> raw;        // its decoded raw data
    std::vector<solid_member> members;
};

// Decodes every group of the archive open on fd (scan: its entries, as
// scan_archive lists them) into *out.  0; -1 when a group cannot be decoded
// or read (*why set): an archive with a damaged group is repaired first.
// *highest receives the highest group number of the archive's paths.
[[nodiscard]] int solid_read_groups(int fd, const scan_list& scan, std::vector<solid_stored_group>* out,
                                    uint64_t* highest, std::string* why);

// Adds to plan, at its end, a names entry and a group holding the members
// of g whose drop flag is not set (nothing when none is left), under the
// first free group number from *number on (moved past it); taken: the
// stored paths in use.
void solid_plan_regroup(solid_plan* plan, const solid_stored_group& g, const std::vector<bool>& drop,
                        uint64_t* number, const std::vector<std::string>& taken);

// What -r gets back from a group entry h whose data could not be recovered
// whole: the blob as stored (parity dropped, uncorrected), decompressed as
// far as the lzip stream goes, then split.  The members handed out whole
// and intact lie before the damage.  The count of intact members.
size_t solid_salvage_group(const uint8_t* stored, const entry_header& h, std::vector<solid_member>* members,
                           std::vector<uint8_t>* raw);
