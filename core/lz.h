// SPDX-License-Identifier: BSD-2-Clause
// The lzlib layer: lzip members made and unmade in memory or in pieces,
// through one encoder and one decoder kept per thread (opening an lzlib
// encoder costs more than compressing a small file).
//
// Result convention: that of core/base.h.  Nothing here prints.  All
// functions are safe to call from several threads at once; an object (a
// writer, a feeder) belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/base.h"

// lzlib settings by level; row 0 is never used to compress.
extern const int lz_dict_size[10];
extern const int lz_match_len[10];
// The dictionary an entry of size bytes is compressed with at level 1..9:
// the smallest of 4 KiB times a power of four that holds it, at most the
// level's (which an unknown size, UINT64_MAX, takes).
int lz_dict_for(int level, uint64_t size);

// One lzip member of raw at level 1..9.  The calling thread's encoder of
// that level and of raw's size class is restarted for it rather than a new
// one opened; the bytes are those of a fresh encoder.  An entry smaller than
// the level's dictionary gets the dictionary of its size class (see
// lz_dict_for), so its hash table is cleared in time that follows its size.
// Safe to call from several threads at once.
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
    // level 1..9 (another fails every call).  The member's dictionary is
    // lz_compress_mem's for the data put together: until more than the
    // level's dictionary has been fed, the data is held (the member's size
    // class is not known before), so a file that ends up small (one that
    // shrank after it was gathered) gets its class as if read whole.
    // known_size, when the caller holds the whole data and feeds it at
    // once, skips the holding; it must be the total fed.
    explicit lz_member_writer(int level, uint64_t known_size = UINT64_MAX);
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
    int start(uint64_t size);
    int push(const uint8_t* raw, uint64_t raw_len);
    struct LZ_Encoder* enc_ = nullptr;
    int level_ = 0;     // 0: a bad level, or failed
    buf held_;          // data fed before the encoder was picked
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

// ---------------------------------------------------------------------------
// The decoder fed in pieces, for a caller that reads a stream piece by
// piece and chooses where its output goes (the streamed entry decoder).

// Where the decoder's output goes: room() gives the space for the next
// read (null or 0 bytes to stop with a failure), took(n) is told how much of
// it was filled (false stops with a failure).
struct lz_output {
    virtual ~lz_output() = default;
    virtual uint8_t* room(int* n) = 0;
    virtual bool took(int n) = 0;
};

// The thread's decoder fed one lzip stream in pieces: feed() as often as
// needed, then finish().  Every output the decoder has is passed to out on
// the way.  Corrupt or truncated input makes a call fail (or finish find
// the stream unfinished); after a failure the feeder refuses further calls.
class lz_feeder {
  public:
    explicit lz_feeder(lz_output& out);
    lz_feeder(const lz_feeder&) = delete;
    lz_feeder& operator=(const lz_feeder&) = delete;
    bool usable() const { return dec_ != nullptr; }
    [[nodiscard]] int feed(const uint8_t* data, uint64_t len);
    [[nodiscard]] int finish();

  private:
    int fail();
    int drain();
    lz_output& out_;
    struct LZ_Decoder* dec_;
};

// Bytes an output that passes data on offers the decoder per read: the
// piece size of lz_decompress_stream's sink calls.
constexpr int LZ_PIECE = 1 << 16;
// The calling thread's piece of LZ_PIECE bytes, made on first use and kept
// (a new one per stream would be allocated and cleared for every small
// entry).
uint8_t* lz_thread_piece();

// ---------------------------------------------------------------------------
// The members of an lzip stream, found without decoding it.  Every member
// ends in a trailer of 20 bytes (CRC-32 of the data, data size, member size,
// all little-endian) and starts with the 6 bytes "LZIP", version 1 and the
// coded dictionary size, so a walk back from the end of the stream, member
// size by member size, meets every member's start.

constexpr uint64_t LZ_HEADER_LEN = 6;
constexpr uint64_t LZ_TRAILER_LEN = 20;
// The smallest member lzlib writes (that of no data).
constexpr uint64_t LZ_MEMBER_MIN = 36;

struct lz_member_span {
    uint64_t at = 0;        // offset of the member in the stream
    uint64_t len = 0;       // its size, header and trailer included
    uint64_t data_len = 0;  // the size of its data, as its trailer says
};
// Reads n bytes of the stream at offset at into out; false when it cannot.
using lz_stream_read = std::function<bool(uint64_t at, uint8_t* out, size_t n)>;
// The members of the stream of len bytes read through read, in stream
// order.  0 when the trailers chain back to offset 0 through members that
// each start with an lzip header and are at least LZ_MEMBER_MIN long, with
// data sizes adding up to at most max_data and at most max_members of
// them; -1 otherwise (the caller then decodes the stream as one).  The
// trailers are trusted for the cut only: each member's own decoding
// judges its data.
[[nodiscard]] int lz_member_walk(uint64_t len, const lz_stream_read& read, uint64_t max_data,
                                 size_t max_members, std::vector<lz_member_span>* spans);
