/*
 * Turns the engine interface into calls on the block stream, its channel groups and its workers,
 * adding argument checks, memory estimates and lifetime handling. Samples reach the stream in two
 * ways: Run pulls a range of blocks from the capture, while Feed and its variants push the
 * caller's samples until Finish ends the stream. Channels have to be registered before either,
 * because workers are built from the groups that registration fills. The stream merely borrows its
 * workers through a raw pointer, which is cleared here before their owner frees them. Rate
 * channels are mapped to the factor that feeds them, and the block and output arithmetic for them
 * needs no engine.
 */
#include "engine/engine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "channel/output_channel.h"
#include "channel/output_file.h"
#include "dsp/fft_backend.h"
#include "dsp/fft_plan.h"
#include "dsp/spectrum_window.h"
#include "dsp/vector_buffer.h"
#include "engine/capture_run.h"
#include "engine/channelizer.h"
#include "engine/signal_registration.h"
#include "platform/file_descriptor.h"
#include "stream/block_assembly.h"
#include "stream/block_workers.h"
#include "stream/rate_stage.h"
#include "stream/capture_reader.h"
#include "stream/end_of_stream.h"
#include "stream/sample_conversion.h"

namespace tessaleon::engine {

// The order is tested first, so the geometry is not asked for with an order that has none.
bool IsSupportedDecimation(int64_t decimation, int32_t blockOrder) {
    return IsSupportedBlockOrder(blockOrder) && tessaleon::IsSupportedDecimation(decimation, BlockGeometryOf(blockOrder));
}

bool SignalFits(SampleRate sampleRate, Hertz frequency, int32_t decimation) {
    return SignalFitsCapture(sampleRate, frequency, decimation);
}

int64_t HighestOffset(SampleRate sampleRate, int32_t decimation) { return HighestFittingOffset(sampleRate, decimation); }

// The tessaleon:: qualifier matters here and in the other forwarders of the same name:
// unqualified, the name would find this function itself.
std::string OutputFileName(const std::string& outputDir, Hertz frequency, int32_t decimation) {
    return tessaleon::OutputFileName(outputDir, frequency, decimation);
}

int64_t EngineMemory(const std::vector<int32_t>& decimations, int32_t workers, SampleType type, int32_t blockOrder) {
    const BlockGeometry geometry = BlockGeometryOf(blockOrder);
    // What the create functions allocate: the stream (block, spectrum, block
    // transform), each factor's group on the block transform's work matrix,
    // the threads' share, and each channel's file, which holds what it
    // has been given past its last whole piece.
    int64_t bytes = BlockStreamBytes(!SampleTypeIsInteger16(type), geometry) +
                    static_cast<int64_t>(decimations.size()) * kAlignedPiece;
    // Channels of one factor share a group, so the set counts each factor once: for {8, 8, 64}
    // this adds two groups, while the file pieces above are counted three times.
    for (int32_t d : std::set<int32_t>(decimations.begin(), decimations.end())) bytes += ChannelGroupBytes(d, true, true, geometry);
    // The workers' share takes the list with its duplicates, because their memory also depends on
    // how many channels there are.
    return bytes + BlockWorkersBytes(decimations, workers, geometry);
}

// Each rate is reduced to the factor that feeds it and joins the plain factors, so the other
// overload prices those channels; what the resamplers add is summed separately.
int64_t EngineMemory(const std::vector<int32_t>& decimations, SampleRate sampleRate,
                     const std::vector<SampleRate>& rates, int32_t workers, SampleType type, int32_t blockOrder) {
    const BlockGeometry geometry = BlockGeometryOf(blockOrder);
    std::vector<int32_t> all = decimations;
    int64_t resamplers = 0;
    std::set<std::tuple<int32_t, int64_t, int64_t>> designs;
    for (const SampleRate rate : rates) {
        const int32_t d = tessaleon::FeedingDecimation(sampleRate, rate, geometry);
        // A rate that no factor can feed adds nothing to the estimate and raises no error;
        // AddRateChannel is where it gets refused.
        if (d == 0) continue;
        all.push_back(d);
        // A rate that is exactly fs / D takes the factor's own samples and needs no resampler:
        // 125000 from a capture at 1000000 with D = 8 stops here, already counted as a factor.
        if (RateIsFactor(sampleRate, rate, d)) continue;
        // Buffers belong to a channel, so they are added even when the same rate occurs again;
        // fftSize / d is the number of points in the feeding band.
        resamplers += RateStageBufferBytes(sampleRate, rate, d, geometry.fftSize / d);
        // insert reports true the first time a key is seen, so two channels at one rate add two
        // sets of buffers but one table. The capture's rate is the same throughout and need not be
        // in the key.
        if (designs.insert({d, rate.numerator, rate.denominator}).second) resamplers += RateTableBytes(sampleRate, rate, d);
    }
    return EngineMemory(all, workers, type, blockOrder) + resamplers;
}

void SpectrumSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points, float* powers) {
    CentredSpanPowers(spectrum, size, points, powers);
}

