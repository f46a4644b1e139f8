#include "stream/block_transform.h"
#include "dsp/fft_plan.h"
#include "stream/band_extraction.h"

namespace tessaleon {

namespace {

void ShareSpectrum(BlockStream& stream, int32_t count, bool lastBlock) {
    // The last block's samples, where the transform's first pass did not write them.
    if (stream.workers != nullptr) WritePendingOutputs(*stream.workers);
    if (stream.blockSpectrumObserver) stream.blockSpectrumObserver(stream.spectrum, count);
    const int64_t blockIndex = stream.blocksTransformed++;
    for (auto& [decimation, group] : stream.groups) {
        ProcessBlock(*group, stream.spectrum, count, lastBlock, blockIndex, stream.workers);
    }
}

const FactoredThreads* ThreadsOf(const BlockStream& stream) {
    return stream.workers != nullptr ? &stream.workers->blockThreads : nullptr;
}

}  // namespace

void TransformBlock(BlockStream& stream, const ComplexInt16* samples, int32_t count, bool lastBlock) {
    ExecuteFftOfSamples(*stream.blockPlan, samples, count, stream.spectrum, ThreadsOf(stream));
    ShareSpectrum(stream, count, lastBlock);
}

void TransformBlock(BlockStream& stream, const ComplexFloat* samples, int32_t count, bool lastBlock) {
    ExecuteFftOfSamples(*stream.blockPlan, samples, count, kFullScale, stream.spectrum, ThreadsOf(stream));
    ShareSpectrum(stream, count, lastBlock);
}

}  // namespace tessaleon
