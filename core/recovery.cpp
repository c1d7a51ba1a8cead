// SPDX-License-Identifier: BSD-2-Clause
// Recovery record.
//
// Design note
// -----------
// What fails on real media is not a scattered bit but a sector: a read that
// returns EIO for 4 KiB, or a run of zeros after a bad write.  The BCH code of
// an entry cannot carry that (32,768 bad bits in one block), so the record
// adds a second, coarser layer: the protected range is cut into slices, each
// slice gets a CRC-32C, and Reed-Solomon parity over the slices lets any
// erased slices be rebuilt, up to the parity count of their stripe.  The
// checksums locate damage without trusting anything else in the archive; an
// erasure code then needs one parity slice per lost slice, half of what an
// error-correcting use of the same code would need.
//
// The code.  ISA-L's Reed-Solomon over GF(2^8) (Cauchy generator, any k of
// the k+m shards of a stripe rebuild it; ec_encode_data_update adds one data
// slice at a time into the parity, so building streams).  GF(2^8) limits a
// stripe to 255 shards, so a segment is dealt over S interleaved stripes of
// m parity each (m = 3 at 1 %).  What that survives was measured by a Monte
// Carlo over this layout code (bench/recovery_coverage, 20,000 trials a
// cell, 1 %, damage anywhere in the file including the record; par2 judged
// by its own rule: 2000 blocks, any 20 rebuilt, its recovery files left
// whole).  Share of trials recovered:
//
//   archive   stripes   10 random sectors     20 random sectors
//                       record     par2       record     par2
//   10 MiB    11         89.9 %   100 %        19.25 %    0 %
//   25 MiB    26         98.9 %   100 %        83.3 %     0.1 %
//   100 MiB   33+19      99.86 %  100 %        97.3 %    23.2 %
//   1 GiB     5 x 16     99.98 %  100 %        99.3 %    86.9 %
//   4 GiB     5 x 64     100 %    100 %        99.99 %   96.4 %
//
//   The program itself agrees (bench/recovery_sectors.py, ten zeroed
//   sectors, -t's verdict): 449 of 500 trials repairable at 10 MiB, 297 of
//   300 at 25 MiB.
//   - scattered sectors fail when m + 1 of them land in one stripe, which
//     is likely when there are few stripes (small archives); par2 never
//     fails below its block count but each 4 KiB sector costs it a whole
//     block (often two), so past 20 blocks it always fails.
//   - a contiguous burst of B slices hits each stripe at most ceil(B / S)
//     times, so any burst up to the segment's parity count R is rebuilt
//     (a run of R - 1 slices of the first segment: 99 to 100 % of trials,
//     the misses are runs from the data into the record).  But R belongs to
//     one segment.  With 64 MiB segments (section version 1) that is about
//     p % of 64 MiB: 1 MiB bursts were rebuilt in 2.6 and 2.7 % of trials
//     at 1 and 4 GiB, 16 MiB bursts at 4 GiB never, where par2's 1 % of the
//     whole file takes them all.  Version 2 sizes the segment from the
//     share instead (below): at 1 % one segment covers up to 2 GiB, so the
//     same Monte Carlo (2,000 trials a cell, bursts only) gives
//
//       burst           100 MiB          1 GiB            4 GiB
//                       v1   v2   par2   v1   v2   par2    v1   v2   par2
//       1 MiB           0.7  100  0.15   1.9  100  100     2.7  100  100
//       16 MiB          0    0    0      0    0    0       0    100  100
//       1 % of the file 0.8  100  0.2    0    99.1 0       0    0.4  0
//       (% of trials; par2 fails its own 1 % because an unaligned burst of
//       1 % of the file touches 21 of its 2000 blocks.)
//     A 4 GiB archive has two 2 GiB segments, so a burst is rebuilt up to
//     about 24 MiB (1.2 % of 2 GiB), not 1 % of 4 GiB; below 2 GiB the
//     record now covers a burst of its share wherever it falls but across
//     the record itself.  The record also got smaller (fewer segments round
//     their parity up less): 1.21-1.29 % of the archive against 1.32-1.48 %.
// Two other constructions were measured with the same tool:
//   - one code over the whole segment (any R of its slices, what GF(2^16)
//     gives): 99.9 % or more for 20 sectors at every size (the misses hit
//     both table copies), but it costs 2R multiply-adds per data byte when
//     built as 2 x 2 blocks over ISA-L's GF(2^8); ec_encode_data with
//     2R = 30 parity (R = 15 at 64 KiB slices) ran at 0.98 GB/s on one core
//     against 3.11 GB/s for m = 3 (recovery_coverage --speed, 256 MiB from
//     memory, a shared machine), far below the 3 GB/s the record must
//     reach, and small archives (4 KiB slices, R up to 198) would be slower
//     still.
//   - the same parity split over two interleavings (stripes i % S with
//     m - 1 parity, diagonal stripes (i % S + i / S) % S with one): the same
//     size, the same m multiply-adds per byte (streamed build 4.98 GB/s
//     against 5.36 GB/s for the record's, encoding alone on one core).
//     Figures of a second run (10,000 trials a cell).  Decoded by peeling
//     it is markedly better on scattered sectors in small archives (10 MiB:
//     98.4 % for 10 sectors, 71 % for 20; record 89.6 / 19.2 %) but a
//     burst of R slices leaves m erasures in every stripe of both sets and
//     nothing peels: runs of R - 1 slices recover in 0.5 to 2.5 % of
//     trials.  Decoded jointly (the segment's erasures as one linear system
//     over both sets) it keeps most of both: 10 MiB 99.0 % / 87.6 % for 10
//     / 20 sectors, 25 MiB 99.99 / 99.7 % (record 99.0 / 83.7 %); the gain
//     shrinks with the size (20 sectors: 100 MiB 97.4 -> 99.9 %, 1 GiB
//     99.3 -> 99.5 %; 10 sectors at 1 GiB 99.97 -> 99.92 %, a loss), and
//     bursts lose their certainty at every size: a run of R - 1 slices
//     97.4 % at 25 MiB and 99.5 % at 1
//     and 4 GiB, against 99.1 % and 100 % (the burst's system is a cyclic
//     band whose determinant can vanish).  The gain lies where a larger
//     share is cheap (10 MiB at 2 %: 99.9 % for 10 sectors; at 3 %: 99.6 %
//     for 20), the loss at every size and in the damage media suffer most
//     (adjacent sectors), and a joint decoder would replace per-stripe
//     rebuilding in repair; so the interleaved stripes are kept.
// Scattered bit flips (BER 1e-5) touch about a quarter of all 4 KiB slices,
// far beyond any share: there the record helps only after BCH has restored
// whole entries (see the repair loop in the repair command).
//
// Version 3: the share of the file's sectors.  A record of share p should
// rebuild p of the file's 4 KiB sectors lost at random, as par2 at p does
// for its blocks.  Versions 1 and 2 cannot: with 255 shards a stripe, a
// 27 MiB archive at 1 % has 28 stripes of m = 3 for its 70 lost sectors,
// and some stripe nearly always gets four (Monte Carlo over the real
// layout, bench/recovery_coverage --version 2, 100 trials: 0 % recovered;
// damage_bench, 1,000 files, 10 seeds: 9,917 of 10,000 files).  No spread
// over stripes helps: if the loss is p of the sectors and the parity p of
// the slices, each stripe gets p of its slices lost on average and about
// half the stripes get more than their parity.  What holds the share is
// one code over the whole segment with the parity counted over the whole
// file: version 3 gives R = p (D + 2R + tables) plus two slices to spare
// (shape_for; 2R since the section is not sector-aligned in the file), cuts the data into 4 KiB slices at every length (a lost
// sector costs one slice, not a 64 KiB one), and makes a stripe as wide as
// the segment.  GF(2^8) has no MDS code beyond 256 shards and ISA-L no
// wider field, so a wide stripe takes drawn coefficients (wide_coef): for
// E erasures and m parity rows a random matrix fails to be solvable with a
// chance of about 256^-(m - E + 1), and the two spare slices make that
// 10^-7 for a loss of exactly the share; GF(2^16) as 2 x 2 blocks of
// GF(2^8) would be exact but cost twice the multiply-adds.  Decoding is by
// syndromes (rebuild_segment_wide): one pass over the segment's surviving
// data into the E parity rows picked by elimination, then an E x E inverse.
// The price is the build: m multiply-adds per data byte, where versions 1
// and 2 pay 3 at 1 %.  So one stripe is wide only up to 128 parity slices
// (archives up to about 50 MB at 1 %, 25 MB at 2 %); beyond, the share of
// the file is out of reach anyway (the loss again spreads over several
// stripes), and the stripes are kept to 32 parity slices.  Measured
// (bench_recovery, 256 MiB from memory, one core, CPU time on a machine at
// load 75-90): version 3 builds at about 2.2 GB/s at 1 % and 2.0 at 5 %,
// version 2 at 10.9 and 4.9; checking is unchanged (CRC-32C only).  What
// it survives (recovery_coverage --version 3, 100 trials a cell, 1 %):
//
//   archive   stripes x m   20 sectors    p of the sectors   burst of 1 %
//                           v2     v3     v2      v3          v2     v3
//   27 MiB    1 x 73        82 %   100 %  0 %     100 %       100 %  100 %
//   100 MiB   9 x 30        95 %   100 %  0 %     0 %         100 %  100 %
//   1 GiB     84 x 32       93 %   100 %  0 %     0 %         100 %  100 %
//
//   and the record is no larger: 1.25 % of a 27 MiB archive against 1.41 %.
//
// Layout, with no knob but the share p:
//   slice size s   4 KiB, doubled while the range would need more than 16384
//                  slices, at most 64 KiB (versions 1 and 2; version 3
//                  keeps 4 KiB at every length).  4 KiB matches a sector, so a
//                  zeroed or unreadable sector costs exactly one slice; a
//                  burst shorter than a slice costs at most two.
//   segments       runs of G = B / s data slices (the last one shorter).
//                  Parity depends only on its segment, so building and
//                  checking hold one segment's parity (p % of B), and an
//                  append takes over the blocks of the segments wholly before
//                  the old end marker, reading none of their data: only the
//                  first slice changes there (the entry count in the global
//                  header), and parity is linear, so ec_encode_data_update
//                  adds the slice's delta (old XOR new) into the parity of
//                  its stripe.  It rebuilds the segment the marker lies in
//                  (its shape changes with its length, so no delta helps
//                  there) and the new ones.
//                  B trades three things: the longest burst a segment
//                  survives (p % of B), the memory of a build (p % of B) and
//                  what an append reads again (up to B).  Version 1 fixed
//                  B = 64 MiB, which holds only 640 KiB of parity at 1 % and
//                  loses every longer burst in a larger archive.  Version 2
//                  starts at 64 MiB and doubles B while the doubled
//                  segment's share stays within 32 MiB and B < 2 GiB: 2 GiB
//                  at 1 %, 1 GiB at 2 and 3 %, ... 64 MiB from 26 % (the
//                  table in docs/format.md).  32 MiB is what version 1 held
//                  at 50 % (64 MiB at 100 %, which version 2 keeps), so no
//                  share needs more memory than before; 2 GiB is where the
//                  smallest share lands and keeps G below 2^19 slices.  The
//                  price is the append: it now reads again up to one such
//                  segment (an archive of up to 2 GiB at 1 % is read whole,
//                  twice: checked, then built), measured in
//                  bench/append_record_bench.sh.  And the parity of such
//                  a segment outgrows the core's cache, which the order of
//                  the build has to answer (Building, below).
//                  A version 1 record stays
//                  version 1 while -a keeps it current (its 64 MiB segments
//                  are taken over as they are); one built afresh is version
//                  2.
//   parity         R0 = max(min(D, 2), ceil(D * p / 100)) slices for a
//                  segment of D slices.  Two at least, so a short burst
//                  across a slice boundary is covered even in a tiny archive.
//   stripes        the smallest S with ceil(D/S) + ceil(R0/S) <= 255; data
//                  slice i and parity slice r of the segment belong to
//                  stripes i % S and r % S (a contiguous run spreads evenly).
//                  R = S * ceil(R0 / S): every stripe gets the same parity
//                  count m.  Scattered damage fails at the weakest stripe, so
//                  stripes of 2 beside stripes of 3 would cost the strength
//                  of 3 for nothing; rounding up costs at most S - 1 slices
//                  (1 % becomes about 1.2 %: m = 3 for 252 data slices).
//   the last slice is zero-padded to s for the arithmetic and its CRC.
//
// Building.  In file order every data slice updates the m parity slices of
// its stripe (ec_encode_data_update), and consecutive slices belong to
// different stripes, so the segment's whole parity is walked again every S
// slices.  That is fast while the parity stays in the core's 1 MiB L2 cache
// (a version 1 segment at 1 %: at most 0.94 MiB) and slow once it does not:
// at 1 % over 256 MiB from memory, one core, segment size forced (a shared
// machine), 64 MiB segments 5.4 GB/s, 128 MiB 2.96, 256 MiB 2.1, 2 GiB 1.8.
// So a segment with more than 1 MiB of parity is built in another order,
// which writes the same bytes because the parity is linear: w rows at a time
// (row q is slice q of every stripe, data slices qS .. qS + S - 1), and
// within them g stripes at a time.  The g slices of a row are read as one
// run (g slices = 128 KiB, at least one slice) into a buffer of w runs
// (1 MiB, which the L2 cache holds) and checksummed while there; then each
// stripe's w slices are added into its parity by one multi-source dot
// product (ec_encode_data with k = w sources and the columns q0 .. of the
// stripe's encode tables, into a scratch that is XOR-ed into the parity;
// the first rows write it directly).  The parity is so walked once per w
// rows (8, or more when a whole row is shorter than a run) instead of once per
// slice, and the dot product reads its sources from the L2 cache.  At 1 %,
// one core, from memory (bench_recovery, means of 3 to 5 runs on a shared
// machine): 256 MiB 3.15 GB/s against 1.64 in file order, 1 GiB 3.35
// against 1.50, one full 2 GiB segment 4.41 against 3.21; at 5 % 1.38
// against 1.06 (256 MiB), 1.24 against 0.82 (1 GiB).  File order keeps up
// where its parity finds room in the L3 cache (a 781 MB archive, 64 KiB
// slices, 9 MiB of parity, a quieter moment: 4.17 against 3.54); the
// grouped order does not depend on that room.  With more than 6 parity
// slices a stripe (from about 3 %) the dot product would
// read its sources again for every further 6 rows; adding the w slices one
// by one (ec_encode_data_update) into the stripe's parity, which stays in
// the cache meanwhile, measured faster there.  Holding whole rows instead
// (a window of several MiB read in file order, worked stripe by stripe,
// with or without copying a stripe's slices together first) measured slower
// than this: the window lives in the shared L3 cache or beyond, and a dot
// product over many sources there waits on every one of them.  The price
// of the grouped order: within a span of w rows the file is read in runs of
// 128 KiB in stripe order, not front to back.  The build reads what the
// same command has just written (-c, -r --in-place) or checked (-a), which
// the page cache holds.
//
// Section bytes (offsets relative to its start):
//   header (64)  |  per segment: table, R parity slices, table again  |  header
// where a table is (D + R) CRC-32C values followed by the CRC-32C of those
// bytes.  The two table copies sit on both sides of the parity, so a sector
// lost in one leaves the other; the header is at both ends so the section can
// be found from the file's end or from its start.
//
// Rebuild: per stripe, the surviving shards (data first, then parity) give k
// rows of the generator; their inverse (gf_invert_matrix) gives the rows of
// the erased data shards, which ec_encode_data applies to the survivors.  A
// rebuilt slice is kept only when it matches its stored CRC-32C.
#include "core/recovery.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <isa-l/crc.h>
#include <isa-l/erasure_code.h>
#include <isa-l/gf_vect_mul.h>

