// The tool's main job: check everything, extract the channels, report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_plan.h"
#include "parts.h"

namespace tessaleon::cli {

struct ExtractOptions : CaptureRequest {
    bool quiet = false;
    bool writeMetadata = true;
    std::string spectrumPicture;      // an SVG of the capture's spectrum, when named
    std::string spectrumCsv;          // the numbers behind its traces, when named
    int jobs = 0;                     // 0: as many as the cores and memory allow
    std::optional<PartNumber> part;   // compute only this part, into part files
};

// Exit status: 0 when every file is complete, 1 when the run could not write
// them completely, 2 for bad input (reported before anything is touched).
int RunExtraction(const ExtractOptions& options);

}  // namespace tessaleon::cli
