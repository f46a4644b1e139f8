#include "stream/rate_stage.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <new>

#include "channel/output_channel.h"
#include "engine/block_geometry.h"
#include "engine/decimal_number.h"
#include "dsp/vector_clones.h"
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
    return 2.0 * hertz * decimation / static_cast<double>(int64_t{1} << kDefaultGeometry.filterOrder);
}

// The modified Bessel function I0 by its power series, sum ((x/2)^k / k!)^2,
// to double precision: for the Kaiser window's x <= 12 the terms fall below
// 1e-17 of the sum within 60 (the library's general one costs far more, and
// a table takes hundreds of thousands).
double BesselI0(double x) {
    const double quarter = x * x / 4;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
        term *= quarter / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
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

std::unique_ptr<RateStage> CreateRateStage(SampleRate sampleRate, SampleRate rate, int32_t decimation,
                                           bool withTable) {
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
    const double taps = (kAttenuation - 7.95) / (2.285 * 2.0 * std::numbers::pi * transition);
    // Even, so that a row's 4 half floats fill whole lanes.
    const auto half = (static_cast<int32_t>(std::ceil(taps / 2.0)) + 2) & ~1;
    const double cutoff = 0.45 * ratio;
    stage->half = half;
    stage->phases = kPhases;
    if (!withTable) return stage;
    try {
        stage->table.resize(static_cast<size_t>(kPhases + 1) * 4 * half);
        stage->history.reserve(static_cast<size_t>(4 * half));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const double norm = BesselI0(beta);
    for (int32_t row = 0; row <= kPhases; ++row) {
        const double mu = static_cast<double>(row) / kPhases;
        for (int32_t i = 0; i < 2 * half; ++i) {
            const double tau = mu - static_cast<double>(i - half + 1);
            const double x = 2.0 * cutoff * tau;
            const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double edge = tau / half;
            const double window = edge * edge >= 1.0 ? 0.0 : BesselI0(beta * std::sqrt(1.0 - edge * edge)) / norm;
            // Each tap twice, for the I and the Q it multiplies.
            const auto tap = static_cast<float>(2.0 * cutoff * sinc * window);
            const size_t at = static_cast<size_t>(row) * 4 * half + 2 * static_cast<size_t>(i);
            stage->table[at] = tap;
            stage->table[at + 1] = tap;
        }
    }
    return stage;
}

namespace {

// Partial sums kept apart, lane by lane, so that the loop vectorises with
// the same sums on any machine (no reassociation).
constexpr int32_t kLanes = 8;

// The two rows' dot products with `floats` interleaved I/Q values: lanes of
// even index sum I, odd ones Q.
TESSALEON_VECTOR_KERNEL void TwoRowsKernel(const float* x, const float* a, const float* b, int32_t floats,
                                           float* sums) {
    float first[kLanes] = {}, second[kLanes] = {};
    for (int32_t i = 0; i < floats; i += kLanes) {
        for (int32_t l = 0; l < kLanes; ++l) {
            first[l] += x[i + l] * a[i + l];
            second[l] += x[i + l] * b[i + l];
        }
    }
    sums[0] = (first[0] + first[2]) + (first[4] + first[6]);
    sums[1] = (first[1] + first[3]) + (first[5] + first[7]);
    sums[2] = (second[0] + second[2]) + (second[4] + second[6]);
    sums[3] = (second[1] + second[3]) + (second[5] + second[7]);
}
TESSALEON_VECTOR_DISPATCH(TwoRows, (const float* x, const float* a, const float* b, int32_t floats, float* sums),
                          (x, a, b, floats, sums))

// One output sample at the stage's place from the held samples.
ComplexFloat Interpolate(const RateStage& stage) {
    const int32_t floats = 4 * stage.half;  // 2 half taps, each I and Q
    const ComplexFloat* x = stage.history.data() + (stage.placeWhole - stage.half + 1 - stage.base);
    const Wide scaled = stage.placeRest * Wide(stage.phases);
    const auto row = static_cast<int32_t>(scaled / stage.denominator);
    const float frac = static_cast<float>(static_cast<double>(scaled % stage.denominator) /
                                          static_cast<double>(stage.denominator));
    const float* a = stage.table.data() + static_cast<size_t>(row) * floats;
    float sums[4];
    TwoRows(&x[0].re, a, a + floats, floats, sums);
    return {sums[0] + frac * (sums[2] - sums[0]), sums[1] + frac * (sums[3] - sums[1])};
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

int64_t FirstOutputFrom(const RateStage& stage, int64_t place) {
    // The least j with j step >= place: ceil(place / step).
    const Wide step = Wide(stage.stepWhole) * stage.denominator + stage.stepRest;
    const Wide scaled = Wide(place) * stage.denominator;
    return static_cast<int64_t>((scaled + step - 1) / step);
}

void StartRateStageAt(RateStage& stage, int64_t first) {
    stage.next = FirstOutputFrom(stage, first + stage.half - 1);
    const Wide place = Wide(stage.next) * (Wide(stage.stepWhole) * stage.denominator + stage.stepRest);
    stage.placeWhole = static_cast<int64_t>(place / stage.denominator);
    stage.placeRest = place % stage.denominator;
    stage.base = first;
    stage.history.clear();
    stage.started = true;
}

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
