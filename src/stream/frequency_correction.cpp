#include "stream/frequency_correction.h"
#include "dsp/vector_clones.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "dsp/complex_vectors.h"
#include "stream/rate_stage.h"

namespace tessaleon {

namespace {

using Wide = __int128;

constexpr double kTwoPi = 2 * std::numbers::pi;

// At every block order a block's first sample lies 15/16 of the transform
// length after the previous block's, so the whole-bin shift leaves the
// phase -2 pi (o b mod 16) / 16 on block b.
constexpr int64_t kBlockPhaseSteps = 16;

int64_t FloorMod(Wide value, int64_t modulus) {
    Wide rest = value % modulus;
    if (rest < 0) rest += modulus;
    return static_cast<int64_t>(rest);
}

// Turns (mod 1, in [0, 1)) of the fraction of a hertz that a channel's
// frequency holds beyond its whole hertz, a / b, over `steps` input samples:
// steps a den / (num b). With steps at most 2^62 and a < b <= 2^20, den <=
// 2^20, the product stays below 2^102 and num b below 2^83.
double FractionTurns(const OutputChannel& channel, const ChannelGroup& group, Wide steps) {
    const Wide modulus = Wide{group.sampleRate.numerator} * channel.frequencyDenominator;
    Wide rest = steps * group.sampleRate.denominator * channel.frequencyFraction % modulus;
    if (rest < 0) rest += modulus;
    return static_cast<double>(rest) / static_cast<double>(modulus);
}

int32_t CentreOffset(const OutputChannel& channel, const ChannelGroup& group) {
    return channel.startBin + group.bandSize / 2 - group.geometry.fftSize / 2;
}

// Turns per output sample (mod 1) of the residual: -(f D / fs) + o D / N,
// with fs = num / den. Both fractions are exact rationals; the result is
// reduced to the representative nearest zero, the small -residual * D / fs.
double TurnsPerSample(const OutputChannel& channel, const ChannelGroup& group) {
    const int64_t o = CentreOffset(channel, group);
    const int64_t num = group.sampleRate.numerator;
    const int64_t den = group.sampleRate.denominator;
    const int64_t n = group.geometry.fftSize;
    const double turns =
        -static_cast<double>(FloorMod(Wide{channel.frequency} * group.decimation * den, num)) / static_cast<double>(num) +
        static_cast<double>(FloorMod(Wide{o} * group.decimation, n)) / n -
        (channel.frequencyFraction != 0 ? FractionTurns(channel, group, group.decimation) : 0.0);
    return turns - std::nearbyint(turns);
}

}  // namespace

double OscillatorTurns(const OutputChannel& channel, const ChannelGroup& group, int64_t index, int64_t blockIndex) {
    const int64_t o = CentreOffset(channel, group);
    const int64_t num = group.sampleRate.numerator;
    const int64_t den = group.sampleRate.denominator;
    const int64_t n = group.geometry.fftSize;
    const Wide count = Wide{index} + 1;  // the oscillator's time starts at 1 for sample 0
    // count f D / fs = count f D den / num. A signal that fits has |f den| <=
    // num / 2 < 2^62 and count D is at most the capture's length, so the
    // product stays below 2^124 for captures of up to 2^62 samples.
    const int64_t residualPart = FloorMod(count * channel.frequency * group.decimation * den, num);
    const int64_t binPart = FloorMod(count * o * group.decimation, n);
    const int64_t blockPart = FloorMod(Wide{o} * blockIndex, kBlockPhaseSteps);
    double turns = -static_cast<double>(residualPart) / static_cast<double>(num) + static_cast<double>(binPart) / n +
                   static_cast<double>(blockPart) / kBlockPhaseSteps;
    if (channel.frequencyFraction != 0) turns -= FractionTurns(channel, group, count * group.decimation);
    turns -= std::floor(turns);
    return turns;
}

namespace {

// The oscillator works on tiles of samples. The rotation of a tile's first
// sample comes from its exact phase in double precision; sample k of the tile
// adds the rotation by k steps, the same for every tile and made once per
// call. Each output sample then costs two complex multiplications, which the
// compiler vectorises, instead of a sine and a cosine.
constexpr int32_t kTile = kCorrectionTile;

ComplexFloat RotationOf(double turns) {
    const double angle = (turns - std::nearbyint(turns)) * kTwoPi;
    return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// e^(j 2 pi k step) for k < count, by a recurrence in double precision whose
// error (count roundings of 1e-16) stays far below single precision.
void FillTileRotations(double step, int32_t count, ComplexFloat* rotations) {
    const double angle = (step - std::nearbyint(step)) * kTwoPi;
    const double stepRe = std::cos(angle), stepIm = std::sin(angle);
    double re = 1.0, im = 0.0;
    for (int32_t k = 0; k < count; ++k) {
        rotations[k] = {static_cast<float>(re), static_cast<float>(im)};
        const double nextRe = re * stepRe - im * stepIm;
        im = re * stepIm + im * stepRe;
        re = nextRe;
    }
}

// Rotates and scales `count` samples and hands each to `store(k, re, im)`;
// inlined into each kernel, so both kinds of output round the same way.
template <typename Store>
[[gnu::always_inline]] inline void RotateTile(ComplexFloat tileRotation, const ComplexFloat* rotations,
                                              const ComplexFloat* band, int32_t count, float scale, Store store) {
    for (int32_t k = 0; k < count; ++k) {
        const float co = tileRotation.re * rotations[k].re - tileRotation.im * rotations[k].im;
        const float si = tileRotation.re * rotations[k].im + tileRotation.im * rotations[k].re;
        const float re = co * band[k].re - si * band[k].im;
        const float im = si * band[k].re + co * band[k].im;
        store(k, re * scale, im * scale);
    }
}

using Floats = float __attribute__((vector_size(32)));

// SaturateToInt16 of 16 floats, in vector registers. Written with vector
// types because the compiler, given the scalar form, converts before it
// clips and then picks among the converted values, at twice the
// instructions. A NaN (which no finite band gives) becomes 0, as the scalar
// conversion makes it.
[[gnu::always_inline]] inline void SaturateSixteen(Floats a, Floats b, ComplexInt16* out) {
    using Ints = int32_t __attribute__((vector_size(32)));
    using Shorts = int16_t __attribute__((vector_size(32)));
    constexpr Floats kHigh = {32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f, 32767.0f};
    constexpr Floats kLow = {-32768.0f, -32768.0f, -32768.0f, -32768.0f, -32768.0f, -32768.0f, -32768.0f, -32768.0f};
    a = kHigh < a ? kHigh : a;
    a = kLow > a ? kLow : a;
    b = kHigh < b ? kHigh : b;
    b = kLow > b ? kLow : b;
    const auto low = reinterpret_cast<Shorts>(__builtin_convertvector(a, Ints));
    const auto high = reinterpret_cast<Shorts>(__builtin_convertvector(b, Ints));
    const Shorts packed = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    std::memcpy(out, &packed, sizeof packed);
}

// SaturateToInt16 of 2 count floats into count 16-bit samples.
[[gnu::always_inline]] inline void SaturateToInt16s(const float* values, ComplexInt16* out, int32_t count) {
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        Floats a, b;
        std::memcpy(&a, values + 2 * k, sizeof a);
        std::memcpy(&b, values + 2 * k + 8, sizeof b);
        SaturateSixteen(a, b, out + k);
    }
    for (; k < count; ++k) out[k] = {SaturateToInt16(values[2 * k]), SaturateToInt16(values[2 * k + 1])};
}

// RotateTile's values four at a time in registers (its two products are
// MultipliedFour's: the tile's rotation times the rotation within it, that
// times the sample), then scaled.
[[gnu::always_inline]] inline Floats RotatedFour(FourComplex tileRotation, const ComplexFloat* rotations,
                                                 const ComplexFloat* band, Floats scale) {
    return MultipliedFour(MultipliedFour(tileRotation, LoadFour(rotations)), LoadFour(band)) * scale;
}

// Rotated, scaled and converted eight samples at a time in registers; the
// last few through a float tile (the same values as RotateAndScale).
TESSALEON_VECTOR_KERNEL void RotateAndConvertKernel(ComplexFloat tileRotation, const ComplexFloat* rotations,
                                                    const ComplexFloat* band, ComplexInt16* out, int32_t count,
                                                    float scale) {
    const FourComplex turn = FourOf(tileRotation);
    const Floats scales = {scale, scale, scale, scale, scale, scale, scale, scale};
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        SaturateSixteen(RotatedFour(turn, rotations + k, band + k, scales),
                        RotatedFour(turn, rotations + k + 4, band + k + 4, scales), out + k);
    }
    alignas(64) ComplexFloat values[8];
    RotateTile(tileRotation, rotations + k, band + k, count - k, scale, [&values](int32_t j, float re, float im) {
        values[j].re = re;
        values[j].im = im;
    });
    SaturateToInt16s(&values[0].re, out + k, count - k);
}
TESSALEON_VECTOR_DISPATCH(RotateAndConvert,
                          (ComplexFloat tileRotation, const ComplexFloat* rotations, const ComplexFloat* band,
                           ComplexInt16* out, int32_t count, float scale),
                          (tileRotation, rotations, band, out, count, scale))

TESSALEON_VECTOR_KERNEL void RotateAndScaleKernel(ComplexFloat tileRotation, const ComplexFloat* rotations,
                                                  const ComplexFloat* band, ComplexFloat* out, int32_t count,
                                                  float scale) {
    RotateTile(tileRotation, rotations, band, count, scale, [out](int32_t k, float re, float im) {
        out[k].re = re;
        out[k].im = im;
    });
}
TESSALEON_VECTOR_DISPATCH(RotateAndScale,
                          (ComplexFloat tileRotation, const ComplexFloat* rotations, const ComplexFloat* band,
                           ComplexFloat* out, int32_t count, float scale),
                          (tileRotation, rotations, band, out, count, scale))

// One tile through the kernel of its output type.
void RotateInto(ComplexFloat tileRotation, const ComplexFloat* rotations, const ComplexFloat* band, ComplexInt16* out,
                int32_t count, float scale) {
    RotateAndConvert(tileRotation, rotations, band, out, count, scale);
}
void RotateInto(ComplexFloat tileRotation, const ComplexFloat* rotations, const ComplexFloat* band, ComplexFloat* out,
                int32_t count, float scale) {
    RotateAndScale(tileRotation, rotations, band, out, count, scale);
}

}  // namespace