#include "core/base.h"
#include "core/crc.h"

namespace {

constexpr uint32_t kMinSlice = 4096;
constexpr uint32_t kMaxSlice = 65536;
constexpr uint64_t kMaxSlicesForMin = 16384;
// Segment sizes (see the design note): version 1 fixed, version 2 from the
// share within a parity budget.
constexpr uint64_t kSegmentBytes = 64ull << 20;
constexpr uint64_t kMaxSegmentBytes = 2ull << 30;
constexpr uint64_t kSegmentParityBudget = 32ull << 20;
constexpr int kMaxShards = 255;
// Version 3: parity slices a stripe at most (the build's multiply-adds per
// data byte), and the margin of parity over the share of all the file's
// sectors (see the design note).
constexpr uint32_t kWideParity = 128;
// ... and of each of the several stripes a segment needs once its parity
// outgrows one: the share of the file is then no longer held anyway (the
// loss spreads unevenly over the stripes), so the build pays for less.
constexpr uint32_t kWideParityDealt = 32;
constexpr uint32_t kWideMargin = 2;
// Parity rows ISA-L's widest dot product kernel computes in one pass over
// its sources.
constexpr int kDotRows = 6;

// Header field offsets.
constexpr size_t kHdrVersion = 8, kHdrPct = 9, kHdrSlice = 12, kHdrProtected = 16,
                 kHdrSegment = 24, kHdrSectionLen = 32, kHdrHeadLen = 40, kHdrTailOff = 48,
                 kHdrCrc = 60;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint32_t stripes_for(uint32_t d, uint32_t r) {
    for (uint32_t s = 1;; ++s)
        if (ceil_div(d, s) + ceil_div(r, s) <= kMaxShards) return s;
}

// Parity slices and stripes of a segment of d data slices: the share
// (at least two), dealt over the fewest stripes that fit, then rounded up so
// that every stripe has the same parity count: a stripe is as strong as the
// weakest one, and scattered damage finds the weakest.
// Version 3 counts the share over every sector of the file, its own
// included: R = p (D + 2R + T) with both table copies T = 8 bytes a slice
// (0.2 % of D, taken as 0.3 % for the rounding), the parity counted twice
// because the section does not start on a sector boundary of the file, so
// a lost sector there takes two parity slices; so R = p D 1.003 / (1 - 2p)
// (p at most 25 % in the denominator), plus a margin, but never more parity slices than data slices (a copy of
// the data rebuilds any loss of it; from 50 % every share gives that), and
// at least two as in the older versions.  One stripe of up to kWideParity
// parity slices, or stripes of kWideParityDealt, however many data slices
// (see wide_coef and the design note).
void shape_for(uint32_t d, uint32_t pct, uint8_t version, uint32_t* parity, uint32_t* stripes) {
    if (version >= RECOVERY_VERSION_WIDE) {
        const uint64_t share =
            ceil_div(uint64_t(d) * pct * 1003, 1000 * (100 - 2 * std::min<uint64_t>(pct, 25))) + kWideMargin;
        const uint64_t r = std::max<uint64_t>(std::min<uint64_t>(d, 2), std::min<uint64_t>(share, d));
        *stripes = r <= kWideParity ? 1 : uint32_t(ceil_div(r, kWideParityDealt));
        *parity = *stripes * uint32_t(ceil_div(r, *stripes));
        return;
    }
    const uint64_t share = ceil_div(uint64_t(d) * pct, 100);
    const uint32_t r = uint32_t(std::max<uint64_t>(std::min<uint64_t>(d, 2), share));
    *stripes = stripes_for(d, r);
    *parity = *stripes * uint32_t(ceil_div(r, *stripes));
}

// Shards of stripe j when `total` slices are dealt round-robin over `stripes`.
uint32_t dealt(uint32_t total, uint32_t stripes, uint32_t j) {
    return total / stripes + (j < total % stripes ? 1 : 0);
}

// Generator matrix and encode tables of one (k, m) shape.
struct code_shape {
    int k = 0, m = 0;
    std::vector<uint8_t> a;     // (k + m) x k: identity over Cauchy rows
    std::vector<uint8_t> tbls;  // ec_init_tables of the m parity rows
};

class shape_cache {
public:
    const code_shape& get(int k, int m) {
        auto& p = shapes_[k * 256 + m];
        if (!p) {
            p = std::make_unique<code_shape>();
            p->k = k;
            p->m = m;
            p->a.resize(size_t(k + m) * k);
            gf_gen_cauchy1_matrix(p->a.data(), k + m, k);
            p->tbls.resize(size_t(32) * k * m);
            ec_init_tables(k, m, p->a.data() + size_t(k) * k, p->tbls.data());
        }
        return *p;
    }

private:
    std::map<int, std::unique_ptr<code_shape>> shapes_;
};

// Version 3's code.  A stripe of k data and m parity slices that fits
// GF(2^8)'s 255 shards takes the Cauchy rows the older versions take
// (gf_gen_cauchy1_matrix: parity row t, data column q is 1 / ((k + t) ^ q)),
// of which any m erasures leave a solvable system.  A wider stripe takes
// coefficients drawn from a fixed generator of (t, q) alone (splitmix64's
// finalizer, mapped onto the 255 nonzero elements): GF(2^8) has no code of
// more than 256 shards in which every m erasures are solvable, but for a
// random matrix the chance that E erasures among m parity rows are not is
// about 256^-(m - E + 1), so a stripe with a slice or two of parity to
// spare rebuilds all but one case in 10^5 to 10^7, and the CRC-32C of every
// rebuilt slice catches the rest (it is then left damaged, never wrong).
uint8_t wide_coef(uint32_t k, uint32_t m, uint32_t t, uint32_t q) {
    if (k + m <= uint32_t(kMaxShards)) return gf_inv(uint8_t((k + t) ^ q));
    uint64_t z = ((uint64_t(t) << 32) | q) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return uint8_t(1 + z % 255);
}

// ISA-L's multiply tables (32 bytes a constant, gf_vect_mul_init) for every
// element, so that the tables of one column (one data slice into the rows
// of its stripe) are copied, not computed, for every slice.
class wide_tables {
public:
    wide_tables() {
        for (int c = 0; c < 256; ++c) gf_vect_mul_init(uint8_t(c), mul_[c]);
    }
    // Tables for ec_encode_data_update(len, 1, rows.size(), 0, ...): data
    // column q of a stripe of k data and m parity, into its parity rows
    // `rows` (ascending or not).
    const uint8_t* column(uint32_t k, uint32_t m, uint32_t q, const std::vector<uint32_t>& rows) {
        out_.resize(32 * rows.size());
        for (size_t r = 0; r < rows.size(); ++r)
            std::memcpy(out_.data() + 32 * r, mul_[wide_coef(k, m, rows[r], q)], 32);
        return out_.data();
    }

private:
    uint8_t mul_[256][32];
    std::vector<uint8_t> out_;
};

std::vector<uint32_t> all_rows(uint32_t m) {
    std::vector<uint32_t> r(m);
    for (uint32_t t = 0; t < m; ++t) r[t] = t;
    return r;
}

uint64_t data_slice_offset(const recovery_layout& lay, uint64_t i) {
    return i * lay.slice_size;
}

// Reads one data slice, zero-padded past the protected end.  Unreadable
// pieces are noted in `bad` (may be null).  -1 on a hard read failure or a
// source shorter than the layout.
int read_data_slice(const recovery_layout& lay, const recovery_read_fn& read, uint64_t i,
                    uint8_t* out, std::vector<std::pair<uint64_t, uint64_t>>* bad) {
    const uint64_t off = data_slice_offset(lay, i);
    const uint64_t want = std::min<uint64_t>(lay.slice_size, lay.protected_len - off);
    const int64_t got = read(off, out, want, bad);
    if (got < 0 || uint64_t(got) != want) return -1;
    if (want < lay.slice_size) std::memset(out + want, 0, lay.slice_size - want);
    return 0;
}

// Reads the data slices of a segment in runs of up to 1 MiB into buf,
// zero-padded to whole slices, and calls visit(first slice of the run within
// the segment, slices in it, bytes the source delivered of the wanted, the
// wanted, unreadable ranges).  A visit returning nonzero, or a read that
// fails outright, ends it with -1.
template <class Visit>
int read_runs(const recovery_layout& lay, const recovery_segment& seg, const recovery_read_fn& read,
              std::vector<uint8_t>& buf, Visit visit) {
    const uint32_t s = lay.slice_size;
    const uint32_t run = std::max<uint32_t>(1, (1u << 20) / s);
    buf.resize(uint64_t(run) * s);
    for (uint32_t i = 0; i < seg.data; i += run) {
        const uint32_t n = std::min(run, seg.data - i);
        const uint64_t off = data_slice_offset(lay, seg.first_slice + i);
        const uint64_t want = std::min<uint64_t>(uint64_t(n) * s, lay.protected_len - off);
        std::vector<std::pair<uint64_t, uint64_t>> bad;
        const int64_t got = read(off, buf.data(), want, &bad);
        if (got < 0) return -1;
        std::memset(buf.data() + got, 0, uint64_t(n) * s - uint64_t(got));
        if (visit(i, n, uint64_t(got), want, bad) != 0) return -1;
    }
    return 0;
}

uint64_t parity_offset(const recovery_layout& lay, const recovery_segment& seg, uint32_t r) {
    return seg.block_off + recovery_table_len(seg) + uint64_t(r) * lay.slice_size;
}

// The checksums of one segment's slices as read from its two table copies.
// Where the copies could not settle a word, it holds both candidates (alt
// differs from sum) or none (known is 0): a slice is taken as intact only
// when its CRC-32C is one of the candidates.  A word the copies agree on in
// an unsettled table is trusted as one candidate: both copies flipped the
// same way at the same word is far rarer than the damage that left the
// table unsettled, and a wrong candidate only makes an intact slice an
// erasure, or a rebuilt one refused, never wrong bytes accepted.
struct slice_sums {
    std::vector<uint32_t> sum, alt;
    std::vector<uint8_t> known;
    bool exact = true;  // every word settled by a table CRC that holds
    bool matches(size_t i, uint32_t crc) const { return known[i] && (crc == sum[i] || crc == alt[i]); }
};

// Most words in which two table copies may differ for the vote to try every
// way of taking them from one copy or the other (2^kMaxVoteWords tries of a
// few XORs each).
constexpr size_t kMaxVoteWords = 20;

// Both copies fail their CRC-32C: a vote, word by word.  Words where the
// copies agree are taken; for the k words where they differ every choice of
// copy is tried against the table's CRC-32C (itself one of the words when
// the copies differ there).  CRC-32C is affine, so a choice's CRC is the CRC
// of copy 0 XOR the contributions c_w = crc(0..0 d_w 0..0) ^ crc(0..0) of
// the words taken from copy 1, d_w being the XOR of the two copies' words;
// the tries cost k CRCs of the table plus 2^k XORs, in Gray code order.  A
// choice is taken only when it is the only one that holds.  False when
// there is none, or more than one, or k is too large.
bool vote_tables(const std::vector<uint8_t>& c0, const std::vector<uint8_t>& c1,
                 std::vector<uint8_t>* out) {
    const size_t words = c0.size() / 4, body = c0.size() - 4;
    std::vector<size_t> diff;
    for (size_t w = 0; w < words; ++w)
        if (std::memcmp(&c0[4 * w], &c1[4 * w], 4) != 0) diff.push_back(w);
    if (diff.empty() || diff.size() > kMaxVoteWords) return false;
    const bool crc_differs = diff.back() == words - 1;
    if (crc_differs) diff.pop_back();
    std::vector<uint8_t> probe(body, 0);
    const uint32_t zero = recovery_crc32c(probe.data(), body);
    std::vector<uint32_t> contrib(diff.size());
    for (size_t x = 0; x < diff.size(); ++x) {
        for (int b = 0; b < 4; ++b) probe[4 * diff[x] + b] = c0[4 * diff[x] + b] ^ c1[4 * diff[x] + b];
        contrib[x] = recovery_crc32c(probe.data(), body) ^ zero;
        std::memset(&probe[4 * diff[x]], 0, 4);
    }
    const uint32_t stored[2] = {get32le(&c0[body]), get32le(&c1[body])};
    uint32_t crc = recovery_crc32c(c0.data(), body);
    uint64_t mask = 0, found_mask = 0;
    int found = 0, found_crc = 0;
    const uint64_t tries = uint64_t(1) << diff.size();
    for (uint64_t g = 0;; ++g) {
        for (int c = 0; c < (crc_differs ? 2 : 1); ++c)
            if (crc == stored[c]) {
                ++found;
                found_mask = mask;
                found_crc = c;
            }
        if (g + 1 == tries || found > 1) break;
        const int bit = __builtin_ctzll(g + 1);  // Gray code: one word changes copy
        mask ^= uint64_t(1) << bit;
        crc ^= contrib[size_t(bit)];
    }
    if (found != 1) return false;
    *out = c0;
    for (size_t x = 0; x < diff.size(); ++x)
        if (found_mask >> x & 1) std::memcpy(&(*out)[4 * diff[x]], &c1[4 * diff[x]], 4);
    put32le(out->data() + body, stored[found_crc]);
    return true;
}

// Loads one segment's table.  A copy whose CRC-32C holds is used; when
// neither does, a vote between the copies (vote_tables) may still settle
// every word.  Otherwise, with `unsettled` allowed, each word keeps the
// candidates its copies give (see slice_sums); without, the table is lost.
// False when it is lost.  `damaged_copies` (optional) receives the section
// ranges of the copies that do not verify or differ from the one used.
bool load_sums(const recovery_layout& lay, const recovery_segment& seg,
               const recovery_section_read_fn& section, slice_sums* sums,
               std::vector<std::pair<uint64_t, uint64_t>>* damaged_copies, bool unsettled) {
    const uint64_t tlen = recovery_table_len(seg);
    std::vector<uint8_t> raw[2] = {std::vector<uint8_t>(tlen), std::vector<uint8_t>(tlen)};
    const uint64_t copies[2] = {seg.block_off,
                                seg.block_off + tlen + uint64_t(seg.parity) * lay.slice_size};
    bool good[2] = {false, false};
    // Per copy, whether each word was read.  A copy that is one byte
    // repeated (a zeroed or erased run) tells nothing: unread.
    std::vector<uint8_t> readable[2];
    for (int c = 0; c < 2; ++c) {
        std::vector<std::pair<uint64_t, uint64_t>> bad;
        const int64_t got = section(copies[c], raw[c].data(), tlen, &bad);
        good[c] = got == int64_t(tlen) && bad.empty() &&
                  recovery_crc32c(raw[c].data(), tlen - 4) == get32le(raw[c].data() + tlen - 4);
        if (good[c] && !damaged_copies) break;  // the second copy is needed only to report it
        const bool fill = std::all_of(raw[c].begin(), raw[c].end(), [&](uint8_t x) { return x == raw[c][0]; });
        readable[c].assign(tlen / 4, got > 0 && !fill ? 1 : 0);
        for (size_t w = 0; w < tlen / 4; ++w) {
            const uint64_t lo = copies[c] + 4 * w, hi = lo + 4;
            if (got < int64_t(4 * w + 4)) readable[c][w] = 0;
            for (const auto& [bo, bl] : bad)
                if (bo < hi && bo + bl > lo) readable[c][w] = 0;
        }
    }
    const size_t n = size_t(seg.data) + seg.parity;
    sums->sum.assign(n, 0);
    sums->alt.assign(n, 0);
    sums->known.assign(n, 1);
    sums->exact = true;
    std::vector<uint8_t> voted;
    const uint8_t* use = good[0] ? raw[0].data() : good[1] ? raw[1].data() : nullptr;
    const bool all_read = !use && std::count(readable[0].begin(), readable[0].end(), 0) == 0 &&
                          std::count(readable[1].begin(), readable[1].end(), 0) == 0;
    if (!use && all_read && vote_tables(raw[0], raw[1], &voted)) use = voted.data();
    if (use) {
        for (int c = 0; c < 2 && damaged_copies; ++c)
            if (std::memcmp(raw[c].data(), use, tlen) != 0) damaged_copies->emplace_back(copies[c], tlen);
        for (size_t i = 0; i < n; ++i) sums->sum[i] = sums->alt[i] = get32le(use + 4 * i);
        return true;
    }
    // Copies that agree throughout yet fail their CRC, or that were not
    // read anywhere, leave nothing to choose between.
    if (!unsettled || raw[0] == raw[1]) return false;
    bool any = false;
    for (int c = 0; c < 2; ++c) any = any || std::count(readable[c].begin(), readable[c].end(), 1) > 0;
    if (!any) return false;
    sums->exact = false;
    if (damaged_copies)
        for (int c = 0; c < 2; ++c) damaged_copies->emplace_back(copies[c], tlen);
    for (size_t i = 0; i < n; ++i) {
        const bool r0 = readable[0][i], r1 = readable[1][i];
        sums->known[i] = r0 || r1;
        sums->sum[i] = get32le(raw[r0 ? 0 : 1].data() + 4 * i);
        sums->alt[i] = get32le(raw[r1 ? 1 : 0].data() + 4 * i);
    }
    return true;
}

// A table settled word for word (a copy that verifies, or the vote), as
// the plain checksums; false when there is none.
bool load_table(const recovery_layout& lay, const recovery_segment& seg,
                const recovery_section_read_fn& section, std::vector<uint32_t>* crcs,
                std::vector<std::pair<uint64_t, uint64_t>>* damaged_copies = nullptr) {
    slice_sums sums;
    if (!load_sums(lay, seg, section, &sums, damaged_copies, false)) return false;
    *crcs = std::move(sums.sum);
    return true;
}

// One segment's parity and table (zeroed by the caller, the table without
// its own CRC), every slice added into its stripe's parity as it is read:
// the plain order.
int build_segment_per_slice(const recovery_layout& lay, const recovery_segment& seg,
                            const recovery_read_fn& read, shape_cache& shapes,
                            std::vector<uint8_t>& buf, std::vector<uint8_t>& parity,
                            std::vector<uint8_t>& table) {
    const uint32_t s = lay.slice_size;
    std::vector<uint8_t*> ptrs;
    return read_runs(lay, seg, read, buf, [&](uint32_t i, uint32_t n, uint64_t got,
                                              uint64_t want, const auto& bad) {
        // Parity over zeros standing for unreadable bytes would protect
        // bytes that are not the archive's.
        if (got != want || !bad.empty()) return -1;
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t idx = i + x;
            uint8_t* slice = buf.data() + uint64_t(x) * s;
            put32le(table.data() + 4 * uint64_t(idx), recovery_crc32c(slice, s));
            const uint32_t j = idx % seg.stripes, q = idx / seg.stripes;
            const int k = int(dealt(seg.data, seg.stripes, j));
            const int m = int(dealt(seg.parity, seg.stripes, j));
            ptrs.resize(m);
            for (int r = 0; r < m; ++r)
                ptrs[r] = parity.data() + (uint64_t(j) + uint64_t(r) * seg.stripes) * s;
            ec_encode_data_update(int(s), k, m, int(q),
                                  const_cast<uint8_t*>(shapes.get(k, m).tbls.data()), slice,
                                  ptrs.data());
        }
        return 0;
    });
}

