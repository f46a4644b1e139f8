#include "engine/engine.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <set>
#include <utility>

#include "channel/output_file.h"
#include "dsp/fft_backend.h"
#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"
#include "dsp/vector_clones.h"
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

bool SignalFits(SampleRate sampleRate, int64_t frequency, int32_t decimation) {
    return SignalFitsCapture(sampleRate, frequency, decimation);
}

int64_t HighestOffset(SampleRate sampleRate, int32_t decimation) { return HighestFittingOffset(sampleRate, decimation); }

std::string OutputFileName(const std::string& outputDir, int64_t frequency, int32_t decimation) {
    return tessaleon::OutputFileName(outputDir, frequency, decimation);
}

int64_t EngineMemory(const std::vector<int32_t>& decimations, int32_t workers, SampleType type) {
    // The block buffer, its spectrum and the block transform's work matrix
    // (which the band transforms share), with 16 MB for plans and the rest;
    // then per factor its response, band and output buffers and the band
    // transform's tables, 24 bytes a bin.
    const int64_t held = SampleTypeIsInteger16(type) ? int64_t{sizeof(ComplexInt16)} : int64_t{sizeof(ComplexFloat)};
    int64_t bytes = int64_t{kBlockLength} * held +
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

namespace {

// The cosine-sum coefficients a_m of a window, and a_0 followed by the taps
// (-1)^m a_m / 2 that multiply the bins m away on either side.
std::array<double, 4> WindowTerms(SpectrumWindow window) {
    switch (window) {
        case SpectrumWindow::Hann: return {0.5, 0.5, 0.0, 0.0};
        case SpectrumWindow::BlackmanHarris: return {0.35875, 0.48829, 0.14128, 0.01168};
        case SpectrumWindow::Rectangular: break;
    }
    return {1.0, 0.0, 0.0, 0.0};
}

std::array<float, 4> BinTaps(SpectrumWindow window) {
    const std::array<double, 4> a = WindowTerms(window);
    return {static_cast<float>(a[0]), static_cast<float>(-a[1] / 2), static_cast<float>(a[2] / 2),
            static_cast<float>(-a[3] / 2)};
}

// The windowed power of `count` / 2 bins given as re, im pairs, each of
// which has its three neighbours either side at hand.
TESSALEON_VECTOR_CLONES float WindowedPowerInside(const float* values, int64_t count, const float* taps) {
    const float t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3];
    float partial[16] = {};
    for (int64_t j = 0; j < count; j += 16) {
        for (int lane = 0; lane < 16; ++lane) {
            const float* v = &values[j + lane];
            const float y = t0 * v[0] + t1 * (v[-2] + v[2]) + t2 * (v[-4] + v[4]) + t3 * (v[-6] + v[6]);
            partial[lane] += y * y;
        }
    }
    float sum = 0.0f;
    for (float value : partial) sum += value;
    return sum;
}

// Samples to floats under the window (float samples in place, times `scale`).
TESSALEON_VECTOR_CLONES void WindowSamples(const ComplexInt16* samples, const float* window, int32_t count,
                                           ComplexFloat* destination) {
    const int16_t* in = &samples[0].i;
    float* out = &destination[0].re;
    for (int32_t n = 0; n < count; ++n) {
        out[2 * n] = static_cast<float>(in[2 * n]) * window[n];
        out[2 * n + 1] = static_cast<float>(in[2 * n + 1]) * window[n];
    }
}
TESSALEON_VECTOR_CLONES void WindowSamples(ComplexFloat* samples, float scale, const float* window, int32_t count) {
    float* values = &samples[0].re;
    for (int32_t n = 0; n < count; ++n) {
        values[2 * n] = BoundedSample(values[2 * n]) * scale * window[n];
        values[2 * n + 1] = BoundedSample(values[2 * n + 1]) * scale * window[n];
    }
}

void FillWindow(SpectrumWindow window, int32_t period, float* values) {
    const std::array<double, 4> a = WindowTerms(window);
    const double step = 2 * std::numbers::pi / period;
    for (int32_t n = 0; n < period; ++n) {
        values[n] = static_cast<float>(a[0] - a[1] * std::cos(step * n) + a[2] * std::cos(2 * step * n) -
                                       a[3] * std::cos(3 * step * n));
    }
}

}  // namespace

