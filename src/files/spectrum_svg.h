// The picture of a capture's spectrum as SVG: the mean and max-hold traces,
// a waterfall below them (an embedded PNG), the requested channels marked on
// both and the bands a survey found on the traces; and the numbers behind the
// traces as CSV.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_plan.h"
#include "spectrum_accumulator.h"

namespace tessaleon::files {

struct SpectrumChannel {
    double frequency = 0;   // offset from the centre, Hz
    int32_t decimation = 0;
    std::string label;      // the output file's name
};

// A band a survey found in the capture, drawn apart from the channels asked for.
struct SpectrumDetection {
    double frequency = 0;  // its centre, offset from the capture's centre, Hz
    double bandwidth = 0;  // the span of 99 % of its power, Hz
    std::string label;     // what was measured, as the tooltip
};

// What a picture shows, as its user chose it.
struct PictureOptions {
    std::optional<std::pair<double, double>> dbRange;  // the waterfall's colours, dBFS (--db-range)
    std::optional<std::pair<double, double>> span;     // Hz on the picture's axis (--span)
    std::optional<std::pair<double, double>> time;     // seconds from the capture's start (--time)
    int points = SpectrumAccumulator::kPoints;         // at least, across the span shown (--points)
};

struct SpectrumPicture {
    std::string captureName;
    double sampleRate = 0;  // Hz
    int64_t captureSamples = 0;
    std::optional<double> centreFrequency;
    std::string note;  // e.g. which blocks the spectrum comes from
    std::vector<SpectrumChannel> channels;
    std::vector<SpectrumDetection> detections;
    std::optional<std::pair<double, double>> dbRange;  // none: from the waterfall's percentiles
    int64_t estimateSamples = 0;  // of each estimate, which the traces are made of
    double timeOffset = 0;        // seconds of the capture before the waterfall's first row
};

// The picture of a planned run: the capture's name, rate, length and centre,
// and each signal labelled with the name of its output, labels[k].
SpectrumPicture DescribePicture(const CapturePlan& plan, const std::vector<std::string>& labels, std::string note);

// The SVG document; every text in it is escaped.
std::string RenderSpectrumSvg(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture);

// The waterfall's colour range, dBFS: `given`, or from the rows' percentiles
// (a little under the 10th, a little over the 99.9th).
std::pair<double, double> WaterfallRange(const std::vector<SpectrumAccumulator::Row>& rows,
                                         std::optional<std::pair<double, double>> given);

// One row per display point, "frequency_hz,mean_dbfs,max_dbfs" under that
// header; the frequency is the point's centre (absolute when the centre is
// known).
std::string RenderSpectrumCsv(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture);

// "&", "<", ">", quotes escaped for XML text and attributes.
std::string EscapeXml(const std::string& text);

}  // namespace tessaleon::files
