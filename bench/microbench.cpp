// Micro-benchmarks of the two halves of the per-block work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel_group.h"
#include "dsp/fft_backend.h"
#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"
#include "engine/channelizer.h"
#include "engine/signal_registration.h"
#include "stream/channel_step.h"
#include "stream/block_transform.h"
#include "stream/block_workers.h"
#include "stream/capture_reader.h"
#include "task_pool.h"
#include "tessaleon.h"
#include "workloads.h"

namespace tessaleon {
namespace {

bool Discard(const ComplexInt16*, int32_t) { return true; }

void FillNoise(ComplexInt16* samples, int64_t count) {
    uint32_t state = 1;
    for (int64_t k = 0; k < count; ++k) {
        state = state * 1664525u + 1013904223u;
        samples[k] = {static_cast<int16_t>(state >> 20), static_cast<int16_t>(state >> 4)};
    }
}

// Conversion, zero tail and forward transform of one complete block (no
// group), as the engine runs it.
void BM_BlockTransform(benchmark::State& state) {
    Channelizer* channelizer = CreateChannelizer(10000000, "", "");
    BlockStream& stream = channelizer->stream;
    FillNoise(stream.block.As<ComplexInt16>(), kDefaultGeometry.blockLength);
    // One untimed block first, so that no iteration pays for fresh memory.
    TransformBlock(stream, stream.block.As<ComplexInt16>(), kDefaultGeometry.blockLength, false);
    for (auto _ : state) {
        TransformBlock(stream, stream.block.As<ComplexInt16>(), kDefaultGeometry.blockLength, false);
        benchmark::DoNotOptimize(stream.spectrum[0]);
    }
    ReleaseChannelizer(channelizer);
}
BENCHMARK(BM_BlockTransform)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on a pool of state.range(0) threads, as the tool runs it.
void BM_PooledBlockTransform(benchmark::State& state) {
    files::TaskPool pool(static_cast<int>(state.range(0)));
    const TaskRunner runner = pool.Runner();
    Channelizer* channelizer = CreateChannelizer(10000000, "", "");
    BlockStream& stream = channelizer->stream;
    const std::unique_ptr<BlockWorkers> workers = CreateBlockWorkers(runner, stream.groups);
    stream.workers = workers.get();
    FillNoise(stream.block.As<ComplexInt16>(), kDefaultGeometry.blockLength);
    TransformBlock(stream, stream.block.As<ComplexInt16>(), kDefaultGeometry.blockLength, false);
    for (auto _ : state) {
        TransformBlock(stream, stream.block.As<ComplexInt16>(), kDefaultGeometry.blockLength, false);
        benchmark::DoNotOptimize(stream.spectrum[0]);
    }
    ReleaseChannelizer(channelizer);
}
BENCHMARK(BM_PooledBlockTransform)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// One later, complete W10 block on a pool of state.range(0) threads, as the
// tool runs it: the block transform with the last block's deferred D = 64
// lanes beside its first pass, then the two D = 8 channels side by side;
// the samples go to a sink any thread may call, which drops them. Between
// two D = 8 phases the block transform moves about 200 MB, so little of a
// channel's spectrum or weights is still in the caches, as in a run.
void BM_PooledW10Block(benchmark::State& state) {
    files::TaskPool pool(static_cast<int>(state.range(0)));
    const TaskRunner runner = pool.Runner();
    Channelizer* channelizer = CreateChannelizer(10000000, "", "");
    BlockStream& stream = channelizer->stream;
    const bench::Workload& w10 = bench::Workloads().at("W10");
    for (size_t s = 0; s < w10.frequencies.size(); ++s) {
        if (!RegisterSignal(*channelizer, w10.frequencies[s], w10.decimations[s], AnySink(ChannelSink(Discard))))
            std::abort();
        stream.groups.at(w10.decimations[s])->channels.back()->sinkOnAnyThread = true;
    }
    const std::unique_ptr<BlockWorkers> workers = CreateBlockWorkers(runner, stream.groups);
    if (workers == nullptr) std::abort();
    stream.workers = workers.get();
    FillNoise(stream.block.As<ComplexInt16>(), kDefaultGeometry.blockLength);
    // Two untimed blocks first: fresh memory, and a block of deferred lanes waiting.
    for (int b = 0; b < 2; ++b) TransformBlock(stream, stream.block.As<ComplexInt16>(), kDefaultGeometry.blockLength, false);
    for (auto _ : state) {
        TransformBlock(stream, stream.block.As<ComplexInt16>(), kDefaultGeometry.blockLength, false);
        benchmark::DoNotOptimize(stream.spectrum[0]);
    }
    WritePendingOutputs(*workers);
    stream.workers = nullptr;
    ReleaseChannelizer(channelizer);
}
BENCHMARK(BM_PooledW10Block)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: one backend plan of the whole block size, which the
// factored plan replaces.
void BM_SinglePlanBlockTransform(benchmark::State& state) {
    ComplexFloat* data = AllocateComplexFloat(kDefaultGeometry.fftSize);
    ZeroComplexFloat(data, kDefaultGeometry.fftSize);
    FftBackendPlan* plan = CreateBackendPlan(kDefaultGeometry.order, FftDirection::Forward, SingleTransform(kDefaultGeometry.fftSize), data, data);
    for (auto _ : state) {
        ExecuteBackendPlan(*plan, data, data);
        benchmark::DoNotOptimize(data[0]);
    }
    ReleaseBackendPlan(plan);
    FreeBuffer(data);
}
BENCHMARK(BM_SinglePlanBlockTransform)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every iteration one later, complete block of the group's channels; the
// samples go nowhere: only the computation is timed.
void TimeGroupBlocks(benchmark::State& state, std::unique_ptr<ChannelGroup> group) {
    ComplexFloat* spectrum = AllocateComplexFloat(kDefaultGeometry.fftSize);
    for (int32_t k = 0; k < kDefaultGeometry.fftSize; ++k) spectrum[k] = {static_cast<float>(k % 977), static_cast<float>(k % 611)};
    group->firstBlock = false;
    // One untimed block first, so that no iteration pays for fresh memory.
    ProcessBlock(*group, spectrum, kDefaultGeometry.blockLength, false, 1);
    int64_t block = 2;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProcessBlock(*group, spectrum, kDefaultGeometry.blockLength, false, block++));
    }
    FreeBuffer(spectrum);
    group.reset();
}


