#include "stream/rate_stage.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <new>

#include "channel/output_channel.h"
#include "engine/decimal_number.h"
#include "dsp/vector_clones.h"
#include "stream/frequency_correction.h"

namespace tessaleon {

namespace {

using Wide = unsigned __int128;

// The stop band's attenuation the design aims at, in dB. Denominators up to
// kMostExactRows get a row per place; larger ones rows of 1/1024 of a
// sample, between which linear interpolation errs by (2 pi 0.4 / 1024)^2 / 8,
// -122 dB, at the highest frequency it keeps.
constexpr double kAttenuation = 100.0;
constexpr int32_t kMostExactRows = 4096;
constexpr int32_t kInterpolatedRows = 1024;

// How far below 0.4 of its rate the power-of-two channel's pass band must
// reach past the rate's band, in hertz. Its filter spans 2^filterOrder
// capture samples, so its error near its band's edge falls with the
// distance in units of fs / 2^filterOrder: twice its transition, 2 D units
// (its Hamming window's 3.3 / taps, with a margin), and at least 128 units,
// by which its ripple is some 85 dB down (what shorter blocks' filters need).
double FeedingMargin(double hertz, int32_t decimation, const BlockGeometry& geometry) {
    const double units = std::max(2.0 * decimation, 128.0);
    return units * hertz / static_cast<double>(int64_t{1} << geometry.filterOrder);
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

// The design's numbers: feeding samples per output sample p / q, reduced,
// the taps on each side and the table's rows.
struct RateDesign {
    Wide p = 1, q = 1;
    int32_t half = 0;
    int32_t rows = 0;
    bool exact = false;
    int64_t TableFloats() const { return (int64_t{rows} + (exact ? 0 : 1)) * 4 * half; }
};

RateDesign DesignOf(SampleRate sampleRate, SampleRate rate, int32_t decimation) {
    RateDesign design;
    // Feeding samples per output sample: (a / (b D)) / (c / d) = a d / (b D c).
    Wide p = Wide(sampleRate.numerator) * Wide(rate.denominator);
    Wide q = Wide(sampleRate.denominator) * Wide(decimation) * Wide(rate.numerator);
    const Wide g = static_cast<Wide>(CommonDivisor(static_cast<WideInteger>(p), static_cast<WideInteger>(q)));
    design.p = p / g;
    design.q = q / g;
    // Kaiser's taps for the attenuation over the transition 0.1 R at the
    // feeding rate r; a multiple of 8 on each side, so that a row's 4 half
    // floats fill whole sets of lanes.
    const double ratio = static_cast<double>(design.q) / static_cast<double>(design.p);  // R / r
    const double taps = (kAttenuation - 7.95) / (2.285 * 2.0 * std::numbers::pi * 0.1 * ratio);
    design.half = (static_cast<int32_t>(std::ceil(taps / 2.0)) + 2 + 7) & ~7;
    design.exact = design.q <= Wide(kMostExactRows);
    design.rows = design.exact ? static_cast<int32_t>(design.q) : kInterpolatedRows;
    return design;
}

std::shared_ptr<const RateTable> DesignTable(const RateDesign& design) {
    auto table = std::make_shared<RateTable>();
    table->half = design.half;
    table->rows = design.rows;
    table->exact = design.exact;
    table->taps.resize(static_cast<size_t>(design.TableFloats()));
    // The prototype at the feeding rate: cut-off midway between 0.4 and 0.5
    // of the output rate, Kaiser's window for the attenuation.
    const double ratio = static_cast<double>(design.q) / static_cast<double>(design.p);
    const double cutoff = 0.45 * ratio;
    const double beta = 0.1102 * (kAttenuation - 8.7);
    const double norm = BesselI0(beta);
    const int32_t half = design.half;
    const int32_t rows = design.rows + (design.exact ? 0 : 1);
    for (int32_t row = 0; row < rows; ++row) {
        const double mu = static_cast<double>(row) / design.rows;
        for (int32_t i = 0; i < 2 * half; ++i) {
            const double tau = mu - static_cast<double>(i - half + 1);
            const double x = 2.0 * cutoff * tau;
            const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double edge = tau / half;
            const double window = edge * edge >= 1.0 ? 0.0 : BesselI0(beta * std::sqrt(1.0 - edge * edge)) / norm;
            // Each tap twice, for the I and the Q it multiplies.
            const auto tap = static_cast<float>(2.0 * cutoff * sinc * window);
            const size_t at = static_cast<size_t>(row) * 4 * half + 2 * static_cast<size_t>(i);
            table->taps[at] = tap;
            table->taps[at + 1] = tap;
        }
    }
    return table;
}

// Outputs that `feeding` feeding samples complete at most.
int64_t MostOutputs(const RateDesign& design, int32_t feeding) {
    return static_cast<int64_t>(Wide(feeding) * design.q / design.p) + 2;
}

}  // namespace

void RateStageFree::operator()(RateStage* stage) const { delete stage; }

bool RateIsFactor(SampleRate sampleRate, SampleRate rate, int32_t decimation) {
    // rate D == fs: c D b == a d.
    return Wide(rate.numerator) * Wide(decimation) * Wide(sampleRate.denominator) ==
           Wide(sampleRate.numerator) * Wide(rate.denominator);
}

int32_t FeedingDecimation(SampleRate sampleRate, SampleRate rate, const BlockGeometry& geometry) {
    if (!IsValidSampleRate(sampleRate) || !IsValidSampleRate(rate)) return 0;
    // rate <= fs: c b <= a d.
    if (Wide(rate.numerator) * Wide(sampleRate.denominator) > Wide(sampleRate.numerator) * Wide(rate.denominator))
        return 0;
    const double fs = InHertz(sampleRate);
    const double keep = 0.5 * InHertz(rate);
    int32_t d = geometry.maxDecimation;
    while (d > 1 && !RateIsFactor(sampleRate, rate, d) && 0.4 * fs / d - FeedingMargin(fs, d, geometry) < keep) d /= 2;
    // Feeding samples per output at most K: a / (b D) <= K c / d, a d <= K c b D.
    if (Wide(sampleRate.numerator) * Wide(rate.denominator) >
        Wide(kMostRateStepDown) * Wide(rate.numerator) * Wide(sampleRate.denominator) * Wide(d))
        return 0;
    return d;
}

double LowestRate(SampleRate sampleRate, const BlockGeometry& geometry) {
    if (!IsValidSampleRate(sampleRate)) return 0.0;
    // The factor that the lowest rates take: the largest whose band is wider than its margin.
    const double fs = InHertz(sampleRate);
    int32_t d = geometry.maxDecimation;
    while (d > 1 && 0.4 * fs / d - FeedingMargin(fs, d, geometry) <= 0.0) d /= 2;
    return fs / d / static_cast<double>(kMostRateStepDown);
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

int64_t RateTableBytes(SampleRate sampleRate, SampleRate rate, int32_t decimation) {
    return DesignOf(sampleRate, rate, decimation).TableFloats() * int64_t{sizeof(float)};
}

int64_t RateStageBufferBytes(SampleRate sampleRate, SampleRate rate, int32_t decimation, int32_t mostFeeding) {
    const RateDesign design = DesignOf(sampleRate, rate, decimation);
    const int64_t held = 2 * int64_t{design.half} + 1 + mostFeeding;
    return int64_t{sizeof(RateStage)} + held * int64_t{sizeof(ComplexFloat)} +
           MostOutputs(design, mostFeeding) * int64_t{sizeof(ComplexFloat) + sizeof(ComplexInt16)};
}

std::unique_ptr<RateStage> CreateRateStage(SampleRate sampleRate, SampleRate rate, int32_t decimation,
                                           int32_t mostFeeding, std::shared_ptr<const RateTable> shared) {
    std::unique_ptr<RateStage> stage(new (std::nothrow) RateStage);
    if (stage == nullptr) return nullptr;
    const RateDesign design = DesignOf(sampleRate, rate, decimation);
    stage->stepWhole = static_cast<int64_t>(design.p / design.q);
    stage->stepRest = design.p % design.q;
    stage->denominator = design.q;
    // stepRest / q of a sample in rows: stepRest rows / q. A row per place
    // makes it stepRest rows exactly.
    const Wide scaled = stage->stepRest * Wide(design.rows);
    stage->stepRow = static_cast<int64_t>(scaled / design.q);
    stage->stepFraction = scaled % design.q;
    stage->inverseDenominator = 1.0 / static_cast<double>(design.q);
    stage->sampleRate = sampleRate;
    stage->rate = rate;
    try {
        stage->table = shared != nullptr ? std::move(shared) : DesignTable(design);
        stage->history.reserve(static_cast<size_t>(2 * int64_t{design.half} + 1 + mostFeeding));
        const auto outputs = static_cast<size_t>(MostOutputs(design, mostFeeding));
        stage->outFloats.reserve(outputs);
        stage->outInts.reserve(outputs);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return stage;
}

namespace {

// Partial sums kept apart, lane by lane, so that the loop vectorises with
// the same sums on any machine (no reassociation): lanes of even index sum
// I, odd ones Q, and they are added up in one fixed order.
constexpr int32_t kOneRowLanes = 32;

template <int32_t Lanes>
void SumLanes(const float* lanes, float* sums) {
    float folded[Lanes];
    for (int32_t l = 0; l < Lanes; ++l) folded[l] = lanes[l];
    for (int32_t width = Lanes / 2; width >= 2; width /= 2)
        for (int32_t l = 0; l < width; ++l) folded[l] = folded[l] + folded[l + width];
    sums[0] = folded[0];
    sums[1] = folded[1];
}

// One row's dot product with `floats` interleaved I/Q values (a multiple
// of the lanes).
TESSALEON_VECTOR_KERNEL void OneRowKernel(const float* x, const float* a, int32_t floats, float* sums) {
    float lanes[kOneRowLanes] = {};
    for (int32_t i = 0; i < floats; i += kOneRowLanes) {
        for (int32_t l = 0; l < kOneRowLanes; ++l) lanes[l] += x[i + l] * a[i + l];
    }
    SumLanes<kOneRowLanes>(lanes, sums);
}
TESSALEON_VECTOR_DISPATCH(OneRow, (const float* x, const float* a, int32_t floats, float* sums), (x, a, floats, sums))

// One output sample at the stage's place from the held samples.
ComplexFloat Interpolate(const RateStage& stage) {
    const RateTable& table = *stage.table;
    const int32_t floats = 4 * table.half;  // 2 half taps, each I and Q
    const ComplexFloat* x = stage.history.data() + (stage.placeWhole - table.half + 1 - stage.base);
    const float* a = table.taps.data() + static_cast<size_t>(stage.row) * floats;
    float sums[4];
    if (table.exact) {
        OneRow(&x[0].re, a, floats, sums);
        return {sums[0], sums[1]};
    }
    const auto frac = static_cast<float>(static_cast<double>(stage.fraction) * stage.inverseDenominator);
    // Row by row: a loop over both at once vectorises across its iterations instead, with permutes.
    OneRow(&x[0].re, a, floats, sums);
    OneRow(&x[0].re, a + floats, floats, sums + 2);
    return {sums[0] + frac * (sums[2] - sums[0]), sums[1] + frac * (sums[3] - sums[1])};
}

void Advance(RateStage& stage) {
    stage.placeWhole += stage.stepWhole;
    stage.row += stage.stepRow;
    stage.fraction += stage.stepFraction;
    if (stage.fraction >= stage.denominator) {
        stage.fraction -= stage.denominator;
        ++stage.row;
    }
    if (stage.row >= stage.table->rows) {
        stage.row -= stage.table->rows;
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
    const int64_t keepFrom = stage.placeWhole - stage.table->half + 1;
    const int64_t drop = std::clamp<int64_t>(keepFrom - stage.base, 0, static_cast<int64_t>(stage.history.size()));
    stage.history.erase(stage.history.begin(), stage.history.begin() + drop);
    stage.base += drop;
}

void Start(RateStage& stage) {
    if (stage.started) return;
    // Before the capture's start the feeding channel is zero.
    stage.started = true;
    stage.base = -stage.table->half;
    stage.history.assign(static_cast<size_t>(stage.table->half), ComplexFloat{0.0f, 0.0f});
}

}  // namespace

namespace {

// The least j with j p / q >= place: ceil(place q / p).
int64_t FirstOutputOf(Wide p, Wide q, int64_t place) {
    return static_cast<int64_t>((Wide(std::max<int64_t>(0, place)) * q + p - 1) / p);
}

}  // namespace

int64_t FirstOutputFrom(SampleRate sampleRate, SampleRate rate, int32_t decimation, int64_t place) {
    const RateDesign design = DesignOf(sampleRate, rate, decimation);
    return FirstOutputOf(design.p, design.q, place);
}

int32_t RateReach(SampleRate sampleRate, SampleRate rate, int32_t decimation) {
    return DesignOf(sampleRate, rate, decimation).half;
}

void StartRateStageAt(RateStage& stage, int64_t first) {
    const Wide q = stage.denominator;
    const Wide p = Wide(stage.stepWhole) * q + stage.stepRest;
    stage.next = FirstOutputOf(p, q, first + stage.table->half - 1);
    // Its place next p / q as Advance keeps it: whole samples, then the
    // remainder's rows and their fraction.
    const Wide place = Wide(stage.next) * p;
    stage.placeWhole = static_cast<int64_t>(place / q);
    const Wide rows = (place % q) * Wide(stage.table->rows);
    stage.row = static_cast<int64_t>(rows / q);
    stage.fraction = rows % q;
    stage.base = first;
    stage.history.clear();
    stage.started = true;
}

void ResampleAndWrite(OutputChannel& channel, const ComplexFloat* samples, int32_t count) {
    RateStage& stage = *channel.rate;
    Start(stage);
    stage.history.insert(stage.history.end(), samples, samples + count);
    const int64_t held = stage.base + static_cast<int64_t>(stage.history.size());
    const int32_t half = stage.table->half;
    while (stage.placeWhole + half < held) {
        stage.outFloats.push_back(Interpolate(stage));
        Advance(stage);
    }
    Deliver(channel, stage);
}

void FlushRateStage(OutputChannel& channel, int64_t captureSamples) {
    RateStage& stage = *channel.rate;
    Start(stage);
    const int32_t half = stage.table->half;
    const size_t zeros = static_cast<size_t>(2 * half + 1);
    const int64_t total = RateOutputLength(captureSamples, stage.sampleRate, stage.rate);
    while (stage.next < total) {
        const int64_t held = stage.base + static_cast<int64_t>(stage.history.size());
        if (stage.placeWhole + half >= held)
            stage.history.resize(stage.history.size() + static_cast<size_t>(stage.placeWhole + half - held + 1) + zeros,
                                 ComplexFloat{0.0f, 0.0f});
        stage.outFloats.push_back(Interpolate(stage));
        Advance(stage);
        if (stage.outFloats.size() == stage.outFloats.capacity()) Deliver(channel, stage);
    }
    Deliver(channel, stage);
}

}  // namespace tessaleon
