// SPDX-License-Identifier: BSD-2-Clause
// Memory helpers, the byte buffer, byte order, both CRCs and SHA-256.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/base.h"
#include "core/crc.h"
#include "core/report.h"
#include "tests/fixtures/helpers.h"

namespace {

using ulvar_test::random_bytes;

std::string hex(const uint8_t* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string sha_hex(const void* p, size_t n) {
    uint8_t d[32];
    ulvar_sha256(p, n, d);
    return hex(d, 32);
}

// Restores automatic selection after a test forced one SHA-256 path.
struct sha_impl_guard {
    ~sha_impl_guard() { ulvar_sha256_select(ULVAR_SHA256_AUTO); }
};

}  // namespace

TEST(Memory, XmallocZeroIsUsableAndXstrdupCopies) {
    void* p = xmalloc(0);
    ASSERT_NE(p, nullptr);
    static_cast<uint8_t*>(p)[0] = 0x5a;  // one byte is guaranteed
    p = xrealloc(p, 0);
    ASSERT_NE(p, nullptr);
    std::free(p);
    const char* s = "photos/2024/a.jpg";
    char* c = xstrdup(s);
    EXPECT_STREQ(c, s);
    EXPECT_NE(c, s);
    std::free(c);
}

// The core does not end the process itself: it hands the status to the
// fatal callback of the reporter, here one that ends the run with whatever
// status it is given, as the command's does.
namespace {
[[noreturn]] void exit_with(void*, int status) { std::_Exit(status); }
}  // namespace

TEST(MemoryDeathTest, OutOfMemoryEndsWithStatusTwo) {
    ulvar_set_progname("ulvar-test");
    const ulvar_reporter before = ulvar_set_reporter({nullptr, nullptr, exit_with});
    EXPECT_EXIT(die_oom(), testing::ExitedWithCode(2),
                "^ulvar-test: out of memory\n$");
    // C++ allocations end the same way: the installed handler is die_oom.
    ulvar_install_new_handler();
    std::new_handler h = std::get_new_handler();
    ASSERT_NE(h, nullptr);
    EXPECT_EXIT(h(), testing::ExitedWithCode(2), "^ulvar-test: out of memory\n$");
    // Without a fatal callback nobody can end the run in order: it still
    // ends, after the message, and never returns to the caller.
    ulvar_set_reporter({});
    EXPECT_DEATH(die_oom(), "^ulvar-test: out of memory\n");
    ulvar_set_reporter(before);
    ulvar_set_progname("ulvar");
}

TEST(Buffer, GrowthRule) {
    std::vector<uint8_t> src = random_bytes(9000, 1);
    buf b;
    buf_init(&b);
    EXPECT_EQ(b.data, nullptr);
    buf_append(&b, src.data(), 0);
    EXPECT_EQ(b.cap, 0u);
    buf_append(&b, src.data(), 1);
    EXPECT_EQ(b.cap, 4096u);
    EXPECT_EQ(b.len, 1u);
    buf_append(&b, src.data() + 1, 4095);
    EXPECT_EQ(b.cap, 4096u);  // exactly full: no growth
    buf_append(&b, src.data() + 4096, 1);
    EXPECT_EQ(b.cap, 8192u);
    ASSERT_EQ(b.len, 4097u);
    EXPECT_EQ(std::memcmp(b.data, src.data(), 4097), 0);
    buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);

    buf_append(&b, src.data(), 5000);
    EXPECT_EQ(b.cap, 8192u);
    buf_append(&b, src.data() + 5000, 4000);
    EXPECT_EQ(b.cap, 16384u);
    ASSERT_EQ(b.len, 9000u);
    EXPECT_EQ(std::memcmp(b.data, src.data(), 9000), 0);
    buf_free(&b);

    // From empty, one big append goes straight to the power of two above.
    buf_append(&b, std::vector<uint8_t>(40000).data(), 40000);
    EXPECT_EQ(b.cap, 65536u);
    buf_free(&b);
}

