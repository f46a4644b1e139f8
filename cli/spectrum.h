// The power spectrum of a capture, gathered from block spectra, and its
// picture as SVG with the requested channels marked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_plan.h"
#include "dsp/sample_types.h"

namespace tessaleon::cli {

// Power per display point (a span of fs / kSpectrumPoints Hz), relative to a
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

struct SpectrumChannel {
    int64_t frequency = 0;  // offset from the centre, Hz
    int32_t decimation = 0;
    std::string label;      // the output file's name
};

struct SpectrumPicture {
    std::string captureName;
    int64_t sampleRate = 0;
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

// Renders the picture into `path`; false when it cannot be written.
bool WriteSpectrumSvg(const std::string& path, const SpectrumAccumulator& spectrum, const SpectrumPicture& picture);

// "&", "<", ">", quotes escaped for XML text and attributes.
std::string EscapeXml(const std::string& text);

// Writes the survey picture of CAPTURE (at most `maxBlocks` blocks, evenly
// spread); returns the exit status.
struct SurveyOptions {
    std::string capture;
    std::optional<int64_t> sampleRate;
    std::optional<double> centreFrequency;
    std::string output = "spectrum.svg";
    std::vector<std::string> signals;
    int maxBlocks = 24;
};
int RunSurvey(const SurveyOptions& options);

}  // namespace tessaleon::cli
