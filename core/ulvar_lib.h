// SPDX-License-Identifier: BSD-2-Clause
// Archive core: memory, buffers, byte order, checksums, the ULVR container
// format, the entry codec, selectors, date filters and field formatting.
//
// Result convention of the core layer: an int result is 0 for success and
// -1 for failure.  Where a function has more outcomes than that they are
// named constants declared here (ULVAR_HEADER_* of the header readers), and
// a function that finishes a command's work or its set-up (open_archive,
// arc_open) returns a program exit status, ULVAR_EXIT_*.  1/0 results are
// yes/no answers (bool where new).  Results that must be checked are
// [[nodiscard]].  Whether a function prints is said beside it.
//
// Every buffer or string handed out is malloc-family memory owned by the
// caller and released with free(); nothing here throws.  Running out of
// memory ends the program with status 2 after "<prog>: out of memory"
// (die_oom), except where a comment says a failed allocation only fails the
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "bch/bch.h"
#include "core/sha256.h"

// Exit statuses of the program: what every mode returns, and the core
// functions that end a command's set-up.
enum ulvar_exit_status {
    ULVAR_EXIT_OK = 0,       // everything done
    ULVAR_EXIT_USAGE = 1,    // wrong options
    ULVAR_EXIT_IO = 2,       // a file could not be read or written, or memory ran out
    ULVAR_EXIT_CORRUPT = 3,  // the archive or an entry's data is damaged
};

// What create and append ask of the entry codec.
struct bch_request {
    int t;                   // wanted correction capability, 0 = none
    const bch_poly* pinned;  // code pinned by the user, or null; wins over t
    // Largest data bytes per BCH block for blobs longer than that (0: no
    // limit): spreads the parity of big files over small blocks.
    uint64_t block_max = 0;
    // Parity share (percent, 0 = none) of the recovery record written after
    // the archive.  Not an entry-codec setting, but create and append take
    // their settings from this one record.
    unsigned recovery_pct = 0;
};

// Modification-time filter; negative start/end and year 0 mean unset.
struct date_filter {
    int64_t start;
    int64_t end;
    uint32_t year;
};

// Name put in front of every diagnostic ("%s: ...").  Starts as "ulvar";
// the setter's caller keeps the string alive.
extern const char* ulvar_progname;
void ulvar_set_progname(const char* name);

// ---------------------------------------------------------------------------
// Memory.  None of these returns null.

// "<prog>: out of memory" on stderr, then exit status 2.
[[noreturn]] void die_oom();
// size bytes (1 when size is 0).
void* xmalloc(size_t size);
// block resized to size bytes (1 when size is 0).
void* xrealloc(void* block, size_t size);
// Copy of a zero-terminated string.
char* xstrdup(const char* s);
// Installs a std::new_handler that ends the program like die_oom, so that
// failed C++ allocations obey the same rule.  The core installs it itself
// before main runs; calling this again is harmless.  Being process-wide it
// also applies to new (std::nothrow): exhausted memory ends the program
// there too instead of yielding null.
void ulvar_install_new_handler();

// ---------------------------------------------------------------------------
// Growable byte buffer.  Capacities are 4096 times a power of two.

struct buf {
    uint8_t* data;  // owned; null while nothing was appended
    uint64_t len;   // bytes in use
    uint64_t cap;   // bytes allocated
};

void buf_init(buf* b);
// Frees data and leaves the buffer as after buf_init.
void buf_free(buf* b);
// Appends n bytes (bytes may be null when n is 0).
void buf_append(buf* b, const void* bytes, uint64_t n);

// ---------------------------------------------------------------------------
// Little-endian packing, whatever the host.

void put16le(uint8_t* p, uint16_t v);
void put32le(uint8_t* p, uint32_t v);
void put64le(uint8_t* p, uint64_t v);
uint16_t get16le(const uint8_t* p);
uint32_t get32le(const uint8_t* p);
uint64_t get64le(const uint8_t* p);