// A version 3 segment's parity and table (zeroed by the caller, the table
// without its own CRC).  Every data slice adds its column into its stripe's
// parity; a run of 1 MiB is worked stripe by stripe, so that a stripe's
// parity (up to 128 slices, 512 KiB) stays in the cache for all its slices
// of the run.  The order changes nothing: the parity is linear.
int build_segment_wide(const recovery_layout& lay, const recovery_segment& seg,
                       const recovery_read_fn& read, wide_tables& wide, std::vector<uint8_t>& buf,
                       std::vector<uint8_t>& parity, std::vector<uint8_t>& table) {
    const uint32_t s = lay.slice_size, S = seg.stripes;
    std::vector<uint8_t*> ptrs;
    std::vector<uint32_t> rows;
    return read_runs(lay, seg, read, buf, [&](uint32_t i, uint32_t n, uint64_t got,
                                              uint64_t want, const auto& bad) {
        // Parity over zeros standing for unreadable bytes would protect
        // bytes that are not the archive's.
        if (got != want || !bad.empty()) return -1;
        for (uint32_t x = 0; x < n; ++x)
            put32le(table.data() + 4 * uint64_t(i + x), recovery_crc32c(buf.data() + uint64_t(x) * s, s));
        for (uint32_t x0 = 0; x0 < std::min(S, n); ++x0) {
            const uint32_t j = (i + x0) % S;
            const uint32_t k = dealt(seg.data, S, j), m = dealt(seg.parity, S, j);
            rows = all_rows(m);
            ptrs.resize(m);
            for (uint32_t r = 0; r < m; ++r)
                ptrs[r] = parity.data() + (uint64_t(j) + uint64_t(r) * S) * s;
            for (uint32_t x = x0; x < n; x += S)
                ec_encode_data_update(int(s), 1, int(m), 0,
                                      const_cast<uint8_t*>(wide.column(k, m, (i + x) / S, rows)),
                                      buf.data() + uint64_t(x) * s, ptrs.data());
        }
        return 0;
    });
}

