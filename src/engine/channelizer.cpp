#include "engine/channelizer.h"

#include "stream/end_of_stream.h"

namespace tessaleon {

Channelizer* CreateChannelizer(int64_t sampleRate, const char* inputPath, const char* outputDir,
                               const CaptureLayout& layout) {
    auto* channelizer = new Channelizer;
    channelizer->inputPath = inputPath != nullptr ? inputPath : "";
    channelizer->sampleRate = sampleRate;
    channelizer->outputDir = outputDir != nullptr ? outputDir : "";
    channelizer->layout = layout;
    OpenBlockStream(channelizer->stream, !SampleTypeIsInteger16(layout.type));
    return channelizer;
}

void ReleaseChannelizer(Channelizer*& channelizer) {
    if (channelizer == nullptr) return;
    ReleaseStream(channelizer->stream);
    delete channelizer;
    channelizer = nullptr;
}

}  // namespace tessaleon
