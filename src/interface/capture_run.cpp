#include "interface/capture_run.h"

#include "dsp/vector_buffer.h"
#include "stream/block_assembly.h"
#include "stream/capture_reader.h"
#include "stream/end_of_stream.h"

namespace tessaleon {

bool RunCapture(Channelizer& channelizer, const CaptureProgress& progress) {
    if (!channelizer.usable) return false;
    CaptureReader* reader = OpenCapture(channelizer.inputPath);
    if (reader == nullptr) return false;
    ComplexInt16* chunk = AllocateComplexInt16(kReadChunk);
    int64_t samplesRead = 0;
    for (;;) {
        const int32_t count = ReadCaptureSamples(*reader, chunk, kReadChunk);
        if (count == 0) break;
        FeedChunk(channelizer, chunk, count);
        samplesRead += count;
        if (progress) progress(samplesRead);
    }
    FinishStream(channelizer);
    CloseCapture(reader);
    FreeBuffer(chunk);
    return true;
}

}  // namespace tessaleon
