// A capture split over machines: part I of N computes its share of blocks
// into part files and a manifest; --join puts the parts together.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sigmf.h"

namespace tessaleon::files {

struct PartNumber {
    int64_t index = 0;  // 1-based
    int64_t count = 0;
};

// "I/N" with 1 <= I <= N.
std::optional<PartNumber> ParsePart(const std::string& text, std::string& error);

// "<output>.part-I-of-N" beside the output it is a part of.
std::string PartFileName(const std::string& output, PartNumber part);

// Which capture a part was computed from, whatever name it was given there:
// its size, modification time and a hash of its first and last mebibyte.
struct CaptureIdentity {
    int64_t bytes = 0;
    int64_t modifiedNs = 0;
    std::string hash;  // 16 hex digits
    bool operator==(const CaptureIdentity&) const = default;
};
// False, with the reason, when the capture cannot be read.
bool IdentifyCapture(const std::string& path, CaptureIdentity& identity, std::string& error);

struct PartSignal {
    engine::Hertz frequency;
    int32_t decimation = 0;
    std::string output;       // the joined file's name, without folder
    int64_t firstSample = 0;  // of this part, in the joined file
    int64_t samples = 0;      // in this part
    // When its numerator is set, the channel's output rate, which the
    // channel of `decimation` feeds.
    engine::SampleRate rate;
};

// Samples the joined file of `signal` holds for a capture of `captureSamples`.
int64_t JoinedLength(const PartSignal& signal, int64_t captureSamples, engine::SampleRate sampleRate);

struct PartManifest {
    PartNumber part;
    std::string capture;  // as it was named, for messages and metadata
    CaptureIdentity identity;
    // Device and inode of the capture and of its metadata (0 when none), so
    // that a join never replaces them.
    std::vector<std::pair<uint64_t, uint64_t>> inputFiles;
    int64_t captureSamples = 0;
    // Whole hertz as a number, as manifests have always held it; any other
    // rate as {"numerator": n, "denominator": d}, so that a join compares it exactly.
    engine::SampleRate sampleRate;
    std::optional<double> centreFrequency;
    int64_t firstBlock = 0;
    int64_t endBlock = 0;
    engine::SampleType outputType = engine::SampleType::Ci16Le;  // of the part files
    int32_t blockOrder = engine::kDefaultBlockOrder;  // the blocks are of this order
    std::vector<PartSignal> signals;
    CarriedMetadata carried;  // what the capture's metadata gives the joined files'
};

// "tessaleon-part-I-of-N.json" in the output folder.
std::string ManifestName(const std::string& outputDir, PartNumber part);
std::string PartManifestText(const PartManifest& manifest);
// False, with the reason, when the file is not a manifest of this tool.
bool ReadPartManifest(const std::string& path, PartManifest& manifest, std::string& error);
bool DecodePartManifest(const nlohmann::json& json, PartManifest& manifest, std::string& error);

// Joins the parts in `outputDir`; returns the exit status, throws ToolError.
// `summaryJson` is --summary-json: a file, "-" or none.
int JoinParts(const std::string& outputDir, bool writeMetadata, const std::string& summaryJson = "");

}  // namespace tessaleon::files
