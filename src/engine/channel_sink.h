// Where a channel's samples go when the caller takes them instead of the
// channel's own file: called with each block's samples in order; returns
// false when they could not be kept.
//
// A float sink takes the same samples before the conversion to 16 bits:
// rotated and scaled to the capture's amplitude (the units of the 16-bit
// samples), neither truncated nor clipped, so that truncating one toward zero
// and saturating gives the 16-bit sample exactly.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/sample_types.h"

namespace tessaleon {

using ChannelSink = std::function<bool(const ComplexInt16* samples, int32_t count)>;
using ChannelFloatSink = std::function<bool(const ComplexFloat* samples, int32_t count)>;

}  // namespace tessaleon
