// SPDX-License-Identifier: BSD-2-Clause
// How much scattered and contiguous damage the recovery record survives: a
// Monte Carlo over the real layout (recovery_plan, recovery_segment_at).
// A trial damages k random 4 KiB sectors (or one burst) of the archive file
// (the protected bytes followed by the record, placed unaligned as the
// trailer places it) and asks whether every damaged data slice can be
// rebuilt.  Beside the record's layout the same trial is judged for
//   ideal  - the same parity count per segment, but any R erasures of a
//            segment rebuilt (what one GF(2^16) code over a segment gives);
//   2way   - the same parity slices split over two interleavings (stripes
//            i % S with m - 1 parity each, and diagonal stripes
//            (i % S + i / S) % S with one parity each), rebuilt by peeling:
//            the same multiply-adds per byte as the record's m;
//   joint  - 2way with a joint decoder: the erased slices of a segment
//            solved as one linear system over both interleavings;
//   par2   - par2's guarantee at the same share: 2000 source blocks (its
//            default), any ceil(2000 * p / 100) of them rebuilt; only the
//            data file is damaged (its recovery files are left whole).
// Prints, per archive size and model, the share of trials that recover.
//
// usage: recovery_coverage [--trials N] [--pct P] [--seed S] [--sizes A,B,..]
//                          [--version V] [--bursts-only]
//        (sizes in bytes, K/M/G suffixes; V the section version whose
//        segment rule is used, 1 for 64 MiB segments, default the current;
//        --bursts-only skips the scattered sectors)
//        recovery_coverage --speed   (the encoding cost of each model's shape)
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <isa-l/erasure_code.h>

#include "core/recovery.h"

