#include "sigmf.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "json_file.h"
#include "version.h"

namespace tessaleon::cli {

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::string kDataSuffix = ".sigmf-data";
const std::string kMetaSuffix = ".sigmf-meta";

}  // namespace

std::string OutputMetadataPath(const std::string& dataPath) {
    const std::string stem = EndsWith(dataPath, ".dat") ? dataPath.substr(0, dataPath.size() - 4) : dataPath;
    return stem + kMetaSuffix;
}

namespace {

// The core:dataset that `meta` names, if it names one: a file beside it (a
// non-conforming dataset, as the tool's own outputs are). Empty otherwise.
std::string DatasetOf(const std::string& meta, std::string& error) {
    nlohmann::json json;
    std::string unreadable;
    if (!ReadJsonFile(meta, json, unreadable) || !json.is_object()) return "";  // said when the metadata is read
    const auto global = json.find("global");
    if (global == json.end() || !global->is_object()) return "";
    const auto dataset = global->find("core:dataset");
    if (dataset == global->end()) return "";
    const std::string name = dataset->is_string() ? dataset->get<std::string>() : "";
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = "core:dataset is not the name of a file beside the metadata";
        return "";
    }
    return name;
}

}  // namespace

CaptureFiles LocateCapture(const std::string& argument) {
    CaptureFiles files{argument, "", ""};
    const std::filesystem::path folder = std::filesystem::path(argument).parent_path();
    if (EndsWith(argument, kMetaSuffix)) {
        files.metadata = argument;
        const std::string dataset = DatasetOf(argument, files.error);
        files.data = dataset.empty() ? argument.substr(0, argument.size() - kMetaSuffix.size()) + kDataSuffix
                                     : (folder / dataset).string();
    } else if (EndsWith(argument, kDataSuffix)) {
        const std::string meta = argument.substr(0, argument.size() - kDataSuffix.size()) + kMetaSuffix;
        std::error_code ignored;
        if (std::filesystem::exists(meta, ignored)) files.metadata = meta;
    } else {
        // A data file of this tool's, with the metadata it wrote beside it.
        const std::string meta = OutputMetadataPath(argument);
        std::error_code ignored;
        std::string error;
        if (meta != argument && std::filesystem::is_regular_file(meta, ignored) &&
            DatasetOf(meta, error) == std::filesystem::path(argument).filename().string())
            files.metadata = meta;
    }
    return files;
}

bool ReadCaptureMetadata(const std::string& path, CaptureMetadata& metadata, std::string& error) {
    nlohmann::json json;
    return ReadJsonFile(path, json, error) && DecodeCaptureMetadata(json, metadata, error);
}

bool DecodeCaptureMetadata(const nlohmann::json& json, CaptureMetadata& metadata, std::string& error) {
    if (!json.is_object() || !json.contains("global") || !json["global"].is_object()) {
        error = "is not SigMF metadata (no \"global\" object)";
        return false;
    }
    const auto& global = json["global"];
    const auto datatype = global.find("core:datatype");
    if (datatype == global.end() || !datatype->is_string()) {
        error = "has no core:datatype";
        return false;
    }
    if (datatype->get<std::string>() != "ci16_le") {
        error = "holds samples of type \"" + datatype->get<std::string>() +
                "\"; only \"ci16_le\" (16-bit little-endian complex integers) is supported";
        return false;
    }
    const auto rate = global.find("core:sample_rate");
    if (rate != global.end()) {
        if (!rate->is_number()) {
            error = "has a core:sample_rate that is not a number";
            return false;
        }
        metadata.sampleRate = rate->get<double>();
    }
    const auto captures = json.find("captures");
    if (captures != json.end() && captures->is_array() && !captures->empty() && (*captures)[0].is_object()) {
        const auto frequency = (*captures)[0].find("core:frequency");
        if (frequency != (*captures)[0].end() && frequency->is_number())
            metadata.centreFrequency = frequency->get<double>();
    }
    return true;
}

OutputMetadata DescribeOutput(const std::string& capture, engine::SampleRate sampleRate, std::optional<double> centreFrequency,
                              int64_t frequency, int32_t decimation, const std::string& dataFileName) {
    OutputMetadata metadata;
    metadata.dataFileName = dataFileName;
    // Written with the digits that read back as the same double, which the
    // tool takes back to num / (D den) whenever that fraction's denominator
    // is within the bound.
    metadata.sampleRate = engine::RateInHertz(sampleRate, decimation);
    if (centreFrequency) metadata.centreFrequency = *centreFrequency + static_cast<double>(frequency);
    metadata.description = "Channel at " + std::to_string(frequency) + " Hz from the centre of " +
                           std::filesystem::path(capture).filename().string() + ", decimated by " +
                           std::to_string(decimation);
    return metadata;
}

std::string OutputMetadataText(const OutputMetadata& metadata) {
    nlohmann::json capture = {{"core:sample_start", 0}};
    if (metadata.centreFrequency) capture["core:frequency"] = *metadata.centreFrequency;
    const nlohmann::json json = {
        {"global",
         {{"core:datatype", metadata.datatype},
          {"core:sample_rate", metadata.sampleRate},
          {"core:version", "1.2.0"},
          {"core:recorder", std::string("tessaleon ") + kVersion},
          {"core:dataset", metadata.dataFileName},
          {"core:description", metadata.description}}},
        {"captures", nlohmann::json::array({capture})},
        {"annotations", nlohmann::json::array()}};
    return JsonText(json);
}

}  // namespace tessaleon::cli
