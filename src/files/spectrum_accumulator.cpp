/*
 * Gathers power estimates into a mean, a max hold and waterfall rows over the shown part of a
 * band. AccumulatorFor picks the resolution; Add turns a block spectrum into relative powers and
 * passes them to AddEstimate, which files them under whole_ or cut_. The two parts stay separate
 * up to the reading, when MeanDb and MaxDb use cut_ only if whole_ has no estimates, while Rows
 * joins both. Powers stay linear throughout and become dB only on reading, so weighted averages
 * remain averages of power.
 */
#include "spectrum_accumulator.h"

#include <algorithm>
#include <cmath>

#include "engine/engine.h"
#include "frequency.h"
#include "tool_error.h"

namespace tessaleon::files {

double PowerToDb(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

namespace {

// Halves the rows by merging neighbours, weighted by their samples.
void CompactRows(std::vector<SpectrumAccumulator::Row>& rows) {
    // One pass turns 1025 rows into 513, so compaction comes in bursts and not at every new row.
    while (rows.size() > SpectrumAccumulator::kMaxRows) {
        std::vector<SpectrumAccumulator::Row> merged;
        for (size_t r = 0; r < rows.size(); r += 2) {
            // With an odd count the last row has no neighbour and is carried over as it is.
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

SpectrumAccumulator::SpectrumAccumulator(int bandPoints, int first, int shown)
    : bandPoints_(bandPoints), first_(first), shown_(shown), whole_(shown), cut_(shown), block_(bandPoints, 0.0f) {}

// For example, 1 MHz around 0 with a span of -100 to 100 kHz gives the fractions 0.4 to 0.6. For
// 2048 points, bandPoints doubles to 16384 if the limit allows, as 8192 * 0.2 is too few; the
// points kept are 6553 to 9830, 3278 in all.
SpectrumAccumulator AccumulatorFor(double sampleRate, double origin, std::optional<std::pair<double, double>> span,
                                   int points, int maxBandPoints) {
    // The span as fractions of the band, from its lowest frequency.
    double from = 0, to = 1;
    if (span) {
        from = std::max(0.0, (span->first - origin) / sampleRate + 0.5);
        to = std::min(1.0, (span->second - origin) / sampleRate + 0.5);
        // After clamping, a span outside the band or a reversed one has from >= to and ends here.
        if (!(from < to))
            throw InputError("--span: " + FormatHertz(span->first) + " to " + FormatHertz(span->second) +
                             " holds none of the capture's band, " + FormatHertz(origin - sampleRate / 2) + " to " +
                             FormatHertz(origin + sampleRate / 2));
    }
    // Doubling from 8 keeps a power of two; the limit wins over the points asked for.
    int bandPoints = 8;
    while (bandPoints < maxBandPoints && bandPoints * (to - from) < points) bandPoints *= 2;
    const int first = static_cast<int>(std::floor(from * bandPoints));
    const int end = std::max(first + 1, static_cast<int>(std::ceil(to * bandPoints)));
    return {bandPoints, first, std::min(end, bandPoints) - first};
}

void SpectrumAccumulator::Part::Add(const float* powers, int64_t count, int64_t duration, bool startsRow) {
    const int points = static_cast<int>(sum.size());
    for (int p = 0; p < points; ++p) {
        sum[p] += static_cast<double>(powers[p]) * count;
        max[p] = std::max(max[p], static_cast<double>(powers[p]));
    }
    samples += count;
    ++estimates;
    // The first estimate of a part opens a row even when told to join one, as there is none to
    // join.
    if (startsRow || rows.empty()) {
        rows.push_back({std::vector<float>(powers, powers + points), count, duration});
        CompactRows(rows);
        return;
    }
    Row& row = rows.back();
    // A running mean: power 2 over 100 samples joined by 4 over 300 gives (200 + 1200) / 400 =
    // 3.5.
    const double total = static_cast<double>(row.samples + count);
    for (int p = 0; p < points; ++p)
        row.power[p] = static_cast<float>((static_cast<double>(row.power[p]) * row.samples + powers[p] * count) / total);
    row.samples += count;
    row.duration += duration;
}

// Both parts must have the same points, because the other's vectors are indexed by this one's
// size.
void SpectrumAccumulator::Part::Merge(const Part& other) {
    for (size_t p = 0; p < sum.size(); ++p) {
        sum[p] += other.sum[p];
        max[p] = std::max(max[p], other.max[p]);
    }
    samples += other.samples;
    estimates += other.estimates;
    // Appending keeps time order only if the other part's rows are later.
    rows.insert(rows.end(), other.rows.begin(), other.rows.end());
    CompactRows(rows);
}

void SpectrumAccumulator::Add(const ComplexFloat* spectrum, int32_t size, int32_t count) {
    if (count <= 0) return;
    engine::WindowedSpanPowers(spectrum, size, bandPoints_, kWindow, block_.data());
    // Parseval: the span sums hold size * sum |x w|^2; a full-scale tone puts
    // size * 32768^2 * sum w^2 (over the samples held) into its point.
    const double fullScale = static_cast<double>(size) * engine::WindowEnergy(kWindow, size, count) * 32768.0 * 32768.0;
    // Only the shown points are scaled, since AddEstimate reads no others.
    for (int p = first_; p < first_ + shown_; ++p) block_[p] = static_cast<float>(block_[p] / fullScale);
    // Consecutive blocks overlap; each stands for the samples up to the next.
    AddEstimate(block_.data(), count, std::min<int64_t>(count, engine::kBlockAdvance), count < engine::kBlockLength, true);
}

void SpectrumAccumulator::AddEstimate(const float* powers, int64_t samples, int64_t duration, bool windowCut,
                                      bool startsRow) {
    // `powers` covers the whole band, hence the offset. Dropping estimates without samples keeps
    // the divisors in Part::Add and CompactRows above zero.
    if (samples > 0) (windowCut ? cut_ : whole_).Add(powers + first_, samples, duration, startsRow);
}

void SpectrumAccumulator::Merge(const SpectrumAccumulator& other) {
    whole_.Merge(other.whole_);
    cut_.Merge(other.cut_);
}

std::vector<SpectrumAccumulator::Row> SpectrumAccumulator::Rows() const {
    std::vector<Row> rows = whole_.rows;
    // Cut rows go last, which is time order when the short block ends the capture.
    rows.insert(rows.end(), cut_.rows.begin(), cut_.rows.end());
    return rows;
}

std::vector<double> SpectrumAccumulator::MeanDb() const {
    const Part& part = Chosen();
    std::vector<double> db(part.sum.size());
    // Without samples the mean is taken as 0, which PowerToDb floors at -300 dB.
    for (size_t p = 0; p < db.size(); ++p) db[p] = PowerToDb(part.samples > 0 ? part.sum[p] / part.samples : 0.0);
    return db;
}

std::vector<double> SpectrumAccumulator::MaxDb() const {
    const Part& part = Chosen();
    std::vector<double> db(part.max.size());
    for (size_t p = 0; p < db.size(); ++p) db[p] = PowerToDb(part.max[p]);
    return db;
}

}  // namespace tessaleon::files
