/*
 * Sizes and takes the memory of a block stream: the block, its spectrum and the forward
 * transform's plan.
 */
#include "stream/block_stream.h"

#include "dsp/vector_buffer.h"
#include "stream/end_of_stream.h"

namespace tessaleon {

int64_t BlockStreamBytes(bool floatBlock) {
    return BufferBytes(int64_t{kBlockLength} * SampleBytes(floatBlock)) + BufferBytesOf<ComplexFloat>(kFftSize) +
           FftPlanBytes(kFftOrder, false);
}

bool OpenBlockStream(BlockStream& stream, bool floatBlock) {
    AllocateSamples(stream.block, kBlockLength, floatBlock);
    stream.spectrum.reset(AllocateComplexFloat(kFftSize));
    if (BlockStreamIsOpen(stream) && stream.spectrum != nullptr)
        stream.blockPlan = BuildFftPlan(kFftOrder, FftDirection::Forward, stream.spectrum.get());
    // One test covers all three: if a buffer is missing the plan is never built and stays null,
    // provided the stream came in without one.
    if (stream.blockPlan == nullptr) {
        ReleaseStream(stream);
        return false;
    }
    return true;
}

}  // namespace tessaleon
