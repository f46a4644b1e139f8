#include "engine/engine.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "channel/output_file.h"
#include "dsp/fft_backend.h"
#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"
#include "engine/capture_run.h"
#include "engine/channelizer.h"
#include "engine/signal_registration.h"
#include "platform/file_descriptor.h"
#include "stream/block_assembly.h"
#include "stream/block_workers.h"
#include "stream/capture_reader.h"
#include "stream/end_of_stream.h"

namespace tessaleon::engine {

bool IsSupportedDecimation(int64_t decimation) { return tessaleon::IsSupportedDecimation(decimation); }

bool SignalFits(int64_t sampleRate, int64_t frequency, int32_t decimation) {
    return SignalFitsCapture(sampleRate, frequency, decimation);
}

int64_t HighestOffset(int64_t sampleRate, int32_t decimation) { return HighestFittingOffset(sampleRate, decimation); }

std::string OutputFileName(const std::string& outputDir, int64_t frequency, int32_t decimation) {
    return tessaleon::OutputFileName(outputDir, frequency, decimation);
}

int64_t EngineMemory(const std::vector<int32_t>& decimations, int32_t workers) {
    // The block buffer, its spectrum and the block transform's work matrix
    // (which the band transforms share), with 16 MB for plans and the rest;
    // then per factor its response, band and output buffers and the band
    // transform's tables, 24 bytes a bin.
    int64_t bytes = int64_t{kBlockLength} * int64_t{sizeof(ComplexInt16)} +
                    int64_t{kFftSize} * int64_t{sizeof(ComplexFloat)} + FftPlanWorkBytes(kFftOrder) + (int64_t{16} << 20);
    for (int32_t d : std::set<int32_t>(decimations.begin(), decimations.end())) bytes += int64_t{kFftSize} / d * 24;
    return bytes + BlockWorkersMemory(decimations, workers);
}

void SpectrumSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points, float* powers) {
    // The spans never straddle the wrap of the DFT order.
    const int32_t width = size / points;
    for (int32_t p = 0; p < points; ++p) {
        const ComplexFloat* bins = &CentredBin(spectrum, size, p * width);
        powers[p] = SumOfSquares(&bins[0].re, 2 * int64_t{width});
    }
}

int64_t CountCaptureSamples(const CaptureSource& source, std::string& error) {
    bool regular = false;
    int64_t bytes = 0;
    if (!StatPath(source.path, regular, bytes)) {
        error = std::strerror(errno);
        return -1;
    }
    if (!regular) {
        error = "not a regular file";
        return -1;
    }
    const int fd = OpenDescriptorForReading(source.path);
    if (fd < 0) {
        error = std::string("cannot be read (") + std::strerror(errno) + ")";
        return -1;
    }
    CloseDescriptor(fd);
    return bytes / kSampleBytes;
}

Engine* Create(int64_t sampleRate, const CaptureSource& source, const std::string& outputDir) {
    Engine* engine = CreateChannelizer(sampleRate, source.path.c_str(), outputDir.c_str());
    engine->supplier = source.read;
    return engine;
}

bool AddChannel(Engine& engine, int64_t frequency, int32_t decimation, ChannelSink sink) {
    return RegisterSignal(engine, frequency, decimation, std::move(sink));
}

bool AddFloatChannel(Engine& engine, int64_t frequency, int32_t decimation, ChannelFloatSink sink) {
    return RegisterSignal(engine, frequency, decimation, {}, std::move(sink));
}

bool Feed(Engine& engine, const ComplexInt16* samples, int64_t count) {
    BlockStream& stream = engine.stream;
    if (!engine.usable || !BlockStreamIsOpen(stream) || stream.groups.empty()) return false;
    // FeedChunk counts in 32 bits; a block's worth at a time keeps it there.
    for (int64_t done = 0; done < count;) {
        const auto chunk = static_cast<int32_t>(count - done < kBlockLength ? count - done : kBlockLength);
        FeedChunk(stream, samples + done, chunk);
        done += chunk;
    }
    return true;
}

bool Finish(Engine& engine) {
    BlockStream& stream = engine.stream;
    if (!engine.usable || !BlockStreamIsOpen(stream) || stream.groups.empty()) return false;
    FinishStream(stream);
    return true;
}

