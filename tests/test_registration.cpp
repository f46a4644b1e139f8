/*
 * Checks which signals a capture can hold, where a channel's band lands in the spectrum, how rates
 * are read from text, and how output files are named and written. The first tests call these
 * functions directly; the Registration tests go through InitKZW, AddSignals, Start and FreeKZW and
 * then look at the files left in a temporary folder. Ownership of the handle steers those tests:
 * when AddSignals returns 0 it has released the handle, so FreeKZW must not follow, and when it
 * returns 1 the caller still has to free it. Output is compared after the file is flushed or
 * closed, since appended bytes may be held back until then.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

#include "channel/channel_group.h"
#include "channel/output_file.h"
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

// The bound is floor(rate * (D - 1) / (2 D)), half the rate less half the output's width, so that
// the whole output band stays inside the spectrum. For 10 MHz and D = 4 it is 10000000 * 3 / 8 =
// 3750000; for D = 1 the output is as wide as the capture and 0 alone is left.
struct BandCase {
    int64_t rate;
    int32_t decimation;
    int64_t highest;  // the largest accepted |f|
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the struct's own
// namespace; without it a failing case is shown as raw bytes.
void PrintTo(const BandCase& c, std::ostream* os) { *os << c.rate << " Hz, D " << c.decimation; }

class AcceptedBand : public ::testing::TestWithParam<BandCase> {};

TEST_P(AcceptedBand, BoundsAreInclusiveAndExact) {
    const auto [rate, d, highest] = GetParam();
    EXPECT_TRUE(SignalFitsCapture(rate, highest, d));
    EXPECT_TRUE(SignalFitsCapture(rate, -highest, d));
    // One step past the bound cannot overflow even in the largest rows, as the bound stays below
    // half the rate.
    EXPECT_FALSE(SignalFitsCapture(rate, highest + 1, d));
    EXPECT_FALSE(SignalFitsCapture(rate, -highest - 1, d));
}

// Several bounds are not whole and must be cut down, not rounded up: 1000001 * 7 / 16 is
// 437500.4375 and gives 437500, and 1000000 * 63 / 128 is 492187.5 and gives 492187. In the last
// row rate * (D - 1) needs about 80 bits, so a plain 64-bit product would overflow.
INSTANTIATE_TEST_SUITE_P(Table, AcceptedBand,
                         ::testing::Values(BandCase{10000000, 4, 3750000}, BandCase{10000000, 16, 4687500},
                                           BandCase{10000000, 1, 0}, BandCase{1000001, 2, 250000},
                                           BandCase{1000001, 8, 437500}, BandCase{2048000, 8, 896000},
                                           BandCase{1000000, 64, 492187},
                                           // Near the int64 limit: floor(fs (D-1) / 2D) with fs = 2^63 - 1.
                                           BandCase{kMax64, 2, kMax64 / 4},
                                           BandCase{kMax64, 131072, 4611650834055299071}));

// The lowest int64 has no positive counterpart, so a check that takes the absolute value of the
// frequency, or adds half a band to it, would overflow on these inputs and might accept them.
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
    // Frequency 0 fits at a usable rate with a supported factor, so a refusal here can come only
    // from the factor. 131073 is just past the largest factor used in these tests, and 262144 is a
    // power of two but too large.
    for (int32_t d : {0, -1, -4, 3, 6, 131073, 262144, std::numeric_limits<int32_t>::min()})
        EXPECT_FALSE(SignalFitsCapture(10000000, 0, d)) << d;
    for (int64_t rate : {int64_t{0}, int64_t{-10000000}, kMin64}) EXPECT_FALSE(SignalFitsCapture(rate, 0, 64)) << rate;
}

// startBin is the spectrum bin where the channel's band begins, counted from the lowest frequency,
// and residual is what the whole bins leave over, in Hz. Bins are rounded down, so the residual is
// not negative even for frequencies below 0.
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
    std::unique_ptr<ChannelGroup> group = CreateChannelGroup(outputDir, c.rate, c.decimation);
    AppendChannel(*group, c.frequency);
    ASSERT_EQ(group->channels.size(), 1u);
    const OutputChannel& channel = *group->channels[0];
    EXPECT_EQ(channel.startBin, c.startBin);
    EXPECT_DOUBLE_EQ(channel.residualFrequency, c.residual);
    EXPECT_EQ(channel.fileName, outputDir + "/" + c.fileName);
    // Appending the channel is enough to create its file, still empty, before a single sample is
    // processed.
    EXPECT_EQ(FileSize(channel.fileName), 0);
    group.reset();
}

// The spectrum has 8388608 bins, so at 10 MHz a bin is about 1.192 Hz wide. With D = 64 the band
// of frequency 0 starts at 4194304 - 65536 = 4128768. 1000000 Hz is 838860.8 bins further: start
// 4967628, with 0.8 bins, or 0.9537 Hz, left over. -1 Hz is -0.84 bins and goes down to the bin
// before, which leaves 1.192 - 1 = 0.192 Hz. The rows at 4921875 Hz either way are the outermost
// that fit, and the one at 8388608 Hz has bins of exactly 1 Hz.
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
    // No channel is appended, so no file is opened in this folder.
    std::unique_ptr<ChannelGroup> group = CreateChannelGroup(outputDir, 1000001, 2);
    EXPECT_DOUBLE_EQ(group->outputRate, 500000.5);
    EXPECT_EQ(group->gain, 0.5);
    EXPECT_EQ(group->bandSize, 4194304);
    EXPECT_EQ(group->responseLength, 4194304);
    // The inverse transform covers exactly the band: 2^22 = 4194304 bins, half of the 2^23 in the
    // spectrum because D is 2.
    EXPECT_EQ(group->inversePlan->order, 22);
    EXPECT_TRUE(group->firstBlock);
    EXPECT_EQ(group->samplesWritten, 0);
    EXPECT_TRUE(group->channels.empty());
    // The weights above the centre mirror those below it, conjugated.
    const ComplexFloat* w = group->filterResponse.get();
    const int32_t m = group->bandSize;
    // 0 and m / 2 are left out: the mirror of 0 would be w[m], one past the end, and m / 2 is its
    // own mirror.
    for (int32_t k : {1, 1000, m / 2 - 1}) {
        EXPECT_EQ(w[m - k].re, w[k].re);
        EXPECT_EQ(w[m - k].im, -w[k].im);
    }
    group.reset();
    EXPECT_EQ(group, nullptr);
}

// Results are expected in lowest terms: 12.5e-1 is 1.25 and gives 5/4, 9765.625 gives 78125/8. A
// decimal whose own denominator fits is kept exactly; otherwise the nearest fraction with a
// denominator that fits takes its place, which may be a whole number, as for 1.0000001.
TEST(SampleRateFromDecimal, TheDecimalsOwnFractionOrTheNearestThatFits) {
    struct Case {
        const char* text;
        int64_t numerator, denominator;
    };
    const Case cases[] = {
        {"10000000", 10000000, 1}, {"10M", 10000000, 1}, {"10e6", 10000000, 1}, {"1e7", 10000000, 1},
        {"2.4e6", 2400000, 1}, {"2.4E6", 2400000, 1}, {"+2.4M", 2400000, 1}, {"10000000.000", 10000000, 1},
        {"9223372036854775807", kMax64, 1}, {"1", 1, 1}, {"12.5e-1", 5, 4}, {"9765.625", 78125, 8},
        {"1.000001", 1000001, 1000000},        // 10^6 <= 2^20: the decimal itself
        {"2083333.3333", 20833333333, 10000},  // likewise
        {"2083333.3333333333", 6250000, 3},    // 10^10 > 2^20: the nearest that fits
        {"1.0000001", 1, 1},
        {"3.14159265358979323846", 3126535, 995207},
        {"1234567.891011121314", 60499999499, 49005},
        {"9223372036854775806.9999999", kMax64, 1},
    };
    for (const Case& c : cases) {
        SampleRate rate;
        std::string error;
        ASSERT_TRUE(SampleRateFromDecimal(c.text, rate, error)) << c.text << ": " << error;
        EXPECT_EQ(rate, SampleRate(c.numerator, c.denominator)) << c.text << " gave " << RateText(rate);
        EXPECT_TRUE(IsValidSampleRate(rate)) << c.text;
    }
    // A double has to give the fraction it was meant as, not its binary value: 25e6 / 12 is
    // 6250000/3, and 2083333.3333, which no double holds exactly, is still 20833333333/10000.
    const std::pair<double, SampleRate> doubles[] = {
        {25e6 / 12, {6250000, 3}}, {1e7, 10000000}, {2083333.3333, {20833333333, 10000}}, {25e6 / 96, {781250, 3}}};
    for (const auto& [hertz, want] : doubles) {
        SampleRate rate;
        std::string error;
        ASSERT_TRUE(SampleRateFromDouble(hertz, rate, error)) << hertz << ": " << error;
        EXPECT_EQ(rate, want) << hertz << " gave " << RateText(rate);
    }
}

TEST(SampleRateFromDecimal, RefusesWithAReason) {
    // The reason matters as much as the refusal. -Inf is called not finite before its sign is
    // looked at, 1e-30 is below 1 Hz rather than zero, and 1e400 is too large rather than
    // infinite, although a double could hold neither of its digits nor its size. An exponent and
    // the suffix M exclude each other, so 10e6M is no number.
    const std::pair<const char*, const char*> cases[] = {
        {"", "not a number"},       {"fast", "not a number"},     {"1e", "not a number"},
        {"1e+", "not a number"},    {"2.4.1", "not a number"},    {"1e6x", "not a number"},
        {".", "not a number"},      {"0", "not a positive"},      {"-5", "not a positive"},
        {"0.000", "not a positive"}, {"nan", "not a finite"},     {"-Inf", "not a finite"},
        {"0.5", "below 1 Hz"},      {"1e-30", "below 1 Hz"},      {"1e19", "too large"},
        {"9223372036854775808", "too large"}, {"9223372036854775807.5", "too large"}, {"1e400", "too large"},
        {"10e6M", "not a number"},  {"1e6k", "not a number"},
    };
    for (const auto& [text, reason] : cases) {
        // Starts from a set value because the failure message prints it; what a refusal leaves in
        // it is not checked.
        SampleRate rate{7, 1};
        std::string error;
        EXPECT_FALSE(SampleRateFromDecimal(text, rate, error)) << text << " gave " << RateText(rate);
        EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
    }
    const std::pair<double, const char*> doubles[] = {
        {std::numeric_limits<double>::quiet_NaN(), "not a finite"}, {-std::numeric_limits<double>::infinity(), "not a finite"},
        {0.0, "not a positive"}, {-1e6, "not a positive"}, {1e-300, "below 1 Hz"}, {1e300, "too large"}};
    for (const auto& [hertz, reason] : doubles) {
        SampleRate rate;
        std::string error;
        EXPECT_FALSE(SampleRateFromDouble(hertz, rate, error)) << hertz;
        EXPECT_NE(error.find(reason), std::string::npos) << hertz << ": " << error;
    }
}

// At 6250000/3 Hz the band's bounds fs (D - 1) / (2 D) are 911458.33 Hz for
// D = 8 and exactly 781250 Hz for D = 4. At 14464768/3 Hz and D = 16 the
// bound is exactly 2260120 Hz, and channels at either edge start on the
// spectrum's first and last possible bins (with the rate rounded to double,
// the lower one would start a bin before the spectrum).
TEST(SignalFitsCapture, AFractionalRateExactly) {
    const SampleRate rate{6250000, 3};
    EXPECT_EQ(HighestFittingOffset(rate, 8), 911458);
    EXPECT_EQ(HighestFittingOffset(rate, 4), 781250);
    for (const auto& [d, highest] : {std::pair{8, int64_t{911458}}, std::pair{4, int64_t{781250}}}) {
        EXPECT_TRUE(SignalFitsCapture(rate, highest, d)) << d;
        EXPECT_TRUE(SignalFitsCapture(rate, -highest, d)) << d;
        EXPECT_FALSE(SignalFitsCapture(rate, highest + 1, d)) << d;
        EXPECT_FALSE(SignalFitsCapture(rate, -highest - 1, d)) << d;
    }
    // 12500000/6 has the same value as the accepted 6250000/3 but is not in lowest terms, and that
    // alone refuses it. The others have a zero denominator, a rate that is not positive, or a
    // denominator one past the limit.
    for (const SampleRate bad : {SampleRate{1, 0}, SampleRate{0, 1}, SampleRate{-3, 1}, SampleRate{12500000, 6},
                                 SampleRate{1, kMaxRateDenominator + 1}})
        EXPECT_FALSE(SignalFitsCapture(bad, 0, 64)) << RateText(bad);
    const std::string outputDir = "unused";  // the channels have sinks
    const SampleRate edgy{14464768, 3};
    EXPECT_EQ(HighestFittingOffset(edgy, 16), 2260120);
    std::unique_ptr<ChannelGroup> group = CreateChannelGroup(outputDir, edgy, 16);
    AppendChannel(*group, -2260120, [](const ComplexInt16*, int32_t) { return true; });
    AppendChannel(*group, 2260120, [](const ComplexInt16*, int32_t) { return true; });
    EXPECT_EQ(group->channels[0]->startBin, 0);
    // The last start from which a band of fftSize / 16 bins still ends within the spectrum.
    EXPECT_EQ(group->channels[1]->startBin, kDefaultGeometry.fftSize - kDefaultGeometry.fftSize / 16);
    EXPECT_DOUBLE_EQ(group->outputRate, 14464768.0 / 48);
    group.reset();
}

TEST(OutputFileName, DirectoryIsUsedUnchangedAndNoneIsTheCurrentOne) {
    EXPECT_EQ(OutputFileName("out", 1000000, 64), "out/1000000_64.dat");
    EXPECT_EQ(OutputFileName("out/", 1000000, 64), "out//1000000_64.dat");
    EXPECT_EQ(OutputFileName("", 1000000, 64), "1000000_64.dat");  // the current folder, not the root
    // The lowest int64 gives the longest frequency text, a sign and 19 digits, and must be printed
    // without being negated.
    EXPECT_EQ(OutputFileName("x", kMin64, 131072), "x/-9223372036854775808_131072.dat");
}

// Appends of any length, held back to whole aligned pieces, reach the file
// as the bytes given, in order: after a flush, and at the close.
TEST(OutputFile, AppendsOfAnyLengthGiveTheirBytesInOrder) {
    const int64_t piece = kAlignedPiece;
    const std::vector<std::vector<int64_t>> cases = {
        {61440, 61440, 61440, 61440, 61440},   // a D = 512 channel's blocks
        {1, piece - 1, piece, 3 * piece + 7},  // onto, within and past the pieces' offsets
        {piece - 2, 1, 1, 1, 0, 5},            // a tail grown up to a piece and past it
        {10 * piece},                          // whole pieces at once
        {7},                                   // only a tail, written at the close
    };
    TempDir dir;
    for (size_t c = 0; c < cases.size(); ++c) {
        // Flush and close are tried on separate files, since a flush before the close would hide a
        // tail that the close itself forgets. After a flush, the close must not write the tail a
        // second time.
        for (const bool flushFirst : {true, false}) {
            const std::string path = dir.File("out" + std::to_string(c) + (flushFirst ? "f" : "c") + ".dat");
            std::string expected;
            auto file = OpenOutputFile(path);
            ASSERT_NE(file, nullptr);
            for (const int64_t length : cases[c]) {
                std::string bytes(static_cast<size_t>(length), '\0');
                // The value follows the byte's offset in the whole file, not in this append, so
                // the pattern runs on across appends and a lost or doubled byte shifts what comes
                // after it.
                for (char& byte : bytes) byte = static_cast<char>((expected.size() + (&byte - bytes.data())) * 131 >> 3);
                ASSERT_TRUE(AppendToOutputFile(*file, bytes.data(), length));
                expected += bytes;
            }
            if (flushFirst) {
                ASSERT_TRUE(FlushOutputFile(*file));
                EXPECT_EQ(test::ReadBytes(path), expected) << "case " << c << ", flushed";
            }
            file.reset();
            EXPECT_EQ(test::ReadBytes(path), expected) << "case " << c << ", closed";
        }
    }
}

// A write refused part way (here by a file size limit, as by a full disk)
// ends the file there: later appends, even once writes would succeed again,
// are refused too, so the file never joins samples across a gap.
TEST(OutputFile, AFailedWriteEndsTheFileWhereItFailed) {
    TempDir dir;
    const std::string path = dir.File("out.dat");
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going over the size limit raises SIGXFSZ, which by default ends the process. Ignored, it
    // leaves the write to fail with an error, which is what the test needs. The old handler is put
    // back at the end, as is the limit, because both hold for the whole process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    auto file = OpenOutputFile(path);
    ASSERT_NE(file, nullptr);
    std::string expected;
    std::vector<bool> taken;
    for (int block = 0; block < 4; ++block) {
        rlimit limit = before;
        // Only the soft limit is lowered, so it can be raised again without privileges. Block 0 is
        // taken whole, yet at most 50000 bytes may be in the file at the end: its 61440 bytes were
        // still held back, and it is block 1 that brings on the write that fails.
        if (block == 1) limit.rlim_cur = 50000;  // lifted again for the blocks after
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        std::string bytes(61440, '\0');
        for (char& byte : bytes) byte = static_cast<char>((expected.size() + (&byte - bytes.data())) * 131 >> 3);
        taken.push_back(AppendToOutputFile(*file, bytes.data(), 61440));
        expected += bytes;
    }
    // The limit is already lifted here, so bytes still held back could be written by the close;
    // they must not be, or the file would go on past the failure.
    file.reset();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, previous);
    // Blocks 2 and 3 run under the full limit, so their refusal shows that the file remembers the
    // failure.
    EXPECT_EQ(taken, (std::vector<bool>{true, false, false, false}));
    const std::string written = test::ReadBytes(path);
    EXPECT_LE(written.size(), 50000u);
    // The amount on disk is left open, but what is there must be the head of the output. A plain
    // comparison keeps kilobytes of binary out of the failure message.
    EXPECT_TRUE(written == expected.substr(0, written.size())) << "the file is not the first bytes of its output";
}

// Registration through the exports, and what it does on disk.
class Registration : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each gets its own empty folder and files
    // with the same name in different tests do not meet.
    TempDir dir;
    // The capture need not exist for signals to be added: of these tests, just the one that calls
    // Start writes it. A bad rate is passed on as it is, and the refusal is looked for in
    // AddSignals.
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
    // Both signals have the factor 64 and so share one group.
    EXPECT_EQ(test::StateOf(handle).factors.size(), 1u);
    EXPECT_EQ(test::ChannelsOf(test::StateOf(handle), 64).size(), 2u);
    FreeKZW(handle);
}

// The repeated signal is not an error: AddSignals still returns 1 and keeps a second channel, but
// that one has no open file, so two writers cannot mix their bytes in one file.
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
    // flock belongs to the open file description, so this lock stands against a second open in the
    // same process just as another program's would. The old bytes survive only if the file is cut
    // after its lock is won, not while it is being opened.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    TessaleonChannelizer* handle = Open();
    const int64_t f[] = {1000000};
    const int32_t d[] = {64};
    // A file that cannot be had does not refuse the signal; the channel is there without one.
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
    // A run with no rival gives the reference. It is freed before the file is read, because the
    // close writes the last bytes held back, and before the next handle asks for the same name.
    TessaleonChannelizer* alone = Open();
    ASSERT_EQ(AddSignals(alone, f, d, 1), 1);
    Start(alone);
    FreeKZW(alone);
    const std::string expected = test::ReadBytes(dir.File("1000000_64.dat"));
    // 300000 / 64 is 4687.5: the half sample is dropped, and 4687 samples of 4 bytes make 18748
    // bytes.
    ASSERT_EQ(expected.size(), 300000u / 64 * 4);

    TessaleonChannelizer* holder = Open();
    // Registration cuts the reference run's file to nothing, so the bytes compared at the end come
    // from this run.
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
    // Signals are taken in order. The first has its empty file by the time the second fails
    // against the bound of 3750000 Hz, and that file stays; the third is not reached. FreeKZW is
    // not called, as it would release the handle twice.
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
    // Each signal is checked before its file is opened, so not even an empty file is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Registration, NullArraysWithAPositiveCountAreRefused) {
    const int64_t f[] = {0};
    const int32_t d[] = {64};
    // The handle is opened inside the call because the refusal releases it, leaving nothing to
    // free.
    EXPECT_EQ(AddSignals(Open(), nullptr, d, 1), 0);
    EXPECT_EQ(AddSignals(Open(), f, nullptr, 1), 0);
    TessaleonChannelizer* handle = Open();
    EXPECT_EQ(AddSignals(handle, nullptr, nullptr, 0), 1);  // nothing asked, nothing read
    // A count of zero or less succeeds and leaves the handle alive, so the same one is used twice
    // and freed after.
    EXPECT_EQ(AddSignals(handle, nullptr, nullptr, -3), 1);
    FreeKZW(handle);
    EXPECT_EQ(AddSignals(nullptr, f, d, 1), 0);
}

TEST_F(Registration, GroupsAreKeptInAscendingFactorAcrossCalls) {
    TessaleonChannelizer* handle = Open();
    // Factors arrive out of order, in separate calls, so the order has to be kept at insertion.
    // The later signal with factor 4 must join the group already there, not start a second one.
    for (int32_t d : {8, 2, 4}) {
        const int64_t f = 1000;
        ASSERT_EQ(AddSignals(handle, &f, &d, 1), 1);
    }
    const int64_t f = 2000;
    const int32_t d = 4;
    ASSERT_EQ(AddSignals(handle, &f, &d, 1), 1);
    std::vector<int32_t> order;
    const test::EngineState state = test::StateOf(handle);
    for (int32_t factor : state.factors) order.push_back(factor);
    EXPECT_EQ(order, (std::vector<int32_t>{2, 4, 8}));
    EXPECT_EQ(test::ChannelsOf(state, 4).size(), 2u);
    FreeKZW(handle);
}

}  // namespace
}  // namespace tessaleon
