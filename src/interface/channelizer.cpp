/*
 * Creates a channelizer with its block sizes, buffers and forward FFT plan, and tears it down
 * again. Whoever creates one owns it until the release, which also frees its groups.
 */
#include "interface/channelizer.h"

#include "dsp/vector_buffer.h"
#include "stream/end_of_stream.h"

namespace tessaleon {

Channelizer* CreateChannelizer(int64_t sampleRate, const char* inputPath, const char* outputDir) {
    auto* channelizer = new Channelizer;
    channelizer->inputPath = inputPath != nullptr ? inputPath : "";
    channelizer->sampleRate = sampleRate;
    channelizer->fftOrder = kFftOrder;
    channelizer->outputDir = outputDir != nullptr ? outputDir : "";
    channelizer->fftSize = int32_t{1} << channelizer->fftOrder;
    channelizer->filterSpan = (int32_t{1} << (channelizer->fftOrder - 5)) + 1;
    // Makes blockLength + filterSpan - 1 equal fftSize: an order of 10 would give 1024, a span of
    // 33 and blocks of 992.
    channelizer->blockLength = channelizer->fftSize - channelizer->filterSpan + 1;
    channelizer->blockBuffer = AllocateComplexInt16(channelizer->blockLength);
    channelizer->spectrum = AllocateComplexFloat(channelizer->fftSize);
    // The plan is built on the spectrum buffer, which must therefore be allocated first.
    channelizer->blockPlan = BuildFftPlan(channelizer->fftOrder, FftDirection::Forward, channelizer->spectrum);
    return channelizer;
}

void ReleaseChannelizer(Channelizer*& channelizer) {
    if (channelizer == nullptr) return;
    FreeBufferAndClear(channelizer->spectrum);
    FreeBufferAndClear(channelizer->blockBuffer);
    ReleaseAllGroups(*channelizer);
    ReleaseFftPlan(channelizer->blockPlan);
    delete channelizer;
    // Clears the caller's own pointer, so releasing it again does nothing.
    channelizer = nullptr;
}

}  // namespace tessaleon
