// SPDX-License-Identifier: BSD-2-Clause
// The entry codec; see entry_codec.h for the contracts.

#include "core/entry_codec.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bch/bch_chase.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_members.h"
#include "core/report.h"
#include "core/sha256.h"

namespace {

using bytes_ptr = std::unique_ptr<uint8_t, bch_free_deleter>;

// Compares the raw 32 digest bytes, so sha256 must point at a binary digest rather than hex text.
bool sha_equal(const uint8_t* data, uint64_t len, const uint8_t* sha256) {
    uint8_t d[32];
    ulvar_sha256(data, len, d);
    return std::memcmp(d, sha256, 32) == 0;
}

}  // namespace

// A return of 0 with *poly null means no protection, so callers must test the return value before
// reading *poly. A pinned code is taken without checking it against blob_len, t or block_max. The
// block limit applies when blob_len is strictly greater, so a blob of exactly block_max bytes
// takes the last branch.
int entry_pick_poly(uint64_t blob_len, const bch_request* req, const bch_poly** poly) {
    *poly = nullptr;
    if (req && req->pinned) {
        *poly = req->pinned;
    } else if (req && req->t >= 1 && req->block_max && blob_len > req->block_max) {
        // The slot is the column of bch_poly_by_mt for this t; a negative one would index before
        // the row, so it has to be refused first.
        const int col = bch_t_slot(req->t);
        if (col < 0) return -1;
        const bch_poly* best = nullptr;
        const bch_poly* smallest = nullptr;
        // Rows are indexed from m = 7, so m = 22 is row 15. Going upwards makes the first code
        // found the one of the smallest field.
        for (int m = 7; m <= 22; ++m) {
            const bch_poly* p = bch_poly_by_id(bch_poly_by_mt[m - 7][col]);
            if (!p) continue;
            if (!smallest) smallest = p;
            // If the codes of this column held 100, 200 and 400 data bytes, a block_max of 300
            // would leave best at 200, while a block_max of 50 would leave best null and the
            // smallest code, 100, would be used. On a tie the strict comparison keeps the smaller
            // field.
            if (bch_max_data(p) <= req->block_max && (!best || bch_max_data(p) > bch_max_data(best)))
                best = p;
        }
        *poly = best ? best : smallest;
        if (!*poly) return -1;
    } else if (req && req->t >= 1) {
        const bch_poly* p = bch_poly_for_data(blob_len, req->t);
        if (!p) {
            // Too long for one codeword of any field: the largest field's
            // code of that capability splits it into several codewords.
            int col = bch_t_slot(req->t);
            if (col < 0) return -1;
            p = bch_poly_by_id(bch_poly_by_mt[22 - 7][col]);
            if (!p) return -1;
        }
        *poly = p;
    }
    return 0;
}

// *blob and *blob_len are written only on success, when the caller takes over the buffer; on -1
// there is nothing to free. *poly, *level_used and sha256_out may already have been written by
// then.
int entry_blob_prepare(const uint8_t* raw, uint64_t raw_len, int level,
                       const bch_request* req, uint8_t** blob,
                       uint64_t* blob_len, const bch_poly** poly,
                       int* level_used, uint8_t* sha256_out,
                       uint16_t* crc16_out) {
    if ((!raw && raw_len) || level < 0 || level > 9) return -1;
    *poly = nullptr;
    *level_used = level;
    // Hashed before compression, so a check on decode covers decompression as well as the stored
    // bytes.
    ulvar_sha256(raw, raw_len, sha256_out);

    bytes_ptr b;
    uint64_t blen = 0;
    if (level != 0) {
        uint8_t* c = nullptr;
        uint64_t clen = 0;
        if (members_compress(raw, raw_len, level, &c, &clen) != 0) return -1;
        // Strictly smaller: 100 raw bytes that compress to 100 are stored as they are. Empty data
        // can't get below 0, so it ends up stored at level 0 whatever level was asked for.
        if (clen < raw_len) {
            b.reset(c);
            blen = clen;
        } else {
            std::free(c);
        }
    }
    // b is still empty here either because level is 0 or because compression did not help. The
    // copy gives the caller a buffer of its own, independent of raw.
    if (!b) {
        b.reset(static_cast<uint8_t*>(xmalloc(size_t(raw_len))));
        if (raw_len) std::memcpy(b.get(), raw, size_t(raw_len));
        blen = raw_len;
        *level_used = 0;
    }

    const bch_poly* p = nullptr;
    // The code is picked for the length after compression, since the blob is what gets encoded.
    if (entry_pick_poly(blen, req, &p) != 0) return -1;
    if (crc16_out) *crc16_out = crc16_of(b.get(), blen);
    *poly = p;
    *blob_len = blen;
    *blob = b.release();
    return 0;
}

