/*
 * Turns decimal text, doubles and differences of frequencies into reduced signed fractions of
 * hertz, and fractions back into text or a double. Nonzero text becomes a mantissa over a power of
 * ten for FractionOf; SubtractHertz hands its own quotient to the same helper, so the range check
 * and the choice between exact and nearest sit in one place. HertzFromDouble goes by way of text,
 * and HertzText tests its candidates by parsing them again.
 */
#include "engine/hertz.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/decimal_number.h"

namespace tessaleon {

namespace {

using Wide = WideInteger;

constexpr int64_t kMaxNumerator = std::numeric_limits<int64_t>::max();
// 10^38 < 2^127: the largest power of ten a scale may be.
constexpr int64_t kMaxPlaces = 38;

// The exact n / d (d >= 1) or the nearest fraction within the bounds (then
// `rounded`, where given, is set); false when its magnitude is beyond
// kMaxNumerator.
bool FractionOf(Wide n, Wide d, Hertz& hertz, bool* rounded = nullptr) {
    const bool negative = n < 0;
    const Wide magnitude = negative ? -n : n;
    const Wide whole = magnitude / d;
    // At the limit the quotient alone cannot decide: 2^63 - 1 with a remainder is already out of
    // range.
    if (whole > kMaxNumerator || (whole == kMaxNumerator && magnitude % d != 0)) return false;
    const Wide common = CommonDivisor(magnitude, d);
    if (d / common <= kMaxRateDenominator) {
        hertz = {static_cast<int64_t>(magnitude / common), static_cast<int64_t>(d / common)};
    } else {
        NearestFraction(magnitude, d, kMaxNumerator, kMaxRateDenominator, hertz.numerator, hertz.denominator);
        // Set but never cleared here, so a true stored earlier for dropped digits survives.
        if (rounded != nullptr) *rounded = true;
    }
    if (negative) hertz.numerator = -hertz.numerator;
    return true;
}

}  // namespace

bool HertzFromDecimal(std::string_view text, Hertz& hertz, std::string& error, bool* rounded) {
    DecimalNumber number;
    if (!ScanDecimal(text, number, error)) return false;
    if (rounded != nullptr) *rounded = number.dropped;
    const char* const tooLarge = "too large (beyond 2^63 - 1 Hz)";
    Wide mantissa = number.mantissa;
    int64_t exponent = number.exponent;
    if (mantissa == 0) {
        hertz = {};
        return true;
    }
    // Stopping before the multiplication keeps the product within 128 bits and leaves exponent
    // above 0, which the test below takes as too large. The last step may pass the limit with
    // exponent 0; FractionOf then rejects it.
    for (; exponent > 0; --exponent) {
        if (mantissa > kMaxNumerator) break;
        mantissa *= 10;
    }
    // Places past 10^-38 Hz are far below any bounded fraction's step.
    for (; exponent < -kMaxPlaces; ++exponent) {
        if (rounded != nullptr && mantissa % 10 != 0) *rounded = true;
        mantissa /= 10;
    }
    // 1000000.5 as 10000005 over 10 has the common divisor 5 and gives 2000001/2.
    Wide scale = 1;
    for (int64_t k = 0; k < -exponent; ++k) scale *= 10;
    if (exponent > 0 || !FractionOf(number.negative ? -mantissa : mantissa, scale, hertz, rounded)) {
        error = tooLarge;
        return false;
    }
    return true;
}

bool HertzFromDouble(double value, Hertz& hertz, std::string& error) {
    if (!std::isfinite(value)) {
        error = "not a finite number";
        return false;
    }
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return HertzFromDecimal(std::string_view(text, static_cast<size_t>(written.ptr - text)), hertz, error);
}

bool SubtractHertz(Hertz a, Hertz b, Hertz& difference) {
    // Each product is below 2^83, so the difference fits. The common denominator can reach 2^40,
    // past the bound, and then FractionOf rounds without telling the caller.
    const Wide n = Wide{a.numerator} * b.denominator - Wide{b.numerator} * a.denominator;
    return FractionOf(n, Wide{a.denominator} * b.denominator, difference);
}

std::string HertzText(Hertz hertz) {
    if (hertz.IsWhole()) return std::to_string(hertz.numerator);
    const bool negative = hertz.numerator < 0;
    const Wide magnitude = negative ? -Wide{hertz.numerator} : Wide{hertz.numerator};
    // The places of the exact decimal, or the fewest that read back.
    for (int places = 1; places <= 30; ++places) {
        Wide scale = 1;
        for (int k = 0; k < places; ++k) scale *= 10;
        // |n| < 2^63 and 10^30 < 2^100 would overflow: keep to what 128 bits hold.
        if (magnitude > (Wide{1} << 126) / scale) break;
        // Rounds half up in integers. For 1/8, places 1, 2 and 3 give 1, 13 and 125; only 0.125
        // reads back as 1/8.
        const Wide scaled = (magnitude * scale * 2 + hertz.denominator) / (2 * hertz.denominator);
        std::string digits;
        // Zeros pad to places + 1 digits, so 125 at three places becomes 0125 and the point has a
        // digit before it.
        for (Wide rest = scaled; rest > 0 || static_cast<int>(digits.size()) <= places; rest /= 10)
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
        digits.insert(digits.end() - places, '.');
        while (digits.back() == '0') digits.pop_back();
        if (digits.back() == '.') digits.pop_back();
        if (negative) digits.insert(digits.begin(), '-');
        Hertz back;
        std::string error;
        if (HertzFromDecimal(digits, back, error) && back == hertz) return digits;
    }
    return std::to_string(hertz.numerator) + "/" + std::to_string(hertz.denominator);  // not reached for reduced fractions
}

double HertzValue(Hertz hertz) { return static_cast<double>(hertz.numerator) / static_cast<double>(hertz.denominator); }

}  // namespace tessaleon
