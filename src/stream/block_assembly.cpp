#include "stream/block_assembly.h"

#include "dsp/vector_buffer.h"
#include "stream/block_transform.h"

namespace tessaleon {

namespace {

template <typename Held>
void FeedInto(BlockStream& stream, Held* block, const Held* chunk, int32_t count) {
    constexpr int32_t overlap = kBlockOverlap;
    constexpr int32_t blockLength = kBlockLength;
    int32_t position = 0;
    int32_t remaining = count;
    while (remaining > 0) {
        if (stream.blockFill + remaining < blockLength) {
            CopySamples(chunk + position, block + stream.blockFill, remaining);
            stream.blockFill += remaining;
            break;
        }
        const int32_t needed = blockLength - stream.blockFill;
        CopySamples(chunk + position, block + stream.blockFill, needed);
        stream.blockFill = 0;
        TransformBlock(stream, block, blockLength, false);
        if (stream.readAhead != nullptr && stream.readAhead->parts > 0) {
            // The transform moved the overlap to the front and is reading the
            // next block's samples behind it; the chunk ended with this block.
            stream.blockFill = overlap;
            break;
        }
        if (needed >= overlap) {
            // The next block's overlap lies in this chunk: take it again from there.
            position += needed - overlap;
            remaining -= needed - overlap;
        } else {
            // Part of the overlap came in an earlier chunk: move it to the front.
            MoveOverlapToFront(block);
            stream.blockFill = overlap;
            position += needed;
            remaining -= needed;
        }
    }
}

}  // namespace

template <HeldSample Sample>
void MoveOverlapToFront(Sample* block) {
    CopySamples(block + kBlockLength - kBlockOverlap, block, kBlockOverlap);
}
template void MoveOverlapToFront(ComplexInt16*);
template void MoveOverlapToFront(ComplexFloat*);

template <HeldSample Sample>
void HoldOverlapOf(BlockStream& stream, const Sample* block) {
    CopySamples(block + kBlockLength - kBlockOverlap, stream.block.As<Sample>(), kBlockOverlap);
    stream.blockFill = kBlockOverlap;
}
template void HoldOverlapOf(BlockStream&, const ComplexInt16*);
template void HoldOverlapOf(BlockStream&, const ComplexFloat*);

template <HeldSample Sample>
bool FeedChunk(BlockStream& stream, const Sample* chunk, int32_t count) {
    if (!StreamHolds<Sample>(stream) || stream.groups.empty()) return false;
    FeedInto(stream, stream.block.As<Sample>(), chunk, count);
    return true;
}
template bool FeedChunk(BlockStream&, const ComplexInt16*, int32_t);
template bool FeedChunk(BlockStream&, const ComplexFloat*, int32_t);

}  // namespace tessaleon
