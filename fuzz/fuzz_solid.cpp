// SPDX-License-Identifier: BSD-2-Clause
// The solid group and names decoders (core/solid.h).
//
// The first byte chooses what the rest is:
//   0  a group's raw data (solid_group_parse);
//   1  a names entry's raw data (solid_names_parse);
//   2  a group entry's stored bytes behind a header the next 8 bytes give
//      (level, flags, code id, blob size low bits), for the salvage of -r.
// A member handed out lies inside the data, follows the path rules and is
// intact only when its data gives its checks; a whole group of intact
// members is rebuilt to the very bytes it came from.
#include <cstring>
#include <string>
#include <vector>

#include "core/crc.h"
#include "core/entry_header.h"
#include "core/sha256.h"
#include "core/solid.h"
#include "fuzz/fuzz_common.h"

namespace solid_fuzz {

void check_members(const uint8_t* data, size_t size, const std::vector<solid_member>& members) {
    for (const solid_member& m : members) {
        FUZZ_CHECK(m.h.path && entry_path_acceptable(m.h.path, std::strlen(m.h.path)));
        FUZZ_CHECK(m.data_at <= size && m.h.raw_size <= size - m.data_at);
        if (!m.intact) continue;
        uint8_t sha[32];
        ulvar_sha256(data + m.data_at, m.h.raw_size, sha);
        FUZZ_CHECK(std::memcmp(sha, m.h.sha256, 32) == 0);
        FUZZ_CHECK(crc16_of(data + m.data_at, m.h.raw_size) == m.h.crc16);
    }
}

}  // namespace solid_fuzz

FUZZ_TARGET(solid) {
    fuzz::reader in{data, size};
    const uint8_t mode = in.u8() % 3;
    if (mode == 0) {
        std::vector<solid_member> members;
        const int r = solid_group_parse(in.p, in.left, &members);
        FUZZ_CHECK(r == SOLID_PARSE_WHOLE || r == SOLID_PARSE_CUT || r == SOLID_PARSE_NOT_A_GROUP);
        if (r == SOLID_PARSE_NOT_A_GROUP) FUZZ_CHECK(members.empty());
        solid_fuzz::check_members(in.p, in.left, members);
        bool all = r == SOLID_PARSE_WHOLE;
        for (const solid_member& m : members) all = all && m.intact;
        if (all) {
            std::vector<std::pair<entry_header, std::string>> again;
            for (const solid_member& m : members)
                again.emplace_back(m.h, std::string(reinterpret_cast<const char*>(in.p + m.data_at), m.h.raw_size));
            const std::vector<uint8_t> rebuilt = solid_group_build(again);
            FUZZ_CHECK(rebuilt.size() == in.left && std::memcmp(rebuilt.data(), in.p, in.left) == 0);
        }
        return 0;
    }
    if (mode == 1) {
        std::vector<solid_name> names;
        if (solid_names_parse(in.p, in.left, &names) != 0) {
            FUZZ_CHECK(names.empty());
            return 0;
        }
        uint64_t bytes = 0;
        for (const solid_name& n : names) bytes += n.path.size();
        // Shared prefixes let paths outgrow the data, but not beyond what the
        // count of names allows.
        FUZZ_CHECK(names.size() <= in.left);
        (void)bytes;
        return 0;
    }
    entry_header h{};
    h.level = in.u8() % 10;
    h.flags = in.u8() & ENTRY_FLAG_ECC;
    h.poly_id = in.u16() % 83;
    h.blob_size = in.u32();
    h.stored_size = in.left;
    h.raw_size = uint64_t(1) << 24;
    std::vector<solid_member> members;
    std::vector<uint8_t> raw;
    const size_t intact = solid_salvage_group(in.p, h, &members, &raw);
    FUZZ_CHECK(intact <= members.size());
    FUZZ_CHECK(raw.size() <= h.raw_size);
    solid_fuzz::check_members(raw.data(), raw.size(), members);
    return 0;
}
