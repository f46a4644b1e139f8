// Writes a deterministic capture of interleaved little-endian 16-bit I/Q:
// a sum of complex tones plus a little pseudo-random noise.
//
//   make_capture OUTPUT SAMPLES RATE [FREQ:AMPLITUDE ...]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Tone {
    double frequency;
    double amplitude;
};

int Usage() {
    std::fprintf(stderr, "usage: make_capture OUTPUT SAMPLES RATE [FREQ:AMPLITUDE ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string output = argv[1];
    const long long samples = std::atoll(argv[2]);
    const double rate = std::atof(argv[3]);
    if (samples < 0 || rate <= 0) return Usage();
    std::vector<Tone> tones;
    for (int a = 4; a < argc; ++a) {
        const std::string spec = argv[a];
        const auto colon = spec.find(':');
        if (colon == std::string::npos) return Usage();
        tones.push_back({std::atof(spec.substr(0, colon).c_str()), std::atof(spec.substr(colon + 1).c_str())});
    }
    std::FILE* file = std::fopen(output.c_str(), "wb");
    if (file == nullptr) {
        std::perror(output.c_str());
        return 1;
    }
    uint32_t noise = 12345u;
    std::vector<int16_t> buffer;
    constexpr long long kBatch = 1 << 16;
    const double twoPi = 6.283185307179586;
    for (long long start = 0; start < samples; start += kBatch) {
        const long long count = std::min(kBatch, samples - start);
        buffer.assign(static_cast<size_t>(2 * count), 0);
        for (long long k = 0; k < count; ++k) {
            const long long n = start + k;
            double re = 0.0, im = 0.0;
            for (const Tone& tone : tones) {
                // Reduce the phase in whole cycles first so long captures stay exact.
                const double cycles = std::fmod(tone.frequency * static_cast<double>(n) / rate, 1.0);
                re += tone.amplitude * std::cos(twoPi * cycles);
                im += tone.amplitude * std::sin(twoPi * cycles);
            }
            noise = noise * 1664525u + 1013904223u;
            re += static_cast<double>(static_cast<int>(noise >> 28) - 8) * 0.5;
            noise = noise * 1664525u + 1013904223u;
            im += static_cast<double>(static_cast<int>(noise >> 28) - 8) * 0.5;
            const auto clip = [](double v) { return static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v)))); };
            const int16_t i = clip(re), q = clip(im);
            // Little-endian on disk whatever the machine.
            uint8_t* bytes = reinterpret_cast<uint8_t*>(&buffer[static_cast<size_t>(2 * k)]);
            bytes[0] = static_cast<uint8_t>(i & 0xff);
            bytes[1] = static_cast<uint8_t>((i >> 8) & 0xff);
            bytes[2] = static_cast<uint8_t>(q & 0xff);
            bytes[3] = static_cast<uint8_t>((q >> 8) & 0xff);
        }
        if (std::fwrite(buffer.data(), 4, static_cast<size_t>(count), file) != static_cast<size_t>(count)) {
            std::perror(output.c_str());
            std::fclose(file);
            return 1;
        }
    }
    if (std::fclose(file) != 0) {
        std::perror(output.c_str());
        return 1;
    }
    return 0;
}