// Rebuilds the erased data slices `todo` (segment indexes, ascending) of a
// version 3 segment.  A stripe with E erased data slices takes E of its
// surviving parity rows whose coefficients over the erased columns are
// independent (Gaussian elimination picks them), their syndromes (each
// parity slice plus the columns of the stripe's surviving data slices, one
// pass over the segment's data for every stripe together) and the inverse
// of that E x E system, which gives the erased slices.  Each goes to `put`
// only when it matches its stored CRC-32C.  The number handed over, -1 when
// a read fails outright or put fails.
int64_t rebuild_segment_wide(const recovery_layout& lay, uint64_t e, const recovery_segment& seg,
                             const std::vector<uint32_t>& todo,
                             const std::vector<std::pair<uint64_t, uint32_t>>& bad_par,
                             const slice_sums& crcs, const recovery_read_fn& data,
                             const recovery_section_read_fn& section,
                             const std::function<int(uint64_t slice, const uint8_t* bytes)>& put) {
    const uint32_t s = lay.slice_size, S = seg.stripes;
    wide_tables wide;
    struct stripe_fix {
        std::vector<uint32_t> erased;  // data rows q of the stripe, ascending
        std::vector<uint32_t> rows;    // parity rows t used
        std::vector<uint8_t> syn;      // their syndromes, E slices
        std::vector<uint8_t*> ptrs;
    };
    std::map<uint32_t, stripe_fix> fix;
    for (uint32_t idx : todo) fix[idx % S].erased.push_back(idx / S);
    std::vector<uint8_t> erased_slice(seg.data, 0);
    for (uint32_t idx : todo) erased_slice[idx] = 1;
    for (auto it = fix.begin(); it != fix.end();) {
        const uint32_t j = it->first;
        stripe_fix& f = it->second;
        const uint32_t k = dealt(seg.data, S, j), m = dealt(seg.parity, S, j);
        const size_t E = f.erased.size();
        // Rows picked by elimination: each surviving row reduced against
        // the ones taken so far is taken when something of it is left.
        std::vector<std::vector<uint8_t>> basis;  // reduced rows, pivot in `piv`
        std::vector<size_t> piv;
        for (uint32_t t = 0; t < m && f.rows.size() < E; ++t) {
            const uint32_t pr = j + t * S;
            if (std::binary_search(bad_par.begin(), bad_par.end(), std::make_pair(e, pr))) continue;
            std::vector<uint8_t> v(E);
            for (size_t c = 0; c < E; ++c) v[c] = wide_coef(k, m, t, f.erased[c]);
            for (size_t b = 0; b < basis.size(); ++b) {
                const uint8_t x = v[piv[b]];
                if (!x) continue;
                for (size_t c = 0; c < E; ++c) v[c] ^= gf_mul(x, basis[b][c]);
            }
            size_t p = 0;
            while (p < E && !v[p]) ++p;
            if (p == E) continue;
            const uint8_t inv = gf_inv(v[p]);
            for (size_t c = 0; c < E; ++c) v[c] = gf_mul(inv, v[c]);
            for (size_t b = 0; b < basis.size(); ++b) {  // keep the basis reduced
                const uint8_t x = basis[b][p];
                if (!x) continue;
                for (size_t c = 0; c < E; ++c) basis[b][c] ^= gf_mul(x, v[c]);
            }
            basis.push_back(std::move(v));
            piv.push_back(p);
            f.rows.push_back(t);
        }
        if (f.rows.size() < E) {  // more erasures than this stripe can solve
            it = fix.erase(it);
            continue;
        }
        f.syn.resize(E * s);
        f.ptrs.resize(E);
        bool read_ok = true;
        for (size_t a = 0; a < E && read_ok; ++a) {
            f.ptrs[a] = f.syn.data() + a * s;
            std::vector<std::pair<uint64_t, uint64_t>> bad;
            read_ok = section(parity_offset(lay, seg, j + f.rows[a] * S), f.ptrs[a], s, &bad) ==
                          int64_t(s) &&
                      bad.empty();
        }
        if (!read_ok) {
            it = fix.erase(it);
            continue;
        }
        ++it;
    }
    if (fix.empty()) return 0;
    // One pass over the segment's data: every surviving slice of a stripe
    // being rebuilt adds its column into that stripe's syndromes.
    // A survivor that reads wrong (unreadable, or damaged since the check)
    // only makes its stripe's rebuilt slices fail their CRC-32C.
    std::vector<uint8_t> buf;
    const int rr = read_runs(lay, seg, data, buf, [&](uint32_t i, uint32_t n, uint64_t, uint64_t,
                                                      const auto&) {
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t idx = i + x;
            if (erased_slice[idx]) continue;
            auto it = fix.find(idx % S);
            if (it == fix.end()) continue;
            stripe_fix& f = it->second;
            const uint32_t j = it->first;
            ec_encode_data_update(int(s), 1, int(f.rows.size()), 0,
                                  const_cast<uint8_t*>(wide.column(dealt(seg.data, S, j),
                                                                   dealt(seg.parity, S, j), idx / S,
                                                                   f.rows)),
                                  buf.data() + uint64_t(x) * s, f.ptrs.data());
        }
        return 0;
    });
    if (rr != 0) return -1;
    int64_t rebuilt = 0;
    for (auto& [j, f] : fix) {
        const uint32_t k = dealt(seg.data, S, j), m = dealt(seg.parity, S, j);
        const int E = int(f.erased.size());
        std::vector<uint8_t> a(size_t(E) * E), inv(size_t(E) * E);
        for (int r = 0; r < E; ++r)
            for (int c = 0; c < E; ++c) a[size_t(r) * E + c] = wide_coef(k, m, f.rows[r], f.erased[c]);
        if (gf_invert_matrix(a.data(), inv.data(), E) != 0) continue;
        std::vector<uint8_t> tbls(size_t(32) * E * E), outbuf(size_t(E) * s);
        std::vector<uint8_t*> out(E);
        for (int x = 0; x < E; ++x) out[x] = outbuf.data() + size_t(x) * s;
        ec_init_tables(E, E, inv.data(), tbls.data());
        ec_encode_data(int(s), E, E, tbls.data(), f.ptrs.data(), out.data());
        for (int x = 0; x < E; ++x) {
            const uint32_t idx = f.erased[x] * S + j;
            if (!crcs.matches(idx, recovery_crc32c(out[x], s))) continue;
            if (put(seg.first_slice + idx, out[x]) != 0) return -1;
            ++rebuilt;
        }
    }
    return rebuilt;
}