namespace {

// Gives the terms a_0 to a_3 as magnitudes; the alternating signs belong to the window formula.
// For Hann that makes w = 0.5 - 0.5 = 0 at n = 0 and 0.5 + 0.5 = 1 in the middle of the period.
CosineSumTerms WindowTerms(SpectrumWindow window) {
    switch (window) {
        case SpectrumWindow::Hann: return {0.5, 0.5, 0.0, 0.0};
        case SpectrumWindow::BlackmanHarris: return {0.35875, 0.48829, 0.14128, 0.01168};
        case SpectrumWindow::Rectangular: break;
    }
    // The constant window w(n) = 1, reached by Rectangular and by a value outside the enumeration.
    return {1.0, 0.0, 0.0, 0.0};
}

}  // namespace

double WindowEnergy(SpectrumWindow window, int64_t period, int64_t count) {
    return CosineSumEnergy(WindowTerms(window), period, count);
}

void WindowedSpanPowers(const ComplexFloat* spectrum, int32_t size, int32_t points, SpectrumWindow window,
                        float* powers) {
    WindowedCentredSpanPowers(spectrum, size, points, WindowTerms(window), powers);
}

// One plan, one set of buffers and one window table serve all the positions. Each pass seeks,
// reads, windows, pads with zeros, transforms in place and sums into spans, and the first failure
// ends the loop.
Error SegmentSpanPowers(const CaptureSource& source, int32_t order, SpectrumWindow window,
                        const std::vector<int64_t>& positions, int32_t points,
                        const std::function<void(size_t index, const float* powers, int32_t count)>& segment) {
    // With order 13 this is 8192 bins, so 1024 points give spans of 8 bins, the narrowest that the
    // span sums take.
    const int32_t size = int32_t{1} << order;
    const CaptureReaderPtr owner = OpenCapture(source.path, {source.type, source.dataOffset, source.dataBytes});
    CaptureReader* reader = owner.get();
    if (reader == nullptr) return {ErrorCode::FileUnusable, source.path, "cannot be read"};
    // Float captures are read straight into the transform's buffer.
    const bool floats = CaptureHoldsFloats(*reader);
    // Left null for a float capture, so a null here means a failed allocation only when the
    // capture is not float; the condition on the plan below makes that distinction.
    const OwnedBuffer<ComplexInt16> ownedSamples(floats ? nullptr : AllocateComplexInt16(size));
    const OwnedBuffer<ComplexFloat> ownedBins(AllocateComplexFloat(size));
    ComplexInt16* samples = ownedSamples.get();
    ComplexFloat* bins = ownedBins.get();
    std::vector<float> weights(static_cast<size_t>(size)), powers(static_cast<size_t>(points));
    const CosineSumTerms terms = WindowTerms(window);
    FillCosineSumWindow(terms, size, weights.data());
    // The plan is attempted only once the buffers exist, so a null transform stands for any of
    // these allocations failing.
    const FftPlanPtr transform = (floats || samples != nullptr) && bins != nullptr
                             ? BuildFftPlan(order, FftDirection::Forward, bins)
                             : nullptr;
    // Kept apart from ok, which read errors also clear, so that the two kinds of failure can be
    // told apart after the loop.
    const bool held = transform != nullptr;
    bool ok = held;
    for (size_t i = 0; ok && i < positions.size(); ++i) {
        ok = SeekCapture(*reader, positions[i]);
        const int32_t count = !ok ? 0 : floats ? ReadCaptureSamples(*reader, bins, size)
                                               : ReadCaptureSamples(*reader, samples, size);
        ok = ok && !reader->failed;
        // A count of 0 comes from a position past the data, which is skipped, or from a failed
        // seek, in which case ok is false and the loop condition ends the pass.
        if (count == 0) continue;
        // A short segment at the end has its window spread over what it holds.
        if (count < size) FillCosineSumWindow(terms, count, weights.data());
        if (floats) {
            // Works in place and scales by kFullScale, so that float samples enter the transform
            // on the scale of the 16-bit ones.
            WindowSamples(bins, kFullScale, weights.data(), count);
        } else {
            WindowSamples(samples, weights.data(), count, bins);
        }
        // The buffer still holds the previous segment's spectrum beyond the samples just read.
        // Clearing it pads a short segment to the full transform size; for a full one the length
        // is 0.
        ZeroComplexFloat(bins + count, size - count);
        ExecuteFft(*transform, bins);
        CentredSpanPowers(bins, size, points, powers.data());
        // The powers live in a buffer that the next segment overwrites, so a callback that wants
        // to keep them must copy them.
        if (segment) segment(i, powers.data(), count);
        // Restores the full-length window, which the next pass relies on: the table is otherwise
        // refilled only for a short segment.
        if (count < size) FillCosineSumWindow(terms, size, weights.data());
    }
    // Must come before the read check, because ok starts out as held and is false after a memory
    // failure too.
    if (!held) return {ErrorCode::OutOfMemory, source.path, "out of memory"};
    if (!ok) return {ErrorCode::FileUnusable, source.path, "cannot be read"};
    return {};
}

