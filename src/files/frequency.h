// Frequencies and signal requests as people type them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaleon::files {

// Parses a whole number of hertz: an optional sign, digits with an optional
// fraction, and an optional suffix k, M or G ("1.5M", "-2.5M", "12.5k",
// "434.05M"). Fails, with a reason in `error`, when the text is malformed,
// does not resolve to a whole number of hertz, or does not fit 64 bits.
std::optional<int64_t> ParseHertz(std::string_view text, std::string& error);

// The hertz as ParseHertz reads them back exactly.
std::string HertzText(int64_t hertz);

// FREQ:DECIM, FREQ an offset from the capture's centre or, with a leading @,
// an absolute frequency.
struct SignalRequest {
    std::string text;           // as given
    bool absolute = false;      // FREQ had a leading @
    int64_t frequency = 0;      // Hz; absolute until resolved against the centre
    int64_t decimation = 0;
};

std::optional<SignalRequest> ParseSignal(std::string_view text, std::string& error);

// "1.5 MHz", "156.25 kHz", "-2.5 MHz": a rate or frequency for people to read.
std::string FormatHertz(double hertz);

}  // namespace tessaleon::files
