// SPDX-License-Identifier: BSD-2-Clause
// Listings for scripts: the SHA-256 that -l --json prints, whether the
// archive is read through its index, without one or from a pipe, and the
// names in -r's lines, escaped as every other mode escapes them.

#include <string>
#include <vector>

#include "test_extract_support.h"

using namespace xtest;
using ulvar_test::run_shell;

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    char x[3];
    for (unsigned char b : bytes) {
        std::snprintf(x, sizeof x, "%02x", b);
        out += x;
    }
    return out;
}

// The "sha256" member of the JSON line whose path member is path (given as
// its JSON text), quotes included, or "(no line)".
std::string sha_field(const std::string& listing, const std::string& json_path) {
    const size_t line = listing.find("{\"path\":" + json_path + ",");
    if (line == std::string::npos) return "(no line)";
    const size_t at = listing.find("\"sha256\":", line);
    const size_t end = listing.find('}', at);
    return listing.substr(at + 9, end - at - 9);
}

}  // namespace

// Every file's digest is the SHA-256 of its data, however the archive is
// read: through its index (the default archive), without one, or from a
// pipe, where no index is used.
TEST(HabitsJson, Sha256IsTheDigestOfTheDataOnEveryPath) {
    scratch s;
    const std::string big(200000, 'b');
    spit(s / "d/a.txt", "alpha");
    spit(s / "d/sub/big.bin", big);
    spit(s / "d/empty", "");
    ASSERT_EQ(run_ulvar({"-c", "d", "indexed.ulvar"}, in_dir(s.path)).status, 0);
    ASSERT_EQ(run_ulvar({"-c", "--no-index", "d", "plain.ulvar"}, in_dir(s.path)).status, 0);
    struct {
        const char* what;
        std::string command;
    } cases[] = {
        {"index", "\"$U\" -l --json indexed.ulvar"},
        {"no index", "\"$U\" -l --json plain.ulvar"},
        {"pipe", "\"$U\" -l --json - < indexed.ulvar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = run_shell(c.command, s.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sha_field(r.out, "\"d/a.txt\""), "\"" + hex(sha_of("alpha")) + "\"");
        EXPECT_EQ(sha_field(r.out, "\"d/sub/big.bin\""), "\"" + hex(sha_of(big)) + "\"");
        EXPECT_EQ(sha_field(r.out, "\"d/empty\""), "\"" + hex(sha_of("")) + "\"");
    }
}

// A header whose stored SHA-256 is damaged is rebuilt from the index, which
// keeps no digest: the listing says null for that entry rather than a
// made-up value, names the damage and ends with status 3; the other entries
// keep their digests.
TEST(HabitsJson, Sha256IsNullWhereTheArchiveNoLongerKnowsIt) {
    scratch s;
    spit(s / "d/a.txt", "alpha");
    spit(s / "d/b.txt", "bravo");
    ASSERT_EQ(run_ulvar({"-c", "d", "x.ulvar"}, in_dir(s.path)).status, 0);
    std::string bytes = slurp(s / "x.ulvar");
    const size_t at = bytes.find(sha_of("bravo"));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] = static_cast<char>(bytes[at + 5] ^ 0x10);
    spit(s / "x.ulvar", bytes);
    run_result r = run_ulvar({"-l", "--json", "x.ulvar"}, in_dir(s.path));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("(d/b.txt)"), std::string::npos) << r.err;
    EXPECT_EQ(sha_field(r.out, "\"d/b.txt\""), "null") << r.out;
    EXPECT_EQ(sha_field(r.out, "\"d/a.txt\""), "\"" + hex(sha_of("alpha")) + "\"");
}

// -r prints one line per entry whatever its name holds: a newline or a tab
// in a name is escaped in RECOVERED and FAILED lines alike.
TEST(HabitsRepairLines, NamesAreEscapedInEveryLine) {
    scratch s;
    fixture::raw_entry broken = plain_file("d/t\tx", "tango");
    broken.stored[0] = static_cast<char>(broken.stored[0] ^ 0x40);
    spit(s / "r.ulvar", archive_bytes({dir_entry("d/"), plain_file("d/a\nb", "alpha"), broken}));
    run_result r = run_ulvar({"-r", "r.ulvar", "out"}, in_dir(s.path));
    EXPECT_EQ(r.status, 3) << r.err;
    std::vector<std::string> lines;
    for (size_t p = 0, n; (n = r.out.find('\n', p)) != std::string::npos; p = n + 1)
        lines.push_back(r.out.substr(p, n - p));
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("d/a\\nb: RECOVERED at L0 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("d/t\\tx: FAILED (stage ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("deep repair: 1 recovered ", 0), 0u) << lines[2];
    // The file itself keeps its real name.
    EXPECT_EQ(slurp(s / "out/d/a\nb"), "alpha");
}
