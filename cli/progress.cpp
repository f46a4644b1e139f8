#include "progress.h"

#include <cstdio>

namespace tessaleon::cli {

ProgressDisplay::ProgressDisplay(int64_t totalSamples, double sampleRate, bool enabled)
    : total_(totalSamples), sampleRate_(sampleRate), enabled_(enabled), start_(std::chrono::steady_clock::now()), lastShown_(start_) {}

void ProgressDisplay::Update(int64_t samplesDone) {
    if (!enabled_ || total_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - lastShown_ < std::chrono::milliseconds(200) && (total_ < 0 || samplesDone < total_)) return;
    lastShown_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? samplesDone / seconds : 0.0;
    if (total_ < 0) {  // a stream: no end to count down to
        const int elapsed = static_cast<int>(seconds);
        const double covered = sampleRate_ > 0 ? samplesDone / sampleRate_ : 0.0;
        std::fprintf(stderr, "\r%lld samples (%.1f s of capture)  %7.2f Msamples/s  %d:%02d elapsed ",
                     static_cast<long long>(samplesDone), covered, rate / 1e6, elapsed / 60, elapsed % 60);
        std::fflush(stderr);
        return;
    }
    const double left = rate > 0 ? (total_ - samplesDone) / rate : 0.0;
    const int leftSeconds = static_cast<int>(left + 0.5);
    std::fprintf(stderr, "\r%5.1f%%  %7.2f Msamples/s  %d:%02d left ", 100.0 * samplesDone / total_, rate / 1e6,
                 leftSeconds / 60, leftSeconds % 60);
    std::fflush(stderr);
}

void ProgressDisplay::Finish() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%80s\r", "");
    std::fflush(stderr);
}

}  // namespace tessaleon::cli
