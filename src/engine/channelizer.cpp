/*
 * Builds and tears down the channelizer record: creation copies its settings, reduces the rate and
 * opens the block stream, and release ends that stream before deleting the record.
 */
#include "engine/channelizer.h"

#include <numeric>

#include "stream/end_of_stream.h"

namespace tessaleon {

Channelizer* CreateChannelizer(SampleRate sampleRate, const char* inputPath, const char* outputDir,
                               const CaptureLayout& layout) {
    auto channelizer = std::make_unique<Channelizer>();
    channelizer->inputPath = inputPath != nullptr ? inputPath : "";
    // 25000000/12 is taken as 6250000/3; a rate that is not positive stays as
    // it is, and every signal is refused.
    if (sampleRate.numerator > 0 && sampleRate.denominator > 0) {
        // Both terms are positive here, so the divisor is at least 1 and the divisions below are
        // defined.
        const int64_t common = std::gcd(sampleRate.numerator, sampleRate.denominator);
        sampleRate = {sampleRate.numerator / common, sampleRate.denominator / common};
    }
    channelizer->sampleRate = sampleRate;
    channelizer->outputDir = outputDir != nullptr ? outputDir : "";
    channelizer->layout = layout;
    OpenBlockStream(channelizer->stream, !SampleTypeIsInteger16(layout.type));
    return channelizer.release();
}

void ReleaseChannelizer(Channelizer*& channelizer) {
    if (channelizer == nullptr) return;
    // The open stream may point to lentWorkers, so it is released while the record still holds
    // them.
    ReleaseStream(channelizer->stream);
    delete channelizer;
    channelizer = nullptr;
}

}  // namespace tessaleon