// ---------------------------------------------------------------------------
// Checksums.  The tables are filled once; the _of functions fill them on
// first use when the _init call has not run.

// CRC-32/ISO-HDLC (zlib's): 0 for no bytes, 0xCBF43926 for "123456789".
void crc32_init();
uint32_t crc32_of(const void* bytes, uint64_t n);
// CRC-16/IBM-3740 (CCITT-FALSE): 0xFFFF for no bytes, 0x29B1 for
// "123456789".
void crc16_init();
uint16_t crc16_of(const void* bytes, uint64_t n);
// Continues a CRC-16 over more bytes: crc16_of(a + b) equals
// crc16_update(crc16_of(a), b), so data read in pieces gets the same value.
uint16_t crc16_update(uint16_t running, const void* bytes, uint64_t n);
// The CRC-16 of a then b from the two pieces' own: crc_a = crc16_of(a),
// crc_b0 = crc16_update(0, b), len_b = b's length.  Lets pieces be summed
// on different threads and joined in order.
uint16_t crc16_combine(uint16_t crc_a, uint16_t crc_b0, uint64_t len_b);
// Inputs of 64 bytes and more are folded with carry-less multiplication
// when the CPU has PCLMUL and the fold reproduces the byte-at-a-time
// register on a known input, checked once before its first use; otherwise
// the sliced table loop runs.  Both give the same values.
// crc16_set_fold(0) forces the table loop on every length (tests and
// benchmarks hold one against the other), 1 allows the fold again; it
// returns the previous setting.  crc16_fold_active tells whether the fold
// runs now.
int crc16_set_fold(int allowed);
int crc16_fold_active();
// Plain one-table-per-byte forms of both CRCs, kept as the reference the
// faster paths are tested against.
uint32_t crc32_of_bytewise(const void* bytes, uint64_t n);
uint16_t crc16_of_bytewise(const void* bytes, uint64_t n);
// CRC-32C (Castagnoli, the iSCSI CRC): 0xE3069283 for "123456789".  Computed
// by ISA-L, which picks the CPU's CRC instructions when it has them; it
// checks the trailer and the copies the index keeps of every header.
// crc32c_update continues a value over more bytes, as crc16_update does.
uint32_t crc32c_of(const void* bytes, uint64_t n);
uint32_t crc32c_update(uint32_t running, const void* bytes, uint64_t n);

// ---------------------------------------------------------------------------
// Archive container format.

constexpr uint8_t ENTRY_FLAG_DIR = 0x02;
constexpr uint8_t ENTRY_FLAG_ECC = 0x04;

constexpr int ULVAR_FORMAT_VERSION = 5;
constexpr size_t ULVAR_GLOBAL_HEADER_LEN = 16;
constexpr size_t ULVAR_ENTRY_HEADER_LEN = 80;

// One entry header in memory.  The record owns path.
struct entry_header {
    char* path;  // zero-terminated stored path, or null
    uint8_t level;
    uint8_t poly_id_lo;
    uint8_t flags;
    uint8_t poly_id_hi;
    uint64_t raw_size;
    uint64_t stored_size;
    uint64_t blob_size;
    uint8_t sha256[32];
    uint32_t mode;
    int64_t mtime;
    uint16_t crc16;
};

// One entry found by scan_archive.  The list owns path.
struct scan_entry {
    char* path;
    uint64_t offset;  // file offset of the entry's path-length field
    uint64_t size;    // 80 + path length + stored_size
    int32_t is_dir;
};

struct scan_list {
    scan_entry* items;
    size_t count;
    size_t capacity;
};

// Outcomes of the header readers besides 0 and -1.
constexpr int ULVAR_HEADER_END = 1;             // read_entry_header met the end marker
constexpr int ULVAR_HEADER_OTHER_VERSION = -2;  // the global header's magic, another version

