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

std::string RenderDetectionCsv(const std::vector<DetectedBand>& bands, int points, double sampleRate,
                               std::optional<double> centre, const std::vector<int64_t>& positions,
                               int64_t segmentLength, int64_t samples) {
    // Point p spans the centred bins [p w, (p + 1) w) of the segment's
    // transform, each half a bin either side of its frequency.
    const double pointHz = sampleRate / points;
    const double lowest = -sampleRate / 2 - sampleRate / (2.0 * static_cast<double>(segmentLength));
    std::string out = "center_hz,absolute_hz,bandwidth_hz,peak_dbfs,mean_dbfs,snr_db,start_s,end_s,duty\n";
    char line[256];
    for (const DetectedBand& band : bands) {
        const double offset = lowest + band.centre * pointHz;
        char absolute[48] = "";
        if (centre) std::snprintf(absolute, sizeof absolute, "%.0f", *centre + offset);
        const int64_t start = positions[band.firstSegment];
        const int64_t end = std::min(samples, positions[band.lastSegment] + segmentLength);
        std::snprintf(line, sizeof line, "%.0f,%s,%.0f,%.2f,%.2f,%.2f,%.6f,%.6f,%.3f\n", offset, absolute,
                      band.width * pointHz, PowerToDb(band.peakPower), PowerToDb(band.meanPower), band.snrDb,
                      static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate, band.duty);
        out += line;
    }
    return out;
}

int RunSurvey(const SurveyOptions& options) {
    std::vector<std::string> places = {options.output};
    if (!options.csv.empty()) places.push_back(options.csv);
    RecoverFoldersOf(places);
    const CapturePlan plan = PlanCapture(options);
    if (plan.stream)
        throw UsageError("survey: the capture " + plan.capture +
                         " is a stream, while the survey reads segments spread over a whole file (an extraction's "
                         "--spectrum draws a stream as it is read)");
    for (const std::string& warning : plan.warnings) Warn(warning);
    std::vector<std::string> finals = {options.output};
    if (!options.csv.empty()) finals.push_back(options.csv);
    const bool detectToFile = !options.detect.empty() && options.detect != "-";
    if (detectToFile) finals.push_back(options.detect);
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
    // The segments' spectra are kept for the detection, so that it needs no second read.
    const bool detecting = !options.detect.empty();
    const int points = detecting ? kDetectionPoints : SpectrumAccumulator::kPoints;
    static_assert(kDetectionPoints % SpectrumAccumulator::kPoints == 0);
    std::vector<float> relative(SpectrumAccumulator::kPoints), fine(points);
    BandDetector detector(detecting ? points : 0);
    size_t nextRow = 0;
    // The segments of a row share its time.
    const int64_t duration =
        plan.samples / static_cast<int64_t>(rowStarts.size()) /
        static_cast<int64_t>(rowStarts.size() > 1 ? rowStarts[1] : positions.size());
    const MemoryBudget budget = AvailableMemory();
    const bool read = engine::SegmentSpanPowers(
        plan.source, kSurveyOrder, window, positions, points, [&](size_t index, const float* powers, int32_t count) {
            // The window spans the samples read, so every segment reads true.
            const double fullScale = size * engine::WindowEnergy(window, count, count) * 32768.0 * 32768.0;
            for (int p = 0; p < points; ++p) fine[p] = static_cast<float>(powers[p] / fullScale);
            // A picture's point is the sum of the finer spans it holds.
            const int fold = points / SpectrumAccumulator::kPoints;
            for (int p = 0; p < SpectrumAccumulator::kPoints; ++p) {
                float sum = 0.0f;
                for (int k = 0; k < fold; ++k) sum += fine[p * fold + k];
                relative[p] = sum;
            }
            const bool startsRow = nextRow < rowStarts.size() && index >= rowStarts[nextRow];
            while (nextRow < rowStarts.size() && index >= rowStarts[nextRow]) ++nextRow;
            spectrum.AddEstimate(relative.data(), count, duration, false, startsRow);
            if (detecting) detector.AddSegment(fine.data());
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
    if (!options.csv.empty() && !staged[1]->WriteAll(RenderSpectrumCsv(spectrum, picture), error))
        throw RunError("spectrum numbers " + options.csv + ": cannot be written (" + error + ")");
    std::string detected;
    size_t bandCount = 0;
    if (!options.detect.empty()) {
        const std::vector<DetectedBand> bands = detector.Detect(options.detection);
        bandCount = bands.size();
        detected = RenderDetectionCsv(bands, points, engine::RateInHertz(plan.sampleRate),
                                      plan.centre, positions, int64_t{1} << kSurveyOrder, plan.samples);
        if (detectToFile && !staged.back()->WriteAll(detected, error))
            throw RunError("detections " + options.detect + ": cannot be written (" + error + ")");
    }
    PublishAll(files);
    // The detections may take standard output; the report then goes beside them.
    std::FILE* report = options.detect == "-" ? stderr : stdout;
    std::fprintf(report, "%s: spectrum of %lld segments in %zu rows written to %s\n", plan.capture.c_str(),
                 static_cast<long long>(spectrum.blocks()), usedRows, options.output.c_str());
    if (!options.detect.empty()) {
        std::fprintf(report, "%s: %zu band%s detected, written to %s\n", plan.capture.c_str(), bandCount,
                     bandCount == 1 ? "" : "s", detectToFile ? options.detect.c_str() : "standard output");
        if (!detectToFile && (std::fwrite(detected.data(), 1, detected.size(), stdout) != detected.size() ||
                              std::fflush(stdout) != 0))
            throw RunError("detections: standard output cannot be written");
    }
    return 0;
}

}  // namespace tessaleon::files
