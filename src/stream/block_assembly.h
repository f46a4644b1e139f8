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
bool FeedChunk(BlockStream& stream, const ComplexInt16* chunk, int32_t count);
// The same for a stream that holds a float block (values on the scale of 1).
bool FeedChunk(BlockStream& stream, const ComplexFloat* chunk, int32_t count);

// Takes the last kBlockOverlap samples of `block`, a whole block that was
// transformed where it lay (a mapped capture's), as the beginning of the
// next block. The stream held nothing before.
void HoldOverlapOf(BlockStream& stream, const ComplexInt16* block);
void HoldOverlapOf(BlockStream& stream, const ComplexFloat* block);

// Moves the block's last kBlockOverlap samples to its front, where the next
// block begins with them.
void MoveOverlapToFront(ComplexInt16* block);
void MoveOverlapToFront(ComplexFloat* block);

}  // namespace tessaleon
