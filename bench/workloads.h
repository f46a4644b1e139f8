// The signal sets the benchmarks run: W10 (eight factor-64 and two factor-8
// signals), W10R (W10's ten frequencies, each at an output rate of 48 kHz),
// W1 (one factor-64 signal), WD1 (one factor-1 signal) and W511 (511
// factor-512 signals side by side at k x 10 MHz / 512, k = -255..255, each
// to the nearest hertz), at a capture rate of 10 MHz.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tessaleon::bench {

struct Workload {
    std::vector<int64_t> frequencies;
    std::vector<int32_t> decimations;
    int64_t rate = 0;  // when set, every signal's output rate in hertz instead of its decimation
};

// Every narrow band of a 512-channel filter bank but the one at the band edge.
inline Workload FilterBankWorkload() {
    Workload workload;
    for (int64_t k = -255; k <= 255; ++k) {
        workload.frequencies.push_back(std::llround(k * 10e6 / 512));
        workload.decimations.push_back(512);
    }
    return workload;
}

inline const std::map<std::string, Workload>& Workloads() {
    static const std::map<std::string, Workload> workloads = {
        {"W10",
         {{-3900000, -2700000, -1500000, -310000, 420000, 1600000, 2800000, 3950000, -1000000, 1250000},
          {64, 64, 64, 64, 64, 64, 64, 64, 8, 8}}},
        {"W10R",
         {{-3900000, -2700000, -1500000, -310000, 420000, 1600000, 2800000, 3950000, -1000000, 1250000},
          {64, 64, 64, 64, 64, 64, 64, 64, 8, 8},
          48000}},
        {"W1", {{1000000}, {64}}},
        {"WD1", {{0}, {1}}},
        {"W511", FilterBankWorkload()},
    };
    return workloads;
}

// "1,3,15" into its counts of threads; false for anything else.
inline bool ParseJobCounts(const char* text, std::vector<int>& counts) {
    counts.clear();
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const long jobs = std::strtol(p, &end, 10);
        if (end == p || jobs < 1 || jobs > 4096) return false;
        counts.push_back(static_cast<int>(jobs));
        p = *end == ',' ? end + 1 : end;
    }
    return !counts.empty();
}

}  // namespace tessaleon::bench