double WindowEnergy(SpectrumWindow window, int64_t period, int64_t count) {
    // w^2 is a cosine sum of twice the order; each term's sum over [0, count)
    // is a Dirichlet kernel.
    const std::array<double, 4> a = WindowTerms(window);
    const auto cosineSum = [&](int q) {
        if (q % period == 0) return static_cast<double>(count);
        const double half = std::numbers::pi * q / static_cast<double>(period);
        return std::sin(half * static_cast<double>(count)) / std::sin(half) *
               std::cos(half * static_cast<double>(count - 1));
    };
    double energy = 0;
    for (int m = 0; m < 4; ++m) {
        for (int l = 0; l < 4; ++l) {
            const double b = ((m + l) % 2 == 0 ? 1.0 : -1.0) * a[m] * a[l];
            energy += b / 2 * (cosineSum(m - l) + cosineSum(m + l));
        }
    }
    return energy;
}

void WindowedSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points, SpectrumWindow window,
                        float* powers) {
    const std::array<float, 4> taps = BinTaps(window);
    const int32_t width = size / points;
    // The four bins at either end of a span reach past it, where the next
    // bin may lie across the wrap of the DFT order.
    const auto edgeBin = [&](int32_t centred) {
        float re = 0, im = 0;
        for (int m = -3; m <= 3; ++m) {
            const ComplexFloat& bin = CentredBin(spectrum, size, centred + m);
            re += taps[static_cast<size_t>(std::abs(m))] * bin.re;
            im += taps[static_cast<size_t>(std::abs(m))] * bin.im;
        }
        return re * re + im * im;
    };
    for (int32_t p = 0; p < points; ++p) {
        const int32_t first = p * width;
        const ComplexFloat* bins = &CentredBin(spectrum, size, first);
        float power = WindowedPowerInside(&bins[4].re, 2 * int64_t{width - 8}, taps.data());
        for (int32_t j = 0; j < 4; ++j) power += edgeBin(first + j) + edgeBin(first + width - 1 - j);
        powers[p] = power;
    }
}

bool SegmentSpanPowers(const CaptureSource& source, int32_t order, SpectrumWindow window,
                       const std::vector<int64_t>& positions, int32_t points,
                       const std::function<void(size_t index, const float* powers, int32_t count)>& segment) {
    const int32_t size = int32_t{1} << order;
    CaptureReader* reader = OpenCapture(source.path, {source.type, source.dataOffset, source.dataBytes});
    if (reader == nullptr) return false;
    // Float captures are read straight into the transform's buffer.
    const bool floats = CaptureHoldsFloats(*reader);
    ComplexInt16* samples = floats ? nullptr : AllocateComplexInt16(size);
    ComplexFloat* bins = AllocateComplexFloat(size);
    std::vector<float> weights(static_cast<size_t>(size)), powers(static_cast<size_t>(points));
    FillWindow(window, size, weights.data());
    FftPlan* transform = (floats || samples != nullptr) && bins != nullptr
                             ? BuildFftPlan(order, FftDirection::Forward, bins)
                             : nullptr;
    bool ok = transform != nullptr;
    for (size_t i = 0; ok && i < positions.size(); ++i) {
        ok = SeekCapture(*reader, positions[i]);
        const int32_t count = !ok ? 0 : floats ? ReadCaptureSamples(*reader, bins, size)
                                               : ReadCaptureSamples(*reader, samples, size);
        ok = ok && !reader->failed;
        if (count == 0) continue;
        // A short segment at the end has its window spread over what it holds.
        if (count < size) FillWindow(window, count, weights.data());
        if (floats) {
            WindowSamples(bins, kFullScale, weights.data(), count);
        } else {
            WindowSamples(samples, weights.data(), count, bins);
        }
        ZeroComplexFloat(bins + count, size - count);
        ExecuteFft(*transform, bins);
        SpectrumSpanPowers(bins, size, points, powers.data());
        if (segment) segment(i, powers.data(), count);
        if (count < size) FillWindow(window, size, weights.data());
    }
    CloseCapture(reader);
    ReleaseFftPlan(transform);
    FreeBuffer(bins);
    FreeBuffer(samples);
    return ok;
}

bool CaptureIsStream(const CaptureSource& source) { return source.path == "-" || PathIsStream(source.path); }

struct StreamBytes {
    CaptureReader* reader = nullptr;
};

StreamBytes* OpenStreamBytes(const CaptureSource& source) {
    // The bytes as they come: the header is the later Run's to skip.
    CaptureReader* reader = OpenCapture(source.path, {source.type, 0, -1}, source.stopRequested);
    return reader != nullptr ? new StreamBytes{reader} : nullptr;
}

