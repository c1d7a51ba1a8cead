// SPDX-License-Identifier: BSD-2-Clause
// What protects the entries, damaged the way media fail: the global header
// lost to a zeroed or erased sector, the recovery record's own tables hit by
// scattered flips, and the scrub's report of each layer.  Through the built
// program.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/fixtures/helpers.h"

namespace {

using namespace ulvar_test;

std::string noise(size_t n, uint32_t seed) {
    const std::vector<uint8_t> b = random_bytes(n, seed);
    return std::string(b.begin(), b.end());
}

run_result ulvar(std::vector<std::string> args) {
    run_spec spec;
    spec.args = std::move(args);
    return run(spec);
}

bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Three files: `a` first and large, so that a sector lost at offset 0 takes
// its header and some of its data, and two more after it that the loss does
// not reach.
struct tree_fixture {
    scratch_dir dir{"ulvar-protect"};
    std::string tree;
    tree_fixture() {
        tree = (dir / "t").string();
        spit(dir / "t/a", noise(30000, 1));
        spit(dir / "t/b", noise(7000, 2));
        std::string words;
        for (int i = 0; i < 3000; ++i) words += "word " + std::to_string(i) + "\n";
        spit(dir / "t/c", words);
    }
    std::string make(const std::string& name, std::vector<std::string> opts) {
        const std::string arc = (dir / name).string();
        std::vector<std::string> args = {"-c", "-y"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(tree);
        args.push_back(arc);
        EXPECT_EQ(ulvar(args).status, 0) << name;
        return arc;
    }
};

void fill(const std::string& path, uint64_t off, uint64_t len, char with) {
    std::string b = slurp(path);
    ASSERT_LE(off + len, b.size());
    std::memset(b.data() + off, with, len);
    spit(path, b);
}

// A global header lost to a zeroed (or erased, 0xFF) sector is damage to an
// archive whose entries follow, found by the entry at offset 16, by the
// trailer's footer or by the resync scan when the sector took the first
// entry's header too: every reading mode reads on, and the files the loss
// did not reach come back whole.  Bytes that are neither a fill nor
// followed by a trailer stay "not an ulvar archive".
TEST(Protect, DestroyedGlobalHeaderIsDamageWhenEntriesFollow) {
    tree_fixture fx;
    // Without a record, so that what the header alone costs shows.
    const std::string indexed = fx.make("indexed.ulvar", {"--recovery=0"});
    const std::string bare = fx.make("bare.ulvar", {"--recovery=0", "--no-index"});
    struct tcase {
        const char* what;
        const std::string& source;
        uint64_t len;   // bytes filled from offset 0
        char with;
        bool a_survives;  // the loss stays within the global header
    } cases[] = {
        {"16 zeroed bytes, indexed", indexed, 16, '\0', true},
        {"16 zeroed bytes, no index", bare, 16, '\0', true},
        {"16 erased bytes, no index", bare, 16, '\xff', true},
        {"zeroed 4 KiB sector, indexed (the footer)", indexed, 4096, '\0', false},
        {"zeroed 4 KiB sector, no index (the resync scan)", bare, 4096, '\0', false},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string arc = (fx.dir / "hit.ulvar").string();
        spit(arc, slurp(c.source));
        fill(arc, 0, c.len, c.with);
        const std::string header_msg = "ulvar: " + arc + ": damaged archive header";
        const run_result t = ulvar({"-t", arc});
        EXPECT_EQ(t.status, 3);
        EXPECT_TRUE(contains(t.err, header_msg)) << t.err;
        EXPECT_FALSE(contains(t.err, "not an ulvar archive")) << t.err;
        EXPECT_TRUE(contains(t.out, "t/b OK")) << t.out;
        EXPECT_TRUE(contains(t.out, "t/c OK")) << t.out;
        EXPECT_EQ(contains(t.out, "t/a OK"), c.a_survives) << t.out;

        const std::string out = (fx.dir / "out").string();
        fs::remove_all(out);
        const run_result d = ulvar({"-d", "-y", arc, out});
        EXPECT_EQ(d.status, 3);
        EXPECT_EQ(slurp(out + "/t/b"), slurp(fx.dir / "t/b"));
        EXPECT_EQ(slurp(out + "/t/c"), slurp(fx.dir / "t/c"));
        if (c.a_survives) {
            EXPECT_EQ(slurp(out + "/t/a"), slurp(fx.dir / "t/a"));
        } else {
            continue;  // -r would search the zeroed entry at length
        }
        const std::string rep = (fx.dir / "rep").string();
        fs::remove_all(rep);
        const run_result r = ulvar({"-r", arc, rep});
        EXPECT_FALSE(contains(r.err, "is not an ULVR or OXTA archive")) << r.err;
        EXPECT_EQ(slurp(rep + "/t/a"), slurp(fx.dir / "t/a"));
        EXPECT_EQ(slurp(rep + "/t/c"), slurp(fx.dir / "t/c"));
    }
    // Garbage that is no fill, before entries but no trailer: another file.
    const std::string foreign = (fx.dir / "foreign.ulvar").string();
    std::string b = slurp(bare);
    const std::string head = std::string("PK\x03\x04", 4) + " not ours!!!";
    ASSERT_EQ(head.size(), 16u);
    std::memcpy(b.data(), head.data(), head.size());
    spit(foreign, b);
    const run_result t = ulvar({"-t", foreign});
    EXPECT_EQ(t.status, 3);
    EXPECT_EQ(t.err, "ulvar: " + foreign + " is not an ulvar archive (bad magic/version)\n");
}

// What the record rebuilds, -d gives back without a search: the damage a
// medium does (one zeroed sector, ten scattered ones, a burst of flipped
// bytes, a zeroed run of 1 % of the file) leaves every file byte for byte,
// read through a healed copy in the temporary directory while the archive
// itself stays as it was; the run ends with status 0 (every file came
// back, as the record is reported "all repairable") and names the command
// that heals the archive.  -t tells the same command.
TEST(Protect, ExtractReadsThroughTheRecord) {
    scratch_dir dir{"ulvar-protect"};
    for (int i = 0; i < 12; ++i) spit(dir / ("t/f" + std::to_string(i)), noise(100000, uint32_t(10 + i)));
    const std::string arc = (dir / "r.ulvar").string();
    ASSERT_EQ(ulvar({"-c", "-y", "--recovery=10", (dir / "t").string(), arc}).status, 0);
    const std::string orig = slurp(arc);
    const uint64_t size = orig.size();
    const std::string tmpdir = (dir / "tmp").string();
    fs::create_directories(tmpdir);
    struct tcase {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> runs;  // (offset, length)
        char how;                                          // '0' zeroed, 'x' flipped
    };
    std::vector<std::pair<uint64_t, uint64_t>> ten;
    for (uint64_t i = 0; i < 10; ++i) ten.emplace_back(4096 * (3 + 27 * i), 4096);
    const tcase cases[] = {
        {"one zeroed sector", {{4096 * 40, 4096}}, '0'},
        {"ten scattered sectors", ten, '0'},
        {"a 512-byte burst", {{300000, 512}}, 'x'},
        {"a zeroed run of 1 %", {{500000, size / 100}}, '0'},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = orig;
        for (const auto& [off, len] : c.runs)
            for (uint64_t i = off; i < off + len; ++i) b[i] = c.how == '0' ? '\0' : char(b[i] ^ 0x5A);
        spit(arc, b);
        const std::string out = (dir / "out").string();
        fs::remove_all(out);
        // A temporary directory of its own, so that what is left there is
        // this run's (other runs share /tmp).
        run_spec dspec;
        dspec.args = {"-d", "-y", arc, out};
        dspec.env = {{"TMPDIR", tmpdir}};
        const run_result d = run(dspec);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(contains(d.err, "ulvar -r --in-place " + arc + " heals the archive itself")) << d.err;
        for (int i = 0; i < 12; ++i) {
            const std::string f = "t/f" + std::to_string(i);
            EXPECT_EQ(slurp(out + "/" + f), slurp(dir / f)) << f;
        }
        EXPECT_TRUE(slurp(arc) == b);
        // -t reads through a healed copy too: every file tests OK, status
        // 0, and the record's report still says where the damage lies.
        run_spec tspec;
        tspec.args = {"-t", arc};
        tspec.env = {{"TMPDIR", tmpdir}};
        const run_result t = run(tspec);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_TRUE(contains(t.err, "the recovery record can rebuild the damage; ulvar -r --in-place " + arc +
                                        " heals it\n"))
            << t.err;
        EXPECT_TRUE(contains(t.err, "ulvar: " + arc + ": damaged; read through a copy rebuilt from its recovery "
                                    "record; ulvar -r --in-place " + arc + " heals the archive itself\n"))
            << t.err;
        for (int i = 0; i < 12; ++i) EXPECT_TRUE(contains(t.out, "  t/f" + std::to_string(i) + " OK\n")) << t.out;
        EXPECT_TRUE(contains(t.out, "recovery record: damaged bytes ")) << t.out;
        EXPECT_TRUE(contains(t.out, "all repairable")) << t.out;
        EXPECT_TRUE(slurp(arc) == b);
    }
    // Beyond what the record rebuilds (a zeroed run of a fifth of the
    // archive), -t still reads through the partly rebuilt copy and fails.
    {
        std::string b = orig;
        std::memset(b.data() + 4096, 0, size / 5);
        spit(arc, b);
        run_spec tspec;
        tspec.args = {"-t", arc};
        tspec.env = {{"TMPDIR", tmpdir}};
        const run_result t = run(tspec);
        EXPECT_EQ(t.status, 3) << t.err;
        EXPECT_TRUE(contains(t.err, "read through a copy partly rebuilt from its recovery record")) << t.err;
        EXPECT_TRUE(contains(t.out, "FAILED") || contains(t.err, "corrupt or unrecoverable")) << t.out << t.err;
        EXPECT_TRUE(slurp(arc) == b);
    }
    // Nothing of the healed copies is left behind.
    for (const auto& e : fs::directory_iterator(tmpdir)) ADD_FAILURE() << "left behind: " << e.path();
}

// -c and -a write a recovery record unless --recovery=0: a small archive
// gets the share for its size (10 % below 2 MiB), the same bytes as asking
// for it; an append adds one to an archive without, and keeps the share of
// the one it finds.  A pipe cannot be read back: it gets none, silently,
// unless one was asked for.
TEST(Protect, RecordIsOnByDefault) {
    tree_fixture fx;
    spit(fx.dir / "more", "appended\n");
    struct tcase {
        const char* what;
        std::vector<std::string> made, appended;  // options of -c, of -a (empty: no append)
        bool record;
        // A record's archive is byte for byte the one these options make.
        std::vector<std::string> twin_made, twin_appended;
    } cases[] = {
        {"create", {}, {}, true, {"--recovery=10"}, {}},
        {"create without", {"--recovery=0"}, {}, false, {}, {}},
        {"append to an archive without one", {"--recovery=0"}, {"-y"}, true, {"--recovery=0"}, {"-y", "--recovery=10"}},
        {"append without one", {"--recovery=0"}, {"-y", "--recovery=0"}, false, {}, {}},
        {"append keeps the share", {"--recovery=3"}, {"-y"}, true, {"--recovery=3"}, {"-y", "--recovery=3"}},
    };
    auto make = [&](const std::string& name, const std::vector<std::string>& made,
                    const std::vector<std::string>& appended) {
        const std::string arc = fx.make(name, made);
        if (!appended.empty()) {
            std::vector<std::string> args = {"-a"};
            args.insert(args.end(), appended.begin(), appended.end());
            args.insert(args.end(), {arc, (fx.dir / "more").string()});
            EXPECT_EQ(ulvar(args).status, 0);
        }
        return arc;
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = make("a.ulvar", c.made, c.appended);
        const run_result t = ulvar({"-t", a});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(contains(t.out, "recovery record: no damage\n"), c.record) << t.out;
        if (c.record) {
            EXPECT_TRUE(slurp(a) == slurp(make("b.ulvar", c.twin_made, c.twin_appended)));
        }
    }
    run_spec piped;
    piped.args = {"-c", fx.tree, "-"};
    const run_result p = run(piped);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err.find("recovery record"), std::string::npos) << p.err;
}

// The scrub tells: -t's summary line gives the state of the index, the
// record and the trailer, and --strict exits 3 whenever one of them is
// damaged, and for bytes after the trailer, a trailer cut by one byte, a
// flipped entry count or reserved bytes that are not zero, all of which
// leave every entry readable.
TEST(Protect, StrictTestTellsEveryProtectionLayer) {
    tree_fixture fx;
    const std::string clean = fx.make("clean.ulvar", {});
    const uint64_t head = slurp(fx.make("head.ulvar", {"--recovery=0", "--no-index"})).size();
    const std::string orig = slurp(clean);
    const uint64_t size = orig.size();
    struct tcase {
        const char* what;
        std::function<void(std::string&)> damage;
        const char* layers;
    } cases[] = {
        {"clean", [](std::string&) {}, "index ok, record ok, trailer ok"},
        {"a byte after the trailer", [](std::string& b) { b += 'J'; }, "trailer damaged"},
        {"the trailer cut by one byte", [&](std::string& b) { b.resize(size - 1); }, "trailer damaged"},
        {"the entry count flipped", [](std::string& b) { b[6] ^= 1; }, "index damaged"},
        {"a reserved byte of the global header", [](std::string& b) { b[12] = 1; }, "trailer ok"},
        {"the index zeroed", [&](std::string& b) { std::memset(b.data() + head + 48, 0, 152); },
         "index damaged"},
        {"a flip in the record", [&](std::string& b) { b[size - 300] ^= 0x10; }, "record damaged, repairable"},
    };
    const std::string arc = (fx.dir / "x.ulvar").string();
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = orig;
        c.damage(b);
        spit(arc, b);
        const run_result t = ulvar({"-t", "-v", "--strict", arc});
        const bool is_clean = std::strcmp(c.what, "clean") == 0;
        EXPECT_EQ(t.status, is_clean ? 0 : 3) << t.err;
        EXPECT_TRUE(contains(t.err, "ulvar: 4 entries tested, 0 bits corrected, 0 failed; ")) << t.err;
        EXPECT_TRUE(contains(t.err, c.layers)) << t.err;
        EXPECT_EQ(contains(t.err, "a layer that protects the entries is damaged or missing (--strict)"),
                  !is_clean)
            << t.err;
    }
    // A flipped end-marker byte before an index: the walk goes by the index
    // and every entry reads, but a reader without the index stops there, so
    // --strict says so and exits 3; without --strict the test passes.
    const std::string norec = fx.make("norec.ulvar", {"--recovery=0"});
    const std::string plain = slurp(norec);
    const std::string marker = "ulvar: " + arc + ": the end marker at offset " + std::to_string(head - 2) +
                               " is damaged; read past it by the index (--strict)\n";
    struct mcase {
        const char* what;
        uint64_t at;    // byte flipped (none past the end)
        uint8_t with;
    } marks[] = {{"clean", UINT64_MAX, 0}, {"first byte", head - 2, 0x01}, {"second byte", head - 1, 0x80}};
    for (const mcase& c : marks) {
        SCOPED_TRACE(c.what);
        std::string b = plain;
        if (c.at != UINT64_MAX) b[c.at] = char(b[c.at] ^ c.with);
        spit(arc, b);
        const bool damaged = c.at != UINT64_MAX;
        const run_result strict = ulvar({"-t", "--strict", arc});
        EXPECT_EQ(strict.status, damaged ? 3 : 0) << strict.err;
        EXPECT_EQ(contains(strict.err, marker), damaged) << strict.err;
        const run_result lenient = ulvar({"-t", arc});
        EXPECT_EQ(lenient.status, 0) << lenient.err;
        EXPECT_EQ(lenient.err.find("end marker"), std::string::npos) << lenient.err;
    }
}

}  // namespace