void PrepareCorrection(OutputChannel& channel, const ChannelGroup& group) {
    // The recurrence gives each rotation from the one before, so the first
    // `emit` of a whole tile's are the rotations of a shorter block.
    const int32_t count = group.bandSize < kTile ? group.bandSize : kTile;
    channel.tileRotationStep = TurnsPerSample(channel, group);
    channel.tileRotations.reset(AllocateComplexFloat(count));
    if (channel.tileRotations != nullptr) FillTileRotations(channel.tileRotationStep, count, channel.tileRotations.get());
}

template <HeldSample Sample>
void CorrectFrequency(const OutputChannel& channel, const ChannelGroup& group, const ComplexFloat* band, Sample* out,
                      int32_t emit, int64_t blockIndex, int32_t first, int32_t count) {
    if (emit <= 0 || count <= 0) return;
    const double base = OscillatorTurns(channel, group, group.samplesWritten, blockIndex);
    const double step = TurnsPerSample(channel, group);
    // gain / bandSize is a power of two, so the scale is exact in single precision.
    const float scale = static_cast<float>(group.gain / group.bandSize);
    alignas(64) ComplexFloat made[kTile];
    const ComplexFloat* rotations = channel.tileRotations.get();
    if (rotations == nullptr || channel.tileRotationStep != step) {
        FillTileRotations(step, emit < kTile ? emit : kTile, made);
        rotations = made;
    }
    const int32_t end = first + count;
    for (int32_t tile = first; tile < end; tile += kTile) {
        const int32_t length = end - tile < kTile ? end - tile : kTile;
        const ComplexFloat tileRotation = RotationOf(base + static_cast<double>(tile) * step);
        RotateInto(tileRotation, rotations, band + tile, out + tile, length, scale);
    }
}
template void CorrectFrequency(const OutputChannel&, const ChannelGroup&, const ComplexFloat*, ComplexInt16*, int32_t,
                               int64_t, int32_t, int32_t);
