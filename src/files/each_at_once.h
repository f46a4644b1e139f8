// Work on many files, each waiting on its own disk reads or writes: items
// 0 .. count-1 taken from a shared counter by as many threads as there are
// cores (fewer where no more can be started), the caller's among them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace tessaleon::files {

// `most`, where given, caps how many threads take part.
template <typename Work>
void EachAtOnce(size_t count, const Work& work, size_t most = 0) {
    std::atomic<size_t> next{0};
    const auto take = [&] {
        for (size_t k; (k = next++) < count;) work(k);
    };
    // Nothing to do starts nothing (min(0, cores) - 1 would wrap round).
    if (count == 0) return;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min<size_t>(count, most > 0 ? std::min(most, cores) : cores) - 1;
    std::vector<std::thread> threads;
    try {
        threads.reserve(helpers);
        for (size_t t = 0; t < helpers; ++t) threads.emplace_back(take);
    } catch (const std::exception&) {
        // Fewer threads (none could be had, or no memory for one): the rest
        // is done here.
    }
    take();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace tessaleon::files
