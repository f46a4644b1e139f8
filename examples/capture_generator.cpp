#include "capture_generator.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tessaleon::generate {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Noise low-passed by four one-pole sections at `cutoff`, its lowest
// frequencies taken out by one at a twentieth of it (audio has no DC), and
// scaled to unit power.
class Audio {
public:
    Audio(double cutoff, double rate, uint64_t seed)
        : random_(seed), a_(1.0 - std::exp(-kTwoPi * cutoff / rate)), b_(1.0 - std::exp(-kTwoPi * cutoff / 20 / rate)) {
        // The power gain, from the impulse response.
        double energy = 0.0;
        const int length = static_cast<int>(60.0 / b_) + 1000;
        for (int n = 0; n < length; ++n) {
            const double x = Step(n == 0 ? 1.0 : 0.0);
            energy += x * x;
        }
        *this = Audio(random_, a_, b_);
        scale_ = 1.0 / std::sqrt(energy);
    }
    double Next() { return Step(random_.Gaussian()) * scale_; }

private:
    Audio(Random random, double a, double b) : random_(random), a_(a), b_(b) {}
    double Step(double x) {
        for (double& y : low_) x = y += a_ * (x - y);
        slow_ += b_ * (x - slow_);
        return x - slow_;
    }
    Random random_;
    double a_, b_, scale_ = 1.0;
    double low_[4] = {0.0, 0.0, 0.0, 0.0};
    double slow_ = 0.0;
};

int16_t Clip(double value) {
    return static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, value))));
}

}  // namespace

bool WriteCapture(const std::string& path, int64_t count, const Signal& signal) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    constexpr int64_t kBatch = 1 << 16;
    std::vector<uint8_t> bytes;
    bool ok = true;
    for (int64_t start = 0; ok && start < count; start += kBatch) {
        const int64_t n = std::min(kBatch, count - start);
        bytes.resize(static_cast<size_t>(4 * n));
        for (int64_t k = 0; k < n; ++k) {
            const Sample s = signal(start + k);
            const int16_t parts[2] = {Clip(s.real()), Clip(s.imag())};
            for (int p = 0; p < 2; ++p) {
                bytes[static_cast<size_t>(4 * k + 2 * p)] = static_cast<uint8_t>(parts[p] & 0xff);
                bytes[static_cast<size_t>(4 * k + 2 * p + 1)] = static_cast<uint8_t>((parts[p] >> 8) & 0xff);
            }
        }
        ok = std::fwrite(bytes.data(), 4, static_cast<size_t>(n), file) == static_cast<size_t>(n);
    }
    return std::fclose(file) == 0 && ok;
}

Signal Tone(double frequency, double rate, double amplitude) {
    return [=](int64_t n) {
        const double cycles = std::fmod(frequency * static_cast<double>(n) / rate, 1.0);
        return std::polar(amplitude, 6.283185307179586 * cycles);
    };
}

Signal TonesWithNoise(const std::vector<ToneSpec>& tones, double rate) {
    auto noise = std::make_shared<uint32_t>(12345u);
    const auto step = [noise] {
        *noise = *noise * 1664525u + 1013904223u;
        return static_cast<double>(static_cast<int>(*noise >> 28) - 8) * 0.5;
    };
    return [=](int64_t n) {
        double re = 0.0, im = 0.0;
        for (const ToneSpec& tone : tones) {
            const double cycles = std::fmod(tone.frequency * static_cast<double>(n) / rate, 1.0);
            re += tone.amplitude * std::cos(6.283185307179586 * cycles);
            im += tone.amplitude * std::sin(6.283185307179586 * cycles);
        }
        re += step();
        im += step();
        return Sample(re, im);
    };
}

