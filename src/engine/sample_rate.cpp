#include "engine/sample_rate.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

namespace tessaleon {

namespace {

using Wide = __int128;

constexpr int64_t kMaxNumerator = std::numeric_limits<int64_t>::max();
// Significant digits kept: 10^29 < 2^97, so that the continued fraction's
// comparisons below stay within 128 bits.
constexpr int kMaxSignificantDigits = 29;

const char* const kNotANumber =
    "not a number of hertz (expected digits with an optional exponent or k, M or G suffix, such as 2.4e6 or 2.4M)";

bool Fail(std::string& error, const char* why) {
    error = why;
    return false;
}

bool EqualsIgnoringCase(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k] >= 'A' && text[k] <= 'Z' ? static_cast<char>(text[k] - 'A' + 'a') : text[k];
        if (c != word[k]) return false;
    }
    return true;
}

// The fraction n / d (n >= d >= 1, n / d <= kMaxNumerator) nearest to it
// with numerator and denominator within the bounds: the last convergent of
// its continued fraction that fits, or the semiconvergent after it where
// that is nearer (ties go to the convergent).
SampleRate NearestFraction(Wide n, Wide d) {
    Wide p0 = 0, q0 = 1, p1 = 1, q1 = 0;  // the convergents before and at this step
    while (true) {
        const Wide a = n / d;
        // The largest a that keeps both parts of p0 + a p1 / q0 + a q1 within bounds.
        Wide room = (Wide{kMaxNumerator} - p0) / p1;
        if (q1 > 0) room = std::min(room, (Wide{kMaxRateDenominator} - q0) / q1);
        if (a > room) {
            // The semiconvergent with k = room is nearer than p1 / q1 exactly
            // when the complete quotient n / d is below 2 k + q0 / q1.
            const Wide k = room;
            if (n * q1 < (2 * k * q1 + q0) * d) return {static_cast<int64_t>(p0 + k * p1), static_cast<int64_t>(q0 + k * q1)};
            return {static_cast<int64_t>(p1), static_cast<int64_t>(q1)};
        }
        const Wide p2 = p0 + a * p1, q2 = q0 + a * q1;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        const Wide rest = n - a * d;
        if (rest == 0) return {static_cast<int64_t>(p1), static_cast<int64_t>(q1)};
        n = d;
        d = rest;
    }
}

}  // namespace

int TakeHertzSuffix(std::string_view& text) {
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

bool IsValidSampleRate(SampleRate rate) {
    return rate.numerator >= 1 && rate.denominator >= 1 && rate.denominator <= kMaxRateDenominator &&
           std::gcd(rate.numerator, rate.denominator) == 1;
}

double RateInHertz(SampleRate rate, int32_t decimation) {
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
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (EqualsIgnoringCase(rest, "nan") || EqualsIgnoringCase(rest, "inf") || EqualsIgnoringCase(rest, "infinity"))
        return Fail(error, "not a finite number");
    int64_t exponent = TakeHertzSuffix(rest);  // of ten
    const bool suffixed = exponent != 0;
    // Digits with at most one point: value = mantissa * 10^exponent.
    Wide mantissa = 0;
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
            if (mantissa != 0 || c != '0') ++significant;
            mantissa = mantissa * 10 + (c - '0');
            if (point) --exponent;
        } else if (!point) {
            ++exponent;  // a dropped digit before the point still counts
        }
    }
    if (!digits) return Fail(error, kNotANumber);
    if (at < rest.size()) {
        // An exponent or a suffix, not both: 10e6M is a typo, not 10 THz.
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
    if (mantissa == 0 || negative) return Fail(error, "not a positive number of hertz");
    const char* const tooLarge = "too large (above 2^63 - 1 Hz)";
    const char* const tooSmall = "below 1 Hz";
    if (exponent >= 0) {
        for (int64_t k = 0; k < exponent; ++k) {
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
    if (whole > kMaxNumerator || (whole == kMaxNumerator && mantissa % scale != 0)) return Fail(error, tooLarge);
    rate = NearestFraction(mantissa, scale);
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