// dst ^= src over n bytes that do not overlap, in the widest vectors the
// processor has (chosen when the program starts; plain x86-64 vectors in a
// build without the clones, see ULVAR_TARGET_CLONES).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(ULVAR_NO_TARGET_CLONES)
#define ULVAR_WIDEST_VECTORS __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define ULVAR_WIDEST_VECTORS
#endif
ULVAR_WIDEST_VECTORS void xor_into(
    uint8_t* __restrict dst, const uint8_t* __restrict src, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) dst[x] ^= src[x];
}

// The same parity and table in an order that keeps what it works on in the
// cache when the parity is too large for it.  Row q of a segment holds
// slice q of every stripe (data slices qS .. qS + S - 1), so stripe j's
// slices in rows q0 .. q0 + w - 1 are rows q0.. of its code, and one
// ec_encode_data over them (the columns q0.. of its encode tables) gives
// their share of its parity, added to what the earlier rows gave.  The
// rows are taken w at a time; within them g stripes at a time, read as one
// run of g slices per row into a buffer of w * g slices that the cache
// holds, checksummed and encoded while they are there.  The parity is so
// walked once per w rows instead of once per slice, and the data is read
// once, in runs of g slices within a span of w rows.
int build_segment_grouped(const recovery_layout& lay, const recovery_segment& seg,
                          const recovery_read_fn& read, shape_cache& shapes,
                          const recovery_build_order& order, std::vector<uint8_t>& buf,
                          std::vector<uint8_t>& parity, std::vector<uint8_t>& table) {
    const uint32_t s = lay.slice_size, S = seg.stripes, D = seg.data;
    const uint32_t rows = uint32_t(ceil_div(D, S));
    const uint32_t g = uint32_t(std::clamp<uint64_t>(order.run_bytes / s, 1, S));
    const uint32_t w =
        uint32_t(std::clamp<uint64_t>(order.held_bytes / (uint64_t(g) * s), 1, rows));
    buf.resize(uint64_t(w) * g * s);
    std::vector<uint8_t> cols, sum;
    std::vector<uint8_t*> src, dst, part;
    for (uint32_t q0 = 0; q0 < rows; q0 += w) {
        const uint32_t nr = std::min(w, rows - q0);
        for (uint32_t j0 = 0; j0 < S; j0 += g) {
            const uint32_t gg = std::min(g, S - j0);
            // Slice (row q0 + y, stripe j0 + x) is at buf + (y * gg + x) slices.
            for (uint32_t y = 0; y < nr && (q0 + y) * S + j0 < D; ++y) {
                const uint32_t i = (q0 + y) * S + j0, n = std::min(gg, D - i);
                uint8_t* at = buf.data() + uint64_t(y) * gg * s;
                const uint64_t off = data_slice_offset(lay, seg.first_slice + i);
                const uint64_t want = std::min<uint64_t>(uint64_t(n) * s, lay.protected_len - off);
                std::vector<std::pair<uint64_t, uint64_t>> bad;
                const int64_t got = read(off, at, want, &bad);
                // Parity over zeros standing for unreadable bytes would
                // protect bytes that are not the archive's.
                if (got < 0 || uint64_t(got) != want || !bad.empty()) return -1;
                std::memset(at + got, 0, uint64_t(n) * s - want);
                for (uint32_t x = 0; x < n; ++x)
                    put32le(table.data() + 4 * uint64_t(i + x),
                            recovery_crc32c(at + uint64_t(x) * s, s));
            }
            for (uint32_t x = 0; x < gg; ++x) {
                const uint32_t j = j0 + x;
                src.clear();
                for (uint32_t y = 0; y < nr && (q0 + y) * S + j < D; ++y)
                    src.push_back(buf.data() + (uint64_t(y) * gg + x) * s);
                if (src.empty()) continue;  // the last row is short
                const int k = int(dealt(D, S, j)), m = int(dealt(seg.parity, S, j));
                const int c = int(src.size());
                const uint8_t* all = shapes.get(k, m).tbls.data();
                dst.resize(m);
                for (int r = 0; r < m; ++r)
                    dst[r] = parity.data() + (uint64_t(j) + uint64_t(r) * S) * s;
                if (m > kDotRows) {
                    // Beyond the rows one dot product computes together
                    // it would read the sources again for every further
                    // group of rows; adding slice by slice keeps each
                    // source's tables in registers instead, and the m
                    // parity slices stay in the cache for the stripe's
                    // w slices.
                    for (int y = 0; y < c; ++y)
                        ec_encode_data_update(int(s), k, m, int(q0) + y,
                                              const_cast<uint8_t*>(all), src[y], dst.data());
                    continue;
                }
                // ISA-L's tables hold 32 bytes per (parity row, column), row
                // after row of k columns.
                cols.resize(size_t(32) * c * m);
                for (int r = 0; r < m; ++r)
                    std::memcpy(cols.data() + size_t(32) * r * c,
                                all + size_t(32) * (size_t(r) * k + q0), size_t(32) * c);
                if (q0 == 0) {  // nothing to add to yet
                    ec_encode_data(int(s), c, m, cols.data(), src.data(), dst.data());
                    continue;
                }
                sum.resize(uint64_t(m) * s);
                part.resize(m);
                for (int r = 0; r < m; ++r) part[r] = sum.data() + uint64_t(r) * s;
                ec_encode_data(int(s), c, m, cols.data(), src.data(), part.data());
                for (int r = 0; r < m; ++r) xor_into(dst[r], part[r], s);
            }
        }
    }
    return 0;
}

}  // namespace

bool recovery_load_table(const recovery_layout& lay, uint64_t seg,
                         const recovery_section_read_fn& section, std::vector<uint32_t>* crcs) {
    return seg < lay.segments && load_table(lay, recovery_segment_at(lay, seg), section, crcs);
}

uint64_t recovery_parity_offset(const recovery_layout& lay, const recovery_segment& seg,
                                uint32_t r) {
    return parity_offset(lay, seg, r);
}

uint32_t recovery_crc32c(const uint8_t* p, uint64_t n) {
    return ~crc32_iscsi(const_cast<uint8_t*>(p), int(n), 0xFFFFFFFFu);
}

unsigned recovery_default_pct(uint64_t protected_len) {
    if (protected_len < (2ull << 20)) return 10;
    if (protected_len < (8ull << 20)) return 5;
    return 2;
}

uint32_t recovery_slice_size(uint64_t protected_len) {
    uint32_t s = kMinSlice;
    while (s < kMaxSlice && ceil_div(protected_len, s) > kMaxSlicesForMin) s *= 2;
    return s;
}

uint64_t recovery_segment_bytes(uint8_t version, unsigned pct) {
    if (version == RECOVERY_VERSION_64M) return kSegmentBytes;
    if ((version != RECOVERY_VERSION_SHARE && version != RECOVERY_VERSION_WIDE) || pct < 1 || pct > 100)
        return 0;
    uint64_t g = kSegmentBytes;
    while (g < kMaxSegmentBytes && 2 * g * pct <= 100 * kSegmentParityBudget) g *= 2;
    return g;
}