uint64_t Random::Next() {  // splitmix64
    uint64_t z = state_ += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

double Random::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

double Random::Gaussian() {
    const double u = 1.0 - Uniform(), v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(kTwoPi * v);
}

Signal GaussianNoise(double power, uint64_t seed) {
    auto random = std::make_shared<Random>(seed);
    const double sigma = std::sqrt(power / 2.0);
    return [=](int64_t) {
        const double re = random->Gaussian();
        return Sample(sigma * re, sigma * random->Gaussian());
    };
}

Signal AmSignal(double frequency, double rate, double power, double audioHz, uint64_t seed) {
    auto audio = std::make_shared<Audio>(audioHz, rate, seed);
    constexpr double kDepth = 0.5;
    const Signal carrier = Tone(frequency, rate, std::sqrt(power / (1.0 + kDepth * kDepth)));
    // Never below zero: no phase reversal, as an AM transmitter limits it.
    return [=](int64_t n) { return carrier(n) * std::fmax(0.0, 1.0 + kDepth * audio->Next()); };
}

Signal FmSignal(double frequency, double rate, double power, double deviationHz, double audioHz, uint64_t seed) {
    auto audio = std::make_shared<Audio>(audioHz, rate, seed);
    auto cycles = std::make_shared<double>(0.0);
    const double amplitude = std::sqrt(power);
    return [=](int64_t) {
        const Sample s = std::polar(amplitude, kTwoPi * *cycles);
        *cycles = std::fmod(*cycles + (frequency + deviationHz * audio->Next()) / rate, 1.0);
        return s;
    };
}

Signal QpskSignal(double frequency, double rate, double power, double symbolRate, uint64_t seed) {
    const double ratio = rate / symbolRate;
    const auto sps = static_cast<int64_t>(std::lround(ratio));
    if (sps < 2 || std::fabs(ratio - static_cast<double>(sps)) > 1e-9)
        throw std::invalid_argument("QpskSignal: the rate must be a whole number (2 or more) of samples per symbol");
    // Root raised cosine over 8 symbols each side, Hamming-windowed so that
    // its cut ends leave no skirts; scaled so the signal's power is 1.
    constexpr double kRollOff = 0.35;
    const int64_t half = 8 * sps;
    std::vector<double> taps(static_cast<size_t>(2 * half + 1));
    double energy = 0.0;
    for (int64_t m = -half; m <= half; ++m) {
        const double t = static_cast<double>(m) / static_cast<double>(sps), b = kRollOff;
        double h = 0.0;
        if (m == 0) {
            h = 1.0 - b + 4.0 * b / 3.141592653589793;
        } else if (std::fabs(std::fabs(4.0 * b * t) - 1.0) < 1e-12) {
            h = b / std::sqrt(2.0) * ((1 + 2 / 3.141592653589793) * std::sin(3.141592653589793 / (4 * b)) +
                                      (1 - 2 / 3.141592653589793) * std::cos(3.141592653589793 / (4 * b)));
        } else {
            const double pt = 3.141592653589793 * t;
            h = (std::sin(pt * (1 - b)) + 4 * b * t * std::cos(pt * (1 + b))) / (pt * (1 - 16 * b * b * t * t));
        }
        h *= 0.54 + 0.46 * std::cos(3.141592653589793 * static_cast<double>(m) / static_cast<double>(half + 1));
        taps[static_cast<size_t>(m + half)] = h;
        energy += h * h;
    }
    for (double& h : taps) h *= std::sqrt(static_cast<double>(sps) / energy);
    // The symbols near the sample, made in order as the samples move on.
    struct State {
        Random random;
        std::vector<Sample> ring;
        int64_t made = 0;  // symbols made so far
    };
    const auto span = static_cast<size_t>(2 * half / sps + 4);
    auto state = std::make_shared<State>(State{Random(seed), std::vector<Sample>(span), 0});
    const Signal carrier = Tone(frequency, rate, std::sqrt(power));
    return [=](int64_t n) {
        // Symbol k sits at sample k sps; those within `half` samples count.
        const int64_t first = (n - half + sps - 1 + sps * (half + 1)) / sps - (half + 1), last = (n + half) / sps;
        while (state->made <= last) {
            const uint64_t bits = state->random.Next();
            state->ring[static_cast<size_t>(state->made) % span] =
                Sample((bits & 1) ? 0.7071067811865476 : -0.7071067811865476, (bits & 2) ? 0.7071067811865476 : -0.7071067811865476);
            ++state->made;
        }
        Sample sum = 0.0;
        for (int64_t k = std::max<int64_t>(first, 0); k <= last; ++k)
            sum += state->ring[static_cast<size_t>(k) % span] * taps[static_cast<size_t>(n - k * sps + half)];
        return sum * carrier(n);
    };
}

Signal Gated(Signal signal, int64_t period, int64_t on) {
    return [=](int64_t n) {
        const Sample s = signal(n);
        return n % period < on ? s : Sample(0.0, 0.0);
    };
}

Signal Sum(std::vector<Signal> signals) {
    return [signals = std::move(signals)](int64_t n) {
        Sample sum = 0.0;
        for (const Signal& signal : signals) sum += signal(n);
        return sum;
    };
}

}  // namespace tessaleon::generate