namespace {

constexpr uint64_t kSector = 4096;
constexpr uint64_t kLead = 48;  // the trailer lead before the record

enum kind { DATA, PARITY, TABLE1, TABLE2, HEADER };

struct hit {
    uint64_t seg;
    kind what;
    // slice within the segment (DATA), parity slice (PARITY), header copy,
    // 256-byte unit of the table copy (TABLE1, TABLE2)
    uint32_t idx;
    bool operator<(const hit& o) const {
        return std::tie(seg, what, idx) < std::tie(o.seg, o.what, o.idx);
    }
    bool operator==(const hit& o) const {
        return seg == o.seg && what == o.what && idx == o.idx;
    }
};

struct model {
    recovery_layout lay{};
    std::vector<recovery_segment> segs;
    uint64_t sec_start = 0, file_len = 0;
    uint64_t full_block = 0;
};

model make_model(uint64_t len, unsigned pct, uint8_t version) {
    model m;
    if (recovery_plan(len, pct, 0, &m.lay, version) != 0) std::abort();
    for (uint64_t e = 0; e < m.lay.segments; ++e) m.segs.push_back(recovery_segment_at(m.lay, e));
    m.sec_start = len + kLead;
    m.file_len = m.sec_start + m.lay.section_len;
    m.full_block = m.segs.size() > 1 ? m.segs[1].block_off - m.segs[0].block_off : 0;
    return m;
}

// Every element the file bytes [a, b) touch.
void touch(const model& m, uint64_t a, uint64_t b, std::vector<hit>* out) {
    const uint64_t s = m.lay.slice_size;
    const uint64_t len = m.lay.protected_len;
    if (a < len) {
        const uint64_t hi = std::min(b, len);
        for (uint64_t i = a / s; i * s < hi; ++i) {
            const uint64_t e = i / m.lay.segment_slices;
            out->push_back({e, DATA, uint32_t(i - m.segs[e].first_slice)});
        }
    }
    if (b <= m.sec_start) return;
    uint64_t x = std::max(a, m.sec_start) - m.sec_start;
    const uint64_t end = std::min(b, m.file_len) - m.sec_start;
    while (x < end) {
        if (x < RECOVERY_HEADER_LEN) {
            out->push_back({0, HEADER, 0});
            x = RECOVERY_HEADER_LEN;
            continue;
        }
        if (x >= m.lay.section_len - RECOVERY_HEADER_LEN) {
            out->push_back({0, HEADER, 1});
            break;
        }
        uint64_t e = m.full_block ? (x - RECOVERY_HEADER_LEN) / m.full_block : 0;
        e = std::min<uint64_t>(e, m.segs.size() - 1);
        const recovery_segment& seg = m.segs[e];
        const uint64_t tlen = recovery_table_len(seg);
        const uint64_t p0 = seg.block_off + tlen, p1 = p0 + uint64_t(seg.parity) * s;
        if (x < p0) {
            // The table's words lost, in 256-byte units: a word is lost
            // only when both copies lose it (each gives a candidate).
            const uint64_t hi = std::min(end, p0);
            for (uint64_t u = (x - seg.block_off) / 256; seg.block_off + u * 256 < hi; ++u)
                out->push_back({e, TABLE1, uint32_t(u)});
            x = p0;
        } else if (x < p1) {
            const uint64_t r = (x - p0) / s;
            out->push_back({e, PARITY, uint32_t(r)});
            x = p0 + (r + 1) * s;
        } else {
            const uint64_t hi = std::min(end, p1 + tlen);
            for (uint64_t u = (x - p1) / 256; p1 + u * 256 < hi; ++u)
                out->push_back({e, TABLE2, uint32_t(u)});
            x = p1 + tlen;
        }
    }
}

// Version 3's coefficients (core/recovery.cpp, docs/format.md): Cauchy rows
// where a stripe fits 255 shards, drawn ones beyond.
uint8_t wide_coef(uint32_t k, uint32_t m, uint32_t t, uint32_t q) {
    if (k + m <= 255) return gf_inv(uint8_t((k + t) ^ q));
    uint64_t z = ((uint64_t(t) << 32) | q) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return uint8_t(1 + z % 255);
}

// Rank over GF(2^8) of the rows (each as long as the first), by elimination.
size_t gf_rank(std::vector<std::vector<uint8_t>> rows) {
    if (rows.empty()) return 0;
    const size_t cols = rows[0].size();
    size_t rank = 0;
    for (size_t c = 0; c < cols && rank < rows.size(); ++c) {
        size_t piv = rank;
        while (piv < rows.size() && rows[piv][c] == 0) ++piv;
        if (piv == rows.size()) continue;
        std::swap(rows[rank], rows[piv]);
        const uint8_t inv = gf_inv(rows[rank][c]);
        for (auto& v : rows[rank]) v = gf_mul(v, inv);
        for (size_t r = 0; r < rows.size(); ++r) {
            if (r == rank || rows[r][c] == 0) continue;
            const uint8_t f = rows[r][c];
            for (size_t z = c; z < cols; ++z) rows[r][z] ^= gf_mul(f, rows[rank][z]);
        }
        ++rank;
    }
    return rank;
}

// A version 3 stripe j whose erasures do not exceed its parity: whether the
// surviving parity rows, over the erased data columns, have full rank (the
// drawn coefficients leave that to chance, about 256^-(spare + 1)).
bool wide_solvable(const recovery_segment& seg, uint32_t j, const std::vector<uint32_t>& erased_q,
                   const std::vector<bool>& par_lost) {
    const uint32_t S = seg.stripes, m = seg.parity / S;
    const uint32_t k = seg.data / S + (j < seg.data % S ? 1u : 0u);
    std::vector<std::vector<uint8_t>> rows;
    for (uint32_t t = 0; t < m; ++t) {
        if (par_lost[j + t * S]) continue;
        std::vector<uint8_t> row(erased_q.size());
        for (size_t c = 0; c < erased_q.size(); ++c) row[c] = wide_coef(k, m, t, erased_q[c]);
        rows.push_back(std::move(row));
    }
    return gf_rank(std::move(rows)) == erased_q.size();
}

// Judges the hits (sorted, unique) of one trial for each model.
struct verdict {
    bool record, ideal, twoway, joint;
};

// 2way with a joint decoder: whether the erased data slices of a segment
// are determined by what survives, i.e. their columns in the surviving
// parity equations have full rank over GF(2^8).  The A stripes are ISA-L's
// Cauchy rows over their members in order (row k + r, column q: 1/((k+r) ^
// q)); diagonal stripe b holds one slice of each row q, in row order.
bool twoway_joint(const recovery_segment& seg, const std::vector<uint32_t>& erased,
                  const std::vector<bool>& a_par_lost, const std::vector<bool>& b_par_lost) {
    const uint32_t S = seg.stripes, m = seg.parity / S, D = seg.data;
    auto k_a = [&](uint32_t j) { return D / S + (j < D % S ? 1u : 0u); };
    auto k_b = [&](uint32_t b) {
        uint32_t n = 0;
        for (uint32_t q = 0; q * S < D; ++q)
            if (q * S + (b + S - q % S) % S < D) ++n;
        return n;
    };
    std::vector<std::vector<uint8_t>> rows;
    std::map<uint32_t, std::vector<size_t>> by_a, by_b;
    for (size_t x = 0; x < erased.size(); ++x) {
        by_a[erased[x] % S].push_back(x);
        by_b[(erased[x] % S + erased[x] / S) % S].push_back(x);
    }
    for (const auto& [j, xs] : by_a)
        for (uint32_t r = 0; r + 1 < m; ++r) {
            if (a_par_lost[r * S + j]) continue;
            std::vector<uint8_t> row(erased.size(), 0);
            for (size_t x : xs) row[x] = gf_inv(uint8_t((k_a(j) + r) ^ (erased[x] / S)));
            rows.push_back(std::move(row));
        }
    for (const auto& [b, xs] : by_b) {
        if (b_par_lost[b]) continue;
        const uint32_t kb = k_b(b);
        std::vector<uint8_t> row(erased.size(), 0);
        for (size_t x : xs) row[x] = gf_inv(uint8_t(kb ^ (erased[x] / S)));
        rows.push_back(std::move(row));
    }
    size_t rank = 0;
    for (size_t c = 0; c < erased.size() && rank < rows.size(); ++c) {
        size_t piv = rank;
        while (piv < rows.size() && rows[piv][c] == 0) ++piv;
        if (piv == rows.size()) return false;
        std::swap(rows[rank], rows[piv]);
        const uint8_t inv = gf_inv(rows[rank][c]);
        for (auto& v : rows[rank]) v = gf_mul(v, inv);
        for (size_t r = 0; r < rows.size(); ++r) {
            if (r == rank || rows[r][c] == 0) continue;
            const uint8_t f = rows[r][c];
            for (size_t z = c; z < erased.size(); ++z) rows[r][z] ^= gf_mul(f, rows[rank][z]);
        }
        ++rank;
    }
    return rank == erased.size();
}

verdict judge(const model& m, const std::vector<hit>& hits) {
    verdict v{true, true, true, true};
    int headers = 0;
    size_t i = 0;
    while (i < hits.size()) {
        const uint64_t e = hits[i].seg;
        size_t j = i;
        while (j < hits.size() && hits[j].seg == e) ++j;
        const recovery_segment& seg = m.segs[e];
        const uint32_t S = seg.stripes, mm = seg.parity / seg.stripes;
        std::vector<uint32_t> t1, t2;  // table units lost in each copy
        uint64_t total = 0;
        bool any_data = false;
        std::vector<uint32_t> lost(S, 0), lost_data(S, 0);  // record stripes
        std::vector<std::pair<uint32_t, uint32_t>> data2;  // (A stripe, B stripe) of lost data
        std::vector<uint32_t> a_lost(S, 0), b_lost(S, 0);
        std::vector<uint32_t> erased;
        std::vector<bool> a_par_lost(seg.parity, false), b_par_lost(S, false);
        for (size_t x = i; x < j; ++x) {
            const hit& h = hits[x];
            if (h.what == HEADER) {
                ++headers;
                continue;
            }
            if (h.what == TABLE1) t1.push_back(h.idx);
            if (h.what == TABLE2) t2.push_back(h.idx);
            if (h.what == DATA) {
                any_data = true;
                ++total;
                ++lost[h.idx % S];
                ++lost_data[h.idx % S];
                const uint32_t a = h.idx % S, b = (h.idx % S + h.idx / S) % S;
                data2.emplace_back(a, b);
                erased.push_back(h.idx);
                ++a_lost[a];
                ++b_lost[b];
            }
            if (h.what == PARITY) {
                ++total;
                ++lost[h.idx % S];
                // 2way: the first S * (m - 1) parity slices belong to the A
                // stripes, the last S to the B stripes.
                if (h.idx < S * (mm - 1)) {
                    ++a_lost[h.idx % S];
                    a_par_lost[h.idx] = true;
                } else {
                    ++b_lost[(h.idx - S * (mm - 1)) % S];
                    b_par_lost[(h.idx - S * (mm - 1)) % S] = true;
                }
            }
        }
        bool both = false;  // hits are sorted, so t1 and t2 are
        for (uint32_t u : t1) both = both || std::binary_search(t2.begin(), t2.end(), u);
        if (both) v.record = v.ideal = v.twoway = v.joint = false;
        for (uint32_t st = 0; st < S; ++st)
            if (lost_data[st] && lost[st] > mm) v.record = false;
        if (v.record && m.lay.version >= RECOVERY_VERSION_WIDE) {
            std::map<uint32_t, std::vector<uint32_t>> by_stripe;
            std::vector<bool> par_lost(seg.parity, false);
            for (size_t x = i; x < j; ++x) {
                if (hits[x].what == DATA) by_stripe[hits[x].idx % S].push_back(hits[x].idx / S);
                if (hits[x].what == PARITY) par_lost[hits[x].idx] = true;
            }
            for (const auto& [st, qs] : by_stripe)
                if (v.record && !wide_solvable(seg, st, qs, par_lost)) v.record = false;
        }
        if (total > seg.parity && any_data) v.ideal = false;
        // Peeling over the two interleavings.
        if (any_data && mm >= 2) {
            std::vector<bool> done(data2.size(), false);
            size_t left = data2.size();
            for (bool progress = true; progress && left;) {
                progress = false;
                for (size_t d = 0; d < data2.size(); ++d) {
                    if (done[d]) continue;
                    const auto [a, b] = data2[d];
                    if (a_lost[a] <= mm - 1 || b_lost[b] <= 1) {
                        done[d] = true;
                        --left;
                        --a_lost[a];
                        --b_lost[b];
                        progress = true;
                    }
                }
            }
            if (left) {
                v.twoway = false;
                if (v.joint && !twoway_joint(seg, erased, a_par_lost, b_par_lost)) v.joint = false;
            }
        } else if (any_data) {
            v.twoway = v.joint = v.record;
        }
        i = j;
    }
    if (headers >= 2) v.record = v.ideal = v.twoway = v.joint = false;
    return v;
}

struct par2_model {
    uint64_t block = 0, recovery = 0;
};

uint64_t parse_size(const std::string& t) {
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    switch (*end) {
        case 'K': v *= 1024; break;
        case 'M': v *= 1024 * 1024; break;
        case 'G': v *= 1024.0 * 1024 * 1024; break;
        default: break;
    }
    return uint64_t(v);
}

// One core's encoding speed for a code shape: ec_encode_data over stripes
// of k data shards of `shard` bytes with m parity each, in data bytes per
// second.  The multiply-adds per data byte are m; a GF(2^16) code built as
// 2 x 2 blocks of GF(2^8) costs as much as 2R here.
double encode_speed(int k, int m, uint32_t shard) {
    std::vector<uint8_t> a(size_t(k + m) * k), tbls(size_t(32) * k * m);
    gf_gen_cauchy1_matrix(a.data(), k + m, k);
    ec_init_tables(k, m, a.data() + size_t(k) * k, tbls.data());
    const uint64_t stripes = std::max<uint64_t>(1, (256ull << 20) / (uint64_t(k) * shard));
    std::vector<uint8_t> data(stripes * k * shard, 0x5A), parity(size_t(m) * shard);
    std::vector<uint8_t*> in(k), out(m);
    for (int r = 0; r < m; ++r) out[r] = parity.data() + size_t(r) * shard;
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t st = 0; st < stripes; ++st) {
            for (int x = 0; x < k; ++x) in[x] = data.data() + (st * k + x) * shard;
            ec_encode_data(int(shard), k, m, tbls.data(), in.data(), out.data());
        }
        const double sec =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, double(data.size()) / sec);
    }
    return best;
}