int recovery_plan(uint64_t protected_len, unsigned pct, uint32_t slice_size,
                  recovery_layout* out, uint8_t version) {
    if (pct < 1 || pct > 100 || protected_len == 0) return -1;
    const uint64_t segment_bytes = recovery_segment_bytes(version, pct);
    if (segment_bytes == 0) return -1;
    if (slice_size == 0)
        slice_size = version >= RECOVERY_VERSION_WIDE ? kMinSlice : recovery_slice_size(protected_len);
    // Version 3 slices are sectors, whatever the length.
    if (version >= RECOVERY_VERSION_WIDE && slice_size != kMinSlice) return -1;
    if (slice_size < kMinSlice || slice_size > kMaxSlice || (slice_size & (slice_size - 1)))
        return -1;
    recovery_layout lay{};
    lay.protected_len = protected_len;
    lay.head_len = protected_len;
    lay.tail_off = 0;
    lay.version = version;
    lay.pct = pct;
    lay.slice_size = slice_size;
    lay.segment_slices = uint32_t(segment_bytes / slice_size);
    lay.data_slices = ceil_div(protected_len, slice_size);
    lay.segments = ceil_div(lay.data_slices, lay.segment_slices);
    // Every segment but the last is a full one.
    const recovery_segment last = recovery_segment_at(lay, lay.segments - 1);
    lay.section_len = last.block_off + 2 * recovery_table_len(last) +
                      uint64_t(last.parity) * slice_size + RECOVERY_HEADER_LEN;
    *out = lay;
    return 0;
}

recovery_segment recovery_segment_at(const recovery_layout& lay, uint64_t e) {
    recovery_segment s{};
    s.first_slice = e * lay.segment_slices;
    s.data = uint32_t(std::min<uint64_t>(lay.segment_slices, lay.data_slices - s.first_slice));
    shape_for(s.data, lay.pct, lay.version, &s.parity, &s.stripes);
    // Every segment before e is a full one.
    const uint32_t full_d = lay.segment_slices;
    uint32_t full_r = 0, full_stripes = 0;
    shape_for(full_d, lay.pct, lay.version, &full_r, &full_stripes);
    const uint64_t full_block = 2 * ((uint64_t(full_d) + full_r) * 4 + 4) +
                                uint64_t(full_r) * lay.slice_size;
    s.block_off = RECOVERY_HEADER_LEN + e * full_block;
    return s;
}

int recovery_place(recovery_layout* lay, uint64_t head_len, uint64_t tail_off) {
    if (head_len > lay->protected_len) return -1;
    if (head_len < lay->protected_len && tail_off < head_len) return -1;
    if (head_len == lay->protected_len && tail_off != 0) return -1;
    lay->head_len = head_len;
    lay->tail_off = tail_off;
    return 0;
}

uint64_t recovery_table_len(const recovery_segment& seg) {
    return (uint64_t(seg.data) + seg.parity) * 4 + 4;
}

void recovery_header_encode(const recovery_layout& lay, uint8_t out[RECOVERY_HEADER_LEN]) {
    std::memset(out, 0, RECOVERY_HEADER_LEN);
    std::memcpy(out, RECOVERY_MAGIC, 8);
    out[kHdrVersion] = lay.version;
    out[kHdrPct] = uint8_t(lay.pct);
    put32le(out + kHdrSlice, lay.slice_size);
    put64le(out + kHdrProtected, lay.protected_len);
    put32le(out + kHdrSegment, lay.segment_slices);
    put64le(out + kHdrSectionLen, lay.section_len);
    put64le(out + kHdrHeadLen, lay.head_len);
    put64le(out + kHdrTailOff, lay.tail_off);
    put32le(out + kHdrCrc, recovery_crc32c(out, kHdrCrc));
}

int recovery_header_decode(const uint8_t in[RECOVERY_HEADER_LEN], recovery_layout* out) {
    if (std::memcmp(in, RECOVERY_MAGIC, 8) != 0) return -1;
    if (recovery_crc32c(in, kHdrCrc) != get32le(in + kHdrCrc)) return -1;
    recovery_layout lay{};
    // recovery_plan refuses a version it does not know.
    if (recovery_plan(get64le(in + kHdrProtected), in[kHdrPct], get32le(in + kHdrSlice), &lay,
                      in[kHdrVersion]) != 0)
        return -1;
    // The segment length and the total are derived from the version, the
    // share and the slice size; a header disagreeing with them was written
    // by something else.
    if (lay.segment_slices != get32le(in + kHdrSegment) ||
        lay.section_len != get64le(in + kHdrSectionLen) ||
        recovery_place(&lay, get64le(in + kHdrHeadLen), get64le(in + kHdrTailOff)) != 0)
        return -1;
    *out = lay;
    return 0;
}

uint64_t recovery_keepable_segments(const recovery_prior& prior) {
    const recovery_layout& old = prior.lay;
    const uint64_t seg_bytes = uint64_t(old.segment_slices) * old.slice_size;
    // Below the frozen end the protected offsets must be file offsets, and
    // only segments with all their slices are alike in both records.
    const uint64_t frozen = std::min(prior.frozen_end, old.head_len);
    return std::min(frozen / seg_bytes, old.data_slices / old.segment_slices);
}

uint64_t recovery_kept_segments(const recovery_layout& lay, const recovery_prior& prior) {
    if (lay.version != prior.lay.version || lay.pct != prior.lay.pct ||
        lay.slice_size != prior.lay.slice_size ||
        lay.segment_slices != prior.lay.segment_slices ||
        prior.first_slice.size() != lay.slice_size)
        return 0;
    const uint64_t seg_bytes = uint64_t(lay.segment_slices) * lay.slice_size;
    return std::min(recovery_keepable_segments(prior),
                    std::min(prior.frozen_end, lay.head_len) / seg_bytes);
}

int recovery_verify_prior(recovery_prior* pp, uint64_t kept, const recovery_read_fn& data) {
    recovery_prior& prior = *pp;
    const recovery_layout& old = prior.lay;
    const uint32_t s = old.slice_size;
    kept = std::min(kept, recovery_keepable_segments(prior));
    prior.first_slice.clear();
    std::vector<uint8_t> buf;
    std::vector<uint32_t> crcs;
    for (uint64_t e = 0; e < kept; ++e) {
        const recovery_segment seg = recovery_segment_at(old, e);
        std::vector<std::pair<uint64_t, uint64_t>> differing;
        if (!load_table(old, seg, prior.section, &crcs, &differing) || !differing.empty()) return 1;
        if (e == 0) {
            // The slice the append rewrites in place: its old bytes give the
            // delta, so they must be the ones the parity was made from.
            std::vector<uint8_t> first(s);
            std::vector<std::pair<uint64_t, uint64_t>> bad;
            if (read_data_slice(old, data, 0, first.data(), &bad) != 0) return -1;
            if (!bad.empty() || recovery_crc32c(first.data(), s) != crcs[0]) return 1;
            prior.first_slice = std::move(first);
        }
        const uint32_t run = std::max<uint32_t>(1, (1u << 20) / s);
        buf.resize(uint64_t(run) * s);
        for (uint32_t r = 0; r < seg.parity; r += run) {
            const uint32_t n = std::min(run, seg.parity - r);
            std::vector<std::pair<uint64_t, uint64_t>> bad;
            const int64_t got = prior.section(parity_offset(old, seg, r), buf.data(), uint64_t(n) * s, &bad);
            if (got < 0) return -1;
            if (got != int64_t(uint64_t(n) * s) || !bad.empty()) return 1;
            for (uint32_t x = 0; x < n; ++x)
                if (recovery_crc32c(buf.data() + uint64_t(x) * s, s) != crcs[seg.data + r + x])
                    return 1;
        }
    }
    const uint64_t frozen = std::min(prior.frozen_end, old.protected_len);
    for (uint64_t e = kept; e < old.segments; ++e) {
        const recovery_segment seg = recovery_segment_at(old, e);
        if (data_slice_offset(old, seg.first_slice) >= frozen) break;
        if (!load_table(old, seg, prior.section, &crcs)) return 1;
        bool damaged = false, reached = false;
        const int rr = read_runs(old, seg, data, buf, [&](uint32_t i, uint32_t n, uint64_t got,
                                                          uint64_t want, const auto& bad) {
            const uint64_t off = data_slice_offset(old, seg.first_slice + i);
            for (uint32_t x = 0; x < n && !damaged; ++x) {
                const uint64_t lo = off + uint64_t(x) * s, hi = lo + s;
                if (lo >= frozen) break;
                for (const auto& [bo, bl] : bad)
                    if (bo < hi && bo + bl > lo) damaged = true;
                if (got != want || recovery_crc32c(buf.data() + uint64_t(x) * s, s) != crcs[i + x])
                    damaged = true;
            }
            reached = off + uint64_t(n) * s >= frozen;
            return damaged || reached ? 1 : 0;
        });
        if (damaged) return 1;
        if (rr != 0 && !reached) return -1;
        if (reached) break;
    }
    return 0;
}

