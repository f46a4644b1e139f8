// Channels at an output rate: tones against the ideal channel, exact
// alignment, the factor's bytes for a rate that is one, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "engine/engine.h"
#include "task_pool.h"
#include "test_support.h"

namespace tessaleon::test {
namespace {

using engine::SampleRate;

struct RateCase {
    SampleRate capture;
    int64_t channel;
    SampleRate rate;
    double toneOffset;   // the tone's offset from the channel, in output rates
    double aliasOffset;  // a tone of the same amplitude that must not come through
    int32_t blockOrder = engine::kDefaultBlockOrder;
};

// A capture of two tones of 10000 in memory, read by the engine as 16-bit samples.
std::function<int64_t(ComplexInt16*, int64_t)> TwoTones(double fs, double f1, double f2, int64_t samples) {
    // The position is on the heap because the lambda captures by value: copies of the
    // std::function must go on from one place, not each from its own.
    auto next = std::make_shared<int64_t>(0);
    const auto one = Tone(f1, fs, 10000.0), two = Tone(f2, fs, 10000.0);
    return [=](ComplexInt16* into, int64_t capacity) {
        const int64_t count = std::min(capacity, samples - *next);
        for (int64_t i = 0; i < count; ++i) {
            const Sample s = one(*next + i) + two(*next + i);
            // Two tones of 10000 sum to at most 20000 in either part, so the cast to 16 bits
            // cannot wrap.
            into[i] = {static_cast<int16_t>(std::lround(s.real())), static_cast<int16_t>(std::lround(s.imag()))};
        }
        *next += count;
        return count;
    };
}

// Runs one channel over the whole capture and joins its output. Sample picks which sink is set,
// and so the output format under test; a failed run is reported but still returns what had
// arrived.
template <typename Sample>
std::vector<Sample> RunAtRate(SampleRate fs, int64_t samples, double f1, double f2, int64_t channel, SampleRate rate,
                              int threads, int32_t blockOrder = engine::kDefaultBlockOrder) {
    std::vector<Sample> out;
    engine::RunRequest request;
    request.sampleRate = fs;
    request.blockOrder = blockOrder;
    request.source.read = TwoTones(engine::RateInHertz(fs), f1, f2, samples);
    engine::ChannelRequest c;
    c.frequency = channel;
    c.rate = rate;
    if constexpr (std::is_same_v<Sample, ComplexFloat>) {
        c.floatSink = [&](const ComplexFloat* s, int32_t n) { return out.insert(out.end(), s, s + n), true; };
    } else {
        c.sink = [&](const ComplexInt16* s, int32_t n) { return out.insert(out.end(), s, s + n), true; };
    }
    request.channels.push_back(c);
    // Declared ahead of RunOnce so that the threads behind the runner outlive the run.
    files::TaskPool pool(threads);
    if (threads > 1) request.runner = pool.Runner();
    const engine::Error error = engine::RunOnce(request);
    EXPECT_FALSE(error) << error.message;
    return out;
}

// Samples: a block and a half, so that the output crosses a block and the capture ends inside one.
constexpr int64_t kSamples = kBlockLength + kBlockLength / 2 + 12345;

TEST(Rates, TonesMatchTheIdealChannelOnAnyThreads) {
    const RateCase cases[] = {
        {2'400'000, 300'000, 48'000, 0.31, 0.62},      {2'400'000, -500'000, 25'000, -0.28, -0.55},
        {2'400'000, 700'000, 44'100, 0.17, 0.7},       {10'000'000, 1'234'567, 48'000, -0.3, 0.6},
        {SampleRate(6'250'000, 3), 400'000, 200'000, 0.3, -0.58},
        {2'400'000, 0, SampleRate(441'001, 10), 0.25, 0.51},
        // Shorter blocks' filters have wider transitions: a wider channel feeds it.
        {2'400'000, 300'000, 48'000, 0.31, 0.62, 16},
    };
    for (const RateCase& c : cases) {
        const double fs = engine::RateInHertz(c.capture), rate = engine::RateInHertz(c.rate);
        // In the first case the tones are at 300000 + 0.31 * 48000 = 314880 Hz and 300000 + 0.62 *
        // 48000 = 329760 Hz.
        const double f1 = c.channel + c.toneOffset * rate, f2 = c.channel + c.aliasOffset * rate;
        SCOPED_TRACE(std::to_string(fs) + " -> " + std::to_string(rate) + " at block order " + std::to_string(c.blockOrder));
        const auto out = RunAtRate<ComplexFloat>(c.capture, kSamples, f1, f2, c.channel, c.rate, 1, c.blockOrder);
        ASSERT_EQ(static_cast<int64_t>(out.size()), engine::RateOutputLength(kSamples, c.capture, c.rate));
        // The length worked out a second way, so that the engine's own length function is not the
        // sole judge of it.
        ASSERT_EQ(static_cast<int64_t>(out.size()), static_cast<int64_t>(std::floor(kSamples * rate / fs)));
        // Away from the capture's two ends, where the channel's filter sees past them.
        const auto edge = static_cast<int64_t>(std::ceil(2.0 * kFilterDelay * rate / fs));
        double error = 0, power = 0;
        for (int64_t j = edge; j < static_cast<int64_t>(out.size()) - edge; ++j) {
            // Output samples are 1 / rate apart, so the tone turns by toneOffset from one to the
            // next. No delay is allowed for: a shifted output counts as error. Whole turns are
            // dropped first to keep the angle small and precise.
            const double turns = std::fmod(c.toneOffset * static_cast<double>(j), 1.0);
            const std::complex<double> ideal = 10000.0 * std::polar(1.0, 2 * std::numbers::pi * turns);
            error += std::norm(std::complex<double>(out[j].re, out[j].im) - ideal);
            power += std::norm(ideal);
        }
        // Against an amplitude of 10000, -80 dB is an rms error of 1. The second tone, let through
        // whole, would bring the figure to about 0 dB.
        EXPECT_LT(10 * std::log10(error / power), -80.0);
        const auto four = RunAtRate<ComplexFloat>(c.capture, kSamples, f1, f2, c.channel, c.rate, 4, c.blockOrder);
        ASSERT_EQ(four.size(), out.size());
        EXPECT_EQ(std::memcmp(four.data(), out.data(), out.size() * sizeof(ComplexFloat)), 0);
        // 16 bits are the floats truncated.
        const auto ints = RunAtRate<ComplexInt16>(c.capture, kSamples, f1, f2, c.channel, c.rate, 4, c.blockOrder);
        ASSERT_EQ(ints.size(), out.size());
        // The cast cuts towards zero, so 2.9 gives 2 and -2.9 gives -2; rounded output would fail
        // here.
        for (size_t j = 0; j < out.size(); j += 997) EXPECT_EQ(ints[j].i, static_cast<int16_t>(out[j].re));
    }
}

TEST(Rates, ARateThatIsAFactorGivesTheFactorsBytes) {
    // 2400000 / 75000 is exactly 32, so asking by rate and asking by factor must come to the same
    // channel.
    const auto atRate = RunAtRate<ComplexInt16>(2'400'000, kSamples, 310'000, 0, 300'000, 75'000, 1);
    std::vector<ComplexInt16> factor;
    engine::RunRequest request;
    request.sampleRate = 2'400'000;
    request.source.read = TwoTones(2.4e6, 310'000, 0, kSamples);
    engine::ChannelRequest c;
    c.frequency = 300'000;
    c.decimation = 32;
    c.sink = [&](const ComplexInt16* s, int32_t n) { return factor.insert(factor.end(), s, s + n), true; };
    request.channels.push_back(c);
    ASSERT_FALSE(engine::RunOnce(request));
    ASSERT_EQ(atRate.size(), factor.size());
    EXPECT_EQ(std::memcmp(atRate.data(), factor.data(), factor.size() * sizeof(ComplexInt16)), 0);
    EXPECT_EQ(engine::FeedingDecimation(2'400'000, 75'000), 32);
    // 2400000 / 48000 is 50: 32 is the largest power of two below it and feeds the resampler at 75
    // kHz. At block order 16 the factor falls to 4, feeding it at 600 kHz.
    EXPECT_EQ(engine::FeedingDecimation(2'400'000, 48'000), 32);
    EXPECT_EQ(engine::FeedingDecimation(2'400'000, 48'000, 16), 4);
}

TEST(Rates, ARateAboveTheCapturesIsRefused) {
    // 0 stands for a refusal. The limit is exact: one hertz above the capture's rate fails, while
    // the rate itself gives factor 1.
    EXPECT_EQ(engine::FeedingDecimation(2'400'000, 2'400'001), 0);
    EXPECT_EQ(engine::FeedingDecimation(2'400'000, 2'400'000), 1);
    // Nor one whose resampler would need more taps than memory holds.
    EXPECT_EQ(engine::FeedingDecimation(100'000'000'000, 1), 0);
    // The factor is 128 although the full ratio is far larger: 100000000000 / 128 / 746 leaves the
    // resampler a ratio of about 1047252.
    EXPECT_EQ(engine::FeedingDecimation(100'000'000'000, 746), 128);
    EXPECT_EQ(engine::FeedingDecimation(2'400'000, 1), 128);
    engine::RunRequest request;
    request.sampleRate = 2'400'000;
    request.source.read = TwoTones(2.4e6, 0, 0, 1000);
    engine::ChannelRequest c;
    c.rate = 3'000'000;
    request.channels.push_back(c);
    const engine::Error error = engine::RunOnce(request);
    EXPECT_EQ(error.code, engine::ErrorCode::ChannelRefused);
    EXPECT_EQ(error.subject, "0:3000000Hz");
}

TEST(Rates, FileNamesCarryTheRateExactly) {
    EXPECT_EQ(engine::RateOutputFileName("out", 300'000, 48'000), "out/300000_48000Hz.dat");
    EXPECT_EQ(engine::RateOutputFileName("", -500'000, SampleRate(88'201, 2)), "-500000_44100.5Hz.dat");
    // No decimal is 6250000/3: the fewest digits that read back as it.
    EXPECT_EQ(engine::RateOutputFileName("", 0, SampleRate(6'250'000, 3)), "0_2083333.3333333Hz.dat");
    SampleRate back;
    std::string error;
    // Seven threes matter: with six, the denominator 10^6 is within 2^20 and the decimal would be
    // kept as it stands. 10^7 is not, so the nearest fraction that fits, 6250000/3, is taken.
    ASSERT_TRUE(engine::SampleRateFromDecimal("2083333.3333333", back, error));
    EXPECT_EQ(back, SampleRate(6'250'000, 3));
}

}  // namespace
}  // namespace tessaleon::test
