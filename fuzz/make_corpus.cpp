// SPDX-License-Identifier: BSD-2-Clause
// Writes the seed corpora of the fuzz targets into <fuzz dir>/corpus/, using
// the project's own writers: small archives of both formats for the file
// targets, and valid entries and blocks laid out the way each entry-level
// target reads its input.  Run by hand after a format change:
//   build-fuzz/make_corpus fuzz
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "cli/create.h"
#include "core/ulvar_lib.h"
#include "repair/oxta_lib.h"
#include "repair/rs.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string root;

void put(const std::string& target, const std::string& name, const bytes& b) {
    const std::string dir = root + "/corpus/" + target;
    mkdir((root + "/corpus").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (!f) {
        std::perror(name.c_str());
        std::exit(1);
    }
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

bytes slurp(const std::string& p) {
    bytes b;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return b;
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return b;
}

void write_file(const std::string& p, const std::string& text) {
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

bytes text_bytes(size_t n, unsigned salt) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>("the quick brown fox "[(i + salt) % 20]);
    return b;
}

void le16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Current-format archives through the create mode itself.
void ulvar_archives(const std::string& work) {
    const std::string tree = work + "/tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/sub").c_str(), 0750);
    write_file(tree + "/a.txt", "hello, hello, hello, hello\n");
    write_file(tree + "/sub/b.bin", std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
    write_file(tree + "/empty", "");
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
        const bytes b = slurp(out);
        put("archive_reader", c.name, b);
        put("command", c.name, b);
    }
    const bytes empty = {'U', 'L', 'V', 'R', 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put("archive_reader", "empty.ulvar", empty);
    put("command", "empty.ulvar", empty);
}

void oxta_archives(const std::string& work) {
    struct {
        const char* name;
        int rs_levels[3];
        bch_request req;
        int level;
    } cases[] = {
        {"rs_all_levels.oxta", {1, 2, 4}, {0, bch_poly_by_id(1)}, 6},
        {"rs0_bch.oxta", {0, 0, 0}, {4, nullptr}, 0},
        {"rs3_no_bch.oxta", {3, 3, 3}, {0, nullptr}, 6},
    };
    for (const auto& c : cases) {
        const std::string p = work + "/" + c.name;
        FILE* f = std::fopen(p.c_str(), "wb");
        oxta_write_global_header(f, 4, 1);
        oxta_write_dir_entry(f, "d/", c.level, 0755, 1700000000);
        for (int i = 0; i < 3; i++) {
            const bytes data = text_bytes(40 + 90 * i, static_cast<unsigned>(i));
            const std::string name = "d/f" + std::to_string(i);
            if (oxta_write_file_entry(f, name.c_str(), data.data(), data.size(), c.level, &c.req,
                                      c.rs_levels[i], 0644, 1700000000 + i) != 0) {
                std::fprintf(stderr, "make_corpus: cannot write %s\n", c.name);
                std::exit(1);
            }
        }
        std::fputc(0, f);
        std::fputc(0, f);
        std::fclose(f);
        const bytes b = slurp(p);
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
        const unsigned poly_index = static_cast<unsigned>(i * 3);  // ids 1, 4, 7, 10
        const bch_poly* poly = bch_poly_by_id(1 + poly_index);
        const int rs_level = i;  // 0..3
        const bch_request req{0, i == 2 ? nullptr : poly};
        const bytes raw = text_bytes(30 + 50 * i, static_cast<unsigned>(i));
        uint8_t* stored = nullptr;
        uint64_t stored_len = 0, blob_len = 0;
        uint16_t poly_id = 0, crc = 0;
        int ecc = 0, used = 0;
        uint8_t sha[32];
        if (oxta_entry_encode(raw.data(), raw.size(), level, &req, rs_level, &stored, &stored_len,
                              &blob_len, &poly_id, &ecc, &used, sha, &crc) != 0)
            std::exit(1);
        // fuzz_deep_repair: sel (bch, small-id byte, rs_level, max_level 3),
        // level, id byte, crc16, sha, raw limit, no hostile length, stored
        bytes dr{static_cast<uint8_t>((ecc ? 1 : 0) | (rs_level << 2) | (3 << 5)),
                 static_cast<uint8_t>(used), static_cast<uint8_t>(ecc ? poly_id - 1 : 0)};
        le16(dr, crc);
        dr.insert(dr.end(), sha, sha + 32);
        le16(dr, 0xFFFF);
        dr.push_back(0);
        dr.insert(dr.end(), stored, stored + stored_len);
        put("deep_repair", "entry" + std::to_string(i), dr);
        bytes damaged = dr;
        damaged[damaged.size() - 3] ^= 0x10;
        put("deep_repair", "entry" + std::to_string(i) + "_damaged", damaged);
        std::free(stored);

        // fuzz_entry_decode has no Reed-Solomon layer
        uint8_t* inner = nullptr;
        uint64_t inner_len = 0;
        if (entry_encode(raw.data(), raw.size(), level, &req, &inner, &inner_len, &blob_len,
                         &poly_id, &ecc, &used, sha, &crc) != 0)
            std::exit(1);
        bytes ed{static_cast<uint8_t>(ecc ? 1 : 0), static_cast<uint8_t>(used),
                 static_cast<uint8_t>(ecc ? poly_id - 1 : 0)};
        le16(ed, crc);
        ed.insert(ed.end(), sha, sha + 32);
        le16(ed, 0);
        ed.insert(ed.end(), inner, inner + inner_len);
        put("entry_decode", "entry" + std::to_string(i), ed);
        std::free(inner);
    }
}

void rs_inputs() {
    for (int n : {8, 16, 32}) {
        const bytes data = text_bytes(static_cast<size_t>(300 + n), static_cast<unsigned>(n));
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
        const bytes data = text_bytes(64, id);
        in.insert(in.end(), data.begin(), data.end());
        put("bch", "poly" + std::to_string(id), in);
    }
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
    const std::string cmd = "rm -rf '" + work + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
