#include "parallel_run.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "dsp/fft_plan.h"
#include "interface/channelizer.h"
#include "interface/signal_registration.h"

namespace tessaleon::cli {

BlockRange SplitRange(BlockRange range, int64_t parts, int64_t index) {
    const int64_t blocks = range.end - range.first;
    return {range.first + blocks * index / parts, range.first + blocks * (index + 1) / parts};
}

namespace {

struct Worker {
    BlockRange range;
    SpectrumAccumulator spectrum;
    std::vector<int64_t> written;  // bytes per output
    bool ran = false;
};

void RunWorker(const ParallelRun& run, Worker& worker, std::atomic<int64_t>& samplesRead) {
    Channelizer* channelizer = CreateChannelizer(run.sampleRate, run.capture.c_str(), "");
    channelizer->openOutputFiles = false;
    if (run.spectrum != nullptr) {
        channelizer->blockSpectrumObserver = [&worker](const ComplexFloat* bins, int32_t count) {
            worker.spectrum.Add(bins, kFftSize, count);
        };
    }
    for (const ChannelRequest& request : run.channels) RegisterSignal(*channelizer, request.frequency, request.decimation);
    for (auto& [decimation, group] : channelizer->groups) {
        for (OutputChannel* channel : group->channels) {
            const auto index = std::find_if(run.channels.begin(), run.channels.end(), [&](const ChannelRequest& r) {
                                   return r.frequency == channel->frequency && r.decimation == channel->decimation;
                               }) - run.channels.begin();
            const int64_t offset = OutputSamplesBefore(worker.range.first, run.captureSamples, decimation) -
                                   OutputSamplesBefore(run.range.first, run.captureSamples, decimation);
            channel->file = ShareOutputFile(*run.outputs[index], offset * 4, &worker.written[index]);
        }
    }
    int64_t reported = 0;
    worker.ran = RunCaptureRange(*channelizer, worker.range, [&](int64_t read) {
        samplesRead += read - reported;
        reported = read;
    });
    ReleaseChannelizer(channelizer);
}

}  // namespace

bool RunInParallel(const ParallelRun& run, std::vector<int64_t>& bytesWritten,
                   const std::function<void(int64_t samplesRead)>& progress) {
    std::vector<Worker> workers(static_cast<size_t>(std::max(1, run.jobs)));
    for (size_t w = 0; w < workers.size(); ++w) {
        workers[w].range = SplitRange(run.range, static_cast<int64_t>(workers.size()), static_cast<int64_t>(w));
        workers[w].written.assign(run.channels.size(), 0);
    }
    std::atomic<int64_t> samplesRead{0};
    std::atomic<size_t> finished{0};
    std::vector<std::thread> threads;
    for (Worker& worker : workers) {
        threads.emplace_back([&] {
            if (worker.range.first < worker.range.end) {
                RunWorker(run, worker, samplesRead);
            } else {
                worker.ran = true;  // nothing to do
            }
            ++finished;
        });
    }
    while (finished < workers.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (progress) progress(samplesRead);
    }
    for (std::thread& thread : threads) thread.join();
    bytesWritten.assign(run.channels.size(), 0);
    bool ran = true;
    for (const Worker& worker : workers) {
        ran = ran && worker.ran;
        for (size_t c = 0; c < run.channels.size(); ++c) bytesWritten[c] += worker.written[c];
        if (run.spectrum != nullptr) run.spectrum->Merge(worker.spectrum);
    }
    return ran;
}

int64_t WorkerMemory(const std::vector<int32_t>& decimations) {
    // Block buffer, spectrum and forward plan (whose work matrix the inverse
    // plans share), then per factor the response, band and output buffers.
    int64_t bytes = int64_t{kBlockLength} * 4 + int64_t{kFftSize} * 8 + FftPlanWorkBytes(kFftOrder) + (int64_t{16} << 20);
    for (int32_t d : std::set<int32_t>(decimations.begin(), decimations.end())) bytes += int64_t{kFftSize} / d * 24;
    return bytes;
}

int DefaultJobs(const std::vector<int32_t>& decimations, int64_t blocks) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    cores = std::max(1, cores);
    // MemAvailable, in kB, with a fifth kept back for the page cache and the system.
    int64_t available = 0;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    int64_t value = 0;
    while (meminfo >> key >> value) {
        if (key == "MemAvailable:") available = value * 1024;
        meminfo.ignore(64, '\n');
    }
    int64_t fit = cores;
    if (available > 0) fit = std::max<int64_t>(1, available * 4 / 5 / WorkerMemory(decimations));
    return static_cast<int>(std::max<int64_t>(1, std::min({int64_t{cores}, fit, std::max<int64_t>(1, blocks)})));
}

}  // namespace tessaleon::cli