bool Run(Engine& engine, BlockRange range, const RunObservers& observers, const TaskRunner& runner) {
    engine.stream.blockSpectrumObserver = observers.blockSpectrum;
    // Float sinks are served on the engine's thread alone.
    bool floatSinks = false;
    for (const auto& [decimation, group] : engine.stream.groups) {
        for (const OutputChannel* channel : group->channels) floatSinks = floatSinks || channel->floatSink;
    }
    BlockWorkers* workers =
        engine.usable && !floatSinks ? CreateBlockWorkers(runner, engine.stream.groups) : nullptr;
    engine.stream.workers = workers;
    const bool ran = RunCaptureRange(engine, range, observers.progress);
    engine.stream.workers = nullptr;
    ReleaseBlockWorkers(workers);
    engine.stream.blockSpectrumObserver = {};
    return ran;
}

void Release(Engine*& engine) { ReleaseChannelizer(engine); }

EngineState Inspect(const Engine& engine) {
    EngineState state;
    state.sampleRate = engine.sampleRate;
    state.inputPath = engine.inputPath;
    state.outputDir = engine.outputDir;
    state.usable = engine.usable;
    const BlockStream& stream = engine.stream;
    state.holdsBuffers = stream.blockBuffer != nullptr && stream.spectrum != nullptr && stream.blockPlan != nullptr;
    state.blockFill = stream.blockFill;
    state.blocksTransformed = stream.blocksTransformed;
    for (const auto& [decimation, group] : stream.groups) {
        state.factors.push_back(decimation);
        for (const OutputChannel* channel : group->channels)
            state.channels.push_back({channel->frequency, decimation, channel->fileName, channel->file != nullptr});
    }
    return state;
}

RunOutcome RunOnce(const RunRequest& request) {
    Engine* engine = Create(request.sampleRate, request.source, request.outputDir);
    for (const ChannelRequest& channel : request.channels) {
        const bool added = channel.floatSink && !channel.sink
                               ? AddFloatChannel(*engine, channel.frequency, channel.decimation, channel.floatSink)
                               : AddChannel(*engine, channel.frequency, channel.decimation, channel.sink);
        if (!added) {
            Release(engine);
            return RunOutcome::ChannelRefused;
        }
    }
    const bool ran = Run(*engine, request.blocks, request.observers, request.runner);
    Release(engine);
    return ran ? RunOutcome::Done : RunOutcome::CaptureUnreadable;
}

bool TransformBlocks(const CaptureSource& source, const std::vector<int64_t>& blocks,
                     const std::function<void(const ComplexFloat* spectrum, int32_t count)>& blockSpectrum) {
    CaptureReader* reader = OpenCapture(source.path);
    if (reader == nullptr) return false;
    ComplexInt16* samples = AllocateComplexInt16(kBlockLength);
    ComplexFloat* bins = AllocateComplexFloat(kFftSize);
    FftPlan* transform = samples != nullptr && bins != nullptr ? BuildFftPlan(kFftOrder, FftDirection::Forward, bins)
                                                               : nullptr;
    bool ok = transform != nullptr;
    for (size_t i = 0; ok && i < blocks.size(); ++i) {
        ok = SeekCapture(*reader, FirstSampleOfBlock(blocks[i]));
        const int32_t count = ok ? ReadCaptureSamples(*reader, samples, kBlockLength) : 0;
        if (count == 0) continue;
        ExecuteFftOfSamples(*transform, samples, count, bins);
        if (blockSpectrum) blockSpectrum(bins, count);
    }
    CloseCapture(reader);
    ReleaseFftPlan(transform);
    FreeBuffer(bins);
    FreeBuffer(samples);
    return ok;
}

bool FileIsHeld(const std::string& path) { return OutputFileIsHeld(path); }

const char* TransformBackendName() { return FftBackendName(); }
bool ImportTransformWisdom(const std::string& path) { return ImportFftWisdom(path); }
bool ExportTransformWisdom(const std::string& path) { return ExportFftWisdom(path); }
bool LearnTransformWisdom(int32_t order, bool forward) {
    return LearnFftWisdom(order, forward ? FftDirection::Forward : FftDirection::Inverse);
}

}  // namespace tessaleon::engine
