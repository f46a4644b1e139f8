// The four functions a host sees, over the engine. No C++ exception crosses
// into the host: memory that cannot be had ends the call as a refusal would.
#include "tessaleon.h"

#include <exception>

#include "engine/engine.h"
#include "interface/handle.h"

namespace engine = tessaleon::engine;

extern "C" {

TESSALEON_API TessaleonChannelizer* InitKZW(int64_t sampleRate, const char* inputPath, const char* outputDir) {
    try {
        const engine::CaptureSource source{inputPath != nullptr ? inputPath : ""};
        return engine::ToHandle(engine::Create(sampleRate, source, outputDir != nullptr ? outputDir : ""));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Takes the signals in order and stops at the first one refused, releasing the engine along with
// the signals already added. After a 0 for a non-null handle the host must not pass that handle to
// any of these functions again.
TESSALEON_API uint8_t AddSignals(TessaleonChannelizer* handle, const int64_t* frequencies,
                                 const int32_t* decimations, int32_t count) {
    engine::Engine* channelizer = engine::FromHandle(handle);
    if (channelizer == nullptr) return 0;
    // Tested before the arrays, so a count of zero or less succeeds even with null arrays and
    // keeps the engine.
    if (count <= 0) return 1;
    // With a positive count, a null array is refused on the first pass before anything is read
    // from it.
    const bool arraysPresent = frequencies != nullptr && decimations != nullptr;
    for (int32_t i = 0; i < count; ++i) {
        bool added = false;
        try {
            added = arraysPresent && engine::AddChannel(*channelizer, frequencies[i], decimations[i]);
        } catch (const std::exception&) {
        }
        if (!added) {
            engine::Release(channelizer);
            return 0;
        }
    }
    return 1;
}

// An exception ends the run without a sign to the host. The engine is not released here, so the
// handle still goes to FreeKZW.
TESSALEON_API void Start(TessaleonChannelizer* handle) {
    engine::Engine* channelizer = engine::FromHandle(handle);
    if (channelizer == nullptr) return;
    try {
        engine::Run(*channelizer);
    } catch (const std::exception&) {
    }
}

TESSALEON_API void FreeKZW(TessaleonChannelizer* handle) {
    engine::Engine* channelizer = engine::FromHandle(handle);
    engine::Release(channelizer);
}

}  // extern "C"
