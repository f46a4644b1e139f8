// The exports' opaque handle and the engine behind it.
#pragma once

#include "engine/engine.h"
#include "tessaleon.h"

namespace tessaleon::engine {

inline TessaleonChannelizer* ToHandle(Engine* engine) { return reinterpret_cast<TessaleonChannelizer*>(engine); }
inline Engine* FromHandle(TessaleonChannelizer* handle) { return reinterpret_cast<Engine*>(handle); }

}  // namespace tessaleon::engine
