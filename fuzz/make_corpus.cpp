// SPDX-License-Identifier: BSD-2-Clause
// Writes the seed corpora of the fuzz targets into <fuzz dir>/corpus/: small
// current-format archives through the create mode itself, legacy archives
// and entries through the tests' fixture library, and valid entries and
// blocks laid out the way each entry-level target reads its input.  Run by
// hand after a format change:
//   build-fuzz/make_corpus fuzz
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "cli/create.h"
#include "core/entry_codec.h"
#include "repair/rs.h"
#include "tests/fixtures/index_craft.h"
#include "tests/fixtures/legacy_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string root;

void put(const std::string& target, const std::string& name, const bytes& b) {
    const std::string dir = root + "/corpus/" + target;
    mkdir((root + "/corpus").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    if (!fixture::save(dir + "/" + name, fixture::as_string(b))) {
        std::perror(name.c_str());
        std::exit(1);
    }
}

bytes text_bytes(size_t n) { return fixture::to_bytes(fixture::text(n)); }

void le16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Current-format archives through the create mode itself.
void ulvar_archives(const std::string& work) {
    const std::string tree = work + "/tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/sub").c_str(), 0750);
    fixture::save(tree + "/a.txt", "hello, hello, hello, hello\n");
    fixture::save(tree + "/sub/b.bin", std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
    fixture::save(tree + "/empty", "");
    struct {
        const char* name;
        const char* input;
        int level;
        bch_request req;
    } cases[] = {
        {"tree_t1_small_code.ulvar", "tree", 6, {0, bch_poly_by_id(1)}},
        {"tree_no_ecc.ulvar", "tree", 0, {0, nullptr}},
        {"file_t4.ulvar", "tree/a.txt", 6, {4, nullptr}},
        {"file_t2_stored.ulvar", "tree/sub/b.bin", 0, {2, nullptr}},
    };
    if (chdir(work.c_str()) != 0) std::exit(1);
    for (const auto& c : cases) {
        const std::string out = work + "/" + c.name;
        const char* inputs[] = {c.input};
        if (cmd_create(inputs, 1, out.c_str(), c.level, &c.req, OVERWRITE_FORCE) != 0) {
            std::fprintf(stderr, "make_corpus: cannot create %s\n", c.name);
            std::exit(1);
        }
        const bytes b = fixture::to_bytes(fixture::load(out));
        put("archive_reader", c.name, b);
        put("command", c.name, b);
    }
    const bytes empty = {'U', 'L', 'V', 'R', 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put("archive_reader", "empty.ulvar", empty);
    put("command", "empty.ulvar", empty);
}

// Legacy archives through the fixture library: a directory and three
// files, each with its own Reed-Solomon level.
void oxta_archives(const std::string& work) {
    struct {
        const char* name;
        int rs_levels[3];
        int poly_id;
        int level;
    } cases[] = {
        {"rs_all_levels.oxta", {1, 2, 4}, 1, 6},
        {"rs0_bch.oxta", {0, 0, 0}, 5, 0},
        {"rs3_no_bch.oxta", {3, 3, 3}, 0, 6},
    };
    for (const auto& c : cases) {
        std::vector<fixture::legacy_entry> entries{fixture::legacy_dir("d/", 0755, c.level)};
        for (int i = 0; i < 3; i++) {
            auto e = fixture::make_entry(text_bytes(40 + 90 * size_t(i)), c.poly_id, c.level);
            entries.push_back(fixture::make_legacy("d/f" + std::to_string(i), e, c.rs_levels[i]));
            entries.back().mtime += i;
        }
        const std::string p = work + "/" + c.name;
        if (!fixture::write_oxta(p, entries)) {
            std::fprintf(stderr, "make_corpus: cannot write %s\n", c.name);
            std::exit(1);
        }
        const bytes b = fixture::to_bytes(fixture::load(p));
        put("oxta", c.name, b);
        put("command", c.name, b);
    }
    const bytes empty = {'O', 'X', 'T', 'A', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put("oxta", "empty.oxta", empty);
    put("command", "empty.oxta", empty);
}

// Inputs of fuzz_entry_decode and fuzz_deep_repair: header fields, then the
// stored bytes of a real entry.
void entry_inputs() {
    for (int i = 0; i < 4; i++) {
        const int level = i % 2 ? 6 : 0;
        const int poly_id = i == 2 ? 0 : 1 + i * 3;  // ids 1, 4, 10; none for entry 2
        const int rs_level = i;                      // 0..3
        const fixture::entry_fixture e =
            fixture::make_entry(text_bytes(30 + 50 * size_t(i)), poly_id, level);
        const fixture::legacy_entry l = fixture::make_legacy("x", e, rs_level);
        const int ecc = e.poly ? 1 : 0;
        // fuzz_deep_repair: sel (bch, small-id byte, rs_level, max_level 3),
        // level, id byte, crc16, sha, raw limit, no hostile length, stored
        bytes dr{static_cast<uint8_t>(ecc | (rs_level << 2) | (3 << 5)),
                 static_cast<uint8_t>(level), static_cast<uint8_t>(ecc ? poly_id - 1 : 0)};
        le16(dr, e.crc16);
        dr.insert(dr.end(), e.sha256, e.sha256 + 32);
        le16(dr, 0xFFFF);
        dr.push_back(0);
        dr.insert(dr.end(), l.stored.begin(), l.stored.end());
        put("deep_repair", "entry" + std::to_string(i), dr);
        bytes damaged = dr;
        damaged[damaged.size() - 3] ^= 0x10;
        put("deep_repair", "entry" + std::to_string(i) + "_damaged", damaged);

        // fuzz_entry_decode has no Reed-Solomon layer
        bytes ed{static_cast<uint8_t>(ecc), static_cast<uint8_t>(level),
                 static_cast<uint8_t>(ecc ? poly_id - 1 : 0)};
        le16(ed, e.crc16);
        ed.insert(ed.end(), e.sha256, e.sha256 + 32);
        le16(ed, 0);
        ed.insert(ed.end(), e.stored.begin(), e.stored.end());
        put("entry_decode", "entry" + std::to_string(i), ed);
    }
}

void rs_inputs() {
    for (int n : {8, 16, 32}) {
        const bytes data = text_bytes(static_cast<size_t>(300 + n));
        bytes stored(rs_encoded_len(data.size(), n));
        rs_encode(data.data(), data.size(), n, stored.data());
        bytes in{static_cast<uint8_t>(n / 2), 0};
        le16(in, static_cast<uint16_t>(data.size()));
        in.insert(in.end(), stored.begin(), stored.end());
        put("rs_decode", "n" + std::to_string(n), in);
    }
}

void bch_inputs() {
    for (unsigned id : {1u, 5u, 9u, 14u}) {
        // poly index, block length, mode 3 (codeword, Chase-2 too), data, flips
        bytes in{static_cast<uint8_t>(id - 1), 12, 0, 3};
        const bytes data = fixture::to_bytes(fixture::noise(64, id));
        in.insert(in.end(), data.begin(), data.end());
        put("bch", "poly" + std::to_string(id), in);
    }
}

void le_n(bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Lying indexes (fuzz_index and fuzz_trailer): each crafted archive whole,
// and for fuzz_index its index section alone and, for the path bomb, its
// records in column form.
void index_inputs() {
    const auto cases = index_craft::cases();
    if (cases.empty()) {
        std::fprintf(stderr, "make_corpus: cannot craft the lying indexes\n");
        std::exit(1);
    }
    for (const auto& c : cases) {
        const bytes file = fixture::to_bytes(c.bytes);
        put("trailer", "lying_" + c.name + ".ulvar", file);
        bytes whole{2};
        whole.insert(whole.end(), file.begin(), file.end());
        put("index", c.name + ".file", whole);
        const int fd = index_craft::as_fd(c.bytes);
        trailer_info info;
        std::string problem;
        std::vector<uint8_t> section;
        if (fd < 0 || trailer_locate(fd, file.size(), UINT64_MAX, &info, &problem) != TRAILER_FOUND ||
            info.sections.empty() || trailer_read_section(fd, info.sections[0], &section) != 0) {
            std::fprintf(stderr, "make_corpus: cannot read back %s\n", c.name.c_str());
            std::exit(1);
        }
        close(fd);
        bytes sec{0};
        le_n(sec, file.size(), 8);
        sec.insert(sec.end(), section.begin(), section.end());
        put("index", c.name + ".section", sec);
    }
    // 64 paths of 64 KiB for a 4 MiB file: the last does not fit.
    bytes rec{1};
    le_n(rec, 4u << 20, 8);
    le_n(rec, 64, 4);
    const std::vector<uint8_t> r = index_craft::path_bomb_records(64, 64);
    rec.insert(rec.end(), r.begin(), r.end());
    put("index", "path_bomb.records", rec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <fuzz dir>\n");
        return 1;
    }
    char real[4096];
    if (!realpath(argv[1], real)) {
        std::perror(argv[1]);
        return 1;
    }
    root = real;
    char tmpl[] = "/tmp/ulvar-corpus-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string work = tmpl;
    ulvar_archives(work);
    oxta_archives(work);
    entry_inputs();
    rs_inputs();
    bch_inputs();
    index_inputs();
    const std::string cmd = "rm -rf '" + work + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
