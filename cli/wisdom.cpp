#include "wisdom.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "dsp/fft_backend.h"
#include "interface/channelizer.h"

namespace tessaleon::cli {

std::string WisdomPath() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path base;
    if (cache != nullptr && *cache == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return "";
        base = std::filesystem::path(home) / ".cache";
    }
    return (base / "tessaleon" / (std::string(FftBackendName()) + "-wisdom")).string();
}

void LoadCachedWisdom() {
    const std::string path = WisdomPath();
    std::error_code ignored;
    if (path.empty() || !std::filesystem::exists(path, ignored)) return;
    if (!ImportFftWisdom(path))
        std::fprintf(stderr, "tessaleon: warning: FFT wisdom %s is unusable; run 'tessaleon --make-wisdom' again\n",
                     path.c_str());
}

int MakeWisdom() {
    const std::string path = WisdomPath();
    if (path.empty()) {
        std::fprintf(stderr, "tessaleon: no cache folder: set HOME or XDG_CACHE_HOME\n");
        return 2;
    }
    LoadCachedWisdom();
    std::printf("Measuring FFT plans (some seconds)...\n");
    std::fflush(stdout);
    const auto measure = [](int order, FftDirection direction) {
        const auto start = std::chrono::steady_clock::now();
        const bool learnt = LearnFftWisdom(order, direction);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  %s 2^%d: %s (%.1f s)\n", direction == FftDirection::Forward ? "forward" : "inverse", order,
                    learnt ? "measured" : "not available", seconds);
        std::fflush(stdout);
        return learnt;
    };
    bool learnt = measure(kFftOrder, FftDirection::Forward);
    // Band sizes of every decimation factor, 2^23 / 1 down to 2^23 / 131072.
    for (int order = kFftOrder; order >= kFftOrder - 17; --order) learnt = measure(order, FftDirection::Inverse) && learnt;
    if (!learnt) {
        std::fprintf(stderr, "tessaleon: this build's FFT backend (%s) keeps no wisdom\n", FftBackendName());
        return 1;
    }
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error || !ExportFftWisdom(path)) {
        std::fprintf(stderr, "tessaleon: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("Saved to %s; later runs load it at start.\n", path.c_str());
    return 0;
}

}  // namespace tessaleon::cli
