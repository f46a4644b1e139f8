// The power spectrum of a capture, gathered from block spectra.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine.h"

namespace tessaleon::cli {

// Power per display point (a span of fs / kPoints Hz), relative to a
// full-scale complex tone: the mean over blocks and the largest block's.
class SpectrumAccumulator {
public:
    static constexpr int kPoints = 2048;
    SpectrumAccumulator();
    // One block's unscaled spectrum of `size` bins in natural DFT order, from
    // `count` capture samples.
    void Add(const ComplexFloat* spectrum, int32_t size, int32_t count);
    void Merge(const SpectrumAccumulator& other);
    int64_t blocks() const { return blocks_; }
    std::vector<double> MeanDb() const;
    std::vector<double> MaxDb() const;

private:
    std::vector<double> sum_, max_;
    std::vector<float> block_;  // one block's points, before they are added in
    int64_t blocks_ = 0;
};

}  // namespace tessaleon::cli
