// FFTW's own bound for a run: one forward transform of the block size per
// block, in place, with nothing else done, on each thread count given.
//
//   tessaleon_fftw_bound [--order N] [--blocks B] [--runs R] [--estimate|--measure|--patient] [THREADS ...]
//
// Plans once per thread count (MEASURE by default, without any wisdom, so a
// 2^23-point plan takes FFTW tens of seconds), then times B executions R
// times and prints the median and the range. The defaults, order 23 and 21
// blocks, are what a 160 M-sample capture costs the engine at its default
// block order, so the engine's wall time over this bound reads directly.
// Not part of the test suite beyond one small run.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: tessaleon_fftw_bound [--order N] [--blocks B] [--runs R] "
                 "[--estimate|--measure|--patient] [THREADS ...]\n");
    std::exit(2);
}

long Number(const char* text, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) Usage();
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    int order = 23;
    long blocks = 21;
    long runs = 3;
    unsigned flags = FFTW_MEASURE;
    const char* flagName = "MEASURE";
    std::vector<int> threads;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--order" && i + 1 < argc) {
            order = static_cast<int>(Number(argv[++i], 4, 27));
        } else if (arg == "--blocks" && i + 1 < argc) {
            blocks = Number(argv[++i], 1, 100000);
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = Number(argv[++i], 1, 1000);
        } else if (arg == "--estimate") {
            flags = FFTW_ESTIMATE;
            flagName = "ESTIMATE";
        } else if (arg == "--measure") {
            flags = FFTW_MEASURE;
            flagName = "MEASURE";
        } else if (arg == "--patient") {
            flags = FFTW_PATIENT;
            flagName = "PATIENT";
        } else if (!arg.empty() && arg[0] != '-') {
            threads.push_back(static_cast<int>(Number(argv[i], 1, 1024)));
        } else {
            Usage();
        }
    }
    if (threads.empty()) threads.push_back(1);
    if (fftwf_init_threads() == 0) {
        std::fprintf(stderr, "tessaleon_fftw_bound: FFTW's threads could not start\n");
        return 1;
    }

    const std::size_t points = std::size_t{1} << order;
    auto* data = static_cast<fftwf_complex*>(fftwf_malloc(points * sizeof(fftwf_complex)));
    if (data == nullptr) {
        std::fprintf(stderr, "tessaleon_fftw_bound: not enough memory for 2^%d points\n", order);
        return 1;
    }
    // FFTW's time does not depend on the values, so long as none is
    // denormal; zeros stay zeros from one block to the next.
    const auto fill = [&] { std::memset(data, 0, points * sizeof(fftwf_complex)); };
    for (const int count : threads) {
        fftwf_forget_wisdom();
        fftwf_plan_with_nthreads(count);
        const auto planStart = std::chrono::steady_clock::now();
        fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(points), data, data, FFTW_FORWARD, flags);
        const double planSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - planStart).count();
        if (plan == nullptr) {
            std::fprintf(stderr, "tessaleon_fftw_bound: FFTW made no plan\n");
            fftwf_free(data);
            return 1;
        }
        std::vector<double> seconds;
        for (long run = 0; run < runs; ++run) {
            fill();
            const auto start = std::chrono::steady_clock::now();
            for (long block = 0; block < blocks; ++block) {
                fftwf_execute(plan);
            }
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        fftwf_destroy_plan(plan);
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        std::printf("2^%d points, %ld blocks, %s, %2d threads: median %.3f s (%.3f to %.3f over %ld), planned in %.1f s\n",
                    order, blocks, flagName, count, sorted[sorted.size() / 2], sorted.front(), sorted.back(), runs,
                    planSeconds);
    }
    fftwf_free(data);
    fftwf_cleanup_threads();
    return 0;
}
