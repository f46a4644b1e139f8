// `tessaleon survey`: the spectrum picture of a capture, nothing extracted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_plan.h"
#include "detection.h"
#include "engine/engine.h"
#include "spectrum_svg.h"

namespace tessaleon::files {

// The capture and the signals to mark, as an extraction takes them (its
// output folder unused).
struct SurveyOptions : CaptureRequest {
    std::string output = "spectrum.svg";
    std::string csv;                        // the traces' numbers, when named
    std::string summaryJson;                // --summary-json: a file, "-" or none
    int rows = 0;                           // waterfall rows; 0: by rowSeconds, else the default
    std::optional<double> rowSeconds;       // the time each row covers
    std::string detect;                     // the CSV of the bands found, when named; "-": standard output
    bool detectAnnotate = false;            // the bands as annotations of a SigMF capture's copy of its metadata
    DetectionSettings detection;
    PictureOptions picture;
};

// The survey's transforms: segments of 2^kSurveyOrder samples, at most
// kSurveySegments of them spread evenly over the capture, and by default
// kSurveyRows waterfall rows.
inline constexpr int32_t kSurveyOrder = 15;
inline constexpr int64_t kSurveySegments = 2048;
inline constexpr int kSurveyRows = 256;
// The detection looks at the finest spans the segments' transforms allow
// (8 bins each), twice as fine as the picture's points.
inline constexpr int kDetectionPoints = 4096;

// The first sample of each segment: `rows` equal spans of the capture, each
// with the same number of segments spread evenly in it; rowStarts gets the
// index of each row's first segment.
// Segments of 2^order samples (longer for a --span's finer points) overlap
// no more than the survey's own do.
std::vector<int64_t> SurveyPositions(int64_t samples, int rows, std::vector<size_t>& rowStarts,
                                     int32_t order = kSurveyOrder);

// A band's centre (offset from the capture's centre) and bandwidth in Hz,
// from its position on `points` spans of the survey's segments.
struct BandInHertz {
    double centre = 0;
    double bandwidth = 0;
};
BandInHertz InHertz(const DetectedBand& band, int points, double sampleRate, int64_t segmentLength);

// The CSV of the bands found, one row each: "center_hz,absolute_hz,
// bandwidth_hz,peak_dbfs,mean_dbfs,snr_db,start_s,end_s,duty" under that
// header; absolute_hz is empty when the capture's centre is unknown.
// `positions` are the segments' first samples, each `segmentLength` long.
std::string RenderDetectionCsv(const std::vector<DetectedBand>& bands, int points, double sampleRate,
                               std::optional<double> centre, const std::vector<int64_t>& positions,
                               int64_t segmentLength, int64_t samples);

// Writes the survey picture (and the CSV) of the capture; returns the exit
// status, throws ToolError on failure.
int RunSurvey(const SurveyOptions& options);

}  // namespace tessaleon::files
