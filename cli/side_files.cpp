#include "side_files.h"

#include <filesystem>

#include "sigmf.h"
#include "spectrum_svg.h"
#include "tool_error.h"

namespace tessaleon::cli {

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

bool WriteSignalMetadata(const CapturePlan& plan, const PlannedSignal& signal) {
    const OutputMetadata metadata = DescribeOutput(plan.capture, plan.sampleRate, plan.centre, signal.frequency,
                                                   signal.decimation, BaseName(signal.fileName));
    const std::string path = OutputMetadataPath(signal.fileName);
    std::string error;
    if (WriteOutputMetadata(path, metadata, error)) return true;
    Warn("metadata " + path + ": " + error);
    return false;
}

bool WriteExtractionPicture(const std::string& path, const std::string& csvPath, const CapturePlan& plan,
                            const SpectrumAccumulator& spectrum, const std::vector<std::string>& outputs,
                            const std::string& note) {
    const SpectrumPicture picture = DescribePicture(plan, outputs, note);
    bool written = true;
    if (!path.empty() && !WriteSpectrumSvg(path, spectrum, picture)) {
        Warn("spectrum picture " + path + ": cannot be written");
        written = false;
    }
    if (!csvPath.empty() && !WriteSpectrumCsv(csvPath, spectrum, picture)) {
        Warn("spectrum numbers " + csvPath + ": cannot be written");
        written = false;
    }
    return written;
}

bool WriteManifestOfPart(const std::string& outputDir, PartNumber part, const CapturePlan& plan,
                         engine::BlockRange range, const std::vector<int64_t>& expected) {
    PartManifest manifest;
    manifest.part = part;
    manifest.capture = plan.capture;
    manifest.captureSamples = plan.samples;
    manifest.sampleRate = plan.sampleRate;
    manifest.centreFrequency = plan.centre;
    manifest.firstBlock = range.first;
    manifest.endBlock = range.end;
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        const PlannedSignal& signal = plan.signals[k];
        manifest.signals.push_back({signal.frequency, signal.decimation, BaseName(signal.fileName),
                                    engine::OutputSamplesBefore(range.first, plan.samples, signal.decimation),
                                    expected[k]});
    }
    std::string error;
    const std::string path = ManifestName(outputDir, part);
    if (WritePartManifest(path, manifest, error)) return true;
    Warn("part manifest " + path + ": " + error);
    return false;
}

}  // namespace tessaleon::cli
