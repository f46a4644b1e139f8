// SigMF metadata: read beside a capture, written beside each output.
#pragma once

#include <cstdint>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tessaleon::files {

struct CaptureFiles {
    std::string data;      // the samples
    std::string metadata;  // the .sigmf-meta beside them; empty when there is none
    std::string error;     // why the metadata's data file cannot be used; empty when it can
};

// x.sigmf-meta and x.sigmf-data name each other, unless the metadata's
// core:dataset names another file beside it (the tool's own x.dat, say); a
// file x.dat whose x.sigmf-meta names it as its dataset comes with that
// metadata; any other capture is used as it is, without metadata.
CaptureFiles LocateCapture(const std::string& argument);

// What a capture's metadata says that each of its outputs keeps.
struct CarriedMetadata {
    // core:author, core:hw, core:recorder, core:license, core:description, those the capture has.
    nlohmann::json global = nlohmann::json::object();
    std::optional<std::string> datetime;  // the first capture segment's core:datetime
    // Those with a whole core:sample_start, at the capture's rate, as the capture has them.
    nlohmann::json annotations = nlohmann::json::array();
};

struct CaptureMetadata {
    std::optional<double> sampleRate;
    std::optional<double> centreFrequency;  // the first capture segment's core:frequency
    SampleType type = SampleType::Ci16Le;   // core:datatype
    int64_t headerBytes = 0;                // the first capture segment's core:header_bytes
    int64_t trailingBytes = 0;              // core:trailing_bytes
    CarriedMetadata carried;
    // Said on standard error, the run going on (later segments tuned elsewhere).
    std::vector<std::string> warnings;
};

// Reads the metadata; false, with the reason in `error`, when it cannot be
// read, is not SigMF, or describes samples the engine does not read (real
// ones, or a type it has no reader for).
// The sample type that a SigMF core:datatype (or --type) names: one of
// SampleTypeNames(), an 8-bit one also with _le or _be; false, with why, for
// real types, types the engine does not read and names that are no type.
bool ParseSampleTypeName(const std::string& name, SampleType& type, std::string& error);
// "ci16_le, ci16_be, ..., cf64_le".
std::string SampleTypeNames();

// The output types, by their SigMF names: "ci16_le", the engine's 16-bit
// samples, and "cf32_le", the values before their truncation divided by 32768
// (full scale 1.0); nothing for any other name.
std::optional<SampleType> OutputTypeNamed(const std::string& name);

bool ReadCaptureMetadata(const std::string& path, CaptureMetadata& metadata, std::string& error);
bool DecodeCaptureMetadata(const nlohmann::json& json, CaptureMetadata& metadata, std::string& error);

struct OutputMetadata {
    std::string dataFileName;  // the .dat file's name, without folder
    std::string datatype = "ci16_le";  // core:datatype
    double sampleRate = 0;
    std::optional<double> centreFrequency;  // absolute, when the capture's centre is known
    std::string description;
    std::string sha512;  // core:sha512 of the data, when known
    nlohmann::json global = nlohmann::json::object();  // the capture's, kept
    std::optional<std::string> datetime;
    nlohmann::json annotations = nlohmann::json::array();  // at the output's rate
};

// The metadata of the channel at `frequency` Hz from the capture's centre,
// decimated by `decimation` (or, given a `rate`, resampled to it), kept in `dataFileName`, with what the capture's
// metadata carries into it: the annotations whose frequencies overlap the
// channel's band (those without frequencies too), their samples counted at
// the channel's rate, their frequencies left absolute.
OutputMetadata DescribeOutput(const std::string& capture, engine::SampleRate sampleRate, std::optional<double> centreFrequency,
                              engine::Hertz frequency, int32_t decimation, const std::string& dataFileName,
                              const CarriedMetadata& carried, engine::SampleRate rate = {});

// The carried metadata as a part manifest keeps it, and back (empty for a
// manifest that has none).
nlohmann::json CarriedMetadataJson(const CarriedMetadata& carried);
CarriedMetadata CarriedMetadataOfJson(const nlohmann::json& json);

// The metadata file beside an output: x.dat or x.sigmf-data -> x.sigmf-meta.
std::string OutputMetadataPath(const std::string& dataPath);

// True for x.sigmf-data, the data file of a SigMF Recording.
bool IsRecordingDataName(const std::string& dataPath);

// The SigMF metadata that describes the output: a Recording when its data
// file is NAME.sigmf-data, else a non-conforming dataset that names it.
std::string OutputMetadataText(const OutputMetadata& metadata);

struct SigmfAnnotation {
    int64_t sampleStart = 0;
    int64_t sampleCount = 0;
    double lowerEdge = 0;  // Hz
    double upperEdge = 0;
    std::string label;
    std::string comment;
};

// The metadata file for a capture's annotated copy, beside its own:
// x.sigmf-meta -> x.detected.sigmf-meta.
std::string DetectionMetadataPath(const std::string& metadataPath);

// The capture's metadata `document` with `added` among its annotations (all
// in order of core:sample_start, as SigMF wants them), for a new file beside
// it: its core:dataset names the capture's samples, `dataFileName`, so that
// the new file opens the same recording. False, with why, when `document`
// is not an object with a global object or its annotations are no array.
bool AnnotatedMetadata(nlohmann::json& document, const std::string& dataFileName,
                       const std::vector<SigmfAnnotation>& added, std::string& error);

}  // namespace tessaleon::files