// The result is built in a local and copied to *out at the end, so a failure leaves *out in its
// cleared state.
int entry_encode(const uint8_t* raw, uint64_t raw_len, int level,
                 const bch_request* req, entry_encoded* out) {
    *out = entry_encoded{};
    uint8_t* bp = nullptr;
    uint64_t blen = 0;
    const bch_poly* p = nullptr;
    int level_used = 0;
    uint16_t crc16 = 0;
    uint8_t sha256[32];
    if (entry_blob_prepare(raw, raw_len, level, req, &bp, &blen, &p,
                           &level_used, sha256, &crc16) != 0)
        return -1;
    // Takes ownership at once, so that each return below frees the blob unless it has been
    // released into e.
    bytes_ptr b(bp);
    entry_encoded e;
    if (p) {
        uint64_t elen = bch_encoded_len(blen, p);
        // A length of 0 is treated as failure, and the SIZE_MAX test keeps the cast below from
        // truncating where size_t is narrower than 64 bits.
        if (elen == 0 || elen > SIZE_MAX) return -1;
        bytes_ptr enc(static_cast<uint8_t*>(xmalloc(size_t(elen))));
        // The encoder must write exactly the predicted length, because entry_decode_with
        // recomputes it from blob_len and the code and refuses any other.
        if (bch_encode(b.get(), blen, p, enc.get()) != elen) return -1;
        e.stored = enc.release();
        e.stored_len = elen;
        e.poly_id = p->id;
        e.ecc = 1;
    } else {
        // Without a code the blob itself becomes the stored bytes, so stored_len equals blob_len,
        // which the decoder insists on.
        e.stored = b.release();
        e.stored_len = blen;
    }
    e.blob_len = blen;
    // The level actually used, not the one requested: the decoders take any nonzero level to mean
    // a compressed blob, so a stored blob recorded with the requested level would be sent to the
    // decompressor.
    e.level_used = level_used;
    std::memcpy(e.sha256, sha256, 32);
    e.crc16 = crc16;
    *out = e;
    return 0;
}

// The result is held by r until the digest matches, so each rejection frees it. *raw_len is left
// untouched on failure.
uint8_t* blob_to_raw_checked(const uint8_t* blob, uint64_t blob_len,
                             int compressed, const uint8_t* sha256,
                             uint64_t* raw_len, uint64_t max_raw) {
    if ((!blob && blob_len) || !sha256) return nullptr;
    bytes_ptr r;
    uint64_t rlen = 0;
    if (compressed) {
        uint8_t* out = nullptr;
        if (lz_decompress_mem(blob, blob_len, &out, &rlen, max_raw, max_raw) != 0)
            return nullptr;
        r.reset(out);
    } else {
        // The stored form has no decompressor to enforce max_raw, so the bound is applied here,
        // before allocating.
        if (blob_len > max_raw) return nullptr;
        r.reset(static_cast<uint8_t*>(xmalloc(size_t(blob_len))));
        if (blob_len) std::memcpy(r.get(), blob, size_t(blob_len));
        rlen = blob_len;
    }
    if (!sha_equal(r.get(), rlen, sha256)) return nullptr;
    if (raw_len) *raw_len = rlen;
    return r.release();
}

namespace {
// One pointer per thread: a worker can collect its own messages without locking and without
// diverting those of other threads.
thread_local std::string* entry_message_sink = nullptr;
}  // namespace

