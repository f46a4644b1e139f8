/*
 * Turns a capture into a spectrum picture from short segments spread over its length, and
 * optionally into tables, detected bands and annotations. Positions are computed first, then one
 * read hands each segment's powers to a callback that feeds both the picture's accumulator and the
 * band detector. Everything is rendered in memory, written to staged files and published together
 * at the end, so a failure before that leaves by an exception without reaching the publishing
 * step. Text meant for standard output follows the publishing.
 */
#include "survey.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "capture_plan.h"
#include "parallel_run.h"
#include "engine/engine.h"
#include "frequency.h"
#include "json_file.h"
#include "run_summary.h"
#include "sigmf.h"
#include "spectrum_accumulator.h"
#include "spectrum_svg.h"
#include "publish_transaction.h"
#include "staged_file.h"
#include "tool_error.h"

namespace tessaleon::files {

// The row count is lowered until a row can hold a whole segment, so callers must take the real
// count from rowStarts.size(), not from what they asked for. With 1,000,000 samples, 256 rows and
// order 15, only 30 segments of 32768 fit: 30 rows of 33333 samples, one segment in each.
std::vector<int64_t> SurveyPositions(int64_t samples, int rows, std::vector<size_t>& rowStarts, int32_t order) {
    const int64_t size = int64_t{1} << order;
    rows = static_cast<int>(std::clamp<int64_t>(rows, 1, std::max<int64_t>(1, samples / size)));
    const int64_t span = samples / rows;
    // At least one segment a row, even where rows exceeds kSurveySegments and the division gives
    // 0. The upper limit keeps a row's segments from overlapping.
    const int64_t perRow = std::clamp<int64_t>(kSurveySegments / rows, 1, std::max<int64_t>(1, span / size));
    std::vector<int64_t> positions;
    rowStarts.clear();
    for (int r = 0; r < rows; ++r) {
        rowStarts.push_back(positions.size());
        // Multiplying before dividing spreads the remainder over the rows instead of leaving it
        // all at the end. A capture shorter than one segment has no room, which is held at 0 so
        // that its single position is 0 and not negative.
        const int64_t start = r * samples / rows, room = std::max<int64_t>(0, span - size);
        // The first segment starts with the row and the last ends with its span; a lone one is
        // centred, which also avoids dividing by zero. In the example above room is 565, so it
        // starts 282 samples into its row.
        for (int64_t i = 0; i < perRow; ++i)
            positions.push_back(start + (perRow == 1 ? room / 2 : i * room / (perRow - 1)));
    }
    return positions;
}

BandInHertz InHertz(const DetectedBand& band, int points, double sampleRate, int64_t segmentLength) {
    // Point p spans the centred bins [p w, (p + 1) w) of the segment's
    // transform, each half a bin either side of its frequency.
    const double pointHz = sampleRate / points;
    // Half a bin below -sampleRate / 2, where point 0 begins. At 4,096,000 Hz with 4096 points and
    // segments of 32768, a point is 1000 Hz and a bin 125 Hz, so position 2048 comes out at -62.5
    // Hz.
    const double lowest = -sampleRate / 2 - sampleRate / (2.0 * static_cast<double>(segmentLength));
    return {lowest + band.centre * pointHz, band.width * pointHz};
}

std::string RenderDetectionCsv(const std::vector<DetectedBand>& bands, int points, double sampleRate,
                               std::optional<double> centre, const std::vector<int64_t>& positions,
                               int64_t segmentLength, int64_t samples) {
    std::string out = "center_hz,absolute_hz,bandwidth_hz,peak_dbfs,mean_dbfs,snr_db,start_s,end_s,duty\n";
    char line[256];
    for (const DetectedBand& band : bands) {
        const BandInHertz hertz = InHertz(band, points, sampleRate, segmentLength);
        // Stays an empty string without a centre, which leaves the column empty but keeps the
        // commas in place.
        char absolute[48] = "";
        if (centre) std::snprintf(absolute, sizeof absolute, "%.0f", *centre + hertz.centre);
        // firstSegment and lastSegment are indexes into positions, so this must be the same list,
        // in the same order, that the detector's segments were read from.
        const int64_t start = positions[band.firstSegment];
        // A segment may reach past the end of a capture shorter than itself; the time reported
        // stops at the last sample.
        const int64_t end = std::min(samples, positions[band.lastSegment] + segmentLength);
        std::snprintf(line, sizeof line, "%.0f,%s,%.0f,%.2f,%.2f,%.2f,%.6f,%.6f,%.3f\n", hertz.centre, absolute,
                      hertz.bandwidth, PowerToDb(band.peakPower), PowerToDb(band.meanPower), band.snrDb,
                      static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate, band.duty);
        out += line;
    }
    return out;
}

int RunSurvey(const SurveyOptions& options) {
    // "-" is standard output, written once the files are in place.
    const bool pictureToFile = options.output != "-";
    const bool csvToFile = !options.csv.empty() && options.csv != "-";
    std::vector<std::string> places;
    // The order matters: the picture, when it goes to a file, comes before the CSV, and the
    // indexes into the staged files below count on it.
    if (pictureToFile) places.push_back(options.output);
    if (csvToFile) places.push_back(options.csv);
    RecoverFoldersOf(places);
    const CapturePlan plan = PlanCapture(options);
    if (plan.stream)
        throw UsageError("survey: the capture " + plan.capture +
                         " is a stream, while the survey reads segments spread over a whole file (an extraction's "
                         "--spectrum draws a stream as it is read)");
    // The segments' spectra are kept for the detection, so that it needs no second read.
    const bool detecting = !options.detect.empty() || options.detectAnnotate;
    if (detecting &&
        (options.picture.span || options.picture.time || options.picture.points != SpectrumAccumulator::kPoints))
        throw UsageError(std::string(options.detect.empty() ? "--detect-annotate" : "--detect") +
                         " reads the whole capture at its own resolution: it takes no --span, --points or --time");
    // The detections as annotations go into a new metadata file beside the
    // capture's, which stays as it is.
    nlohmann::json annotated;
    std::string annotatedPath, why;
    if (options.detectAnnotate) {
        if (plan.captureMetadata.empty())
            throw UsageError("--detect-annotate: the capture " + plan.capture +
                             " has no SigMF metadata to take the detections as annotations");
        // Checked before anything is written.
        nlohmann::json trial;
        // The check runs on a copy with no annotations, leaving annotated as it was read for the
        // real pass after the detection. The copy is made only once the read has succeeded, since
        // || stops at the first failure.
        if (!ReadJsonFile(plan.captureMetadata, annotated, why) || !AnnotatedMetadata(trial = annotated, "", {}, why))
            throw InputError("capture metadata " + plan.captureMetadata + ": " + why);
        annotatedPath = DetectionMetadataPath(plan.captureMetadata);
    }
    for (const std::string& warning : plan.warnings) Warn(warning);
    // The samples of --time, whole segments from its start.
    const double fs = engine::RateInHertz(plan.sampleRate);
    int64_t from = 0, to = plan.samples;
    if (options.picture.time) {
        // Both ends are held within the capture, and the end no earlier than the start. At 1 MHz,
        // 0.5 s to 2 s of a capture of 1,500,000 samples becomes 500,000 to 1,500,000; a range
        // wholly past the end becomes empty and is refused next.
        from = std::clamp<int64_t>(std::llround(options.picture.time->first * fs), 0, plan.samples);
        to = std::clamp<int64_t>(std::llround(options.picture.time->second * fs), from, plan.samples);
        if (to <= from)
            throw InputError("--time: " + std::to_string(options.picture.time->first) + " s to " +
                             std::to_string(options.picture.time->second) + " s holds none of the capture's " +
                             std::to_string(static_cast<double>(plan.samples) / fs) + " s");
    }
    const int64_t samples = to - from;
    SpectrumAccumulator spectrum = AccumulatorFor(fs, plan.centre.value_or(0.0), options.picture.span,
                                                  options.picture.points, SpectrumAccumulator::kMaxBandPoints);
    // Each index below is taken just before its name may be added, so it is valid only under the
    // same condition that adds the name. Any new output must keep that pairing.
    std::vector<std::string> finals = places;
    const size_t csvIndex = pictureToFile ? 1 : 0;
    const size_t summaryIndex = finals.size();
    if (SummaryToFile(options.summaryJson)) finals.push_back(options.summaryJson);
    const bool detectToFile = !options.detect.empty() && options.detect != "-";
    const size_t detectIndex = finals.size();
    if (detectToFile) finals.push_back(options.detect);
    const size_t annotateIndex = finals.size();
    if (options.detectAnnotate) finals.push_back(annotatedPath);
    CheckOutputNames(finals, InputFilesOf(plan));
    const std::vector<std::unique_ptr<StagedFile>> staged = StageAll(finals);
    // Borrowed pointers: staged owns the files and must outlive every use of this list, up to the
    // publishing.
    std::vector<StagedFile*> files;
    for (const auto& file : staged) files.push_back(file.get());
    RemoveStaleTemporariesBeside(files, InputFilesOf(plan));
    // An explicit row count wins over rowSeconds, and the default serves when neither is given.
    int rows = options.rows > 0 ? options.rows : kSurveyRows;
    // Ten seconds of samples at 0.5 s a row give 20 rows. The clamp comes before the cast, so the
    // value fits an int.
    if (options.rows == 0 && options.rowSeconds)
        rows = static_cast<int>(std::clamp(std::llround(static_cast<double>(samples) / (*options.rowSeconds * fs)),
                                           1LL, 1LL << 20));
    // More rows than the accumulator keeps would be merged again unevenly.
    if (rows > static_cast<int>(SpectrumAccumulator::kMaxRows)) {
        Warn("--rows: " + std::to_string(rows) + " rows of that time would be more than the " +
             std::to_string(SpectrumAccumulator::kMaxRows) + " drawn; each row covers more time");
        rows = static_cast<int>(SpectrumAccumulator::kMaxRows);
    }
    std::vector<size_t> rowStarts;
    // Segments long enough for the points: each a multiple of 8 bins.
    int32_t order = kSurveyOrder;
    while ((int64_t{1} << order) < int64_t{8} * spectrum.bandPoints()) ++order;
    // The order stays 15 up to 4096 band points, as 8 * 4096 is 32768; 8192 points need 65536
    // samples and so order 16.
    std::vector<int64_t> positions = SurveyPositions(samples, rows, rowStarts, order);
    // Positions become samples of the whole capture, as the read and the detection's times need.
    // The row starts are indexes into the list and do not move.
    for (int64_t& position : positions) position += from;
    // Both clocks start after the planning and staging, so the summary's times leave those out.
    const auto wallStart = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    const engine::SpectrumWindow window = SpectrumAccumulator::kWindow;
    const double size = static_cast<double>(int64_t{1} << order);
    // With detection the read delivers the finer spans and the picture's points are summed from
    // them; the assertion below keeps that division whole. Without it the two resolutions are the
    // same.
    const int points = detecting ? kDetectionPoints : spectrum.bandPoints();
    static_assert(kDetectionPoints % SpectrumAccumulator::kPoints == 0);
    std::vector<float> relative(static_cast<size_t>(spectrum.bandPoints())), fine(points);
    BandDetector detector(detecting ? points : 0);
    // Moves only forward as segments arrive, so the rows come out right only if the callback sees
    // ascending indexes.
    size_t nextRow = 0;
    // The segments of a row share its time.
    const int64_t duration =
        samples / static_cast<int64_t>(rowStarts.size()) /
        static_cast<int64_t>(rowStarts.size() > 1 ? rowStarts[1] : positions.size());
    // Taken before the read, so that an out-of-memory message tells what there was to begin with.
    const MemoryBudget budget = AvailableMemory();
    const engine::Error read = engine::SegmentSpanPowers(
        plan.source, order, window, positions, points, [&](size_t index, const float* powers, int32_t count) {
            // The window spans the samples read, so every segment reads true.
            const double fullScale = size * engine::WindowEnergy(window, count, count) * 32768.0 * 32768.0;
            for (int p = 0; p < points; ++p) fine[p] = static_cast<float>(powers[p] / fullScale);
            // A picture's point is the sum of the finer spans it holds.
            const int fold = points / spectrum.bandPoints();
            // Only the points shown are filled, yet they keep their place in the whole band. With
            // a fold of 2, point 10 is fine[20] + fine[21]: powers add, so a sum and not a mean.
            for (int p = spectrum.firstPoint(); p < spectrum.firstPoint() + spectrum.points(); ++p) {
                float sum = 0.0f;
                for (int k = 0; k < fold; ++k) sum += fine[p * fold + k];
                relative[p] = sum;
            }
            // Must be worked out before the loop below moves nextRow on. With row starts 0, 8 and
            // 16, segments 0, 8 and 16 start rows and those between do not.
            const bool startsRow = nextRow < rowStarts.size() && index >= rowStarts[nextRow];
            while (nextRow < rowStarts.size() && index >= rowStarts[nextRow]) ++nextRow;
            // The duration is the row's time shared among its segments: 102,400,000 samples in 256
            // rows of 8 segments give 50,000 samples each.
            spectrum.AddEstimate(relative.data(), count, duration, false, startsRow);
            if (detecting) detector.AddSegment(fine.data());
        });
    // A capture that changed size is not what the picture would say it is.
    engine::Error counted;
    // Counted again before the read's own error is looked at, so that a capture cut short during
    // the run is reported as changed and not merely as unreadable. A negative count means the
    // counting failed, and its message is shown instead.
    const int64_t samplesNow = engine::CountCaptureSamples(plan.source, counted);
    if (samplesNow != plan.samples)
        throw RunError("capture " + plan.capture + ": changed during the run (" + std::to_string(plan.samples) +
                           " samples at the start, " +
                           (samplesNow < 0 ? counted.message : std::to_string(samplesNow) + " at the end") +
                           "); nothing was written",
                       engine::ErrorCode::RunIncomplete, plan.capture);
    // Still there and as long: what failed was the memory.
    if (read.code == engine::ErrorCode::OutOfMemory) {
        throw RunError("out of memory: the survey's transforms of " + std::to_string(int64_t{1} << kSurveyOrder) +
                       " points and their buffers could not be had" +
                       (budget.bytes >= 0 ? " (" + budget.what + " leaves " +
                                                std::to_string((budget.bytes * 5 / 4) >> 20) + " MiB)"
                                          : std::string()),
                       read.code);
    }
    if (read) throw RunError("capture " + plan.capture + ": cannot be read", read.code, plan.capture);
    std::vector<std::string> labels;
    for (const PlannedSignal& signal : plan.signals) labels.push_back(signal.fileName);
    const size_t usedRows = spectrum.Rows().size();
    char rowTime[32];
    // The time of a row follows from the rows really kept, not those asked for: 10 s in 256 rows
    // reads "39.1 ms". The maximum avoids a division by zero when there are none.
    std::snprintf(rowTime, sizeof rowTime, "%.3g ms",
                  1e3 * static_cast<double>(samples) / fs / static_cast<double>(std::max<size_t>(1, usedRows)));
    SpectrumPicture picture = DescribePicture(
        plan, labels,
        "Survey: " + std::to_string(spectrum.blocks()) + " segments evenly spread, in " + std::to_string(usedRows) +
            " waterfall rows; a row is the mean of the segments in its " + rowTime + ".");
    picture.dbRange = options.picture.dbRange;
    picture.estimateSamples = int64_t{1} << order;
    // Where --time begins within the capture, 0 without it.
    picture.timeOffset = static_cast<double>(from) / fs;
    std::string detected;
    size_t bandCount = 0;
    if (detecting) {
        const int64_t segment = int64_t{1} << order;
        const std::vector<DetectedBand> bands = detector.Detect(options.detection);
        bandCount = bands.size();
        // Detection excludes --time, so the positions run over the whole capture and plan.samples
        // is the right end.
        detected = RenderDetectionCsv(bands, points, fs, plan.centre, positions, segment, plan.samples);
        std::vector<SigmfAnnotation> annotations;
        for (const DetectedBand& band : bands) {
            const BandInHertz hertz = InHertz(band, points, fs, segment);
            char measured[160];
            std::snprintf(measured, sizeof measured, "%s wide, SNR %.1f dB, on in %.0f %% of the survey's segments",
                          FormatHertz(hertz.bandwidth).c_str(), band.snrDb, 100.0 * band.duty);
            // An unknown centre counts as 0 here, so labels and annotations then carry plain
            // offsets, while the CSV leaves its absolute column empty.
            const double shown = plan.centre.value_or(0.0) + hertz.centre;
            picture.detections.push_back({hertz.centre, hertz.bandwidth, FormatHertz(shown) + " detected: " + measured});
            const int64_t start = positions[band.firstSegment];
            const int64_t end = std::min(plan.samples, positions[band.lastSegment] + segment);
            // Start, length, then the lower and upper edges: a centre of 100 MHz with a band 0.2
            // MHz wide at -0.5 MHz gives 99.4 to 99.6 MHz.
            annotations.push_back({start, end - start, shown - hertz.bandwidth / 2, shown + hertz.bandwidth / 2,
                                   "detected", measured});
        }
        // The second pass, now with the capture's file name and the real annotations, changes
        // annotated itself, which is written out below.
        if (options.detectAnnotate &&
            !AnnotatedMetadata(annotated, std::filesystem::path(plan.capture).filename().string(), annotations, why))
            throw InputError("capture metadata " + plan.captureMetadata + ": " + why);
    }
    std::string error;
    const std::string svg = RenderSpectrumSvg(spectrum, picture);
    const std::string csv = options.csv.empty() ? std::string() : RenderSpectrumCsv(spectrum, picture);
    if (pictureToFile && !staged[0]->WriteAll(svg, error))
        throw RunError("spectrum picture " + options.output + ": cannot be written (" + error + ")");
    if (csvToFile && !staged[csvIndex]->WriteAll(csv, error))
        throw RunError("spectrum numbers " + options.csv + ": cannot be written (" + error + ")");
    if (detectToFile && !staged[detectIndex]->WriteAll(detected, error))
        throw RunError("detections " + options.detect + ": cannot be written (" + error + ")");
    if (options.detectAnnotate && !staged[annotateIndex]->WriteAll(JsonText(annotated), error))
        throw RunError("annotated metadata " + annotatedPath + ": cannot be written (" + error + ")");
    RunSummary summary;
    summary.command = "survey";
    SummarizeCapture(plan, summary);
    if (pictureToFile) summary.files.emplace_back("spectrum_picture", options.output);
    if (csvToFile) summary.files.emplace_back("spectrum_csv", options.csv);
    if (detectToFile) summary.files.emplace_back("detections_csv", options.detect);
    if (options.detectAnnotate) summary.files.emplace_back("detections_metadata", annotatedPath);
    // Measured before publishing, because the summary is itself one of the staged files and its
    // text must be complete by then.
    summary.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    summary.cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const std::string summaryText = RunSummaryText(summary, 0, "");
    if (SummaryToFile(options.summaryJson) && !staged[summaryIndex]->WriteAll(summaryText, error))
        throw RunError("run summary " + options.summaryJson + ": cannot be written (" + error + ")");
    // Reached only when every staged file has been written in full.
    PublishAll(files);
    // The picture, its numbers, the detections or the summary may take
    // standard output; the report then goes beside them.
    const bool toOutput = !pictureToFile || options.csv == "-" || options.detect == "-";
    std::FILE* report = toOutput ? stderr : ReportStream(options.summaryJson);
    std::fprintf(report, "%s: spectrum of %lld segments in %zu rows written to %s\n", plan.capture.c_str(),
                 static_cast<long long>(spectrum.blocks()), usedRows,
                 pictureToFile ? options.output.c_str() : "standard output");
    // The flush is part of the check: fwrite may only fill a buffer, and a full disk or closed
    // pipe can show first at the flush. A failure here throws after the files have been published.
    const auto writeOut = [](const std::string& text, const char* what) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            throw RunError(std::string(what) + ": standard output cannot be written");
    };
    // Where several outputs share standard output, they follow in a fixed order: picture, numbers,
    // detections, summary.
    if (!pictureToFile) writeOut(svg, "spectrum picture");
    if (options.csv == "-") writeOut(csv, "spectrum numbers");
    if (detecting) {
        // The ending has three forms: nothing when only annotations were asked for, else the
        // file's name or "standard output".
        std::fprintf(report, "%s: %zu band%s detected%s%s\n", plan.capture.c_str(), bandCount, bandCount == 1 ? "" : "s",
                     options.detect.empty() ? "" : ", written to ",
                     detectToFile ? options.detect.c_str() : options.detect.empty() ? "" : "standard output");
        if (options.detectAnnotate)
            std::fprintf(report, "%s: the detections as annotations written to %s\n", plan.capture.c_str(),
                         annotatedPath.c_str());
        if (options.detect == "-") writeOut(detected, "detections");
    }
    if (SummaryToStandardOutput(options.summaryJson)) std::fputs(summaryText.c_str(), stdout);
    return 0;
}

}  // namespace tessaleon::files
