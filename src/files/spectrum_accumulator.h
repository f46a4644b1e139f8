// The power spectrum of a capture, and its waterfall, gathered from spectrum
// estimates: block spectra during an extraction, shorter transforms in a survey.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace tessaleon::files {

// A power relative to full scale in dB, -300 dB for nothing at all.
double PowerToDb(double power);

// Power per display point (a span of fs / bandPoints() Hz), relative to a
// full-scale complex tone, under a 4-term Blackman-Harris window scaled by
// its energy: a tone reads its power and noise its power in the span. The
// mean is over the samples the estimates hold, the max hold over single
// estimates; rows of the waterfall are consecutive estimates in time.
class SpectrumAccumulator {
public:
    static constexpr int kPoints = 2048;  // across the band, unless told otherwise
    static constexpr int kMaxBandPoints = 1 << 20;
    static constexpr size_t kMaxRows = 1024;  // beyond, neighbouring rows are merged
    static constexpr engine::SpectrumWindow kWindow = engine::SpectrumWindow::BlackmanHarris;

    SpectrumAccumulator() : SpectrumAccumulator(kPoints, 0, kPoints) {}
    // `bandPoints` (a power of two) across the band, of which the points
    // [first, first + shown) are kept: a span of it, finer.
    SpectrumAccumulator(int bandPoints, int first, int shown);
    // None gathered yet, with the same points.
    SpectrumAccumulator Empty() const { return {bandPoints_, first_, shown_}; }
    int bandPoints() const { return bandPoints_; }
    int firstPoint() const { return first_; }
    int points() const { return shown_; }

    // One block's unscaled spectrum of `size` bins in natural DFT order, from
    // `count` capture samples at its start, windowed across bins; a row of its own.
    void Add(const ComplexFloat* spectrum, int32_t size, int32_t count);
    // One estimate of `samples` samples already in bandPoints() points (relative powers),
    // standing for `duration` samples of time in the waterfall. `windowCut`:
    // its window spans more than its samples (a short block); such estimates
    // are left out while there are others. `startsRow`: it begins a waterfall
    // row, else it joins the last one.
    void AddEstimate(const float* powers, int64_t samples, int64_t duration, bool windowCut, bool startsRow);
    // The estimates of `other`, which come after these in time.
    void Merge(const SpectrumAccumulator& other);

    // Estimates gathered, those left out included.
    int64_t blocks() const { return whole_.estimates + cut_.estimates; }
    // Samples of estimates left out (a short last block beside full ones).
    int64_t samplesLeftOut() const { return whole_.estimates > 0 ? cut_.samples : 0; }
    std::vector<double> MeanDb() const;
    std::vector<double> MaxDb() const;

    struct Row {
        std::vector<float> power;  // mean relative power per point
        int64_t samples = 0;
        int64_t duration = 0;      // samples of time it stands for
    };
    // The waterfall's rows in time order: a short last block's among them,
    // as tall as its time, though the traces leave it out.
    std::vector<Row> Rows() const;

private:
    struct Part {
        explicit Part(int points) : sum(points, 0.0), max(points, 0.0) {}
        std::vector<double> sum;  // power times samples
        std::vector<double> max;
        int64_t samples = 0, estimates = 0;
        std::vector<Row> rows;
        void Add(const float* powers, int64_t count, int64_t duration, bool startsRow);
        void Merge(const Part& other);
    };
    const Part& Chosen() const { return whole_.estimates > 0 ? whole_ : cut_; }
    int bandPoints_, first_, shown_;
    Part whole_, cut_;
    std::vector<float> block_;
};

// The accumulator of a picture of a band of `sampleRate` Hz around `origin`
// that shows at least `points` points across `span` (Hz on the picture's
// axis) or across the band; at most maxBandPoints across the band. Throws
// InputError for a span that holds none of the band.
SpectrumAccumulator AccumulatorFor(double sampleRate, double origin, std::optional<std::pair<double, double>> span,
                                   int points, int maxBandPoints);

}  // namespace tessaleon::files
