#include "stream/rate_stage.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "channel/output_channel.h"
#include "engine/block_geometry.h"
#include "engine/decimal_number.h"
#include "stream/frequency_correction.h"

namespace tessaleon {

namespace {

using Wide = unsigned __int128;

// The stop band's attenuation the design aims at, in dB, and the phases of
// its table: linear interpolation between rows of 1/1024 of a sample errs by
// (2 pi 0.4 / 1024)^2 / 8, -122 dB, at the highest frequency it keeps.
constexpr double kAttenuation = 100.0;
constexpr int32_t kPhases = 1024;

// Half the width of the power-of-two channel's transition band (its Hamming
// window's 3.3 / taps, with a margin) in hertz: its channel is flat to 0.4 of
// its rate less this.
double FactorTransitionHalf(double hertz, int32_t decimation) {
    return 2.0 * hertz * decimation / static_cast<double>(int64_t{1} << kFilterOrder);
}

double InHertz(SampleRate rate) { return static_cast<double>(rate.numerator) / static_cast<double>(rate.denominator); }

}  // namespace

void RateStageFree::operator()(RateStage* stage) const { delete stage; }

bool RateIsFactor(SampleRate sampleRate, SampleRate rate, int32_t decimation) {
    // rate D == fs: c D b == a d.
    return Wide(rate.numerator) * Wide(decimation) * Wide(sampleRate.denominator) ==
           Wide(sampleRate.numerator) * Wide(rate.denominator);
}

int32_t FeedingDecimation(SampleRate sampleRate, SampleRate rate) {
    if (!IsValidSampleRate(sampleRate) || !IsValidSampleRate(rate)) return 0;
    // rate <= fs: c b <= a d.
    if (Wide(rate.numerator) * Wide(sampleRate.denominator) > Wide(sampleRate.numerator) * Wide(rate.denominator))
        return 0;
    const double fs = InHertz(sampleRate);
    const double keep = 0.5 * InHertz(rate);
    for (int32_t d = kMaxDecimation; d > 1; d /= 2) {
        if (RateIsFactor(sampleRate, rate, d)) return d;
        if (0.4 * fs / d - FactorTransitionHalf(fs, d) >= keep) return d;
    }
    return 1;
}

int64_t RateOutputLength(int64_t captureSamples, SampleRate sampleRate, SampleRate rate) {
    if (captureSamples <= 0 || !IsValidSampleRate(sampleRate) || !IsValidSampleRate(rate)) return 0;
    // floor(S c b / (d a)) for fs = a / b, rate = c / d.
    const Wide x = Wide(rate.numerator) * Wide(sampleRate.denominator);
    const Wide y = Wide(rate.denominator) * Wide(sampleRate.numerator);
    Wide product = 0;
    if (!__builtin_mul_overflow(Wide(captureSamples), x, &product)) return static_cast<int64_t>(product / y);
    return static_cast<int64_t>(std::floor(static_cast<long double>(captureSamples) * static_cast<long double>(x) /
                                           static_cast<long double>(y)));
}

std::unique_ptr<RateStage> CreateRateStage(SampleRate sampleRate, SampleRate rate, int32_t decimation) {
    std::unique_ptr<RateStage> stage(new (std::nothrow) RateStage);
    if (stage == nullptr) return nullptr;
    // Feeding samples per output sample: (a / (b D)) / (c / d) = a d / (b D c).
    Wide p = Wide(sampleRate.numerator) * Wide(rate.denominator);
    Wide q = Wide(sampleRate.denominator) * Wide(decimation) * Wide(rate.numerator);
    const Wide g = static_cast<Wide>(CommonDivisor(static_cast<WideInteger>(p), static_cast<WideInteger>(q)));
    p /= g;
    q /= g;
    stage->stepWhole = static_cast<int64_t>(p / q);
    stage->stepRest = p % q;
    stage->denominator = q;
    stage->sampleRate = sampleRate;
    stage->rate = rate;
    // The prototype at the feeding rate r: cut-off midway between 0.4 and 0.5
    // of the output rate R, Kaiser's window for the attenuation over the
    // transition 0.1 R.
    const double ratio = static_cast<double>(q) / static_cast<double>(p);  // R / r
    const double transition = 0.1 * ratio;
    const double beta = 0.1102 * (kAttenuation - 8.7);
    const double taps = (kAttenuation - 7.95) / (2.285 * 2.0 * M_PI * transition);
    const auto half = static_cast<int32_t>(std::ceil(taps / 2.0)) + 1;
    const double cutoff = 0.45 * ratio;
    stage->half = half;
    stage->phases = kPhases;
    try {
        stage->table.resize(static_cast<size_t>(kPhases + 1) * 2 * half);
        stage->history.reserve(static_cast<size_t>(4 * half));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const double norm = std::cyl_bessel_i(0.0, beta);
    for (int32_t row = 0; row <= kPhases; ++row) {
        const double mu = static_cast<double>(row) / kPhases;
        for (int32_t i = 0; i < 2 * half; ++i) {
            const double tau = mu - static_cast<double>(i - half + 1);
            const double x = 2.0 * cutoff * tau;
            const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            const double edge = tau / half;
            const double window = edge * edge >= 1.0 ? 0.0 : std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - edge * edge)) / norm;
            stage->table[static_cast<size_t>(row) * 2 * half + i] = static_cast<float>(2.0 * cutoff * sinc * window);
        }
    }
    return stage;
}

