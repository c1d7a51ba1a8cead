// SPDX-License-Identifier: BSD-2-Clause
// Extract (-d) and test (-t), run through the built program: exact output,
// statuses, written bytes and permission bits, damaged and hostile archives.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <lzlib.h>

#include "cli/extract.h"
#include "test_extract_support.h"
#include "core/sha256.h"

using namespace xtest;

namespace {

// Nearly all of these tests follow one path: entries are built in memory, a field or some stored
// bytes may be altered, the list is serialised to an archive in a scratch directory, and the
// program runs on it as a child process. Its status, both output streams and the files it leaves
// are then compared. Status 0 goes with a clean, corrected or unmatched run, 2 with a target or
// archive that could not be used, and 3 with damaged or refused archive data. The fixture fixes
// the umask first, since many expected modes depend on it.
const std::string text_data = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "line " + std::to_string(i) + " of a compressible text\n";
    return s;
}();
// The explicit length 7 is needed because the literal has a zero byte in the middle; without it
// the string would end after "bin".
const std::string bin_data = std::string("bin\0\x01\x02\xff", 7);

class Extract : public ::testing::Test {
protected:
    // The umask belongs to the whole process, so the old value is kept and put back in TearDown;
    // otherwise later tests in the same run would inherit 022.
    void SetUp() override { old_mask_ = ::umask(022); }
    void TearDown() override { ::umask(old_mask_); }

    // d/ (0755), d/a.txt (level 6, t = 8), d/b.bin (level 0, no ECC, 0600),
    // z (mode 0, one year earlier).
    std::vector<raw_entry> sample() {
        // Tests rely on the order here: they damage e[1] (d/a.txt, protected) and e[2] (d/b.bin,
        // unprotected) by index. The date of z sets it apart from the other three, which the date
        // filter tests need.
        raw_entry z = plain_file("z", "zero mode");
        z.mode = 0;
        z.mtime = 1700000000;  // 2023-11-14
        return {dir_entry("d/"), coded_file("d/a.txt", text_data, 6, 8), plain_file("d/b.bin", bin_data, 0600),
                z};
    }
    // Writes the entries as given, so a test can falsify fields or flip stored bits beforehand. A
    // second name is needed only when two archives must exist side by side in the scratch
    // directory.
    std::string write_archive(const std::vector<raw_entry>& entries, const std::string& name = "a.ulvar") {
        std::string p = dir / name;
        spit(p, archive_bytes(entries));
        return p;
    }

    scratch dir;
    mode_t old_mask_ = 022;
};

TEST_F(Extract, TestAndExtractPrintEveryEntryAndRestoreBytesAndModes) {
    std::string arc = write_archive(sample());
    // One expected text serves both modes: -t and -d report entries alike, in archive order.
    const std::string lines = "  d/ (dir)\n  d/a.txt OK\n  d/b.bin OK\n  z OK\n";

    run_result t = run_ulvar({"-t", arc});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, lines);
    EXPECT_EQ(t.err, "");

    // The destination does not exist yet, so this also checks that -d makes it.
    std::string out = dir / "out";
    run_result d = run_ulvar({"-d", arc, out});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, lines);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(slurp(out + "/d/a.txt"), text_data);
    EXPECT_EQ(slurp(out + "/d/b.bin"), bin_data);
    EXPECT_EQ(slurp(out + "/z"), "zero mode");
    EXPECT_EQ(mode_of(out + "/d"), 0755u);
    EXPECT_EQ(mode_of(out + "/d/a.txt"), 0644u);
    EXPECT_EQ(mode_of(out + "/d/b.bin"), 0600u);
    EXPECT_EQ(mode_of(out + "/z"), 0644u);  // mode 0 is written as 0644
}

TEST_F(Extract, DefaultDestinationIsTheCurrentDirectoryAndTestWritesNothing) {
    std::string arc = write_archive(sample());
    std::string cwd = dir / "cwd";
    ::mkdir(cwd.c_str(), 0755);
    // -y is accepted with -t but must not lead to any writing, which the empty directory shows.
    run_result t = run_ulvar({"-t", "-y", arc}, in_dir(cwd));
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(fs::is_empty(cwd));
    run_result d = run_ulvar({"-d", arc}, in_dir(cwd));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(slurp(cwd + "/d/b.bin"), bin_data);
}

TEST_F(Extract, SetIdAndStickyBitsAreWrittenExactly) {
    // Neither mode has a bit that the umask 022 would clear, so the expected values are exactly
    // the stored ones, special bits included.
    std::string arc = write_archive({plain_file("suid", "x", 04755), plain_file("sticky", "y", 01644)});
    std::string out = dir / "out";
    run_result d = run_ulvar({"-d", arc, out});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(mode_of(out + "/suid"), 04755u);
    EXPECT_EQ(mode_of(out + "/sticky"), 01644u);
}

