/*
 * Turns a capture plan into two kinds of text: the SigMF metadata of one output and the manifest
 * of one part. Each function fills a structure from the plan and its arguments, then leaves the
 * rendering to OutputMetadataText or PartManifestText and returns the text. Output file names go
 * in without their folder.
 */
#include "side_files.h"

#include "sigmf.h"
#include "spectrum_svg.h"
#include "staged_file.h"

namespace tessaleon::files {

std::string SignalMetadataText(const CapturePlan& plan, const PlannedSignal& signal, engine::SampleType outputType,
                               const std::string& sha512) {
    OutputMetadata metadata = DescribeOutput(plan.capture, plan.sampleRate, plan.centre, signal.frequency,
                                             signal.decimation, BaseName(signal.fileName), plan.carried,
                                             signal.rate);
    // DescribeOutput leaves the type and the hash unset, so both are filled in before rendering.
    // An empty hash leaves core:sha512 out of the document.
    metadata.datatype = engine::SampleTypeName(outputType);
    metadata.sha512 = sha512;
    return OutputMetadataText(metadata);
}

std::string ManifestOfPartText(PartNumber part, const CapturePlan& plan, const CaptureIdentity& identity,
                               engine::BlockRange range, const std::vector<int64_t>& firstSamples,
                               const std::vector<int64_t>& expected,
                               engine::SampleType outputType) {
    PartManifest manifest;
    manifest.part = part;
    manifest.outputType = outputType;
    manifest.blockOrder = plan.blockOrder;
    manifest.capture = plan.capture;
    manifest.identity = identity;
    // Device and inode identify an input file whatever path it was opened by.
    for (const InputFile& input : InputFilesOf(plan))
        manifest.inputFiles.emplace_back(static_cast<uint64_t>(input.identity.device),
                                         static_cast<uint64_t>(input.identity.inode));
    manifest.captureSamples = plan.samples;
    manifest.sampleRate = plan.sampleRate;
    manifest.centreFrequency = plan.centre;
    manifest.firstBlock = range.first;
    manifest.endBlock = range.end;
    manifest.carried = plan.carried;
    // firstSamples and expected are read by the signal's index, so each needs an entry for every
    // planned signal, in the plan's order.
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        const PlannedSignal& signal = plan.signals[k];
        manifest.signals.push_back({signal.frequency, signal.decimation, BaseName(signal.fileName), firstSamples[k],
                                    expected[k], signal.rate});
    }
    return PartManifestText(manifest);
}

}  // namespace tessaleon::files