// The streamed build of one construction over 256 MiB on one core, as
// recovery_build does it: each 4 KiB slice is added into the parity of its
// stripe (m rows), or for 2way into its A stripe (m - 1 rows) and its
// diagonal B stripe (one row) while it is in cache.  Data bytes per second.
double streamed_speed(bool twoway) {
    constexpr uint32_t s = 4096, D = 16384 - 4, S = 66, m = 3;
    const uint64_t segs = 4;
    std::vector<uint8_t> data(segs * D * s);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 2654435761u >> 13);
    std::vector<uint8_t> parity(size_t(S) * m * s);
    auto tables = [](int k, int mm) {
        std::vector<uint8_t> a(size_t(k + mm) * k), t(size_t(32) * k * mm);
        gf_gen_cauchy1_matrix(a.data(), k + mm, k);
        ec_init_tables(k, mm, a.data() + size_t(k) * k, t.data());
        return t;
    };
    const int k = int((D + S - 1) / S);  // every stripe as long as the longest
    std::vector<uint8_t> t_rec = tables(k, int(m)), t_a = tables(k, int(m - 1)), t_b = tables(k, 1);
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t e = 0; e < segs; ++e) {
            std::fill(parity.begin(), parity.end(), 0);
            for (uint32_t i = 0; i < D; ++i) {
                uint8_t* slice = data.data() + (e * D + i) * s;
                const uint32_t j = i % S, q = i / S;
                uint8_t* out[3];
                if (!twoway) {
                    for (uint32_t r = 0; r < m; ++r) out[r] = parity.data() + size_t(j + r * S) * s;
                    ec_encode_data_update(int(s), k, int(m), int(q), t_rec.data(), slice, out);
                } else {
                    for (uint32_t r = 0; r + 1 < m; ++r)
                        out[r] = parity.data() + size_t(j + r * S) * s;
                    ec_encode_data_update(int(s), k, int(m - 1), int(q), t_a.data(), slice, out);
                    uint8_t* ob = parity.data() + size_t((m - 1) * S + (j + q) % S) * s;
                    ec_encode_data_update(int(s), k, 1, int(q), t_b.data(), slice, &ob);
                }
            }
        }
        const double sec =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, double(data.size()) / sec);
    }
    return best;
}