TEST(ByteOrder, LittleEndianOnEveryWidth) {
    uint8_t p[8];
    put64le(p, 0x0102030405060708ULL);
    const uint8_t want[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(p, want, 8), 0);
    EXPECT_EQ(get64le(p), 0x0102030405060708ULL);
    put32le(p, 0xA1B2C3D4u);
    EXPECT_EQ(p[0], 0xD4);
    EXPECT_EQ(p[3], 0xA1);
    EXPECT_EQ(get32le(p), 0xA1B2C3D4u);
    put16le(p, 0xBEEF);
    EXPECT_EQ(p[0], 0xEF);
    EXPECT_EQ(p[1], 0xBE);
    EXPECT_EQ(get16le(p), 0xBEEF);
    put64le(p, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(get64le(p), 0xFFFFFFFFFFFFFFFFULL);
}

TEST(Crc, KnownValues) {
    const char* check = "123456789";
    EXPECT_EQ(crc32_of(check, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_of(nullptr, 0), 0u);
    EXPECT_EQ(crc16_of(check, 9), 0x29B1);
    EXPECT_EQ(crc16_of(nullptr, 0), 0xFFFF);
    EXPECT_EQ(crc16_of("abc", 3), 0x514A);
    EXPECT_EQ(crc32_of_bytewise(check, 9), 0xCBF43926u);
    EXPECT_EQ(crc16_of_bytewise(check, 9), 0x29B1);
    // Longer than one 16-byte step, so the sliced loop is exercised.
    const char* fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(crc32_of(fox, std::strlen(fox)), 0x414FA339u);
}

TEST(Crc, SlicedEqualsBytewiseForAllLengthsAndOffsets) {
    std::vector<uint8_t> data = random_bytes(4096 + 64, 7);
    for (size_t off = 0; off < 17; ++off)
        for (size_t n = 0; n < 200; ++n) {
            ASSERT_EQ(crc32_of(data.data() + off, n),
                      crc32_of_bytewise(data.data() + off, n))
                << "offset " << off << " length " << n;
            ASSERT_EQ(crc16_of(data.data() + off, n),
                      crc16_of_bytewise(data.data() + off, n))
                << "offset " << off << " length " << n;
        }
    EXPECT_EQ(crc32_of(data.data(), 4096 + 61),
              crc32_of_bytewise(data.data(), 4096 + 61));
    EXPECT_EQ(crc16_of(data.data(), 4096 + 61),
              crc16_of_bytewise(data.data(), 4096 + 61));
    // Degenerate inputs that a table slicing bug could mistreat.
    std::vector<uint8_t> ff(1000, 0xFF), zero(1000, 0);
    EXPECT_EQ(crc16_of(ff.data(), ff.size()),
              crc16_of_bytewise(ff.data(), ff.size()));
    EXPECT_EQ(crc32_of(zero.data(), zero.size()),
              crc32_of_bytewise(zero.data(), zero.size()));
}

// The carry-less fold and the sliced table loop each against the
// byte-at-a-time reference, on lengths that take the fold through its four
// lanes, its single folds and the table loop's tail; and the fold is in use
// wherever the CPU can run it, so a fold that fails its own check (and
// quietly falls back) shows here rather than as a slower program.
TEST(Crc, Crc16FoldAndTableLoopEachEqualBytewise) {
    const std::vector<uint8_t> data = random_bytes(70000, 5);
    const int prev = crc16_set_fold(1);
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3")) {
        EXPECT_EQ(crc16_fold_active(), 1) << "the fold failed its check or is never chosen";
    }
#endif
    for (int fold : {1, 0}) {
        crc16_set_fold(fold);
        if (!fold) {
            EXPECT_EQ(crc16_fold_active(), 0);
        }
        for (size_t off = 0; off < 3; ++off)
            for (size_t n = 0; n < 700; ++n)
                ASSERT_EQ(crc16_of(data.data() + off, n), crc16_of_bytewise(data.data() + off, n))
                    << "fold " << fold << " offset " << off << " length " << n;
        for (size_t n : {size_t(4096), size_t(65536 + 17), data.size()})
            EXPECT_EQ(crc16_of(data.data(), n), crc16_of_bytewise(data.data(), n))
                << "fold " << fold << " length " << n;
        EXPECT_EQ(crc16_update(crc16_of(data.data(), 5), data.data() + 5, 999),
                  crc16_of_bytewise(data.data(), 1004))
            << "fold " << fold;
    }
    crc16_set_fold(prev);
}

TEST(Crc, Crc16ContinuedOverPiecesEqualsWhole) {
    // Data read in pieces must get the CRC of the whole, wherever it is cut
    // (inside and across the 16-byte steps).
    std::vector<uint8_t> data = random_bytes(300, 11);
    const uint16_t whole = crc16_of_bytewise(data.data(), data.size());
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        uint16_t c = crc16_update(crc16_of(data.data(), cut), data.data() + cut,
                                  data.size() - cut);
        ASSERT_EQ(c, whole) << "cut at " << cut;
    }
    EXPECT_EQ(crc16_update(crc16_of("1234", 4), "56789", 5), 0x29B1);
}

