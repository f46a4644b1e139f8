// `tessaleon survey`: the spectrum picture of a capture, nothing extracted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "spectrum_svg.h"

namespace tessaleon::files {

struct SurveyOptions {
    std::string capture;
    std::optional<engine::SampleRate> sampleRate;
    std::optional<double> centreFrequency;
    std::optional<SampleType> type;  // of a raw capture
    std::string output = "spectrum.svg";
    std::string csv;                        // the traces' numbers, when named
    std::string summaryJson;                // --summary-json: a file, "-" or none
    std::vector<std::string> signals;
    int rows = 0;                           // waterfall rows; 0: by rowSeconds, else the default
    std::optional<double> rowSeconds;       // the time each row covers
    PictureOptions picture;
};

// The survey's transforms: segments of 2^kSurveyOrder samples, at most
// kSurveySegments of them spread evenly over the capture, and by default
// kSurveyRows waterfall rows.
inline constexpr int32_t kSurveyOrder = 15;
inline constexpr int64_t kSurveySegments = 2048;
inline constexpr int kSurveyRows = 256;

// The first sample of each segment: `rows` equal spans of the capture, each
// with the same number of segments spread evenly in it; rowStarts gets the
// index of each row's first segment.
std::vector<int64_t> SurveyPositions(int64_t samples, int rows, std::vector<size_t>& rowStarts);

// Writes the survey picture (and the CSV) of the capture; returns the exit
// status, throws ToolError on failure.
int RunSurvey(const SurveyOptions& options);

}  // namespace tessaleon::files
