#include "stream/block_workers.h"

#include <algorithm>
#include <set>

#include "channel/channel_group.h"
#include "dsp/vector_buffer.h"
#include "stream/band_extraction.h"
#include "stream/frequency_correction.h"

namespace tessaleon {

namespace {

// Parts of the wide bands' extraction and oscillator: large enough that a
// part costs far more than handing it out, small enough to spread.
constexpr int32_t kExtractPart = 1 << 16;
constexpr int32_t kCorrectionPart = 64 * kCorrectionTile;

void ReleaseLane(ChannelLane& lane) {
    ReleaseFftPlan(lane.inversePlan);
    FreeBufferAndClear(lane.band);
}

bool CreateLane(int32_t decimation, ChannelLane& lane) {
    lane.band = AllocateComplexFloat(kFftSize / decimation);
    if (lane.band != nullptr) lane.inversePlan = BuildFftPlan(BandOrder(decimation), FftDirection::Inverse, lane.band);
    return lane.inversePlan != nullptr;
}

bool CreatePendingOutput(OutputChannel* channel, int32_t bandSize, PendingOutput& output) {
    output.channel = channel;
    output.anyThread = channel->file != nullptr || channel->sinkOnAnyThread;
    if (channel->floatSink) {
        output.floats = AllocateComplexFloat(bandSize);
        return output.floats != nullptr;
    }
    output.samples = AllocateComplexInt16(bandSize);
    return output.samples != nullptr;
}

void Hold(PendingOutput& output, int32_t emit) {
    output.emit = emit;
    output.pending = true;
}

// The oscillator and conversion of one part of a wide channel's samples, from `first` on.
void CorrectPart(const OutputChannel& channel, const ChannelGroup& group, const ComplexFloat* band,
                 PendingOutput& output, int32_t emit, int64_t blockIndex, int32_t first) {
    const int32_t count = std::min(kCorrectionPart, emit - first);
    if (output.floats != nullptr) {
        CorrectFrequencyToFloatPart(channel, band, group, output.floats, emit, blockIndex, first, count);
    } else {
        CorrectFrequencyPart(channel, band, group, output.samples, emit, blockIndex, first, count);
    }
}

// A wide factor runs at most this many channels at once, with band buffers
// beyond the group's of at most kWideExtraBytes in all.
constexpr int32_t kMostWideAtOnce = 4;
constexpr int64_t kWideExtraBytes = int64_t{24} << 20;

int32_t Parts(int32_t length, int32_t part) { return length <= 0 ? 0 : (length + part - 1) / part; }

// How many of `channels` channels of factor `decimation` run at once; the
// block transform's work matrix (kFftSize points) holds their band transforms' work.
int64_t WideAtOnce(int32_t decimation, int64_t channels) {
    const int64_t bandBytes = int64_t{kFftSize} / decimation * int64_t{sizeof(ComplexFloat)};
    return std::max<int64_t>(1, std::min({channels, int64_t{decimation}, int64_t{kMostWideAtOnce},
                                          1 + kWideExtraBytes / bandBytes}));
}

bool CreateWideSlots(const ChannelGroup& group, WideSlots& slots) {
    const FactoredFft& plan = *group.inversePlan->factored;
    const auto count = static_cast<size_t>(WideAtOnce(group.decimation, static_cast<int64_t>(group.channels.size())));
    for (size_t s = 0; s < count; ++s) {
        slots.bands.push_back(s == 0 ? group.bandBuffer : AllocateComplexFloat(group.bandSize));
        if (slots.bands.back() == nullptr) return false;
        slots.plans.push_back(plan);
        slots.plans.back().work = plan.work + static_cast<int64_t>(s) * group.bandSize;
    }
    for (FactoredFft& copy : slots.plans) slots.planPointers.push_back(&copy);
    return true;
}

void ReleaseWideSlots(WideSlots& slots) {
    for (size_t s = 1; s < slots.bands.size(); ++s) FreeBuffer(slots.bands[s]);
    slots.bands.clear();
}

// A wide group whose band plan is factored in the block transform's work
// matrix can run several channels at once.
bool RunsWideAtOnce(const ChannelGroup& group) {
    return group.decimation < kSmallestLaneDecimation && group.inversePlan->factored != nullptr &&
           !group.inversePlan->factored->ownsWork;
}

// One channel at a time, each step split over all threads (a band plan
// that is not factored runs on this thread).
void ProcessWideChannels(BlockWorkers& workers, PendingOutput* outputs, ChannelGroup& group,
                         const ComplexFloat* spectrum, int32_t skip, int32_t emit, int64_t blockIndex) {
    const TaskRunner* runner = &workers.runner;
    const int32_t size = group.bandSize;
    for (size_t c = 0; c < group.channels.size(); ++c) {
        const OutputChannel* channel = group.channels[c];
        PendingOutput& output = outputs[c];
        RunTasks(runner, Parts(size, kExtractPart), [&](int32_t part, int32_t) {
            const int32_t begin = part * kExtractPart;
            ExtractBandPart(*channel, spectrum, kFftSize, group.filterResponse, group.bandBuffer, size, begin,
                            std::min(size, begin + kExtractPart));
        });
        ExecuteInverseFftUnscaled(*group.inversePlan, group.bandBuffer, &workers.threads);
        RunTasks(runner, Parts(emit, kCorrectionPart), [&](int32_t part, int32_t) {
            const int32_t first = part * kCorrectionPart;
            CorrectPart(*channel, group, group.bandBuffer + skip, output, emit, blockIndex, first);
        });
        Hold(output, emit);
    }
}

// Channels [first, first + count) of the group, each step's parts of all of
// them in one call: channel first + i in bands[i], transformed by plans[i].
void ProcessChannelsTogether(BlockWorkers& workers, ComplexFloat* const* bands, FactoredFft* const* plans,
                             PendingOutput* outputs, ChannelGroup& group, const ComplexFloat* spectrum, int32_t skip,
                             int32_t emit, int64_t blockIndex, int32_t first, int32_t count) {
    const TaskRunner* runner = &workers.runner;
    const int32_t size = group.bandSize;
    const int32_t extractParts = Parts(size, kExtractPart);
    const int32_t correctionParts = Parts(emit, kCorrectionPart);
    RunTasks(runner, count * extractParts, [&](int32_t task, int32_t) {
        const int32_t slot = task / extractParts;
        const int32_t begin = task % extractParts * kExtractPart;
        ExtractBandPart(*group.channels[static_cast<size_t>(first + slot)], spectrum, kFftSize, group.filterResponse,
                        bands[slot], size, begin, std::min(size, begin + kExtractPart));
    });
    ExecuteFactoredFfts(plans, bands, count, workers.threads);
    RunTasks(runner, count * correctionParts, [&](int32_t task, int32_t) {
        const int32_t slot = task / correctionParts;
        CorrectPart(*group.channels[static_cast<size_t>(first + slot)], group, bands[slot] + skip,
                    outputs[first + slot], emit, blockIndex, task % correctionParts * kCorrectionPart);
    });
    for (int32_t slot = 0; slot < count; ++slot) Hold(outputs[first + slot], emit);
}

// Up to slots.bands.size() channels at a time.
void ProcessWideChannelsAtOnce(BlockWorkers& workers, WideSlots& slots, PendingOutput* outputs, ChannelGroup& group,
                               const ComplexFloat* spectrum, int32_t skip, int32_t emit, int64_t blockIndex) {
    const auto atOnce = static_cast<int32_t>(slots.bands.size());
    const auto channels = static_cast<int32_t>(group.channels.size());
    for (int32_t first = 0; first < channels; first += atOnce) {
        ProcessChannelsTogether(workers, slots.bands.data(), slots.planPointers.data(), outputs, group, spectrum, skip,
                                emit, blockIndex, first, std::min(atOnce, channels - first));
    }
}

// A narrow wave of at most 1 / kFewChannels as many channels as threads that
// cannot wait for the next block runs step by step on all threads: one
// D = 64 channel took 1.3 ms a block on one thread while 14 waited, 0.86 ms
// on all. More channels keep to their lanes: 8 of D = 64 on 15 threads took
// 3.5 ms a block together against 2.2 ms in lanes, their bands passing
// between the threads' caches at every step.
constexpr int32_t kFewChannels = 4;

// One lane's channel for one block: extraction, inverse transform and
// oscillator, into the output's buffer (not yet held for writing).
void RunLane(ChannelLane& lane, const ChannelGroup& group, const OutputChannel& channel, PendingOutput& output,
             const ComplexFloat* spectrum, int32_t skip, int32_t emit, int64_t blockIndex) {
    ExtractBand(channel, spectrum, kFftSize, group.filterResponse, lane.band, group.bandSize);
    ExecuteInverseFftUnscaled(*lane.inversePlan, lane.band);
    if (channel.floatSink) {
        CorrectFrequencyToFloatPart(channel, lane.band + skip, group, output.floats, emit, blockIndex, 0, emit);
    } else {
        CorrectFrequency(channel, group, lane.band + skip, output.samples, emit, blockIndex);
    }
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
                           const ComplexFloat* spectrum, int32_t skip, int32_t emit, int64_t blockIndex) {
    std::vector<ChannelLane>& lanes = set.lanes;
    const TaskRunner* runner = &workers.runner;
    const auto lanesCount = static_cast<int32_t>(lanes.size());
    const auto channels = static_cast<int32_t>(group.channels.size());
    if (DefersWave(workers, set, outputs, channels)) {
        workers.deferred.push_back({&group, &set, outputs, spectrum, skip, emit, blockIndex});
        workers.deferredLanes += channels;
        return false;
    }
    for (int32_t first = 0; first < channels; first += lanesCount) {
        const int32_t wave = std::min(lanesCount, channels - first);
        if (wave * kFewChannels <= workers.runner.workers && !set.plans.empty()) {
            ProcessChannelsTogether(workers, set.bands.data(), set.plans.data(), outputs, group, spectrum, skip, emit,
                                    blockIndex, first, wave);
            continue;
        }
        RunTasks(runner, wave, [&](int32_t task, int32_t) {
            RunLane(lanes[static_cast<size_t>(task)], group, *group.channels[static_cast<size_t>(first + task)],
                    outputs[first + task], spectrum, skip, emit, blockIndex);
            Hold(outputs[first + task], emit);
        });
    }
    return true;
}

void WriteOutput(const PendingOutput& output, int32_t emit) {
    if (output.floats != nullptr) {
        WriteFloatSamples(*output.channel, output.floats, emit);
    } else {
        WriteSamples(*output.channel, output.samples, emit);
    }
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
        RunLane(wave.set->lanes[static_cast<size_t>(index)], *wave.group,
                *wave.group->channels[static_cast<size_t>(index)], output, wave.spectrum, wave.skip, wave.emit,
                wave.blockIndex);
        WriteOutput(output, wave.emit);
        return;
    }
}

// The first pass's further tasks: the waiting files, then the deferred lanes.
void RunBesideTask(void* context, int32_t index) {
    auto& workers = *static_cast<BlockWorkers*>(context);
    const auto files = static_cast<int32_t>(workers.outputs.size());
    if (index < files) {
        WritePendingFile(context, index);
    } else {
        RunDeferredLane(workers, index - files);
    }
}

}  // namespace

