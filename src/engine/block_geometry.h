// The block geometry, the same for every channelizer and fixed when the
// library is built: one 2^23-point transform per block, a filter of
// 2^(23 - 5) + 1 taps for the lowest factor, and blocks that overlap by the
// filter's span less one.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/sample_types.h"

namespace tessaleon {

inline constexpr int32_t kFftOrder = 23;
inline constexpr int32_t kFftSize = int32_t{1} << kFftOrder;              // N = 8388608
// The filter of factor D has 2^kFilterOrder / D + 1 taps.
inline constexpr int32_t kFilterOrder = kFftOrder - 5;
inline constexpr int32_t kFilterSpan = (int32_t{1} << kFilterOrder) + 1;  // L = 262145
inline constexpr int32_t kBlockOverlap = kFilterSpan - 1;                 // 262144
inline constexpr int32_t kBlockLength = kFftSize - kBlockOverlap;         // 8126464
inline constexpr int32_t kBlockAdvance = kBlockLength - kBlockOverlap;    // 7864320
// The largest decimation factor; the factors are the powers of two up to it.
inline constexpr int32_t kMaxDecimation = 131072;
// The order of a band's transform at decimation factor D (a power of two):
// 2^BandOrder(D) = kFftSize / D bins.
inline constexpr int32_t BandOrder(int32_t decimation) {
    return kFftOrder - std::countr_zero(static_cast<uint32_t>(decimation));
}
// The filter's delay in capture samples.
inline constexpr int32_t kFilterDelay = kBlockOverlap / 2;

// Element `centredIndex` of the centred spectrum, where index size/2 is 0 Hz:
// the DFT bin (centredIndex + size/2) mod size.
inline const ComplexFloat& CentredBin(const ComplexFloat* spectrum, int32_t size, int32_t centredIndex) {
    return spectrum[(centredIndex + size / 2) & (size - 1)];
}

}  // namespace tessaleon