TEST(Crc, Crc16OfPiecesSummedApartCombinesToTheWhole) {
    // Each piece summed from 0 on its own, joined in order: the CRC of the
    // whole for every cut, empty pieces included, and over a long piece.
    std::vector<uint8_t> data = random_bytes(70000, 5);
    const uint16_t whole = crc16_of_bytewise(data.data(), data.size());
    for (size_t cut : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(63), size_t(64),
                       size_t(4097), size_t(69999), size_t(70000)}) {
        const uint16_t a = crc16_of(data.data(), cut);
        const uint16_t b0 = crc16_update(0, data.data() + cut, data.size() - cut);
        EXPECT_EQ(crc16_combine(a, b0, data.size() - cut), whole) << "cut at " << cut;
    }
    uint16_t c = crc16_of(nullptr, 0);
    for (size_t at = 0; at < data.size(); at += 9000) {
        const size_t n = std::min<size_t>(9000, data.size() - at);
        c = crc16_combine(c, crc16_update(0, data.data() + at, n), n);
    }
    EXPECT_EQ(c, whole);
    EXPECT_EQ(crc16_combine(crc16_of("1234", 4), crc16_update(0, "56789", 5), 5), 0x29B1);
}

TEST(Sha256, FipsExamples) {
    struct {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
         "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    sha_impl_guard guard;
    std::vector<ulvar_sha256_impl> impls = {ULVAR_SHA256_PORTABLE};
    if (ulvar_sha256_shani_available()) impls.push_back(ULVAR_SHA256_SHANI);
    for (ulvar_sha256_impl impl : impls) {
        ASSERT_EQ(ulvar_sha256_select(impl), 0);
        for (const auto& c : cases)
            EXPECT_EQ(sha_hex(c.msg.data(), c.msg.size()), c.digest)
                << "impl " << impl << " length " << c.msg.size();
    }
}

TEST(Sha256, PathsAgreeOneShotAndInPieces) {
    // Lengths around the padding boundaries (55/56 spill into a second
    // block, 63/64/65 straddle a block) and a spread beyond.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {447, 448, 511, 512, 513, 1000, 4095, 4096, 4097, 65537})
        lengths.push_back(n);
    std::vector<uint8_t> data = random_bytes(65537, 99);
    std::mt19937 rng(5);
    sha_impl_guard guard;
    const bool shani = ulvar_sha256_shani_available() != 0;
    for (size_t n : lengths) {
        ASSERT_EQ(ulvar_sha256_select(ULVAR_SHA256_PORTABLE), 0);
        uint8_t ref[32];
        ulvar_sha256(data.data(), n, ref);
        if (shani) {
            ASSERT_EQ(ulvar_sha256_select(ULVAR_SHA256_SHANI), 0);
            uint8_t d[32];
            ulvar_sha256(data.data(), n, d);
            ASSERT_EQ(hex(d, 32), hex(ref, 32)) << "SHA-NI, length " << n;
        }
        // Random splits, including empty pieces, through the selected path.
        for (int round = 0; round < 3; ++round) {
            ulvar_sha256_ctx ctx;
            ulvar_sha256_init(&ctx);
            size_t pos = 0;
            while (pos < n) {
                size_t piece = std::min<size_t>(n - pos, rng() % 130);
                ulvar_sha256_update(&ctx, data.data() + pos, piece);
                pos += piece;
            }
            uint8_t d[32];
            ulvar_sha256_final(&ctx, d);
            ASSERT_EQ(hex(d, 32), hex(ref, 32)) << "pieces, length " << n;
        }
    }
    if (!shani) GTEST_SKIP() << "CPU without SHA extensions: only the portable path ran";
}