BlockWorkers* CreateBlockWorkers(const TaskRunner& runner, const GroupRegistry& groups) {
    if (!RunsInParallel(&runner)) return nullptr;
    auto* workers = new BlockWorkers;
    workers->runner = runner;
    bool ok = true;
    workers->scratch.resize(static_cast<size_t>(runner.workers));
    for (FactoredScratch& scratch : workers->scratch) ok = ok && AllocateFactoredScratch(kFftOrder, scratch);
    for (const auto& [decimation, group] : groups) {
        if (!ok || decimation < kSmallestLaneDecimation) continue;
        // A lane per worker, but no more lanes than channels.
        const auto count = std::min<size_t>(static_cast<size_t>(runner.workers), group->channels.size());
        LaneSet& set = workers->lanes[decimation];
        set.lanes.resize(count);
        for (ChannelLane& lane : set.lanes) ok = ok && CreateLane(decimation, lane);
        bool factored = ok;
        for (ChannelLane& lane : set.lanes) {
            factored = factored && lane.inversePlan->factored != nullptr;
            set.bands.push_back(lane.band);
            set.plans.push_back(factored ? lane.inversePlan->factored : nullptr);
        }
        if (!factored) set.plans.clear();
    }
    for (const auto& [decimation, group] : groups) {
        if (ok && RunsWideAtOnce(*group)) ok = CreateWideSlots(*group, workers->wide[decimation]);
        workers->firstOutput[decimation] = workers->outputs.size();
        for (OutputChannel* channel : group->channels) {
            workers->outputs.emplace_back();
            ok = ok && CreatePendingOutput(channel, group->bandSize, workers->outputs.back());
        }
    }
    workers->threads = {&workers->runner, workers->scratch.data()};
    workers->blockThreads = {&workers->runner, workers->scratch.data(), WritePendingSinks, workers,
                             static_cast<int32_t>(workers->outputs.size()), RunBesideTask};
    workers->deferred.reserve(workers->lanes.size());
    if (!ok) ReleaseBlockWorkers(workers);
    return workers;
}