// Only the pointer is kept, so the string must outlive the decoding done on this thread, or be
// replaced by null before it goes away.
void entry_messages_to(std::string* sink) { entry_message_sink = sink; }

void crc_fail_report(uint16_t stored_crc16, uint16_t computed_crc16) {
    char text[256];
    // A blob can genuinely have the CRC 0000, which is why the second message also allows for
    // corruption.
    if (stored_crc16 != 0)
        std::snprintf(text, sizeof text,
                      "%s: entry CRC16 mismatch (stored %04x, computed %04x): "
                      "data corrupt\n",
                      ulvar_progname, unsigned(stored_crc16),
                      unsigned(computed_crc16));
    else
        std::snprintf(text, sizeof text,
                      "%s: entry CRC16 is 0000 but the decoded blob computes to "
                      "%04x: this archive predates the CRC16 migration, or the "
                      "data is corrupt; re-create it\n",
                      ulvar_progname, unsigned(computed_crc16));
    if (entry_message_sink)
        *entry_message_sink += text;
    else
        ulvar_report(text);
}

namespace {

// The decoding steps that keeping and merely verifying the data share: the
// length checks, the standard BCH decode, the candidate fallback and the
// CRC-16 messages.  accept(blob) judges one blob whose CRC-16 matched (the
// decompression and SHA-256 step) and returns whether it passed.
template <class Accept>
int entry_decode_with(const uint8_t* stored, uint64_t stored_len, int ecc,
                      uint16_t poly_id, uint64_t blob_len, int* corrected_bits,
                      uint16_t crc16, Accept&& accept) {
    // Cleared before the first check, so that callers read 0 after an early failure.
    if (corrected_bits) *corrected_bits = 0;
    if (!stored && stored_len) return -1;

    if (!ecc) {
        // The CRC below runs over stored_len bytes while accept works with the caller's blob_len;
        // requiring them to be equal makes both cover the same bytes.
        if (stored_len != blob_len) return -1;
        uint16_t c = crc16_of(stored, stored_len);
        if (c != crc16) {
            crc_fail_report(crc16, c);
            return -1;
        }
        return accept(stored) ? 0 : -1;
    }

    const bch_poly* poly = bch_poly_by_id(poly_id);
    if (!poly) return -1;
    // Encoding only adds bytes, so a blob longer than its stored form is a
    // lie; refusing it first keeps the decode buffer below bounded by what
    // the caller actually read.
    if (blob_len > stored_len) return -1;
    // Encoding is of fixed length for a given code, so any other stored_len means the header and
    // the data disagree.
    if (bch_encoded_len(blob_len, poly) != stored_len) return -1;

    // These outlive the decode buffer, so that the failure message further down can still name the
    // standard decode's CRC.
    bool have_standard = false;
    uint16_t standard_crc = 0;
    {
        // The inner scope frees this buffer before the much larger candidate area is allocated.
        bytes_ptr out(static_cast<uint8_t*>(xmalloc(size_t(blob_len))));
        int32_t corr = 0;
        if (bch_decode(stored, stored_len, blob_len, poly, out.get(), &corr) ==
            0) {
            if (corrected_bits) *corrected_bits = corr;
            have_standard = true;
            standard_crc = crc16_of(out.get(), blob_len);
            // A BCH decode can report success on the wrong codeword when there are more errors
            // than the code corrects, so the result must also pass the CRC and accept. If it does
            // not, control goes on to the candidates, and *corrected_bits keeps the standard
            // decode's count even if one of them is taken.
            if (standard_crc == crc16 && accept(out.get())) return 0;
        }
    }

    constexpr int CANDIDATES = 16;
    // Keeps the multiplication below from wrapping into an area too small for 16 blobs.
    if (blob_len > SIZE_MAX / CANDIDATES) return -1;
    size_t area = size_t(blob_len) * CANDIDATES;
    // A failed allocation here only fails this entry: the fallback is an
    // extra, and the standard result has already been judged.
    bytes_ptr cands(static_cast<uint8_t*>(std::malloc(area ? area : 16)));
    if (!cands) return -1;
    int n = bch_decode_candidates(stored, stored_len, blob_len, poly,
                                  cands.get(), CANDIDATES);
    // With no candidates, a CRC message is printed only if the standard decode gave a blob with
    // the wrong CRC. A blob whose CRC matched but which accept refused fails silently.
    if (n <= 0) {
        if (have_standard && standard_crc != crc16)
            crc_fail_report(crc16, standard_crc);
        return -1;
    }
    // The area holds 16 blobs, so the loop must not read past that whatever count comes back.
    if (n > CANDIDATES) n = CANDIDATES;
    uint16_t last_crc = crc16;
    for (int i = 0; i < n; ++i) {
        // Candidates lie back to back: for a blob of 1000 bytes, number 3 starts at offset 3000.
        const uint8_t* c = cands.get() + size_t(i) * size_t(blob_len);
        last_crc = crc16_of(c, blob_len);
        if (last_crc != crc16) continue;
        if (accept(c)) return 0;
    }
    // Reported once after the loop, from the last candidate's CRC, so that 16 failed tries do not
    // print 16 messages.
    if (last_crc != crc16) crc_fail_report(crc16, last_crc);
    return -1;
}

// members_decode over stored bytes in memory; true when it decoded them.
bool members_in_memory(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                       const entry_sink& sink, uint64_t* raw_len, int* corrected_bits) {
    // The counts go to locals and are copied out on success, so a failed attempt leaves the
    // caller's values for the whole-blob decode to set.
    members_source src;
    src.stored = stored;
    src.stored_len = stored_len;
    uint64_t rl = 0;
    int cb = 0;
    if (!stored || members_decode(src, fields, sink, &rl, &cb) != 0) return false;
    *raw_len = rl;
    if (corrected_bits) *corrected_bits = cb;
    return true;
}

// A growing buffer an entry_sink fills (entry_decode's member by member
// decode); the data is bounded by the entry's max_raw, which the decoder
// enforces.
struct raw_buffer {
    uint8_t* data = nullptr;
    uint64_t len = 0, cap = 0;
    ~raw_buffer() { std::free(data); }
    static bool put(void* ctx, const uint8_t* p, size_t n) {
        auto& b = *static_cast<raw_buffer*>(ctx);
        // len never exceeds cap, so the subtraction can't wrap, as len + n might.
        if (n > b.cap - b.len) {
            // Starts at 1 MiB and doubles until the piece fits. With 1 MiB held and full, a piece
            // of 3 MiB takes the capacity through 2 to 4 MiB, leaving exactly 3 MiB free.
            uint64_t c = b.cap ? b.cap : 1u << 20;
            while (n > c - b.len) c *= 2;
            b.data = static_cast<uint8_t*>(xrealloc(b.data, size_t(c)));
            b.cap = c;
        }
        std::memcpy(b.data + b.len, p, n);
        b.len += n;
        return true;
    }
    // Keeps the allocation and just rewinds, so the next attempt overwrites the rejected data.
    static bool restart(void* ctx) {
        static_cast<raw_buffer*>(ctx)->len = 0;
        return true;
    }
    // The data (never null), given up by the buffer.
    uint8_t* release() {
        // Trims the spare capacity from doubling. At least 1 byte is requested, so empty data
        // still yields a pointer the caller can free.
        uint8_t* d = data ? static_cast<uint8_t*>(xrealloc(data, size_t(len ? len : 1)))
                          : static_cast<uint8_t*>(xmalloc(1));
        // Without this the destructor would free the buffer just handed to the caller.
        data = nullptr;
        len = cap = 0;
        return d;
    }
};

}  // namespace

