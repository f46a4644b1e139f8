#include "stream/block_assembly.h"

#include "dsp/vector_buffer.h"
#include "stream/block_transform.h"

namespace tessaleon {

namespace {

void CopySamples(const ComplexInt16* from, ComplexInt16* to, int32_t count) { CopyComplexInt16(from, to, count); }
void CopySamples(const ComplexFloat* from, ComplexFloat* to, int32_t count) { CopyComplexFloat(from, to, count); }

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

void MoveOverlapToFront(ComplexInt16* block) { CopySamples(block + kBlockLength - kBlockOverlap, block, kBlockOverlap); }
void MoveOverlapToFront(ComplexFloat* block) { CopySamples(block + kBlockLength - kBlockOverlap, block, kBlockOverlap); }

void HoldOverlapOf(BlockStream& stream, const ComplexInt16* block) {
    CopySamples(block + kBlockLength - kBlockOverlap, stream.blockBuffer, kBlockOverlap);
    stream.blockFill = kBlockOverlap;
}
void HoldOverlapOf(BlockStream& stream, const ComplexFloat* block) {
    CopySamples(block + kBlockLength - kBlockOverlap, stream.floatBlockBuffer, kBlockOverlap);
    stream.blockFill = kBlockOverlap;
}

bool FeedChunk(BlockStream& stream, const ComplexInt16* chunk, int32_t count) {
    if (stream.blockBuffer == nullptr || stream.groups.empty()) return false;
    FeedInto(stream, stream.blockBuffer, chunk, count);
    return true;
}

bool FeedChunk(BlockStream& stream, const ComplexFloat* chunk, int32_t count) {
    if (stream.floatBlockBuffer == nullptr || stream.groups.empty()) return false;
    FeedInto(stream, stream.floatBlockBuffer, chunk, count);
    return true;
}

}  // namespace tessaleon
