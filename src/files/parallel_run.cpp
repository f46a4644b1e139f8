#include "parallel_run.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <new>
#include <system_error>
#include <string>
#include <thread>

#include "task_pool.h"

namespace tessaleon::files {

engine::BlockRange SplitRange(engine::BlockRange range, int64_t parts, int64_t index) {
    const int64_t blocks = range.end - range.first;
    return {range.first + blocks * index / parts, range.first + blocks * (index + 1) / parts};
}

namespace {

// cf32_le samples are converted this many at a time, in a buffer per channel
// (the sinks of different channels may run at once).
constexpr int32_t kFloatChunk = 1 << 16;

// v / 32768 (exact: a power of two) as little-endian floats.
void ToUnitFloats(const ComplexFloat* samples, int32_t count, uint32_t* out) {
    const float* values = &samples[0].re;
    for (int32_t k = 0; k < 2 * count; ++k) {
        const auto bits = std::bit_cast<uint32_t>(values[k] * (1.0f / 32768.0f));
        if constexpr (std::endian::native == std::endian::big) {
            out[k] = __builtin_bswap32(bits);
        } else {
            out[k] = bits;
        }
    }
}

// The samples of a sink's call that its output keeps: [skip, skip + keep)
// of all the calls'; advances the count of those seen.
template <typename Sample>
int32_t KeptOf(const ParallelChannel& channel, int64_t& seen, const Sample*& samples, int32_t count) {
    const int64_t from = std::clamp<int64_t>(channel.skip - seen, 0, count);
    const int64_t to = channel.keep < 0 ? count : std::clamp<int64_t>(channel.skip + channel.keep - seen, from, count);
    seen += count;
    samples += from;
    return static_cast<int32_t>(to - from);
}

engine::ChannelRequest ChannelTo(const ParallelChannel& channel, engine::SampleType type, OutputWriter writer,
                                 std::vector<uint32_t>& chunk) {
    // The writers put their bytes at known offsets of their own files.
    engine::ChannelRequest request;
    request.frequency = channel.frequency;
    request.decimation = channel.decimation;
    request.rate = channel.rate;
    request.sinkOnAnyThread = true;
    if (type == engine::SampleType::Cf32Le) {
        request.floatSink = [writer = std::move(writer), &chunk, channel, seen = int64_t{0}](
                                const ComplexFloat* samples, int32_t count) mutable {
            count = KeptOf(channel, seen, samples, count);
            for (int32_t done = 0; done < count; done += kFloatChunk) {
                const int32_t piece = std::min(kFloatChunk, count - done);
                ToUnitFloats(samples + done, piece, chunk.data());
                if (!writer(chunk.data(), int64_t{piece} * 8)) return false;
            }
            return true;
        };
    } else {
        request.sink = [writer = std::move(writer), channel, seen = int64_t{0}](const ComplexInt16* samples,
                                                                                 int32_t count) mutable {
            count = KeptOf(channel, seen, samples, count);
            return count == 0 || writer(samples, int64_t{count} * engine::kSampleBytes);
        };
    }
    return request;
}

engine::Error OutOfMemory() { return {engine::ErrorCode::OutOfMemory, {}, "out of memory"}; }

struct Worker {
    SpectrumAccumulator spectrum;
    int64_t nextBlock = 0;  // whose spectrum comes next
    std::vector<int64_t> written;  // bytes per output
    int64_t valuesClamped = 0;
    engine::Error error;
};

void RunWorker(const ParallelRun& run, Worker& worker, std::atomic<int64_t>& samplesRead) try {
    // Memory may run out in the set-up as well as in the run.
    engine::RunRequest request;
    request.source = run.source;
    request.sampleRate = run.sampleRate;
    request.blocks = run.range;
    request.blockOrder = run.blockOrder;
    std::vector<std::vector<uint32_t>> chunks(run.channels.size());
    for (size_t k = 0; k < run.channels.size(); ++k)
        request.channels.push_back(
            ChannelTo(run.channels[k], run.outputType, run.writerFor(k, &worker.written[k]), chunks[k]));
    if (run.spectrum != nullptr) {
        // The blocks' spectra come in order, one each.
        worker.nextBlock = run.range.first;
        const int32_t size = engine::BlockGeometryOf(run.blockOrder).fftSize;
        request.observers.blockSpectrum = [&run, &worker, size](const ComplexFloat* bins, int32_t count) {
            const int64_t block = worker.nextBlock++;
            if (block >= run.spectrumBlocks.first && block < run.spectrumBlocks.end)
                worker.spectrum.Add(bins, size, count);
        };
    }
    request.observers.valuesClamped = [&worker](int64_t values) { worker.valuesClamped += values; };
    int64_t reported = 0;
    request.observers.progress = [&](int64_t read) {
        samplesRead += read - reported;
        reported = read;
    };
    if (run.outputType == engine::SampleType::Cf32Le) {
        for (std::vector<uint32_t>& chunk : chunks) chunk.resize(2 * size_t{kFloatChunk});
    }
    TaskPool pool(std::max(1, run.jobs));
    request.runner = pool.Runner();
    worker.error = engine::RunOnce(request);
    // Every channel was checked before: what refuses one now is memory.
    if (worker.error.code == engine::ErrorCode::ChannelRefused) worker.error = OutOfMemory();
} catch (const std::bad_alloc&) {
    worker.error = OutOfMemory();
} catch (const std::system_error&) {  // no thread could be started
    worker.error = OutOfMemory();
}

}  // namespace

engine::Error RunInParallel(const ParallelRun& run, std::vector<int64_t>& bytesWritten,
                              const std::function<void(int64_t samplesRead)>& progress) {
    Worker worker;
    worker.written.assign(run.channels.size(), 0);
    if (run.spectrum != nullptr) worker.spectrum = run.spectrum->Empty();
    std::atomic<int64_t> samplesRead{0};
    std::mutex finishing;
    std::condition_variable finishedOne;
    bool finished = false;
    std::thread thread([&] {
        if (run.range.first < run.range.end) RunWorker(run, worker, samplesRead);
        const std::lock_guard<std::mutex> lock(finishing);
        finished = true;
        finishedOne.notify_one();
    });
    // Progress every 100 ms, and no waiting once the engine is done.
    for (std::unique_lock<std::mutex> lock(finishing); !finished;) {
        finishedOne.wait_for(lock, std::chrono::milliseconds(100));
        lock.unlock();
        if (progress) progress(samplesRead);
        lock.lock();
    }
    thread.join();
    if (progress) progress(samplesRead);  // the count at the end, whenever the last poll came
    bytesWritten = worker.written;
    if (run.spectrum != nullptr) run.spectrum->Merge(worker.spectrum);
    if (run.valuesClamped != nullptr) *run.valuesClamped += worker.valuesClamped;
    return worker.error;
}

namespace {

// What this process's cgroup still allows: the limit less the usage, from
// the v1 memory controller where there is one, else from v2 (memory.max);
// -1 where there is no limit or no cgroup file system.
int64_t CgroupMemoryLeft() {
    std::ifstream self("/proc/self/cgroup");
    std::string line, unified, memory;
    while (std::getline(self, line)) {
        if (line.rfind("0::", 0) == 0) unified = line.substr(3);
        const auto controller = line.find(":memory:");  // cgroup v1
        if (controller != std::string::npos) memory = line.substr(controller + 8);
    }
    const auto left = [](const std::string& limitFile, const std::string& usageFile) -> int64_t {
        std::ifstream limitIn(limitFile), usageIn(usageFile);
        std::string limit;
        int64_t usage = 0;
        if (!(limitIn >> limit) || limit == "max" || !(usageIn >> usage)) return -1;
        try {
            const int64_t bytes = std::stoll(limit);
            // v1 says "no limit" with a number near 2^63.
            return bytes >= (int64_t{1} << 60) ? -1 : std::max<int64_t>(0, bytes - usage);
        } catch (const std::exception&) {
            return -1;
        }
    };
    const auto folder = [](const std::string& base, const std::string& group) {
        return base + (group == "/" ? std::string() : group);
    };
    if (!memory.empty()) {
        const std::string v1 = folder("/sys/fs/cgroup/memory", memory);
        const int64_t bytes = left(v1 + "/memory.limit_in_bytes", v1 + "/memory.usage_in_bytes");
        if (bytes >= 0) return bytes;
    }
    if (unified.empty()) return -1;
    const std::string v2 = folder("/sys/fs/cgroup", unified);
    return left(v2 + "/memory.max", v2 + "/memory.current");
}

// The address space that the limit (ulimit -v) leaves this process; -1 where there is none.
int64_t AddressSpaceLeft() {
    const int64_t limit = AddressSpaceLimit();
    if (limit < 0) return -1;
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    statm >> pages;
    return std::max<int64_t>(0, limit - pages * ::sysconf(_SC_PAGESIZE));
}

// The address space a new thread's stack reserves (8 MiB, or what ulimit -s sets).
int64_t ThreadStackBytes() {
    pthread_attr_t attr;
    size_t bytes = 0;
    if (::pthread_getattr_default_np(&attr) != 0) return 8 << 20;
    if (::pthread_attr_getstacksize(&attr, &bytes) != 0) bytes = 8 << 20;
    ::pthread_attr_destroy(&attr);
    return static_cast<int64_t>(bytes);
}

}  // namespace

int64_t AddressSpaceLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<int64_t>(limit.rlim_cur);
}