int recovery_build(const recovery_layout& lay, const recovery_read_fn& read,
                   const recovery_write_fn& write, const recovery_prior* prior,
                   const recovery_build_order& order) {
    uint8_t hdr[RECOVERY_HEADER_LEN];
    recovery_header_encode(lay, hdr);
    if (write(0, hdr, sizeof hdr) != 0) return -1;
    shape_cache shapes;
    std::unique_ptr<wide_tables> wide;
    if (lay.version >= RECOVERY_VERSION_WIDE) wide = std::make_unique<wide_tables>();
    const uint32_t s = lay.slice_size;
    std::vector<uint8_t> buf;
    std::vector<uint8_t> parity;
    std::vector<uint8_t> table;
    std::vector<uint8_t*> ptrs;
    // The kept segments' blocks lie in the same place in both sections.
    const uint64_t kept = prior ? recovery_kept_segments(lay, *prior) : 0;
    if (kept) {
        // The first one takes the change of the first slice (the entry count
        // in the global header): parity is linear, so adding the delta of
        // the slice's old and new bytes into its stripe's parity slices gives
        // the parity of the new bytes, and only their checksums change.
        const recovery_segment seg = recovery_segment_at(lay, 0);
        const uint64_t tlen = recovery_table_len(seg);
        const uint64_t plen = uint64_t(seg.parity) * s;
        std::vector<uint8_t> block(2 * tlen + plen), first(s);
        std::vector<std::pair<uint64_t, uint64_t>> bad;
        if (prior->section(seg.block_off, block.data(), block.size(), &bad) !=
                int64_t(block.size()) ||
            !bad.empty() || read_data_slice(lay, read, 0, first.data(), &bad) != 0 || !bad.empty())
            return -1;
        bool changed = false;
        for (uint32_t x = 0; x < s; ++x) {
            first[x] ^= prior->first_slice[x];
            changed |= first[x] != 0;
        }
        if (changed) {
            const int k = int(dealt(seg.data, seg.stripes, 0));
            const int m = int(dealt(seg.parity, seg.stripes, 0));
            ptrs.resize(m);
            for (int r = 0; r < m; ++r)
                ptrs[r] = block.data() + tlen + uint64_t(r) * seg.stripes * s;
            const uint8_t* tbls = wide ? wide->column(uint32_t(k), uint32_t(m), 0, all_rows(uint32_t(m)))
                                       : shapes.get(k, m).tbls.data();
            ec_encode_data_update(int(s), wide ? 1 : k, m, 0, const_cast<uint8_t*>(tbls), first.data(),
                                  ptrs.data());
            for (uint32_t x = 0; x < s; ++x) first[x] ^= prior->first_slice[x];
            put32le(block.data(), recovery_crc32c(first.data(), s));
            for (int r = 0; r < m; ++r)
                put32le(block.data() + 4 * (uint64_t(seg.data) + uint64_t(r) * seg.stripes),
                        recovery_crc32c(ptrs[r], s));
            put32le(block.data() + tlen - 4, recovery_crc32c(block.data(), tlen - 4));
            std::memcpy(block.data() + tlen + plen, block.data(), tlen);
        }
        if (write(seg.block_off, block.data(), block.size()) != 0) return -1;
        // The others as they are.
        const uint64_t end = recovery_segment_at(lay, kept).block_off;
        buf.resize(1u << 20);
        for (uint64_t at = seg.block_off + block.size(); at < end;) {
            const uint64_t n = std::min<uint64_t>(buf.size(), end - at);
            std::vector<std::pair<uint64_t, uint64_t>> bad;
            if (prior->section(at, buf.data(), n, &bad) != int64_t(n) || !bad.empty() ||
                write(at, buf.data(), n) != 0)
                return -1;
            at += n;
        }
    }
    for (uint64_t e = kept; e < lay.segments; ++e) {
        const recovery_segment seg = recovery_segment_at(lay, e);
        parity.assign(uint64_t(seg.parity) * s, 0);
        table.assign(recovery_table_len(seg), 0);
        const int rr = wide ? build_segment_wide(lay, seg, read, *wide, buf, parity, table)
                       : uint64_t(seg.parity) * s <= order.plain_parity_bytes
                           ? build_segment_per_slice(lay, seg, read, shapes, buf, parity, table)
                           : build_segment_grouped(lay, seg, read, shapes, order, buf, parity,
                                                   table);
        if (rr != 0) return -1;
        for (uint32_t r = 0; r < seg.parity; ++r)
            put32le(table.data() + 4 * (uint64_t(seg.data) + r),
                    recovery_crc32c(parity.data() + uint64_t(r) * s, s));
        const uint64_t tlen = table.size();
        put32le(table.data() + tlen - 4, recovery_crc32c(table.data(), tlen - 4));
        const uint64_t at = seg.block_off;
        if (write(at, table.data(), tlen) != 0 || write(at + tlen, parity.data(), parity.size()) != 0 ||
            write(at + tlen + parity.size(), table.data(), tlen) != 0)
            return -1;
    }
    return write(lay.section_len - RECOVERY_HEADER_LEN, hdr, sizeof hdr);
}

bool recovery_slice_crc(const recovery_layout& lay, const recovery_section_read_fn& section,
                        uint64_t i, uint32_t* crc) {
    if (i >= lay.data_slices) return false;
    const recovery_segment seg = recovery_segment_at(lay, i / lay.segment_slices);
    std::vector<uint32_t> crcs;
    if (!load_table(lay, seg, section, &crcs)) return false;
    *crc = crcs[i - seg.first_slice];
    return true;
}

int recovery_check(const recovery_layout& lay, const recovery_read_fn& data,
                   const recovery_section_read_fn& section, recovery_damage* out) {
    *out = recovery_damage{};
    const uint32_t s = lay.slice_size;
    std::vector<uint8_t> buf;
    slice_sums crcs;
    // Both headers must be the one the layout gives.
    uint8_t want[RECOVERY_HEADER_LEN], got_hdr[RECOVERY_HEADER_LEN];
    recovery_header_encode(lay, want);
    for (uint64_t at : {uint64_t(0), lay.section_len - RECOVERY_HEADER_LEN}) {
        std::vector<std::pair<uint64_t, uint64_t>> bad;
        if (section(at, got_hdr, sizeof got_hdr, &bad) != int64_t(sizeof got_hdr) || !bad.empty() ||
            std::memcmp(want, got_hdr, sizeof want) != 0)
            out->record_bytes.emplace_back(at, RECOVERY_HEADER_LEN);
    }
    for (uint64_t e = 0; e < lay.segments; ++e) {
        const recovery_segment seg = recovery_segment_at(lay, e);
        if (!load_sums(lay, seg, section, &crcs, &out->record_bytes, true)) {
            out->lost_tables.push_back(e);
            continue;
        }
        std::vector<bool> bad_shard(seg.data + seg.parity, false);
        // A source cut short reads as zeros: those slices fail their CRC.
        const int rr = read_runs(lay, seg, data, buf, [&](uint32_t i, uint32_t n, uint64_t,
                                                          uint64_t, const auto& bad) {
            const uint64_t off = data_slice_offset(lay, seg.first_slice + i);
            for (uint32_t x = 0; x < n; ++x) {
                const uint64_t lo = off + uint64_t(x) * s, hi = lo + s;
                bool unreadable = false;
                for (const auto& [bo, bl] : bad)
                    if (bo < hi && bo + bl > lo) unreadable = true;
                if (unreadable || !crcs.matches(i + x, recovery_crc32c(buf.data() + uint64_t(x) * s, s))) {
                    out->data.push_back(seg.first_slice + i + x);
                    bad_shard[i + x] = true;
                }
            }
            return 0;
        });
        if (rr != 0) return -1;
        buf.resize(std::max<size_t>(buf.size(), s));
        for (uint32_t r = 0; r < seg.parity; ++r) {
            std::vector<std::pair<uint64_t, uint64_t>> bad;
            const int64_t got = section(parity_offset(lay, seg, r), buf.data(), s, &bad);
            if (got < 0) return -1;
            if (got != int64_t(s) || !bad.empty() ||
                !crcs.matches(seg.data + r, recovery_crc32c(buf.data(), s))) {
                out->parity.emplace_back(e, r);
                bad_shard[seg.data + r] = true;
            }
        }
        // Erasures per stripe against its parity count.
        std::vector<uint32_t> lost(seg.stripes, 0);
        for (uint32_t i = 0; i < seg.data; ++i)
            if (bad_shard[i]) ++lost[i % seg.stripes];
        for (uint32_t r = 0; r < seg.parity; ++r)
            if (bad_shard[seg.data + r]) ++lost[r % seg.stripes];
        for (uint32_t i = 0; i < seg.data; ++i)
            if (bad_shard[i] &&
                lost[i % seg.stripes] > dealt(seg.parity, seg.stripes, i % seg.stripes))
                out->unrepairable.push_back(seg.first_slice + i);
    }
    return 0;
}

