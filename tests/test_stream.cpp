/*
 * Checks the streaming channelizer from end to end and in its parts. Captures of tones, impulses
 * and noise are fed in chunks, gathered into overlapping blocks, transformed, cut into a band per
 * channel, shifted in frequency and written as 16-bit files. Sizes, samples and closing order are
 * compared with known numbers or with a plain per-sample computation. Unit tests fill ChannelGroup
 * and OutputChannel by hand; the group's samplesWritten places a block in the output and so sets
 * the oscillator's phase. Signals are registered before feeding, and files are read after the
 * stream is finished.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "dsp/fft_plan.h"
#include "dsp/lowpass_design.h"
#include "dsp/vector_buffer.h"
#include "engine/channelizer.h"
#include "engine/signal_registration.h"
#include "stream/block_workers.h"
#include "stream/block_transform.h"
#include "stream/block_assembly.h"
#include "stream/end_of_stream.h"
#include "stream/frequency_correction.h"
#include "task_pool.h"
#include "test_support.h"

namespace tessaleon {
namespace {

using test::FileSize;
using test::ReadIq;
using test::TempDir;

constexpr int64_t kRate = 10000000;
constexpr int32_t kReadChunk = int32_t{1} << 24;  // a large read, 2^24 samples

double Magnitude(std::complex<int> z) { return std::hypot(double(z.real()), double(z.imag())); }

// One block and the output expected from it: count is the capture samples it holds, skip the
// decimated samples dropped at its start, emit those kept after them.
struct SpanCase {
    int32_t decimation;
    int32_t count;
    bool first;
    bool last;
    int32_t skip;
    int32_t emit;
};

void PrintTo(const SpanCase& c, std::ostream* os) {
    *os << "D " << c.decimation << ", " << c.count << " samples" << (c.first ? ", first" : "") << (c.last ? ", last" : "");
}

class OutputSpan : public ::testing::TestWithParam<SpanCase> {};

TEST_P(OutputSpan, SkipAndEmit) {
    const SpanCase c = GetParam();
    const BlockOutputSpan span = BlockOutput(kDefaultGeometry.filterSpan, c.decimation, c.count, c.first, c.last);
    EXPECT_EQ(span.skip, c.skip);
    EXPECT_EQ(span.emit, c.emit);
    // The decimated block has 2^23 / D samples, so a larger sum would read past its end.
    EXPECT_LE(span.skip + span.emit, (1 << 23) / c.decimation);
}

// With D 64 the first block skips 131072 / 64 = 2048 and a later one 262144 / 64 = 4096. A
// complete block holds 8126464 / 64 = 126976 samples, so it emits 124928 or 122880. A later final
// block also gives the filter's run-out: 4271360 / 64 - 2048 = 64692. A lone block emits count / D
// rounded down, so 63 samples give none.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputSpan,
    ::testing::Values(
        // first complete block, later complete block, final block of the overlap alone
        SpanCase{1, kDefaultGeometry.blockLength, true, false, 131072, 7995392}, SpanCase{1, kDefaultGeometry.blockLength, false, false, 262144, 7864320},
        SpanCase{1, 262144, false, true, 262144, 131072}, SpanCase{8, kDefaultGeometry.blockLength, true, false, 16384, 999424},
        SpanCase{8, kDefaultGeometry.blockLength, false, false, 32768, 983040}, SpanCase{8, 262144, false, true, 32768, 16384},
        SpanCase{64, kDefaultGeometry.blockLength, true, false, 2048, 124928}, SpanCase{64, kDefaultGeometry.blockLength, false, false, 4096, 122880},
        SpanCase{64, 262144, false, true, 4096, 2048}, SpanCase{64, 4271360, false, true, 4096, 64692},
        SpanCase{4096, kDefaultGeometry.blockLength, true, false, 32, 1952}, SpanCase{4096, kDefaultGeometry.blockLength, false, false, 64, 1920},
        SpanCase{131072, kDefaultGeometry.blockLength, true, false, 1, 61}, SpanCase{131072, kDefaultGeometry.blockLength, false, false, 2, 60},
        SpanCase{131072, 262144, false, true, 2, 1},
        // a lone block covers the whole capture
        SpanCase{64, 200000, true, true, 2048, 3125}, SpanCase{64, 1000, true, true, 2048, 15},
        SpanCase{64, 63, true, true, 2048, 0}, SpanCase{1, kDefaultGeometry.blockLength - 1, true, true, 131072, kDefaultGeometry.blockLength - 1}));

// Runs the library on a generated capture with the given signals.
class Stream : public ::testing::Test {
protected:
    TempDir dir;
    std::string capture = dir.File("capture.iq");
    // Must match the name the library gives an output. The factor is part of it because one
    // frequency may be registered at two factors.
    std::string Out(int64_t f, int32_t d) const { return dir.File(std::to_string(f) + "_" + std::to_string(d) + ".dat"); }
    void Run(const std::vector<int64_t>& f, const std::vector<int32_t>& d) {
        ASSERT_TRUE(test::RunChannelizer(kRate, capture, dir.path(), f, d));
    }
};

TEST_F(Stream, EveryCaptureLengthGivesOneSamplePerFactor) {
    // From an empty capture to exactly two complete blocks. One sample under a block gives 8126463
    // / 131072 = 61 samples at the largest factor and a full block 62; 1000 samples give none
    // there and 15 at factor 64.
    for (int64_t length : {int64_t{0}, int64_t{1000}, int64_t{200000}, int64_t{kDefaultGeometry.blockLength - 1},
                           int64_t{kDefaultGeometry.blockLength}, int64_t{kDefaultGeometry.blockLength} + kDefaultGeometry.blockAdvance}) {
        test::WriteCapture(capture, length, test::Tone(100000, kRate, 1000));
        Run({100000, 100000, -50000}, {64, 8, 131072});
        EXPECT_EQ(FileSize(Out(100000, 64)), length / 64 * 4) << length;
        EXPECT_EQ(FileSize(Out(100000, 8)), length / 8 * 4) << length;
        EXPECT_EQ(FileSize(Out(-50000, 131072)), length / 131072 * 4) << length;
    }
}

TEST_F(Stream, TypicalRunWritesEachBlockInTurn) {
    test::WriteCapture(capture, 20000000, test::Tone(1000000, kRate, 8000));
    Channelizer* channelizer = CreateChannelizer(kRate, capture.c_str(), dir.path().c_str());
    ASSERT_TRUE(RegisterSignal(*channelizer, 1000000, 64));
    ASSERT_TRUE(RegisterSignal(*channelizer, -2500000, 64));
    // Borrowed from the stream, which drops its groups in FinishStream; the pointer must not be
    // used after that.
    ChannelGroup* group = channelizer->stream.groups.at(64).get();
    std::vector<ComplexInt16> all(20000000);
    {
        std::FILE* f = std::fopen(capture.c_str(), "rb");
        ASSERT_EQ(std::fread(all.data(), 4, all.size(), f), all.size());
        std::fclose(f);
    }
    // Blocks 0 and 1 complete within the first chunk of 2^24 samples.
    ASSERT_TRUE(FeedChunk(channelizer->stream, all.data(), kReadChunk));
    EXPECT_EQ(channelizer->stream.blocksTransformed, 2);
    EXPECT_EQ(group->samplesWritten, 124928 + 122880);
    // A block moves the start on by 7864320, so 16777216 - 2 * 7864320 = 1048576 samples wait.
    // They include the 262144 that block 1 shares with the next one.
    EXPECT_EQ(channelizer->stream.blockFill, 1048576);
    ASSERT_TRUE(FeedChunk(channelizer->stream, all.data() + kReadChunk, 20000000 - kReadChunk));
    // The remaining 3222784 samples bring the fill to 4271360, short of the 8126464 a complete
    // block needs, so its transform is left to FinishStream.
    EXPECT_EQ(channelizer->stream.blocksTransformed, 2);
    EXPECT_EQ(channelizer->stream.blockFill, 4271360);
    FinishStream(channelizer->stream);
    EXPECT_EQ(channelizer->stream.blocksTransformed, 3);
    EXPECT_EQ(channelizer->stream.spectrum, nullptr);
    EXPECT_EQ(channelizer->stream.block.bytes, nullptr);
    EXPECT_EQ(channelizer->stream.blockPlan, nullptr);
    EXPECT_TRUE(channelizer->stream.groups.empty());
    EXPECT_EQ(FileSize(Out(1000000, 64)), 1250000);
    EXPECT_EQ(FileSize(Out(-2500000, 64)), 1250000);
    // Spent: nothing more is accepted or changed.
    EXPECT_FALSE(FeedChunk(channelizer->stream, all.data(), 1000));
    FinishStream(channelizer->stream);
    EXPECT_EQ(channelizer->stream.blocksTransformed, 3);
    EXPECT_FALSE(RegisterSignal(*channelizer, 0, 64));
    EXPECT_EQ(FileSize(Out(1000000, 64)), 1250000);
    ReleaseChannelizer(channelizer);
}

TEST_F(Stream, ChunkingDoesNotChangeTheOutput) {
    const int64_t length = 2 * int64_t{kDefaultGeometry.blockAdvance} + 400000;
    test::WriteCapture(capture, length, [](int64_t n) {
        return test::Tone(1234567, kRate, 5000)(n) + test::Tone(-3000000, kRate, 3000)(n);
    });
    std::vector<ComplexInt16> all(static_cast<size_t>(length));
    std::FILE* file = std::fopen(capture.c_str(), "rb");
    ASSERT_EQ(std::fread(all.data(), 4, all.size(), file), all.size());
    std::fclose(file);

    std::vector<std::string> outputs;
    // The first and the last size hand over the capture in one call. 1000 puts block ends inside a
    // chunk, as 8126464 is no multiple of it, and 262143 is one short of the overlap, so chunk
    // edges drift against the blocks.
    for (int32_t chunk : {kReadChunk, 1000, 262143, static_cast<int32_t>(length)}) {
        const std::string out = dir.File("chunk" + std::to_string(chunk));
        std::filesystem::create_directory(out);
        Channelizer* channelizer = CreateChannelizer(kRate, capture.c_str(), out.c_str());
        ASSERT_TRUE(RegisterSignal(*channelizer, 1234567, 64));
        ASSERT_TRUE(RegisterSignal(*channelizer, -3000000, 8));
        for (int64_t at = 0; at < length; at += chunk) {
            FeedChunk(channelizer->stream, all.data() + at, static_cast<int32_t>(std::min<int64_t>(chunk, length - at)));
        }
        FinishStream(channelizer->stream);
        ReleaseChannelizer(channelizer);
        outputs.push_back(test::ReadBytes(out + "/1234567_64.dat") + test::ReadBytes(out + "/-3000000_8.dat"));
    }
    // The size is checked too, since four empty outputs would also be equal.
    EXPECT_EQ(outputs[0].size(), static_cast<size_t>((length / 64 + length / 8) * 4));
    for (size_t k = 1; k < outputs.size(); ++k) EXPECT_TRUE(outputs[k] == outputs[0]) << k;
}

TEST_F(Stream, ImpulsePeaksAtItsOwnOutputIndex) {
    const int64_t length = 2 * int64_t{kDefaultGeometry.blockAdvance} + 300000;
    // The first output sample of each block, the last of block 0, the first
    // H samples and the final block.
    const std::vector<int64_t> places = {64, 1000000, kDefaultGeometry.blockAdvance + 131072 - 4 * 8 * 1024, kDefaultGeometry.blockAdvance + 131072,
                                         2 * int64_t{kDefaultGeometry.blockAdvance} + 131072, length - 80};
    // The places are multiples of 8, so the peak lands on a whole output index. For 7864320 +
    // 131072 = 7995392 this is 999424, the number of samples block 0 emits at factor 8 and so the
    // first index block 1 writes; a wrong skip would move the peak.
    for (int64_t p : places) {
        test::WriteCapture(capture, length, [p](int64_t n) { return n == p ? test::Sample(1000, 0) : test::Sample(0); });
        Run({0}, {8});
        const auto out = ReadIq(Out(0, 8));
        ASSERT_EQ(out.size(), static_cast<size_t>(length / 8));
        const auto peak = std::max_element(out.begin(), out.end(),
                                           [](auto a, auto b) { return Magnitude(a) < Magnitude(b); }) - out.begin();
        EXPECT_EQ(peak, p / 8) << p;
        // An ideal filter as wide as the output rate would leave 1000 / 8 = 125 of the impulse; 80
        // leaves room for a narrower band.
        EXPECT_GT(Magnitude(out[peak]), 80.0) << p;
    }
}

// Every exact tone stays one value over a capture of four blocks; pass-band
// tones keep their amplitude and stop-band tones vanish.
TEST_F(Stream, TonesAcrossBlockBoundaries) {
    const int64_t length = 3 * int64_t{kDefaultGeometry.blockAdvance} + 700000;
    const double outRate64 = kRate / 64.0;
    // The output rate is 156250 Hz, so the pass tone lies 39062.5 Hz from its channel and the stop
    // tone 93750 Hz, beyond the half rate of 78125 Hz, where it would alias into the output if the
    // filter let it through.
    const double passTone = -2000000 + 0.25 * outRate64;
    const double stopTone = 2000000 + 0.6 * outRate64;
    test::WriteCapture(capture, length, [&](int64_t n) {
        return test::Tone(passTone, kRate, 6000)(n) + test::Tone(stopTone, kRate, 14000)(n) +
               test::Tone(1000000, kRate, 5000)(n) + test::Tone(-3000000, kRate, 3000)(n);
    });
    Run({1000000, -3000000, -2000000, 2000000}, {64, 8, 64, 64});

    // These tones sit exactly on their channel's frequency and come out as a constant, so a phase
    // step at a block boundary shows up as a deviation from the one reference sample.
    for (const auto& [f, d, amplitude] : {std::tuple{int64_t{1000000}, 64, 5000.0}, std::tuple{int64_t{-3000000}, 8, 3000.0}}) {
        const auto out = ReadIq(Out(f, d));
        ASSERT_EQ(out.size(), static_cast<size_t>(length / d));
        const size_t edge = 131072 / d + 64;  // the filter's start-up and run-out
        const auto reference = out[edge];
        EXPECT_NEAR(Magnitude(reference), amplitude, amplitude * 0.01);
        int worst = 0;
        for (size_t j = edge; j < out.size() - edge; ++j) {
            worst = std::max({worst, std::abs(out[j].real() - reference.real()), std::abs(out[j].imag() - reference.imag())});
        }
        EXPECT_LE(worst, 3) << f << "_" << d;
    }
    // For a tone of constant magnitude the root mean square equals its amplitude, whatever its
    // offset from the channel. 4096 samples at both ends are left out to stay clear of the
    // filter's edges.
    const auto rms = [&](const std::vector<std::complex<int>>& out) {
        double sum = 0;
        const size_t edge = 4096;
        for (size_t j = edge; j < out.size() - edge; ++j) sum += Magnitude(out[j]) * Magnitude(out[j]);
        return std::sqrt(sum / static_cast<double>(out.size() - 2 * edge));
    };
    EXPECT_NEAR(rms(ReadIq(Out(-2000000, 64))), 6000, 60);
    EXPECT_LT(rms(ReadIq(Out(2000000, 64))), 14000 * std::pow(10.0, -55.0 / 20));
}

TEST_F(Stream, FullScaleOvershootSaturatesInsteadOfWrapping) {
    // A square wave between -32000 and +32000: the band-limited output
    // overshoots full scale at every edge.
    const int64_t period = 64 * 64;
    // 4096 capture samples make 64 output samples, so a half wave lasts 32 outputs, and the phase
    // below counts outputs within the wave.
    test::WriteCapture(capture, 400000, [&](int64_t n) {
        return test::Sample((n % period) < period / 2 ? 32000 : -32000, 0);
    });
    Run({0}, {64});
    const auto out = ReadIq(Out(0, 64));
    ASSERT_EQ(out.size(), 400000u / 64);
    int saturated = 0;
    for (size_t j = 2048 / 64 + 64; j < out.size() - 64; ++j) {
        const int64_t phase = static_cast<int64_t>(j) % 64;
        if (out[j].real() == 32767 || out[j].real() == -32768) ++saturated;
        if (phase <= 1 || phase >= 63 || (phase >= 31 && phase <= 33)) continue;  // at an edge
        // A wrapped overshoot would change sign: 33000 would turn into -32536.
        EXPECT_EQ(out[j].real() > 0, phase < 32) << j << " " << out[j].real();
    }
    EXPECT_GT(saturated, 0);
}

// Beyond the range a plain narrowing would wrap, 40000 to -25536 and 65536 to 0. -32768.9 is still
// in range, as truncation brings it to -32768.
TEST(SaturateToInt16, TruncatesTowardZeroAndClips) {
    const std::pair<float, int16_t> cases[] = {{1.9f, 1},         {-1.9f, -1},      {-0.9f, 0},
                                               {32767.9f, 32767}, {32768.4f, 32767}, {40000.0f, 32767},
                                               {65536.0f, 32767}, {-32768.9f, -32768}, {-32769.0f, -32768},
                                               {-1e9f, -32768}};
    for (const auto& [in, want] : cases) EXPECT_EQ(SaturateToInt16(in), want) << in;
}

TEST(OscillatorTurns, StaysExactFarIntoALongCapture) {
    ChannelGroup group;
    group.sampleRate = 10000000;
    group.decimation = 64;
    group.bandSize = 1 << 17;
    OutputChannel channel;
    channel.frequency = 1000000;
    // 4967628 plus half the band, 65536, less half the transform, 4194304, gives 838860: the bin
    // just below 1000000 * 2^23 / 10000000 = 838860.8. The missing 0.8 of a bin is what the
    // oscillator has to make up.
    channel.startBin = 4967628;  // centre offset 838860
    // After 10^10 capture samples the residual turns -n f D / fs + n o D / N
    // are still known to the last bit: compare with exact rational arithmetic.
    const int64_t index = 10000000000LL / 64;
    // The phase counts output samples from 1, so index 0 already has one step.
    const __int128 n = index + 1;
    // Both terms are brought to the common denominator fs * N. The products reach about 8 * 10^22,
    // beyond 64 bits, hence __int128.
    const __int128 num = -n * 1000000 * 64 * (int64_t{1} << 23) + n * 838860 * 64 * 10000000;
    const __int128 den = __int128{10000000} * (int64_t{1} << 23);
    __int128 rest = num % den;
    // The remainder takes the sign of the dividend; adding den brings the expected phase into the
    // range from 0 to 1 turn.
    if (rest < 0) rest += den;
    EXPECT_NEAR(OscillatorTurns(channel, group, index, 0), static_cast<double>(rest) / static_cast<double>(den), 1e-15);
    // Block b adds (o b mod 16) / 16 turns; o = 838860 = 12 mod 16.
    const double t0 = OscillatorTurns(channel, group, 5, 0);
    const double t3 = OscillatorTurns(channel, group, 5, 3);
    // Adding 2 keeps the first argument of fmod positive when the difference is negative. 12 * 3 /
    // 16 = 2.25, so both sides come to a quarter turn.
    EXPECT_NEAR(std::fmod(t3 - t0 + 2.0, 1.0), std::fmod(12.0 * 3 / 16, 1.0), 1e-12);
}

// The same at a fractional rate, fs = 6250000/3 Hz: -n f D den / num + n o D / N.
TEST(OscillatorTurns, StaysExactAtAFractionalRate) {
    ChannelGroup group;
    group.sampleRate = {6250000, 3};
    group.decimation = 64;
    group.bandSize = 1 << 17;
    OutputChannel channel;
    channel.frequency = 1000000;
    channel.startBin = 8155299;  // centre offset 4026531 = floor(f N den / num)
    for (const int64_t index : {int64_t{0}, int64_t{123456}, int64_t{10000000000 / 64}}) {
        const __int128 n = index + 1;
        // The rate's denominator 3 multiplies the first term, and the common denominator is
        // 6250000 * N. Index 0 gives n = 1, so even that case has a phase to check.
        const __int128 num = -n * 1000000 * 64 * 3 * (int64_t{1} << 23) + n * 4026531 * 64 * 6250000;
        const __int128 den = __int128{6250000} * (int64_t{1} << 23);
        __int128 rest = num % den;
        if (rest < 0) rest += den;
        EXPECT_NEAR(OscillatorTurns(channel, group, index, 0), static_cast<double>(rest) / static_cast<double>(den), 1e-15)
            << index;
    }
}

}  // namespace
}  // namespace tessaleon

namespace tessaleon {
namespace {

// The tiled oscillator (exact phase per tile, tabulated rotation within it)
// gives what the straightforward per-sample computation gives, within one
// unit of the 16-bit output.
TEST(CorrectFrequency, MatchesTheStraightforwardComputation) {
    const std::string outputDir = test::TempDir().path();
    for (const auto& [frequency, decimation] : {std::pair{int64_t{1000000}, 64}, std::pair{int64_t{-2500003}, 8},
                                                std::pair{int64_t{4321}, 4096}, std::pair{int64_t{0}, 1}}) {
        ChannelGroup group;
        group.sampleRate = 10000000;
        group.decimation = decimation;
        group.gain = 1.0 / decimation;
        group.bandSize = kDefaultGeometry.fftSize / decimation;
        OutputChannel channel;
        channel.frequency = frequency;
        // Half the transform is added before the cast, so the sum is positive and truncation
        // rounds down for negative frequencies too. For 1000000 at factor 64 this gives 5033164 -
        // 65536 = 4967628.
        channel.startBin = static_cast<int32_t>(frequency / 10000000.0 * kDefaultGeometry.fftSize + kDefaultGeometry.fftSize / 2) - group.bandSize / 2;
        const int32_t emit = std::min(group.bandSize, 200000);
        std::vector<ComplexFloat> band(static_cast<size_t>(emit));
        uint32_t seed = 99;
        const float amplitude = 40000.0f * static_cast<float>(kDefaultGeometry.fftSize);  // past full scale once scaled
        for (auto& v : band) {
            // Unsigned arithmetic wraps by definition, so the sequence is repeatable. The top 24
            // bits fit a float exactly and give values from -0.5 to just under 0.5.
            seed = seed * 1664525u + 1013904223u;
            v.re = amplitude * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
            seed = seed * 1664525u + 1013904223u;
            v.im = amplitude * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
        }
        // The same channel with its table of rotations made, and one whose
        // table was made for another frequency: both give the bytes of the
        // channel without one.
        OutputChannel prepared, stale;
        for (OutputChannel* other : {&prepared, &stale}) {
            other->frequency = other == &stale ? frequency + 12345 : frequency;
            other->startBin = channel.startBin;
            // The table is made for the frequency set at this moment. The line after it gives both
            // channels the wanted frequency, so the stale one keeps a table that no longer fits
            // and that CorrectFrequency must not use as it is.
            PrepareCorrection(*other, group);
            other->frequency = frequency;
        }
        // Without a table the comparison below would set two untabled runs against each other.
        ASSERT_NE(prepared.tileRotations, nullptr);
        std::vector<ComplexInt16> fast(band.size()), reference(band.size()), tabled(band.size());
        for (const int64_t block : {int64_t{0}, int64_t{7}, int64_t{1234567}}) {
            // Places the block in the output, as the oscillator's phase depends on the sample
            // index. The advance divides evenly by the factors used, 7864320 / 4096 = 1920. Block
            // 1234567 at factor 64 starts near 1.5 * 10^11, past 32 bits.
            group.samplesWritten = block * (kDefaultGeometry.blockAdvance / decimation);
            CorrectFrequency(channel, group, band.data(), fast.data(), emit, block, 0, emit);
            CorrectFrequencyReference(channel, group, band.data(), reference.data(), emit, block);
            int worst = 0;
            for (int32_t i = 0; i < emit; ++i) {
                worst = std::max({worst, std::abs(fast[i].i - reference[i].i), std::abs(fast[i].q - reference[i].q)});
            }
            // Truncation can turn a tiny float difference into a whole unit, 99.9999 against
            // 100.0001 giving 99 and 100, so equality is not asked for.
            EXPECT_LE(worst, 1) << frequency << "_" << decimation << " block " << block;
            for (const OutputChannel* other : {&prepared, &stale}) {
                CorrectFrequency(*other, group, band.data(), tabled.data(), emit, block, 0, emit);
                EXPECT_EQ(std::memcmp(tabled.data(), fast.data(), fast.size() * sizeof fast[0]), 0)
                    << frequency << "_" << decimation << " block " << block << (other == &stale ? " stale" : "");
            }
            // The 16-bit samples are the float ones saturated, also where
            // the block ends between the vector steps.
            std::vector<ComplexFloat> floats(band.size());
            // The emit counts here are even, so this one is odd and no vector of two or more
            // samples divides it evenly. The last three entries of fast stay from the run before
            // and are not compared.
            const int32_t shorter = emit - 3;
            CorrectFrequency(channel, group, band.data(), floats.data(), shorter, block, 0, shorter);
            CorrectFrequency(channel, group, band.data(), fast.data(), shorter, block, 0, shorter);
            int differing = 0;
            for (int32_t i = 0; i < shorter; ++i) {
                differing += fast[i].i != SaturateToInt16(floats[i].re) || fast[i].q != SaturateToInt16(floats[i].im);
            }
            EXPECT_EQ(differing, 0) << frequency << "_" << decimation << " block " << block;
        }
    }
}

}  // namespace
}  // namespace tessaleon


namespace tessaleon {
namespace {

// Files are closed group by group in ascending factor, and within a group in
// registration order; inotify reports the closes in the order they happen.
TEST(EndOfStream, ClosesFilesByFactorThenRegistration) {
    test::TempDir dir;
    const std::string capture = dir.File("capture.iq");
    test::WriteCapture(capture, 300000, test::Tone(1000000, 10000000, 1000));
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);
    // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting
    // for more.
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch has to be in place before the run, as inotify reports what happens after it is
    // added. IN_CLOSE_WRITE leaves out files opened for reading.
    ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_CLOSE_WRITE), 0);
    ASSERT_TRUE(test::RunChannelizer(10000000, capture, out, {2000000, 100000, -300000, 0}, {16, 4, 16, 4}));
    std::vector<std::string> closed;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0) closed.emplace_back(event->name);
            // Records vary in length: the name is padded with null bytes, and len counts the
            // padding. One read can return several records.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(closed, (std::vector<std::string>{"100000_4.dat", "0_4.dat", "2000000_16.dat", "-300000_16.dat"}));
}

}  // namespace
}  // namespace tessaleon


namespace tessaleon {
namespace {

// The engine's block path (the half swap folded into the extraction, the
// mirrored response, the unscaled inverse transform, the tiled oscillator)
// gives what the straightforward computation gives, within one unit.
TEST(ProcessBlock, MatchesTheStraightforwardComputation) {
    test::TempDir dir;
    const std::string outputDir = dir.path();
    // One block of a capture with tones and noise, transformed as the engine does.
    ComplexFloat* spectrum = AllocateComplexFloat(kDefaultGeometry.fftSize);
    // The block's 8126464 samples leave 262144 of the transform's 2^23 places unfilled. They must
    // be zero, so that the filter's circular wrap-around meets silence and not old memory.
    ZeroComplexFloat(spectrum, kDefaultGeometry.fftSize);
    uint32_t seed = 5;
    for (int32_t n = 0; n < kDefaultGeometry.blockLength; ++n) {
        const auto tone = test::Tone(1234567, 10000000, 9000)(n) + test::Tone(-2500100, 10000000, 7000)(n);
        seed = seed * 1664525u + 1013904223u;
        spectrum[n] = {static_cast<float>(std::lround(tone.real()) + static_cast<int>(seed >> 28)),
                       static_cast<float>(std::lround(tone.imag()) - static_cast<int>(seed >> 28))};
    }
    FftPlanPtr forward = BuildFftPlan(kFftOrder, FftDirection::Forward, spectrum);
    ExecuteFft(*forward, spectrum);
    forward.reset();

    for (const auto& [frequency, decimation] : {std::pair{int64_t{1234000}, 64}, std::pair{int64_t{-2500000}, 8}}) {
        std::unique_ptr<ChannelGroup> group = CreateChannelGroup(outputDir, 10000000, decimation);
        AppendChannel(*group, frequency);
        const OutputChannel& channel = *group->channels[0];
        const int64_t block = 5;
        group->firstBlock = false;
        // Where the output stands after five blocks: the first emits up to capture sample 7864320
        // + 131072, and a later one adds 7864320. This has to agree with block and with firstBlock
        // being false, which makes the skip the full 262144 / D.
        group->samplesWritten = (block * kDefaultGeometry.blockAdvance + 131072) / decimation;
        const int64_t startSample = group->samplesWritten;
        const int32_t emit = ProcessBlock(*group, spectrum, kDefaultGeometry.blockLength, false, block);
        // Copied, as the channel goes with the group before the file is read.
        const std::string fileName = channel.fileName;
        const int32_t m = group->bandSize, half = m / 2, skip = (kDefaultGeometry.filterSpan - 1) / decimation;

        // Straightforward: centre the spectrum, weight the slice with the
        // designed response (mirrored by conjugation), scaled inverse
        // transform, per-sample oscillator, gain 1/D, truncate and clip.
        int32_t length = 0;
        ComplexFloat* response = DesignLowPass(kDefaultGeometry.order - 5, kDefaultGeometry.order, decimation, kCutoffDivisor, length);
        ComplexFloat* band = AllocateComplexFloat(m);
        for (int32_t k = 0; k < m; ++k) {
            // Puts the centre of the band at k = 0, the order the inverse transform expects. With
            // m = 131072, k = 0 reads startBin + 65536, k = 65536 reads startBin itself and k =
            // 131071 reads startBin + 65535.
            const ComplexFloat s = CentredBin(spectrum, kDefaultGeometry.fftSize, channel.startBin + (half + k) % m);
            // The response is read for k from 0 to m / 2; the rest follows from the symmetry of a
            // real filter's spectrum, k = m - 1 taking the conjugate of response[1].
            const ComplexFloat w = k <= half ? response[k] : ComplexFloat{response[m - k].re, -response[m - k].im};
            band[k] = {s.re * w.re - s.im * w.im, s.re * w.im + s.im * w.re};
        }
        // The band is already filled here, so building the plan must leave the buffer's contents
        // alone. The order comes from the group's own plan, so both transforms have the same
        // length.
        FftPlanPtr inverse = BuildFftPlan(group->inversePlan->order, FftDirection::Inverse, band);
        ExecuteFft(*inverse, band);
        std::vector<ComplexInt16> expected(static_cast<size_t>(emit));
        for (int32_t i = 0; i < emit; ++i) {
            const double turns = OscillatorTurns(channel, *group, startSample + i, block);
            // Whole turns are removed in double, before the cast: a float holding a large phase
            // would have too few bits left for the fraction.
            const float phase = static_cast<float>((turns - std::nearbyint(turns)) * 6.283185307179586);
            const ComplexFloat v = band[skip + i];
            const float re = std::cos(phase) * v.re - std::sin(phase) * v.im;
            const float im = std::sin(phase) * v.re + std::cos(phase) * v.im;
            const auto t = [&](float x) {
                const double scaled = std::trunc(static_cast<double>(x) / decimation);
                // Clamped while still a double, because converting a floating value outside the
                // range of int16_t is undefined.
                return static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
            };
            expected[static_cast<size_t>(i)] = {t(re), t(im)};
        }
        inverse.reset();
        FreeBuffer(band);
        FreeBuffer(response);
        // Comes after the last use of the channel and the group, and before the file is read, so
        // that what was written has reached it.
        group.reset();

        const auto written = ReadIq(fileName);
        ASSERT_EQ(written.size(), expected.size());
        int worst = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            worst = std::max({worst, std::abs(written[i].real() - expected[i].i),
                              std::abs(written[i].imag() - expected[i].q)});
        }
        EXPECT_LE(worst, 1) << frequency << "_" << decimation;
    }
    FreeBuffer(spectrum);
}

// A channel moved between two blocks gives, from the second block on,
// exactly the samples of a channel that was there from the start, and
// before it those of the channel it was; the engine's other channels and a
// move that does not fit change nothing. On lent threads, the same bytes.
TEST(Retuning, AChannelMovedBetweenBlocksIsTheChannelThereFromThatBlockOn) {
    constexpr int64_t samples = int64_t{kBlockLength} + 3000000;
    std::vector<ComplexInt16> capture(static_cast<size_t>(samples));
    uint32_t noise = 12345;
    for (int64_t n = 0; n < samples; ++n) {
        noise = noise * 1664525u + 1013904223u;
        const double phase = 2 * 3.141592653589793 * std::fmod(0.1 * static_cast<double>(n), 1.0);
        capture[static_cast<size_t>(n)] = {static_cast<int16_t>(8000 * std::cos(phase) + (noise >> 24)),
                                           static_cast<int16_t>(8000 * std::sin(phase) + ((noise >> 16) & 255))};
    }
    // The channels' samples through a Feed of the capture, the first after
    // the first block moved to `moved`.
    const auto extract = [&](int64_t first, int64_t moved, int threads) {
        // Built before the engine and destroyed after Release, since the engine works through the
        // pool's runner.
        files::TaskPool pool(threads);
        engine::Engine* handle = engine::Create(kRate, {}, "");
        std::vector<std::vector<ComplexInt16>> outputs(2);
        for (int k = 0; k < 2; ++k) {
            // The callback holds outputs by reference but k by value, since the loop variable is
            // gone when Feed calls it. It appends, as the samples arrive over several calls.
            EXPECT_TRUE(engine::AddChannel(*handle, k == 0 ? first : -2000000, k == 0 ? 64 : 16,
                                           [&outputs, k](const ComplexInt16* out, int32_t count) {
                                               outputs[k].insert(outputs[k].end(), out, out + count);
                                               return true;
                                           }));
        }
        EXPECT_EQ(engine::LendThreads(*handle, pool.Runner()), threads > 1);
        // Exactly one block, so that block 0 is through before the channel moves.
        EXPECT_TRUE(engine::Feed(*handle, capture.data(), kBlockLength));
        EXPECT_FALSE(engine::LendThreads(*handle, pool.Runner()));     // fed already
        EXPECT_FALSE(engine::RetuneChannel(*handle, 64, 1, 0));         // no second channel of 64
        // 4950000 plus half the output rate of 156250 reaches 5028125, past half the capture rate,
        // 5000000.
        EXPECT_FALSE(engine::RetuneChannel(*handle, 64, 0, 4950000));   // leaves the band
        if (moved != first) EXPECT_TRUE(engine::RetuneChannel(*handle, 64, 0, moved));
        EXPECT_TRUE(engine::Feed(*handle, capture.data() + kBlockLength, samples - kBlockLength));
        EXPECT_TRUE(engine::Finish(*handle));
        EXPECT_FALSE(engine::RetuneChannel(*handle, 64, 0, first));  // ended
        engine::Release(handle);
        return outputs;
    };
    const auto before = extract(1000000, 1000000, 1);
    const auto after = extract(1234567, 1234567, 1);
    const auto moved = extract(1000000, 1234567, 1);
    const auto split = static_cast<ptrdiff_t>(engine::OutputSamplesBefore(1, samples, 64));
    const auto same = [](const std::vector<ComplexInt16>& a, const std::vector<ComplexInt16>& b, ptrdiff_t from,
                         ptrdiff_t to) {
        return std::memcmp(a.data() + from, b.data() + from, static_cast<size_t>(to - from) * sizeof(ComplexInt16)) == 0;
    };
    const auto length = static_cast<ptrdiff_t>(samples / 64);
    ASSERT_EQ(moved[0].size(), static_cast<size_t>(length));
    EXPECT_TRUE(same(moved[0], before[0], 0, split));
    // Shows that the move took effect, so that the equality after the split means something.
    EXPECT_FALSE(same(moved[0], before[0], split, split + 1000));
    // Holds if the moved channel's phase follows from its absolute output index; a phase counted
    // from the moment of the move would differ from that of a channel there from the start.
    EXPECT_TRUE(same(moved[0], after[0], split, length));
    ASSERT_EQ(moved[1].size(), before[1].size());
    EXPECT_TRUE(same(moved[1], before[1], 0, static_cast<ptrdiff_t>(before[1].size())));
    const auto threaded = extract(1000000, 1234567, 4);
    ASSERT_EQ(threaded[0].size(), moved[0].size());
    ASSERT_EQ(threaded[1].size(), moved[1].size());
    EXPECT_TRUE(same(threaded[0], moved[0], 0, length));
    EXPECT_TRUE(same(threaded[1], moved[1], 0, static_cast<ptrdiff_t>(moved[1].size())));
}

}  // namespace
}  // namespace tessaleon
