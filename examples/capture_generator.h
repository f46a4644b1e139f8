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

// Pseudo-random numbers that are the same on every machine, which the
// standard library's distributions are not.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    double Uniform();   // [0, 1)
    double Gaussian();  // mean 0, variance 1

private:
    uint64_t state_;
};

// The signals of a scene. Each is for one WriteCapture from sample 0 on (they
// keep state from call to call), and `power` is its mean power, amplitude
// squared, so that levels against a noise density are easy to set.

// White Gaussian noise of `power` (half on I, half on Q).
Signal GaussianNoise(double power, uint64_t seed);
// Double-sideband AM with its carrier at `frequency`: audio of noise
// low-passed by four one-pole sections at audioHz (and nothing below a
// twentieth of it), modulation depth 0.5 rms, never below zero.
Signal AmSignal(double frequency, double rate, double power, double audioHz, uint64_t seed);
// FM of the same audio, with `deviationHz` rms deviation.
Signal FmSignal(double frequency, double rate, double power, double deviationHz, double audioHz, uint64_t seed);
// QPSK of random symbols, root-raised-cosine shaped (roll-off 0.35); the rate
// must be a whole number of samples per symbol.
Signal QpskSignal(double frequency, double rate, double power, double symbolRate, uint64_t seed);
// `signal` on for `on` samples of every `period`, from sample 0.
Signal Gated(Signal signal, int64_t period, int64_t on);
Signal Sum(std::vector<Signal> signals);

}  // namespace tessaleon::generate