// On success *raw belongs to the caller, whichever of the two paths produced it.
int entry_decode(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                 uint8_t** raw, uint64_t* raw_len, int* corrected_bits) {
    *raw = nullptr;
    *raw_len = 0;
    const uint8_t* sha256 = fields.sha256;
    // Without a digest no result could be accepted. The count is cleared here because this return
    // comes before entry_decode_with, which otherwise does it.
    if (!sha256) {
        if (corrected_bits) *corrected_bits = 0;
        return -1;
    }
    const int compressed = fields.level != 0;
    const uint64_t blob_len = fields.blob_len;
    if (compressed) {
        // Member by member into one buffer of the size the members claim;
        // on any failure the blob is judged whole, below.
        raw_buffer out;
        entry_sink into{raw_buffer::put, raw_buffer::restart, &out};
        uint64_t rl = 0;
        // On failure, out is destroyed at the end of this block, so the partial data is freed
        // before the whole blob is decoded.
        if (members_in_memory(stored, stored_len, fields, into, &rl, corrected_bits)) {
            *raw = out.release();
            *raw_len = rl;
            return 0;
        }
    }
    return entry_decode_with(stored, stored_len, fields.ecc, fields.poly_id, blob_len,
                             corrected_bits, fields.crc16, [&](const uint8_t* blob) {
                                 uint64_t rl = 0;
                                 uint8_t* r = blob_to_raw_checked(blob, blob_len, compressed,
                                                                  sha256, &rl, fields.max_raw);
                                 // Returning false sends entry_decode_with on to its next
                                 // candidate; *raw is assigned only on acceptance, which ends the
                                 // search, so no earlier buffer is lost.
                                 if (!r) return false;
                                 *raw = r;
                                 *raw_len = rl;
                                 return true;
                             });
}

