#include "spectrum_accumulator.h"

#include <algorithm>
#include <cmath>

#include "engine/engine.h"

namespace tessaleon::cli {

SpectrumAccumulator::SpectrumAccumulator() : sum_(kPoints, 0.0), max_(kPoints, 0.0), block_(kPoints, 0.0f) {}

void SpectrumAccumulator::Add(const ComplexFloat* spectrum, int32_t size, int32_t count) {
    if (count <= 0) return;
    engine::SpectrumSpanPowers(spectrum, size, kPoints, block_.data());
    // Parseval: a full-scale complex tone puts size * count * 32768^2 into its point.
    const double fullScale = static_cast<double>(size) * count * 32768.0 * 32768.0;
    for (int p = 0; p < kPoints; ++p) {
        const double power = block_[p] / fullScale;
        sum_[p] += power;
        max_[p] = std::max(max_[p], power);
    }
    ++blocks_;
}

void SpectrumAccumulator::Merge(const SpectrumAccumulator& other) {
    for (int p = 0; p < kPoints; ++p) {
        sum_[p] += other.sum_[p];
        max_[p] = std::max(max_[p], other.max_[p]);
    }
    blocks_ += other.blocks_;
}

namespace {

double ToDb(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

}  // namespace

std::vector<double> SpectrumAccumulator::MeanDb() const {
    std::vector<double> db(kPoints);
    for (int p = 0; p < kPoints; ++p) db[p] = ToDb(blocks_ > 0 ? sum_[p] / blocks_ : 0.0);
    return db;
}

std::vector<double> SpectrumAccumulator::MaxDb() const {
    std::vector<double> db(kPoints);
    for (int p = 0; p < kPoints; ++p) db[p] = ToDb(max_[p]);
    return db;
}

}  // namespace tessaleon::cli
