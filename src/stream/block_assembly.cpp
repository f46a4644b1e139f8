#include "stream/block_assembly.h"

#include "dsp/vector_buffer.h"
#include "stream/block_transform.h"

namespace tessaleon {

bool FeedChunk(Channelizer& channelizer, const ComplexInt16* chunk, int32_t count) {
    if (channelizer.blockBuffer == nullptr || channelizer.groups.empty()) return false;
    const int32_t overlap = channelizer.filterSpan - 1;
    const int32_t blockLength = channelizer.blockLength;
    ComplexInt16* block = channelizer.blockBuffer;
    int32_t position = 0;
    int32_t remaining = count;
    while (remaining > 0) {
        if (channelizer.blockFill + remaining < blockLength) {
            CopyComplexInt16(chunk + position, block + channelizer.blockFill, remaining);
            channelizer.blockFill += remaining;
            break;
        }
        const int32_t needed = blockLength - channelizer.blockFill;
        CopyComplexInt16(chunk + position, block + channelizer.blockFill, needed);
        channelizer.blockFill = 0;
        TransformBlock(channelizer, block, blockLength, false);
        if (needed >= overlap) {
            // The next block's overlap lies in this chunk: take it again from there.
            position += needed - overlap;
            remaining -= needed - overlap;
        } else {
            // Part of the overlap came in an earlier chunk: move it to the front.
            CopyComplexInt16(block + blockLength - overlap, block, overlap);
            channelizer.blockFill = overlap;
            position += needed;
            remaining -= needed;
        }
    }
    return true;
}

}  // namespace tessaleon