bool CaptureIsStream(const CaptureSource& source) { return source.path == "-" || PathIsStream(source.path); }

int64_t CountCaptureSamples(const CaptureSource& source, Error& error) {
    // Fills in the error and yields the -1 that the caller returns; on success the error is left
    // as it was passed in.
    const auto unusable = [&](std::string why) {
        error = {ErrorCode::FileUnusable, source.path, std::move(why)};
        return int64_t{-1};
    };
    bool regular = false;
    int64_t bytes = 0;
    // The test for "-" short-circuits, so errno is consulted only after StatPath has failed.
    if (source.path == "-" || !StatPath(source.path, regular, bytes))
        return unusable(source.path == "-" ? "standard input is a stream" : std::strerror(errno));
    if (!regular) return unusable("not a regular file");
    // A file can be measured without permission to read it, so it is opened and closed again just
    // to find out.
    const int fd = OpenDescriptorForReading(source.path);
    if (fd < 0) return unusable(std::string("cannot be read (") + std::strerror(errno) + ")");
    CloseDescriptor(fd);
    if (source.dataOffset < 0 || source.dataOffset > bytes)
        return unusable("shorter than its header (" + std::to_string(bytes) + " bytes, samples from byte " +
                        std::to_string(source.dataOffset) + ")");
    int64_t data = bytes - source.dataOffset;
    // A stated length can shorten the data but not extend it past the file's end; a negative one
    // means up to the end.
    if (source.dataBytes >= 0 && source.dataBytes < data) data = source.dataBytes;
    // Division drops a partial last sample. With 4-byte samples from byte 44 of a 1000046-byte
    // file, 1000002 bytes remain and give 250000 samples.
    return data / SampleTypeBytes(source.type);
}

// The caller owns the result and must hand it to Release, or hold it in a ChannelizerPtr as
// RunOnce does.
Engine* Create(SampleRate sampleRate, const CaptureSource& source, const std::string& outputDir, int32_t blockOrder) {
    // Samples from a caller's supplier are 16-bit whatever the type says.
    const CaptureLayout layout = source.read ? CaptureLayout{}
                                             : CaptureLayout{source.type, source.dataOffset, source.dataBytes};
    Engine* engine = CreateChannelizer(sampleRate, source.path.c_str(), outputDir.c_str(), layout, blockOrder);
    engine->supplier = source.read;
    // A sample supplier takes precedence: when both are set, the byte supplier is not passed on.
    if (!source.read) engine->byteSupplier = source.readBytes;
    engine->readAhead = source.readAhead;
    engine->bytesArrived = source.bytesArrived;
    engine->fallingBehind = source.fallingBehind;
    engine->stopRequested = source.stopRequested;
    engine->mapOnThreads = source.mapOnThreads;
    return engine;
}

