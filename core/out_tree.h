// SPDX-License-Identifier: BSD-2-Clause
// Output trees: the one place where recovered files and directories are
// written below a destination directory (extract and repair both use it).
//
// Result convention: 0 (or 1 where stated) on success, -1 with errno set.
//
// What the writer guarantees, whatever the archive says and whatever
// happens in the destination while it runs:
//  - Nothing is created, written or changed outside the destination.  The
//    destination is opened once; every later path is resolved below that
//    descriptor, one component at a time with O_NOFOLLOW | O_DIRECTORY (in
//    one openat2 call with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
//    kernel has it).  A symbolic link anywhere below the destination is
//    refused with ELOOP, never followed, also when it is swapped in during
//    the run.  ".." components are refused with EINVAL.
//  - Only regular files are replaced.  A link, FIFO, device, socket or
//    directory at a file's name is refused (ELOOP for a link, EISDIR for a
//    directory, EEXIST otherwise) and never opened, so a FIFO cannot hang
//    the run.
//  - A file is written in its own directory without a name (O_TMPFILE)
//    where the file system offers that, else under a private temporary
//    name, and gets its name only after every byte was written, its bits
//    and time set.  A new name is linked in one step that fails if
//    anything took the name meanwhile; an existing file is replaced by a
//    rename.  A failure (full disk, quota, file size limit) leaves the old
//    file, if any, exactly as it was and no partial file behind.  A file
//    without a name vanishes with the process however it ends (SIGKILL
//    included); SIGINT, SIGTERM and SIGHUP remove a named temporary file.
//  - Directories the writer makes get owner rwx while they are filled, so
//    that a stored read-only tree can still be filled; each gets its final
//    bits when the entries leave it (leave_for) or at finish(), deepest
//    first, on a descriptor reached without following links and only when
//    device and inode are still the ones made.  Should the process be ended
//    by SIGINT, SIGTERM or SIGHUP meanwhile, the directories still being
//    filled get their final bits from the signal handler (through
//    descriptors kept for that, for up to 64 at a time), so an interrupted
//    run leaves no directory at owner-only bits that the archive did not
//    ask for.  Existing directories are never changed, except for the
//    modification time when one is given to make_dir.
//  - Times: a file given an mtime gets it (to the second, through its own
//    descriptor) before it is renamed into place; a directory given one
//    gets it in finish(), after everything below it was written (every
//    file renamed into a directory changes the directory's time), deepest
//    first, on a descriptor reached without following links.
//
// Cost: a file's directory is resolved once per file.  lookup() keeps the
// directory it found when the name was absent, and a write_file() or
// begin_file() of the same path that follows it on the same thread (no
// other call of this tree in between) writes there without resolving it
// again or looking at the name again; the link that names the file still
// refuses anything that took the name meanwhile.  Any other call drops
// what lookup() kept.
//
// Threads: every member function may be called from several threads at
// once on one out_tree (directory creation and the bookkeeping for
// finish() are serialised inside; file data is written without a lock).
// finish() must be called alone, after the other calls have returned.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

// Where a refused path stopped, for messages: the relative path of the
// component that was a link, not a directory, or missing.
struct out_tree_where {
    std::string prefix;
    bool not_regular = false;  // a file's name is taken by something else
};

// "Leave the modification time as the system sets it."
constexpr int64_t OUT_TREE_NO_TIME = INT64_MIN;

// The text for a failure of the writer: "not a regular file" when
// where.not_regular, else the system's text for err.
const char* out_tree_error_text(int err, const out_tree_where& where);

class out_tree {
  public:
    out_tree();
    ~out_tree();
    out_tree(const out_tree&) = delete;
    out_tree& operator=(const out_tree&) = delete;

    // Opens dest as the root (following links: the destination itself is
    // the user's choice).  With make_missing, dest and its missing parents
    // are made first, mode 0755 less the umask.  An empty dest is refused
    // with ENOENT: it would otherwise mean the root of the file system.
    int open(const char* dest, bool make_missing);