int entry_decode_to(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                    const entry_sink& sink, uint64_t* raw_len, int* corrected_bits) {
    *raw_len = 0;
    const uint8_t* sha256 = fields.sha256;
    if (!sha256) {
        if (corrected_bits) *corrected_bits = 0;
        return -1;
    }
    const uint64_t blob_len = fields.blob_len, max_raw = fields.max_raw;
    // A blob of several members is first decoded member by member on
    // workers; should that fail, the blob is judged whole below, as one of
    // a single member always is (a sink given some of the data on the way
    // is restarted first, so one that cannot be is not given any).
    if (fields.level != 0 && (!sink.write || sink.restart) &&
        members_in_memory(stored, stored_len, fields, sink, raw_len, corrected_bits))
        return 0;
    return entry_decode_with(stored, stored_len, fields.ecc, fields.poly_id, blob_len,
                             corrected_bits, fields.crc16, [&](const uint8_t* blob) {
                                 uint8_t d[32];
                                 uint64_t rl = blob_len;
                                 // Checked before the restart, so an oversized stored blob is
                                 // refused without touching the sink. For a compressed blob the
                                 // decompressor is given the bound instead.
                                 if (fields.level == 0 && blob_len > max_raw) return false;
                                 // A sink that keeps data drops what an
                                 // earlier, rejected candidate gave it.
                                 if (sink.restart && !sink.restart(sink.ctx)) return false;
                                 if (fields.level == 0) {
                                     ulvar_sha256(blob, blob_len, d);
                                     // A null write means the data is only hashed, which is how
                                     // entry_verify uses this path.
                                     if (sink.write && blob_len && !sink.write(sink.ctx, blob, size_t(blob_len)))
                                         return false;
                                 } else if (lz_decompress_stream(blob, blob_len, sink.write, sink.ctx,
                                                                 d, &rl, max_raw) != 0) {
                                     return false;
                                 }
                                 // The sink has already received the data at this point. On a
                                 // mismatch the next candidate, if there is one, begins with the
                                 // restart above.
                                 if (std::memcmp(d, sha256, 32) != 0) return false;
                                 *raw_len = rl;
                                 return true;
                             });
}

int entry_verify(const uint8_t* stored, uint64_t stored_len, const entry_fields& fields,
                 uint64_t* raw_len, int* corrected_bits) {
    // The empty sink has no write, so it passes the condition for the member-by-member attempt,
    // and verification follows the same two steps as a real decode.
    return entry_decode_to(stored, stored_len, fields, entry_sink{}, raw_len, corrected_bits);
}