MemoryBudget AvailableMemory() {
    MemoryBudget budget;
    const auto consider = [&](int64_t bytes, const char* what) {
        if (bytes >= 0 && (budget.bytes < 0 || bytes < budget.bytes)) budget = {bytes, what};
    };
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    int64_t value = 0;
    while (meminfo >> key >> value) {
        if (key == "MemAvailable:") consider(value * 1024, "the memory available");
        meminfo.ignore(64, '\n');
    }
    consider(CgroupMemoryLeft(), "the cgroup's memory limit");
    // Address space is taken by more than the samples (thread stacks, the
    // libraries): its share is kept back the same way.
    const int64_t addressSpace = AddressSpaceLeft();
    consider(addressSpace, "the address-space limit of ulimit -v");
    if (addressSpace >= 0 && budget.bytes == addressSpace) budget.perThread = ThreadStackBytes();
    if (budget.bytes >= 0) budget.bytes = budget.bytes * 4 / 5;
    return budget;
}

int DefaultJobs(const std::vector<int32_t>& decimations, SampleType type, int32_t blockOrder, engine::SampleRate sampleRate,
                const std::vector<engine::SampleRate>& rates) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    cores = std::max(1, cores);
    const MemoryBudget budget = AvailableMemory();
    // The threads share one engine's block buffers; each adds only its scratch
    // (and its stack, where address space is counted).
    int jobs = cores;
    while (jobs > 1 && budget.bytes >= 0 &&
           engine::EngineMemory(decimations, sampleRate, rates, jobs, type, blockOrder) + jobs * budget.perThread >
               budget.bytes)
        --jobs;
    return jobs;
}

std::string OutOfMemoryMessage(const std::vector<int32_t>& decimations, SampleType type, int jobs,
                               const MemoryBudget& budget, engine::SampleRate sampleRate,
                               const std::vector<engine::SampleRate>& rates, int32_t blockOrder) {
    const auto mib = [](int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; };
    std::string message = "out of memory: " + std::to_string(jobs) + " job" + (jobs == 1 ? "" : "s") + " need about " +
                          mib(engine::EngineMemory(decimations, sampleRate, rates, jobs, type, blockOrder));
    if (budget.bytes >= 0) message += ", and " + budget.what + " leaves " + mib(budget.bytes * 5 / 4);
    if (jobs > 1) return message + "; try fewer jobs (-j 1 needs about " + mib(engine::EngineMemory(decimations, sampleRate, rates, 1, type, blockOrder)) + ")";
    return message + "; try fewer channels at a time, or raise the limit";
}

}  // namespace tessaleon::files
