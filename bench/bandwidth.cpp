// The machine's ceilings for work spread over threads, on 1 thread and on
// all (or the counts given):
// - memory bandwidth: copies between two buffers far larger than the caches,
//   each thread its own slice; read + write bytes per second;
// - arithmetic: a fixed amount of multiply-add work in registers (no memory
//   traffic), shared out in small parts as the tool's pool shares a block's
//   tasks; how many times one thread's rate all the threads reach together.
//   On a virtual machine whose cores share physical ones, or a busy host,
//   that is well below the thread count.
// Each line gives the median of the repetitions and their spread.
//
//   tessaleon_bandwidth [--megabytes M] [--runs R] [THREADS ...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sixteen independent multiply-add chains of four floats: enough to keep the
// vector units busy rather than waiting on one chain's latency.
using Float4 = float __attribute__((vector_size(16)));
constexpr int kChains = 16;
constexpr int64_t kStepsPerPart = int64_t{1} << 20;
constexpr int32_t kParts = 200;

float ComputePart(float seed) {
    Float4 chains[kChains];
    for (int c = 0; c < kChains; ++c) chains[c] = Float4{seed, seed + 1, seed + 2, seed + 3} + static_cast<float>(c);
    const Float4 factor = {0.9999999f, 0.9999999f, 0.9999999f, 0.9999999f};
    const Float4 term = {1e-7f, 1e-7f, 1e-7f, 1e-7f};
    for (int64_t step = 0; step < kStepsPerPart; ++step) {
        for (int c = 0; c < kChains; ++c) chains[c] = chains[c] * factor + term;
        // Keeps the compiler from folding the loop away.
        __asm__ volatile("" : "+x"(chains[0]), "+x"(chains[7]), "+x"(chains[15]));
    }
    float sum = 0;
    for (int c = 0; c < kChains; ++c) sum += chains[c][0] + chains[c][3];
    return sum;
}

// Seconds for kParts parts on `threads` threads taking parts from a shared counter.
double ComputeSeconds(int threads, float& checksum) {
    std::atomic<int32_t> next{0};
    std::vector<float> sums(static_cast<size_t>(threads), 0.0f);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int32_t part = next.fetch_add(1); part < kParts; part = next.fetch_add(1))
                sums[static_cast<size_t>(t)] += ComputePart(static_cast<float>(part));
        });
    }
    for (std::thread& thread : pool) thread.join();
    for (const float sum : sums) checksum += sum;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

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
    float checksum = 0;
    double oneThread = 0;
    for (const int threads : counts) {
        std::vector<double> seconds;
        for (int run = 0; run < runs; ++run) seconds.push_back(ComputeSeconds(threads, checksum));
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[seconds.size() / 2];
        if (oneThread == 0) oneThread = threads == 1 ? median : ComputeSeconds(1, checksum);
        std::printf("arithmetic on %2d threads: %6.3f s, %5.2f x one thread (median of %d, %.3f to %.3f s)\n", threads,
                    median, oneThread / median, runs, seconds.front(), seconds.back());
        std::fflush(stdout);
    }
    return to[bytes / 2] == 1 && checksum != 0 ? 0 : 1;
}
