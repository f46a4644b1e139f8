// Decimal numbers as people type them ("2.4M", "433.92e6", "-12.5k"), read
// once for rates and frequencies alike, and the nearest fraction within
// bounds for the ones that a bounded fraction cannot hold exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaleon {

using WideInteger = __int128;

// The value (negative ? -1 : 1) * mantissa * 10^exponent.
struct DecimalNumber {
    WideInteger mantissa = 0;  // below 10^29
    int64_t exponent = 0;
    bool negative = false;
    bool dropped = false;  // a digit other than 0 past the 29th significant one was left out
};

// An optional sign, digits with at most one point, then either an exponent
// ("e6", "E-3") or a suffix k, M or G (K and g too), not both: 10e6M is a
// typo, not 10 THz. Digits past the 29th significant one are dropped. False,
// with the reason in `error`, for anything else (nan and inf included).
bool ScanDecimal(std::string_view text, DecimalNumber& number, std::string& error);

// The greatest common divisor of a and b (both >= 0).
WideInteger CommonDivisor(WideInteger a, WideInteger b);

// The fraction nearest to n / d (n >= 0, d >= 1) whose numerator is at most
// `maxNumerator` and denominator at most `maxDenominator`: the last
// convergent of its continued fraction that fits, or the semiconvergent after
// it where that is nearer (ties go to the convergent). n / d must not exceed
// maxNumerator.
void NearestFraction(WideInteger n, WideInteger d, int64_t maxNumerator, int64_t maxDenominator, int64_t& numerator,
                     int64_t& denominator);

}  // namespace tessaleon
