// SPDX-License-Identifier: BSD-2-Clause
// Create mode: gathering order, the entries written, every output line and
// status, and the guarantees of writing through a temporary file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <optional>

#include "cli/create.h"
#include "core/entry_index.h"
#include "core/sha256.h"
#include "core/workers.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/entry_codec.h"
#include "core/entry_header.h"
#include "core/format.h"
#include "bch/bch.h"
#include "test_create_support.h"

using namespace create_test;

namespace {

// The digest as 32 raw bytes, not hex text, for comparison with the sha256 field of an entry that
// has no data. None of the bytes is zero, so building the string from a plain literal does not cut
// it short.
const std::string kEmptySha =
    "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24\x27\xae\x41\xe4\x64\x9b\x93"
    "\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55";

// The text is copied into a std::string while the local buffer is still alive, so callers may keep
// the result.
std::string hs(uint64_t n) {
    char b[32];
    return human_size(n, b);
}

// Builds the line expected for a file from the fields parsed out of the archive, so a test ties
// the printed sizes to the bytes really written. The percentage is stored size over raw size, and
// the stored size includes parity, so it can pass 100. Seven bytes stored plainly give "7 B -> 7 B
// (100.0%)". An empty file would divide by zero and is given 0.0 instead. Directories print
// another line and must not be passed here.
std::string progress_line(const raw_entry& e) {
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.1f",
                  e.raw_size ? static_cast<double>(e.stored_size) * 100.0 / e.raw_size : 0.0);
    return "  " + e.path + "  " + hs(e.raw_size) + " -> " + hs(e.stored_size) + " (" + pct + "%)\n";
}

// Returns the stored paths in the order collect_inputs left them in. The result code is checked
// only after the list is freed, so a failing call is reported without leaking the list.
std::vector<std::string> gathered(const std::vector<std::string>& inputs, size_t* skipped,
                                  const char* exclude = nullptr) {
    // These pointers borrow from the strings in inputs, which must stay unchanged until
    // collect_inputs returns.
    std::vector<const char*> argv;
    for (auto& s : inputs) argv.push_back(s.c_str());
    entry_list list{};
    int rc = collect_inputs(argv.data(), static_cast<int>(argv.size()), exclude, "the output file",
                            &list, skipped);
    // The paths are copied out first, because the list's own strings are not to be used after
    // entry_list_free.
    std::vector<std::string> v;
    for (size_t i = 0; i < list.count; i++) v.push_back(list.items[i].stored_path);
    entry_list_free(&list);
    EXPECT_EQ(rc, 0);
    // Freeing must also reset the list to empty, so that its count does not go on describing
    // entries that are gone.
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
    return v;
}

}  // namespace

// The unit is chosen before rounding: 1048575 is still below 1 MiB, so it is divided by 1024 once
// and 1023.999 prints as 1024.0 KiB. TiB is the largest unit, so 2^50 prints as 1024.0 TiB, and
// UINT64_MAX, just under 2^64, comes to 2^24 = 16777216.0 TiB.
TEST(HumanSize, UnitsAndRounding) {
    struct {
        uint64_t n;
        const char* want;
    } cases[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},    {1048575, "1024.0 KiB"},   {1048576, "1.0 MiB"},
        {1ull << 40, "1.0 TiB"}, {1ull << 50, "1024.0 TiB"},
        {UINT64_MAX, "16777216.0 TiB"},
    };
    for (auto& c : cases) EXPECT_EQ(hs(c.n), c.want) << c.n;
}

// The order of entries in an archive rests on this comparison. The first two cases follow from the
// byte values: '-' is 0x2d, '.' is 0x2e and '/' is 0x2f, so a directory's trailing slash puts it
// after a.txt.
TEST(CmpEntry, BytewiseUnsignedWithPrefixFirst) {
    auto cmp = [](const char* a, const char* b) {
        // The path fields are not const, hence the casts. They point at string literals, so
        // cmp_entry may only read them.
        input_entry x{nullptr, const_cast<char*>(a), 0, 0, 0, 0};
        input_entry y{nullptr, const_cast<char*>(b), 0, 0, 0, 0};
        return cmp_entry(&x, &y);
    };
    EXPECT_LT(cmp("a-b.txt", "a.txt"), 0);
    EXPECT_LT(cmp("a.txt", "a/"), 0);
    EXPECT_LT(cmp("a/", "a/x"), 0);      // a prefix sorts first
    EXPECT_LT(cmp("z", "\xc3\xa9"), 0);  // bytes above 0x7f are large, not negative
    // Upper case sorts before lower case by byte value (0x42 before 0x61). Folding case or using
    // the locale's order would break this.
    EXPECT_LT(cmp("B", "a"), 0);
    EXPECT_EQ(cmp("same", "same"), 0);
    EXPECT_GT(cmp("a/x", "a/"), 0);
}