TEST_F(Extract, BitErrorsWithinTheLimitAreCorrectedAndNoted) {
    std::vector<raw_entry> e = sample();
    ASSERT_EQ(e[1].flags, 0x04);
    // Bits 3, 200 and 777 lie in bytes 0, 25 and 97 of the stored data. Three errors are fewer
    // than the eight this entry's code can correct, so the data must come back whole.
    for (size_t bit : {3u, 200u, 777u}) e[1].stored = flip_bit(e[1].stored, bit);
    std::string arc = write_archive(e);
    run_result t = run_ulvar({"-t", arc, "d/a.txt"});
    EXPECT_EQ(t.status, 0);
    // A corrected entry counts as a success: the note goes to standard output, standard error
    // stays empty and the status is 0.
    EXPECT_EQ(t.out, "  d/a.txt OK (BCH corrected bit errors)\n");
    EXPECT_EQ(t.err, "");
    std::string out = dir / "out";
    run_result d = run_ulvar({"-d", arc, out});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(slurp(out + "/d/a.txt"), text_data);
}

TEST_F(Extract, DamageBeyondTheLimitFailsThatEntryOnly) {
    std::vector<raw_entry> e = sample();
    // The step of 8 flips one bit in each of the first 60 bytes, far more than the eight errors
    // the code can correct.
    for (size_t bit = 0; bit < 60 * 8; bit += 8) e[1].stored = flip_bit(e[1].stored, bit);
    // One flipped bit in a blob without error correction.
    e[2].stored = flip_bit(e[2].stored, 9);
    // Computed after the flip, while e[2].crc16 still holds the value of the intact bytes; the two
    // give the "computed" and "stored" halves of the expected message.
    uint16_t bad = ref_crc16(reinterpret_cast<const uint8_t*>(e[2].stored.data()), e[2].stored.size());
    char crc_line[160];
    std::snprintf(crc_line, sizeof crc_line,
                  "ulvar: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n", e[2].crc16, bad);
    std::string arc = write_archive(e);
    std::string out = dir / "out";
    run_result d = run_ulvar({"-d", arc, out});
    // Damaged data gives status 3, yet z, which comes after both bad entries, is still extracted.
    EXPECT_EQ(d.status, 3);
    EXPECT_EQ(d.out, "  d/ (dir)\n  z OK\n");
    EXPECT_NE(d.err.find("ulvar: d/a.txt: corrupt or unrecoverable data\n"), std::string::npos) << d.err;
    // Joining the two lines into one search string checks that the CRC message stands directly
    // before the line naming its entry.
    EXPECT_NE(d.err.find(std::string(crc_line) + "ulvar: d/b.bin: corrupt or unrecoverable data\n"),
              std::string::npos)
        << d.err;
    // A failed entry must leave no file behind, not even a partial one.
    EXPECT_FALSE(exists(out + "/d/a.txt"));
    EXPECT_FALSE(exists(out + "/d/b.bin"));
    EXPECT_EQ(slurp(out + "/z"), "zero mode");
}

// 600000 bytes are 4800000 bits, while a BCH codeword with m = 22 has at most 2^22 - 1 = 4194303
// bits, so one block cannot hold them.
TEST_F(Extract, ManyBlockEntrySurvivesErrorsInSeveralBlocks) {
    // Incompressible data longer than one m = 22 codeword carries, so the
    // blob is split into several blocks; a few bits flipped in the first and
    // the last block are corrected.
    std::string data(600000, '\0');
    // A linear congruential generator with a fixed seed gives the same bytes on every run. The
    // unsigned arithmetic wraps modulo 2^32 by definition, and the byte is taken from bit 23
    // upwards because the low bits of such a generator repeat after short periods.
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    raw_entry big = coded_file("big", data, 6, 2);
    // Level 6 was asked for; level 0 in the result confirms that the data did not compress and is
    // stored as it is. The next check confirms that parity was added to the blob.
    ASSERT_EQ(big.level, 0);
    ASSERT_GT(big.stored_size, big.blob_size);
    big.stored = flip_bit(big.stored, 5);
    // Twenty bits before the end falls in the third byte from the end, hence in the last block.
    // Each of the two blocks hit has a single error, within t = 2.
    big.stored = flip_bit(big.stored, big.stored.size() * 8 - 20);
    std::string arc = write_archive({big});
    std::string out = dir / "out";
    run_result d = run_ulvar({"-d", arc, out});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, "  big OK (BCH corrected bit errors)\n");
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing both 600000-byte
    // strings.
    EXPECT_TRUE(slurp(out + "/big") == data);
}

// The extra arguments follow the archive path, and out is the exact standard output. Status 0 and
// an empty standard error are common to all cases, so they are not fields.
struct select_case {
    std::vector<std::string> extra;
    std::string out;
};