void ReleaseBlockWorkers(BlockWorkers*& workers) {
    if (workers == nullptr) return;
    for (FactoredScratch& scratch : workers->scratch) FreeFactoredScratch(scratch);
    for (auto& [decimation, set] : workers->lanes) {
        for (ChannelLane& lane : set.lanes) ReleaseLane(lane);
    }
    for (auto& [decimation, slots] : workers->wide) ReleaseWideSlots(slots);
    for (PendingOutput& output : workers->outputs) {
        FreeBufferAndClear(output.samples);
        FreeBufferAndClear(output.floats);
    }
    delete workers;
    workers = nullptr;
}

int64_t BlockWorkersMemory(const std::vector<int32_t>& decimations, int32_t workers) {
    if (workers <= 1) return 0;
    int64_t bytes = int64_t{workers} * FactoredScratchBytes(kFftOrder);
    // Each channel's waiting samples, floats at most.
    for (int32_t d : decimations) bytes += int64_t{kFftSize} / d * int64_t{sizeof(ComplexFloat)};
    for (int32_t d : std::set<int32_t>(decimations.begin(), decimations.end())) {
        const int64_t channels = std::count(decimations.begin(), decimations.end(), d);
        if (d < kSmallestLaneDecimation) {
            // The band buffers of the channels that run at once, beyond the group's.
            bytes += (WideAtOnce(d, channels) - 1) * (int64_t{kFftSize} / d) * int64_t{sizeof(ComplexFloat)};
            continue;
        }
        const auto lanes = std::min<int64_t>(workers, channels);
        // Band and the inverse plan's work matrix and tables.
        const int64_t size = kFftSize / d;
        bytes += lanes * (size * int64_t{sizeof(ComplexFloat)} + FftPlanWorkBytes(BandOrder(d)) +
                          FactoredScratchBytes(BandOrder(d)));
    }
    return bytes;
}

