#include "engine/channelizer.h"

#include "stream/end_of_stream.h"

namespace tessaleon {

Channelizer* CreateChannelizer(int64_t sampleRate, const char* inputPath, const char* outputDir) {
    auto* channelizer = new Channelizer;
    channelizer->inputPath = inputPath != nullptr ? inputPath : "";
    channelizer->sampleRate = sampleRate;
    channelizer->outputDir = outputDir != nullptr ? outputDir : "";
    OpenBlockStream(channelizer->stream);
    return channelizer;
}

void ReleaseChannelizer(Channelizer*& channelizer) {
    if (channelizer == nullptr) return;
    ReleaseStream(channelizer->stream);
    delete channelizer;
    channelizer = nullptr;
}

}  // namespace tessaleon
