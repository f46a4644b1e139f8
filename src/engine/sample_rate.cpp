/*
 * Checks sample rates, prints them, and builds them from decimal text or doubles.
 * SampleRateFromDouble prints its value and leaves the rest to SampleRateFromDecimal, which scans
 * the text, rejects what is out of range and only then assigns the rate, so a failed call leaves
 * the caller's rate as it was.
 */
#include "engine/sample_rate.h"

#include "engine/decimal_number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

namespace tessaleon {

namespace {

using Wide = WideInteger;

constexpr int64_t kMaxNumerator = std::numeric_limits<int64_t>::max();
constexpr int kMaxSignificantDigits = 29;  // ScanDecimal's: mantissa < 10^29

bool Fail(std::string& error, const char* why) {
    error = why;
    return false;
}

}  // namespace

bool IsValidSampleRate(SampleRate rate) {
    // The denominator is tested before the gcd. Requiring reduced form gives each rate one
    // representation, which the memberwise == relies on; a default 0/1 rate is not valid.
    return rate.numerator >= 1 && rate.denominator >= 1 && rate.denominator <= kMaxRateDenominator &&
           std::gcd(rate.numerator, rate.denominator) == 1;
}

double RateInHertz(SampleRate rate, int32_t decimation) {
    // A valid denominator is at most 2^20 and decimation is below 2^31, so their product stays
    // under 2^53 and is exact in a double.
    return static_cast<double>(rate.numerator) / (static_cast<double>(rate.denominator) * decimation);
}

std::string RateText(SampleRate rate) {
    std::string text = std::to_string(rate.numerator);
    if (!rate.IsWhole()) {
        text += '/';
        text += std::to_string(rate.denominator);
    }
    return text;
}

bool SampleRateFromDecimal(std::string_view text, SampleRate& rate, std::string& error) {
    DecimalNumber number;
    if (!ScanDecimal(text, number, error)) return false;
    Wide mantissa = number.mantissa;
    const int64_t exponent = number.exponent;
    const bool negative = number.negative;
    if (mantissa == 0 || negative) return Fail(error, "not a positive number of hertz");
    const char* const tooLarge = "too large (above 2^63 - 1 Hz)";
    const char* const tooSmall = "below 1 Hz";
    if (exponent >= 0) {
        for (int64_t k = 0; k < exponent; ++k) {
            // Testing before each multiplication ends the loop early for a huge exponent and
            // prevents overflow. The last product still needs the check after the loop: 10^18
            // passes here, but becomes 10^19.
            if (mantissa > kMaxNumerator) return Fail(error, tooLarge);
            mantissa *= 10;
        }
        if (mantissa > kMaxNumerator) return Fail(error, tooLarge);
        rate = {static_cast<int64_t>(mantissa), 1};
        return true;
    }
    // mantissa < 10^29, so a rate of 1 Hz or more has fewer than 29 places.
    if (-exponent >= kMaxSignificantDigits) return Fail(error, tooSmall);
    Wide scale = 1;
    for (int64_t k = 0; k < -exponent; ++k) scale *= 10;
    if (mantissa < scale) return Fail(error, tooSmall);
    const Wide whole = mantissa / scale;
    // A whole part equal to the limit is accepted only without a remainder.
    if (whole > kMaxNumerator || (whole == kMaxNumerator && mantissa % scale != 0)) return Fail(error, tooLarge);
    NearestFraction(mantissa, scale, kMaxNumerator, kMaxRateDenominator, rate.numerator, rate.denominator);
    return true;
}

bool SampleRateFromDouble(double hertz, SampleRate& rate, std::string& error) {
    if (!std::isfinite(hertz)) return Fail(error, "not a finite number");
    if (!(hertz > 0)) return Fail(error, "not a positive number of hertz");
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, hertz);
    return SampleRateFromDecimal(std::string_view(text, static_cast<size_t>(written.ptr - text)), rate, error);
}

}  // namespace tessaleon