namespace {

// One output sample at the stage's place from the held samples.
ComplexFloat Interpolate(const RateStage& stage) {
    const int32_t width = 2 * stage.half;
    const ComplexFloat* x = stage.history.data() + (stage.placeWhole - stage.half + 1 - stage.base);
    const Wide scaled = stage.placeRest * Wide(stage.phases);
    const auto row = static_cast<int32_t>(scaled / stage.denominator);
    const float frac = static_cast<float>(static_cast<double>(scaled % stage.denominator) /
                                          static_cast<double>(stage.denominator));
    const float* a = stage.table.data() + static_cast<size_t>(row) * width;
    const float* b = a + width;
    float re0 = 0, im0 = 0, re1 = 0, im1 = 0;
    for (int32_t i = 0; i < width; ++i) {
        re0 += x[i].re * a[i];
        im0 += x[i].im * a[i];
        re1 += x[i].re * b[i];
        im1 += x[i].im * b[i];
    }
    return {re0 + frac * (re1 - re0), im0 + frac * (im1 - im0)};
}

void Advance(RateStage& stage) {
    stage.placeWhole += stage.stepWhole;
    stage.placeRest += stage.stepRest;
    if (stage.placeRest >= stage.denominator) {
        stage.placeRest -= stage.denominator;
        ++stage.placeWhole;
    }
    ++stage.next;
}

// Hands the outputs made so far to the channel in its output type and drops
// the held samples no later output needs.
void Deliver(OutputChannel& channel, RateStage& stage) {
    if (!stage.outFloats.empty()) {
        const auto count = static_cast<int32_t>(stage.outFloats.size());
        if (PutsOutFloatSamples(channel)) {
            HandOver(channel, stage.outFloats.data(), count);
        } else {
            stage.outInts.resize(stage.outFloats.size());
            for (size_t i = 0; i < stage.outFloats.size(); ++i)
                stage.outInts[i] = {SaturateToInt16(stage.outFloats[i].re), SaturateToInt16(stage.outFloats[i].im)};
            HandOver(channel, stage.outInts.data(), count);
        }
        stage.outFloats.clear();
    }
    const int64_t keepFrom = stage.placeWhole - stage.half + 1;
    const int64_t drop = std::clamp<int64_t>(keepFrom - stage.base, 0, static_cast<int64_t>(stage.history.size()));
    stage.history.erase(stage.history.begin(), stage.history.begin() + drop);
    stage.base += drop;
}

}  // namespace

void ResampleAndWrite(OutputChannel& channel, const ComplexFloat* samples, int32_t count) {
    RateStage& stage = *channel.rate;
    if (!stage.started) {
        // Before the capture's start the feeding channel is zero.
        stage.started = true;
        stage.base = -stage.half;
        stage.history.assign(static_cast<size_t>(stage.half), ComplexFloat{0.0f, 0.0f});
    }
    stage.history.insert(stage.history.end(), samples, samples + count);
    const int64_t held = stage.base + static_cast<int64_t>(stage.history.size());
    while (stage.placeWhole + stage.half < held) {
        stage.outFloats.push_back(Interpolate(stage));
        Advance(stage);
    }
    Deliver(channel, stage);
}

void FlushRateStage(OutputChannel& channel, int64_t captureSamples) {
    RateStage& stage = *channel.rate;
    if (!stage.started) {
        stage.started = true;
        stage.base = -stage.half;
        stage.history.assign(static_cast<size_t>(stage.half), ComplexFloat{0.0f, 0.0f});
    }
    const size_t zeros = static_cast<size_t>(2 * stage.half + 1);
    const int64_t total = RateOutputLength(captureSamples, stage.sampleRate, stage.rate);
    while (stage.next < total) {
        const int64_t held = stage.base + static_cast<int64_t>(stage.history.size());
        if (stage.placeWhole + stage.half >= held)
            stage.history.resize(stage.history.size() + static_cast<size_t>(stage.placeWhole + stage.half - held + 1) + zeros,
                                 ComplexFloat{0.0f, 0.0f});
        stage.outFloats.push_back(Interpolate(stage));
        Advance(stage);
        if (stage.outFloats.size() >= 65536) Deliver(channel, stage);
    }
    Deliver(channel, stage);
}

}  // namespace tessaleon
