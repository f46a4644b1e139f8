// The one forward transform per block, shared by every channel group.
#pragma once

#include <cstdint>

#include "stream/block_stream.h"

namespace tessaleon {

// Converts `count` samples to floating point, zero-pads them to kFftSize
// points, transforms them in place in `spectrum` (unscaled, natural DFT
// order) and hands the spectrum to every group in ascending decimation order.
// A float block is on the scale of 1 (each value is multiplied by 32768 on
// its way into the transform).
template <HeldSample Sample>
void TransformBlock(BlockStream& stream, const Sample* samples, int32_t count, bool lastBlock);

}  // namespace tessaleon
