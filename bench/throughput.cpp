// End-to-end throughput through the four exported functions.
//
//   tessaleon_throughput [--samples N] [--runs R] [--wisdom FILE] [--jobs J,J,...] [--capture FILE] [--busy] [W10|W10R|W1|WD1|W511 ...]
//
// Generates a deterministic capture at 10 MHz in a temporary folder (deleted
// afterwards) and runs each workload R times, each run in a child process of
// its own so that its peak resident memory is its own. Each run prints its
// wall and CPU time, input samples per second, peak resident memory, and the
// ratio of its wall time to (number of block transforms x the time of one
// bare forward 2^23-point transform), the latter measured right after the run
// in the same process, with the same backend and plan, over as many transforms.
//
// --jobs runs each workload instead through the engine on the tool's pool of
// J threads (one engine, the tool's path), every job count once per
// repetition in turn, and ends with each count's median wall time, its
// spread, its median peak memory and its speed-up over the first count.
// --capture runs on an existing ci16_le capture at 10 MHz instead (kept;
// --samples is then its length), which saves generating one per invocation.
// --busy adds to each pooled run the threads' busy time: the sum of the
// times of every task the engine handed the pool, on all threads (each task
// timed as it runs, which costs two clock reads a task), and the number of
// the pool's calls, each of which ends waiting for its slowest task; on one
// job the run is all on one thread and neither is shown.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_transform.h"
#include "capture_generator.h"
#include "engine/engine.h"
#include "task_pool.h"
#include "tessaleon.h"
#include "workloads.h"

