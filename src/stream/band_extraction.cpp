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
    ExtractBandPart(channel, spectrum, fftSize, response, band, bandSize, 0, bandSize);
}

void ExtractBandPart(const OutputChannel& channel, const ComplexFloat* spectrum, int32_t fftSize,
                     const ComplexFloat* response, ComplexFloat* band, int32_t bandSize, int32_t begin, int32_t end) {
    const int32_t half = bandSize / 2;
    // The centre bin and above go to the front, the bins below the centre to the back.
    if (begin < half) {
        const int32_t stop = end < half ? end : half;
        WeightBins(spectrum, fftSize, channel.startBin + half + begin, response + begin, band + begin, stop - begin);
    }
    if (end > half) {
        const int32_t start = begin > half ? begin : half;
        WeightBins(spectrum, fftSize, channel.startBin + (start - half), response + start, band + start, end - start);
    }
}

int32_t ProcessBlock(ChannelGroup& group, const ComplexFloat* spectrum, int32_t count, bool lastBlock,
                     int64_t blockIndex, BlockWorkers* workers) {
    CompleteFilterDesign(group);  // where no run has finished it
    const BlockOutputSpan span = BlockOutput(kFilterSpan, group.decimation, count, group.firstBlock, lastBlock);
    group.firstBlock = false;
    if (workers != nullptr) {
        if (ProcessChannelsOnWorkers(*workers, group, spectrum, span.skip, span.emit, blockIndex))
            group.samplesWritten += span.emit;
        return span.emit;
    }
    for (OutputChannel* channel : group.channels) {
        ExtractBand(*channel, spectrum, kFftSize, group.filterResponse, group.bandBuffer, group.bandSize);
        // The division by the band size is folded into the output scale.
        ExecuteInverseFftUnscaled(*group.inversePlan, group.bandBuffer);
        if (channel->floatSink) {
            CorrectFrequencyToFloat(*channel, group, group.bandBuffer + span.skip, group.floatOutputBuffer, span.emit,
                                    blockIndex);
            WriteFloatSamples(*channel, group.floatOutputBuffer, span.emit);
            continue;
        }
        CorrectFrequency(*channel, group, group.bandBuffer + span.skip, group.outputBuffer, span.emit, blockIndex);
        WriteSamples(*channel, group.outputBuffer, span.emit);
    }
    group.samplesWritten += span.emit;
    return span.emit;
}

}  // namespace tessaleon
