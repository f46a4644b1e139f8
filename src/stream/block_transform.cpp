#include "stream/block_transform.h"
#include "dsp/fft_plan.h"
#include "stream/band_extraction.h"

namespace tessaleon {

void TransformBlock(Channelizer& channelizer, const ComplexInt16* samples, int32_t count, bool lastBlock) {
    ExecuteFftOfSamples(*channelizer.blockPlan, samples, count, channelizer.spectrum);
    if (channelizer.blockSpectrumObserver) channelizer.blockSpectrumObserver(channelizer.spectrum, count);
    const int64_t blockIndex = channelizer.blocksTransformed++;
    for (auto& [decimation, group] : channelizer.groups) {
        ProcessBlock(*group, channelizer.spectrum, count, lastBlock, blockIndex);
    }
}

}  // namespace tessaleon
