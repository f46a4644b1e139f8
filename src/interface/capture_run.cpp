#include "interface/capture_run.h"

#include "stream/block_assembly.h"
#include "stream/capture_reader.h"
#include "stream/end_of_stream.h"

namespace tessaleon {

bool RunCapture(Channelizer& channelizer, const CaptureProgress& progress) {
    if (!channelizer.usable) return false;
    CaptureReader* reader = OpenCapture(channelizer.inputPath);
    if (reader == nullptr) return false;
    // The capture is read straight into the rest of the block being filled, so
    // each request completes one block and no sample is copied on the way.
    // Once streaming has released the block buffer there is nothing to feed.
    int64_t samplesRead = 0;
    while (channelizer.blockBuffer != nullptr) {
        ComplexInt16* rest = channelizer.blockBuffer + channelizer.blockFill;
        const int32_t count = ReadCaptureSamples(*reader, rest, channelizer.blockLength - channelizer.blockFill);
        if (count == 0) break;
        FeedChunk(channelizer, rest, count);
        samplesRead += count;
        if (progress) progress(samplesRead);
    }
    FinishStream(channelizer);
    CloseCapture(reader);
    return true;
}

}  // namespace tessaleon
