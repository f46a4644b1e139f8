// Spectrum estimates of blocks and segments: powers over equal spans of a
// spectrum, and windows that are cosine sums,
// w(n) = sum_m (-1)^m a_m cos(2 pi m n / P) over a period of P samples,
// applied before a transform or, equivalently, across its bins.
#pragma once

#include <array>
#include <cstdint>

#include "engine/sample_types.h"

namespace tessaleon {

// a_0 .. a_3 of a cosine-sum window: {1, 0, 0, 0} is rectangular.
using CosineSumTerms = std::array<double, 4>;

// The power in each of `points` equal spans of a spectrum of `size` bins
// (natural DFT order), from the lowest frequency up: point p sums |X|^2 over
// the centred bins [p w, (p + 1) w), w = size / points (a multiple of 8).
void CentredSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points, float* powers);

// As CentredSpanPowers, of the spectrum the same samples would have had under
// the window (of period `size`): each bin becomes the sum of its neighbours
// the window's product becomes across bins, circularly (up to 3 either side).
void WindowedCentredSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points,
                               const CosineSumTerms& terms, float* powers);

// The sum of w(n)^2 over n in [0, count) for the window of `period` samples.
double CosineSumEnergy(const CosineSumTerms& terms, int64_t period, int64_t count);

// w(0) .. w(period - 1).
void FillCosineSumWindow(const CosineSumTerms& terms, int32_t period, float* values);

// Samples to floats under the window: 16-bit ones into `destination`, float
// ones in place, times `scale` (non-finite values taken as 0).
void WindowSamples(const ComplexInt16* samples, const float* window, int32_t count, ComplexFloat* destination);
void WindowSamples(ComplexFloat* samples, float scale, const float* window, int32_t count);

}  // namespace tessaleon