// AnySink wraps either kind of sink, so 16-bit and float channels share one registration path.
bool AddChannel(Engine& engine, Hertz frequency, int32_t decimation, ChannelSink sink) {
    return RegisterSignal(engine, frequency, decimation, AnySink(std::move(sink)));
}

bool AddFloatChannel(Engine& engine, Hertz frequency, int32_t decimation, ChannelFloatSink sink) {
    return RegisterSignal(engine, frequency, decimation, AnySink(std::move(sink)));
}

int32_t FeedingDecimation(SampleRate sampleRate, SampleRate rate, int32_t blockOrder) {
    if (!IsSupportedBlockOrder(blockOrder)) return 0;
    return tessaleon::FeedingDecimation(sampleRate, rate, BlockGeometryOf(blockOrder));
}

double LowestRate(SampleRate sampleRate, int32_t blockOrder) {
    if (!IsSupportedBlockOrder(blockOrder)) return 0.0;
    return tessaleon::LowestRate(sampleRate, BlockGeometryOf(blockOrder));
}

// What has to fit is the feeding channel's band, not the narrower output rate. If factor 8 feeds
// the rate at 1000000 Hz, that band is 62500 Hz to either side, so frequencies up to 437500 Hz
// fit.
bool RateFits(SampleRate sampleRate, Hertz frequency, SampleRate rate, int32_t blockOrder) {
    const int32_t decimation = FeedingDecimation(sampleRate, rate, blockOrder);
    return decimation > 0 && SignalFits(sampleRate, frequency, decimation);
}

int64_t RateOutputLength(int64_t captureSamples, SampleRate sampleRate, SampleRate rate) {
    return tessaleon::RateOutputLength(captureSamples, sampleRate, rate);
}

namespace {

// A rate channel's resampler over the blocks of a capture, for the places
// of its outputs.
struct RateBlocks {
    int64_t samples = 0;
    int32_t blockOrder = kDefaultBlockOrder;
    SampleRate sampleRate, rate;
    // Has to stay declared before reach, whose initializer reads it: members are initialized in
    // the order of their declaration. It is 0 when no factor feeds the rate.
    int32_t decimation = 0;
    int64_t blocks = 0;
    int64_t outputs = 0;
    // How far, in feeding samples, an output's taps extend from its place; FirstOfRun and EndOfRun
    // draw their limits in by it.
    int32_t reach = 0;

    RateBlocks(int64_t captureSamples, SampleRate sampleRate_, SampleRate rate_, int32_t order)
        : samples(captureSamples), blockOrder(order), sampleRate(sampleRate_), rate(rate_),
          decimation(tessaleon::FeedingDecimation(sampleRate_, rate_, BlockGeometryOf(order))),
          blocks(CountBlockTransforms(captureSamples, order)),
          outputs(tessaleon::RateOutputLength(captureSamples, sampleRate_, rate_)),
          reach(decimation > 0 ? RateReach(sampleRate_, rate_, decimation) : 0) {}
    // The feeding samples given by the blocks before `block`, which is also the index of the first
    // one that `block` itself gives.
    int64_t Feeding(int64_t block) const { return OutputSamplesBefore(block, samples, decimation, blockOrder); }
    // The first output whose place is at or after feeding sample `place`.
    int64_t From(int64_t place) const { return std::min(outputs, FirstOutputFrom(sampleRate, rate, decimation, place)); }
    // The end of one range and the start of the next are the same call, so neighbouring ranges
    // neither share an output nor lose one. The last block's end takes whatever outputs remain.
    int64_t OwnedBefore(int64_t block) const { return block >= blocks ? outputs : From(Feeding(block)); }
    // A run lacks the feeding samples before its first block, so its first outputs are held back,
    // except at block 0. With reach 16, a run starting at feeding sample 1000 gives outputs placed
    // from 1015 on, and one ending at 5000 gives those placed before 4984.
    int64_t FirstOfRun(int64_t block) const { return block <= 0 ? 0 : From(Feeding(block) + reach - 1); }
    // One past the last output a run to block `end` gives.
    int64_t EndOfRun(int64_t end) const { return end >= blocks ? outputs : From(Feeding(end) - reach); }
};

}  // namespace

