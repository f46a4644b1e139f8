// Cutting the capture stream into overlapping blocks.
#pragma once

#include <cstdint>

#include "stream/block_stream.h"

namespace tessaleon {

// Appends `count` capture samples to the block being filled and transforms
// every block that completes; each block after the first begins with the last
// kBlockOverlap samples of the one before. Every sample has been copied or
// transformed on return. False when the chunk was refused (no group, or the
// buffers are already released).
// The chunk's type is the stream's block's (floats on the scale of 1).
template <HeldSample Sample>
bool FeedChunk(BlockStream& stream, const Sample* chunk, int32_t count);

// Takes the last kBlockOverlap samples of `block`, a whole block that was
// transformed where it lay (a mapped capture's), as the beginning of the
// next block. The stream held nothing before.
template <HeldSample Sample>
void HoldOverlapOf(BlockStream& stream, const Sample* block);

// Moves the block's last kBlockOverlap samples to its front, where the next
// block begins with them.
template <HeldSample Sample>
void MoveOverlapToFront(Sample* block);

}  // namespace tessaleon
