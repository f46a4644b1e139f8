// The four functions a host sees.
#include "tessaleon.h"

#include "interface/capture_run.h"
#include "interface/channelizer.h"
#include "interface/signal_registration.h"

using tessaleon::Channelizer;

namespace {
Channelizer* FromHandle(TessaleonChannelizer* handle) { return reinterpret_cast<Channelizer*>(handle); }
}  // namespace

extern "C" {

TESSALEON_API TessaleonChannelizer* InitKZW(int64_t sampleRate, const char* inputPath, const char* outputDir) {
    return reinterpret_cast<TessaleonChannelizer*>(tessaleon::CreateChannelizer(sampleRate, inputPath, outputDir));
}

TESSALEON_API uint8_t AddSignals(TessaleonChannelizer* handle, const int64_t* frequencies,
                                 const int32_t* decimations, int32_t count) {
    Channelizer* channelizer = FromHandle(handle);
    if (channelizer == nullptr) return 0;
    if (count <= 0) return 1;
    const bool arraysPresent = frequencies != nullptr && decimations != nullptr;
    for (int32_t i = 0; i < count; ++i) {
        if (!arraysPresent || !tessaleon::RegisterSignal(*channelizer, frequencies[i], decimations[i])) {
            tessaleon::ReleaseChannelizer(channelizer);
            return 0;
        }
    }
    return 1;
}

TESSALEON_API void Start(TessaleonChannelizer* handle) {
    Channelizer* channelizer = FromHandle(handle);
    if (channelizer != nullptr) tessaleon::RunCapture(*channelizer);
}

TESSALEON_API void FreeKZW(TessaleonChannelizer* handle) {
    Channelizer* channelizer = FromHandle(handle);
    tessaleon::ReleaseChannelizer(channelizer);
}

}  // extern "C"
