#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "channel/channel_group.h"
#include "engine/channelizer.h"
#include "engine/signal_registration.h"
#include "tessaleon.h"
#include "test_support.h"

namespace tessaleon {
namespace {

using test::FileExists;
using test::FileSize;
using test::TempDir;

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

struct BandCase {
    int64_t rate;
    int32_t decimation;
    int64_t highest;  // the largest accepted |f|
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.rate << " Hz, D " << c.decimation; }

class AcceptedBand : public ::testing::TestWithParam<BandCase> {};

TEST_P(AcceptedBand, BoundsAreInclusiveAndExact) {
    const auto [rate, d, highest] = GetParam();
    EXPECT_TRUE(SignalFitsCapture(rate, highest, d));
    EXPECT_TRUE(SignalFitsCapture(rate, -highest, d));
    EXPECT_FALSE(SignalFitsCapture(rate, highest + 1, d));
    EXPECT_FALSE(SignalFitsCapture(rate, -highest - 1, d));
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedBand,
                         ::testing::Values(BandCase{10000000, 4, 3750000}, BandCase{10000000, 16, 4687500},
                                           BandCase{10000000, 1, 0}, BandCase{1000001, 2, 250000},
                                           BandCase{1000001, 8, 437500}, BandCase{2048000, 8, 896000},
                                           BandCase{1000000, 64, 492187},
                                           // Near the int64 limit: floor(fs (D-1) / 2D) with fs = 2^63 - 1.
                                           BandCase{kMax64, 2, kMax64 / 4},
                                           BandCase{kMax64, 131072, 4611650834055299071}));

TEST(SignalFitsCapture, NoOverflowAtTheLimits) {
    for (int32_t d : {1, 2, 64, 131072}) {
        EXPECT_FALSE(SignalFitsCapture(10000000, kMax64, d)) << d;
        EXPECT_FALSE(SignalFitsCapture(10000000, kMin64, d)) << d;
        EXPECT_FALSE(SignalFitsCapture(kMax64, kMax64, d)) << d;
        EXPECT_FALSE(SignalFitsCapture(kMax64, kMin64, d)) << d;
    }
    EXPECT_TRUE(SignalFitsCapture(kMax64, 0, 1));
}

TEST(SignalFitsCapture, RefusesUnsupportedFactorsAndRates) {
    for (int32_t d : {0, -1, -4, 3, 6, 131073, 262144, std::numeric_limits<int32_t>::min()})
        EXPECT_FALSE(SignalFitsCapture(10000000, 0, d)) << d;
    for (int64_t rate : {int64_t{0}, int64_t{-10000000}, kMin64}) EXPECT_FALSE(SignalFitsCapture(rate, 0, 64)) << rate;
}

struct ChannelCase {
    int64_t rate;
    int32_t decimation;
    int64_t frequency;
    int32_t startBin;
    double residual;
    const char* fileName;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.fileName << " at " << c.rate << " Hz"; }

class ChannelPlacement : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelPlacement, StartBinResidualAndName) {
    const ChannelCase c = GetParam();
    TempDir dir;
    const std::string outputDir = dir.path();
    ChannelGroup* group = CreateChannelGroup(outputDir, c.rate, c.decimation);
    AppendChannel(*group, c.frequency);
    ASSERT_EQ(group->channels.size(), 1u);
    const OutputChannel& channel = *group->channels[0];
    EXPECT_EQ(channel.startBin, c.startBin);
    EXPECT_DOUBLE_EQ(channel.residualFrequency, c.residual);
    EXPECT_EQ(channel.fileName, outputDir + "/" + c.fileName);
    EXPECT_EQ(FileSize(channel.fileName), 0);
    ReleaseGroup(group);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelPlacement,
    ::testing::Values(ChannelCase{10000000, 64, 1000000, 4967628, 0.95367431640625, "1000000_64.dat"},
                      ChannelCase{10000000, 64, -1000000, 3289907, 0.2384185791015625, "-1000000_64.dat"},
                      ChannelCase{10000000, 64, 0, 4128768, 0.0, "0_64.dat"},
                      ChannelCase{10000000, 64, 1, 4128768, 1.0, "1_64.dat"},
                      ChannelCase{10000000, 64, -1, 4128767, 0.1920928955078125, "-1_64.dat"},
                      ChannelCase{10000000, 64, -4921875, 0, 0.0, "-4921875_64.dat"},
                      ChannelCase{10000000, 64, 4921875, 8257536, 0.0, "4921875_64.dat"},
                      ChannelCase{8388608, 64, 1000, 4129768, 0.0, "1000_64.dat"},
                      ChannelCase{10000000, 1, 0, 0, 0.0, "0_1.dat"}));

TEST(ChannelGroup, GeometryOfAFactor) {
    const std::string outputDir = "unused";
    ChannelGroup* group = CreateChannelGroup(outputDir, 1000001, 2);
    EXPECT_DOUBLE_EQ(group->outputRate, 500000.5);
    EXPECT_EQ(group->gain, 0.5);
    EXPECT_EQ(group->bandSize, 4194304);
    EXPECT_EQ(group->responseLength, 4194304);
    EXPECT_EQ(group->inversePlan->order, 22);
    EXPECT_TRUE(group->firstBlock);
    EXPECT_EQ(group->samplesWritten, 0);
    EXPECT_TRUE(group->channels.empty());
    // The weights above the centre mirror those below it, conjugated.
    const ComplexFloat* w = group->filterResponse;
    const int32_t m = group->bandSize;
    for (int32_t k : {1, 1000, m / 2 - 1}) {
        EXPECT_EQ(w[m - k].re, w[k].re);
        EXPECT_EQ(w[m - k].im, -w[k].im);
    }
    ReleaseGroup(group);
    EXPECT_EQ(group, nullptr);
}

TEST(OutputFileName, DirectoryIsUsedUnchangedAndNoneIsTheCurrentOne) {
    EXPECT_EQ(OutputFileName("out", 1000000, 64), "out/1000000_64.dat");
    EXPECT_EQ(OutputFileName("out/", 1000000, 64), "out//1000000_64.dat");
    EXPECT_EQ(OutputFileName("", 1000000, 64), "1000000_64.dat");  // the current folder, not the root
    EXPECT_EQ(OutputFileName("x", kMin64, 131072), "x/-9223372036854775808_131072.dat");
}

// Registration through the exports, and what it does on disk.
class Registration : public ::testing::Test {
protected:
    TempDir dir;
    TessaleonChannelizer* Open(int64_t rate = 10000000) {
        return InitKZW(rate, dir.File("capture.iq").c_str(), dir.path().c_str());
    }
};

TEST_F(Registration, FileExistsEmptyAtOnceAndAnOldOneIsCut) {
    test::WriteBytes(dir.File("1000000_64.dat"), "old contents");
    TessaleonChannelizer* handle = Open();
    const int64_t f[] = {1000000, -2500000};
    const int32_t d[] = {64, 64};
    ASSERT_EQ(AddSignals(handle, f, d, 2), 1);
    EXPECT_EQ(FileSize(dir.File("1000000_64.dat")), 0);
    EXPECT_EQ(FileSize(dir.File("-2500000_64.dat")), 0);
    EXPECT_EQ(test::StateOf(handle).factors.size(), 1u);
    EXPECT_EQ(test::ChannelsOf(test::StateOf(handle), 64).size(), 2u);
    FreeKZW(handle);
}

TEST_F(Registration, SameSignalTwiceGivesOneFileHeldByTheFirst) {
    TessaleonChannelizer* handle = Open();
    const int64_t f[] = {1000000, 1000000};
    const int32_t d[] = {64, 64};
    ASSERT_EQ(AddSignals(handle, f, d, 2), 1);
    const auto channels = test::ChannelsOf(test::StateOf(handle), 64);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_TRUE(channels[0].fileOpen);
    EXPECT_FALSE(channels[1].fileOpen);
    FreeKZW(handle);
}

TEST_F(Registration, AFileHeldElsewhereIsLeftIntact) {
    const std::string name = dir.File("1000000_64.dat");
    test::WriteBytes(name, "somebody else's data");
    // Another program holds the file.
    const int fd = ::open(name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    TessaleonChannelizer* handle = Open();
    const int64_t f[] = {1000000};
    const int32_t d[] = {64};
    ASSERT_EQ(AddSignals(handle, f, d, 1), 1);
    EXPECT_FALSE(test::ChannelsOf(test::StateOf(handle), 64).at(0).fileOpen);
    FreeKZW(handle);
    ::close(fd);
    EXPECT_EQ(test::ReadBytes(name), "somebody else's data");
}

TEST_F(Registration, SecondHandleGetsNoFileAndTheHoldersOutputIsWhole) {
    const std::string capture = dir.File("capture.iq");
    test::WriteCapture(capture, 300000, test::Tone(1000000, 10000000, 1000));
    const int64_t f[] = {1000000};
    const int32_t d[] = {64};
    TessaleonChannelizer* alone = Open();
    ASSERT_EQ(AddSignals(alone, f, d, 1), 1);
    Start(alone);
    FreeKZW(alone);
    const std::string expected = test::ReadBytes(dir.File("1000000_64.dat"));
    ASSERT_EQ(expected.size(), 300000u / 64 * 4);

    TessaleonChannelizer* holder = Open();
    ASSERT_EQ(AddSignals(holder, f, d, 1), 1);
    TessaleonChannelizer* second = Open();
    ASSERT_EQ(AddSignals(second, f, d, 1), 1);
    EXPECT_FALSE(test::ChannelsOf(test::StateOf(second), 64).at(0).fileOpen);
    Start(holder);
    Start(second);  // its channel has no file: nothing is written for it
    FreeKZW(second);
    FreeKZW(holder);
    EXPECT_TRUE(test::ReadBytes(dir.File("1000000_64.dat")) == expected);
}

TEST_F(Registration, RejectedSignalReleasesTheHandleAndStopsThere) {
    TessaleonChannelizer* handle = Open();
    const int64_t f[] = {100000, 4000000, 200000};
    const int32_t d[] = {64, 4, 64};  // 4 MHz does not fit with D = 4
    EXPECT_EQ(AddSignals(handle, f, d, 3), 0);
    EXPECT_EQ(FileSize(dir.File("100000_64.dat")), 0);
    EXPECT_FALSE(FileExists(dir.File("4000000_4.dat")));
    EXPECT_FALSE(FileExists(dir.File("200000_64.dat")));
}

TEST_F(Registration, RefusedInputsReleaseTheHandle) {
    struct Case {
        int64_t rate;
        int64_t frequency;
        int32_t decimation;
    };
    for (const Case c : {Case{10000000, 0, 0}, Case{10000000, 0, -4}, Case{10000000, 0, 3},
                         Case{10000000, 0, 262144}, Case{0, 0, 64}, Case{-5, 0, 64},
                         Case{10000000, kMax64, 131072}, Case{kMax64, kMin64, 2}}) {
        TessaleonChannelizer* handle = Open(c.rate);
        EXPECT_EQ(AddSignals(handle, &c.frequency, &c.decimation, 1), 0)
            << c.rate << " " << c.frequency << " " << c.decimation;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Registration, NullArraysWithAPositiveCountAreRefused) {
    const int64_t f[] = {0};
    const int32_t d[] = {64};
    EXPECT_EQ(AddSignals(Open(), nullptr, d, 1), 0);
    EXPECT_EQ(AddSignals(Open(), f, nullptr, 1), 0);
    TessaleonChannelizer* handle = Open();
    EXPECT_EQ(AddSignals(handle, nullptr, nullptr, 0), 1);  // nothing asked, nothing read
    EXPECT_EQ(AddSignals(handle, nullptr, nullptr, -3), 1);
    FreeKZW(handle);
    EXPECT_EQ(AddSignals(nullptr, f, d, 1), 0);
}

TEST_F(Registration, GroupsAreKeptInAscendingFactorAcrossCalls) {
    TessaleonChannelizer* handle = Open();
    for (int32_t d : {8, 2, 4}) {
        const int64_t f = 1000;
        ASSERT_EQ(AddSignals(handle, &f, &d, 1), 1);
    }
    const int64_t f = 2000;
    const int32_t d = 4;
    ASSERT_EQ(AddSignals(handle, &f, &d, 1), 1);
    std::vector<int32_t> order;
    const engine::EngineState state = test::StateOf(handle);
    for (int32_t factor : state.factors) order.push_back(factor);
    EXPECT_EQ(order, (std::vector<int32_t>{2, 4, 8}));
    EXPECT_EQ(test::ChannelsOf(state, 4).size(), 2u);
    FreeKZW(handle);
}

}  // namespace
}  // namespace tessaleon