template void CorrectFrequency(const OutputChannel&, const ChannelGroup&, const ComplexFloat*, ComplexFloat*, int32_t,
                               int64_t, int32_t, int32_t);

void CorrectFrequencyReference(const OutputChannel& channel, const ChannelGroup& group, const ComplexFloat* band,
                               ComplexInt16* out, int32_t emit, int64_t blockIndex) {
    const float scale = static_cast<float>(group.gain / group.bandSize);
    for (int32_t i = 0; i < emit; ++i) {
        const double turns = OscillatorTurns(channel, group, group.samplesWritten + i, blockIndex);
        const float phase = static_cast<float>((turns - std::nearbyint(turns)) * kTwoPi);
        const float co = std::cos(phase);
        const float si = std::sin(phase);
        const float re = co * band[i].re - si * band[i].im;
        const float im = si * band[i].re + co * band[i].im;
        out[i].i = SaturateToInt16(re * scale);
        out[i].q = SaturateToInt16(im * scale);
    }
}

template <HeldSample Sample>
void HandOver(OutputChannel& channel, const Sample* out, int32_t count) {
    if (count <= 0) return;
    if (channel.file != nullptr) {
        AppendToOutputFile(*channel.file, out, int64_t{count} * int64_t{sizeof(Sample)});
    } else if (channel.sink) {
        channel.sink(out, count);
    }
}
template void HandOver(OutputChannel&, const ComplexInt16*, int32_t);
template void HandOver(OutputChannel&, const ComplexFloat*, int32_t);

template <HeldSample Sample>
void WriteSamples(OutputChannel& channel, const Sample* out, int32_t emit) {
    if constexpr (std::is_same_v<Sample, ComplexFloat>) {
        if (channel.rate != nullptr) {
            // Its last samples come when the stream ends (FlushRateStage).
            if (emit > 0) ResampleAndWrite(channel, out, emit);
            return;
        }
    }
    if (emit == 0) {
        channel.file.reset();  // a channel with a sink has none
        return;
    }
    HandOver(channel, out, emit);
}
template void WriteSamples(OutputChannel&, const ComplexInt16*, int32_t);
template void WriteSamples(OutputChannel&, const ComplexFloat*, int32_t);

}  // namespace tessaleon
