#include "stream/block_stream.h"

#include "dsp/vector_buffer.h"
#include "stream/end_of_stream.h"

namespace tessaleon {

int64_t BlockStreamBytes(bool floatBlock, const BlockGeometry& geometry) {
    return BufferBytes(int64_t{geometry.blockLength} * SampleBytes(floatBlock)) +
           BufferBytesOf<ComplexFloat>(geometry.fftSize) + FftPlanBytes(geometry.order, false);
}

bool OpenBlockStream(BlockStream& stream, bool floatBlock) {
    AllocateSamples(stream.block, stream.geometry.blockLength, floatBlock);
    stream.spectrum.reset(AllocateComplexFloat(stream.geometry.fftSize));
    if (BlockStreamIsOpen(stream) && stream.spectrum != nullptr)
        stream.blockPlan = BuildFftPlan(stream.geometry.order, FftDirection::Forward, stream.spectrum.get());
    if (stream.blockPlan == nullptr) {
        ReleaseStream(stream);
        return false;
    }
    return true;
}

}  // namespace tessaleon
