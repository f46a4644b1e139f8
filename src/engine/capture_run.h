// Start's read loop, over the whole capture or a range of blocks.
//
// Block k begins at capture sample k * blockAdvance and carries its own
// history, and every output sample depends only on its absolute index, so
// any range of blocks can be computed on its own and gives exactly the
// samples that a whole run gives for those blocks.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/block_range.h"
#include "engine/channelizer.h"

namespace tessaleon {

// Called after each read with the number of capture samples read so far.
using CaptureProgress = std::function<void(int64_t samplesRead)>;

// Reads the blocks of `range` from the capture, transforms them and writes
// every channel's samples for them; a range that reaches the capture's end
// includes its final block. The channels' files receive the range's samples
// from their current position. Closes the files and releases the streaming
// state at the end. Returns false, changing nothing, when the channelizer is
// not usable or the capture cannot be opened (or, for a range that does not
// start at block 0, cannot be read from there).
bool RunCaptureRange(Channelizer& channelizer, BlockRange range, const CaptureProgress& progress = {});

}  // namespace tessaleon