int64_t recovery_rebuild(const recovery_layout& lay, const recovery_read_fn& data,
                         const recovery_section_read_fn& section,
                         const std::vector<uint64_t>& bad_data,
                         const std::vector<std::pair<uint64_t, uint32_t>>& bad_parity,
                         const std::function<int(uint64_t slice, const uint8_t* bytes)>& put) {
    std::vector<uint64_t> todo(bad_data);
    std::sort(todo.begin(), todo.end());
    todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
    std::vector<std::pair<uint64_t, uint32_t>> bad_par(bad_parity);
    std::sort(bad_par.begin(), bad_par.end());
    const uint32_t s = lay.slice_size;
    shape_cache shapes;
    int64_t rebuilt = 0;
    size_t pos = 0;
    while (pos < todo.size()) {
        const uint64_t e = todo[pos] / lay.segment_slices;
        const recovery_segment seg = recovery_segment_at(lay, e);
        size_t end = pos;
        while (end < todo.size() && todo[end] / lay.segment_slices == e) ++end;
        slice_sums crcs;
        if (!load_sums(lay, seg, section, &crcs, nullptr, true)) {
            pos = end;
            continue;
        }
        if (lay.version >= RECOVERY_VERSION_WIDE) {
            std::vector<uint32_t> idx;
            for (size_t x = pos; x < end; ++x) idx.push_back(uint32_t(todo[x] - seg.first_slice));
            const int64_t n = rebuild_segment_wide(lay, e, seg, idx, bad_par, crcs, data, section, put);
            if (n < 0) return -1;
            rebuilt += n;
            pos = end;
            continue;
        }
        // Damaged data slices of this segment, by stripe.
        std::map<uint32_t, std::vector<uint32_t>> by_stripe;
        for (size_t x = pos; x < end; ++x) {
            const uint32_t idx = uint32_t(todo[x] - seg.first_slice);
            by_stripe[idx % seg.stripes].push_back(idx / seg.stripes);
        }
        for (const auto& [j, erased] : by_stripe) {
            const int k = int(dealt(seg.data, seg.stripes, j));
            const int m = int(dealt(seg.parity, seg.stripes, j));
            // Survivors: data shards not erased, then parity shards not erased.
            std::vector<int> rows;
            for (int q = 0; q < k && int(rows.size()) < k; ++q)
                if (!std::binary_search(erased.begin(), erased.end(), uint32_t(q)))
                    rows.push_back(q);
            for (int r = 0; r < m && int(rows.size()) < k; ++r) {
                const uint32_t pr = j + uint32_t(r) * seg.stripes;
                if (!std::binary_search(bad_par.begin(), bad_par.end(), std::make_pair(e, pr)))
                    rows.push_back(k + r);
            }
            if (int(rows.size()) < k) continue;
            const code_shape& shape = shapes.get(k, m);
            std::vector<uint8_t> b(size_t(k) * k), inv(size_t(k) * k);
            for (int x = 0; x < k; ++x)
                std::memcpy(&b[size_t(x) * k], &shape.a[size_t(rows[x]) * k], k);
            if (gf_invert_matrix(b.data(), inv.data(), k) != 0) continue;
            std::vector<uint8_t> shards(size_t(k) * s);
            std::vector<uint8_t*> in(k);
            bool read_ok = true;
            for (int x = 0; x < k && read_ok; ++x) {
                in[x] = shards.data() + size_t(x) * s;
                std::vector<std::pair<uint64_t, uint64_t>> bad;
                if (rows[x] < k) {
                    const uint64_t slice = seg.first_slice + uint64_t(rows[x]) * seg.stripes + j;
                    read_ok = read_data_slice(lay, data, slice, in[x], &bad) == 0 && bad.empty();
                } else {
                    const uint32_t pr = j + uint32_t(rows[x] - k) * seg.stripes;
                    read_ok = section(parity_offset(lay, seg, pr), in[x], s, &bad) == int64_t(s) &&
                              bad.empty();
                }
            }
            if (!read_ok) continue;
            const int nerr = int(erased.size());
            std::vector<uint8_t> dec(size_t(nerr) * k), tbls(size_t(32) * k * nerr);
            for (int x = 0; x < nerr; ++x)
                std::memcpy(&dec[size_t(x) * k], &inv[size_t(erased[x]) * k], k);
            ec_init_tables(k, nerr, dec.data(), tbls.data());
            std::vector<uint8_t> outbuf(size_t(nerr) * s);
            std::vector<uint8_t*> out(nerr);
            for (int x = 0; x < nerr; ++x) out[x] = outbuf.data() + size_t(x) * s;
            ec_encode_data(int(s), k, nerr, tbls.data(), in.data(), out.data());
            for (int x = 0; x < nerr; ++x) {
                const uint32_t idx = erased[x] * seg.stripes + j;
                if (!crcs.matches(idx, recovery_crc32c(out[x], s))) continue;
                if (put(seg.first_slice + idx, out[x]) != 0) return -1;
                ++rebuilt;
            }
        }
        pos = end;
    }
    return rebuilt;
}

// ---------------------------------------------------------------------------
// Sections in archive files.

#include "core/archive_io.h"
#include "core/trailer.h"

#include <cerrno>
#include <unistd.h>

int recovery_write_trailer(int fd, uint64_t start, std::span<const uint8_t> index, unsigned pct,
                           uint32_t slice_size, const recovery_prior* prior, uint8_t version,
                           uint64_t meta_len) {
    if (meta_len > index.size()) {
        errno = EINVAL;
        return -1;
    }
    recovery_layout lay{};
    if (recovery_plan(start + index.size(), pct, slice_size, &lay, version) != 0 ||
        recovery_place(&lay, start, index.empty() ? 0 : start + TRAILER_FOOTER_LEN) != 0) {
        errno = EINVAL;
        return -1;
    }
    // Lead, index, record, table, footer: the index goes in first, so the
    // record can read it back where it will stay.
    const uint64_t index_at = start + TRAILER_FOOTER_LEN;
    const uint64_t record_at = index_at + index.size();
    if (!index.empty() && aio_pwrite_all(fd, index.data(), index.size(), index_at) != 0) return -1;
    // The record is written in order, so its CRC-32C runs along.
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t next = 0;
    errno = 0;
    const int built = recovery_build(lay, recovery_protected_reader(fd, lay),
                                     [&](uint64_t off, const uint8_t* in, uint64_t len) {
                                         if (off != next) {
                                             errno = EINVAL;
                                             return -1;
                                         }
                                         crc = crc32_iscsi(const_cast<uint8_t*>(in), int(len), crc);
                                         next += len;
                                         return aio_pwrite_all(fd, in, len, record_at + off);
                                     },
                                     prior);
    if (built != 0) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    std::vector<trailer_section_ref> refs;
    const uint64_t index_len = index.size() - meta_len;
    if (index_len)
        refs.push_back({TRAILER_SECTION_INDEX, 0, index_len, crc32c_of(index.data(), index_len)});
    if (meta_len)
        refs.push_back({TRAILER_SECTION_META, 0, meta_len, crc32c_of(index.data() + index_len, meta_len)});
    refs.push_back({TRAILER_SECTION_RECOVERY, 0, lay.section_len, ~crc});
    std::vector<uint8_t> lead, tail;
    trailer_build_frame(start, refs, &lead, &tail);
    const uint64_t tail_at = record_at + lay.section_len;
    if (aio_pwrite_all(fd, lead.data(), lead.size(), start) != 0 ||
        aio_pwrite_all(fd, tail.data(), tail.size(), tail_at) != 0 ||
        ftruncate(fd, static_cast<off_t>(tail_at + tail.size())) != 0)
        return -1;
    return 0;
}

recovery_read_fn recovery_fd_reader(int fd, uint64_t base, uint64_t limit) {
    return [fd, base, limit](uint64_t off, uint8_t* out, uint64_t len,
                             std::vector<std::pair<uint64_t, uint64_t>>* bad) -> int64_t {
        if (off >= limit) return 0;
        len = std::min(len, limit - off);
        aio_ranges file_bad;
        const int64_t got = aio_pread(fd, base + off, out, len, &file_bad);
        if (bad)
            for (const auto& [o, l] : file_bad) bad->emplace_back(o - base, l);
        return got;
    };
}

recovery_read_fn recovery_bytes_reader(std::span<const uint8_t> bytes) {
    return [bytes](uint64_t off, uint8_t* out, uint64_t len,
                   std::vector<std::pair<uint64_t, uint64_t>>*) -> int64_t {
        if (off >= bytes.size()) return 0;
        len = std::min<uint64_t>(len, bytes.size() - off);
        std::memcpy(out, bytes.data() + off, len);
        return int64_t(len);
    };
}

recovery_read_fn recovery_protected_reader(int fd, const recovery_layout& lay) {
    return [fd, lay](uint64_t off, uint8_t* out, uint64_t len,
                     std::vector<std::pair<uint64_t, uint64_t>>* bad) -> int64_t {
        uint64_t done = 0;
        for (const auto& [fo, fl] : recovery_file_ranges(lay, off, len)) {
            aio_ranges file_bad;
            const int64_t got = aio_pread(fd, fo, out + done, fl, &file_bad);
            if (got < 0) return -1;
            if (bad)
                for (const auto& [o, l] : file_bad) {
                    // Back to protected offsets.
                    const uint64_t v = o < lay.head_len ? o : o - lay.tail_off + lay.head_len;
                    bad->emplace_back(v, l);
                }
            done += uint64_t(got);
            if (uint64_t(got) < fl) break;
        }
        return int64_t(done);
    };
}

std::vector<std::pair<uint64_t, uint64_t>> recovery_file_ranges(const recovery_layout& lay,
                                                                uint64_t off, uint64_t len) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (off >= lay.protected_len) return out;
    len = std::min(len, lay.protected_len - off);
    if (off < lay.head_len) {
        const uint64_t n = std::min(len, lay.head_len - off);
        out.emplace_back(off, n);
        off += n;
        len -= n;
    }
    if (len > 0) out.emplace_back(lay.tail_off + (off - lay.head_len), len);
    return out;
}

int recovery_build_bytes(const recovery_layout& lay, const recovery_read_fn& data,
                         std::vector<uint8_t>* out) {
    out->assign(lay.section_len, 0);
    return recovery_build(lay, data, [&](uint64_t off, const uint8_t* in, uint64_t len) {
        if (off > out->size() || len > out->size() - off) return -1;
        std::memcpy(out->data() + off, in, len);
        return 0;
    });
}

int recovery_read_header(int fd, uint64_t off, uint64_t len, recovery_layout* lay) {
    uint8_t hdr[RECOVERY_HEADER_LEN];
    if (len < 2 * RECOVERY_HEADER_LEN) return -1;
    for (uint64_t at : {off, off + len - RECOVERY_HEADER_LEN})
        if (aio_pread(fd, at, hdr, sizeof hdr, nullptr) == int64_t(sizeof hdr) &&
            recovery_header_decode(hdr, lay) == 0 && lay->section_len == len)
            return 0;
    return -1;
}

int recovery_search(int fd, uint64_t file_size, uint64_t search_from, recovery_layout* lay,
                    uint64_t* off) {
    // Backwards, 1 MiB at a time with an overlap of one header.
    constexpr uint64_t kChunk = 1u << 20;
    std::vector<uint8_t> buf(kChunk + RECOVERY_HEADER_LEN);
    uint64_t hi = file_size;
    while (hi > search_from) {
        const uint64_t lo = hi - search_from > kChunk ? hi - kChunk : search_from;
        const uint64_t n = std::min<uint64_t>(file_size - lo, kChunk + RECOVERY_HEADER_LEN);
        aio_ranges bad;
        if (aio_pread(fd, lo, buf.data(), n, &bad) != int64_t(n)) return -1;
        for (uint64_t i = std::min<uint64_t>(n, hi - lo); i-- > 0;) {
            if (buf[i] != uint8_t(RECOVERY_MAGIC[0]) || i + RECOVERY_HEADER_LEN > n) continue;
            if (std::memcmp(&buf[i], RECOVERY_MAGIC, 8) != 0) continue;
            if (recovery_header_decode(&buf[i], lay) == 0 && lo + i + lay->section_len <= file_size) {
                *off = lo + i;
                return 0;
            }
        }
        hi = lo;
    }
    return -1;
}
