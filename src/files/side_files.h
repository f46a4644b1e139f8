// What an extraction writes beside its channels: SigMF metadata for each
// output, the spectrum picture and, for a part, its manifest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture_plan.h"
#include "engine/engine.h"
#include "parts.h"
#include "spectrum_accumulator.h"

namespace tessaleon::files {

// The metadata of `signal`'s output, of samples of `outputType`.
std::string SignalMetadataText(const CapturePlan& plan, const PlannedSignal& signal, engine::SampleType outputType,
                               const std::string& sha512);

// The manifest of part `part`, which covered `range` of the capture, each
// signal holding expected[k] samples of `outputType` from its firstSamples[k]-th on.
std::string ManifestOfPartText(PartNumber part, const CapturePlan& plan, const CaptureIdentity& identity,
                               engine::BlockRange range, const std::vector<int64_t>& firstSamples,
                               const std::vector<int64_t>& expected,
                               engine::SampleType outputType);

}  // namespace tessaleon::files
