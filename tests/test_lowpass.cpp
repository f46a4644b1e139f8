#include <gtest/gtest.h>

#include <cmath>

#include "dsp/lowpass_design.h"
#include "dsp/vector_buffer.h"

namespace tessaleon {
namespace {

TEST(HammingWindow, TooShortGivesNoWindow) {
    for (int n : {2, 1, 0, -5}) EXPECT_TRUE(HammingWindow(n).empty()) << n;
}

TEST(HammingWindow, KnownWindows) {
    const auto w3 = HammingWindow(3);
    ASSERT_EQ(w3.size(), 3u);
    EXPECT_DOUBLE_EQ(w3[0], 0.08);
    EXPECT_EQ(w3[1], 1.0);
    EXPECT_EQ(w3[2], w3[0]);
    const auto w4 = HammingWindow(4);
    ASSERT_EQ(w4.size(), 4u);
    EXPECT_DOUBLE_EQ(w4[0], 0.08);
    EXPECT_DOUBLE_EQ(w4[1], 0.77);
    EXPECT_EQ(w4[2], w4[1]);
    EXPECT_EQ(w4[3], w4[0]);
    const auto w5 = HammingWindow(5);
    ASSERT_EQ(w5.size(), 5u);
    EXPECT_DOUBLE_EQ(w5[0], 0.08);
    EXPECT_DOUBLE_EQ(w5[1], 0.54);
    EXPECT_EQ(w5[2], 1.0);
    EXPECT_EQ(w5[3], w5[1]);
    EXPECT_EQ(w5[4], w5[0]);
}

TEST(HammingWindow, ExactlySymmetric) {
    const auto w = HammingWindow(4097);
    for (size_t k = 0; k < w.size(); ++k) ASSERT_EQ(w[k], w[w.size() - 1 - k]) << k;
    EXPECT_EQ(w[2048], 1.0);
}

TEST(DesignLowPass, LargestFactorHasThreeTaps) {
    int32_t length = 0;
    // Check the taps through the inverse relation: the response of three
    // taps a, b, a over 64 points is b + 2a cos(2 pi k / 64) e^(-j 2 pi k / 64).
    ComplexFloat* response = DesignLowPass(18, 23, 131072, kCutoffDivisor, length);
    ASSERT_EQ(length, 64);
    const float a = 0.014967829f;
    const float b = 0.8f;
    EXPECT_NEAR(response[0].re, 0.82993567, 1e-6);
    EXPECT_NEAR(response[0].im, 0.0, 1e-7);
    for (int k = 0; k < 64; ++k) {
        const double w = 2.0 * M_PI * k / 64;
        // taps at 0, 1, 2: a + b e^(-jw) + a e^(-2jw)
        const double re = a + b * std::cos(w) + a * std::cos(2 * w);
        const double im = -b * std::sin(w) - a * std::sin(2 * w);
        EXPECT_NEAR(response[k].re, re, 1e-6) << k;
        EXPECT_NEAR(response[k].im, im, 1e-6) << k;
    }
    FreeBuffer(response);
}

TEST(DesignLowPass, ResponseShapeForFactor64) {
    int32_t length = 0;
    ComplexFloat* response = DesignLowPass(18, 23, 64, kCutoffDivisor, length);
    ASSERT_EQ(length, 131072);
    EXPECT_NEAR(response[0].re, 1.0000106, 2e-6);
    // The kernel is centred at tap 2048, so bin k carries the phase -2 pi k 2048 / d.
    const auto magnitude = [&](int k) { return std::hypot(response[k].re, response[k].im); };
    for (int k : {1000, 20000, 39321}) EXPECT_NEAR(magnitude(k), 1.0, 0.002) << k;
    EXPECT_NEAR(magnitude(52429), 0.5, 0.05);
    EXPECT_LT(magnitude(65536), 0.001);
    FreeBuffer(response);
}

TEST(DesignLowPass, AllFactorsHaveTheBandLength) {
    for (int m = 0; m <= 17; ++m) {
        int32_t length = 0;
        ComplexFloat* response = DesignLowPass(18, 23, 1 << m, kCutoffDivisor, length);
        EXPECT_EQ(length, (1 << 23) >> m);
        // Unscaled transform of taps that sum to about one: entry 0 near 1
        // (short kernels of the largest factors less so).
        EXPECT_NEAR(response[0].re, 1.0, m <= 13 ? 0.002 : 0.2) << m;
        FreeBuffer(response);
    }
}

}  // namespace
}  // namespace tessaleon
