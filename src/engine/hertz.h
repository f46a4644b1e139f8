// A channel's frequency as an exact fraction of hertz, as a rate is (see
// engine/sample_rate.h) but signed: 1000000.5 Hz is 2000001/2, so that the
// oscillator removes it exactly however long the capture.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sample_rate.h"

namespace tessaleon {

// numerator / denominator hertz, reduced, with |numerator| <= 2^63 - 1 and
// 1 <= denominator <= kMaxRateDenominator (2^20).
struct Hertz {
    int64_t numerator = 0;
    int64_t denominator = 1;

    constexpr Hertz() = default;
    // Whole hertz convert implicitly, as they do to a SampleRate.
    template <std::integral Whole>
    constexpr Hertz(Whole hertz) : numerator(static_cast<int64_t>(hertz)) {}  // NOLINT(google-explicit-constructor)
    constexpr Hertz(int64_t numerator_, int64_t denominator_) : numerator(numerator_), denominator(denominator_) {}

    constexpr bool IsWhole() const { return denominator == 1; }
    // The whole hertz at or below, and what is left above them: numerator
    // FractionNumerator() / denominator, in [0, 1).
    constexpr int64_t Floor() const {
        const int64_t whole = numerator / denominator;
        return numerator % denominator < 0 ? whole - 1 : whole;
    }
    constexpr int64_t FractionNumerator() const {
        const int64_t rest = numerator % denominator;
        return rest < 0 ? rest + denominator : rest;
    }
    bool operator==(const Hertz&) const = default;
};

// A frequency given as a decimal number, as SampleRateFromDecimal takes a
// rate ("433.92e6", "-12.5k", "1000000.5"), but signed and possibly 0: the
// exact fraction when its denominator is within the bound, otherwise the
// nearest one that is (then `rounded`, where given, is true). False, with
// the reason in `error`, for text that is no number or beyond 2^63 - 1 Hz.
bool HertzFromDecimal(std::string_view text, Hertz& hertz, std::string& error, bool* rounded = nullptr);

// The same for a binary double (SigMF's core:frequency, a Python float),
// taken as the shortest decimal that reads back as the same double.
bool HertzFromDouble(double value, Hertz& hertz, std::string& error);

// a - b, exact when its denominator fits and the nearest fraction otherwise;
// false when it is beyond 2^63 - 1 Hz.
bool SubtractHertz(Hertz a, Hertz b, Hertz& difference);

// The digits that HertzFromDecimal reads back as exactly `hertz`: "1000000",
// "1000000.5", "-0.125"; a denominator with primes other than 2 and 5 gets
// the fewest places that read back as the same fraction.
std::string HertzText(Hertz hertz);

// The value in hertz, rounded once to double.
double HertzValue(Hertz hertz);

}  // namespace tessaleon
