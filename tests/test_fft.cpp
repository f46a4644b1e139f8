#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "dsp/factored_fft.h"
#include "dsp/fft_backend.h"
#include "dsp/fft_plan.h"
#include "engine/engine.h"
#include "dsp/vector_buffer.h"

namespace tessaleon {
namespace {

using Complex = std::complex<double>;

std::vector<Complex> DirectDft(const std::vector<Complex>& x, int sign) {
    const size_t n = x.size();
    std::vector<Complex> y(n);
    for (size_t k = 0; k < n; ++k) {
        Complex sum = 0;
        for (size_t t = 0; t < n; ++t) {
            const double angle = sign * 2.0 * M_PI * static_cast<double>((k * t) % n) / static_cast<double>(n);
            sum += x[t] * std::polar(1.0, angle);
        }
        y[k] = sum;
    }
    return y;
}

class FftAgainstDirectDft : public ::testing::TestWithParam<int> {};

TEST_P(FftAgainstDirectDft, ForwardIsUnscaledAndInverseDividesBySize) {
    const int order = GetParam();
    const int n = 1 << order;
    std::vector<Complex> x(n);
    uint32_t seed = 7u + order;
    for (auto& v : x) {
        seed = seed * 1664525u + 1013904223u;
        const double re = static_cast<double>(seed >> 8) / (1 << 24) - 0.5;
        seed = seed * 1664525u + 1013904223u;
        const double im = static_cast<double>(seed >> 8) / (1 << 24) - 0.5;
        v = {re, im};
    }
    ComplexFloat* data = AllocateComplexFloat(n);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(data) % kBufferAlignment, 0u);