namespace {

constexpr int64_t kRate = 10000000;

using tessaleon::bench::Workload;
using tessaleon::bench::Workloads;

// Five tones and a little noise, the same for every run.
void WriteCapture(const std::string& path, int64_t samples) {
    using namespace tessaleon::generate;
    const std::vector<ToneSpec> tones = {
        {-3900000, 3000}, {420000, 3000}, {1250000, 3000}, {-1000000, 3000}, {2222222, 3000}};
    if (!tessaleon::generate::WriteCapture(path, samples, TonesWithNoise(tones, kRate))) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void RunThroughExports(const std::string& name, const Workload& workload, const std::string& capture,
                       const std::string& outputDir) {
    TessaleonChannelizer* handle = InitKZW(kRate, capture.c_str(), outputDir.c_str());
    if (workload.rate > 0) {
        std::fprintf(stderr, "%s: the four exports take no output rates; give --jobs\n", name.c_str());
        std::_Exit(1);
    }
    if (handle == nullptr || AddSignals(handle, workload.frequencies.data(), workload.decimations.data(),
                                        static_cast<int32_t>(workload.frequencies.size())) == 0) {
        std::fprintf(stderr, "%s: the library refused the workload\n", name.c_str());
        std::_Exit(1);
    }
    Start(handle);
    FreeKZW(handle);
}

// Room in the descriptor table for `descriptors` more, made while the
// process has a single thread. The tool opens its outputs before it starts
// its threads; once threads share the table, each time it grows (past 64,
// 128, 256, ...) the kernel waits for a grace period, which took 40-50 ms of
// the 511 channels' setup here.
void GrowDescriptorTable(int descriptors) {
    const int spare = open("/dev/null", O_RDONLY);
    if (spare < 0) return;
    const int highest = spare + descriptors + 16;
    if (dup2(spare, highest) == highest) close(highest);
    close(spare);
}

// With --busy: the nanoseconds spent in the pool's tasks, on all threads.
bool timeTasks = false;
std::atomic<int64_t> busyNanoseconds{0};
int64_t poolCalls = 0;  // counted on the thread that calls the pool

// The pool's runner, each task timed into busyNanoseconds.
tessaleon::engine::TaskRunner TimedRunner(tessaleon::engine::TaskRunner runner) {
    runner.run = [run = runner.run](int32_t tasks, const tessaleon::engine::TaskBody& body) {
        ++poolCalls;
        run(tasks, tessaleon::engine::TaskBody([&body](int32_t task, int32_t worker) {
            const auto start = std::chrono::steady_clock::now();
            body(task, worker);
            const auto spent = std::chrono::steady_clock::now() - start;
            busyNanoseconds.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(),
                                      std::memory_order_relaxed);
        }));
    };
    return runner;
}

// The tool's path: one engine on a pool of `jobs` threads.
void RunOnPool(const std::string& name, const Workload& workload, const std::string& capture,
               const std::string& outputDir, int jobs) {
    GrowDescriptorTable(static_cast<int>(workload.frequencies.size()));
    tessaleon::files::TaskPool pool(jobs);
    tessaleon::engine::RunRequest request;
    request.source.path = capture;
    request.source.mapOnThreads = true;  // as the tool reads a capture file
    request.sampleRate = kRate;
    request.outputDir = outputDir;
    for (size_t s = 0; s < workload.frequencies.size(); ++s) {
        request.channels.push_back({workload.frequencies[s], workload.decimations[s], {}});
        if (workload.rate > 0) request.channels.back().rate = workload.rate;
    }
    request.runner = timeTasks ? TimedRunner(pool.Runner()) : pool.Runner();
    if (tessaleon::engine::RunOnce(request)) {
        std::fprintf(stderr, "%s: the run failed\n", name.c_str());
        std::_Exit(1);
    }
}

// One run; jobs 0 goes through the four exports. Writes "wall peak" to `report`.
void RunOnce(const std::string& name, const std::string& capture, const std::string& outputDir, int64_t samples,
             int jobs, int report) {
    const Workload& workload = Workloads().at(name);
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (jobs == 0) {
        RunThroughExports(name, workload, capture, outputDir);
    } else {
        RunOnPool(name, workload, capture, outputDir, jobs);
    }
    const double wall = Seconds(std::chrono::steady_clock::now() - start);
    const double cpu = CpuSeconds() - cpuStart;
    // Every output must be whole: samples / D (or S rate / fs) samples of four bytes.
    for (size_t s = 0; s < workload.frequencies.size(); ++s) {
        const bool atRate = workload.rate > 0;
        const std::string file =
            atRate ? tessaleon::engine::RateOutputFileName(outputDir, workload.frequencies[s], workload.rate)
                   : tessaleon::engine::OutputFileName(outputDir, workload.frequencies[s], workload.decimations[s]);
        const int64_t length = atRate ? tessaleon::engine::RateOutputLength(samples, kRate, workload.rate)
                                      : tessaleon::engine::OutputLength(samples, workload.decimations[s]);
        std::error_code error;
        const auto bytes = static_cast<int64_t>(std::filesystem::file_size(file, error));
        if (error || bytes != length * tessaleon::engine::kSampleBytes) {
            std::fprintf(stderr, "%s: %s is not whole\n", name.c_str(), file.c_str());
            std::_Exit(1);
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peakMb = usage.ru_maxrss / 1024.0;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%.6f %.3f\n", wall, peakMb);
    if (write(report, line, static_cast<size_t>(length)) != length) std::_Exit(1);
    if (jobs > 0) {
        std::printf("%-4s jobs %2d  wall %7.3f s  cpu %7.3f s  %6.1f Msamples/s  peak %6.1f MB", name.c_str(), jobs,
                    wall, cpu, samples / wall / 1e6, peakMb);
        if (timeTasks && jobs > 1) std::printf("  busy %7.3f s in %lld calls", busyNanoseconds.load() * 1e-9, static_cast<long long>(poolCalls));
        std::printf("\n");
        std::fflush(stdout);
        return;
    }
    const int64_t blocks = tessaleon::engine::CountBlockTransforms(samples);
    const double transform = tessaleon::bench::BareTransformSeconds(blocks);
    std::printf("%-4s wall %7.3f s  cpu %7.3f s  %6.1f Msamples/s  peak %6.1f MB  bare transform %6.1f ms  "
                "blocks %3lld  ratio %.3f\n",
                name.c_str(), wall, cpu, samples / wall / 1e6, peakMb, transform * 1e3,
                static_cast<long long>(blocks), wall / (blocks * transform));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t samples = 160000000;
    int runs = 3;
    std::vector<int> jobCounts;
    std::vector<std::string> names;
    std::string given;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--samples" && i + 1 < argc) {
            samples = std::atoll(argv[++i]);
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (arg == "--wisdom" && i + 1 < argc) {
            if (!tessaleon::engine::ImportTransformWisdom(argv[++i])) {
                std::fprintf(stderr, "cannot load FFT wisdom %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--jobs" && i + 1 < argc) {
            if (!tessaleon::bench::ParseJobCounts(argv[++i], jobCounts)) return 2;
        } else if (arg == "--busy") {
            timeTasks = true;
        } else if (arg == "--capture" && i + 1 < argc) {
            given = argv[++i];
        } else if (Workloads().count(arg) != 0) {
            names.push_back(arg);
        } else {
            std::fprintf(stderr, "usage: tessaleon_throughput [--samples N] [--runs R] [--wisdom FILE] [--jobs J,J,...] [--capture FILE] [--busy] [W10|W10R|W1|WD1|W511 ...]\n");
            return 2;
        }
    }
    if (names.empty()) names = {"W10", "W1", "WD1"};

    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tessaleon-bench-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return 1;
    const std::string capture = given.empty() ? folder + "/capture.iq" : given;
    if (!given.empty()) {
        std::error_code error;
        samples = static_cast<int64_t>(std::filesystem::file_size(given, error)) / tessaleon::engine::kSampleBytes;
        if (error) {
            std::fprintf(stderr, "cannot measure %s\n", given.c_str());
            return 2;
        }
    }
    std::printf("capture: %lld samples at %lld Hz\n", static_cast<long long>(samples), static_cast<long long>(kRate));
    std::fflush(stdout);
    if (given.empty()) WriteCapture(capture, samples);
    bool failed = false;
    const bool pooled = !jobCounts.empty();
    if (!pooled) jobCounts = {0};
    for (const std::string& name : names) {
        // Per job count, each run's wall time and peak.
        std::vector<std::vector<std::pair<double, double>>> results(jobCounts.size());
        for (int run = 0; run < runs; ++run) {
            for (size_t j = 0; j < jobCounts.size(); ++j) {
                const std::string out = folder + "/" + name;
                std::filesystem::create_directories(out);
                int report[2];
                if (pipe(report) != 0) return 1;
                const pid_t child = fork();
                if (child == 0) {
                    close(report[0]);
                    RunOnce(name, capture, out, samples, jobCounts[j], report[1]);
                    std::_Exit(0);
                }
                close(report[1]);
                char line[64] = {};
                const ssize_t got = read(report[0], line, sizeof line - 1);
                close(report[0]);
                int status = 0;
                waitpid(child, &status, 0);
                std::filesystem::remove_all(out);
                double wall = 0, peak = 0;
                if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got <= 0 ||
                    std::sscanf(line, "%lf %lf", &wall, &peak) != 2) {
                    std::fprintf(stderr, "%s: run %d failed\n", name.c_str(), run + 1);
                    failed = true;
                    continue;
                }
                results[j].push_back({wall, peak});
            }
        }
        if (!pooled || failed) continue;
        double firstMedian = 0;
        for (size_t j = 0; j < jobCounts.size(); ++j) {
            std::vector<double> walls, peaks;
            for (const auto& [wall, peak] : results[j]) {
                walls.push_back(wall);
                peaks.push_back(peak);
            }
            std::sort(walls.begin(), walls.end());
            std::sort(peaks.begin(), peaks.end());
            const double median = walls[walls.size() / 2];
            if (j == 0) firstMedian = median;
            std::printf("%-4s jobs %2d: median wall %.3f s (%.3f to %.3f over %zu), peak %.1f MB, speed-up %.2f\n",
                        name.c_str(), jobCounts[j], median, walls.front(), walls.back(), walls.size(),
                        peaks[peaks.size() / 2], firstMedian / median);
        }
        std::fflush(stdout);
    }
    std::filesystem::remove_all(folder);
    return failed ? 1 : 0;
}