// The expected list is in byte order over the whole stored path: B comes before the lower-case
// names, a/ follows a.txt and comes directly before its own content, and the name starting with
// byte 0xc3 comes last.
TEST(CollectInputs, SortsTreeByStoredPathAndSkipsLinksAndSpecials) {
    scratch_dir d;
    spit(d / "top/a.txt", "1");
    spit(d / "top/a-b.txt", "2");
    spit(d / "top/a/x", "3");
    spit(d / "top/\xc3\xa9", "4");
    spit(d / "top/B", "5");
    fs::create_directories(d / "top/empty");
    fs::create_symlink("a.txt", d / "top/link");
    ASSERT_EQ(mkfifo((d / "top/fifo").c_str(), 0600), 0);

    testing::internal::CaptureStderr();
    // Starts at a value the call could not leave by chance: the zero expected below shows that
    // collect_inputs sets the counter itself. It also shows that links and special files inside a
    // tree are reported but not counted as skipped.
    size_t skipped = 99;
    auto v = gathered({(d / "top").string()}, &skipped);
    std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> want = {"top/",        "top/B",      "top/a-b.txt", "top/a.txt",
                                     "top/a/",      "top/a/x",    "top/empty/",  "top/\xc3\xa9"};
    EXPECT_EQ(v, want);
    EXPECT_EQ(skipped, 0u);
    std::string p = (d / "top").string();
    EXPECT_NE(err.find("ulvar: skipping symlink " + p + "/link (not stored)\n"), std::string::npos);
    EXPECT_NE(err.find("ulvar: skipping special file " + p + "/fifo\n"), std::string::npos);
}

// A link named as an input is treated differently from one met inside a tree: its target is
// stored, as real.txt rather than alias, where the tree walk only reports the link and passes on.
TEST(CollectInputs, TopLevelLinkIsFollowedAndStoredUnderTargetName) {
    scratch_dir d;
    spit(d / "real.txt", "data");
    fs::create_symlink(d / "real.txt", d / "alias");
    size_t skipped = 0;
    EXPECT_EQ(gathered({(d / "alias").string()}, &skipped), std::vector<std::string>{"real.txt"});
}

// Unlike a link or a FIFO in the tree, the excluded file raises the skipped counter. The directory
// that holds it and its other files are still gathered.
TEST(CollectInputs, ExcludedFileIsReportedAndCounted) {
    scratch_dir d;
    spit(d / "t/a", "a");
    spit(d / "t/b", "b");
    testing::internal::CaptureStderr();
    size_t skipped = 0;
    auto v = gathered({(d / "t").string()}, &skipped, (d / "t/a").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, (std::vector<std::string>{"t/", "t/b"}));
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(err, "ulvar: skipping " + (d / "t/a").string() + " (it is the output file)\n");
}