// Reads the 16-byte global header.  -1 short read or wrong magic (outputs
// untouched); ULVAR_HEADER_OTHER_VERSION when the version is not 5
// (version set, entry_count untouched); 0 with both set.  Prints nothing.
[[nodiscard]] int read_global_header_full(FILE* f, int* version, uint32_t* entry_count);
// As above without the version output.
[[nodiscard]] int read_global_header(FILE* f, uint32_t* entry_count);
// Writes magic, version, 0, count, six zeros.  Write errors are not checked
// here; callers check the stream.
void write_global_header(FILE* f, uint32_t entry_count, int version);
// The 80 header bytes of h as they are written, header CRC-32 included.
void entry_header_encode(const entry_header* h, uint16_t path_len, uint8_t out[80]);
// Writes the 80 header bytes (with their CRC-32) and the path.  -1 for a
// path that is empty or longer than 65535 bytes (nothing written) or a
// short write.
[[nodiscard]] int write_entry_header(FILE* f, const entry_header* h);
// The stored-path rules of both archive formats: 1 for a relative path of
// len bytes with no '..' component and no zero byte, else 0.
bool entry_path_acceptable(const char* path, size_t len);
// ULVAR_HEADER_END at the end marker, 0 for a valid entry (stream at its
// stored data, the record owns path), -1 for a short read or an invalid
// header (the record owns nothing).  Prints nothing.
[[nodiscard]] int read_entry_header(FILE* f, entry_header* h);
// Fills h from 80 fixed header bytes a reader has checked (see
// core/archive_reader.h) and a copy of path.
void entry_header_decode(const uint8_t* bytes, const char* path, entry_header* h);
// Frees path and clears the record.
void entry_header_free(entry_header* h);
// Opens an archive for a sequential walk: ULVAR_EXIT_OK with the stream at
// offset 16, the entry count and the file size; ULVAR_EXIT_IO when it cannot
// be opened or sized; ULVAR_EXIT_CORRUPT when the global header is refused
// (message printed, file closed).
// The path "-" is standard input.  A stream that is not a regular file or a
// block device (a pipe, a socket, a terminal) has no size it could tell in
// advance: its file size is ULVAR_SIZE_UNKNOWN, and it can only be read
// forward (archive_skip).
constexpr uint64_t ULVAR_SIZE_UNKNOWN = UINT64_MAX;
// True for the archive name that stands for standard input or output.
bool archive_is_stdio(const char* path);
// Moves n bytes forward: by seeking where the stream can seek, else by
// reading and dropping them.  0, or -1 when the stream cannot seek and ends
// first, or a read fails.  Seeking past the end of a file succeeds, as
// fseeko does; the next read then comes short.
[[nodiscard]] int archive_skip(FILE* f, uint64_t n);
[[nodiscard]] int open_archive(const char* path, FILE** file, uint32_t* entry_count,
                 uint64_t* file_size);
// Checks the whole file and lists its entries.  0 for a well-formed archive
// (end_offset = file size; end_marker_offset = file size - 2, or before the
// trailer when one follows the end marker); -1 after one message, with the
// list empty.  version is set whenever the magic matched.  A trailer is
// accepted here even when damaged: its readers judge it.
[[nodiscard]] int scan_archive(const char* path, int* version, uint32_t* entry_count,
                 uint64_t* end_offset, scan_list* list,
                 uint64_t* end_marker_offset);
void scan_list_free(scan_list* list);
// Whether the bytes after the end marker at end_marker are what an
// interrupted in-place append leaves: its new entries written from
// end_marker + 2 on, all but the first two bytes of the first header (the
// path length), which go over the end marker only once everything after
// them is on disk.  Recognised by that header's own CRC-32 and checks for
// some path length that fits.  Callers accept it only when the entries
// before the end marker are as many as the global header counts (the
// append writes the new count after the join): a header whose path length
// was damaged to 0 looks the same, but then the count also counts the
// entries after it.  The archive up to the end marker is then intact and
// the bytes after it are to be ignored (and cut by the next append).
bool unfinished_append_at(int fd, uint64_t end_marker, uint64_t file_size);