    // Makes the directory rel and any missing directory above it.  A
    // directory made for rel itself ends with mode (low 12 bits, less the
    // umask, set-id bits dropped as mkdir drops them); parents made on the
    // way end with 0755 less the umask.  An existing directory is accepted
    // unchanged.  rel (made or found) gets mtime in finish(), unless it is
    // OUT_TREE_NO_TIME.
    int make_dir(std::string_view rel, unsigned mode, out_tree_where* where = nullptr,
                 int64_t mtime = OUT_TREE_NO_TIME);

    // Makes the directories above rel's last component as make_dir does
    // for parents (0755), so that a caller can report them apart from the
    // file.
    int make_parent(std::string_view rel, out_tree_where* where = nullptr);

    // What is at rel now, without making anything or following a link:
    // 1 with its type bits (S_IFMT part of st_mode) in *type, 0 when absent
    // (also when a directory above it is missing), -1 when a component
    // above it is refused.
    int lookup(std::string_view rel, mode_t* type, out_tree_where* where = nullptr);

    // Writes a whole file in one call: parents made as by make_dir (0755),
    // data written to a temporary name, permission bits set to exactly
    // bits (low 12 bits, set-id and sticky included) and the modification
    // time to mtime (unless OUT_TREE_NO_TIME), then renamed over rel.  On
    // -1 nothing at rel has changed.
    // nsec: the nanoseconds of mtime.
    // runs: as for file::keep_holes (null: every byte is written);
    // *hole_bytes, when given, gets file::hole_bytes().
    int write_file(std::string_view rel, const uint8_t* data, uint64_t len, unsigned bits,
                   out_tree_where* where = nullptr, int64_t mtime = OUT_TREE_NO_TIME, uint32_t nsec = 0,
                   const std::vector<std::pair<uint64_t, uint64_t>>* runs = nullptr, bool* hole_bytes = nullptr);

    // A file written in pieces: begin, any number of write calls, commit.
    // Destroying an uncommitted file removes its temporary name.
    class file {
      public:
        file() = default;
        ~file();
        file(file&& o) noexcept;
        file& operator=(file&& o) noexcept;
        file(const file&) = delete;
        file& operator=(const file&) = delete;
        // Appends len bytes (short writes are retried; ENOSPC and the like
        // fail with their errno).
        int write(const uint8_t* data, uint64_t len);
        // A sparse file: its data lies in these (offset, length) runs
        // alone, in any order.  The bytes written later outside them are
        // not written but skipped, and the length is set when the file is
        // committed, so that the disk never holds more than the data: a
        // hole is never first filled and then given back.  A block outside
        // the runs whose bytes are not all zeros (a wrong map) is written
        // all the same, and hole_bytes() tells it.  Call before the first
        // write.
        void keep_holes(const std::vector<std::pair<uint64_t, uint64_t>>& runs);
        bool hole_bytes() const { return hole_bytes_; }
        // A file whose map is not known yet (read from a pipe, the map
        // comes with the trailer): its all-zero blocks are left as holes
        // and the length set at commit, so that the disk holds no more
        // than the blocks with data while it is written.  The file system
        // remembers the blocks skipped (in a new file they are its holes);
        // the tree gives back as zeros those the source had as data, once
        // it knows (see holes_until_mapped).  Nothing is told of data:
        // there is no map it could contradict.  keep_holes overrides it.
        void leave_zero_holes();
        // Sets the bits (and mtime, unless OUT_TREE_NO_TIME), closes, and
        // renames over the name given to begin.
        int commit(unsigned bits, int64_t mtime = OUT_TREE_NO_TIME, uint32_t nsec = 0);
        // Drops everything written so far; the next write starts the file
        // again.
        int rewind();
        // After a failed commit: the name was taken by something other
        // than a regular file (for out_tree_where::not_regular).
        bool refused_not_regular() const { return not_regular_; }

