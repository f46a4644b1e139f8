#include "parts.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "capture_plan.h"
#include "engine/engine.h"
#include "json_file.h"
#include "sigmf.h"
#include "tool_error.h"
#include "version.h"

namespace tessaleon::cli {

namespace {

bool ParseCount(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::string Of(PartNumber part) { return std::to_string(part.index) + "-of-" + std::to_string(part.count); }

// tessaleon-part-I-of-N.json
bool IsManifestName(const std::string& name) {
    const std::string prefix = "tessaleon-part-", suffix = ".json";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto of = middle.find("-of-");
    int64_t index = 0, count = 0;
    return of != std::string::npos && ParseCount(middle.substr(0, of), index) && ParseCount(middle.substr(of + 4), count);
}

}  // namespace

std::optional<PartNumber> ParsePart(const std::string& text, std::string& error) {
    const auto slash = text.find('/');
    PartNumber part;
    if (slash == std::string::npos || !ParseCount(text.substr(0, slash), part.index) ||
        !ParseCount(text.substr(slash + 1), part.count)) {
        error = "--part '" + text + "': expected I/N, for example 2/4";
        return std::nullopt;
    }
    if (part.count < 1 || part.index < 1 || part.index > part.count) {
        error = "--part '" + text + "': I must be from 1 to N";
        return std::nullopt;
    }
    return part;
}

std::string PartFileName(const std::string& output, PartNumber part) { return output + ".part-" + Of(part); }

std::string ManifestName(const std::string& outputDir, PartNumber part) {
    return outputDir + "/tessaleon-part-" + Of(part) + ".json";
}

bool WritePartManifest(const std::string& path, const PartManifest& manifest, std::string& error) {
    nlohmann::json signals = nlohmann::json::array();
    for (const PartSignal& s : manifest.signals) {
        signals.push_back({{"frequency", s.frequency}, {"decimation", s.decimation}, {"output", s.output},
                           {"first_sample", s.firstSample}, {"samples", s.samples}});
    }
    nlohmann::json json = {{"tool", std::string("tessaleon ") + kVersion},
                           {"part", manifest.part.index},
                           {"parts", manifest.part.count},
                           {"capture", manifest.capture},
                           {"capture_samples", manifest.captureSamples},
                           {"sample_rate", manifest.sampleRate},
                           {"first_block", manifest.firstBlock},
                           {"end_block", manifest.endBlock},
                           {"signals", signals}};
    json["centre_frequency"] = manifest.centreFrequency ? nlohmann::json(*manifest.centreFrequency) : nlohmann::json();
    return WriteJsonFile(path, json, error);
}

namespace {

bool ReadManifest(const std::string& path, PartManifest& manifest) {
    std::ifstream in(path);
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    try {
        manifest.part = {json.at("part").get<int64_t>(), json.at("parts").get<int64_t>()};
        manifest.capture = json.at("capture").get<std::string>();
        manifest.captureSamples = json.at("capture_samples").get<int64_t>();
        manifest.sampleRate = json.at("sample_rate").get<int64_t>();
        if (json.contains("centre_frequency") && json["centre_frequency"].is_number())
            manifest.centreFrequency = json["centre_frequency"].get<double>();
        for (const auto& s : json.at("signals")) {
            manifest.signals.push_back({s.at("frequency").get<int64_t>(), s.at("decimation").get<int32_t>(),
                                        s.at("output").get<std::string>(), s.at("first_sample").get<int64_t>(),
                                        s.at("samples").get<int64_t>()});
        }
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return true;
}

bool SameRun(const PartManifest& a, const PartManifest& b) {
    if (a.part.count != b.part.count || a.capture != b.capture || a.captureSamples != b.captureSamples ||
        a.sampleRate != b.sampleRate || a.signals.size() != b.signals.size())
        return false;
    for (size_t k = 0; k < a.signals.size(); ++k) {
        if (a.signals[k].frequency != b.signals[k].frequency || a.signals[k].decimation != b.signals[k].decimation ||
            a.signals[k].output != b.signals[k].output)
            return false;
    }
    return true;
}

int64_t SizeOf(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<int64_t>(size);
}

// Appends the bytes of `path` to `out`.
bool CopyInto(const std::string& path, OutputFile& out) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(size_t{8} << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && !engine::AppendToHeldFile(out, buffer.data(), got)) return false;
    }
    return in.eof();
}

}  // namespace

int JoinParts(const std::string& outputDir, bool writeMetadata) {
    std::map<int64_t, PartManifest> parts;
    std::vector<std::string> manifests;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(outputDir, error)) {
        const std::string name = entry.path().filename().string();
        if (!IsManifestName(name)) continue;
        PartManifest manifest;
        if (!ReadManifest(entry.path().string(), manifest)) throw InputError("part manifest " + entry.path().string() + ": unreadable");
        if (!parts.empty() && !SameRun(parts.begin()->second, manifest))
            throw InputError("part manifest " + entry.path().string() + ": belongs to another run than the other parts");
        parts[manifest.part.index] = manifest;
        manifests.push_back(entry.path().string());
    }
    if (error) throw InputError("output folder " + outputDir + ": " + error.message());
    if (parts.empty()) throw InputError("no part manifests (tessaleon-part-I-of-N.json) in " + outputDir);
    const PartManifest& first = parts.begin()->second;
    for (int64_t index = 1; index <= first.part.count; ++index) {
        if (parts.count(index) == 0)
            throw InputError("part " + std::to_string(index) + " of " + std::to_string(first.part.count) + " is missing in " + outputDir);
    }
    // Check every part file before anything is written.
    for (size_t s = 0; s < first.signals.size(); ++s) {
        int64_t next = 0;
        for (const auto& [index, manifest] : parts) {
            const PartSignal& signal = manifest.signals[s];
            const std::string file = PartFileName(outputDir + "/" + signal.output, manifest.part);
            const int64_t size = SizeOf(file);
            if (size < 0) throw InputError("part file " + file + ": missing");
            if (size != signal.samples * engine::kSampleBytes || signal.firstSample != next)
                throw InputError("part file " + file + ": holds " + std::to_string(size) + " bytes, expected " +
                            std::to_string(signal.samples * engine::kSampleBytes));
            next += signal.samples;
        }
        const std::string output = outputDir + "/" + first.signals[s].output;
        if (engine::FileIsHeld(output)) throw InputError("output file " + output + ": held by another process");
    }
    for (size_t s = 0; s < first.signals.size(); ++s) {
        const PartSignal& signal = first.signals[s];
        const std::string output = outputDir + "/" + signal.output;
        OutputFile* out = engine::OpenHeldFile(output);
        if (out == nullptr) throw InputError("output file " + output + ": cannot be opened");
        bool ok = true;
        for (const auto& [index, manifest] : parts) ok = ok && CopyInto(PartFileName(output, manifest.part), *out);
        const int64_t expected = engine::OutputLength(first.captureSamples, signal.decimation);
        const int64_t written = engine::HeldFileBytesWritten(*out);
        ok = ok && written == expected * engine::kSampleBytes;
        engine::CloseHeldFile(out);
        if (!ok) throw RunError(ShortOutputMessage(output, written / engine::kSampleBytes, expected));
        std::printf("  %s  %lld samples from %lld parts\n", output.c_str(), static_cast<long long>(expected),
                    static_cast<long long>(first.part.count));
        if (writeMetadata) {
            const OutputMetadata metadata = DescribeOutput(first.capture, first.sampleRate, first.centreFrequency,
                                                           signal.frequency, signal.decimation, signal.output);
            std::string why;
            const std::string path = OutputMetadataPath(output);
            if (!WriteOutputMetadata(path, metadata, why)) throw RunError("metadata " + path + ": " + why);
        }
        for (const auto& [index, manifest] : parts) std::filesystem::remove(PartFileName(output, manifest.part), error);
    }
    for (const std::string& manifest : manifests) std::filesystem::remove(manifest, error);
    return 0;
}

}  // namespace tessaleon::cli
