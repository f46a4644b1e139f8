// The reference of the throughput ratios: one bare forward transform of the
// block size, as the engine's block plan runs it.
#pragma once

#include <cstdint>

namespace tessaleon::bench {

// Seconds of one transform: the mean over max(transforms, 3) of them.
double BareTransformSeconds(int64_t transforms);

}  // namespace tessaleon::bench