      private:
        friend class out_tree;
        void discard();
        int commit_unnamed(unsigned bits, int64_t mtime, uint32_t nsec);
        int commit_named();
        // Copies everything in fd into this file (from offset 0), its
        // holes kept as holes.
        int copy_from(int fd);
        // The length of a file whose last bytes were skipped holes.
        int settle_length();
        // write() with a hole map: the bytes at pos_ onwards.
        int write_sparse(const uint8_t* data, uint64_t len);
        int dir_fd_ = -1;
        int fd_ = -1;
        int guard_ = -1;
        bool unnamed_ = false;  // fd_ is an O_TMPFILE file, no temp_name_
        bool early_ = false;    // made by begin_early, in the root
        bool not_regular_ = false;
        std::string temp_name_;
        std::string name_;
        // keep_holes: the runs, sorted and merged; where the next byte
        // goes; whether the descriptor's offset lags behind it (a hole was
        // skipped); whether a block outside the runs held data.
        std::vector<std::pair<uint64_t, uint64_t>> runs_;
        bool sparse_ = false;
        uint64_t pos_ = 0;
        bool seek_ = false;
        bool hole_bytes_ = false;
        // leave_zero_holes: no map yet; whether a block was left a hole.
        bool unmapped_ = false;
        bool skipped_ = false;
    };
    int begin_file(std::string_view rel, file* out, out_tree_where* where = nullptr);

    // A file written before its name is settled: begin_spool starts it
    // under a temporary name in the destination itself (nothing else is
    // made), write calls fill it, and commit_spool later gives it its
    // place as write_file would have: parents made, the same refusals,
    // bits and time set, renamed over rel.  A spool that is never
    // committed is removed like any uncommitted file.  Lets a file be
    // decoded on a worker thread straight to disk while what becomes of it
    // (its directories, a question to the user) is decided in order.
    int begin_spool(file* out);
    int commit_spool(file* spooled, std::string_view rel, unsigned bits, out_tree_where* where = nullptr,
                     int64_t mtime = OUT_TREE_NO_TIME, uint32_t nsec = 0);
    // A spool made ahead of a file's turn (on a worker thread, while
    // earlier files are still being placed, their directories perhaps not
    // made yet): a file without a name in the destination.  -1 (nothing
    // made) where files without a name cannot be made, or when the
    // destination has a default ACL; the caller then keeps the data itself.
    // commit_spool names it as any spool, and gives it what a file made in
    // its own directory would have had: that directory's group when it is
    // set-group-id, and where the directory has a default ACL, the bytes
    // are copied into a file made there.
    int begin_early(file* out);
    // begin_early, then the file's hole runs (when holes is not null) and
    // its whole data written: 0 with *out holding it, -1 with *out empty
    // (the caller keeps the data in memory and places it from there).
    int spool_early(file* out, const uint8_t* data, uint64_t len,
                    const std::vector<std::pair<uint64_t, uint64_t>>* holes);
    // How many early spools (one descriptor each) a run may keep while
    // in_flight entries are pending: all of them when the descriptor limit
    // allows (the soft limit is raised towards the hard one for that), else
    // what leaves a reserve for everything else; 0 when nothing is left.
    static size_t early_spool_limit(size_t in_flight);

    // Names that are not regular files, made last by the caller (see
    // cli/extract): parents made as for files (0755), nothing followed.
    // A directory at rel is never replaced (EISDIR); anything else there is
    // replaced in one rename, so the name is never missing.  make_symlink
    // stores target as given: it is only text, and no write of this tree
    // ever goes through a link.  make_hardlink links rel to the regular
    // file at existing (both below the root; EPERM when existing is not a
    // regular file).  make_node makes a FIFO or device (type in mode).
    int make_symlink(std::string_view rel, const std::string& target, out_tree_where* where = nullptr);
    int make_hardlink(std::string_view existing, std::string_view rel, out_tree_where* where = nullptr);
    int make_node(std::string_view rel, mode_t mode, dev_t dev, out_tree_where* where = nullptr);

