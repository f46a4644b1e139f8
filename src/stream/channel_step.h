// One channel's work on one block spectrum, written once for every schedule:
// cut out its band of bins and weight it with the filter response, bring it
// back to the time domain at the output rate, remove the frequency finer than
// one bin while converting to the channel's output type, and hand the
// samples to its file or sink. The schedules (stream/block_workers.h) only
// choose which ranges of these steps run on which threads.
#pragma once

#include <cstdint>

#include "channel/channel_group.h"
#include "dsp/factored_fft.h"

namespace tessaleon {

// Which transformed band samples of a block become output.
struct BlockOutputSpan {
    int32_t skip = 0;  // leading band samples that are not output
    int32_t emit = 0;  // samples output after those; <= 0 means none
};

// The span of a block of `count` capture samples (overlap included) for a
// group of decimation `decimation` whose filter spans `filterSpan` samples.
// The output of consecutive blocks joins without gap or overlap, output sample
// j standing for capture sample j * decimation.
BlockOutputSpan BlockOutput(int32_t filterSpan, int32_t decimation, int32_t count, bool firstBlock,
                            bool lastBlock);

// The span of the group's next block of `count` capture samples.
inline BlockOutputSpan BlockOutputOf(const ChannelGroup& group, int32_t count, bool lastBlock) {
    return BlockOutput(group.geometry.filterSpan, group.decimation, count, group.firstBlock, lastBlock);
}

// What one channel's steps for one block read and write. The band, the plan's
// work matrix and the output are the caller's: schedules that run several
// channels at once give each its own.
struct ChannelStep {
    const ChannelGroup* group = nullptr;
    OutputChannel* channel = nullptr;
    const ComplexFloat* spectrum = nullptr;  // fftSize bins in natural DFT order
    ComplexFloat* band = nullptr;            // group->bandSize points
    const FftPlan* plan = nullptr;           // the band's inverse transform
    void* out = nullptr;                     // room for span.emit samples of the channel's output type
    BlockOutputSpan span;
    int64_t blockIndex = 0;  // counted from 0 at the capture's start
};

// band[k] for k in [begin, end): the bin at offset k from the channel's centre
// bin (offset k - M for k >= M/2) times the filter's response[k].
void ExtractBand(const ChannelStep& step, int32_t begin, int32_t end);

// The band's unscaled inverse transform, in place (the division by the band
// size is folded into the output scale); on `threads` when given.
void TransformBand(const ChannelStep& step, const FactoredThreads* threads = nullptr);

// The step's band as a factored band plan reads it straight from the
// spectrum, weighted as ExtractBand weights it.
WeightedBins BinsOf(const ChannelStep& step);

// ExtractBand over the whole band, then TransformBand: the same values. A
// factored band plan weights the bins as its first pass reads them, so the
// band is written once, by the last pass, instead of three times.
void ExtractAndTransformBand(const ChannelStep& step, const FactoredThreads* threads = nullptr);

// The oscillator and the conversion to the output type of output samples
// [first, first + count) (see CorrectFrequency).
void CorrectBand(const ChannelStep& step, int32_t first, int32_t count);

// Extraction, transform and correction of the whole block on this thread:
// the samples are then in step.out.
void RunChannelStep(const ChannelStep& step);

// Hands the span's samples in step.out to the channel's file or sink.
void WriteStep(const ChannelStep& step);

}  // namespace tessaleon
