// The one forward transform per block, shared by every channel group.
#pragma once

#include <cstdint>

#include "interface/channelizer.h"

namespace tessaleon {

// Converts `count` samples to floating point, zero-pads them to fftSize
// points, transforms them in place in `spectrum` (unscaled, natural DFT
// order) and hands the spectrum to every group in ascending decimation order.
void TransformBlock(Channelizer& channelizer, const ComplexInt16* samples, int32_t count, bool lastBlock);

// Element `centredIndex` of the centred spectrum, where index size/2 is 0 Hz:
// the DFT bin (centredIndex + size/2) mod size.
inline const ComplexFloat& CentredBin(const ComplexFloat* spectrum, int32_t size, int32_t centredIndex) {
    return spectrum[(centredIndex + size / 2) & (size - 1)];
}

}  // namespace tessaleon
