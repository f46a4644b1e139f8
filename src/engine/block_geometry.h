// The block geometry, which follows from one number, the block order N: one
// 2^N-point transform per block, a filter of 2^(N - 5) / D + 1 taps at the
// output rate of factor D (so of the same span, 2^(N - 5) + 1 capture
// samples, for every factor), and blocks that overlap by the filter's span
// less one. The largest factor keeps 64 bins per channel at every order.
// Order 23 is the library's default, and what the four exports use.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/sample_types.h"

namespace tessaleon {

inline constexpr int32_t kMinBlockOrder = 16;
inline constexpr int32_t kMaxBlockOrder = 23;
inline constexpr int32_t kDefaultBlockOrder = 23;
// The fewest bins a channel's band has: the largest factor's.
inline constexpr int32_t kFewestBandBins = 64;

struct BlockGeometry {
    int32_t order = 0;          // the block transform has 2^order points
    int32_t fftSize = 0;        // 2^order                      (N = 8388608 at order 23)
    int32_t filterOrder = 0;    // the filter of factor D has 2^filterOrder / D + 1 taps
    int32_t filterSpan = 0;     // in capture samples           (262145)
    int32_t blockOverlap = 0;   // filterSpan - 1               (262144)
    int32_t blockLength = 0;    // fftSize - blockOverlap       (8126464)
    int32_t blockAdvance = 0;   // blockLength - blockOverlap   (7864320): 15/16 of fftSize
    int32_t maxDecimation = 0;  // the factors are the powers of two up to it (131072)
    int32_t filterDelay = 0;    // the filter's delay in capture samples (131072)

    // The order of a band's transform at factor D (a power of two):
    // 2^BandOrder(D) = fftSize / D bins.
    constexpr int32_t BandOrder(int32_t decimation) const {
        return order - std::countr_zero(static_cast<uint32_t>(decimation));
    }
};

constexpr bool IsSupportedBlockOrder(int64_t order) { return order >= kMinBlockOrder && order <= kMaxBlockOrder; }

// The geometry of block order `order` (one that IsSupportedBlockOrder takes).
constexpr BlockGeometry BlockGeometryOf(int32_t order) {
    BlockGeometry g;
    g.order = order;
    g.fftSize = int32_t{1} << order;
    g.filterOrder = order - 5;
    g.filterSpan = (int32_t{1} << g.filterOrder) + 1;
    g.blockOverlap = g.filterSpan - 1;
    g.blockLength = g.fftSize - g.blockOverlap;
    g.blockAdvance = g.blockLength - g.blockOverlap;
    g.maxDecimation = g.fftSize / kFewestBandBins;
    g.filterDelay = g.blockOverlap / 2;
    return g;
}

inline constexpr BlockGeometry kDefaultGeometry = BlockGeometryOf(kDefaultBlockOrder);

// The default geometry's numbers by name, for what always works at order 23
// (the four exports, and callers that take no order).
inline constexpr int32_t kFftOrder = kDefaultGeometry.order;
inline constexpr int32_t kFftSize = kDefaultGeometry.fftSize;
inline constexpr int32_t kFilterSpan = kDefaultGeometry.filterSpan;
inline constexpr int32_t kBlockOverlap = kDefaultGeometry.blockOverlap;
inline constexpr int32_t kBlockLength = kDefaultGeometry.blockLength;
inline constexpr int32_t kBlockAdvance = kDefaultGeometry.blockAdvance;
inline constexpr int32_t kMaxDecimation = kDefaultGeometry.maxDecimation;
inline constexpr int32_t kFilterDelay = kDefaultGeometry.filterDelay;
constexpr int32_t BandOrder(int32_t decimation) { return kDefaultGeometry.BandOrder(decimation); }

// The lowest block order whose bands give factor `decimation` (a power of
// two) its kFewestBandBins bins.
constexpr int32_t BlockOrderFor(int64_t decimation) {
    int32_t order = kMinBlockOrder;
    while (order < 62 && (int64_t{1} << order) / kFewestBandBins < decimation) ++order;
    return order;
}

// Element `centredIndex` of the centred spectrum, where index size/2 is 0 Hz:
// the DFT bin (centredIndex + size/2) mod size.
inline const ComplexFloat& CentredBin(const ComplexFloat* spectrum, int32_t size, int32_t centredIndex) {
    return spectrum[(centredIndex + size / 2) & (size - 1)];
}

}  // namespace tessaleon
