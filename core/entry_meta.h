// SPDX-License-Identifier: BSD-2-Clause
// The metadata section: what a file system keeps beside a file's bytes and
// a version 5 entry header has no field for.  Owners (numbers and names),
// the nanoseconds of a modification time, extended attributes (ACLs are the
// system.posix_acl_* ones), the data extents of a sparse file; and the
// names that are not regular files or directories at all: symbolic links,
// the further names of a hard-linked file, FIFOs and devices.
//
// It is a trailer section of its own (type 3), never an entry of the
// archive proper, so that a reader that knows nothing of it reads every
// regular file and directory exactly as before and never meets a link it
// could take for a file.  Its records are found by stored path, not by
// position, so an append that replaces or drops entries keeps the rest
// valid by copying them, and a record can never be applied to the wrong
// entry.  The records are compressed and protected like the index (slices,
// parity slices, t = 16 BCH in each) and the section lies where the
// recovery record's protected bytes can cover it.  docs/format.md describes every
// byte.
//
// Result convention: 0 success, -1 failure, unless a comment says
// otherwise.  Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/trailer_section.h"

// Record kinds.  Entry records add to an entry of the archive proper (same
// stored path); the others stand alone.
enum meta_kind : uint8_t {
    META_ENTRY = 0,     // more about a regular file or directory entry
    META_SYMLINK = 1,   // a symbolic link: target, mode, mtime, owner
    META_HARDLINK = 2,  // another name of a regular file entry
    META_FIFO = 3,
    META_CHARDEV = 4,
    META_BLOCKDEV = 5,
    META_KIND_LAST = META_BLOCKDEV,
};

struct meta_xattr {
    std::string name;   // e.g. "user.comment", "system.posix_acl_access"
    std::string value;  // as the kernel hands it out
};

// A run of data in a sparse file; everything between runs is a hole.
struct meta_extent {
    uint64_t offset;
    uint64_t length;
};

struct meta_record {
    uint8_t kind = META_ENTRY;
    std::string path;  // stored path, as entries store theirs
    bool has_owner = false;
    uint32_t uid = 0, gid = 0;
    std::string user, group;  // empty: the number has no name
    bool has_nsec = false;
    uint32_t nsec = 0;       // 0..999999999, added to the seconds
    bool has_time = false;   // stand-alone records: their own seconds
    int64_t mtime = 0;
    bool has_mode = false;   // stand-alone records: 07777 bits
    uint32_t mode = 0;
    std::string target;      // symlink: the target as written; hard link: the entry's path
    uint32_t major = 0, minor = 0;  // devices
    std::vector<meta_xattr> xattrs;
    bool sparse = false;     // extents describe the file's data; the rest are holes
    std::vector<meta_extent> extents;
};

struct archive_meta {
    std::vector<meta_record> records;
};

// The records in their stored form (before compression and protection),
// and back.  Decoding refuses the whole when the framing is broken and
// drops a single record whose own fields do not parse (*dropped counts
// them): a bad record costs that record alone.  Unknown field tags are
// skipped, unknown kinds dropped.  Paths are checked by the entry path
// rules.
std::vector<uint8_t> meta_records_encode(const archive_meta& meta);
int meta_records_decode(std::span<const uint8_t> bytes, uint32_t count, archive_meta* out,
                        size_t* dropped, std::string* why);

// The whole section (two headers, the records compressed and protected as
// core/trailer_section.h describes; layout SECTION_LAYOUT_ONE_RUN gives the
// first layout, which archives before the sliced one hold).  Empty on an
// encoder failure.
std::vector<uint8_t> meta_section_encode(const archive_meta& meta, uint8_t layout = SECTION_LAYOUT_SLICED);
// Decodes a section, correcting what BCH can.  0, or -1 with *why set.
// *corrected_bits counts the bits corrected.  The records never total more
// than limit bytes.
int meta_section_decode(std::span<const uint8_t> bytes, uint64_t limit, archive_meta* out,
                        int* corrected_bits, size_t* dropped, std::string* why);

// Finds the trailer of the archive open on fd and decodes its metadata
// section.  1 loaded, 0 none (no trailer, or a trailer without one), -1
// present but unusable (*why says why).
int meta_load(int fd, uint64_t file_size, archive_meta* out, int* corrected_bits, std::string* why);

// The entry records of meta by stored path (index into meta.records).
std::unordered_map<std::string, size_t> meta_entry_map(const archive_meta& meta);

// Sorts the stand-alone records by path after the entry records, as the
// section stores them (entry records keep the order given).
void meta_sort(archive_meta* meta);

// The metadata of an archive after an append: the records of kept, then
// the records of added.  A record of kept goes when its path is in
// replaced (the entry it describes, or the name itself, is stored anew) or
// is a path added holds; a hard link of kept goes with the entry it names.
// The result is in section order.
archive_meta meta_after_append(const archive_meta& kept, const archive_meta& added,
                               const std::vector<std::string>& replaced);
