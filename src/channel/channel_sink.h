// Where a channel's samples go when the caller takes them instead of the
// channel's own file: called with each block's samples in order; returns
// false when they could not be kept.
#pragma once

#include <cstdint>
#include <functional>

#include "dsp/sample_types.h"

namespace tessaleon {

using ChannelSink = std::function<bool(const ComplexInt16* samples, int32_t count)>;

}  // namespace tessaleon