// Directory part of path: "." without '/', "/" when the only '/' leads.
char* parent_dir(const char* path);
// The process umask.  Reading it means setting it for a moment, so call it
// only while no other thread of the program creates files.
mode_t current_umask();
// Creates "<dir>/.ulvar-tmp-XXXXXX" next to path (mode 0600), opened "w+b";
// *temp_path receives its name.  Null on failure (message when the file
// cannot be created).
[[nodiscard]] FILE* temp_in_same_dir(const char* path, char** temp_path);
// Writes all len bytes to fd, at offset when it is not negative (pwrite),
// else at the current position; interrupted and short writes are resumed.
// 0, or -1 with errno (EIO when the system wrote nothing and said nothing).
[[nodiscard]] int fd_write_all(int fd, const void* buf, uint64_t len, int64_t offset);
// Copies exactly n bytes from the current position of from to to.
[[nodiscard]] int copy_bytes(FILE* from, FILE* to, uint64_t n);

// ---------------------------------------------------------------------------
// Entry codec.

// lzlib settings by level; row 0 is never used to compress.
extern const int lz_dict_size[10];
extern const int lz_match_len[10];

// One lzip member of raw at level 1..9.  The calling thread's encoder of
// that level is restarted for it rather than a new one opened; the bytes are
// those of a fresh encoder.  Safe to call from several threads at once.
[[nodiscard]] int lz_compress_mem(const uint8_t* raw, uint64_t raw_len, int level,
                    uint8_t** out, uint64_t* out_len);
// One lzip member of raw data handed over in pieces of any size, so that a
// big file is compressed without being held in memory: only the member
// grows, in one buffer.  Uses the calling thread's encoder of the level as
// lz_compress_mem does (the bytes are that function's for the pieces put
// together), so it must stay on one thread and one writer per thread may be
// open at a time.  feed and finish give 0 or -1; after -1 the writer is
// done with.  Prints nothing.
class lz_member_writer {
public:
    explicit lz_member_writer(int level);  // level 1..9; another fails every call
    ~lz_member_writer();
    lz_member_writer(const lz_member_writer&) = delete;
    lz_member_writer& operator=(const lz_member_writer&) = delete;
    [[nodiscard]] int feed(const uint8_t* raw, uint64_t raw_len);
    // Ends the member and hands it over (malloc'd, at least 1 byte).
    [[nodiscard]] int finish(uint8_t** out, uint64_t* out_len);
    // Compressed bytes so far.
    uint64_t size() const { return out_.len; }

private:
    int room(uint64_t at_least);
    int drain();
    int fail();
    struct LZ_Encoder* enc_ = nullptr;
    buf out_;
};
// Decompresses a complete lzip stream into one buffer.  Fails as soon as
// the output would exceed max_out bytes, so a lying header cannot make it
// exhaust memory.  expected (the size the header promises) sizes the buffer
// up front, within a bounded multiple of len.  Thread-safe like the above.
[[nodiscard]] int lz_decompress_mem(const uint8_t* data, uint64_t len, uint8_t** out,
                      uint64_t* out_len, uint64_t max_out = UINT64_MAX,
                      uint64_t expected = UINT64_MAX);
// Receives decoded data in pieces; false stops the decoding as a failure.
using raw_sink = bool (*)(void* ctx, const uint8_t* data, size_t len);
// Decompresses a complete lzip stream in pieces of at most 1 MiB, passing
// each to sink (which may be null) and hashing it; sha256_out gets the
// digest and out_len the size.  Memory does not grow with the output;
// output beyond max_out fails it as in lz_decompress_mem.
[[nodiscard]] int lz_decompress_stream(const uint8_t* data, uint64_t len, raw_sink sink, void* ctx,
                         uint8_t* sha256_out, uint64_t* out_len,
                         uint64_t max_out = UINT64_MAX);
