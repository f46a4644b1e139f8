#include "stream/block_assembly.h"

#include "dsp/vector_buffer.h"
#include "stream/block_transform.h"

namespace tessaleon {

bool FeedChunk(BlockStream& stream, const ComplexInt16* chunk, int32_t count) {
    if (stream.blockBuffer == nullptr || stream.groups.empty()) return false;
    constexpr int32_t overlap = kBlockOverlap;
    constexpr int32_t blockLength = kBlockLength;
    ComplexInt16* block = stream.blockBuffer;
    int32_t position = 0;
    int32_t remaining = count;
    while (remaining > 0) {
        if (stream.blockFill + remaining < blockLength) {
            CopyComplexInt16(chunk + position, block + stream.blockFill, remaining);
            stream.blockFill += remaining;
            break;
        }
        const int32_t needed = blockLength - stream.blockFill;
        CopyComplexInt16(chunk + position, block + stream.blockFill, needed);
        stream.blockFill = 0;
        TransformBlock(stream, block, blockLength, false);
        if (needed >= overlap) {
            // The next block's overlap lies in this chunk: take it again from there.
            position += needed - overlap;
            remaining -= needed - overlap;
        } else {
            // Part of the overlap came in an earlier chunk: move it to the front.
            CopyComplexInt16(block + blockLength - overlap, block, overlap);
            stream.blockFill = overlap;
            position += needed;
            remaining -= needed;
        }
    }
    return true;
}

}  // namespace tessaleon
