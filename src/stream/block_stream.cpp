#include "stream/block_stream.h"

#include "dsp/vector_buffer.h"
#include "stream/end_of_stream.h"

namespace tessaleon {

bool OpenBlockStream(BlockStream& stream, bool floatBlock) {
    AllocateSamples(stream.block, kBlockLength, floatBlock);
    stream.spectrum = AllocateComplexFloat(kFftSize);
    if (BlockStreamIsOpen(stream) && stream.spectrum != nullptr)
        stream.blockPlan = BuildFftPlan(kFftOrder, FftDirection::Forward, stream.spectrum);
    if (stream.blockPlan == nullptr) {
        ReleaseStream(stream);
        return false;
    }
    return true;
}

}  // namespace tessaleon
