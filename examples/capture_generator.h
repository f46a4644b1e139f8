// Deterministic captures of 16-bit I/Q, the same on every machine: for the
// example generator, the tests and the benchmarks.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaleon::generate {

using Sample = std::complex<double>;
using Signal = std::function<Sample(int64_t n)>;

// Writes signal(0) .. signal(count - 1), in that order, each part rounded to
// the nearest integer and clipped to 16 bits, as little-endian I then Q.
// False when the file cannot be written.
bool WriteCapture(const std::string& path, int64_t count, const Signal& signal);

// A e^(j 2 pi f n / rate), its phase reduced in whole cycles first so that
// long captures stay exact.
Signal Tone(double frequency, double rate, double amplitude);

struct ToneSpec {
    double frequency = 0;
    double amplitude = 0;
};

// The sum of the tones plus a little pseudo-random noise (steps of 0.5 from
// -4 to 3.5 on I and on Q). The noise follows the order of the calls, so the
// signal is for one WriteCapture from sample 0 on.
Signal TonesWithNoise(const std::vector<ToneSpec>& tones, double rate);

}  // namespace tessaleon::generate
