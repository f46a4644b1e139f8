#include "stream/frequency_correction.h"
#include "dsp/vector_clones.h"

#include <cmath>

namespace tessaleon {

namespace {

using Wide = __int128;

constexpr double kTwoPi = 6.283185307179586;

// The block's first sample lies 15/16 of the transform length after the
// previous block's, so the whole-bin shift leaves the phase
// -2 pi (o b mod 16) / 16 on block b.
constexpr int64_t kBlockPhaseSteps = 16;

int64_t FloorMod(Wide value, int64_t modulus) {
    Wide rest = value % modulus;
    if (rest < 0) rest += modulus;
    return static_cast<int64_t>(rest);
}

int32_t CentreOffset(const OutputChannel& channel, const ChannelGroup& group) {
    return channel.startBin + group.bandSize / 2 - group.fftSize / 2;
}

// Turns per output sample (mod 1) of the residual: -(f D / fs) + o D / N.
// Both fractions are exact rationals; the result is reduced to the
// representative nearest zero, the small -residual * D / fs.
double TurnsPerSample(const OutputChannel& channel, const ChannelGroup& group) {
    const int64_t o = CentreOffset(channel, group);
    const int64_t fs = group.sampleRate;
    const int64_t n = group.fftSize;
    const double turns = -static_cast<double>(FloorMod(Wide{channel.frequency} * group.decimation, fs)) / fs +
                         static_cast<double>(FloorMod(Wide{o} * group.decimation, n)) / n;
    return turns - std::nearbyint(turns);
}

}  // namespace

double OscillatorTurns(const OutputChannel& channel, const ChannelGroup& group, int64_t index, int64_t blockIndex) {
    const int64_t o = CentreOffset(channel, group);
    const int64_t fs = group.sampleRate;
    const int64_t n = group.fftSize;
    const Wide count = Wide{index} + 1;  // the oscillator's time starts at 1 for sample 0
    const int64_t residualPart = FloorMod(count * channel.frequency * group.decimation, fs);
    const int64_t binPart = FloorMod(count * o * group.decimation, n);
    const int64_t blockPart = FloorMod(Wide{o} * blockIndex, kBlockPhaseSteps);
    double turns = -static_cast<double>(residualPart) / fs + static_cast<double>(binPart) / n +
                   static_cast<double>(blockPart) / kBlockPhaseSteps;
    turns -= std::floor(turns);
    return turns;
}

namespace {

// Rounds to the nearest integer for |x| < 2^51 by the carry of a large
// addend; unlike nearbyint it vectorises on every x86-64.
inline double RoundToInteger(double x) {
    constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52
    return (x + kShifter) - kShifter;
}

// The oscillator works on tiles of samples: first the phases in double,
// reduced to a quarter turn and its quadrant, then sine and cosine by
// polynomials in single precision, the rotation and the conversion.
constexpr int32_t kTile = 512;

// Phases of samples first .. first+count-1: turns = base + i * step, written as
// a fraction of a quarter turn in [-1/2, 1/2] and the quadrant it lies in.
TESSALEON_VECTOR_CLONES void ReducePhases(double base, double step, int32_t first, int32_t count,
                                          float* quarterTurns, int32_t* quadrants) {
    for (int32_t k = 0; k < count; ++k) {
        const double turns = base + static_cast<double>(first + k) * step;
        const double quarters = 4.0 * (turns - RoundToInteger(turns));  // [-2, 2]
        const double quadrant = RoundToInteger(quarters);
        quarterTurns[k] = static_cast<float>(quarters - quadrant);
        quadrants[k] = static_cast<int32_t>(quadrant);
    }
}

// Minimax polynomials for sine and cosine on [-pi/4, pi/4], accurate to
// about one unit in the last place of single precision.
inline float SinePolynomial(float x, float x2) {
    return ((-1.9515295891e-4f * x2 + 8.3321608736e-3f) * x2 - 1.6666654611e-1f) * x2 * x + x;
}
inline float CosinePolynomial(float x2) {
    return ((2.443315711809948e-5f * x2 - 1.388731625493765e-3f) * x2 + 4.166664568298827e-2f) * x2 * x2 -
           0.5f * x2 + 1.0f;
}

TESSALEON_VECTOR_CLONES void RotateAndConvert(const float* quarterTurns, const int32_t* quadrants,
                                              const ComplexFloat* band, ComplexInt16* out, int32_t count,
                                              float scale) {
    constexpr float kQuarterTurn = 1.5707963267948966f;
    for (int32_t k = 0; k < count; ++k) {
        const float x = quarterTurns[k] * kQuarterTurn;
        const float x2 = x * x;
        const float s = SinePolynomial(x, x2);
        const float c = CosinePolynomial(x2);
        // Angle x + q pi/2: swap sine and cosine for odd q, negate by quadrant.
        const int32_t q = quadrants[k] & 3;
        float si = (q & 1) != 0 ? c : s;
        float co = (q & 1) != 0 ? s : c;
        si = (q & 2) != 0 ? -si : si;
        co = ((q + 1) & 2) != 0 ? -co : co;
        const float re = co * band[k].re - si * band[k].im;
        const float im = si * band[k].re + co * band[k].im;
        out[k].i = SaturateToInt16(re * scale);
        out[k].q = SaturateToInt16(im * scale);
    }
}

}  // namespace

void CorrectFrequency(const OutputChannel& channel, const ChannelGroup& group, const ComplexFloat* band,
                      ComplexInt16* out, int32_t emit, int64_t blockIndex) {
    if (emit <= 0) return;
    const double base = OscillatorTurns(channel, group, group.samplesWritten, blockIndex);
    const double step = TurnsPerSample(channel, group);
    // gain / bandSize is a power of two, so the scale is exact in single precision.
    const float scale = static_cast<float>(group.gain / group.bandSize);
    alignas(64) float quarterTurns[kTile];
    alignas(64) int32_t quadrants[kTile];
    for (int32_t first = 0; first < emit; first += kTile) {
        const int32_t count = emit - first < kTile ? emit - first : kTile;
        ReducePhases(base, step, first, count, quarterTurns, quadrants);
        RotateAndConvert(quarterTurns, quadrants, band + first, out + first, count, scale);
    }
}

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

void WriteSamples(OutputChannel& channel, const ComplexInt16* out, int32_t emit) {
    if (emit == 0) {
        CloseOutputFile(channel.file);
        return;
    }
    if (emit > 0 && channel.file != nullptr) {
        AppendToOutputFile(*channel.file, out, int64_t{emit} * int64_t{sizeof(ComplexInt16)});
    }
}

}  // namespace tessaleon