    // What set_attrs gives the name at rel.  xattrs as name, value pairs.
    struct attrs {
        bool owner = false;
        uid_t uid = 0;
        gid_t gid = 0;
        bool time = false;
        int64_t sec = 0;
        uint32_t nsec = 0;
        bool mode = false;  // bits, for names made by make_symlink/make_node
        mode_t bits = 0;
        const std::vector<std::pair<std::string, std::string>>* xattrs = nullptr;
        // A regular file whose data lies in these (offset, length) runs
        // alone: what it holds elsewhere becomes a hole again where it is
        // zeros (its blocks are given back), so that a sparse file takes
        // the room it took.  A file written with file::keep_holes has
        // nothing there to give back; one written before its map was
        // known (from a pipe) has.
        const std::vector<std::pair<uint64_t, uint64_t>>* extents = nullptr;
    };
    // Failure bits of set_attrs.
    // ATTR_HOLE_DATA: the file holds data outside its extents (a wrong
    // map), which was kept.
    static constexpr int ATTR_OWNER = 1, ATTR_TIME = 2, ATTR_XATTR = 4, ATTR_GONE = 8, ATTR_HOLES = 16,
                         ATTR_HOLE_DATA = 32;
    // Gives the name at rel (not following it) what a says: owner first
    // (set-id bits a change of owner clears are put back), then xattrs,
    // then the time, so nothing later moves it.  Returns the ATTR_* bits of
    // what failed (ATTR_GONE: rel cannot be reached); xattr_errnos gets
    // one errno per attribute (0: set).  Call after finish() for directories: their final time
    // is then not disturbed by anything made in them.
    int set_attrs(std::string_view rel, const attrs& a, std::vector<int>* xattr_errnos);

    // The entries written next are at rel (an archive lists a directory's
    // entries right after it, so the writer is done with every directory
    // that does not hold rel): each directory made by this writer that
    // does not hold rel gets its final bits now, deepest first, as
    // finish() would give them.  A directory above rel that was given its
    // bits earlier (an entry appended later, coming back to it) gets owner
    // rwx again until it is left anew.  Returns how many directories got
    // their bits.  Call it on the thread that makes the directories.
    int leave_for(std::string_view rel);

    // Gives every directory made by this writer and not yet left its final
    // bits, and every directory given a time to make_dir that time,
    // deepest first.
    // Directories that were replaced or can no longer be reached without a
    // link are left alone.
    void finish();

    // From now on, every file begun by begin_file, begin_spool or
    // begin_early (and so by write_file) leaves its all-zero blocks as
    // holes (file::leave_zero_holes) until its map is known: for a run
    // that reads the archive from a pipe, whose maps arrive after the
    // data.  The tree remembers the names of the files written so through
    // write_file and commit_spool that got holes (a name each, never
    // their runs: a new file's holes are the blocks it skipped).  Then
    // set_attrs with extents writes zeros over the holes inside the data
    // runs (the source had those zeros as data), and fill_unmapped writes
    // zeros over every hole of the names no map came for.  Either way the
    // file takes the room its source took, and never more on the way.
    void holes_until_mapped();
    // Writes zeros over every hole of each remembered file set_attrs gave
    // no map to (its modification time kept), and forgets them all.  The
    // (rel, errno) of each file that could not be filled, in name order.
    std::vector<std::pair<std::string, int>> fill_unmapped();

    // The destination as given to open, for messages.
    const std::string& dest() const { return dest_; }

  private:
    struct made_dir {
        std::string rel;
        dev_t dev;
        ino_t ino;
        mode_t mode;
        size_t depth;
        bool settled = false;  // given its final bits (left)
        int signal_slot = -1;  // where the signal handler finds it, or -1
    };
    // made_[i] gets its final bits (settle) or owner rwx again (unsettle);
    // with mu_ held.  False when it cannot be reached as the one made.
    bool settle(size_t i);
    bool unsettle(size_t i);
    // Makes made_[i] known to the signal handler (when a slot is free).
    void watch(size_t i, int fd);
    void unwatch(size_t i);
    // Descriptor (O_PATH) of the directory that holds rel's last
    // component (made when make_missing), and that component in *leaf.
    // *absent becomes true when the directory is the one a lookup() of rel
    // just found without that component.
    int open_parent(std::string_view rel, bool make_missing, std::string* leaf, out_tree_where* where,
                    bool* absent = nullptr);
    // Descriptor of directory rel below the root, made when make_missing;
    // last_mode is the final mode of a directory made for the last
    // component.  O_PATH unless readable (for fchmod and futimens).
    int open_dir(std::string_view rel, bool make_missing, mode_t last_mode, out_tree_where* where,
                 bool readable = false);
    // begin_file and the placing of spools: the parent resolved and the
    // name checked, then (make) a file without a name, a named temporary
    // file, or none (only out's directory set).
    enum class make { unnamed_or_named, named, none };
    int begin(std::string_view rel, file* out, out_tree_where* where, make what);
    // A new private ".ulvar-part-" file in directory dfd (taken over, closed
    // on failure), opened with access, into *out.
    static int open_part(int dfd, int access, file* out);
    // A new file without a name in directory dfd, into *out (dfd taken over
    // on success only); -1 where the file system or kernel cannot make or
    // later name one.
    static int open_unnamed(int dfd, file* out);
    // The names holes_until_mapped left holes in, kept until their map.
    void remember_unmapped(std::string_view rel);
    bool forget_unmapped(std::string_view rel);
    // What lookup() keeps for the call after it (see Cost above).
    int take_looked_up(std::string_view rel);
    void keep_looked_up(std::string_view rel, int dfd);
    void drop_looked_up();

