#include "engine/decimal_number.h"

#include <algorithm>

namespace tessaleon {

WideInteger CommonDivisor(WideInteger a, WideInteger b) {
    while (b != 0) {
        const WideInteger rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

namespace {

// Significant digits kept: 10^29 < 2^97, so that the continued fraction's
// comparisons stay within 128 bits.
constexpr int kMaxSignificantDigits = 29;

bool EqualsIgnoringCase(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k] >= 'A' && text[k] <= 'Z' ? static_cast<char>(text[k] - 'A' + 'a') : text[k];
        if (c != word[k]) return false;
    }
    return true;
}

// Takes a trailing k, M or G (K and g too) off `text`; its power of ten, or 0.
int TakeSuffix(std::string_view& text) {
    int exponent = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k': case 'K': exponent = 3; break;
            case 'M': exponent = 6; break;
            case 'G': case 'g': exponent = 9; break;
            default: break;
        }
        if (exponent != 0) text.remove_suffix(1);
    }
    return exponent;
}

bool Fail(std::string& error, const char* why) {
    error = why;
    return false;
}

const char* const kNotANumber =
    "not a number of hertz (expected digits with an optional exponent or k, M or G suffix, such as 2.4e6 or 2.4M)";

}  // namespace

bool ScanDecimal(std::string_view text, DecimalNumber& number, std::string& error) {
    number = {};
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        number.negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (EqualsIgnoringCase(rest, "nan") || EqualsIgnoringCase(rest, "inf") || EqualsIgnoringCase(rest, "infinity"))
        return Fail(error, "not a finite number");
    int64_t exponent = TakeSuffix(rest);
    const bool suffixed = exponent != 0;
    int significant = 0;
    bool digits = false, point = false;
    size_t at = 0;
    for (; at < rest.size(); ++at) {
        const char c = rest[at];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        digits = true;
        if (significant < kMaxSignificantDigits) {
            if (number.mantissa != 0 || c != '0') ++significant;
            number.mantissa = number.mantissa * 10 + (c - '0');
            if (point) --exponent;
        } else {
            number.dropped = number.dropped || c != '0';
            if (!point) ++exponent;  // a dropped digit before the point still counts
        }
    }
    if (!digits) return Fail(error, kNotANumber);
    if (at < rest.size()) {
        if ((rest[at] != 'e' && rest[at] != 'E') || suffixed) return Fail(error, kNotANumber);
        ++at;
        bool below = false;
        if (at < rest.size() && (rest[at] == '-' || rest[at] == '+')) below = rest[at++] == '-';
        if (at == rest.size()) return Fail(error, kNotANumber);
        int64_t power = 0;
        for (; at < rest.size(); ++at) {
            if (rest[at] < '0' || rest[at] > '9') return Fail(error, kNotANumber);
            power = std::min<int64_t>(power * 10 + (rest[at] - '0'), 100000);  // far past any bound
        }
        exponent += below ? -power : power;
    }
    number.exponent = exponent;
    return true;
}

void NearestFraction(WideInteger n, WideInteger d, int64_t maxNumerator, int64_t maxDenominator, int64_t& numerator,
                     int64_t& denominator) {
    using Wide = WideInteger;
    Wide p0 = 0, q0 = 1, p1 = 1, q1 = 0;  // the convergents before and at this step
    while (true) {
        const Wide a = n / d;
        // The largest a that keeps both parts of p0 + a p1 / q0 + a q1 within
        // bounds (p1 is 0 only after a first quotient of 0, below 1).
        Wide room = p1 > 0 ? (Wide{maxNumerator} - p0) / p1 : a;
        if (q1 > 0) room = std::min(room, (Wide{maxDenominator} - q0) / q1);
        if (a > room) {
            // The semiconvergent with k = room is nearer than p1 / q1 exactly
            // when the complete quotient n / d is below 2 k + q0 / q1.
            const Wide k = room;
            if (n * q1 < (2 * k * q1 + q0) * d) {
                numerator = static_cast<int64_t>(p0 + k * p1);
                denominator = static_cast<int64_t>(q0 + k * q1);
            } else {
                numerator = static_cast<int64_t>(p1);
                denominator = static_cast<int64_t>(q1);
            }
            return;
        }
        const Wide p2 = p0 + a * p1, q2 = q0 + a * q1;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        const Wide rest = n - a * d;
        if (rest == 0) {
            numerator = static_cast<int64_t>(p1);
            denominator = static_cast<int64_t>(q1);
            return;
        }
        n = d;
        d = rest;
    }
}

}  // namespace tessaleon
