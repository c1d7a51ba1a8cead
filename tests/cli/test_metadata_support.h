// SPDX-License-Identifier: BSD-2-Clause
// Shared by the metadata tests: a real archive whose metadata section is
// replaced by records the test writes, for hostile and wrong maps.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_extract_support.h"
#include "core/entry_meta.h"
#include "core/trailer.h"

namespace xtest {

// The archive's trailer rebuilt with its index and meta as the metadata
// section (the recovery record, if any, is dropped with the old trailer).
inline void replace_meta(const std::string& archive, const archive_meta& meta) {
    std::string b = slurp(archive);
    const int fd = ::open(archive.c_str(), O_RDONLY);
    trailer_info info;
    std::string problem;
    ASSERT_EQ(trailer_locate(fd, b.size(), UINT64_MAX, &info, &problem), TRAILER_FOUND);
    const trailer_section_ref* ix = trailer_find_section(info, TRAILER_SECTION_INDEX);
    ASSERT_NE(ix, nullptr);
    std::vector<uint8_t> index;
    ASSERT_EQ(trailer_read_section(fd, *ix, &index), 0);
    ::close(fd);
    const std::vector<uint8_t> m = meta_section_encode(meta);
    ASSERT_FALSE(m.empty());
    const trailer_section_data sections[] = {{TRAILER_SECTION_INDEX, index}, {TRAILER_SECTION_META, m}};
    const std::vector<uint8_t> t = trailer_build(info.start, sections);
    b.resize(size_t(info.start));
    b.append(reinterpret_cast<const char*>(t.data()), t.size());
    spit(archive, b);
}

}  // namespace xtest
