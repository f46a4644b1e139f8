#include "stream/block_workers.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "channel/channel_group.h"
#include "dsp/vector_buffer.h"
#include "stream/channel_step.h"
#include "stream/frequency_correction.h"

namespace tessaleon {

namespace {

// Parts of the wide bands' extraction and oscillator: large enough that a
// part costs far more than handing it out, small enough to spread.
constexpr int32_t kExtractPart = 1 << 16;
constexpr int32_t kCorrectionPart = 64 * kCorrectionTile;

// The lane's plan is the group's (`like`), its tables copied.
bool CreateLane(const BlockGeometry& geometry, int32_t decimation, ChannelLane& lane, const FftPlan* like) {
    lane.band.reset(AllocateComplexFloat(geometry.fftSize / decimation));
    if (lane.band != nullptr)
        lane.inversePlan =
            BuildFftPlan(geometry.BandOrder(decimation), FftDirection::Inverse, lane.band.get(), nullptr, like);
    return lane.inversePlan != nullptr;
}

bool CreatePendingOutput(OutputChannel* channel, int32_t bandSize, PendingOutput& output) {
    output.channel = channel;
    output.anyThread = channel->file != nullptr || channel->sinkOnAnyThread;
    return AllocateSamples(output.samples, bandSize, PutsOutFloats(*channel));
}

void Hold(PendingOutput& output, int32_t emit) {
    output.emit = emit;
    output.pending = true;
}

// Channel `c` of the group's steps for one block, in `band` with `plan`, into the output's buffer.
ChannelStep StepOf(const ChannelGroup& group, size_t c, const ComplexFloat* spectrum, ComplexFloat* band,
                   const FftPlan* plan, PendingOutput& output, BlockOutputSpan span, int64_t blockIndex) {
    return {&group, group.channels[c].get(), spectrum, band, plan, output.samples.bytes.get(), span, blockIndex};
}

// The step's extraction in parts of kExtractPart bins, its correction in parts of kCorrectionPart samples.
void ExtractPart(const ChannelStep& step, int32_t part) {
    const int32_t begin = part * kExtractPart;
    ExtractBand(step, begin, std::min(step.group->bandSize, begin + kExtractPart));
}
void CorrectPart(const ChannelStep& step, int32_t part) {
    const int32_t first = part * kCorrectionPart;
    CorrectBand(step, first, std::min(kCorrectionPart, step.span.emit - first));
}

// A wide factor runs at most this many channels at once, with band buffers
// beyond the group's of at most kWideExtraBytes in all.
constexpr int32_t kMostWideAtOnce = 4;
constexpr int64_t kWideExtraBytes = int64_t{24} << 20;

int32_t Parts(int32_t length, int32_t part) { return length <= 0 ? 0 : (length + part - 1) / part; }

// How many of `channels` channels of factor `decimation` run at once; the
// block transform's work matrix (fftSize points) holds their band transforms' work.
int64_t WideAtOnce(const BlockGeometry& geometry, int32_t decimation, int64_t channels) {
    const int64_t bandBytes = int64_t{geometry.fftSize} / decimation * int64_t{sizeof(ComplexFloat)};
    return std::max<int64_t>(1, std::min({channels, int64_t{decimation}, int64_t{kMostWideAtOnce},
                                          1 + kWideExtraBytes / bandBytes}));
}

bool CreateWideSlots(const ChannelGroup& group, WideSlots& wide) {
    const FactoredFft& plan = *group.inversePlan->factored;
    const auto count = static_cast<size_t>(WideAtOnce(group.geometry, group.decimation, static_cast<int64_t>(group.channels.size())));
    for (size_t s = 0; s < count; ++s) {
        if (s > 0) {
            // Owned before the vector grows, so that a failed growth frees it.
            OwnedBuffer<ComplexFloat> band(AllocateComplexFloat(group.bandSize));
            if (band == nullptr) return false;
            wide.extraBands.push_back(std::move(band));
        }
        wide.slots.bands.push_back(s == 0 ? group.bandBuffer.get() : wide.extraBands.back().get());
        wide.slots.plans.push_back(&plan);
        wide.slots.works.push_back(plan.work + static_cast<int64_t>(s) * group.bandSize);
    }
    return true;
}

// A wide group whose band plan is factored in the block transform's work
// matrix can run several channels at once.
bool RunsWideAtOnce(const ChannelGroup& group) {
    return group.decimation < kSmallestLaneDecimation && group.inversePlan->factored != nullptr &&
           group.inversePlan->factored->ownWork == nullptr;
}

// One channel at a time, each step split over all threads (a band plan
// that is not factored runs on this thread).
void ProcessWideChannels(BlockWorkers& workers, PendingOutput* outputs, ChannelGroup& group,
                         const ComplexFloat* spectrum, BlockOutputSpan span, int64_t blockIndex) {
    const TaskRunner* runner = &workers.runner;
    for (size_t c = 0; c < group.channels.size(); ++c) {
        const ChannelStep step =
            StepOf(group, c, spectrum, group.bandBuffer.get(), group.inversePlan.get(), outputs[c], span, blockIndex);
        RunTasks(runner, Parts(group.bandSize, kExtractPart), [&](int32_t part, int32_t) { ExtractPart(step, part); });
        TransformBand(step, &workers.threads);
        RunTasks(runner, Parts(span.emit, kCorrectionPart), [&](int32_t part, int32_t) { CorrectPart(step, part); });
        Hold(outputs[c], span.emit);
    }
}

constexpr int32_t kBinsAtOnce = 16;

// Channel first + slot of the group for one block, in band slot `slot`.
ChannelStep SlotStep(const ChannelGroup& group, const BandSlots& slots, PendingOutput* outputs,
                     const ComplexFloat* spectrum, BlockOutputSpan span, int64_t blockIndex, int32_t first,
                     int32_t slot) {
    return StepOf(group, static_cast<size_t>(first + slot), spectrum, slots.bands[static_cast<size_t>(slot)], nullptr,
                  outputs[first + slot], span, blockIndex);
}

// The band transforms of channels [first, first + count) of the group, all
// of them in each pass's call: channel first + i in slot i.
void TransformChannelsTogether(BlockWorkers& workers, const BandSlots& slots, PendingOutput* outputs,
                               const ChannelGroup& group, const ComplexFloat* spectrum, BlockOutputSpan span,
                               int64_t blockIndex, int32_t first, int32_t count) {
    // Each band weighted as its transform's first pass reads it, up to kBinsAtOnce bands a call.
    std::array<WeightedBins, kBinsAtOnce> bins;
    for (int32_t start = 0; start < count; start += kBinsAtOnce) {
        const int32_t here = std::min(kBinsAtOnce, count - start);
        for (int32_t slot = 0; slot < here; ++slot)
            bins[static_cast<size_t>(slot)] =
                BinsOf(SlotStep(group, slots, outputs, spectrum, span, blockIndex, first, start + slot));
        ExecuteFactoredFfts(slots.plans.data() + start, slots.works.data() + start, slots.bands.data() + start, here,
                            workers.threads, bins.data());
    }
}

// Channels [first, first + count) of the group, each step's parts of all of
// them in one call: channel first + i in slot i.
void ProcessChannelsTogether(BlockWorkers& workers, const BandSlots& slots, PendingOutput* outputs,
                             ChannelGroup& group, const ComplexFloat* spectrum, BlockOutputSpan span,
                             int64_t blockIndex, int32_t first, int32_t count) {
    TransformChannelsTogether(workers, slots, outputs, group, spectrum, span, blockIndex, first, count);
    const int32_t correctionParts = Parts(span.emit, kCorrectionPart);
    RunTasks(&workers.runner, count * correctionParts, [&](int32_t task, int32_t) {
        CorrectPart(SlotStep(group, slots, outputs, spectrum, span, blockIndex, first, task / correctionParts),
                    task % correctionParts);
    });
    for (int32_t slot = 0; slot < count; ++slot) Hold(outputs[first + slot], span.emit);
}

// A wide factor whose channels all have a slot and write to files of their
// own or sinks for any thread leaves their oscillator to the next block's
// first pass: its parts fill the threads there instead of ending this block
// with a call of their own (and a wait for its slowest part), and the bands
// are not touched again before then.
bool DefersCorrection(const BlockWorkers& workers, const WideSlots& wide, const PendingOutput* outputs,
                      int32_t channels, int32_t parts) {
    if (channels > wide.slots.Count() || parts <= 0 || workers.corrections.size() == workers.corrections.capacity())
        return false;
    return std::all_of(outputs, outputs + channels, [](const PendingOutput& output) { return output.anyThread; });
}

// Up to as many channels at a time as there are slots; false when their
// oscillator waits for the next block's first pass.
bool ProcessWideChannelsAtOnce(BlockWorkers& workers, const WideSlots& wide, PendingOutput* outputs,
                               ChannelGroup& group, const ComplexFloat* spectrum, BlockOutputSpan span,
                               int64_t blockIndex) {
    const int32_t atOnce = wide.slots.Count();
    const auto channels = static_cast<int32_t>(group.channels.size());
    const int32_t parts = Parts(span.emit, kCorrectionPart);
    if (DefersCorrection(workers, wide, outputs, channels, parts)) {
        TransformChannelsTogether(workers, wide.slots, outputs, group, spectrum, span, blockIndex, 0, channels);
        for (int32_t c = 0; c < channels; ++c)
            workers.partsLeft[static_cast<size_t>(outputs + c - workers.outputs.data())].store(parts);
        workers.corrections.push_back({&group, &wide.slots, outputs, 0, channels, parts, span, blockIndex});
        workers.deferredParts += channels * parts;
        return false;
    }
    for (int32_t first = 0; first < channels; first += atOnce) {
        ProcessChannelsTogether(workers, wide.slots, outputs, group, spectrum, span, blockIndex, first,
                                std::min(atOnce, channels - first));
    }
    return true;
}

void WriteOutput(const PendingOutput& output, int32_t emit) {
    WithSamples(output.samples, [&](const auto* samples) { WriteSamples(*output.channel, samples, emit); });
}

// A narrow wave of at most 1 / kFewChannels as many channels as threads that
// cannot wait for the next block runs step by step on all threads: one
// D = 64 channel took 1.3 ms a block on one thread while 14 waited, 0.86 ms
// on all. More channels keep to their lanes: 8 of D = 64 on 15 threads took
// 3.5 ms a block together against 2.2 ms in lanes, their bands passing
// between the threads' caches at every step.
constexpr int32_t kFewChannels = 4;

// One lane's channel for one block, into the output's buffer (not yet held for writing).
ChannelStep LaneStep(ChannelLane& lane, const ChannelGroup& group, size_t c, PendingOutput& output,
                     const ComplexFloat* spectrum, BlockOutputSpan span, int64_t blockIndex) {
    return StepOf(group, c, spectrum, lane.band.get(), lane.inversePlan.get(), output, span, blockIndex);
}

// A single wave of lanes with threads to spare whose channels any thread may
// write waits for the next block's first pass: there its long tasks fill the
// threads beside the pass's batches instead of leaving the spare threads
// idle (8 channels of D = 64 on 15 threads: 2.2 ms a block of which the
// other 7 threads had nothing to do). A lone channel gains too: W1 on 15
// threads took 0.166-0.174 s with it waiting, 0.178-0.186 s with its steps
// on all threads.
bool DefersWave(const BlockWorkers& workers, const LaneSet& set, const PendingOutput* outputs, int32_t channels) {
    if (channels > static_cast<int32_t>(set.lanes.size()) || channels >= workers.runner.workers) return false;
    return std::all_of(outputs, outputs + channels, [](const PendingOutput& output) { return output.anyThread; });
}

// As many channels at once as there are lanes.
bool ProcessNarrowChannels(BlockWorkers& workers, LaneSet& set, PendingOutput* outputs, ChannelGroup& group,
                           const ComplexFloat* spectrum, BlockOutputSpan span, int64_t blockIndex) {
    std::vector<ChannelLane>& lanes = set.lanes;
    const TaskRunner* runner = &workers.runner;
    const auto lanesCount = static_cast<int32_t>(lanes.size());
    const auto channels = static_cast<int32_t>(group.channels.size());
    if (DefersWave(workers, set, outputs, channels)) {
        workers.deferred.push_back({&group, &set, outputs, spectrum, span, blockIndex});
        workers.deferredLanes += channels;
        return false;
    }
    if (channels * kFewChannels <= workers.runner.workers && set.slots.Count() > 0) {
        ProcessChannelsTogether(workers, set.slots, outputs, group, spectrum, span, blockIndex, 0, channels);
        return true;
    }
    // More channels than lanes means a lane per worker: all the channels in
    // one set of tasks, each in its thread's lane, so that no thread waits
    // for a wave's slowest channel.
    const bool laneOfWorker = channels > lanesCount;
    RunTasks(runner, channels, [&](int32_t task, int32_t worker) {
        PendingOutput& output = outputs[task];
        const ChannelStep step = LaneStep(lanes[static_cast<size_t>(laneOfWorker ? worker : task)], group,
                                          static_cast<size_t>(task), output, spectrum, span, blockIndex);
        RunChannelStep(step);
        // A file of its own takes the samples while they are in this thread's cache.
        if (output.anyThread) {
            WriteOutput(output, span.emit);
        } else {
            Hold(output, span.emit);
        }
    });
    return true;
}

void WritePending(PendingOutput& output) {
    if (!output.pending) return;
    output.pending = false;
    WriteOutput(output, output.emit);
}

// Beside the block transform's first pass: the sinks on the engine's
// thread, in order, and each file (or sink for any thread) as a task of its own.
void WritePendingSinks(void* context) {
    for (PendingOutput& output : static_cast<BlockWorkers*>(context)->outputs) {
        if (!output.anyThread) WritePending(output);
    }
}

void WritePendingFile(void* context, int32_t index) {
    PendingOutput& output = static_cast<BlockWorkers*>(context)->outputs[static_cast<size_t>(index)];
    if (output.anyThread) WritePending(output);
}

// Lane `index` of the deferred waves, its samples written as soon as they
// are there. They are not held: the file tasks of the same pass look at
// every output's hold.
void RunDeferredLane(BlockWorkers& workers, int32_t index) {
    for (const DeferredWave& wave : workers.deferred) {
        const auto channels = static_cast<int32_t>(wave.group->channels.size());
        if (index >= channels) {
            index -= channels;
            continue;
        }
        PendingOutput& output = wave.outputs[index];
        RunChannelStep(LaneStep(wave.set->lanes[static_cast<size_t>(index)], *wave.group, static_cast<size_t>(index),
                                output, wave.spectrum, wave.span, wave.blockIndex));
        WriteOutput(output, wave.span.emit);
        return;
    }
}

// Part `index` of the deferred corrections; the last of a channel's parts
// to end writes its samples.
void RunDeferredPart(BlockWorkers& workers, int32_t index) {
    for (const DeferredCorrection& deferred : workers.corrections) {
        if (index >= deferred.count * deferred.parts) {
            index -= deferred.count * deferred.parts;
            continue;
        }
        const int32_t slot = index / deferred.parts;
        PendingOutput& output = deferred.outputs[deferred.first + slot];
        CorrectPart(SlotStep(*deferred.group, *deferred.slots, deferred.outputs, nullptr, deferred.span,
                             deferred.blockIndex, deferred.first, slot),
                    index % deferred.parts);
        // The other parts' samples are seen by the thread that takes the count to zero.
        const size_t at = static_cast<size_t>(&output - workers.outputs.data());
        if (workers.partsLeft[at].fetch_sub(1, std::memory_order_acq_rel) == 1) WriteOutput(output, deferred.span.emit);
        return;
    }
}

// The first pass's further tasks: the waiting files, then the deferred
// lanes, then the deferred corrections' parts.
void RunBesideTask(void* context, int32_t index) {
    auto& workers = *static_cast<BlockWorkers*>(context);
    const auto files = static_cast<int32_t>(workers.outputs.size());
    if (index < files) {
        WritePendingFile(context, index);
    } else if (index < files + workers.deferredLanes) {
        RunDeferredLane(workers, index - files);
    } else {
        RunDeferredPart(workers, index - files - workers.deferredLanes);
    }
}

}  // namespace

std::unique_ptr<BlockWorkers> CreateBlockWorkers(const TaskRunner& runner, const GroupRegistry& groups,
                                                 const BlockGeometry& geometry) {
    if (!RunsInParallel(&runner)) return nullptr;
    auto workers = std::make_unique<BlockWorkers>();
    workers->runner = runner;
    bool ok = true;
    workers->scratch.resize(static_cast<size_t>(runner.workers));
    for (FactoredScratch& scratch : workers->scratch) ok = ok && AllocateFactoredScratch(geometry.order, scratch);
    for (const auto& [decimation, group] : groups) {
        if (!ok || decimation < kSmallestLaneDecimation) continue;
        // A lane per worker, but no more lanes than channels.
        const auto count = std::min<size_t>(static_cast<size_t>(runner.workers), group->channels.size());
        LaneSet& set = workers->lanes[decimation];
        set.lanes.resize(count);
        for (ChannelLane& lane : set.lanes) ok = ok && CreateLane(geometry, decimation, lane, group->inversePlan.get());
        bool factored = ok;
        for (ChannelLane& lane : set.lanes) {
            factored = factored && lane.inversePlan->factored != nullptr;
            if (!factored) break;
            set.slots.bands.push_back(lane.band.get());
            set.slots.plans.push_back(lane.inversePlan->factored.get());
            set.slots.works.push_back(lane.inversePlan->factored->work);
        }
        if (!factored) set.slots = {};
    }
    for (const auto& [decimation, group] : groups) {
        if (ok && RunsWideAtOnce(*group)) ok = CreateWideSlots(*group, workers->wide[decimation]);
        workers->firstOutput[decimation] = workers->outputs.size();
        for (const auto& channel : group->channels) {
            workers->outputs.emplace_back();
            ok = ok && CreatePendingOutput(channel.get(), group->bandSize, workers->outputs.back());
        }
    }
    if (!ok) return nullptr;
    BlockWorkers* self = workers.get();
    workers->threads = {&workers->runner, workers->scratch.data()};
    workers->blockThreads = {&workers->runner, workers->scratch.data(), WritePendingSinks, self,
                             static_cast<int32_t>(workers->outputs.size()), RunBesideTask};
    workers->deferred.reserve(workers->lanes.size());
    workers->corrections.reserve(workers->wide.size());
    workers->partsLeft = std::make_unique<std::atomic<int32_t>[]>(workers->outputs.size());
    return workers;
}

int64_t BlockWorkersBytes(const std::vector<int32_t>& decimations, int32_t workers, const BlockGeometry& geometry) {
    if (workers <= 1) return 0;
    const int64_t fftSize = geometry.fftSize;
    int64_t bytes = int64_t{workers} * FactoredScratchBytes(geometry.order);
    // Each channel's waiting samples, floats at most.
    for (int32_t d : decimations) bytes += BufferBytesOf<ComplexFloat>(fftSize / d);
    for (int32_t d : std::set<int32_t>(decimations.begin(), decimations.end())) {
        const int64_t channels = std::count(decimations.begin(), decimations.end(), d);
        if (d < kSmallestLaneDecimation) {
            // The band buffers of the channels that run at once, beyond the group's.
            bytes += (WideAtOnce(geometry, d, channels) - 1) * BufferBytesOf<ComplexFloat>(fftSize / d);
            continue;
        }
        const auto lanes = std::min<int64_t>(workers, channels);
        // Band and the inverse plan with its own work matrix, made like the group's.
        bytes += lanes * (BufferBytesOf<ComplexFloat>(fftSize / d) + FftPlanBytes(geometry.BandOrder(d), false, false));
    }
    return bytes;
}

FactoredThreads BlockTransformThreads(BlockWorkers& workers) {
    FactoredThreads threads = workers.blockThreads;
    threads.besideTasks += workers.deferredLanes + workers.deferredParts;
    workers.deferredTaken = workers.deferredLanes + workers.deferredParts > 0;
    return threads;
}

void WritePendingOutputs(BlockWorkers& workers) {
    // The deferred waves no first pass took (after the last block), and the
    // files and sinks for any thread (the last block's are written here,
    // while no pass runs), in one call as beside a first pass: the files'
    // writes fill the threads the lanes leave. Then the others in order on
    // this thread.
    const int32_t deferredTasks = workers.deferredTaken ? 0 : workers.deferredLanes + workers.deferredParts;
    const bool anyOnThreads = std::any_of(workers.outputs.begin(), workers.outputs.end(),
                                          [](const PendingOutput& output) { return output.pending && output.anyThread; });
    if (deferredTasks > 0 || anyOnThreads) {
        RunTasks(&workers.runner, static_cast<int32_t>(workers.outputs.size()) + deferredTasks,
                 [&](int32_t task, int32_t) { RunBesideTask(&workers, task); });
    }
    for (const DeferredWave& wave : workers.deferred) wave.group->samplesWritten += wave.span.emit;
    for (const DeferredCorrection& deferred : workers.corrections) deferred.group->samplesWritten += deferred.span.emit;
    workers.deferred.clear();
    workers.deferredLanes = 0;
    workers.corrections.clear();
    workers.deferredParts = 0;
    workers.deferredTaken = false;
    for (PendingOutput& output : workers.outputs) WritePending(output);
}

// The channels' steps on the workers; false when they wait for the next block's first pass.
bool ProcessChannelsOnWorkers(BlockWorkers& workers, ChannelGroup& group, const ComplexFloat* spectrum,
                              BlockOutputSpan span, int64_t blockIndex) {
    PendingOutput* outputs = workers.outputs.data() + workers.firstOutput.at(group.decimation);
    const auto lanes = workers.lanes.find(group.decimation);
    const auto wide = workers.wide.find(group.decimation);
    if (lanes != workers.lanes.end())
        return ProcessNarrowChannels(workers, lanes->second, outputs, group, spectrum, span, blockIndex);
    if (wide != workers.wide.end())
        return ProcessWideChannelsAtOnce(workers, wide->second, outputs, group, spectrum, span, blockIndex);
    ProcessWideChannels(workers, outputs, group, spectrum, span, blockIndex);
    return true;
}

int32_t ProcessBlock(ChannelGroup& group, const ComplexFloat* spectrum, int32_t count, bool lastBlock,
                     int64_t blockIndex, BlockWorkers* workers) {
    CompleteFilterDesign(group);  // where no run has finished it
    const BlockOutputSpan span = BlockOutputOf(group, count, lastBlock);
    group.firstBlock = false;
    group.captureEnd = blockIndex * group.geometry.blockAdvance + count;
    group.sawLastBlock = lastBlock;
    if (workers != nullptr) {
        if (ProcessChannelsOnWorkers(*workers, group, spectrum, span, blockIndex)) group.samplesWritten += span.emit;
        return span.emit;
    }
    // One channel after the other on this thread, through the group's band, plan and output.
    for (size_t c = 0; c < group.channels.size(); ++c) {
        const ChannelStep step{&group,
                               group.channels[c].get(),
                               spectrum,
                               group.bandBuffer.get(),
                               group.inversePlan.get(),
                               group.output.bytes.get(),
                               span,
                               blockIndex};
        RunChannelStep(step);
        WriteStep(step);
    }
    group.samplesWritten += span.emit;
    return span.emit;
}

}  // namespace tessaleon
