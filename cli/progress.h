// A one-line progress display on a terminal.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessaleon::cli {

class ProgressDisplay {
public:
    // Shows nothing unless `enabled` (standard error is a terminal and the
    // user did not ask for quiet). A total below zero is a stream of unknown
    // length: the line shows the samples that have arrived, their rate, the
    // capture time they cover and the time elapsed instead.
    ProgressDisplay(int64_t totalSamples, double sampleRate, bool enabled);
    void Update(int64_t samplesDone);
    void Finish();  // clears the line

private:
    int64_t total_;
    double sampleRate_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastShown_;
};

}  // namespace tessaleon::cli
