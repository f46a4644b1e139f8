// A capture's sample rate as an exact fraction of hertz, so that a rate such
// as 25 MHz / 12 is carried without rounding and the oscillator stays exact
// however long the capture.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaleon {

// The bounds of a rate: numerator / denominator hertz, reduced, with
// 1 <= numerator <= 2^63 - 1 and 1 <= denominator <= 2^20. With these the
// products the engine forms fit 128 bits: 2 D |f| den for the band check is
// below 2^101 for any int64 f; (j + 1) f D den for the oscillator of output
// sample j is below 2^124, since a signal that fits has |f den| < 2^62 and
// (j + 1) D is at most the capture's length, for captures of up to 2^62 samples.
inline constexpr int64_t kMaxRateDenominator = int64_t{1} << 20;

struct SampleRate {
    int64_t numerator = 0;
    int64_t denominator = 1;

    constexpr SampleRate() = default;
    // Whole hertz convert implicitly (the exports, and every caller that
    // always had an integer rate); a floating-point rate does not, it goes
    // through SampleRateFromDouble.
    template <std::integral Hertz>
    constexpr SampleRate(Hertz hertz) : numerator(static_cast<int64_t>(hertz)) {}  // NOLINT(google-explicit-constructor)
    constexpr SampleRate(int64_t numerator_, int64_t denominator_) : numerator(numerator_), denominator(denominator_) {}

    constexpr bool IsWhole() const { return denominator == 1; }
    bool operator==(const SampleRate&) const = default;
};

// True when the rate is positive, reduced and within the bounds above.
bool IsValidSampleRate(SampleRate rate);

// The rate divided by `decimation` in hertz, num / (den D) rounded once to
// double (den D is exact).
double RateInHertz(SampleRate rate, int32_t decimation = 1);

// "10000000", "6250000/3": the exact rate, for messages and files.
std::string RateText(SampleRate rate);

// A rate given as a decimal number, with an optional exponent ("10e6",
// "2.4E6") or suffix k, M or G ("2.4M"): the exact fraction of the decimal
// when it is within the bounds, otherwise the nearest fraction that is (by
// continued fractions); digits past the 29th significant one are dropped.
// "2083333.3333333333" gives 6250000/3 and "2083333.3333" 20833333333/10000.
// False, with the reason in `error`, for text that is no number, a rate that
// is not positive, below 1 Hz or above 2^63 - 1 Hz.
bool SampleRateFromDecimal(std::string_view text, SampleRate& rate, std::string& error);

// The same for a binary double (SigMF's core:sample_rate, a Python float),
// taken as the shortest decimal that reads back as the same double: 25e6 / 12
// gives 6250000/3. Also false for a rate that is not finite.
bool SampleRateFromDouble(double hertz, SampleRate& rate, std::string& error);

}  // namespace tessaleon
