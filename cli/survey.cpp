#include "survey.h"

#include <algorithm>
#include <cstdio>

#include "capture_plan.h"
#include "engine/engine.h"
#include "spectrum_accumulator.h"
#include "spectrum_svg.h"
#include "staged_file.h"
#include "tool_error.h"

namespace tessaleon::cli {

int RunSurvey(const SurveyOptions& options) {
    CaptureRequest request;
    request.capture = options.capture;
    request.sampleRate = options.sampleRate;
    request.centreFrequency = options.centreFrequency;
    request.signals = options.signals;
    const CapturePlan plan = PlanCapture(request);
    CheckOutputNames({options.output}, InputFilesOf(plan));
    StagedFile staged(options.output);
    const int64_t blocks = engine::CountBlockTransforms(plan.samples);
    const int64_t chosen = std::min<int64_t>(blocks, options.maxBlocks);
    // Evenly spread: the first and the last block, and between them at equal steps.
    std::vector<int64_t> spread;
    for (int64_t i = 0; i < chosen; ++i) spread.push_back(chosen == 1 ? 0 : i * (blocks - 1) / (chosen - 1));
    SpectrumAccumulator spectrum;
    const bool read = engine::TransformBlocks(plan.source, spread, [&](const ComplexFloat* bins, int32_t count) {
        spectrum.Add(bins, kFftSize, count);
    });
    if (!read) throw RunError("capture " + plan.capture + ": cannot be read");
    std::vector<std::string> labels;
    for (const PlannedSignal& signal : plan.signals) labels.push_back(signal.fileName);
    const SpectrumPicture picture = DescribePicture(
        plan, labels,
        chosen < blocks ? "Survey of " + std::to_string(chosen) + " of " + std::to_string(blocks) + " blocks, evenly spread."
                        : "All " + std::to_string(blocks) + " blocks.");
    std::string error;
    if (!staged.WriteAll(RenderSpectrumSvg(spectrum, picture), error) || !staged.Publish(error))
        throw RunError("spectrum picture " + options.output + ": cannot be written (" + error + ")");
    std::printf("%s: spectrum of %lld of %lld blocks written to %s\n", plan.capture.c_str(),
                static_cast<long long>(chosen), static_cast<long long>(blocks), options.output.c_str());
    return 0;
}

}  // namespace tessaleon::cli
