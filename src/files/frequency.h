// Frequencies and signal requests as people type them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace tessaleon::files {

// Parses a frequency: an optional sign, digits with an optional fraction,
// and an optional exponent or suffix k, M or G ("1.5M", "-2.5M", "433.92e6",
// "1000000.5"), as engine::HertzFromDecimal reads it: the exact fraction of
// hertz (or the nearest one within its bounds). Fails, with a reason in
// `error`, when the text is malformed or beyond 2^63 - 1 Hz.
// `rounded`, where given, tells whether it is the nearest fraction rather than
// the decimal's own (0.0000001 Hz is taken as 0).
std::optional<engine::Hertz> ParseHertz(std::string_view text, std::string& error, bool* rounded = nullptr);

// FREQ:DECIM, FREQ an offset from the capture's centre or, with a leading @,
// an absolute frequency; or FREQ:RATE, an output rate with its unit
// ("48k", "25kHz", "44100Hz", "2.4M").
struct SignalRequest {
    std::string text;           // as given
    bool absolute = false;      // FREQ had a leading @
    engine::Hertz frequency;    // absolute until resolved against the centre
    std::string frequencyText;  // FREQ as typed, without its @
    bool rounded = false;       // FREQ is the nearest fraction within bounds, not exactly as typed
    int64_t decimation = 0;     // 0 when a rate is given
    engine::SampleRate rate;    // numerator 0 when a decimation is given
};

std::optional<SignalRequest> ParseSignal(std::string_view text, std::string& error);

// "1.5 MHz", "156.25 kHz", "-2.5 MHz": a rate or frequency for people to read.
std::string FormatHertz(double hertz);

}  // namespace tessaleon::files
