// Start's read loop, for the exported Start and for programs built on the
// library's internals: progress reports, and runs over a range of blocks.
//
// Block k begins at capture sample k * kBlockAdvance and carries its own
// history, and every output sample depends only on its absolute index, so
// any range of blocks can be computed on its own and gives exactly the
// samples that a whole run gives for those blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "interface/channelizer.h"

namespace tessaleon {

// Called after each read with the number of capture samples read so far.
using CaptureProgress = std::function<void(int64_t samplesRead)>;

// Block transforms of a capture of `samples` samples: every complete block,
// then the final partial one (none for an empty capture).
int64_t CountBlockTransforms(int64_t samples);

// Output samples at decimation `decimation` that come before block `block`;
// at block CountBlockTransforms(samples) and beyond, all samples / decimation.
int64_t OutputSamplesBefore(int64_t block, int64_t samples, int32_t decimation);

// Blocks [first, end) of the capture; the default is the whole capture.
struct BlockRange {
    int64_t first = 0;
    int64_t end = std::numeric_limits<int64_t>::max();
};

// Reads the blocks of `range` from the capture, transforms them and writes
// every channel's samples for them; a range that reaches the capture's end
// includes its final block. The channels' files receive the range's samples
// from their current position. Closes the files and releases the streaming
// state at the end. Returns false, changing nothing, when the channelizer is
// not usable or the capture cannot be opened (or, for a range that does not
// start at block 0, cannot be read from there).
bool RunCaptureRange(Channelizer& channelizer, BlockRange range, const CaptureProgress& progress = {});

// The whole capture: RunCaptureRange over every block. What Start runs.
bool RunCapture(Channelizer& channelizer, const CaptureProgress& progress = {});

}  // namespace tessaleon
