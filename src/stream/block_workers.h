// A stream's blocks on a caller's threads: what each thread needs beside the
// shared block buffers, and the channels' work spread over the threads.
//
// The block transform and the wide bands (factors up to 32) run their passes
// batch by batch on all threads, with their extraction and oscillator in
// parts, one channel after the other. The narrow bands are too short to split
// well, so their channels run side by side, each in a lane of its own (band,
// output and inverse plan with its own work matrix). Every sample is computed
// as on one thread, and the channels' samples are written on the calling
// thread in the order one thread writes them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "dsp/factored_fft.h"
#include "dsp/task_runner.h"

namespace tessaleon {

struct ChannelGroup;
using GroupRegistry = std::map<int32_t, ChannelGroup*>;

struct ChannelLane {
    ComplexFloat* band = nullptr;
    ComplexInt16* output = nullptr;
    FftPlan* inversePlan = nullptr;
};

struct BlockWorkers {
    TaskRunner runner;
    std::vector<FactoredScratch> scratch;  // one per worker
    FactoredThreads threads;               // the runner with that scratch
    std::map<int32_t, std::vector<ChannelLane>> lanes;  // per narrow factor, one lane per worker
};

// Factors from this one up run their channels side by side.
inline constexpr int32_t kSmallestLaneDecimation = 64;

// The workers for `runner` and these groups; null when the runner has a
// single worker or the memory cannot be had (the stream then runs on its own
// thread, with the same result).
BlockWorkers* CreateBlockWorkers(const TaskRunner& runner, const GroupRegistry& groups);
void ReleaseBlockWorkers(BlockWorkers*& workers);

// Bytes CreateBlockWorkers takes for `workers` threads and these factors.
int64_t BlockWorkersMemory(const std::vector<int32_t>& decimations, int32_t workers);

// Extracts, transforms, corrects and writes the channels of `group` for one
// block whose span is (skip, emit), as ProcessBlock does on one thread.
void ProcessChannelsOnWorkers(BlockWorkers& workers, ChannelGroup& group, const ComplexFloat* spectrum, int32_t skip,
                              int32_t emit, int64_t blockIndex);

}  // namespace tessaleon
