// The tool's output path alone: staged files written the way a run writes
// them (each block, every file its next piece, on one thread or shared out
// among several), then published (every file synced, the journal, the
// renames). With and without each file's room taken ahead (Reserve), in
// turn in every round, so that both meet the same minute of the disk.
// Prints, per round and kind, the write time and the CPU time the writing
// threads spent, and the time to publish; then the medians.
//   tessaleon_output_writes [--files N] [--bytes B] [--piece P] [--runs R]
//                           [--threads T1,T2,...] [--folder DIR]
// Default: 511 files of 1250000 bytes in pieces of 65536 (the 511 channels
// of D = 512 on 160 million samples), 5 rounds, 1 and all threads, under
// TMPDIR.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "publish_transaction.h"
#include "staged_file.h"
#include "tool_error.h"

namespace fs = std::filesystem;
using namespace tessaleon;

namespace {

// The clock decides what is measured: CLOCK_MONOTONIC gives wall time, while
// CLOCK_THREAD_CPUTIME_ID counts only the calling thread, so it has to be read on the thread being
// timed. Only the difference of two readings of one clock means anything.
double Seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// All in seconds. reserve stays 0 in a plain run, and writeCpu is a sum over threads, so it can
// exceed writeWall.
struct Timing {
    double reserve = 0, writeWall = 0, writeCpu = 0, publish = 0;
};

// Runs one measurement: stages the files, optionally reserves, writes on the given number of
// threads, then publishes. The published files stay in the folder, and the caller has to clear
// them before the next measurement uses the same names.
Timing WriteAndPublish(const std::string& folder, size_t files, int64_t bytes, int64_t piece, size_t threads,
                       bool reserve) {
    std::vector<std::string> names;
    for (size_t k = 0; k < files; ++k) names.push_back(folder + "/" + std::to_string(k) + ".dat");
    auto staged = files::StageAll(names);
    // Both kinds announce the size, so that the Reserve calls are the one difference between them.
    for (auto& file : staged) file->Expect(bytes);
    Timing timing;
    // Reserving runs on this thread and ends before the write clock starts, so its cost shows in
    // its own column and not in writeWall.
    if (reserve) {
        const double reserveStart = Seconds(CLOCK_MONOTONIC);
        for (auto& file : staged) file->Reserve(bytes);
        timing.reserve = Seconds(CLOCK_MONOTONIC) - reserveStart;
    }
    // One buffer serves every file and every piece; the workers only read it, so they can share it
    // without a lock.
    std::vector<char> data(static_cast<size_t>(piece));
    // The product is taken before the shift, and the cast keeps the low eight bits: k = 1 gives
    // 7919 >> 7 = 61, k = 5 gives 309, stored as 53.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 7919 >> 7);
    // One slot per thread, written once by its owner and read only after the joins, so plain
    // doubles do.
    std::vector<double> cpu(threads);
    // Several workers may set this at once, hence the atomic. It is never set back, and the loops
    // carry on after a failure; the outcome is judged after the joins.
    std::atomic<bool> failed{false};
    const double start = Seconds(CLOCK_MONOTONIC);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while earlier workers still run; the
        // rest is captured by reference and outlives the joins.
        workers.emplace_back([&, t] {
            const double cpuStart = Seconds(CLOCK_THREAD_CPUTIME_ID);
            std::string error;
            // By default this makes 20 passes: 19 full pieces reach offset 1245184, and std::min
            // cuts the last one to 4816 bytes.
            for (int64_t at = 0; at < bytes; at += piece) {
                // Thread t takes files t, t + threads, and so on, so no file is shared. With 511
                // files on 4 threads, threads 0 to 2 get 128 each and thread 3 gets 127.
                for (size_t k = t; k < files; k += threads) {
                    if (!staged[k]->WriteAt(data.data(), std::min(piece, bytes - at), at, error)) failed = true;
                }
            }
            cpu[t] = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
        });
    }
    // The joins make cpu and failed complete before they are read; writeWall thus includes
    // starting the threads and waiting for the slowest.
    for (std::thread& worker : workers) worker.join();
    timing.writeWall = Seconds(CLOCK_MONOTONIC) - start;
    for (const double seconds : cpu) timing.writeCpu += seconds;
    if (failed) {
        std::fprintf(stderr, "a write failed\n");
        std::exit(1);
    }
    // Plain pointers for PublishAll; staged keeps ownership until the function returns.
    std::vector<files::StagedFile*> order;
    for (auto& file : staged) order.push_back(file.get());
    const double publishStart = Seconds(CLOCK_MONOTONIC);
    files::PublishAll(order);
    timing.publish = Seconds(CLOCK_MONOTONIC) - publishStart;
    return timing;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty, which main
// ensures by refusing zero runs. Five values give the third, four give the mean of the second and
// third.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    size_t files = 511, runs = 5;
    int64_t bytes = 1250000, piece = 65536;
    // hardware_concurrency may return 0 when the count is unknown; std::max turns that into one
    // thread.
    std::vector<size_t> threadCounts = {1, std::max(1u, std::thread::hardware_concurrency())};
    const char* tmp = std::getenv("TMPDIR");
    std::string parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string option = argv[k], value = argv[k + 1];
        if (option == "--files") {
            files = std::stoul(value);
        } else if (option == "--bytes") {
            bytes = std::stoll(value);
        } else if (option == "--piece") {
            piece = std::stoll(value);
        } else if (option == "--runs") {
            runs = std::stoul(value);
        } else if (option == "--folder") {
            parent = value;
        } else if (option == "--threads") {
            threadCounts.clear();
            for (size_t at = 0; at < value.size();) {
                // Without a further comma, find returns npos and std::min makes it the end of the
                // text. For "1,4" the pieces are "1" and "4", and at ends at 4, past the size of
                // 3.
                const size_t comma = std::min(value.find(',', at), value.size());
                threadCounts.push_back(std::stoul(value.substr(at, comma - at)));
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // A piece of zero would never advance the write loop, and zero threads would publish files
    // nobody wrote.
    if (files == 0 || bytes <= 0 || piece <= 0 || runs == 0 || threadCounts.empty() ||
        std::find(threadCounts.begin(), threadCounts.end(), size_t{0}) != threadCounts.end()) {
        std::fprintf(stderr, "files, bytes, piece, runs and threads must be above zero\n");
        return 2;
    }
    std::string pattern = parent + "/tessaleon-bench-writes-XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so the folder's real name is known only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        return 1;
    }
    const std::string folder = pattern;
    std::printf("%zu files of %lld bytes in pieces of %lld in %s, %zu rounds\n", files, static_cast<long long>(bytes),
                static_cast<long long>(piece), parent.c_str(), runs);
    std::vector<std::vector<Timing>> results(threadCounts.size() * 2);
    try {
        for (size_t round = 1; round <= runs; ++round) {
            for (size_t t = 0; t < threadCounts.size(); ++t) {
                for (const bool reserve : {false, true}) {
                    const Timing timing = WriteAndPublish(folder, files, bytes, piece, threadCounts[t], reserve);
                    // The bool counts as 0 or 1, so plain results sit at even indexes and reserved
                    // ones at odd: the second thread count uses 2 and 3.
                    results[t * 2 + reserve].push_back(timing);
                    std::printf("%zu threads %2zu %-8s: reserve %.3f s (one thread), writes %.3f s, %.3f CPU-s; "
                                "publish %.3f s\n",
                                round, threadCounts[t], reserve ? "reserved" : "plain", timing.reserve, timing.writeWall,
                                timing.writeCpu, timing.publish);
                    // Each measurement starts in an empty folder, and the disk holds one set at a
                    // time, about 639 MB by default.
                    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
                }
            }
        }
    } catch (const files::ToolError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        fs::remove_all(folder);
        return 1;
    }
    fs::remove_all(folder);
    for (size_t t = 0; t < threadCounts.size(); ++t) {
        for (const bool reserve : {false, true}) {
            const auto& all = results[t * 2 + reserve];
            std::vector<double> reserved, wall, cpu, publish;
            for (const Timing& timing : all) {
                reserved.push_back(timing.reserve);
                wall.push_back(timing.writeWall);
                cpu.push_back(timing.writeCpu);
                publish.push_back(timing.publish);
            }
            // Bytes of one run; divided by the median CPU time and 1e9 it gives decimal gigabytes,
            // so 638.75 million bytes in 0.5 CPU-s print as 1.28.
            const double total = static_cast<double>(files) * static_cast<double>(bytes);
            std::printf("threads %2zu %-8s: medians: reserve %.3f s, writes %.3f s, %.3f CPU-s (%.2f GB per CPU-s); "
                        "publish %.3f s\n",
                        threadCounts[t], reserve ? "reserved" : "plain", Median(reserved), Median(wall), Median(cpu),
                        total / Median(cpu) / 1e9, Median(publish));
        }
    }
    return 0;
}
