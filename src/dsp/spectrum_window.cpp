#include "dsp/spectrum_window.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "dsp/vector_buffer.h"
#include "dsp/vector_clones.h"
#include "engine/block_geometry.h"

namespace tessaleon {

namespace {

// a_0 followed by the taps (-1)^m a_m / 2 that multiply the bins m away on
// either side.
std::array<float, 4> BinTaps(const CosineSumTerms& a) {
    return {static_cast<float>(a[0]), static_cast<float>(-a[1] / 2), static_cast<float>(a[2] / 2),
            static_cast<float>(-a[3] / 2)};
}

// The windowed power of `count` / 2 bins given as re, im pairs, each of
// which has its three neighbours either side at hand.
TESSALEON_VECTOR_CLONES float WindowedPowerInside(const float* values, int64_t count, const float* taps) {
    const float t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3];
    float partial[16] = {};
    for (int64_t j = 0; j < count; j += 16) {
        for (int lane = 0; lane < 16; ++lane) {
            const float* v = &values[j + lane];
            const float y = t0 * v[0] + t1 * (v[-2] + v[2]) + t2 * (v[-4] + v[4]) + t3 * (v[-6] + v[6]);
            partial[lane] += y * y;
        }
    }
    float sum = 0.0f;
    for (float value : partial) sum += value;
    return sum;
}

}  // namespace

void CentredSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points, float* powers) {
    // The spans never straddle the wrap of the DFT order.
    const int32_t width = size / points;
    for (int32_t p = 0; p < points; ++p) {
        const ComplexFloat* bins = &CentredBin(spectrum, size, p * width);
        powers[p] = SumOfSquares(&bins[0].re, 2 * int64_t{width});
    }
}

void WindowedCentredSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points,
                               const CosineSumTerms& terms, float* powers) {
    const std::array<float, 4> taps = BinTaps(terms);
    const int32_t width = size / points;
    // The four bins at either end of a span reach past it, where the next
    // bin may lie across the wrap of the DFT order.
    const auto edgeBin = [&](int32_t centred) {
        float re = 0, im = 0;
        for (int m = -3; m <= 3; ++m) {
            const ComplexFloat& bin = CentredBin(spectrum, size, centred + m);
            re += taps[static_cast<size_t>(std::abs(m))] * bin.re;
            im += taps[static_cast<size_t>(std::abs(m))] * bin.im;
        }
        return re * re + im * im;
    };
    for (int32_t p = 0; p < points; ++p) {
        const int32_t first = p * width;
        const ComplexFloat* bins = &CentredBin(spectrum, size, first);
        float power = WindowedPowerInside(&bins[4].re, 2 * int64_t{width - 8}, taps.data());
        for (int32_t j = 0; j < 4; ++j) power += edgeBin(first + j) + edgeBin(first + width - 1 - j);
        powers[p] = power;
    }
}

double CosineSumEnergy(const CosineSumTerms& a, int64_t period, int64_t count) {
    // w^2 is a cosine sum of twice the order; each term's sum over [0, count)
    // is a Dirichlet kernel.
    const auto cosineSum = [&](int q) {
        if (q % period == 0) return static_cast<double>(count);
        const double half = std::numbers::pi * q / static_cast<double>(period);
        return std::sin(half * static_cast<double>(count)) / std::sin(half) *
               std::cos(half * static_cast<double>(count - 1));
    };
    double energy = 0;
    for (int m = 0; m < 4; ++m) {
        for (int l = 0; l < 4; ++l) {
            const double b = ((m + l) % 2 == 0 ? 1.0 : -1.0) * a[m] * a[l];
            energy += b / 2 * (cosineSum(m - l) + cosineSum(m + l));
        }
    }
    return energy;
}

void FillCosineSumWindow(const CosineSumTerms& a, int32_t period, float* values) {
    const double step = 2 * std::numbers::pi / period;
    for (int32_t n = 0; n < period; ++n) {
        values[n] = static_cast<float>(a[0] - a[1] * std::cos(step * n) + a[2] * std::cos(2 * step * n) -
                                       a[3] * std::cos(3 * step * n));
    }
}

TESSALEON_VECTOR_CLONES void WindowSamples(const ComplexInt16* samples, const float* window, int32_t count,
                                           ComplexFloat* destination) {
    const int16_t* in = &samples[0].i;
    float* out = &destination[0].re;
    for (int32_t n = 0; n < count; ++n) {
        out[2 * n] = static_cast<float>(in[2 * n]) * window[n];
        out[2 * n + 1] = static_cast<float>(in[2 * n + 1]) * window[n];
    }
}

TESSALEON_VECTOR_CLONES void WindowSamples(ComplexFloat* samples, float scale, const float* window, int32_t count) {
    float* values = &samples[0].re;
    for (int32_t n = 0; n < count; ++n) {
        values[2 * n] = BoundedSample(values[2 * n]) * scale * window[n];
        values[2 * n + 1] = BoundedSample(values[2 * n + 1]) * scale * window[n];
    }
}

}  // namespace tessaleon
