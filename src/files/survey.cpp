#include "survey.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "capture_plan.h"
#include "parallel_run.h"
#include "engine/engine.h"
#include "spectrum_accumulator.h"
#include "spectrum_svg.h"
#include "publish_transaction.h"
#include "staged_file.h"
#include "tool_error.h"

namespace tessaleon::files {

std::vector<int64_t> SurveyPositions(int64_t samples, int rows, std::vector<size_t>& rowStarts) {
    const int64_t size = int64_t{1} << kSurveyOrder;
    rows = static_cast<int>(std::clamp<int64_t>(rows, 1, std::max<int64_t>(1, samples / size)));
    const int64_t span = samples / rows;
    const int64_t perRow = std::clamp<int64_t>(kSurveySegments / rows, 1, std::max<int64_t>(1, span / size));
    std::vector<int64_t> positions;
    rowStarts.clear();
    for (int r = 0; r < rows; ++r) {
        rowStarts.push_back(positions.size());
        const int64_t start = r * samples / rows, room = std::max<int64_t>(0, span - size);
        for (int64_t i = 0; i < perRow; ++i)
            positions.push_back(start + (perRow == 1 ? room / 2 : i * room / (perRow - 1)));
    }
    return positions;
}

int RunSurvey(const SurveyOptions& options) {
    CaptureRequest request;
    request.capture = options.capture;
    request.sampleRate = options.sampleRate;
    request.centreFrequency = options.centreFrequency;
    request.type = options.type;
    request.signals = options.signals;
    std::vector<std::string> places = {options.output};
    if (!options.csv.empty()) places.push_back(options.csv);
    RecoverFoldersOf(places);
    const CapturePlan plan = PlanCapture(request);
    if (plan.stream)
        throw UsageError("survey: the capture " + plan.capture +
                         " is a stream, while the survey reads segments spread over a whole file (an extraction's "
                         "--spectrum draws a stream as it is read)");
    for (const std::string& warning : plan.warnings) Warn(warning);
    std::vector<std::string> finals = {options.output};
    if (!options.csv.empty()) finals.push_back(options.csv);
    CheckOutputNames(finals, InputFilesOf(plan));
    const std::vector<std::unique_ptr<StagedFile>> staged = StageAll(finals);
    std::vector<StagedFile*> files;
    for (const auto& file : staged) files.push_back(file.get());
    RemoveStaleTemporariesBeside(files, InputFilesOf(plan));
    int rows = options.rows > 0 ? options.rows : kSurveyRows;
    if (options.rows == 0 && options.rowSeconds)
        rows = static_cast<int>(std::clamp(std::llround(static_cast<double>(plan.samples) /
                                                        (*options.rowSeconds * engine::RateInHertz(plan.sampleRate))),
                                           1LL, 1LL << 20));
    // More rows than the accumulator keeps would be merged again unevenly.
    if (rows > static_cast<int>(SpectrumAccumulator::kMaxRows)) {
        Warn("--rows: " + std::to_string(rows) + " rows of that time would be more than the " +
             std::to_string(SpectrumAccumulator::kMaxRows) + " drawn; each row covers more time");
        rows = static_cast<int>(SpectrumAccumulator::kMaxRows);
    }
    std::vector<size_t> rowStarts;
    const std::vector<int64_t> positions = SurveyPositions(plan.samples, rows, rowStarts);
    SpectrumAccumulator spectrum;
    const engine::SpectrumWindow window = SpectrumAccumulator::kWindow;
    const double size = static_cast<double>(int64_t{1} << kSurveyOrder);
    std::vector<float> relative(SpectrumAccumulator::kPoints);
    size_t nextRow = 0;
    // The segments of a row share its time.
    const int64_t duration =
        plan.samples / static_cast<int64_t>(rowStarts.size()) /
        static_cast<int64_t>(rowStarts.size() > 1 ? rowStarts[1] : positions.size());
    const MemoryBudget budget = AvailableMemory();
    const bool read = engine::SegmentSpanPowers(
        plan.source, kSurveyOrder, window, positions, SpectrumAccumulator::kPoints,
        [&](size_t index, const float* powers, int32_t count) {
            // The window spans the samples read, so every segment reads true.
            const double fullScale = size * engine::WindowEnergy(window, count, count) * 32768.0 * 32768.0;
            for (int p = 0; p < SpectrumAccumulator::kPoints; ++p)
                relative[p] = static_cast<float>(powers[p] / fullScale);
            const bool startsRow = nextRow < rowStarts.size() && index >= rowStarts[nextRow];
            while (nextRow < rowStarts.size() && index >= rowStarts[nextRow]) ++nextRow;
            spectrum.AddEstimate(relative.data(), count, duration, false, startsRow);
        });
    // A capture that changed size is not what the picture would say it is.
    std::string why;
    const int64_t samplesNow = engine::CountCaptureSamples(plan.source, why);
    if (samplesNow != plan.samples)
        throw RunError("capture " + plan.capture + ": changed during the run (" + std::to_string(plan.samples) +
                       " samples at the start, " + (samplesNow < 0 ? why : std::to_string(samplesNow) + " at the end") +
                       "); nothing was written");
    // Still there and as long: what failed was the memory.
    if (!read) {
        throw RunError("out of memory: the survey's transforms of " + std::to_string(int64_t{1} << kSurveyOrder) +
                       " points and their buffers could not be had" +
                       (budget.bytes >= 0 ? " (" + budget.what + " leaves " +
                                                std::to_string((budget.bytes * 5 / 4) >> 20) + " MiB)"
                                          : std::string()));
    }
    std::vector<std::string> labels;
    for (const PlannedSignal& signal : plan.signals) labels.push_back(signal.fileName);
    const size_t usedRows = spectrum.Rows().size();
    const SpectrumPicture picture = DescribePicture(
        plan, labels,
        "Survey: " + std::to_string(spectrum.blocks()) + " segments of " + std::to_string(int64_t{1} << kSurveyOrder) +
            " samples evenly spread, in " + std::to_string(usedRows) + " waterfall rows.");
    std::string error;
    if (!staged[0]->WriteAll(RenderSpectrumSvg(spectrum, picture), error))
        throw RunError("spectrum picture " + options.output + ": cannot be written (" + error + ")");
    if (staged.size() > 1 && !staged[1]->WriteAll(RenderSpectrumCsv(spectrum, picture), error))
        throw RunError("spectrum numbers " + options.csv + ": cannot be written (" + error + ")");
    PublishAll(files);
    std::printf("%s: spectrum of %lld segments in %zu rows written to %s\n", plan.capture.c_str(),
                static_cast<long long>(spectrum.blocks()), usedRows, options.output.c_str());
    return 0;
}

}  // namespace tessaleon::files