int64_t ReadStreamBytes(StreamBytes& stream, void* into, int64_t capacity) {
    CaptureReader& reader = *stream.reader;
    if (reader.ended) return reader.failed ? -1 : 0;
    const int64_t got = ReadCaptureBytes(reader, into, capacity);
    return got == 0 && reader.failed ? -1 : got;
}

void CloseStreamBytes(StreamBytes*& stream) {
    if (stream == nullptr) return;
    CloseCapture(stream->reader);
    delete stream;
    stream = nullptr;
}

int64_t CountCaptureSamples(const CaptureSource& source, std::string& error) {
    bool regular = false;
    int64_t bytes = 0;
    if (source.path == "-" || !StatPath(source.path, regular, bytes)) {
        error = source.path == "-" ? "standard input is a stream" : std::strerror(errno);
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
    if (source.dataOffset < 0 || source.dataOffset > bytes) {
        error = "shorter than its header (" + std::to_string(bytes) + " bytes, samples from byte " +
                std::to_string(source.dataOffset) + ")";
        return -1;
    }
    int64_t data = bytes - source.dataOffset;
    if (source.dataBytes >= 0 && source.dataBytes < data) data = source.dataBytes;
    return data / SampleTypeBytes(source.type);
}

Engine* Create(SampleRate sampleRate, const CaptureSource& source, const std::string& outputDir) {
    // Samples from a caller's supplier are 16-bit whatever the type says.
    const CaptureLayout layout = source.read ? CaptureLayout{}
                                             : CaptureLayout{source.type, source.dataOffset, source.dataBytes};
    Engine* engine = CreateChannelizer(sampleRate, source.path.c_str(), outputDir.c_str(), layout);
    engine->supplier = source.read;
    if (!source.read) engine->byteSupplier = source.readBytes;
    engine->stopRequested = source.stopRequested;
    engine->mapOnThreads = source.mapOnThreads;
    return engine;
}

bool AddChannel(Engine& engine, int64_t frequency, int32_t decimation, ChannelSink sink) {
    return RegisterSignal(engine, frequency, decimation, AnySink(std::move(sink)));
}

bool AddFloatChannel(Engine& engine, int64_t frequency, int32_t decimation, ChannelFloatSink sink) {
    return RegisterSignal(engine, frequency, decimation, AnySink(std::move(sink)));
}

bool Feed(Engine& engine, const ComplexInt16* samples, int64_t count) {
    BlockStream& stream = engine.stream;
    if (!engine.usable || !StreamHolds<ComplexInt16>(stream) || stream.groups.empty()) return false;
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
    BlockWorkers* workers = engine.usable ? CreateBlockWorkers(runner, engine.stream.groups) : nullptr;
    engine.stream.workers = workers;
    for (auto& [decimation, group] : engine.stream.groups)
        CompleteFilterDesign(*group, workers != nullptr ? &workers->threads : nullptr);
    engine.stream.clampedValues = 0;
    const bool ran = RunCaptureRange(engine, range, observers.progress);
    if (engine.stream.clampedValues != 0 && observers.valuesClamped) observers.valuesClamped(engine.stream.clampedValues);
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
    state.holdsBuffers = BlockStreamIsOpen(stream) && stream.spectrum != nullptr && stream.blockPlan != nullptr;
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
    // A million-point filter design (D = 8) would keep every other thread
    // waiting before the first block: the run does it on all of them.
    engine->designFiltersLater = true;
    for (const ChannelRequest& channel : request.channels) {
        const bool added = channel.floatSink && !channel.sink
                               ? AddFloatChannel(*engine, channel.frequency, channel.decimation, channel.floatSink)
                               : AddChannel(*engine, channel.frequency, channel.decimation, channel.sink);
        if (!added) {
            Release(engine);
            return RunOutcome::ChannelRefused;
        }
        engine->stream.groups.at(channel.decimation)->channels.back()->sinkOnAnyThread = channel.sinkOnAnyThread;
    }
    const bool ran = Run(*engine, request.blocks, request.observers, request.runner);
    Release(engine);
    return ran ? RunOutcome::Done : RunOutcome::CaptureUnreadable;
}

bool FileIsHeld(const std::string& path) { return OutputFileIsHeld(path); }

const char* TransformBackendName() { return FftBackendName(); }
bool ImportTransformWisdom(const std::string& path) { return ImportFftWisdom(path); }
bool ExportTransformWisdom(const std::string& path) { return ExportFftWisdom(path); }
bool LearnTransformWisdom(int32_t order, bool forward) {
    return LearnFftWisdom(order, forward ? FftDirection::Forward : FftDirection::Inverse);
}

}  // namespace tessaleon::engine
