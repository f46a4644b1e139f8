// A stream's blocks on a caller's threads: what each thread needs beside the
// shared block buffers, and the channels' work spread over the threads.
//
// The block transform and the wide bands (factors up to 32) run their passes
// batch by batch on all threads, with their extraction and oscillator in
// parts; a wide factor's channels take these steps a few at a time, their
// parts side by side, so that there are more parts to share and fewer waits.
// The narrow bands are short, so their channels run side by side, each in a
// lane of its own (band, output and inverse plan with its own work matrix):
// with more channels than threads, all of a block's channels are one set of
// tasks, each thread's in its own lane, and a channel's own file takes its
// samples on that thread as soon as they are there. A few channels on many
// threads take the wide bands' steps together,
// and a wave that would leave threads idle waits for the next block's first
// pass (which leaves the spectrum alone), where its lanes run among the
// pass's batches; so does the oscillator of wide channels that all run at
// once, their bands untouched until then. Every sample is computed
// as on one thread, and the channels' samples are written on the calling
// thread in the order one thread writes them: a block's samples wait in
// each channel's own buffer and are written while the next block's first
// pass runs on the other threads, or when the stream ends; a channel's own
// file, or a sink that allows it, is written by whichever thread comes first.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dsp/factored_fft.h"
#include "engine/task_runner.h"
#include "dsp/vector_buffer.h"
#include "stream/channel_step.h"

namespace tessaleon {

struct ChannelLane {
    OwnedBuffer<ComplexFloat> band;
    FftPlanPtr inversePlan;
};

// Bands that channels of one factor fill side by side, each transformed by
// a factored plan with a work matrix of its own, so that their steps run
// together on all threads.
struct BandSlots {
    std::vector<ComplexFloat*> bands;
    std::vector<const FactoredFft*> plans;
    std::vector<ComplexFloat*> works;
    int32_t Count() const { return static_cast<int32_t>(bands.size()); }
};

// A narrow factor's lanes, with their bands and factored inverse plans side
// by side (`slots` empty where the plans are not factored), through which a
// wave of a few channels runs step by step on all threads.
struct LaneSet {
    std::vector<ChannelLane> lanes;
    BandSlots slots;
};

// One channel's samples of the last block, until they are written.
struct PendingOutput {
    OutputChannel* channel = nullptr;
    SampleBuffer samples;  // bandSize samples of the channel's output type
    int32_t emit = 0;
    bool pending = false;
    bool anyThread = false;  // the channel's own file or a sink that any thread may call
};

// The channels of a wide factor that run at once: each with a band buffer
// (the first the group's) and the group's inverse plan on its own part of
// the block transform's work matrix, which is free while the channels run.
struct WideSlots {
    std::vector<OwnedBuffer<ComplexFloat>> extraBands;  // the bands beyond the group's
    BandSlots slots;
};

// A narrow factor's wave of lanes left for the next block's first pass
// (which leaves the spectrum as it is): its channels' steps for one block.
struct DeferredWave {
    ChannelGroup* group = nullptr;
    LaneSet* set = nullptr;
    PendingOutput* outputs = nullptr;
    const ComplexFloat* spectrum = nullptr;
    BlockOutputSpan span;
    int64_t blockIndex = 0;
};

// A wide factor's channels whose oscillator waits for the next block's first
// pass (their bands are theirs alone until their next block): one task per
// part, and the part that ends last writes its channel's samples.
struct DeferredCorrection {
    ChannelGroup* group = nullptr;
    const BandSlots* slots = nullptr;
    PendingOutput* outputs = nullptr;  // the group's first channel's
    int32_t first = 0;                 // channels [first, first + count) in slots [0, count)
    int32_t count = 0;
    int32_t parts = 0;  // per channel
    BlockOutputSpan span;
    int64_t blockIndex = 0;
};

struct BlockWorkers {
    TaskRunner runner;
    std::vector<FactoredScratch> scratch;  // one per worker
    FactoredThreads threads;               // the runner with that scratch
    FactoredThreads blockThreads;          // the same, writing the waiting samples beside the first pass
    std::map<int32_t, LaneSet> lanes;                   // per narrow factor, one lane per worker
    std::map<int32_t, WideSlots> wide;                  // per wide factor whose band plan is factored
    // Every channel's, in the order one thread writes them (ascending
    // factor, then as added); a group's channels from outputs[firstOutput[D]].
    std::vector<PendingOutput> outputs;
    std::map<int32_t, size_t> firstOutput;
    std::vector<DeferredWave> deferred;  // at most one per narrow factor (room kept from the start)
    int32_t deferredLanes = 0;           // their lanes in all
    std::vector<DeferredCorrection> corrections;  // at most one per wide factor (room kept from the start)
    int32_t deferredParts = 0;                    // their parts in all
    // Per output, the parts of its deferred correction not yet done.
    std::unique_ptr<std::atomic<int32_t>[]> partsLeft;
    bool deferredTaken = false;          // a first pass has the lanes and parts among its tasks
};

// Factors from this one up run their channels side by side.
inline constexpr int32_t kSmallestLaneDecimation = 64;

// The workers for `runner` and these groups; null when the runner has a
// single worker or the memory cannot be had (the stream then runs on its own
// thread, with the same result).
std::unique_ptr<BlockWorkers> CreateBlockWorkers(const TaskRunner& runner, const GroupRegistry& groups,
                                                 const BlockGeometry& geometry = kDefaultGeometry);

// Bytes CreateBlockWorkers allocates for `workers` threads and channels of
// these factors, each channel's waiting samples taken as floats.
int64_t BlockWorkersBytes(const std::vector<int32_t>& decimations, int32_t workers,
                          const BlockGeometry& geometry = kDefaultGeometry);

// Completes the deferred waves not yet run and writes the samples still
// waiting, in the order one thread would have. To be called after every
// block transform and before the spectrum changes or is released.
void WritePendingOutputs(BlockWorkers& workers);

// Processes block number `blockIndex` (counted from 0 at the capture's start)
// for every channel of the group, writes their samples and returns the
// number of samples written per channel (the span's emit).
// Given `workers`, the channels' steps run on their threads (the same
// samples) and their samples are left to WritePendingOutputs; the steps may
// then be deferred to the next block's first pass (see blockThreads), the
// group's samplesWritten moving on in WritePendingOutputs, once they are done.
int32_t ProcessBlock(ChannelGroup& group, const ComplexFloat* spectrum, int32_t count, bool lastBlock,
                     int64_t blockIndex, BlockWorkers* workers = nullptr);

// The threads for a block transform: writing the waiting samples and running
// the deferred waves beside its first pass.
FactoredThreads BlockTransformThreads(BlockWorkers& workers);

}  // namespace tessaleon
