// One capture on several cores: one engine whose blocks are spread over a
// pool of threads (inside each block), writing into the output files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "spectrum_accumulator.h"

namespace tessaleon::files {

struct ParallelChannel {
    engine::Hertz frequency;
    int32_t decimation = 0;
    engine::SampleRate rate;  // when its numerator is set, the output rate instead of the decimation
    // Of the samples the run's blocks give it, those its output keeps: from
    // the `skip`-th, `keep` of them (-1: all the rest). A part reads blocks
    // beside its own for a rate channel's taps, whose samples other parts own.
    int64_t skip = 0;
    int64_t keep = -1;
};

// Keeps the next `bytes` of an output; false when they could not be kept.
using OutputWriter = std::function<bool(const void* data, int64_t bytes)>;

struct ParallelRun {
    engine::SampleRate sampleRate;
    engine::CaptureSource source;
    int32_t blockOrder = engine::kDefaultBlockOrder;
    std::vector<ParallelChannel> channels;
    engine::SampleType outputType = engine::SampleType::Ci16Le;
    // Where channel k's bytes go: a writer that writes them in order from
    // the start of its output (the first sample of `range`), adding the bytes
    // it keeps to `*tally`. Different channels' writers may be called at
    // once, from any of the run's threads.
    std::function<OutputWriter(size_t channel, int64_t* tally)> writerFor;
    engine::BlockRange range;
    int jobs = 1;  // threads
    // When set, every block's spectrum is gathered into it, from the spectra
    // the engine computes anyway.
    SpectrumAccumulator* spectrum = nullptr;
    // When set, gets how many float sample values were beyond their bound
    // and clamped to it (see engine::RunObservers).
    int64_t* valuesClamped = nullptr;
    // The blocks whose spectra it gathers (a picture's --time).
    engine::BlockRange spectrumBlocks{0, INT64_MAX};
};

// Splits [range.first, range.end) into `parts` contiguous pieces as evenly as
// possible and returns piece `index` (0-based).
engine::BlockRange SplitRange(engine::BlockRange range, int64_t parts, int64_t index);

// Runs the blocks of `run.range` on run.jobs threads and returns the bytes
// written to each output; an error about the capture that cannot be read, or
// OutOfMemory where memory or threads could not be had.
engine::Error RunInParallel(const ParallelRun& run, std::vector<int64_t>& bytesWritten,
                              const std::function<void(int64_t samplesRead)>& progress);

// The memory a run may take: the least of what the system has available
// (MemAvailable), what the cgroup still allows and what the address-space
// limit (ulimit -v) leaves, each less a fifth for the page cache and the
// system; `what` names the figure that set it. Bytes -1: none is known.
struct MemoryBudget {
    int64_t bytes = -1;
    std::string what;
    // Where the address space sets it: what each thread takes of that beyond
    // the memory it uses (its stack's reservation), else 0.
    int64_t perThread = 0;
};
MemoryBudget AvailableMemory();

// The address-space limit (ulimit -v) in bytes; -1 where none is set.
int64_t AddressSpaceLimit();

// The default number of jobs: the cores this process may use, lowered so
// that one engine with that many threads, on a capture of `type`, fits in
// the available memory, the threads' stacks with it where the address space
// is what limits (FFTW aborts where memory runs out in a transform). Channels at output rates of a capture at
// `sampleRate` come in `rates` (see engine::EngineMemory).
int DefaultJobs(const std::vector<int32_t>& decimations, SampleType type = SampleType::Ci16Le,
                int32_t blockOrder = engine::kDefaultBlockOrder, engine::SampleRate sampleRate = {},
                const std::vector<engine::SampleRate>& rates = {});

// "out of memory" with the figures: what `jobs` threads need at the run's
// block order, what the budget allows and which limit that is, and what to try.
std::string OutOfMemoryMessage(const std::vector<int32_t>& decimations, SampleType type, int jobs,
                               const MemoryBudget& budget, engine::SampleRate sampleRate = {},
                               const std::vector<engine::SampleRate>& rates = {},
                               int32_t blockOrder = engine::kDefaultBlockOrder);

}  // namespace tessaleon::files