// The code a blob of blob_len bytes is protected with: null without error
// correction, the pinned code, or the smallest field's code of capability t
// holding it in one codeword (the m = 22 code beyond that).  With a block
// limit and a longer blob: the code of capability t with the largest blocks
// holding at most block_max data bytes (the smallest field's when none
// does).  -1 when t has no code.
[[nodiscard]] int entry_pick_poly(uint64_t blob_len, const bch_request* req, const bch_poly** poly);
// Builds the blob of raw data (compressed, or stored when that is not
// strictly smaller) and picks the code.  *poly is null without error
// correction; *level_used is 0 when stored; sha256_out gets the raw data's
// digest, crc16_out (optional) the blob's CRC-16.
[[nodiscard]] int entry_blob_prepare(const uint8_t* raw, uint64_t raw_len, int level,
                       const bch_request* req, uint8_t** blob,
                       uint64_t* blob_len, const bch_poly** poly,
                       int* level_used, uint8_t* sha256_out,
                       uint16_t* crc16_out);
// What entry_encode makes of one file: the stored bytes and the header
// fields that describe them.  Records rather than positional parameters,
// because several of these are numbers of the same type (poly_id and crc16
// are both 16-bit, level_used and ecc both small ints) that would swap
// without a word from the compiler.
struct entry_encoded {
    uint8_t* stored = nullptr;  // malloc'd; the caller frees it
    uint64_t stored_len = 0;
    uint64_t blob_len = 0;
    uint16_t poly_id = 0;       // 0 without error correction
    int ecc = 0;                // 1 when the blob is BCH protected
    int level_used = 0;         // 0 when the blob is the raw data
    uint8_t sha256[32] = {};    // of the raw data
    uint16_t crc16 = 0;         // of the blob
};
// entry_blob_prepare followed by BCH encoding of the blob into *out
// (cleared first).  0, or -1 with nothing to free.
[[nodiscard]] int entry_encode(const uint8_t* raw, uint64_t raw_len, int level,
                               const bch_request* req, entry_encoded* out);
// The header fields an entry's stored bytes are decoded and checked against.
struct entry_fields {
    int level = 0;                    // 0: the blob is the raw data, else an lzip stream
    int ecc = 0;                      // nonzero: the blob is protected with code poly_id
    uint16_t poly_id = 0;
    uint16_t crc16 = 0;               // of the blob
    uint64_t blob_len = 0;
    const uint8_t* sha256 = nullptr;  // of the raw data, 32 bytes
    uint64_t max_raw = UINT64_MAX;    // bound on the decompressed size (the header's raw_size)
};
// Recovers and verifies one entry's raw data from its stored bytes and
// header fields.  *corrected_bits (optional): bits the standard BCH decode
// corrected.  Prints at most one CRC-16 message; other failures are silent.
// 0, or -1 with *raw null.
[[nodiscard]] int entry_decode(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                               uint8_t** raw, uint64_t* raw_len, int* corrected_bits);
// entry_decode without keeping the data: the same checks and messages,
// the decompressed data only hashed on its way, so memory does not grow
// with the entry and a header lying about raw_size cannot exhaust it.
// *raw_len receives the verified size.  0, or -1.
[[nodiscard]] int entry_verify(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                               uint64_t* raw_len, int* corrected_bits);
// Where a decode that does not keep the data sends it: write receives the
// verified entry's data in order, in pieces (false fails the decode);
// restart (optional) is called before every attempt at the data, so that a
// sink keeping what it got (a file) can drop what an earlier attempt that
// was then rejected gave it.  Data reaches the sink before the SHA-256 has
// judged it: only a successful decode makes what it received the entry's
// data.
struct entry_sink {
    raw_sink write = nullptr;
    bool (*restart)(void* ctx) = nullptr;
    void* ctx = nullptr;
};
// entry_verify with the data passed to sink on its way.
[[nodiscard]] int entry_decode_to(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                                  const entry_sink& sink, uint64_t* raw_len, int* corrected_bits);
// Outcomes of the streamed decoders besides 0 and -1.
constexpr int ENTRY_STREAM_RECHECK = 1;  // not accepted on the way: the whole entry must be judged
constexpr int ENTRY_STREAM_SHORT = -2;   // the file ended before the entry's stored bytes
// Decodes an entry whose stored_len bytes start at off of fd without
// holding them: a piece of whole BCH blocks at a time is read (around
// unreadable sectors, which are added to *bad, may be null), decoded, its
// CRC-16 taken and its data decompressed into the SHA-256 and the sink.  0
// when the entry passes as entry_decode's first try would have passed it
// (same size and corrected count), -1 for what entry_decode refuses before
// it looks at the data, ENTRY_STREAM_SHORT, or ENTRY_STREAM_RECHECK when
// anything failed on the way (a block beyond t, the CRC-16, the lzip stream
// or the SHA-256): entry_decode's fallbacks then need the whole entry.
// Prints nothing.  Memory: two pieces of about 1 MiB and the decoder; with
// more than one worker allowed (ulvar_threads), an entry of at least 8
// pieces is read ahead on a second thread through four pairs of pieces and
// hashed on a third (which also passes decompressed data to the sink, from
// sixteen pieces of 64 KiB), with the same outcome.
[[nodiscard]] int entry_stream_decode(int fd, uint64_t off, uint64_t stored_len,
                                      const entry_fields& fields, const entry_sink& sink,
                                      uint64_t* raw_len, int* corrected_bits,
                                      std::vector<std::pair<uint64_t, uint64_t>>* bad);