// Finds the outputs that the range owns, then widens the blocks to read until a run over them
// gives every one of those outputs with complete taps.
RateSpan RateSpanOf(BlockRange range, int64_t captureSamples, SampleRate sampleRate, SampleRate rate, int32_t blockOrder) {
    RateSpan span;
    const RateBlocks at(captureSamples, sampleRate, rate, blockOrder);
    range.first = std::clamp<int64_t>(range.first, 0, at.blocks);
    // Uses the clamped start as its lower bound, so a reversed range becomes empty: first 5 and
    // end 3 of 10 blocks become 5 to 5.
    range.end = std::clamp<int64_t>(range.end, range.first, at.blocks);
    span.reads = range;
    if (at.decimation <= 0) return span;
    span.firstOutput = at.OwnedBefore(range.first);
    span.endOutput = at.OwnedBefore(range.end);
    // A range that owns nothing needs no extra blocks. Otherwise the loops below widen one block
    // at a time and must stop: FirstOfRun is 0 at block 0, and EndOfRun is the full output count
    // at the last block.
    if (span.firstOutput >= span.endOutput) return span;
    while (at.FirstOfRun(span.reads.first) > span.firstOutput) --span.reads.first;
    while (at.EndOfRun(span.reads.end) < span.endOutput) ++span.reads.end;
    return span;
}

int64_t RateRunFirstOutput(int64_t firstBlock, int64_t captureSamples, SampleRate sampleRate, SampleRate rate,
                           int32_t blockOrder) {
    const RateBlocks at(captureSamples, sampleRate, rate, blockOrder);
    return at.decimation <= 0 ? 0 : at.FirstOfRun(firstBlock);
}

std::string RateOutputFileName(const std::string& outputDir, Hertz frequency, SampleRate rate) {
    return tessaleon::RateOutputFileName(outputDir, frequency, rate);
}

std::string RateDigits(SampleRate rate) { return tessaleon::RateDigits(rate); }

namespace {

bool RegisterRateSignal(Engine& engine, Hertz frequency, SampleRate rate, AnySink sink) {
    const int32_t decimation = tessaleon::FeedingDecimation(engine.sampleRate, rate, engine.stream.geometry);
    if (decimation == 0) {
        // RegisterSignal is not reached for such a rate, so the refusal is recorded here; Feed,
        // LendThreads and Finish then decline the engine.
        engine.usable = false;
        return false;
    }
    return RegisterSignal(engine, frequency, decimation, std::move(sink), rate);
}

}  // namespace

bool AddRateChannel(Engine& engine, Hertz frequency, SampleRate rate, ChannelSink sink) {
    return RegisterRateSignal(engine, frequency, rate, AnySink(std::move(sink)));
}

bool AddFloatRateChannel(Engine& engine, Hertz frequency, SampleRate rate, ChannelFloatSink sink) {
    return RegisterRateSignal(engine, frequency, rate, AnySink(std::move(sink)));
}

namespace {

template <typename Sample>
bool FeedPieces(Engine& engine, const Sample* samples, int64_t count) {
    BlockStream& stream = engine.stream;
    // StreamHolds turns away samples of the kind the stream was not opened for, before anything is
    // fed.
    if (!engine.usable || !StreamHolds<Sample>(stream) || stream.groups.empty()) return false;
    // FeedChunk counts in 32 bits; a block's worth at a time keeps it there.
    const int32_t blockLength = stream.geometry.blockLength;
    for (int64_t done = 0; done < count;) {
        // The comparison is made in 64 bits before narrowing. With a block length of L, a count of
        // 2L + 5 goes in as L, L and 5; pieces need not line up with the stream's blocks.
        const auto chunk = static_cast<int32_t>(count - done < blockLength ? count - done : blockLength);
        FeedChunk(stream, samples + done, chunk);
        done += chunk;
    }
    // On lent threads a block's samples could wait for the next block's
    // transform; a caller feeding live wants them now.
    if (stream.workers != nullptr) WritePendingOutputs(*stream.workers);
    return true;
}

}  // namespace

