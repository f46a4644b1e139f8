#include "capture_generator.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace tessaleon::generate {

namespace {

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

}  // namespace tessaleon::generate
