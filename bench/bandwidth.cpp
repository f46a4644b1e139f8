// The machine's memory-bandwidth ceiling: copies between two buffers far
// larger than the caches, on 1 thread and on all (or the counts given), each
// thread its own slice. Reports read + write bytes per second, the median of
// the repetitions and their spread.
//
//   tessaleon_bandwidth [--megabytes M] [--runs R] [THREADS ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    int64_t megabytes = 1024;
    int runs = 5;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--megabytes" && i + 1 < argc) {
            megabytes = std::atoll(argv[++i]);
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::atoi(arg.c_str()) > 0) {
            counts.push_back(std::atoi(arg.c_str()));
        } else {
            std::fprintf(stderr, "usage: tessaleon_bandwidth [--megabytes M] [--runs R] [THREADS ...]\n");
            return 2;
        }
    }
    if (counts.empty()) counts = {1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
    const auto bytes = static_cast<size_t>(megabytes) << 20;
    std::vector<char> from(bytes, 1), to(bytes, 2);  // touched before any timing
    for (const int threads : counts) {
        std::vector<double> rates;
        for (int run = 0; run < runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&, t] {
                    const size_t first = bytes / threads * t, last = t + 1 == threads ? bytes : bytes / threads * (t + 1);
                    std::memcpy(to.data() + first, from.data() + first, last - first);
                });
            }
            for (std::thread& thread : pool) thread.join();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            rates.push_back(2.0 * static_cast<double>(bytes) / seconds / 1e9);
        }
        std::sort(rates.begin(), rates.end());
        std::printf("copy %lld MB on %2d threads: %6.1f GB/s read + write (median of %d, %.1f to %.1f)\n",
                    static_cast<long long>(megabytes), threads, rates[rates.size() / 2], runs, rates.front(),
                    rates.back());
        std::fflush(stdout);
    }
    return to[bytes / 2] == 1 ? 0 : 1;
}