TEST_F(Extract, SelectorsAndDateFiltersChooseEntriesOrSayNothingMatched) {
    std::string arc = write_archive(sample());
    // A directory selector takes what lies below it, but "d/a" does not match d/a.txt, so a
    // selector is no mere string prefix. Equal start and end times still match entries of that
    // very second, so both bounds are inclusive. The message for no match names the kinds of
    // filter that were given.
    const std::vector<select_case> cases = {
        {{"d/a.txt"}, "  d/a.txt OK\n"},
        {{"d/"}, "  d/ (dir)\n  d/a.txt OK\n  d/b.bin OK\n"},
        {{"d/b.bin", "z"}, "  d/b.bin OK\n  z OK\n"},
        {{"-year", "2023"}, "  z OK\n"},
        {{"-datestart", "2024-06-30T12:00:00", "-dateend", "2024-06-30T12:00:00"},
         "  d/ (dir)\n  d/a.txt OK\n  d/b.bin OK\n"},
        {{"d", "-year", "2023"}, "no entries match the given selector(s) and date filter(s)\n"},
        {{"nosuch"}, "no entries match the given selector(s)\n"},
        {{"d/a"}, "no entries match the given selector(s)\n"},
        {{"-year", "1999"}, "no entries match the given date filter(s)\n"},
    };
    for (const select_case& c : cases) {
        std::vector<std::string> args = {"-t", arc};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run_result r = run_ulvar(args);
        // Matching nothing is not an error; the message goes to standard output and the status
        // stays 0.
        EXPECT_EQ(r.status, 0) << c.out;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // The same through -d: only the selected file is made, its parent with 0755.
    std::string out = dir / "out";
    run_result d = run_ulvar({"-d", arc, out, "d/b.bin"});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "  d/b.bin OK\n");
    // The entry d/ was not selected, so its directory is made only as the parent of d/b.bin.
    EXPECT_EQ(mode_of(out + "/d"), 0755u);
    EXPECT_FALSE(exists(out + "/z"));
    EXPECT_FALSE(exists(out + "/d/a.txt"));

    // An archive without entries, read without selectors or filters, prints nothing at all: the
    // "no entries match" message belongs to filtered runs.
    std::string empty = write_archive({}, "empty.ulvar");
    for (std::vector<std::string> args : {std::vector<std::string>{"-t", empty}, {"-d", empty, out}}) {
        run_result r = run_ulvar(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Extract, OverwritePolicies) {
    std::string arc = write_archive(sample());
    std::string out = dir / "out";
    std::string target = out + "/z";
    // Each case gives the policy flags and the text fed to standard input; content is what the
    // existing target must hold afterwards, "old" if it was left alone.
    struct policy_case {
        std::vector<std::string> flags;
        std::string input;
        std::string out, err, content;
        int status;
    };
    // The prompt goes to standard error and ends without a newline. That is why the message for
    // end of input, in the last case below, starts with one.
    const std::string prompt = "ulvar: " + target + " exists. Overwrite? [y/N] ";
    // "Yes please" is accepted, so the answer need not be exactly "y". An explicit no gives status
    // 0, while a missing answer leaves the same file but gives 2.
    const std::vector<policy_case> cases = {
        {{"-n"}, "", "  z skipped\n", "ulvar: " + target + " exists, skipping (--no-clobber)\n", "old", 0},
        {{"-y"}, "", "  z OK\n", "", "zero mode", 0},
        {{}, "y\n", "  z OK\n", prompt, "zero mode", 0},
        {{"--ask"}, "Yes please\n", "  z OK\n", prompt, "zero mode", 0},
        {{}, "n\n", "  z skipped\n", prompt, "old", 0},
        // End of input is a no, but nobody decided it: the file asked for
        // was not written, and the status says so.
        {{}, "", "  z skipped\n", prompt + "\nulvar: no answer (end of input), " + target + " left as it is\n",
         "old", 2},
    };
    for (const policy_case& c : cases) {
        ::mkdir(out.c_str(), 0755);
        // Earlier cases may have replaced the file, so its old content is put back before each
        // run. The directory made above already exists from the second case on, and that failure
        // is ignored on purpose.
        spit(target, "old");
        std::vector<std::string> args = {"-d"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        // Selecting z alone keeps the other entries of the sample out of the output and limits the
        // prompts to one.
        args.insert(args.end(), {arc, out, "z"});
        run_result r = run_ulvar(args, with_input(c.input));
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(slurp(target), c.content);
    }
}

// In err, the letters ARC stand for the archive's path, which is known only at run time and filled
// in before the comparison.
struct hostile_case {
    const char* what;
    std::string bytes;
    std::vector<std::string> extra;  // after the archive path in -t
    std::string out, err;
    int status;
};

TEST_F(Extract, HostileAndDamagedArchivesGetTheirMessageAndStatus) {
    raw_entry a = plain_file("a", "hello");
    raw_entry liar = plain_file("b", "world");
    // The entry holds 5 bytes but claims 1000, more than is left in the file.
    liar.stored_size = liar.blob_size = 1000;
    raw_entry huge = plain_file("b", "world");
    // 2^64 - 1 added to any file offset above zero wraps around, so a bounds check that formed
    // such a sum would let this entry pass.
    huge.stored_size = huge.blob_size = ~uint64_t{0};
    raw_entry wrong_size = plain_file("c", "sized");
    // The data is 5 bytes long; raw_size is set one above here and one below in short_size. Both
    // must be caught although the stored bytes are intact.
    wrong_size.raw_size = 6;
    raw_entry short_size = plain_file("c", "sized");
    short_size.raw_size = 4;
    raw_entry blob_mismatch = plain_file("c", "sized");
    // Without error correction the blob is the stored data, so a blob of 6 bytes contradicts the 5
    // stored.
    blob_mismatch.blob_size = 6;
    raw_entry huge_blob = coded_file("e", "ecc", 0, 8);
    // 2^62 bytes are 2^65 bits, which a 64-bit count cannot hold; the size must be refused rather
    // than wrap to something small.
    huge_blob.blob_size = uint64_t{1} << 62;
    std::string zeros(1 << 20, '\0');
    // One MiB of zeros under a header that promises 100 bytes. The check of the level makes sure
    // the entry really is compressed, as otherwise it would test something else.
    raw_entry bomb = coded_file("bomb", zeros, 6, 0);
    ASSERT_EQ(bomb.level, 6);
    bomb.raw_size = 100;

    // The entry a takes 86 bytes from offset 16, so the header of b starts at 102 and, b being
    // just as long, the end marker is at 188. The offsets in the expected messages come from this
    // layout.
    std::string good = archive_bytes({a, plain_file("b", "world")});
    // Ends the file at offset 141, which is 39 bytes into the header of b.
    std::string cut_header = good.substr(0, 16 + 85 + 40);
    // Four bytes reach past the end marker into the data of b, so b claims more than remains.
    std::string cut_data = good.substr(0, good.size() - 4);

    // In all cases the status is 3, and entries that can still be read are reported as OK. A lying
    // size ends the walk, so an entry after it is not found even when selected; a wrong raw_size
    // or blob_size costs only the entry itself.
    const std::vector<hostile_case> cases = {
        {"lying stored_size", archive_bytes({a, liar}), {}, "  a OK\n",
         "ulvar: entry b claims more data than the file holds\n", 3},
        {"checked even when not selected", archive_bytes({a, liar}), {"a"}, "  a OK\n",
         "ulvar: entry b claims more data than the file holds\n", 3},
        {"stop before the selected entry", archive_bytes({liar, a}), {"a"},
         "no entries match the given selector(s)\n",
         "ulvar: entry b claims more data than the file holds\nulvar: ARC: 1 entries found, the archive header counts 2\n",
         3},
        {"stored_size near 2^64", archive_bytes({a, huge}), {}, "  a OK\n",
         "ulvar: entry b claims more data than the file holds\n", 3},
        {"cut inside a header", cut_header, {}, "  a OK\n",
         "ulvar: ARC: no readable entry header at offset 102; skipped 39 bytes to offset 141\n"
         "ulvar: ARC: no end marker: the archive is truncated\n"
         "ulvar: ARC: 1 entries found, the archive header counts 2\n",
         3},
        {"cut inside the data", cut_data, {}, "  a OK\n",
         "ulvar: entry b claims more data than the file holds\n", 3},
        {"one byte after the end marker", good + "x", {}, "  a OK\n  b OK\n",
         "ulvar: ARC: 1 bytes after the end marker at offset 188 ignored\n", 3},
        {"end marker early, a header after it", good.substr(0, 102) + std::string(2, '\0') + good.substr(102), {},
         "  a OK\n  b OK\n", "ulvar: ARC: no readable entry header at offset 102; skipped 2 bytes to offset 104\n", 3},
        {"entry count too high", good.substr(0, 6) + '\3' + good.substr(7), {}, "  a OK\n  b OK\n",
         "ulvar: ARC: 2 entries found, the archive header counts 3\n", 3},
        {"magic with a flipped bit", "ULVS" + good.substr(4), {}, "  a OK\n  b OK\n",
         "ulvar: ARC: damaged archive header (magic or version); the entries read as ULVR v5\n", 3},
        {"raw_size one too many", archive_bytes({wrong_size, a}), {}, "  a OK\n",
         "ulvar: c: size mismatch after decode\n", 3},
        {"raw_size one too few, stored data intact", archive_bytes({short_size, a}), {}, "  a OK\n",
         "ulvar: c: size mismatch after decode\n", 3},
        {"blob_size disagrees", archive_bytes({blob_mismatch, a}), {}, "  a OK\n",
         "ulvar: c: corrupt or unrecoverable data\n", 3},
        {"blob_size far beyond the stored data", archive_bytes({huge_blob, a}), {}, "  a OK\n",
         "ulvar: e: corrupt or unrecoverable data\n", 3},
        {"decompression bomb", archive_bytes({bomb, a}), {}, "  a OK\n",
         "ulvar: bomb: corrupt or unrecoverable data\n", 3},
        {"not an archive", "UZZX" + good.substr(4), {}, "", "ulvar: ARC is not an ulvar archive (bad magic/version)\n",
         3},
        {"damaged magic, nothing readable after it", "ULVS" + std::string(90, 'x'), {}, "",
         "ulvar: ARC is not an ulvar archive (bad magic/version)\n", 3},
    };
    for (const hostile_case& c : cases) {
        std::string arc = dir / "h.ulvar";
        spit(arc, c.bytes);
        std::vector<std::string> args = {"-t", arc};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run_result r = run_ulvar(args);
        std::string err = c.err;
        // Replaces every ARC in turn. The search starts from the front each time, so the loop ends
        // only because the path itself does not contain these letters.
        for (size_t p; (p = err.find("ARC")) != std::string::npos;) err.replace(p, 3, arc);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, err) << c.what;
    }
    // An archive that cannot be opened gives 2, not the 3 used for damaged content.
    run_result missing = run_ulvar({"-t", dir / "nosuch.ulvar"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "ulvar: cannot open " + (dir / "nosuch.ulvar") + ": No such file or directory\n");
}

// A blob that inflates far beyond the memory the program may use, under a
// header claiming 2^64 - 1 bytes (so no size bound stops it early): a test
// must decode it to its real end without holding it, report the size
// mismatch and go on with the next entry, instead of running out of memory.
// -t, -d and -r alike: a header claiming 2^64-1 bytes does not let the
// decompressed data fill memory; each mode stops at the real end, says the
// size is wrong, writes nothing for it and goes on to the next entry.
TEST_F(Extract, DecompressionBombWithoutASizeBoundIsHandledInBoundedMemory) {
    // The decoded data is 64 MiB larger than the whole address space allowed, so a program that
    // held it could not finish.
    const uint64_t bomb_size = 320u << 20;
    const long memory_limit = 256l << 20;
    // lzlib's fast encoder (the 64 KiB dictionary, match length 16) makes
    // the stream of zeros in a few seconds, one piece at a time.
    LZ_Encoder* enc = LZ_compress_open(65535, 16, UINT64_MAX);
    ASSERT_NE(enc, nullptr);
    const std::string zeros(1u << 20, '\0');
    // The digest is taken over the uncompressed zeros while they are fed to the encoder, because
    // they never exist in memory as a whole.
    ulvar_sha256_ctx sha;
    ulvar_sha256_init(&sha);
    std::string blob;
    char piece[65536];
    uint64_t fed = 0;
    // Each turn feeds what the encoder will take and then drains what it has produced. Both belong
    // in one loop, since an encoder whose output is not read stops accepting input.
    for (;;) {
        if (fed < bomb_size) {
            int ws = LZ_compress_write_size(enc);
            // A negative result, lzlib's error value, is raised to 0 first; turned into an
            // unsigned number it would look like a huge amount of room. The 1 MiB piece bounds the
            // rest, so the result fits an int.
            int n = static_cast<int>(std::min<uint64_t>({uint64_t(std::max(ws, 0)),
                                                         bomb_size - fed, zeros.size()}));
            if (n > 0) {
                n = LZ_compress_write(enc, reinterpret_cast<const uint8_t*>(zeros.data()), n);
                ASSERT_GT(n, 0);
                // Only the n bytes the encoder reported as taken are hashed and counted, which may
                // be fewer than were offered.
                ulvar_sha256_update(&sha, zeros.data(), size_t(n));
                fed += uint64_t(n);
            }
        } else {
            LZ_compress_finish(enc);
        }
        int rd = LZ_compress_read(enc, reinterpret_cast<uint8_t*>(piece), sizeof piece);
        ASSERT_GE(rd, 0);
        blob.append(piece, size_t(rd));
        if (LZ_compress_finished(enc) == 1) break;
    }
    LZ_compress_close(enc);
    // Shows that the blob itself is small, so it cannot be what exhausts the memory.
    ASSERT_LT(blob.size(), 1u << 20);

    // Built as a plain file from the compressed bytes, so the stored size and checksum fit the
    // blob; the level, raw size and digest are then set to describe the uncompressed data.
    raw_entry bomb = plain_file("bomb", blob);
    bomb.level = 1;
    bomb.raw_size = ~uint64_t{0};
    uint8_t digest[32];
    ulvar_sha256_final(&sha, digest);
    // The digest is the right one for the real data, which leaves the size as the only false claim
    // in the header.
    bomb.sha256.assign(reinterpret_cast<char*>(digest), 32);
    std::string arc = write_archive({bomb, plain_file("z", "after the bomb")});

    for (const char* mode : {"-t", "-d", "-r"}) {
        SCOPED_TRACE(mode);
        const std::string out = dir / (std::string("out") + mode);
        ulvar_test::run_spec spec;
        spec.args = {mode, arc};
        // -t takes no destination: a further argument would be read as a selector.
        if (mode[1] != 't') spec.args.push_back(out);
        spec.address_space = memory_limit;
        run_result r = ulvar_test::run(spec);
        EXPECT_EQ(r.status, 3);
        if (mode[1] == 'r') {
            // Repair also names both sizes: 320 MiB is 335544320 bytes, against the claimed 2^64 -
            // 1.
            EXPECT_EQ(r.err, "ulvar: bomb: size mismatch after repair (got " + std::to_string(bomb_size) +
                                 ", expected 18446744073709551615)\n");
            // rfind with position 0 tests only the beginning of the output; what follows "in " is
            // left open.
            EXPECT_EQ(r.out.rfind("z: RECOVERED at L0 in ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("deep repair: 1 recovered (L0 1, L1 0, L2 0, L3 0), 1 failed"), std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.err, "ulvar: bomb: size mismatch after decode\n");
            EXPECT_EQ(r.out, "  z OK\n");
        }
        if (mode[1] != 't') {
            EXPECT_EQ(slurp(out + "/z"), "after the bomb");
            // Nothing of the bomb is left, under its name or a temporary one.
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"z"});
        }
    }
}

// An entry is streamed from the archive block by block, not held: test,
// extraction and repair of entries bigger than the memory the program may
// map, one incompressible (stored, BCH protected) and one that decompresses
// to far more than it is stored as.  (The address-space limit does not
// apply under AddressSanitizer, which then only checks the results.)
TEST_F(Extract, BigEntriesAreStreamedInBoundedMemory) {
    // Each entry is 80 MiB under a limit of 64 MiB, so neither the stored form of the first nor
    // the decoded form of the second can be held whole.
    const size_t size = 80u << 20;
    const long memory_limit = 64l << 20;
    std::string noise(size, '\0');
    // A xorshift generator needs a nonzero start, because a zero state would stay zero. The size
    // is a multiple of 8, so the loop fills the string to its end.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&noise[i], &x, 8);
    }
    const std::string zeros(size, '\0');
    const std::string arc = write_archive({coded_file("noise", noise, 0, 8), coded_file("zeros", zeros, 1, 4)});
    // The archive alone exceeds the memory limit too, so mapping it in one piece would fail as
    // well.
    ASSERT_GT(fs::file_size(arc), size);
    for (const char* mode : {"-t", "-d", "-r"}) {
        SCOPED_TRACE(mode);
        const std::string out = dir / (std::string("big") + mode);
        ulvar_test::run_spec spec;
        spec.args = {mode, "-T", "2", arc};
        if (mode[1] != 't') spec.args.push_back(out);
        spec.address_space = memory_limit;
        run_result r = ulvar_test::run(spec);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (mode[1] == 'r') {
            EXPECT_EQ(r.out.rfind("noise: RECOVERED at L0 in ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("\nzeros: RECOVERED at L0 in "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("deep repair: 2 recovered (L0 2, L1 0, L2 0, L3 0), 0 failed"), std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.out, "  noise OK\n  zeros OK\n");
        }
        if (mode[1] != 't') {
            EXPECT_TRUE(slurp(out + "/noise") == noise);
            EXPECT_TRUE(slurp(out + "/zeros") == zeros);
            // Frees 160 MiB of extracted files before the next mode writes its own.
            fs::remove_all(out);
        }
    }
}

TEST_F(Extract, PathsLeavingTheDestinationAreRefusedBeforeAnythingIsWritten) {
    std::string out = dir / "out";
    ::mkdir(out.c_str(), 0755);
    // The paths climb out at once, are absolute, climb out after first going down, or end on the
    // destination itself; that last one leaves nothing outside but is refused too.
    for (std::string path : {"../evil", "/tmp/ulvar-xtest-evil", "d/../../evil", "d/.."}) {
        std::string arc = dir / "p.ulvar";
        // The first entry has a path of 2 and data of 4 bytes, together 6 like the "a" and "hello"
        // used earlier, so the refused entry again starts at offset 102. -y keeps later rounds
        // from asking about the files left by the first.
        spit(arc, archive_bytes({plain_file("ok", "fine"), plain_file(path, "evil"), plain_file("after", "x")}));
        run_result r = run_ulvar({"-d", "-y", arc, out});
        EXPECT_EQ(r.status, 3) << path;
        // Refused, and the walk goes on past it to the entry after.
        EXPECT_EQ(r.out, "  ok OK\n  after OK\n") << path;
        // The skipped length is the whole refused entry: its header, which grows with the path,
        // plus the 4 bytes of "evil".
        const std::string header = header_bytes(plain_file(path, "evil"));
        EXPECT_EQ(r.err, "ulvar: " + arc + ": entry at offset 102 refused (unsafe path or invalid field); skipped " +
                             std::to_string(header.size() + 4) + " bytes\n")
            << path;
    }
    // Seen from out, both "../evil" and "d/../../evil" would land here.
    EXPECT_FALSE(exists(dir / "evil"));
    EXPECT_FALSE(exists("/tmp/ulvar-xtest-evil"));
}

TEST_F(Extract, ExistingSymbolicLinksInTheDestinationAreNotFollowed) {
    std::string out = dir / "out", outside = dir / "outside";
    ::mkdir(out.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
    spit(outside + "/keep", "keep");
    // One link stands where the archive has a directory, the other where it has a file; both lead
    // to places outside the destination that really exist, so following them would succeed and
    // show.
    ASSERT_EQ(::symlink(outside.c_str(), (out + "/a").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep").c_str(), (out + "/f").c_str()), 0);

    // Covers the linked directory itself, a directory and files below it, and the linked file. The
    // last entry, g, has no link in its way and must still be written.
    std::string arc = write_archive({dir_entry("a/"), dir_entry("a/sub/"), plain_file("a/sub/x", "x"),
                                     plain_file("a/y", "y"), plain_file("f", "overwritten"), plain_file("g", "g")});
    run_result r = run_ulvar({"-d", "-y", arc, out});
    EXPECT_EQ(r.status, 2);
    // The refused directories were not made: they are not listed as made.
    EXPECT_EQ(r.out, "  g OK\n");
    // For the deeper paths the message names the component that is the link, out/a, not the full
    // target. -y permits overwriting but does not lift this refusal.
    EXPECT_EQ(r.err, "ulvar: a/: not following the symbolic link " + out + "/a\n" +
                         "ulvar: a/sub/: not following the symbolic link " + out + "/a\n" +
                         "ulvar: a/sub/x: not following the symbolic link " + out + "/a\n" +
                         "ulvar: a/y: not following the symbolic link " + out + "/a\n" +
                         "ulvar: f: not following the symbolic link " + out + "/f\n");
    // Had a link been followed, sub or y would have appeared beside keep.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), {}),
              std::vector<fs::path>{outside + "/keep"});
    EXPECT_EQ(slurp(outside + "/keep"), "keep");
    EXPECT_EQ(slurp(out + "/g"), "g");
}

TEST_F(Extract, ReadOnlyDirectoriesAreFilledAndGetTheirModesAtTheEnd) {
    // Run as an ordinary user when the tests run as root (as in CI): root
    // may write into a 0555 directory anyway and would hide the fault.
    std::string out = dir / "out";
    ::mkdir(out.c_str(), 0755);
    run_opts o;
    if (::geteuid() == 0) {
        // The unprivileged user must own the destination, or it could create nothing there.
        ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
        o.as_uid = 65534;
    }
    // Each directory comes before its contents, and neither ro/ nor ro/sub/ grants its owner write
    // permission. Setting these modes as soon as the directories are made would block the files
    // that follow, so they have to wait.
    std::string arc = write_archive({dir_entry("ro/", 0555), dir_entry("ro/sub/", 0500),
                                     plain_file("ro/sub/f", "inner", 0444), plain_file("ro/g", "g"),
                                     dir_entry("open/", 0777), dir_entry("zero/", 0)});
    ::chmod(arc.c_str(), 0644);
    run_result r = run_ulvar({"-d", arc, out}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "  ro/ (dir)\n  ro/sub/ (dir)\n  ro/sub/f OK\n  ro/g OK\n  open/ (dir)\n  zero/ (dir)\n");
    EXPECT_EQ(slurp(out + "/ro/sub/f"), "inner");
    EXPECT_EQ(slurp(out + "/ro/g"), "g");
    EXPECT_EQ(mode_of(out + "/ro"), 0555u);
    EXPECT_EQ(mode_of(out + "/ro/sub"), 0500u);
    EXPECT_EQ(mode_of(out + "/ro/sub/f"), 0444u);
    EXPECT_EQ(mode_of(out + "/open"), 0755u);  // stored 0777 less the umask 022
    // A stored mode of 0 is replaced for directories as well, by 0755 where a file gets 0644.
    EXPECT_EQ(mode_of(out + "/zero"), 0755u);
    EXPECT_EQ(mode_of(out), 0755u);  // an existing destination keeps its bits
}

TEST_F(Extract, UnwritableTargetRaisesTheStatusToTwoAndTheWalkGoesOn) {
    std::string out = dir / "out";
    ::mkdir(out.c_str(), 0755);
    ::mkdir((out + "/a").c_str(), 0755);  // a directory where the file "a" should go
    std::string arc = write_archive({plain_file("a", "x"), plain_file("b", "y")});
    run_result r = run_ulvar({"-d", "-y", arc, out});
    // -y allows replacing a file, not a directory. The failure is on the target's side, so the
    // status is 2 and not 3, and b is still written.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "  b OK\n");
    EXPECT_EQ(r.err, "ulvar: cannot write " + out + "/a: Is a directory\n");
}

TEST_F(Extract, RoundTripOfATreeMadeByCreate) {
    std::string src = dir / "src";
    fs::create_directories(src + "/sub/deeper");
    spit(src + "/text.txt", text_data);
    spit(src + "/empty", "");
    spit(src + "/sub/bin", bin_data);
    spit(src + "/sub/deeper/exec", "#!/bin/sh\n");
    ::chmod((src + "/sub/deeper/exec").c_str(), 0750);
    ::chmod((src + "/sub").c_str(), 0711);
    std::string arc = dir / "src.ulvar";
    run_result c = run_ulvar({"-c", src, arc});
    ASSERT_EQ(c.status, 0) << c.err;
    std::string out = dir / "out";
    run_result d = run_ulvar({"-d", arc, out});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    // The tree is stored under the last part of the source path, each directory before its
    // contents and names in sorted order.
    EXPECT_EQ(d.out,
              "  src/ (dir)\n  src/empty OK\n  src/sub/ (dir)\n  src/sub/bin OK\n  src/sub/deeper/ (dir)\n"
              "  src/sub/deeper/exec OK\n  src/text.txt OK\n");
    // Modes are compared with the source files rather than with constants, so whatever mode they
    // were created with is the one expected back.
    for (const char* f : {"text.txt", "empty", "sub/bin", "sub/deeper/exec"}) {
        EXPECT_EQ(slurp(out + "/src/" + f), slurp(src + "/" + f)) << f;
        EXPECT_EQ(mode_of(out + "/src/" + f), mode_of(src + "/" + f)) << f;
    }
    EXPECT_EQ(mode_of(out + "/src/sub"), 0711u);
}

// A header whose path length reads 0 is not the end of the archive when
// entries follow it: every mode says so and ends with 3, whether the header
// can be corrected (one flipped bit) or only skipped.
TEST_F(Extract, ZeroPathLengthBeforeMoreEntriesIsDamageInEveryMode) {
    fs::create_directories(dir / "r/docs");
    spit(dir / "r/docs/a.txt", "x\n");
    // The second string is only a label for messages; the option is passed on just when it is
    // "--no-index".
    for (const char* index : {"--no-index", "with index"}) {
        const std::string arc = dir / "r.ulvar";
        // The archive of the previous round is removed so that -c does not meet an existing
        // output.
        fs::remove(arc);
        std::vector<std::string> create = {"-c", "--recovery=0", "r", "r.ulvar"};
        if (std::string(index) == "--no-index") create.insert(create.begin() + 1, index);
        ASSERT_EQ(run_ulvar(create, in_dir(dir.path)).status, 0);
        const std::string good = slurp(arc);
        // The first entry header starts at offset 16 with its path length, low byte first. The
        // check makes sure that flipping the bit of value 2 in that byte really gives 0.
        ASSERT_EQ(good.substr(16, 2), std::string("\2\0", 2));  // "r/": path length 2
        std::string one_bit = good;
        one_bit[16] ^= 0x02;  // the flip: the length reads 0
        std::string wiped = one_bit;  // and beyond correction
        // Changes two bits in each of 30 bytes, offsets 46 to 75 of the file, which all lie inside
        // the first entry's header: 60 more wrong bits on top of the first flip.
        for (size_t i = 30; i < 60; ++i) wiped[16 + i] ^= 0x41;
        for (const std::string* bytes : {&one_bit, &wiped}) {
            const std::string bad = dir / "bad.ulvar";
            spit(bad, *bytes);
            std::vector<std::vector<std::string>> modes = {
                {"-t", bad}, {"-d", "-y", bad, dir / "out"}, {"-r", bad, dir / "rep"}};
            // Without an index the views walk the headers; with one they list
            // from the index alone, which the damage does not touch.
            if (std::string(index) == "--no-index")
                for (const char* v : {"-l", "-i", "-tr"}) modes.push_back({v, bad});
            for (const auto& m : modes) {
                const run_result r = run_ulvar(m);
                const std::string what = std::string(index) + " " + m[0] + (bytes == &wiped ? " wiped" : " one bit");
                EXPECT_EQ(r.status, 3) << what;
                // The wording differs between modes and kinds of damage, so only the presence of a
                // message is required.
                EXPECT_NE(r.err, "") << what;
                // The entries after the damaged one are still read.
                EXPECT_NE((r.out + r.err).find("a.txt"), std::string::npos) << what << "\n" << r.out;
            }
        }
    }
}

TEST(ExtractMkdirP, MakesEveryMissingLevelAndReportsTheLastFailure) {
    scratch dir;
    mode_t old = ::umask(022);
    // The trailing slash must not matter, and 0750 has no bit that the umask clears, so each level
    // made shows the mode asked for.
    EXPECT_EQ(ulvar_extract::mkdir_p((dir / "a/b/c/").c_str(), 0750), 0);
    EXPECT_EQ(mode_of(dir / "a"), 0750u);
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0750u);
    EXPECT_EQ(ulvar_extract::mkdir_p((dir / "a/b").c_str(), 0700), 0);  // existing: fine, untouched
    EXPECT_EQ(mode_of(dir / "a/b"), 0750u);
    spit(dir / "file", "");
    // Cleared so that the value checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(ulvar_extract::mkdir_p((dir / "file/x/y").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    ::umask(old);
}

}  // namespace
