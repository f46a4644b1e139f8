// Writes a deterministic capture of interleaved little-endian 16-bit I/Q:
// a sum of complex tones plus a little pseudo-random noise.
//
//   make_capture OUTPUT SAMPLES RATE [FREQ:AMPLITUDE ...]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_generator.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: make_capture OUTPUT SAMPLES RATE [FREQ:AMPLITUDE ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessaleon::generate;
    if (argc < 4) return Usage();
    const std::string output = argv[1];
    const long long samples = std::atoll(argv[2]);
    const double rate = std::atof(argv[3]);
    if (samples < 0 || rate <= 0) return Usage();
    std::vector<ToneSpec> tones;
    for (int a = 4; a < argc; ++a) {
        const std::string spec = argv[a];
        const auto colon = spec.find(':');
        if (colon == std::string::npos) return Usage();
        tones.push_back({std::atof(spec.substr(0, colon).c_str()), std::atof(spec.substr(colon + 1).c_str())});
    }
    if (!WriteCapture(output, samples, TonesWithNoise(tones, rate))) {
        std::perror(output.c_str());
        return 1;
    }
    return 0;
}