// Converts through a scratch buffer of one block at most and feeds each piece before converting
// the next, so a long input does not need a converted copy of its whole length.
bool FeedStored(Engine& engine, const void* samples, int64_t count) {
    BlockStream& stream = engine.stream;
    const SampleType type = engine.layout.type;
    if (!engine.usable || !BlockStreamIsOpen(stream) || stream.groups.empty()) return false;
    const auto* bytes = static_cast<const std::byte*>(samples);
    const int64_t size = SampleTypeBytes(type);
    const bool integer = SampleTypeIsInteger16(type);
    const int64_t most = std::min<int64_t>(count, stream.geometry.blockLength);
    // Just one of the two buffers gets storage, matching the kind of sample the stream holds.
    std::vector<ComplexInt16> pairs(integer ? static_cast<size_t>(most) : 0);
    std::vector<ComplexFloat> values(integer ? 0 : static_cast<size_t>(most));
    for (int64_t done = 0; done < count;) {
        const auto chunk = static_cast<int32_t>(std::min<int64_t>(count - done, most));
        if (integer) {
            // `done` counts samples, so it is scaled to bytes: with 8-byte samples, sample 1000
            // starts at byte 8000.
            ConvertToInt16Samples(type, bytes + done * size, chunk, pairs.data());
            FeedChunk(stream, pairs.data(), chunk);
        } else {
            ConvertToFloatSamples(type, bytes + done * size, chunk, values.data());
            FeedChunk(stream, values.data(), chunk);
        }
        done += chunk;
    }
    if (stream.workers != nullptr) WritePendingOutputs(*stream.workers);  // as Feed
    return true;
}

bool Feed(Engine& engine, const ComplexInt16* samples, int64_t count) { return FeedPieces(engine, samples, count); }

bool FeedFloats(Engine& engine, const ComplexFloat* samples, int64_t count) {
    return FeedPieces(engine, samples, count);
}

namespace {

// The threads lent for Feed, once the stream that used them has ended.
void ReturnLentThreads(Engine& engine) {
    if (engine.lentWorkers == nullptr) return;
    // The stream's pointer does not own the workers, so it is cleared before they are destroyed
    // and is not left dangling.
    engine.stream.workers = nullptr;
    engine.lentWorkers.reset();
}

}  // namespace

bool LendThreads(Engine& engine, const TaskRunner& runner) {
    BlockStream& stream = engine.stream;
    // Even a partly filled block counts as fed: the workers have to be in place before the first
    // sample arrives.
    if (!engine.usable || !BlockStreamIsOpen(stream) || stream.groups.empty() || stream.workers != nullptr ||
        stream.blocksTransformed > 0 || stream.blockFill > 0)
        return false;
    engine.lentWorkers = CreateBlockWorkers(runner, stream.groups, stream.geometry);
    // If the workers could not be made, this stores null, which is the single-threaded state, and
    // the engine stays usable.
    stream.workers = engine.lentWorkers.get();
    return engine.lentWorkers != nullptr;
}

bool Finish(Engine& engine) {
    BlockStream& stream = engine.stream;
    if (!engine.usable || !BlockStreamIsOpen(stream) || stream.groups.empty()) return false;
    // Completing the last block may still use the lent threads, so they are returned only
    // afterwards.
    FinishStream(stream);
    ReturnLentThreads(engine);
    return true;
}

int64_t ClampedValues(const Engine& engine) { return engine.stream.clampedValues; }

bool RetuneChannel(Engine& engine, int32_t decimation, int32_t index, int64_t frequency) {
    BlockStream& stream = engine.stream;
    const auto found = stream.groups.find(decimation);
    // The order of these tests matters: the group must be found before its channels are looked at,
    // and a negative index ruled out before the cast makes it a huge unsigned number.
    if (!BlockStreamIsOpen(stream) || found == stream.groups.end() || index < 0 ||
        static_cast<size_t>(index) >= found->second->channels.size() ||
        !SignalFits(engine.sampleRate, frequency, decimation))
        return false;
    tessaleon::RetuneChannel(*found->second, *found->second->channels[static_cast<size_t>(index)], frequency);
    return true;
}

