// A capture split over machines: part I of N computes its share of blocks
// into part files and a manifest; --join puts the parts together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaleon::cli {

struct PartNumber {
    int64_t index = 0;  // 1-based
    int64_t count = 0;
};

// "I/N" with 1 <= I <= N.
std::optional<PartNumber> ParsePart(const std::string& text, std::string& error);

// "<output>.part-I-of-N" beside the output it is a part of.
std::string PartFileName(const std::string& output, PartNumber part);

struct PartSignal {
    int64_t frequency = 0;
    int32_t decimation = 0;
    std::string output;       // the joined file
    int64_t firstSample = 0;  // of this part, in the joined file
    int64_t samples = 0;      // in this part
};

struct PartManifest {
    PartNumber part;
    std::string capture;
    int64_t captureSamples = 0;
    int64_t sampleRate = 0;
    std::optional<double> centreFrequency;
    int64_t firstBlock = 0;
    int64_t endBlock = 0;
    std::vector<PartSignal> signals;
};

// "tessaleon-part-I-of-N.json" in the output folder.
std::string ManifestName(const std::string& outputDir, PartNumber part);
bool WritePartManifest(const std::string& path, const PartManifest& manifest, std::string& error);

// Joins the parts in `outputDir`; returns the exit status.
int JoinParts(const std::string& outputDir, bool writeMetadata);

}  // namespace tessaleon::cli