    const auto load = [&] {
        for (int k = 0; k < n; ++k) data[k] = {static_cast<float>(x[k].real()), static_cast<float>(x[k].imag())};
    };
    for (const auto direction : {FftDirection::Forward, FftDirection::Inverse}) {
        FftPlanPtr plan = BuildFftPlan(order, direction, data);
        load();
        ExecuteFft(*plan, data);
        const bool forward = direction == FftDirection::Forward;
        std::vector<Complex> expected = DirectDft(x, forward ? -1 : +1);
        for (int k = 0; k < n; ++k) {
            const Complex want = forward ? expected[k] : expected[k] / static_cast<double>(n);
            EXPECT_NEAR(data[k].re, want.real(), 1e-4) << "order " << order << " bin " << k;
            EXPECT_NEAR(data[k].im, want.imag(), 1e-4) << "order " << order << " bin " << k;
        }
        plan.reset();
        EXPECT_EQ(plan, nullptr);
        plan.reset();  // harmless twice
    }
    FreeBuffer(data);
}

INSTANTIATE_TEST_SUITE_P(SmallSizes, FftAgainstDirectDft, ::testing::Values(0, 1, 2, 3, 4, 6, 10));

TEST(FftBlockSize, ToneAtOneBinGivesOnePeakOfHeightN) {
    constexpr int kOrder = 23;
    constexpr int kSize = 1 << kOrder;
    constexpr int kBin = 1234567;
    ComplexFloat* data = AllocateComplexFloat(kSize);
    FftPlanPtr plan = BuildFftPlan(kOrder, FftDirection::Forward, data);
    for (int t = 0; t < kSize; ++t) {
        const double angle = 2.0 * M_PI * static_cast<double>((int64_t{kBin} * t) % kSize) / kSize;
        data[t] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
    ExecuteFft(*plan, data);
    EXPECT_NEAR(data[kBin].re, kSize, kSize * 1e-5);
    EXPECT_NEAR(data[kBin].im, 0.0, kSize * 1e-5);
    double worst = 0;
    for (int k = 0; k < kSize; ++k) {
        if (k != kBin) worst = std::max(worst, std::hypot(double{data[k].re}, double{data[k].im}));
    }
    EXPECT_LT(worst, kSize * 1e-5);
    plan.reset();
    FreeBuffer(data);
}

// Transforming 16-bit samples directly must give exactly what converting,
// zero-padding and transforming gives, wherever the samples end: inside a
// row of the factored matrix, on a row boundary, or filling the whole size.
TEST(FftOfSamples, MatchesConvertingAndPaddingFirst) {
    for (const int order : {10, 14, 19, 23}) {
        const int size = 1 << order;
        ComplexInt16* samples = AllocateComplexInt16(size);
        uint32_t seed = 99;
        for (int k = 0; k < size; ++k) {
            seed = seed * 1664525u + 1013904223u;
            samples[k] = {static_cast<int16_t>(seed >> 16), static_cast<int16_t>(seed >> 3)};
        }
        ComplexFloat* direct = AllocateComplexFloat(size);
        ComplexFloat* padded = AllocateComplexFloat(size);
        FftPlanPtr plan = BuildFftPlan(order, FftDirection::Forward, padded);
        for (const int count : {0, 1, 1000, size / 2 + 17, size - 1024, size - 1, size}) {
            ExecuteFftOfSamples(*plan, samples, count, direct);
            for (int k = 0; k < size; ++k)
                padded[k] = k < count ? ComplexFloat{float(samples[k].i), float(samples[k].q)} : ComplexFloat{0, 0};
            ExecuteFft(*plan, padded);
            int mismatches = 0;
            for (int k = 0; k < size; ++k)
                mismatches += direct[k].re != padded[k].re || direct[k].im != padded[k].im;
            EXPECT_EQ(mismatches, 0) << "2^" << order << ", " << count << " samples";
        }
        plan.reset();
        FreeBuffer(padded);
        FreeBuffer(direct);
        FreeBuffer(samples);
    }
}

// Plans that share one work matrix give what plans of their own give, and
// releasing the borrower leaves the owner's matrix in place.
// The window applied across bins equals the window applied to the samples
// before the transform, span by span, across the wrap of the DFT order too;
// and WindowEnergy is the sum of the squared window over the samples held.
TEST(SpectrumWindows, AcrossBinsIsTheSameAsInTime) {
    constexpr int kOrder = 12, kSize = 1 << kOrder, kPoints = 64, kCount = 3000;
    ComplexFloat* bins = AllocateComplexFloat(kSize);
    ComplexFloat* windowed = AllocateComplexFloat(kSize);
    FftPlanPtr plan = BuildFftPlan(kOrder, FftDirection::Forward, bins);
    ASSERT_NE(plan, nullptr);
    const std::pair<engine::SpectrumWindow, std::vector<double>> windows[] = {
        {engine::SpectrumWindow::Hann, {0.5, 0.5}},
        {engine::SpectrumWindow::BlackmanHarris, {0.35875, 0.48829, 0.14128, 0.01168}}};
    for (const auto& [window, terms] : windows) {
        uint32_t seed = 11;
        double energy = 0;
        for (int n = 0; n < kSize; ++n) {
            double w = 0;
            for (size_t m = 0; m < terms.size(); ++m)
                w += (m % 2 == 0 ? 1 : -1) * terms[m] * std::cos(2 * M_PI * static_cast<double>(m * n) / kSize);
            seed = seed * 1664525u + 1013904223u;
            const float re = n < kCount ? static_cast<float>(seed >> 20) - 2048.0f : 0.0f;
            seed = seed * 1664525u + 1013904223u;
            const float im = n < kCount ? static_cast<float>(seed >> 20) - 2048.0f : 0.0f;
            bins[n] = {re, im};
            windowed[n] = {static_cast<float>(re * w), static_cast<float>(im * w)};
            if (n < kCount) energy += w * w;
        }
        EXPECT_NEAR(engine::WindowEnergy(window, kSize, kCount), energy, 1e-9 * energy);
        ExecuteFft(*plan, bins);
        ExecuteFft(*plan, windowed);
        std::vector<float> across(kPoints), inTime(kPoints);
        engine::WindowedSpanPowers(bins, kSize, kPoints, window, across.data());
        engine::SpectrumSpanPowers(windowed, kSize, kPoints, inTime.data());
        for (int p = 0; p < kPoints; ++p) EXPECT_NEAR(across[p], inTime[p], 1e-4 * inTime[p]) << p;
    }
    plan.reset();
    FreeBuffer(windowed);
    FreeBuffer(bins);
}

TEST(FftPlanSharing, SharedWorkGivesTheSameTransform) {
    constexpr int kOrder = 20;
    constexpr int kSize = 1 << kOrder;
    ComplexFloat* a = AllocateComplexFloat(kSize);
    ComplexFloat* b = AllocateComplexFloat(kSize);
    ComplexFloat* big = AllocateComplexFloat(2 * kSize);
    FftPlanPtr owner = BuildFftPlan(kOrder + 1, FftDirection::Forward, big);
    if (FftPlanWork(*owner) == nullptr) {
        owner.reset();
        FreeBuffer(big);
        FreeBuffer(b);
        FreeBuffer(a);
        GTEST_SKIP() << "this backend computes 2^" << kOrder + 1 << " points in one plan, with no work matrix";
    }
    FftPlanPtr borrower = BuildFftPlan(kOrder, FftDirection::Inverse, a, FftPlanWork(*owner));
    FftPlanPtr alone = BuildFftPlan(kOrder, FftDirection::Inverse, b);
    EXPECT_EQ(FftPlanWork(*borrower), FftPlanWork(*owner));
    for (int k = 0; k < kSize; ++k) a[k] = b[k] = {static_cast<float>(k % 101), static_cast<float>(k % 37) - 18.0f};
    ExecuteFft(*borrower, a);
    ExecuteFft(*alone, b);
    EXPECT_EQ(std::memcmp(a, b, sizeof(ComplexFloat) * kSize), 0);
    borrower.reset();
    ZeroComplexFloat(big, 2 * kSize);
    big[1] = {1.0f, 0.0f};
    ExecuteFft(*owner, big);  // the owner still has its matrix
    EXPECT_NEAR(big[1].re, std::cos(2 * M_PI / (2 * kSize)), 1e-6);
    EXPECT_NEAR(big[1].im, -std::sin(2 * M_PI / (2 * kSize)), 1e-6);
    alone.reset();
    owner.reset();
    FreeBuffer(big);
    FreeBuffer(b);
    FreeBuffer(a);
}

// A factored transform that weights the spectrum's bins as its first pass
// reads them gives, to the bit, what weighting the band first gives: bands
// inside the spectrum, across its end (inside a batch's run of bins too),
// and as large as the spectrum.
TEST(FactoredFftOfBins, EqualsWeightingTheBandFirst) {
    struct Case {
        int order;
        int fftOrder;
        int firstBin;
    };
    for (const Case c : {Case{14, 17, 0}, Case{14, 17, 12345}, Case{14, 17, (1 << 17) - 8192 - 3},
                         Case{14, 17, (1 << 17) - 21}, Case{14, 14, 100}, Case{20, 23, (1 << 23) - 333}}) {
        if (c.order < BackendFactoringOrder()) GTEST_SKIP() << "this backend does not factor 2^" << c.order;
        const int size = 1 << c.order;
        const int fftSize = 1 << c.fftOrder;
        std::vector<ComplexFloat> spectrum(fftSize);
        std::vector<ComplexFloat> weights(size);
        uint32_t seed = 7;
        const auto next = [&] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<float>(static_cast<int32_t>(seed)) * 1e-7f;
        };
        for (ComplexFloat& x : spectrum) x = {next(), next()};
        for (ComplexFloat& w : weights) w = {next(), next()};
        ComplexFloat* band = AllocateComplexFloat(size);
        ComplexFloat* fused = AllocateComplexFloat(size);
        FftPlanPtr plan = BuildFftPlan(c.order, FftDirection::Inverse, band);
        ASSERT_NE(plan->factored, nullptr);
        for (int k = 0; k < size; ++k) {
            const int bin = (c.firstBin + k - (k >= size / 2 ? size : 0)) & (fftSize - 1);
            const ComplexFloat x = spectrum[bin];
            const ComplexFloat w = weights[k];
            band[k] = {x.re * w.re - x.im * w.im, x.re * w.im + x.im * w.re};
        }
        ExecuteFactoredFft(*plan->factored, band);
        ExecuteFactoredFftOfBins(*plan->factored, {spectrum.data(), fftSize, c.firstBin, weights.data()}, fused);
        EXPECT_EQ(std::memcmp(band, fused, sizeof(ComplexFloat) * size), 0)
            << "2^" << c.order << " of 2^" << c.fftOrder << " from bin " << c.firstBin;
        plan.reset();
        FreeBuffer(fused);
        FreeBuffer(band);
    }
}

// A factored plan's table of first-pass twiddles, and the pass that
// multiplies by it and moves the products to their rows in registers, give
// the bytes of a plan that makes each twiddle as it uses it: short bands'
// and, the largest with a table, a D = 64 band's at the default block order;
// so do larger plans' tables of bases, in the cache and streamed past it.
TEST(FactoredFft, TabledTwiddlesGiveTheBytesOfComputedOnes) {
    for (const auto& [order, direction] : {std::pair{10, FftDirection::Inverse}, std::pair{14, FftDirection::Inverse},
                                           std::pair{15, FftDirection::Forward}, std::pair{17, FftDirection::Inverse},
                                           std::pair{17, FftDirection::Forward}, std::pair{18, FftDirection::Inverse},
                                           std::pair{20, FftDirection::Forward}}) {
        const int size = 1 << order;
        const FactoredFftPtr tabled = CreateFactoredFft(order, direction, nullptr);
        const FactoredFftPtr computed = CreateFactoredFft(order, direction, nullptr, nullptr, false);
        ASSERT_NE(tabled, nullptr);
        ASSERT_NE(computed, nullptr);
        // Small plans table every twiddle, larger ones the bases.
        ASSERT_NE(order <= 17 ? tabled->columnTwiddles : tabled->baseTwiddles, nullptr) << "2^" << order;
        ASSERT_EQ(computed->columnTwiddles, nullptr);
        ASSERT_EQ(computed->baseTwiddles, nullptr);
        std::vector<ComplexFloat> a(size), b(size);
        uint32_t seed = 11;
        for (ComplexFloat& x : a) {
            seed = seed * 1664525u + 1013904223u;
            x.re = static_cast<float>(static_cast<int32_t>(seed)) * 1e-6f;
            seed = seed * 1664525u + 1013904223u;
            x.im = static_cast<float>(static_cast<int32_t>(seed)) * 1e-6f;
        }
        b = a;
        ExecuteFactoredFft(*tabled, a.data());
        ExecuteFactoredFft(*computed, b.data());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(ComplexFloat) * size), 0) << "2^" << order;
    }
}

// The FFTW backend plans every factored transform's batches from its
// built-in wisdom, not from FFTW's estimate (up to twice as slow for some):
// a change of the batches' shapes or of FFTW must come with new wisdom
// (bench/batch_wisdom.cpp).
TEST(FftBatchWisdom, CoversEveryFactoredOrder) {
    if (std::string(FftBackendName()) != "fftw") GTEST_SKIP() << "this FFT backend keeps no wisdom";
    if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "the wisdom names kernels this processor cannot run";
    EXPECT_TRUE(BuiltInFftWisdomTaken());
    for (int32_t order = std::max(BackendFactoringOrder(), kFactoredSmallestOrder); order <= 23; ++order) {
        for (const FftDirection direction : {FftDirection::Forward, FftDirection::Inverse})
            EXPECT_TRUE(FactoredFftFromWisdom(order, direction))
                << "order " << order << (direction == FftDirection::Forward ? " forward" : " inverse");
    }
}

}  // namespace
}  // namespace tessaleon
