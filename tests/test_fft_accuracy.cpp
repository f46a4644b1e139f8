// This build's transforms (single or factored plans, either backend) against
// FFTW in double precision, at every size.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"

namespace tessaleon {
namespace {

// Runs the same pseudo-random input through this build's plan and a double-precision FFTW plan,
// and returns the root of the summed squared error over the reference's summed squared magnitude.
// Being relative, the result can be held to one bound at all sizes.
double RelativeRmsError(int order, FftDirection direction) {
    const int64_t n = int64_t{1} << order;
    ComplexFloat* data = AllocateComplexFloat(n);
    auto* reference = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
    uint32_t seed = 12345u + order;
    for (int64_t k = 0; k < n; ++k) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the seed fit a float exactly, so values lie in [-0.5, 0.5) without
        // rounding.
        data[k].re = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        seed = seed * 1664525u + 1013904223u;
        data[k].im = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        // Copied from the stored float, so both transforms start from identical values.
        reference[k][0] = data[k].re;
        reference[k][1] = data[k].im;
    }
    const bool forward = direction == FftDirection::Forward;
    // FFTW_ESTIMATE leaves the arrays untouched while planning; a measuring flag would overwrite
    // the input already loaded.
    fftw_plan exact = fftw_plan_dft_1d(static_cast<int>(n), reference, reference, forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                       FFTW_ESTIMATE);
    fftw_execute(exact);
    FftPlanPtr plan = BuildFftPlan(order, direction, data);
    ExecuteFft(*plan, data);
    double error = 0, power = 0;
    for (int64_t k = 0; k < n; ++k) {
        // FFTW's backward transform is unscaled while this build's inverse divides by the size: at
        // order 3 the reference is multiplied by 1/8.
        const double scale = forward ? 1.0 : 1.0 / static_cast<double>(n);
        const double re = reference[k][0] * scale, im = reference[k][1] * scale;
        error += (data[k].re - re) * (data[k].re - re) + (data[k].im - im) * (data[k].im - im);
        power += re * re + im * im;
    }
    plan.reset();
    fftw_destroy_plan(exact);
    fftw_free(reference);
    FreeBuffer(data);
    return std::sqrt(error / power);
}

TEST(FftAccuracy, RelativeRmsErrorAtEverySize) {
    double worst = 0;
    for (int order = 0; order <= 23; ++order) {
        for (const auto direction : {FftDirection::Forward, FftDirection::Inverse}) {
            const double error = RelativeRmsError(order, direction);
            // EXPECT lets the remaining sizes run after a miss, so the largest error printed at
            // the end covers them all.
            EXPECT_LE(error, 2e-6) << "2^" << order << (direction == FftDirection::Forward ? " forward" : " inverse");
            worst = std::max(worst, error);
        }
    }
    std::printf("largest relative RMS error: %.3g\n", worst);
}

}  // namespace
}  // namespace tessaleon
