#include "stream/band_extraction.h"
#include "dsp/vector_clones.h"

#include "stream/frequency_correction.h"

namespace tessaleon {

BlockOutputSpan BlockOutput(int32_t filterSpan, int32_t decimation, int32_t count, bool firstBlock,
                            bool lastBlock) {
    const int32_t span = filterSpan - 1;
    const int32_t delay = span / 2;  // the filter's delay in capture samples
    BlockOutputSpan out;
    if (firstBlock) {
        out.skip = span / (2 * decimation);
        out.emit = (count - delay) / decimation;
    } else {
        out.skip = span / decimation;
        out.emit = (count - span) / decimation;
    }
    if (lastBlock) {
        // The zeros after the last sample complete the convolution, so the
        // output runs on to the capture's end; a lone block covers all of it.
        out.emit = firstBlock ? count / decimation : (count - delay) / decimation;
    }
    return out;
}

namespace {

TESSALEON_VECTOR_KERNEL void MultiplyComplexKernel(const ComplexFloat* a, const ComplexFloat* b, ComplexFloat* product,
                                                   int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        const float re = a[k].re * b[k].re - a[k].im * b[k].im;
        const float im = a[k].re * b[k].im + a[k].im * b[k].re;
        product[k].re = re;
        product[k].im = im;
    }
}
TESSALEON_VECTOR_DISPATCH(MultiplyComplex,
                          (const ComplexFloat* a, const ComplexFloat* b, ComplexFloat* product, int32_t count),
                          (a, b, product, count))

// Weights `count` consecutive bins of the centred spectrum from
// `centredStart` on; in natural order they wrap at most once.
void WeightBins(const ComplexFloat* spectrum, int32_t fftSize, int32_t centredStart, const ComplexFloat* weights,
                ComplexFloat* band, int32_t count) {
    const int32_t first = (centredStart + fftSize / 2) & (fftSize - 1);
    const int32_t beforeWrap = count < fftSize - first ? count : fftSize - first;
    MultiplyComplex(spectrum + first, weights, band, beforeWrap);
    MultiplyComplex(spectrum, weights + beforeWrap, band + beforeWrap, count - beforeWrap);
}

}  // namespace

void ExtractBand(const OutputChannel& channel, const ComplexFloat* spectrum, int32_t fftSize,
                 const ComplexFloat* response, ComplexFloat* band, int32_t bandSize) {
    const int32_t half = bandSize / 2;
    // The centre bin and above go to the front, the bins below the centre to the back.
    WeightBins(spectrum, fftSize, channel.startBin + half, response, band, half);
    WeightBins(spectrum, fftSize, channel.startBin, response + half, band + half, bandSize - half);
}

int32_t ProcessBlock(ChannelGroup& group, const ComplexFloat* spectrum, int32_t count, bool lastBlock,
                     int64_t blockIndex) {
    const BlockOutputSpan span = BlockOutput(group.filterSpan, group.decimation, count, group.firstBlock, lastBlock);
    group.firstBlock = false;
    for (OutputChannel* channel : group.channels) {
        ExtractBand(*channel, spectrum, group.fftSize, group.filterResponse, group.bandBuffer, group.bandSize);
        // The division by the band size is folded into the output scale.
        ExecuteInverseFftUnscaled(*group.inversePlan, group.bandBuffer);
        CorrectFrequency(*channel, group, group.bandBuffer + span.skip, group.outputBuffer, span.emit, blockIndex);
        WriteSamples(*channel, group.outputBuffer, span.emit);
    }
    group.samplesWritten += span.emit;
    return span.emit;
}

}  // namespace tessaleon