// entry_stream_decode, and on ENTRY_STREAM_RECHECK the stored bytes read
// again whole (unreadable pieces not reported twice) and judged by
// entry_decode_to, which prints its CRC-16 message as entry_decode would.
// The result, size, corrected count and message are entry_decode's; only a
// damaged entry is held in memory.  0, -1 or ENTRY_STREAM_SHORT.
[[nodiscard]] int entry_decode_from(int fd, uint64_t off, uint64_t stored_len,
                                    const entry_fields& fields, const entry_sink& sink,
                                    uint64_t* raw_len, int* corrected_bits,
                                    std::vector<std::pair<uint64_t, uint64_t>>* bad);
// Decompresses (compressed nonzero) or copies the blob and returns it only
// when its SHA-256 equals sha256; null otherwise.  Silent.
uint8_t* blob_to_raw_checked(const uint8_t* blob, uint64_t blob_len,
                             int compressed, const uint8_t* sha256,
                             uint64_t* raw_len,
                             uint64_t max_raw = UINT64_MAX);
// While sink is set, the messages the entry codec prints on this thread
// (the CRC-16 ones) are appended to *sink instead of going to stderr; null
// sends them to stderr again.  Work done on a worker thread is reported in
// order by the thread that collects it.
void entry_messages_to(std::string* sink);
// Prints the CRC-16 mismatch message (the pre-migration one when stored is
// 0).
void crc_fail_report(uint16_t stored_crc16, uint16_t computed_crc16);

// ---------------------------------------------------------------------------
// Selectors, date filters, field formatting.  All times are UTC.

// 1 when selector names path exactly or a directory prefix of it.
int selector_matches(const char* selector, const char* path);
// 1 when count is 0 or any selector matches; 0 otherwise (also count < 0).
int path_matches_selectors(const char* path, const char* const* selectors,
                           int count);
// 1 when filter is present and has a field set.
int date_filter_active(const date_filter* filter);
// 1 when mtime passes (both bounds inclusive); a null filter passes all.
int date_filter_matches(const date_filter* filter, int64_t mtime);
// "YYYY-MM-DD" or "YYYY-MM-DD[T ]HH:MM:SS" as UTC seconds; the day form
// with end_of_day set means 23:59:59.  -1 (seconds untouched) when the text
// is malformed, out of range or names a day that does not exist.
[[nodiscard]] int parse_date(const char* text, int end_of_day, int64_t* seconds);
// "%Y-%m-%d %H:%M:%S UTC", or "-" when the time cannot be converted.
void fmt_mtime(int64_t mtime, char* out, size_t size);
// Ten characters like "drwxr-sr-t" and a zero into out (11 bytes).
void fmt_perm(int is_dir, uint32_t mode, char* out);