// An input the user named must be usable, so both cases end the gathering with -1 and one message.
// The same FIFO inside a tree would only be passed over.
TEST(CollectInputs, BadTopLevelInputs) {
    scratch_dir d;
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    struct {
        std::string input, want;
    } cases[] = {
        {(d / "missing").string(),
         "ulvar: cannot stat " + (d / "missing").string() + ": No such file or directory\n"},
        {(d / "fifo").string(), "ulvar: " + (d / "fifo").string() + " is not a regular file or directory\n"},
    };
    for (auto& c : cases) {
        const char* in = c.input.c_str();
        entry_list list{};
        size_t skipped = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(collect_inputs(&in, 1, nullptr, "the output file", &list, &skipped), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
        // The list is released after a failure too; the caller keeps that duty whatever
        // collect_inputs returns.
        entry_list_free(&list);
    }
}

// Both results are heap memory that the caller frees, even when the path was absolute already. The
// relative path names nothing that exists, so it has to be made from the current directory's name
// without looking the file up.
TEST(AbsPath, RelativeGetsCwdAbsoluteIsKept) {
    char* a = abs_path("/x/y");
    EXPECT_STREQ(a, "/x/y");
    std::free(a);
    char* r = abs_path("rel/f");
    EXPECT_EQ(std::string(r), fs::current_path().string() + "/rel/f");
    std::free(r);
}

// Follows one tree through the whole program: a directory, a file that does not compress and one
// that does. The entries are parsed from the finished archive, and the expected output is then
// built from those parsed sizes.
TEST(Create, DirectoryTreeEntriesLinesAndSummary) {
    scratch_dir d;
    std::string jpg = noise(3000, 1);
    std::string txt(5000, 'b');
    spit(d / "photos/a.jpg", jpg);
    spit(d / "photos/sub/b.txt", txt);
    // The set-user-ID and sticky bits are set on purpose: the checks below expect all twelve mode
    // bits in the archive, not just the nine permission bits.
    chmod((d / "photos/a.jpg").c_str(), 04751);
    chmod((d / "photos/sub").c_str(), 01777);

    // The trailing slash must not end up in the default output name, which is expected to be
    // photos.ulvar.
    auto r = run_ulvar(d.path, {"-c", "photos/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto a = parse_archive(slurp(d / "photos.ulvar"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.version, 5);
    EXPECT_EQ(a.count, 4u);
    ASSERT_EQ(paths_of(a),
              (std::vector<std::string>{"photos/", "photos/a.jpg", "photos/sub/", "photos/sub/b.txt"}));

    const raw_entry& dir = a.entries[0];
    EXPECT_EQ(dir.flags, 0x02);
    EXPECT_EQ(dir.level, 6);
    EXPECT_EQ(dir.poly_id, 0);
    // 0xFFFF is the checksum recorded when there is no data; the entry of an empty file carries it
    // as well.
    EXPECT_EQ(dir.crc16, 0xFFFF);
    EXPECT_EQ(dir.sha256, kEmptySha);
    // The three sizes are unsigned, so one comparison of their sum with zero covers them all.
    EXPECT_EQ(dir.raw_size + dir.stored_size + dir.blob_size, 0u);
    EXPECT_EQ(a.entries[2].mode, 01777u);

    const raw_entry& f = a.entries[1];  // incompressible: stored at level 0, with ECC
    EXPECT_EQ(f.mode, 04751u);
    EXPECT_EQ(f.level, 0);
    EXPECT_EQ(f.flags, 0x04);
    EXPECT_EQ(f.raw_size, jpg.size());
    EXPECT_EQ(f.blob_size, jpg.size());
    // The code used for an entry is found from the id in its header. With no -e given, it corrects
    // 8 bits per block, and the stored size must be exactly the encoded length of the blob under
    // that code.
    const bch_poly* poly = bch_poly_by_id(f.poly_id);
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->t, 8);
    EXPECT_EQ(f.stored_size, bch_encoded_len(f.blob_size, poly));
    EXPECT_EQ(f.sha256, sha_of(jpg));
    EXPECT_EQ(f.crc16, crc16_of(reinterpret_cast<const uint8_t*>(jpg.data()), jpg.size()));

    const raw_entry& t = a.entries[3];  // compressible: an lzip blob
    EXPECT_EQ(t.level, 6);
    EXPECT_LT(t.blob_size, txt.size());
    EXPECT_EQ(t.stored.substr(0, 4), "LZIP");  // no parity before the first block's data
    EXPECT_EQ(t.sha256, sha_of(txt));

    // The summary counts raw bytes in and stored bytes out, parity included. The two directories
    // add nothing to either sum.
    uint64_t in = jpg.size() + txt.size(), out = f.stored_size + t.stored_size;
    EXPECT_EQ(r.out, "  photos/ (dir)\n" + progress_line(f) + "  photos/sub/ (dir)\n" +
                         progress_line(t) + "ulvar: wrote photos.ulvar (4 entries, " + hs(in) +
                         " -> " + hs(out) + ")\n");
}

TEST(Create, EmptyFileEmptyDirAndOutputName) {
    scratch_dir d;
    spit(d / "empty", "");
    fs::create_directories(d / "hollow");

    // The system looks up "out" before it applies "..", so the path fails although e.ulvar itself
    // would land in an existing directory. The error must name the path as the user typed it.
    auto r = run_ulvar(d.path, {"-c", "empty", "out/../e.ulvar"});
    // The output directory "out" does not exist: the archive cannot be created.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: cannot create out/../e.ulvar: No such file or directory\n");
    EXPECT_EQ(r.out, "");

    r = run_ulvar(d.path, {"-c", "empty", "e.ulvar"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto a = parse_archive(slurp(d / "e.ulvar"));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.entries.size(), 1u);
    const raw_entry& e = a.entries[0];
    const bch_poly* poly = bch_poly_by_id(e.poly_id);
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(e.level, 0);
    EXPECT_EQ(e.blob_size, 0u);
    EXPECT_EQ(e.crc16, 0xFFFF);
    EXPECT_EQ(e.stored_size, bch_encoded_len(0, poly));
    // Even an empty blob is given parity, so the entry takes up space on disk although its raw
    // size is 0. That is the case in which the percentage has nothing to divide by.
    EXPECT_GT(e.stored_size, 0u);
    EXPECT_EQ(r.out, "  empty  0 B -> " + hs(e.stored_size) + " (0.0%)\nulvar: wrote e.ulvar (1 entries, 0 B -> " +
                         hs(e.stored_size) + ")\n");

    // The slashes after the name are dropped for the archive's name, while the stored path ends in
    // exactly one.
    r = run_ulvar(d.path, {"-c", "-e", "0", "hollow//"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  hollow/ (dir)\nulvar: wrote hollow.ulvar (1 entries, 0 B -> 0 B)\n");
    a = parse_archive(slurp(d / "hollow.ulvar"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(paths_of(a), std::vector<std::string>{"hollow/"});
}

// The default name is the input's name plus the suffix, so "." gives "..ulvar", while the entries
// are stored under the directory's real name, proj/. The archive then lies inside the tree it was
// made from, which is why a second run meets it.
TEST(Create, DotNamesArchiveAfterParentAndSecondRunSkipsIt) {
    scratch_dir d;
    spit(d / "proj/f", "content");
    auto r = run_ulvar(d / "proj", {"-c", "-0", "-e", "0", "."});
    ASSERT_EQ(r.status, 0) << r.err;
    auto a = parse_archive(slurp(d / "proj/..ulvar"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(paths_of(a), (std::vector<std::string>{"proj/", "proj/f"}));
    // Level 0 and no error correction leave the stored bytes equal to the file's content.
    EXPECT_EQ(a.entries[1].stored, "content");

    r = run_ulvar(d / "proj", {"-c", "-y", "-0", "-e", "0", "."});
    // The archive is written in full, yet the status is 2, because an input was left out. The
    // first run had no earlier archive to meet and ended with 0.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: skipping " + (d / "proj/..ulvar").string() + " (it is the output file)\n" +
                         "ulvar: 1 input left out, 0 changed while being read\n");
    EXPECT_EQ(r.out, "  proj/ (dir)\n  proj/f  7 B -> 7 B (100.0%)\nulvar: wrote ..ulvar (2 entries, 7 B -> 7 B) [some files skipped]\n");
    EXPECT_EQ(paths_of(parse_archive(slurp(d / "proj/..ulvar"))),
              (std::vector<std::string>{"proj/", "proj/f"}));
}

TEST(Create, OutputThatIsTheInputIsRefused) {
    scratch_dir d;
    spit(d / "x", "x");
    fs::create_directories(d / "dir");
    // The output is compared by its resolved path: "./x" or "dir/../x"
    // would otherwise replace the file being archived with its archive.
    fs::create_symlink("x", d / "link");
    struct {
        std::string in, out;
    } cases[] = {{"x", "x"}, {"dir", "dir"}, {"x", "./x"}, {"x", "dir/../x"}, {"x", "link"}};
    for (const auto& c : cases) {
        // With -y no question is asked, so the refusal cannot come from the overwrite prompt:
        // consent to overwriting does not extend to the input itself.
        auto r = run_ulvar(d.path, {"-c", "-y", c.in, c.out});
        EXPECT_EQ(r.status, 1) << c.in << " " << c.out;
        EXPECT_EQ(r.err, "ulvar: output would overwrite the input\n");
        EXPECT_EQ(r.out, "");
    }
    // The input must survive all five attempts with its content unchanged.
    EXPECT_EQ(slurp(d / "x"), "x");
}

// Both spellings lead to proj/p.ulvar, but neither equals the path the tree walk builds, so
// comparing the text alone would pack the old archive into the new one.
TEST(Create, OldArchiveNamedIndirectlyIsLeftOutOfTheTree) {
    scratch_dir d;
    spit(d / "proj/f", "content");
    for (std::string out : {"./p.ulvar", "../proj/p.ulvar"}) {
        auto r = run_ulvar(d / "proj", {"-c", "-y", "-0", "-e", "0", ".", out});
        ASSERT_EQ(r.status, 0) << out << ": " << r.err;
        auto r2 = run_ulvar(d / "proj", {"-c", "-y", "-0", "-e", "0", ".", out});
        EXPECT_EQ(r2.status, 2) << out;
        EXPECT_EQ(r2.err, "ulvar: skipping " + (d / "proj/p.ulvar").string() +
                              " (it is the output file)\n" + std::string("ulvar: 1 input left out, 0 changed while being read\n"));
        EXPECT_EQ(paths_of(parse_archive(slurp(d / "proj/p.ulvar"))),
                  (std::vector<std::string>{"proj/", "proj/f"}));
        // Without this, the first run for the next spelling would already find an archive in the
        // tree and end with 2 instead of 0.
        fs::remove(d / "proj/p.ulvar");
    }
}

// The spellings "//" and "/.." lead to the root directory as well, so testing for "/" alone would
// not be enough. The message repeats the input as it was typed.
TEST(Create, RootDirectoryIsRefusedBeforeAnythingIsWritten) {
    scratch_dir d;
    for (std::string in : {"/", "//", "/.."}) {
        auto r = run_ulvar(d.path, {"-c", in, "root.ulvar"});
        EXPECT_EQ(r.status, 1) << in;
        EXPECT_EQ(r.err, "ulvar: cannot archive " + in +
                             ": the root directory has no name to store it under\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(d / "root.ulvar"));
    }
    EXPECT_TRUE(temp_files_in(d.path).empty());
}

// A typed "n" and --no-clobber are decisions of the user and end with 0, while a missing answer
// ends with 2. The archive is kept in all three cases.
TEST(Create, OverwriteDecision) {
    scratch_dir d;
    spit(d / "f", "new");
    struct {
        std::vector<std::string> args;
        std::string input, err;
        bool rewritten;
        int status;
    } cases[] = {
        {{"-c", "-n", "f"}, "", "ulvar: f.ulvar exists, skipping (--no-clobber)\n", false, 0},
        {{"-c", "f"}, "n\n", "ulvar: f.ulvar exists. Overwrite? [y/N] ", false, 0},
        // No answer at all (cron, </dev/null) is a no, and a run that wrote
        // nothing it was asked to write must not end as a success.
        {{"-c", "f"}, "",
         "ulvar: f.ulvar exists. Overwrite? [y/N] \nulvar: no answer (end of input), f.ulvar left as it is\n",
         false, 2},
        {{"-c", "f"}, "Yes\n", "ulvar: f.ulvar exists. Overwrite? [y/N] ", true, 0},
        {{"-c", "-y", "f"}, "", "", true, 0},
    };
    for (auto& c : cases) {
        // Each case starts from the same content. It is not a valid archive, so parsing afterwards
        // tells a rewritten file from one left alone.
        spit(d / "f.ulvar", "old archive");
        auto r = run_ulvar(d.path, c.args, opts_input(c.input));
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_EQ(r.err, c.err);
        std::string now = slurp(d / "f.ulvar");
        if (c.rewritten) {
            EXPECT_TRUE(parse_archive(now).ok);
            EXPECT_NE(r.out.find("ulvar: wrote f.ulvar (1 entries"), std::string::npos);
        } else {
            EXPECT_EQ(now, "old archive");
            EXPECT_EQ(r.out, "");
        }
    }
}

// The answer is a hundred n's followed by "y" on the same line. If only the start of a long line
// were consumed, its tail would stay in the input and the final "y" would agree to the second
// question.
TEST(AskOverwrite, OverlongAnswerDoesNotAnswerTheNextPrompt) {
    scratch_dir d;
    spit(d / "exists", "");
    std::string answer = std::string(100, 'n') + "y\n";
    FILE* in = fmemopen(answer.data(), answer.size(), "r");
    ASSERT_NE(in, nullptr);
    FILE* saved = stdin;
    // Assigning to stdin works where it is an ordinary variable, as in glibc. It is put back
    // before the stream is closed, so nothing later reads from a closed stream.
    stdin = in;
    testing::internal::CaptureStderr();
    int first = ask_overwrite((d / "exists").c_str(), OVERWRITE_ASK);
    int second = ask_overwrite((d / "exists").c_str(), OVERWRITE_ASK);
    testing::internal::GetCapturedStderr();
    stdin = saved;
    std::fclose(in);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -1);  // end of input after the swallowed line: no answer
    // A file that does not exist leaves nothing to overwrite, so the answer is 1, go ahead, even
    // under the mode that never overwrites.
    EXPECT_EQ(ask_overwrite((d / "missing").c_str(), OVERWRITE_NEVER), 1);
}

TEST(Create, UnreadableFileIsSkippedWithStatus2) {
    scratch_dir d;
    // The program may run as another user here, who must be able to create the archive in this
    // directory. Only the input is meant to be out of reach.
    chmod(d.path.c_str(), 0777);
    spit(d / "secret", "s");
    chmod((d / "secret").c_str(), 0);
    // Root reads anything, so run the program as an ordinary user then.
    auto r = run_ulvar(d.path, {"-c", "secret", "s.ulvar"}, opts_nobody());
    // 126 marks a child that could not be set up. Checking it first keeps that failure apart from
    // the program's own status 2.
    ASSERT_NE(r.status, 126) << "could not drop privileges";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: skipping unreadable " + (d / "secret").string() + ": Permission denied\n" +
                         "ulvar: 1 input left out, 0 changed while being read\n");
    EXPECT_EQ(r.out, "ulvar: wrote s.ulvar (0 entries, 0 B -> 0 B) [some files skipped]\n");
    // With its only input left out, the run still writes a complete archive, and its header counts
    // zero entries.
    auto a = parse_archive(slurp(d / "s.ulvar"));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.count, 0u);
    EXPECT_TRUE(a.entries.empty());
}

// The 530 files are more than the queue's 512, so it is flushed before the end of the list. The
// directory f0300d/ sorts between f0300 and f0301, so it must not overtake the files queued ahead
// of it.
TEST(Create, QueueFlushesKeepListOrder) {
    // More files than one batch holds and a directory in the middle: the
    // archive must still be in stored-path order.
    scratch_dir d;
    for (int i = 0; i < 530; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "t/f%04d", i);
        spit(d / name, std::to_string(i));
    }
    spit(d / "t/f0300d/inner", "x");
    auto r = run_ulvar(d.path, {"-c", "-0", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto a = parse_archive(slurp(d / "t.ulvar"));
    ASSERT_TRUE(a.ok);
    // 530 files, the directories t/ and t/f0300d/, and the one file inside the latter.
    ASSERT_EQ(a.entries.size(), 533u);
    EXPECT_EQ(a.count, 533u);
    for (size_t i = 1; i < a.entries.size(); i++)
        EXPECT_LT(a.entries[i - 1].path, a.entries[i].path);
    // Every progress line appears in archive order too.
    size_t pos = 0;
    for (auto& e : a.entries) {
        std::string line = (e.flags & 0x02) ? "  " + e.path + " (dir)\n" : progress_line(e);
        // Each search starts where the last match ended, so a line printed too early is not found
        // and the test fails.
        size_t at = r.out.find(line, pos);
        ASSERT_NE(at, std::string::npos) << e.path;
        pos = at + line.size();
    }
}

TEST(CreateSafety, FailedOverwriteKeepsTheOldArchive) {
    scratch_dir d;
    spit(d / "small", "tiny");
    ASSERT_EQ(run_ulvar(d.path, {"-c", "small", "a.ulvar"}).status, 0);
    std::string before = slurp(d / "a.ulvar");

    // Noise stored at level 0 without parity keeps the archive near 300000 bytes, well past the
    // limit, so the write is sure to fail partway.
    spit(d / "big", noise(300000, 7));
    // Files may not grow past 100 kB: writing the new archive fails midway.
    auto r = run_ulvar(d.path, {"-c", "-y", "-0", "-e", "0", "big", "a.ulvar"}, opts_fsize(100000));
    EXPECT_EQ(r.status, 2);
    // The old archive must be the same byte for byte: the new one may take its place only once it
    // is complete.
    EXPECT_EQ(slurp(d / "a.ulvar"), before);
    EXPECT_TRUE(temp_files_in(d.path).empty());

    // No archive there before: none after either, not even a partial one.
    r = run_ulvar(d.path, {"-c", "-0", "-e", "0", "big", "b.ulvar"}, opts_fsize(100000));
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(fs::exists(d / "b.ulvar"));
    EXPECT_TRUE(temp_files_in(d.path).empty());
}

TEST(CreateSafety, NewArchiveGetsUmaskModeNotTheTemporaryFilesMode) {
    scratch_dir d;
    spit(d / "f", "data");
    // The expected modes come from 0666 with the mask's bits removed: 022 gives 0644, 027 gives
    // 0640, and 0 gives 0666.
    for (int mask : {022, 027, 0}) {
        // A new archive each time: one that is replaced keeps its own mode.
        fs::remove(d / "f.ulvar");
        auto r = run_ulvar(d.path, {"-c", "-y", "f"}, opts_umask(mask));
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat((d / "f.ulvar").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(0666 & ~mask)) << mask;
    }
}

TEST(CreateSafety, UncreatableTemporaryIsReportedAsTheArchive) {
    scratch_dir d;
    chmod(d.path.c_str(), 0777);
    spit(d / "f", "data");
    fs::create_directories(d / "locked");
    // Readable and searchable but not writable, so the directory can be entered while no file can
    // be created in it. An ordinary user is needed because root would not be stopped by the mode.
    chmod((d / "locked").c_str(), 0555);
    auto r = run_ulvar(d.path, {"-c", "f", "locked/f.ulvar"}, opts_nobody());
    ASSERT_NE(r.status, 126) << "could not drop privileges";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: cannot create locked/f.ulvar: Permission denied\n");
    EXPECT_TRUE(fs::is_empty(d / "locked"));
}

// Replacing the name f.ulvar itself would turn the link into a regular file and leave the old
// content in store/real.ulvar. Both checks below would then fail.
TEST(CreateSafety, LinkedArchiveIsReplacedThroughTheLink) {
    scratch_dir d;
    spit(d / "f", "data");
    fs::create_directories(d / "store");
    spit(d / "store/real.ulvar", "old");
    fs::create_symlink("store/real.ulvar", d / "f.ulvar");
    auto r = run_ulvar(d.path, {"-c", "-y", "f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(d / "f.ulvar"));
    EXPECT_TRUE(parse_archive(slurp(d / "store/real.ulvar")).ok);
}

TEST(CreateSafety, PipeAsArchiveIsWrittenNotReplaced) {
    // Renaming a finished temporary file over a pipe or a device would
    // replace the node itself (as root: /dev/null); such targets are
    // written as they are.
    scratch_dir d;
    spit(d / "f", "data for the pipe");
    ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0644), 0);
    // Hold the read end open (without blocking) so that the writer's open
    // returns at once; the small archive fits in the pipe's buffer.
    int rd = open((d / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    // The run ends before anything is read from the pipe, so an archive larger than the pipe's
    // buffer would block the program for good. Keep the input small.
    auto r = run_ulvar(d.path, {"-c", "-y", "f", "pipe"});
    std::string received;
    char chunk[4096];
    // The writer has exited by now, so read returns the buffered bytes and then 0, which ends the
    // loop.
    ssize_t got;
    while ((got = read(rd, chunk, sizeof chunk)) > 0) received.append(chunk, size_t(got));
    close(rd);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    // The node under this name is examined without following a link, so it must still be the pipe
    // itself.
    ASSERT_EQ(lstat((d / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(parse_archive(received).ok);
    for (const auto& e : fs::directory_iterator(d.path))
        EXPECT_NE(e.path().filename().string().rfind(".ulvar-tmp-", 0), 0u) << e.path();
}

TEST(Create, DeepTreeDoesNotRunOutOfDescriptors) {
    scratch_dir d;
    std::string rel = "deep";
    for (int i = 0; i < 60; i++) rel += "/d";
    // The leaf lies 61 directories deep, while the run below is allowed 24 descriptors. A walk
    // that kept one open per level would fail before reaching it.
    spit(d / rel / "leaf", "leaf");
    // Far fewer descriptors than levels.
    auto r = run_ulvar(d.path, {"-c", "-0", "-e", "0", "deep"}, opts_nofile(24));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto a = parse_archive(slurp(d / "deep.ulvar"));
    ASSERT_TRUE(a.ok);
    // The directory deep, the 60 below it and the leaf.
    ASSERT_EQ(a.entries.size(), 62u);
    EXPECT_EQ(a.entries.back().path, rel + "/leaf");
}

namespace {

// Gathers dir in-process, lets change() alter the tree, then writes the
// list into a scratch file; returns the writer's result and the file bytes.
struct written {
    int rc;
    // Totals as write_entries reports them: raw bytes read and stored bytes written.
    uint64_t in, out;
    std::string bytes, out_text, err_text;
};

// Running change() between gathering and writing makes a race repeatable: the list describes the
// tree as it was, while the writer meets the tree as it is now. The bytes returned hold entries
// only, so a caller that wants to parse them has to add the archive's header and end marker.
template <class F>
written write_gathered(const fs::path& dir, F change, int level, bch_request req) {
    std::string in = dir.string();
    const char* inputs[] = {in.c_str()};
    entry_list list{};
    size_t skipped = 0;
    EXPECT_EQ(collect_inputs(inputs, 1, nullptr, "the output file", &list, &skipped), 0);
    change();
    written w{};
    FILE* f = std::tmpfile();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    w.rc = write_entries(f, &list, level, &req, &w.in, &w.out);
    w.out_text = testing::internal::GetCapturedStdout();
    w.err_text = testing::internal::GetCapturedStderr();
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) w.bytes.append(buf, n);
    std::fclose(f);
    entry_list_free(&list);
    return w;
}

}  // namespace

TEST(WriteEntries, RecordsTheBytesActuallyRead) {
    scratch_dir d;
    spit(d / "t/grows", "abc");
    spit(d / "t/shrinks", std::string(5000, 's'));
    auto w = write_gathered(
        d / "t",
        [&] {
            spit(d / "t/grows", "abcdefghij");
            spit(d / "t/shrinks", "s");
        },
        0, bch_request{0, nullptr});
    ASSERT_EQ(w.rc, 0) << w.err_text;
    // write_entries puts out neither header nor end marker, so both are added here: a 16-byte
    // header (magic, version 5 and eleven zero bytes) in front and two zero bytes behind.
    auto a = parse_archive("ULVR\x05" + std::string(11, '\0') + w.bytes + std::string(2, '\0'));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(paths_of(a), (std::vector<std::string>{"t/", "t/grows", "t/shrinks"}));
    // When gathered, the files had 3 and 5000 bytes. The entries must carry the sizes at reading
    // time, 10 and 1, and the totals of 11 follow from those.
    EXPECT_EQ(a.entries[1].raw_size, 10u);
    EXPECT_EQ(a.entries[1].stored, "abcdefghij");
    EXPECT_EQ(a.entries[2].raw_size, 1u);
    EXPECT_EQ(w.in, 11u);
    EXPECT_EQ(w.out, 11u);
    EXPECT_EQ(a.entries[0].level, 0);  // a directory records the level it was written with
}

// In both cases the call ends with -1 and exactly one message, which names the file concerned.
TEST(WriteEntries, FailuresAbortWithTheirMessage) {
    scratch_dir d;
    spit(d / "t/a", "first");
    spit(d / "t/b", "second");
    std::string b = (d / "t/b").string();
    struct {
        const char* what;
        bool remove_b;
        bch_request req;
        std::string err;
    } cases[] = {
        {"vanished file", true, {0, nullptr}, "ulvar: cannot read " + b + ", aborting\n"},
        // No code has t = 3, so the codec refuses the first file.
        {"codec refuses", false, {3, nullptr}, "ulvar: failed to encode " + (d / "t/a").string() + "\n"},
    };
    for (auto& c : cases) {
        auto w = write_gathered(
            d / "t", [&] { if (c.remove_b) fs::remove(b); }, 6, c.req);
        EXPECT_EQ(w.rc, -1) << c.what;
        EXPECT_EQ(w.err_text, c.err) << c.what;
        // Puts back the file that the first case removed, so the next case gathers the full tree.
        spit(b, "second");
    }
}

// The worker count changes nothing: not the bytes, not the lines, and not
// what a failure leaves printed.  600 files make the queue flush once at 512
// entries before the end; a file vanishing after that flush must stop the
// run with exactly the first 512 entries reported, whatever ran ahead.
TEST(WriteEntries, WorkerCountChangesNothingEvenOnFailure) {
    scratch_dir d;
    for (int i = 0; i < 600; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "t/f%04d", i);
        // Every third file is noise and the others repeat one letter, so files that compress and
        // files that do not share a batch. The sizes differ from file to file, which gives the
        // workers jobs of uneven length.
        spit(d / name, i % 3 ? std::string(size_t(i) * 7, char('a' + i % 26)) : noise(size_t(i), i));
    }
    spit(d / "t/sub/inner", "x");
    // This is the 531st file in the list, so it belongs to the second batch.
    const std::string vanishing = (d / "t/f0530").string();
    const std::string vanishing_data = slurp(vanishing);
    for (bool vanish : {false, true}) {
        SCOPED_TRACE(vanish ? "a file vanishes" : "all files there");
        std::optional<written> first;
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            // The setting outlasts this call and applies to the write below.
            ulvar_set_threads(threads);
            // Removing and restoring the file touches the directory.
            fs::last_write_time(d / "t", fs::file_time_type{});
            auto w = write_gathered(
                d / "t", [&] { if (vanish) fs::remove(vanishing); }, 6, bch_request{8, nullptr});
            // Restoring gives the file a new modification time. That cannot upset the comparison,
            // because the runs in which it vanishes stop before its entry is written.
            if (vanish) spit(vanishing, vanishing_data);
            // The run with one thread is the reference. Its outcome is checked in detail, and the
            // later runs only have to equal it.
            if (!first) {
                first = w;
                if (vanish) {
                    EXPECT_EQ(w.rc, -1);
                    EXPECT_EQ(w.err_text, "ulvar: cannot read " + vanishing + ", aborting\n");
                    // The first batch of 512 entries and nothing of the second.
                    EXPECT_EQ(std::count(w.out_text.begin(), w.out_text.end(), '\n'), 513);
                } else {
                    EXPECT_EQ(w.rc, 0) << w.err_text;
                }
                continue;
            }
            EXPECT_EQ(w.rc, first->rc);
            // Compared inside EXPECT_TRUE so that a mismatch does not print the binary content.
            EXPECT_TRUE(w.bytes == first->bytes);
            EXPECT_EQ(w.out_text, first->out_text);
            EXPECT_EQ(w.err_text, first->err_text);
            EXPECT_EQ(w.in, first->in);
            EXPECT_EQ(w.out, first->out);
        }
    }
    // Keeps the last count, 8, from carrying over into tests that run later in this process.
    ulvar_set_threads(0);
}

// The records the writer keeps for the index are exactly what reading the
// written archive back gives: every kind of entry (directories, queued
// files, a big stored file written in pieces, a big compressed one, one
// that did not compress and was read twice), and with a file left out.
TEST(WriteEntries, KeptIndexRecordsEqualTheArchiveReadBack) {
    scratch_dir d;
    fs::create_directories(d / "t/empty");
    spit(d / "t/zero", "");
    for (int i = 0; i < 30; i++) spit(d / ("t/s/f" + std::to_string(i)), fixture::text(size_t(i) * 113));
    // The two big files exceed stream_min_bytes and so take the path that writes in pieces, one
    // with text that compresses and one with noise that does not.
    spit(d / "t/big/text", fixture::text(size_t(stream_min_bytes) + 12345));
    spit(d / "t/big/noise", noise(size_t(stream_min_bytes) + 777, 3));
    const fs::path gone = d / "t/s/f7";
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        // The pass for the previous level removed this file, and it has to exist again while the
        // list is gathered.
        spit(gone, "back again");
        std::string in = (d / "t").string();
        const char* inputs[] = {in.c_str()};
        entry_list list{};
        size_t skipped = 0;
        ASSERT_EQ(collect_inputs(inputs, 1, nullptr, "the output file", &list, &skipped), 0);
        // Removed after gathering, so the list names a file the writer cannot open. With a report
        // passed, this counts as left out and the call succeeds; in the tests that pass no report,
        // a vanished file ends the call with -1.
        fs::remove(gone);
        FILE* f = std::tmpfile();
        ASSERT_TRUE(f);
        // The header counts the gathered list, one more than the entries that follow, because the
        // removed file is still in it. Reading the archive back must succeed all the same.
        write_global_header(f, static_cast<uint32_t>(list.count), 5);
        archive_index kept;
        // Starts as the position right after the header, where the first entry goes. After writing
        // it must equal the position of the end marker found by reading back, so the writer has to
        // move it along with the entries.
        kept.end_marker = static_cast<uint64_t>(ftello(f));
        write_report rep;
        rep.index = &kept;
        uint64_t total_in = 0, total_out = 0;
        bch_request req{8, nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = write_entries(f, &list, level, &req, &total_in, &total_out, &rep);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(rep.left_out, 1u);
        static const uint8_t end_marker[2] = {0, 0};
        ASSERT_EQ(std::fwrite(end_marker, 1, 2, f), 2u);
        // The functions below read through the descriptor and would miss whatever is still in the
        // stream's buffer.
        ASSERT_EQ(std::fflush(f), 0);
        const uint64_t size = static_cast<uint64_t>(ftello(f));

        archive_index read_back;
        std::string why;
        ASSERT_EQ(index_collect(fileno(f), size, &read_back, &why), 0) << why;
        EXPECT_EQ(kept.end_marker, read_back.end_marker);
        ASSERT_EQ(kept.records.size(), read_back.records.size());
        EXPECT_EQ(kept.records.size(), list.count - 1);
        for (size_t i = 0; i < kept.records.size(); i++) {
            SCOPED_TRACE(read_back.records[i].path);
            EXPECT_EQ(kept.records[i].offset, read_back.records[i].offset);
            EXPECT_EQ(kept.records[i].path, read_back.records[i].path);
            EXPECT_EQ(kept.records[i].check, read_back.records[i].check);
            // The headers are compared in their encoded form, the bytes that count on disk.
            // Comparing the structs directly could fail on padding alone.
            uint8_t a[ULVAR_ENTRY_HEADER_LEN], b[ULVAR_ENTRY_HEADER_LEN];
            entry_header_encode(&kept.records[i].h, 1, a);
            entry_header_encode(&read_back.records[i].h, 1, b);
            EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
        }
        std::vector<uint8_t> from_disk;
        ASSERT_EQ(index_build_section(fileno(f), size, &from_disk, &why), 0) << why;
        // The section encoded from the kept records must equal the one built by reading the file,
        // so either may be used for the index.
        EXPECT_TRUE(index_section_encode(kept) == from_disk);
        std::fclose(f);
        entry_list_free(&list);
    }
}

// Calls flush_pending directly with a queue of two entries, one good and one bound to fail, to
// show that a batch is written as a whole or not at all.
TEST(FlushPending, FailedBatchWritesNothingAndEmptiesTheQueue) {
    const bch_poly* poly = bch_poly_for_data(100, 8);
    ASSERT_NE(poly, nullptr);
    std::string name = "x";
    input_entry in{name.data(), name.data(), 0, 0644, 100, 0};
    pending_entry q[2] = {};
    for (int i = 0; i < 2; i++) {
        q[i].input = &in;
        q[i].header.path = name.data();
        // Both buffers come from xmalloc because flush_pending takes them over and releases them;
        // the null pointers checked at the end show that it did.
        q[i].blob = static_cast<uint8_t*>(xmalloc(100));
        std::memset(q[i].blob, 'a' + i, 100);
        q[i].blob_len = 100;
        q[i].poly = poly;
        q[i].out_len = bch_encoded_len(100, poly);
        q[i].original_size = 100;
    }
    q[1].out_len -= 1;  // one output buffer too small: that job fails
    // Allocated after the length was shortened, so the second buffer really is one byte smaller
    // than the code needs and matches the length it is passed with.
    for (auto& p : q) p.out = static_cast<uint8_t*>(xmalloc(p.out_len));
    size_t count = 2;
    // The raw bytes waiting in the queue, two entries of 100 each. The flush must bring this back
    // to zero along with the count, even on failure, so that the queue can be filled again.
    uint64_t queued = 200, in_sum = 0, out_sum = 0;
    FILE* f = std::tmpfile();
    testing::internal::CaptureStdout();
    EXPECT_EQ(flush_pending(f, q, &count, &queued, &in_sum, &out_sum), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::ftell(f), 0L);  // not even the good entry is written
    std::fclose(f);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(queued, 0u);
    // Nothing was written, so neither total may have grown, not even by the good entry's share.
    EXPECT_EQ(in_sum + out_sum, 0u);
    EXPECT_EQ(q[0].blob, nullptr);
    EXPECT_EQ(q[1].out, nullptr);
}
