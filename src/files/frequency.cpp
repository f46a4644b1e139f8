/*
 * Turns typed frequencies and signal requests into exact engine values, and hertz back into short
 * text. ParseSignal splits a request in two, sends the left half through ParseHertz, and reads the
 * right half as a rate when it carries a unit, else as a whole decimation factor. Failures return
 * nullopt with a reason that quotes the half at fault.
 */
#include "frequency.h"

#include <cmath>
#include <cstdio>

#include "engine/engine.h"

namespace tessaleon::files {

std::optional<engine::Hertz> ParseHertz(std::string_view text, std::string& error, bool* rounded) {
    engine::Hertz hertz;
    if (!engine::HertzFromDecimal(text, hertz, error, rounded)) return std::nullopt;
    return hertz;
}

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
    const auto hertz = ParseHertz(frequency, why, &request.rounded);
    if (!hertz) {
        error = "frequency '" + std::string(frequency) + "': " + why;
        return std::nullopt;
    }
    request.frequency = *hertz;
    request.frequencyText = std::string(frequency);
    std::string_view rate = decimation;
    const bool hertzUnit = rate.size() >= 2 && (rate.substr(rate.size() - 2) == "Hz" || rate.substr(rate.size() - 2) == "hz");
    if (hertzUnit) rate.remove_suffix(2);
    // A unit makes it a rate: Hz, or a suffix k, M or G.
    const bool suffix = !rate.empty() && std::string_view("kKMGg").find(rate.back()) != std::string_view::npos;
    if (hertzUnit || suffix) {
        if (!engine::SampleRateFromDecimal(rate, request.rate, why)) {
            error = "rate '" + std::string(decimation) + "': " + why;
            return std::nullopt;
        }
        return request;
    }
    int64_t factor = 0;
    // At most 12 digits keeps the factor below 10^12, so the sum further down cannot overflow
    // int64_t. Signs, spaces and fractions fail the digit check.
    bool digitsOnly = !decimation.empty() && decimation.size() <= 12;
    for (char c : decimation) {
        if (c < '0' || c > '9') digitsOnly = false;
    }
    if (!digitsOnly) {
        error = "decimation '" + std::string(decimation) + "' is not a whole number (an output rate takes its unit: 48k, 25kHz)";
        return std::nullopt;
    }
    for (char c : decimation) factor = factor * 10 + (c - '0');
    request.decimation = factor;
    return request;
}

std::string FormatHertz(double hertz) {
    // The unit is chosen by size without the sign, so -2500000 becomes "-2.5 MHz" rather than
    // staying in Hz.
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
    // Six significant digits, trailing zeros dropped: 156250 gives "156.25 kHz". Finer detail is
    // lost, so the text is for reading, not for parsing back.
    std::snprintf(text, sizeof text, "%.6g %s", value, unit);
    return text;
}

}  // namespace tessaleon::files
