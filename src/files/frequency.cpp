#include "frequency.h"

#include <cmath>
#include <cstdio>

#include "engine/engine.h"

namespace tessaleon::files {

std::optional<int64_t> ParseHertz(std::string_view text, std::string& error) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    const int exponent = engine::TakeHertzSuffix(rest);
    // Digits, at most one point: value = mantissa * 10^(exponent - fraction digits).
    __int128 mantissa = 0;
    int digits = 0;
    int fractionDigits = 0;
    bool point = false;
    for (char c : rest) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') {
            error = "not a frequency (expected digits with an optional k, M or G suffix)";
            return std::nullopt;
        }
        if (mantissa > (__int128{1} << 100)) {
            error = "too large";
            return std::nullopt;
        }
        mantissa = mantissa * 10 + (c - '0');
        ++digits;
        if (point) ++fractionDigits;
    }
    if (digits == 0) {
        error = "not a frequency (expected digits with an optional k, M or G suffix)";
        return std::nullopt;
    }
    int scale = exponent - fractionDigits;
    for (; scale > 0; --scale) {
        if (mantissa > (__int128{1} << 100)) {  // far past 64 bits, and no 128-bit overflow yet
            error = "too large";
            return std::nullopt;
        }
        mantissa *= 10;
    }
    for (; scale < 0; ++scale) {
        if (mantissa % 10 != 0) {
            error = "not a whole number of hertz";
            return std::nullopt;
        }
        mantissa /= 10;
    }
    if (negative) mantissa = -mantissa;
    if (mantissa > INT64_MAX || mantissa < INT64_MIN) {
        error = "too large";
        return std::nullopt;
    }
    return static_cast<int64_t>(mantissa);
}

std::string HertzText(int64_t hertz) { return std::to_string(hertz); }

std::optional<SignalRequest> ParseSignal(std::string_view text, std::string& error) {
    SignalRequest request;
    request.text = std::string(text);
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        error = "expected FREQ:DECIM, for example 1.5M:64";
        return std::nullopt;
    }
    std::string_view frequency = text.substr(0, colon);
    const std::string_view decimation = text.substr(colon + 1);
    if (!frequency.empty() && frequency.front() == '@') {
        request.absolute = true;
        frequency.remove_prefix(1);
    }
    std::string why;
    const auto hertz = ParseHertz(frequency, why);
    if (!hertz) {
        error = "frequency '" + std::string(frequency) + "': " + why;
        return std::nullopt;
    }
    request.frequency = *hertz;
    int64_t factor = 0;
    bool digitsOnly = !decimation.empty() && decimation.size() <= 12;
    for (char c : decimation) {
        if (c < '0' || c > '9') digitsOnly = false;
    }
    if (!digitsOnly) {
        error = "decimation '" + std::string(decimation) + "' is not a whole number";
        return std::nullopt;
    }
    for (char c : decimation) factor = factor * 10 + (c - '0');
    request.decimation = factor;
    return request;
}

std::string FormatHertz(double hertz) {
    const double magnitude = std::fabs(hertz);
    const char* unit = "Hz";
    double value = hertz;
    if (magnitude >= 1e9) {
        unit = "GHz";
        value = hertz / 1e9;
    } else if (magnitude >= 1e6) {
        unit = "MHz";
        value = hertz / 1e6;
    } else if (magnitude >= 1e3) {
        unit = "kHz";
        value = hertz / 1e3;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.6g %s", value, unit);
    return text;
}

}  // namespace tessaleon::files