FactoredThreads BlockTransformThreads(BlockWorkers& workers) {
    FactoredThreads threads = workers.blockThreads;
    threads.besideTasks += workers.deferredLanes;
    workers.deferredTaken = workers.deferredLanes > 0;
    return threads;
}

void WritePendingOutputs(BlockWorkers& workers) {
    if (workers.deferredLanes > 0 && !workers.deferredTaken) {
        RunTasks(&workers.runner, workers.deferredLanes,
                 [&](int32_t task, int32_t) { RunDeferredLane(workers, task); });
    }
    for (const DeferredWave& wave : workers.deferred) wave.group->samplesWritten += wave.emit;
    workers.deferred.clear();
    workers.deferredLanes = 0;
    workers.deferredTaken = false;
    // Files and sinks for any thread at once (the last block's are written
    // here, while no pass runs), then the others in order on this thread.
    const bool anyOnThreads = std::any_of(workers.outputs.begin(), workers.outputs.end(),
                                          [](const PendingOutput& output) { return output.pending && output.anyThread; });
    if (anyOnThreads) {
        RunTasks(&workers.runner, static_cast<int32_t>(workers.outputs.size()),
                 [&](int32_t task, int32_t) { WritePendingFile(&workers, task); });
    }
    for (PendingOutput& output : workers.outputs) WritePending(output);
}

bool ProcessChannelsOnWorkers(BlockWorkers& workers, ChannelGroup& group, const ComplexFloat* spectrum, int32_t skip,
                              int32_t emit, int64_t blockIndex) {
    PendingOutput* outputs = workers.outputs.data() + workers.firstOutput.at(group.decimation);
    const auto lanes = workers.lanes.find(group.decimation);
    const auto wide = workers.wide.find(group.decimation);
    if (lanes != workers.lanes.end())
        return ProcessNarrowChannels(workers, lanes->second, outputs, group, spectrum, skip, emit, blockIndex);
    if (wide != workers.wide.end()) {
        ProcessWideChannelsAtOnce(workers, wide->second, outputs, group, spectrum, skip, emit, blockIndex);
    } else {
        ProcessWideChannels(workers, outputs, group, spectrum, skip, emit, blockIndex);
    }
    return true;
}

}  // namespace tessaleon
