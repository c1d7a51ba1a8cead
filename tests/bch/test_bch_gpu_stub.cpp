// SPDX-License-Identifier: BSD-2-Clause
// The CPU-only build's GPU entry points report no device and decline all
// work; only the mode is stored.
#include <gtest/gtest.h>

#include <cstring>

#include "bch/bch_cuda_stub.h"
#include "bch/chase_cuda_stub.h"

namespace {

// Alternates rejected and accepted values to show that a refused mode leaves the stored one
// unchanged. The mode outlives the test, so it has to end at 0, which other tests assert on entry.
TEST(BchGpuStub, ModeIsStoredAndChecked)
{
    ASSERT_EQ(bch_gpu_get_mode(), 0);
    EXPECT_EQ(bch_gpu_set_mode(3), -1);
    EXPECT_EQ(bch_gpu_get_mode(), 0);
    EXPECT_EQ(bch_gpu_set_mode(1), 0);
    EXPECT_EQ(bch_gpu_get_mode(), 1);  // stored although no device exists
    // The largest unsigned value becomes -1 if converted to int, where a check of the upper bound
    // alone would accept it.
    EXPECT_EQ(bch_gpu_set_mode(~0u), -1);
    EXPECT_EQ(bch_gpu_get_mode(), 1);
    EXPECT_EQ(bch_gpu_set_mode(2), 0);
    EXPECT_EQ(bch_gpu_get_mode(), 2);
    EXPECT_EQ(bch_gpu_set_mode(0), 0);
    EXPECT_EQ(bch_gpu_get_mode(), 0);
}

TEST(BchGpuStub, EntryPointsDecline)
{
    EXPECT_EQ(bch_gpu_set_device(0), -1);
    EXPECT_EQ(bch_gpu_get_device(), -1);
    EXPECT_EQ(bch_gpu_device_count(), 0);
    EXPECT_EQ(bch_gpu_available(), 0);
    EXPECT_EQ(bch_cuda_available(), 0);
    EXPECT_EQ(chase_cuda_available(), 0);

    char name[128];
    // The fill makes writes visible: a terminator must land in name[0] and nothing in name[1].
    std::memset(name, 'x', sizeof name);
    int major = 7, minor = 7;
    uint64_t mem = 7;
    EXPECT_EQ(bch_gpu_device_info(0, name, sizeof name, &major, &minor, &mem), -1);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(name[1], 'x');
    // Puts the marker back, since with a capacity of 0 not even the terminator may be written.
    name[0] = 'x';
    EXPECT_EQ(bch_gpu_device_info(0, name, 0, &major, &minor, &mem), -1);
    EXPECT_EQ(name[0], 'x');
    EXPECT_EQ(bch_gpu_device_info(0, nullptr, 128, nullptr, nullptr, nullptr), -1);

    bch_gpu_stats st;
    // The pattern ensures that the zeros found below come from the call, which clears the
    // statistics instead of leaving them alone.
    std::memset(&st, 0xab, sizeof st);
    bch_gpu_last_stats(&st);
    static_assert(sizeof st == 64);
    for (unsigned char c : st.bytes) EXPECT_EQ(c, 0);
    bch_gpu_last_stats(nullptr);

    const bch_poly* p = bch_poly_by_id(1);
    uint8_t buf[64] = {1, 2, 3};
    int32_t corr = 0;
    bch_batch_item it{buf, 3, 0, p, buf + 10, 20, 0, 0, 0};
    // Encoding returns a length, so it declines with 0, while the calls returning a status use -2,
    // distinct from the -1 given for a bad mode or device.
    EXPECT_EQ(bch_cuda_encode(buf, 3, p, buf + 10), 0u);
    EXPECT_EQ(bch_cuda_decode(buf, 4, 3, p, buf + 10, &corr), -2);
    EXPECT_EQ(bch_cuda_encode_batch(&it, 1), -2);
    EXPECT_EQ(bch_cuda_decode_batch(&it, 1), -2);
    uint64_t tr = 0, sp = 0, cwn = 0, sus[1] = {0};
    EXPECT_EQ(chase_cuda_scan1(buf, 4, 3, p, buf + 10, 1, sus, 1, &tr, &sp, &cwn), -2);
}

TEST(BchGpuPolicy, ModesAndThresholds)
{
    struct row {
        int mode;
        uint64_t len;
        int t, batch, want;
    };
    // Mode 2 refuses any length and mode 1 accepts even 0. Automatic rows sit one byte below and
    // exactly at a limit: 4194304 for t 32, 8388608 for t 16 to 31 and 16777216 below that, each
    // halved for batches. So 2097152 bytes at t 32 pass in a batch but not alone.
    const row rows[] = {
        {2, ~0ull, 32, 0, 0},        {2, ~0ull, 1, 1, 0},
        {1, 1, 1, 0, 1},             {1, 0, 8, 1, 1},
        {0, 4194303, 32, 0, 0},      {0, 4194304, 32, 0, 1},
        {0, 8388607, 16, 0, 0},      {0, 8388608, 16, 0, 1},
        {0, 8388608, 31, 0, 1},      {0, 16777215, 8, 0, 0},
        {0, 16777216, 15, 0, 1},     {0, 16777216, 1, 0, 1},
        {0, 2097151, 32, 1, 0},      {0, 2097152, 32, 1, 1},
        {0, 4194303, 16, 1, 0},      {0, 4194304, 16, 1, 1},
        {0, 8388607, 8, 1, 0},       {0, 8388608, 0, 1, 1},
        {7, 4194304, 32, 0, 1},      {7, 4194303, 32, 0, 0},  // unknown = auto
    };
    for (const row& r : rows)
        EXPECT_EQ(bch_gpu_policy(r.mode, r.len, r.t, r.batch), r.want)
            << "mode " << r.mode << " len " << r.len << " t " << r.t << " batch " << r.batch;
}

}  // namespace
