// The tool's main job: check everything, extract the channels, report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture_plan.h"
#include "parts.h"
#include "spectrum_svg.h"

namespace tessaleon::files {

struct ExtractOptions : CaptureRequest {
    bool quiet = false;
    bool writeMetadata = true;
    bool checkOnly = false;           // check the request as a run would, then stop: nothing is written
    // The one channel's samples to standard output as each block completes
    // (-o -), its metadata to `sigmfMeta` when named, nothing else there.
    bool toStandardOutput = false;
    std::string sigmfMeta;
    // Every output under its final name from the start, appended to as each
    // block completes (its metadata first): files that grow while the
    // capture arrives, not published whole. An output name that is a FIFO
    // is written so without it.
    bool live = false;
    std::string spectrumPicture;      // an SVG of the capture's spectrum, when named
    std::string spectrumCsv;          // the numbers behind its traces, when named
    PictureOptions picture;           // what the picture shows (its time: every block computed)
    int jobs = 0;                     // 0: as many as the cores and memory allow
    // Ci16Le or Cf32Le; none: Cf32Le for a capture of floats (cf32, cf64), else Ci16Le.
    std::optional<engine::SampleType> outputType;
    std::optional<PartNumber> part;   // compute only this part, into part files
    std::string summaryJson;          // --summary-json: a file, "-" or none
    // True once a stream is to end where it is; none: at the first Ctrl-C.
    std::function<bool()> streamStop;
    // True once the run is to be abandoned (Ctrl-C in Python on a file, a
    // second one on a stream): the capture ends where it is, nothing is
    // replaced and RunExtraction throws Abandoned. None: never.
    std::function<bool()> abandon;
    // Told the capture's samples (-1 for a stream) and its rate before the
    // run, the samples read (a stream's: arrived) as they come, and when the
    // run has ended; none: quiet.
    std::function<void(int64_t totalSamples, double sampleRate)> progressBegin;
    std::function<void(int64_t samplesRead)> progress;
    std::function<void()> progressEnd;
};

// What a capture of `captureType` gives without --output-type: cf32_le for
// floats (cf32, cf64), whose values 16 bits would cut short, else ci16_le.
engine::SampleType DefaultOutputType(engine::SampleType captureType);

// With checkOnly, 0 once the request would run (the output folder is only
// looked at, not created), or an InputError as the run would throw.
// Exit status: 0 when every file is complete, 1 when the run could not write
// them completely, 2 for bad input (reported before anything is touched).
int RunExtraction(const ExtractOptions& options);

}  // namespace tessaleon::files
