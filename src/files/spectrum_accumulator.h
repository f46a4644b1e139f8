// The power spectrum of a capture, and its waterfall, gathered from spectrum
// estimates: block spectra during an extraction, shorter transforms in a survey.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine.h"

namespace tessaleon::files {

// A power relative to full scale in dB, -300 dB for nothing at all.
double PowerToDb(double power);

// Power per display point (a span of fs / kPoints Hz), relative to a
// full-scale complex tone, under a 4-term Blackman-Harris window scaled by
// its energy: a tone reads its power and noise its power in the span. The
// mean is over the samples the estimates hold, the max hold over single
// estimates; rows of the waterfall are consecutive estimates in time.
class SpectrumAccumulator {
public:
    static constexpr int kPoints = 2048;
    static constexpr size_t kMaxRows = 1024;  // beyond, neighbouring rows are merged
    static constexpr engine::SpectrumWindow kWindow = engine::SpectrumWindow::BlackmanHarris;

    // One block's unscaled spectrum of `size` bins in natural DFT order, from
    // `count` capture samples at its start, windowed across bins; a row of its own.
    void Add(const ComplexFloat* spectrum, int32_t size, int32_t count);
    // One estimate of `samples` samples already in points (relative powers),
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
    // The waterfall's rows in time order.
    const std::vector<Row>& Rows() const { return Chosen().rows; }

private:
    struct Part {
        std::vector<double> sum = std::vector<double>(kPoints, 0.0);  // power times samples
        std::vector<double> max = std::vector<double>(kPoints, 0.0);
        int64_t samples = 0, estimates = 0;
        std::vector<Row> rows;
        void Add(const float* powers, int64_t count, int64_t duration, bool startsRow);
        void Merge(const Part& other);
    };
    const Part& Chosen() const { return whole_.estimates > 0 ? whole_ : cut_; }
    Part whole_, cut_;
    std::vector<float> block_ = std::vector<float>(kPoints, 0.0f);
};

}  // namespace tessaleon::files