    struct timed_dir {
        std::string rel;
        dev_t dev;
        ino_t ino;
        int64_t mtime;
        size_t depth;
    };
    int root_ = -1;
    std::string dest_;
    mode_t umask_ = 022;
    std::mutex mu_;
    std::vector<made_dir> made_;
    std::vector<size_t> open_;   // made_ entries not settled, in the order made
    std::unordered_map<std::string, size_t> settled_;  // by leave_for: rel -> made_ entry
    std::vector<timed_dir> timed_;
    struct looked_up {
        std::thread::id owner;
        std::string rel;
        int fd = -1;
    };
    looked_up looked_;  // under mu_
    // Early spools are made in the root: allowed only when the root has no
    // default ACL (a file made there would take it); the group such a file
    // gets.  The last directory a spool was named in, and whether it has a
    // default ACL (then the bytes are copied into a file made there).
    bool early_ok_ = false;
    // holes_until_mapped, and the names of files it left holes in whose
    // map has not come (under mu_).
    bool holes_until_mapped_ = false;
    std::set<std::string> unmapped_;
    gid_t spool_gid_ = 0;
    gid_t egid_ = 0;
    struct acl_seen {
        dev_t dev = 0;
        ino_t ino = 0;
        bool has_default = false;
        bool known = false;
    };
    acl_seen acl_seen_;  // under mu_
    bool has_default_acl(int dfd, const struct stat& st);
};

// The metadata section's records (core/entry_meta.h) through a tree, for
// every mode that writes one (extract, repair).
struct meta_record;
// How owners and attributes are given: running as root, owners restored at
// all (--no-same-owner clears it), by number only (--numeric-owner),
// extended attributes restored (--no-xattrs clears it).
struct out_tree_meta_policy {
    bool root = false;
    bool same_owner = true;
    bool numeric_owner = false;
    bool xattrs = true;
};
// What set_attrs is to give the name r describes, whose seconds are sec
// (an entry's header holds them).  The attrs point into *store, which must
// outlive them.  By name where this system knows the name, as tar does.
// *owner_skipped: r has an owner other than the caller's that is not given
// (not root).
struct out_tree_attr_store {
    std::vector<std::pair<std::string, std::string>> xattrs;
    std::vector<std::pair<uint64_t, uint64_t>> extents;
};
out_tree::attrs out_tree_attrs_for(const meta_record& r, int64_t sec, const out_tree_meta_policy& p,
                                   out_tree_attr_store* store, bool* owner_skipped);
// Makes the name a stand-alone record describes (symbolic link, hard link,
// FIFO, device) with make_symlink, make_hardlink or make_node.
int out_tree_make_name(out_tree& tree, const meta_record& r, out_tree_where* where);

// How files without a name are written, for tests: AUTO (the default)
// takes the best the system offers; PROC_LINK names them through
// /proc/self/fd as an unprivileged process without the AT_EMPTY_PATH link
// must; NAMED never makes one (every file gets a temporary name, as on file
// systems without O_TMPFILE).
enum out_tree_temp_kind { OUT_TREE_TEMP_AUTO = 0, OUT_TREE_TEMP_PROC_LINK = 1, OUT_TREE_TEMP_NAMED = 2 };
void out_tree_select_temp(out_tree_temp_kind kind);
