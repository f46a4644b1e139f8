// Micro-benchmarks of the two halves of the per-block work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "channel/channel_group.h"
#include "dsp/fft_backend.h"
#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"
#include "interface/channelizer.h"
#include "stream/band_extraction.h"
#include "stream/block_transform.h"

namespace tessaleon {
namespace {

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
    FillNoise(channelizer->blockBuffer, channelizer->blockLength);
    for (auto _ : state) {
        TransformBlock(*channelizer, channelizer->blockBuffer, channelizer->blockLength, false);
        benchmark::DoNotOptimize(channelizer->spectrum[0]);
    }
    ReleaseChannelizer(channelizer);
}
BENCHMARK(BM_BlockTransform)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: one backend plan of the whole block size, which the
// factored plan replaces.
void BM_SinglePlanBlockTransform(benchmark::State& state) {
    ComplexFloat* data = AllocateComplexFloat(kFftSize);
    ZeroComplexFloat(data, kFftSize);
    FftBackendPlan* plan = CreateBackendPlan(kFftOrder, FftDirection::Forward, SingleTransform(kFftSize), data, data);
    for (auto _ : state) {
        ExecuteBackendPlan(*plan, data, data);
        benchmark::DoNotOptimize(data[0]);
    }
    DestroyBackendPlan(plan);
    FreeBuffer(data);
}
BENCHMARK(BM_SinglePlanBlockTransform)->Unit(benchmark::kMillisecond)->UseRealTime();

// Extraction, inverse transform, oscillator and 16-bit conversion of one
// channel for one later, complete block; nothing is written.
void BM_ChannelBlock(benchmark::State& state) {
    const auto decimation = static_cast<int32_t>(state.range(0));
    const std::string dir = std::filesystem::temp_directory_path().string();
    ChannelGroup* group = CreateChannelGroup(dir, 10000000, kFftOrder, decimation);
    AppendChannel(*group, decimation == 1 ? 0 : 1000000);
    OutputChannel* channel = group->channels[0];
    CloseOutputFile(channel->file);
    std::filesystem::remove(channel->fileName);
    ComplexFloat* spectrum = AllocateComplexFloat(kFftSize);
    for (int32_t k = 0; k < kFftSize; ++k) spectrum[k] = {static_cast<float>(k % 977), static_cast<float>(k % 611)};
    group->firstBlock = false;
    int64_t block = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProcessBlock(*group, spectrum, kBlockLength, false, block++));
    }
    FreeBuffer(spectrum);
    DestroyChannelGroup(group);
}
BENCHMARK(BM_ChannelBlock)->Arg(1)->Arg(8)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bare forward block transforms on several threads at once, each on its own
// buffer: how far the memory bandwidth lets concurrent jobs scale.
void BM_ConcurrentBlockTransforms(benchmark::State& state) {
    ComplexFloat* data = AllocateComplexFloat(kFftSize);
    for (int32_t k = 0; k < kFftSize; ++k) data[k] = {static_cast<float>(k % 977), static_cast<float>(k % 611)};
    FftPlan* plan = BuildFftPlan(kFftOrder, FftDirection::Forward, data);
    for (auto _ : state) {
        ExecuteFft(*plan, data);
        benchmark::DoNotOptimize(data[0]);
    }
    ReleaseFftPlan(plan);
    FreeBuffer(data);
}
BENCHMARK(BM_ConcurrentBlockTransforms)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2)->Threads(4)->Threads(8);

}  // namespace
}  // namespace tessaleon
