// The files an extraction writes beside its channels: SigMF metadata for
// each output, the spectrum picture and, for a part, its manifest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture_plan.h"
#include "engine/engine.h"
#include "parts.h"
#include "spectrum_accumulator.h"

namespace tessaleon::cli {

// "x.dat" of "folder/x.dat".
std::string BaseName(const std::string& path);

// Writes the metadata of `signal` beside its output; false (and said) when it cannot.
bool WriteSignalMetadata(const CapturePlan& plan, const PlannedSignal& signal);

// Draws the extraction's picture into `path` and writes its numbers into
// `csvPath` (each when named); false (and said) when it cannot.
bool WriteExtractionPicture(const std::string& path, const std::string& csvPath, const CapturePlan& plan,
                            const SpectrumAccumulator& spectrum, const std::vector<std::string>& outputs,
                            const std::string& note);

// Writes the manifest of part `part` that covered `range` of the capture,
// each signal holding expected[k] samples; false (and said) when it cannot.
bool WriteManifestOfPart(const std::string& outputDir, PartNumber part, const CapturePlan& plan,
                         engine::BlockRange range, const std::vector<int64_t>& expected);

}  // namespace tessaleon::cli
