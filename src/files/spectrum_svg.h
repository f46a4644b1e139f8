// The picture of a capture's spectrum as SVG: the mean and max-hold traces,
// a waterfall below them (an embedded PNG), the requested channels marked on
// both; and the numbers behind the traces as CSV.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_plan.h"
#include "spectrum_accumulator.h"

namespace tessaleon::files {

struct SpectrumChannel {
    int64_t frequency = 0;  // offset from the centre, Hz
    int32_t decimation = 0;
    std::string label;      // the output file's name
    double rate = 0;        // Hz, of a channel asked for at a rate; 0: fs / decimation
};

struct SpectrumPicture {
    std::string captureName;
    double sampleRate = 0;  // Hz
    int64_t captureSamples = 0;
    std::optional<double> centreFrequency;
    std::string note;  // e.g. which blocks the spectrum comes from
    std::vector<SpectrumChannel> channels;
};

// The picture of a planned run: the capture's name, rate, length and centre,
// and each signal labelled with the name of its output, labels[k].
SpectrumPicture DescribePicture(const CapturePlan& plan, const std::vector<std::string>& labels, std::string note);

// The SVG document; every text in it is escaped.
std::string RenderSpectrumSvg(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture);

// One row per display point, "frequency_hz,mean_dbfs,max_dbfs" under that
// header; the frequency is the point's centre (absolute when the centre is
// known).
std::string RenderSpectrumCsv(const SpectrumAccumulator& spectrum, const SpectrumPicture& picture);

// "&", "<", ">", quotes escaped for XML text and attributes.
std::string EscapeXml(const std::string& text);

}  // namespace tessaleon::files