void speed_table() {
    std::printf("ec_encode_data on one core, 4 KiB shards, data GB/s (best of 3 over 256 MiB)\n");
    struct row {
        const char* what;
        int k, m;
    };
    const row rows[] = {
        {"record, k 252 m 3", 252, 3},
        {"2way A layer, k 252 m 2", 252, 2},
        {"2way B layer, k 252 m 1", 252, 1},
        {"GF(2^16) stand-in, 2R = 30 (64 KiB slices)", 252, 30},
        {"GF(2^16) stand-in, 2R = 60", 252, 60},
    };
    for (const row& r : rows)
        std::printf("  %-44s %6.2f\n", r.what, encode_speed(r.k, r.m, 4096) / 1e9);
    std::printf("streamed build, slice by slice (ec_encode_data_update), data GB/s\n");
    std::printf("  %-44s %6.2f\n", "record, m 3", streamed_speed(false) / 1e9);
    std::printf("  %-44s %6.2f\n", "2way, m - 1 = 2 and 1", streamed_speed(true) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t trials = 20000;
    unsigned pct = 1;
    uint64_t seed = 1;
    uint8_t version = RECOVERY_VERSION;
    bool bursts_only = false;
    std::vector<uint64_t> sizes = {10000000, 25000000, 100000000, 1ull << 30, 4ull << 30};
    for (int a = 1; a < argc; a += 2) {
        const std::string k = argv[a], val = a + 1 < argc ? argv[a + 1] : "";
        if (k == "--speed") {
            speed_table();
            return 0;
        }
        if (k == "--bursts-only") {
            bursts_only = true;
            --a;
            continue;
        }
        if (k == "--version") version = uint8_t(std::strtoul(val.c_str(), nullptr, 10));
        else if (k == "--trials") trials = std::strtoull(val.c_str(), nullptr, 10);
        else if (k == "--pct") pct = unsigned(std::strtoul(val.c_str(), nullptr, 10));
        else if (k == "--seed") seed = std::strtoull(val.c_str(), nullptr, 10);
        else if (k == "--sizes") {
            sizes.clear();
            size_t from = 0;
            while (from <= val.size()) {
                const size_t comma = val.find(',', from);
                sizes.push_back(parse_size(val.substr(from, comma - from)));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        }
    }
    std::printf("recovery coverage, --recovery=%u, section version %u, %" PRIu64
                " trials a cell, seed %" PRIu64 "\n",
                pct, unsigned(version), trials, seed);
    std::printf("cells: share of trials recovered (record / ideal / 2way / par2 / 2way-joint)\n");
    const std::vector<uint64_t> bursts = {512, 64 << 10, 1 << 20, 16 << 20};
    for (uint64_t len : sizes) {
        const model m = make_model(len, pct, version);
        const recovery_segment& s0 = m.segs[0];
        par2_model p2;
        p2.block = ((len + 1999) / 2000 + 3) / 4 * 4;
        p2.recovery = (2000 * pct + 99) / 100;
        std::printf("\narchive %" PRIu64 " B: slice %u, %" PRIu64 " segments, first: %u data, "
                    "%u parity, %u stripes of m = %u; record %" PRIu64 " B (%.2f %%)\n",
                    len, m.lay.slice_size, m.lay.segments, s0.data, s0.parity, s0.stripes,
                    s0.parity / s0.stripes, m.lay.section_len,
                    100.0 * double(m.lay.section_len) / double(len));
        std::mt19937_64 rng(seed ^ len);
        const uint64_t sectors = (m.file_len + kSector - 1) / kSector;
        const uint64_t data_sectors = (len + kSector - 1) / kSector;
        auto run = [&](const char* label, auto damage) {
            uint64_t ok[5] = {0, 0, 0, 0, 0};
            std::vector<hit> hits;
            std::vector<uint64_t> p2blocks;
            for (uint64_t t = 0; t < trials; ++t) {
                hits.clear();
                p2blocks.clear();
                damage(hits, p2blocks);
                std::sort(hits.begin(), hits.end());
                hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
                const verdict v = judge(m, hits);

                ok[0] += v.record;
                ok[1] += v.ideal;
                ok[2] += v.twoway;
                ok[4] += v.joint;
                std::sort(p2blocks.begin(), p2blocks.end());
                const uint64_t nb =
                    uint64_t(std::unique(p2blocks.begin(), p2blocks.end()) - p2blocks.begin());
                ok[3] += nb <= p2.recovery;
            }
            std::printf("  %-14s", label);
            for (uint64_t o : ok) std::printf(" %8.4f", 100.0 * double(o) / double(trials));
            std::printf("\n");
        };
        // Scattered sectors: 1 to 20, and the share of all the file's sectors.
        std::vector<uint64_t> counts;
        for (unsigned k = 1; k <= (bursts_only ? 0u : 20u); ++k) counts.push_back(k);
        const uint64_t at_share = (sectors * pct + 50) / 100;
        if (!bursts_only && at_share > 20) counts.push_back(at_share);
        for (const uint64_t k : counts) {
            char label[32];
            std::snprintf(label, sizeof label, "%" PRIu64 " sectors%s", k, k == at_share ? " =p" : "");
            run(label, [&](std::vector<hit>& hits, std::vector<uint64_t>& p2blocks) {
                std::vector<uint64_t> pick, pick2;
                while (pick.size() < k) {
                    const uint64_t x = rng() % sectors;
                    if (std::find(pick.begin(), pick.end(), x) == pick.end()) pick.push_back(x);
                }
                while (pick2.size() < k) {
                    const uint64_t x = rng() % data_sectors;
                    if (std::find(pick2.begin(), pick2.end(), x) == pick2.end()) pick2.push_back(x);
                }
                for (uint64_t x : pick) touch(m, x * kSector, (x + 1) * kSector, &hits);
                for (uint64_t x : pick2)
                    for (uint64_t b = x * kSector / p2.block; b * p2.block < (x + 1) * kSector; ++b)
                        p2blocks.push_back(b);
            });
        }
        // Bursts of fixed lengths, and of shares of the record's promise:
        // a burst of R slices of a full segment (R its parity count).
        std::vector<std::pair<uint64_t, std::string>> lens;
        for (uint64_t bl : bursts)
            lens.emplace_back(bl, bl < 1024 ? std::to_string(bl) + "B"
                                            : std::to_string(bl >> 10) + "K");
        // The share of the whole file, what par2's share covers.
        lens.emplace_back(len * pct / 100, std::to_string(pct) + "% of file");
        for (const auto& [num, den] : {std::pair{1, 2}, {3, 4}, {7, 8}})
            lens.emplace_back(uint64_t(s0.parity) * m.lay.slice_size * num / den,
                              std::to_string(num) + "/" + std::to_string(den) + " R");
        // The longest run never more than R slices long wherever it starts.
        lens.emplace_back(uint64_t(s0.parity - 1) * m.lay.slice_size + 1, "R-1 slices+1");
        for (const auto& [bl, name] : lens) {
            if (bl >= m.file_len || bl >= len) continue;
            char label[32];
            std::snprintf(label, sizeof label, "burst %s", name.c_str());
            // Captured by name: clang before 16 cannot capture a structured binding.
            run(label, [&, bl = bl](std::vector<hit>& hits, std::vector<uint64_t>& p2blocks) {
                const uint64_t a = rng() % (m.file_len - bl);
                touch(m, a, a + bl, &hits);
                const uint64_t a2 = rng() % (len - std::min(len - 1, bl));
                for (uint64_t b = a2 / p2.block; b * p2.block < a2 + bl && b * p2.block < len; ++b)
                    p2blocks.push_back(b);
            });
        }
    }
    return 0;
}
