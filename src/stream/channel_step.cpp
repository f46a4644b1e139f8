/*
 * Works out which samples of a transformed block become output, and takes one channel from the
 * block's spectrum to samples for its file or sink. The band is filled with weighted bins, inverse
 * transformed in place, corrected into the step's output buffer and then written. Each stage reads
 * what the one before left in those buffers, so a stage split into ranges must be complete before
 * the next begins.
 */
#include "stream/channel_step.h"
#include "dsp/vector_clones.h"

#include "stream/frequency_correction.h"

namespace tessaleon {

// With filterSpan 9, decimation 4 and count 40, span is 8 and delay 4: a first block skips 1 and
// emits 9, a middle one skips 2 and emits 8. If the second block starts 8 samples back, at 32, its
// first output stands for sample 36, right after the first block's last at 32.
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
    // With the same numbers a last block emits 9, or 10 when it is also the first.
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
        // Both parts are computed before either is stored, so `product` may be the same array as
        // `a` or `b`.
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
    // The mask needs a power-of-two fftSize. For fftSize 16, centredStart 6 and count 4, first is
    // 14 and beforeWrap 2: bins 14 and 15, then 0 and 1.
    const int32_t first = (centredStart + fftSize / 2) & (fftSize - 1);
    const int32_t beforeWrap = count < fftSize - first ? count : fftSize - first;
    MultiplyComplex(spectrum + first, weights, band, beforeWrap);
    MultiplyComplex(spectrum, weights + beforeWrap, band + beforeWrap, count - beforeWrap);
}

}  // namespace

void ExtractBand(const ChannelStep& step, int32_t begin, int32_t end) {
    // For bandSize 8 and startBin 4, the range [2, 6) puts centred bins 10 and 11 in band[2..3],
    // then 4 and 5 in band[4..5]. Disjoint ranges write disjoint points.
    const int32_t half = step.group->bandSize / 2;
    const int32_t startBin = step.channel->startBin;
    const ComplexFloat* response = step.group->filterResponse.get();
    // The centre bin and above go to the front, the bins below the centre to the back.
    if (begin < half) {
        const int32_t stop = end < half ? end : half;
        WeightBins(step.spectrum, step.group->geometry.fftSize, startBin + half + begin, response + begin, step.band + begin,
                   stop - begin);
    }
    if (end > half) {
        const int32_t start = begin > half ? begin : half;
        WeightBins(step.spectrum, step.group->geometry.fftSize, startBin + (start - half), response + start, step.band + start,
                   end - start);
    }
}

void TransformBand(const ChannelStep& step, const FactoredThreads* threads) {
    ExecuteInverseFftUnscaled(*step.plan, step.band, threads);
}

WeightedBins BinsOf(const ChannelStep& step) {
    const int32_t fftSize = step.group->geometry.fftSize;
    // The bin that ExtractBand puts in band[0], already in natural order.
    const int32_t firstBin = (step.channel->startBin + step.group->bandSize / 2 + fftSize / 2) & (fftSize - 1);
    return {step.spectrum, fftSize, firstBin, step.group->filterResponse.get()};
}

void ExtractAndTransformBand(const ChannelStep& step, const FactoredThreads* threads) {
    // This path must not call ExtractBand as well, since the plan applies the filter response
    // itself.
    if (step.plan->factored != nullptr) {
        ExecuteFactoredFftOfBins(*step.plan->factored, BinsOf(step), step.band, threads);
        return;
    }
    ExtractBand(step, 0, step.group->bandSize);
    TransformBand(step, threads);
}

void CorrectBand(const ChannelStep& step, int32_t first, int32_t count) {
    // `first` and `count` index output samples, so the skip is applied here once.
    const ComplexFloat* band = step.band + step.span.skip;
    if (PutsOutFloats(*step.channel)) {
        CorrectFrequency(*step.channel, *step.group, band, static_cast<ComplexFloat*>(step.out), step.span.emit,
                         step.blockIndex, first, count);
    } else {
        CorrectFrequency(*step.channel, *step.group, band, static_cast<ComplexInt16*>(step.out), step.span.emit,
                         step.blockIndex, first, count);
    }
}

void RunChannelStep(const ChannelStep& step) {
    ExtractAndTransformBand(step);
    CorrectBand(step, 0, step.span.emit);
}

void WriteStep(const ChannelStep& step) {
    // The cast must match the type CorrectBand stored, hence the same test.
    if (PutsOutFloats(*step.channel)) {
        WriteSamples(*step.channel, static_cast<const ComplexFloat*>(step.out), step.span.emit);
    } else {
        WriteSamples(*step.channel, static_cast<const ComplexInt16*>(step.out), step.span.emit);
    }
}

}  // namespace tessaleon
