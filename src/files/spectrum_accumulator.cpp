#include "spectrum_accumulator.h"

#include <algorithm>
#include <cmath>

#include "engine/engine.h"

namespace tessaleon::files {

double PowerToDb(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

namespace {

// Halves the rows by merging neighbours, weighted by their samples.
void CompactRows(std::vector<SpectrumAccumulator::Row>& rows) {
    while (rows.size() > SpectrumAccumulator::kMaxRows) {
        std::vector<SpectrumAccumulator::Row> merged;
        for (size_t r = 0; r < rows.size(); r += 2) {
            if (r + 1 == rows.size()) {
                merged.push_back(std::move(rows[r]));
                break;
            }
            SpectrumAccumulator::Row row = std::move(rows[r]);
            const SpectrumAccumulator::Row& next = rows[r + 1];
            const double total = static_cast<double>(row.samples + next.samples);
            for (size_t p = 0; p < row.power.size(); ++p)
                row.power[p] = static_cast<float>((row.power[p] * row.samples + next.power[p] * next.samples) / total);
            row.samples += next.samples;
            row.duration += next.duration;
            merged.push_back(std::move(row));
        }
        rows = std::move(merged);
    }
}

}  // namespace

void SpectrumAccumulator::Part::Add(const float* powers, int64_t count, int64_t duration, bool startsRow) {
    for (int p = 0; p < kPoints; ++p) {
        sum[p] += static_cast<double>(powers[p]) * count;
        max[p] = std::max(max[p], static_cast<double>(powers[p]));
    }
    samples += count;
    ++estimates;
    if (startsRow || rows.empty()) {
        rows.push_back({std::vector<float>(powers, powers + kPoints), count, duration});
        CompactRows(rows);
        return;
    }
    Row& row = rows.back();
    const double total = static_cast<double>(row.samples + count);
    for (int p = 0; p < kPoints; ++p)
        row.power[p] = static_cast<float>((static_cast<double>(row.power[p]) * row.samples + powers[p] * count) / total);
    row.samples += count;
    row.duration += duration;
}

void SpectrumAccumulator::Part::Merge(const Part& other) {
    for (int p = 0; p < kPoints; ++p) {
        sum[p] += other.sum[p];
        max[p] = std::max(max[p], other.max[p]);
    }
    samples += other.samples;
    estimates += other.estimates;
    rows.insert(rows.end(), other.rows.begin(), other.rows.end());
    CompactRows(rows);
}

void SpectrumAccumulator::Add(const ComplexFloat* spectrum, int32_t size, int32_t count) {
    if (count <= 0) return;
    engine::WindowedSpanPowers(spectrum, size, kPoints, kWindow, block_.data());
    // Parseval: the span sums hold size * sum |x w|^2; a full-scale tone puts
    // size * 32768^2 * sum w^2 (over the samples held) into its point.
    const double fullScale = static_cast<double>(size) * engine::WindowEnergy(kWindow, size, count) * 32768.0 * 32768.0;
    for (int p = 0; p < kPoints; ++p) block_[p] = static_cast<float>(block_[p] / fullScale);
    // Consecutive blocks overlap; each stands for the samples up to the next.
    AddEstimate(block_.data(), count, std::min<int64_t>(count, engine::kBlockAdvance), count < engine::kBlockLength, true);
}

void SpectrumAccumulator::AddEstimate(const float* powers, int64_t samples, int64_t duration, bool windowCut,
                                      bool startsRow) {
    if (samples > 0) (windowCut ? cut_ : whole_).Add(powers, samples, duration, startsRow);
}

void SpectrumAccumulator::Merge(const SpectrumAccumulator& other) {
    whole_.Merge(other.whole_);
    cut_.Merge(other.cut_);
}

std::vector<double> SpectrumAccumulator::MeanDb() const {
    const Part& part = Chosen();
    std::vector<double> db(kPoints);
    for (int p = 0; p < kPoints; ++p) db[p] = PowerToDb(part.samples > 0 ? part.sum[p] / part.samples : 0.0);
    return db;
}

std::vector<double> SpectrumAccumulator::MaxDb() const {
    const Part& part = Chosen();
    std::vector<double> db(kPoints);
    for (int p = 0; p < kPoints; ++p) db[p] = PowerToDb(part.max[p]);
    return db;
}

}  // namespace tessaleon::files
