#include "stream/block_transform.h"
#include "dsp/fft_plan.h"
#include "stream/band_extraction.h"

namespace tessaleon {

void TransformBlock(BlockStream& stream, const ComplexInt16* samples, int32_t count, bool lastBlock) {
    ExecuteFftOfSamples(*stream.blockPlan, samples, count, stream.spectrum,
                        stream.workers != nullptr ? &stream.workers->threads : nullptr);
    if (stream.blockSpectrumObserver) stream.blockSpectrumObserver(stream.spectrum, count);
    const int64_t blockIndex = stream.blocksTransformed++;
    for (auto& [decimation, group] : stream.groups) {
        ProcessBlock(*group, stream.spectrum, count, lastBlock, blockIndex, stream.workers);
    }
}

}  // namespace tessaleon
