// `tessaleon survey`: the spectrum picture of a capture, nothing extracted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaleon::cli {

struct SurveyOptions {
    std::string capture;
    std::optional<int64_t> sampleRate;
    std::optional<double> centreFrequency;
    std::string output = "spectrum.svg";
    std::vector<std::string> signals;
    int maxBlocks = 24;
};

// Writes the survey picture of the capture, from at most `maxBlocks` blocks
// evenly spread; returns the exit status, throws ToolError on failure.
int RunSurvey(const SurveyOptions& options);

}  // namespace tessaleon::cli