// Extraction, inverse transform, oscillator and 16-bit conversion of one
// channel for one later, complete block; nothing is written.
void BM_ChannelBlock(benchmark::State& state) {
    const auto decimation = static_cast<int32_t>(state.range(0));
    const std::string dir;
    std::unique_ptr<ChannelGroup> group = CreateChannelGroup(dir, 10000000, decimation);
    AppendChannel(*group, decimation == 1 ? 0 : 1000000, Discard);
    TimeGroupBlocks(state, std::move(group));
}
BENCHMARK(BM_ChannelBlock)->Arg(1)->Arg(8)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 511 channels of D = 512 side by side (W511) for one later block on
// this thread, as a one-job run takes them: each band read from a 64 MB
// spectrum that does not stay in the caches, unlike BM_ChannelBlock's one
// band. A channel's share is the time / 511.
void BM_FilterBankBlock(benchmark::State& state) {
    const std::string dir;
    std::unique_ptr<ChannelGroup> group = CreateChannelGroup(dir, 10000000, 512);
    for (const int64_t frequency : bench::FilterBankWorkload().frequencies) AppendChannel(*group, frequency, Discard);
    TimeGroupBlocks(state, std::move(group));
}
BENCHMARK(BM_FilterBankBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// A folder of its own under the temporary directory, removed with its contents.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaleon-microbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~BenchFolder() { std::filesystem::remove_all(path_); }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A capture of `samples` noise samples in `path`.
void WriteNoiseCapture(const std::string& path, int64_t samples) {
    std::vector<ComplexInt16> data(static_cast<size_t>(samples));
    FillNoise(data.data(), samples);
    const std::unique_ptr<OutputFile> file = OpenOutputFile(path);
    if (file == nullptr || !AppendToOutputFile(*file, data.data(), samples * int64_t{sizeof(ComplexInt16)})) std::abort();
}

// Reading one block of the capture, from the page cache, in one request into
// a buffer allocated as the engine's block buffer is, as the engine reads it.
void BM_ReadBlock(benchmark::State& state) {
    BenchFolder folder;
    const std::string capture = folder.File("capture.iq");
    WriteNoiseCapture(capture, kDefaultGeometry.blockLength);
    ComplexInt16* block = AllocateComplexInt16(kDefaultGeometry.blockLength);
    const CaptureReaderPtr reader = OpenCapture(capture);
    for (auto _ : state) {
        if (!SeekCapture(*reader, 0)) std::abort();
        benchmark::DoNotOptimize(ReadCaptureSamples(*reader, block, kDefaultGeometry.blockLength));
    }
    FreeBuffer(block);
}
BENCHMARK(BM_ReadBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writing the output of one later block of W10 (two factor-8 and eight
// factor-64 channels: 11.9 MB) to ten growing files. The files are cut back
// every 21 blocks, a 160-million-sample capture's worth, outside the timing.
void BM_WriteW10BlockOutput(benchmark::State& state) {
    const bench::Workload& w10 = bench::Workloads().at("W10");
    BenchFolder folder;
    std::vector<std::unique_ptr<OutputFile>> files;
    std::vector<int64_t> bytes;
    for (size_t c = 0; c < w10.frequencies.size(); ++c) {
        files.push_back(OpenOutputFile(folder.File(std::to_string(c) + ".dat")));
        if (files.back() == nullptr) std::abort();
        bytes.push_back(int64_t{kDefaultGeometry.blockAdvance / w10.decimations[c]} * int64_t{sizeof(ComplexInt16)});
    }
    std::vector<ComplexInt16> samples(kDefaultGeometry.blockAdvance / 8);
    FillNoise(samples.data(), static_cast<int64_t>(samples.size()));
    int blocks = 0;
    for (auto _ : state) {
        for (size_t c = 0; c < files.size(); ++c) {
            if (!AppendToOutputFile(*files[c], samples.data(), bytes[c])) std::abort();
        }
        if (++blocks % 21 == 0) {
            state.PauseTiming();
            for (const auto& file : files) {
                if (!ResizeOutputFile(*file, 0)) std::abort();
                file->position = 0;
            }
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_WriteW10BlockOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a run of W10 costs once, before and after its blocks: the handle with
// its block plan, the two groups (filter design, band plans, buffers) and the
// ten output files, then their release. No block is processed.
void BM_SetUpW10(benchmark::State& state) {
    const bench::Workload& w10 = bench::Workloads().at("W10");
    BenchFolder folder;
    const std::string capture = folder.File("capture.iq");
    WriteNoiseCapture(capture, 1000);
    const std::string out = folder.File("out");
    std::filesystem::create_directory(out);
    for (auto _ : state) {
        TessaleonChannelizer* handle = InitKZW(10000000, capture.c_str(), out.c_str());
        if (AddSignals(handle, w10.frequencies.data(), w10.decimations.data(),
                       static_cast<int32_t>(w10.frequencies.size())) == 0) {
            std::abort();
        }
        FreeKZW(handle);
    }
}
BENCHMARK(BM_SetUpW10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bare forward block transforms on several threads at once, each on its own
// buffer: how far the memory bandwidth lets concurrent jobs scale.
void BM_ConcurrentBlockTransforms(benchmark::State& state) {
    ComplexFloat* data = AllocateComplexFloat(kDefaultGeometry.fftSize);
    for (int32_t k = 0; k < kDefaultGeometry.fftSize; ++k) data[k] = {static_cast<float>(k % 977), static_cast<float>(k % 611)};
    FftPlanPtr plan = BuildFftPlan(kDefaultGeometry.order, FftDirection::Forward, data);
    for (auto _ : state) {
        ExecuteFft(*plan, data);
        benchmark::DoNotOptimize(data[0]);
    }
    plan.reset();
    FreeBuffer(data);
}
BENCHMARK(BM_ConcurrentBlockTransforms)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2)->Threads(4)->Threads(8);

}  // namespace
}  // namespace tessaleon
