// Ranges of blocks, and how many output samples come before a block.
#pragma once

#include <cstdint>
#include <limits>

#include "engine/block_geometry.h"

namespace tessaleon {

// Blocks [first, end) of the capture; the default is the whole capture.
struct BlockRange {
    int64_t first = 0;
    int64_t end = std::numeric_limits<int64_t>::max();
};

// Block transforms of a capture of `samples` samples: every complete block,
// then the final partial one (none for an empty capture), at block order `blockOrder`.
int64_t CountBlockTransforms(int64_t samples, int32_t blockOrder = kDefaultBlockOrder);

// Output samples at decimation `decimation` that come before block `block`;
// at block CountBlockTransforms(samples) and beyond, all samples / decimation.
int64_t OutputSamplesBefore(int64_t block, int64_t samples, int32_t decimation,
                            int32_t blockOrder = kDefaultBlockOrder);

}  // namespace tessaleon
