#include "stream/block_transform.h"
#include "dsp/vector_clones.h"

#include "dsp/vector_buffer.h"
#include "stream/band_extraction.h"

namespace tessaleon {

TESSALEON_VECTOR_CLONES void ConvertToFloat(const ComplexInt16* samples, ComplexFloat* destination, int32_t count) {
    const int16_t* in = &samples[0].i;
    float* out = &destination[0].re;
    const int64_t values = int64_t{2} * count;
    for (int64_t k = 0; k < values; ++k) out[k] = static_cast<float>(in[k]);
}

void TransformBlock(Channelizer& channelizer, const ComplexInt16* samples, int32_t count, bool lastBlock) {
    ZeroComplexFloat(channelizer.spectrum + count, channelizer.fftSize - count);
    ConvertToFloat(samples, channelizer.spectrum, count);
    ExecuteFft(*channelizer.blockPlan, channelizer.spectrum);
    if (channelizer.blockSpectrumObserver) channelizer.blockSpectrumObserver(channelizer.spectrum, count);
    const int64_t blockIndex = channelizer.blocksTransformed++;
    for (auto& [decimation, group] : channelizer.groups) {
        ProcessBlock(*group, channelizer.spectrum, count, lastBlock, blockIndex);
    }
}

}  // namespace tessaleon