bool Run(Engine& engine, BlockRange range, const RunObservers& observers, const TaskRunner& runner) {
    engine.stream.blockSpectrumObserver = observers.blockSpectrum;
    const std::unique_ptr<BlockWorkers> workers =
        engine.usable ? CreateBlockWorkers(runner, engine.stream.groups, engine.stream.geometry) : nullptr;
    // The stream lends the workers for this run only, whatever way it ends.
    struct Lent {
        BlockStream& stream;
        ~Lent() {
            stream.workers = nullptr;
            stream.blockSpectrumObserver = {};
        }
    } lent{engine.stream};
    // Borrowed until Run returns. Locals are destroyed in reverse order, so `lent` clears this
    // pointer before `workers` frees the threads, also when an exception leaves the function.
    engine.stream.workers = workers.get();
    // Filter designs put off at registration have to be ready before the first block; without
    // workers they are done on this thread.
    CompleteFilterDesigns(engine.stream.groups, workers != nullptr ? &workers->threads : nullptr);
    // Starts the count afresh, so that the observer is told this run's clamped values; it is told
    // even when the run then fails.
    engine.stream.clampedValues = 0;
    const bool ran = RunCaptureRange(engine, range, observers.progress);
    if (engine.stream.clampedValues != 0 && observers.valuesClamped) observers.valuesClamped(engine.stream.clampedValues);
    return ran;
}

void Release(Engine*& engine) { ReleaseChannelizer(engine); }

// Creates the engine, registers the channels in the order given and runs once. The first refused
// channel ends the request before any block is run, and the owning pointer releases the engine on
// every way out.
Error RunOnce(const RunRequest& request) {
    const ChannelizerPtr owned(Create(request.sampleRate, request.source, request.outputDir, request.blockOrder));
    Engine* engine = owned.get();
    // A million-point filter design (D = 8) would keep every other thread
    // waiting before the first block: the run does it on all of them.
    engine->designFiltersLater = true;
    for (const ChannelRequest& channel : request.channels) {
        // A positive numerator marks a rate channel, whose own decimation field is then ignored.
        const bool atRate = channel.rate.numerator > 0;
        const int32_t decimation = atRate ? FeedingDecimation(request.sampleRate, channel.rate, request.blockOrder) : channel.decimation;
        // When both sinks are set, the 16-bit one is used; when neither is, the sink is empty and
        // the channel writes to its file.
        const AnySink sink = channel.floatSink && !channel.sink ? AnySink(channel.floatSink) : AnySink(channel.sink);
        const bool added = atRate ? RegisterRateSignal(*engine, channel.frequency, channel.rate, sink)
                                  : RegisterSignal(*engine, channel.frequency, channel.decimation, sink);
        if (!added) {
            // Names the channel as it was asked for, for example "1000000:8" by factor or
            // "1000000:48000Hz" by rate.
            const std::string subject = HertzText(channel.frequency) + ":" +
                                        (atRate ? tessaleon::RateDigits(channel.rate) + "Hz" : std::to_string(channel.decimation));
            return {ErrorCode::ChannelRefused, subject, "does not fit, or its memory cannot be had"};
        }
        // Relies on registration having appended the channel to its factor's group, which makes it
        // the last one there. A rate without a feeding factor has already returned above, so the
        // lookup is not made with 0.
        engine->stream.groups.at(decimation)->channels.back()->sinkOnAnyThread = channel.sinkOnAnyThread;
    }
    const bool ran = Run(*engine, request.blocks, request.observers, request.runner);
    if (!ran) return {ErrorCode::FileUnusable, request.source.path, "cannot be read"};
    return {};
}

bool FileIsHeld(const std::string& path) { return OutputFileIsHeld(path); }

const char* TransformBackendName() { return FftBackendName(); }
bool ImportTransformWisdom(const std::string& path) { return ImportFftWisdom(path); }
bool ExportTransformWisdom(const std::string& path) { return ExportFftWisdom(path); }
// Translates the flag into the backend's direction type, which the public interface does not
// expose.
bool LearnTransformWisdom(int32_t order, bool forward) {
    return LearnFftWisdom(order, forward ? FftDirection::Forward : FftDirection::Inverse);
}

}  // namespace tessaleon::engine
