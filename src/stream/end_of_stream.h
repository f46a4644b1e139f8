// The end of the capture: the final partial block, then the release of
// everything streaming used.
#pragma once

#include "stream/block_stream.h"

namespace tessaleon {

// Transforms what is left in the block buffer as the last block, closes every
// output file (ascending decimation, then registration order) and releases
// the block buffers, the groups and the block plan. Harmless twice.
void FinishStream(BlockStream& stream);

// The release half of FinishStream: closes every output file and releases the
// block buffers, the groups and the block plan, transforming nothing. For a
// run that ends before the capture does.
void ReleaseStream(BlockStream& stream);

// ReleaseGroup on every group in ascending decimation order, then empties the registry.
void ReleaseAllGroups(BlockStream& stream);

}  // namespace tessaleon
