/*
 * Carries one extraction from its options to an exit code. A plan is fixed first, the outputs are
 * then opened at their full expected length, the jobs fill them in place, and the bytes written
 * are checked against the plan. Signals, output names, expected lengths, open files and written
 * bytes are matched by position, so their order must stay the same throughout. Unusable input and
 * an unreadable capture end in exceptions, whereas a short output or a failed side file lets the
 * remaining reports go on and turns the exit code to 1.
 */
#include "extract.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "frequency.h"
#include "parallel_run.h"
#include "progress.h"
#include "side_files.h"
#include "tool_error.h"

namespace tessaleon::cli {

namespace {

// Everything a run does, fixed before any output is touched.
struct Extraction {
    // The signals in here set the order of outputs and expected: entry k of each belongs to signal
    // k.
    CapturePlan plan;
    std::vector<std::string> outputs;  // the files the channels go to (part files for a part)
    engine::BlockRange range;          // the blocks this run computes
    int64_t transforms = 0;            // block transforms of the whole capture
    std::vector<int64_t> expected;     // samples each output must hold
    int jobs = 1;
};

// written is in bytes while Extraction::expected is in samples, so comparing them takes
// kSampleBytes. spectrum is handed to the run only when a picture or CSV was asked for.
struct RunResult {
    bool ran = false;
    std::vector<int64_t> written;  // bytes per output
    double wallSeconds = 0, cpuSeconds = 0;
    SpectrumAccumulator spectrum;
};

// Makes the folder with any missing parents and accepts one that already exists. Failing here
// gives one clear message about the folder before the work starts.
void PrepareOutputDir(const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw InputError("output folder " + dir + ": cannot be created (" + error.message() + ")");
    if (!std::filesystem::is_directory(dir, error)) throw InputError("output folder " + dir + ": not a folder");
    // Creating files in a folder takes both write and search permission, hence the two flags.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw InputError("output folder " + dir + ": not writable (" + std::strerror(errno) + ")");
}

// Settles files, block range, expected lengths and job count, throwing InputError for what cannot
// be run. It may create the output folder, but it opens no output.
Extraction PlanExtraction(const ExtractOptions& options) {
    Extraction run;
    run.plan = PlanCapture(options);
    if (run.plan.signals.empty()) throw InputError("no signal given (FREQ:DECIM, for example 1M:64)");
    PrepareOutputDir(options.outputDir);
    for (const PlannedSignal& signal : run.plan.signals)
        run.outputs.push_back(options.part ? PartFileName(signal.fileName, *options.part) : signal.fileName);
    // Every name is checked before OpenOutputs resizes the first file, so that finding a later one
    // held leaves the earlier ones as they were.
    for (const std::string& name : run.outputs) {
        if (engine::FileIsHeld(name)) throw InputError("output file " + name + ": held by another process");
    }
    run.transforms = engine::CountBlockTransforms(run.plan.samples);
    run.range = {0, run.transforms};
    // Parts are numbered from 1 for the user and from 0 for SplitRange: part 1 of 4 passes index
    // 0.
    if (options.part) run.range = SplitRange(run.range, options.part->count, options.part->index - 1);
    std::vector<int32_t> decimations;
    for (const PlannedSignal& signal : run.plan.signals) {
        decimations.push_back(signal.decimation);
        // The range excludes its end, so the count is a difference of two running totals: 1000
        // samples before the first block and 1500 before the end leave 500 for this run.
        // Neighbouring parts use the same total at their common border and so neither overlap nor
        // leave a gap.
        run.expected.push_back(engine::OutputSamplesBefore(run.range.end, run.plan.samples, signal.decimation) -
                               engine::OutputSamplesBefore(run.range.first, run.plan.samples, signal.decimation));
    }
    const int64_t blocks = run.range.end - run.range.first;
    // A requested count is capped at one job per block but never falls below 1: 8 jobs on 3 blocks
    // become 3, and an empty range still gets one.
    run.jobs = options.jobs > 0 ? static_cast<int>(std::min<int64_t>(options.jobs, std::max<int64_t>(1, blocks)))
                                : DefaultJobs(decimations, blocks);
    return run;
}

void CloseAll(std::vector<OutputFile*>& files) {
    for (OutputFile*& file : files) engine::CloseHeldFile(file);
}

// Opens and holds every output, each sized once so that the jobs fill it in
// place. Where sizing fails (a file-size limit) the writes themselves fail
// later and are reported.
std::vector<OutputFile*> OpenOutputs(const Extraction& run) {
    std::vector<OutputFile*> files;
    for (size_t k = 0; k < run.outputs.size(); ++k) {
        OutputFile* file = engine::OpenHeldFile(run.outputs[k]);
        // The vector holds plain pointers that close nothing by themselves, so the files opened so
        // far are closed before the throw.
        if (file == nullptr) {
            CloseAll(files);
            throw InputError("output file " + run.outputs[k] + ": cannot be opened");
        }
        engine::ResizeHeldFile(*file, run.expected[k] * engine::kSampleBytes);
        files.push_back(file);
    }
    return files;
}

// Fills the open files and closes them before returning, so the caller must not use the pointers
// afterwards. An unreadable capture is passed on through ran and not thrown here.
RunResult RunChannels(const Extraction& run, const ExtractOptions& options, std::vector<OutputFile*>& files) {
    ParallelRun parallel;
    parallel.sampleRate = run.plan.sampleRate;
    parallel.source = run.plan.source;
    parallel.captureSamples = run.plan.samples;
    parallel.range = run.range;
    parallel.jobs = run.jobs;
    for (const PlannedSignal& signal : run.plan.signals) parallel.channels.push_back({signal.frequency, signal.decimation});
    parallel.outputs = files;
    RunResult result;
    // The run adds to the result's own accumulator through this pointer, so result has to stay in
    // place until RunInParallel returns.
    if (!options.spectrumPicture.empty() || !options.spectrumCsv.empty()) parallel.spectrum = &result.spectrum;
    // Progress appears only when standard error is a terminal, which keeps it out of redirected
    // logs.
    ProgressDisplay progress(run.plan.samples, !options.quiet && ::isatty(STDERR_FILENO));
    const auto wallStart = std::chrono::steady_clock::now();
    // std::clock counts the processor time of the whole process, so four busy threads over 2 s
    // come to about 8 s.
    const std::clock_t cpuStart = std::clock();
    result.ran = RunInParallel(parallel, result.written, [&](int64_t done) { progress.Update(done); });
    progress.Finish();
    // One job writes each file from its start: cut a short one back to what
    // it holds, so that its length tells the truth (with several jobs the gap
    // may lie anywhere, and the report names it).
    for (size_t k = 0; k < files.size(); ++k) {
        // The size check guards the index, as written starts out empty. With 1000 samples expected
        // and 600 written, at four bytes each, the file goes from 4000 bytes back to 2400.
        if (run.jobs == 1 && result.written.size() == files.size() &&
            result.written[k] < run.expected[k] * engine::kSampleBytes)
            engine::ResizeHeldFile(*files[k], result.written[k]);
    }
    // Closing comes before the clocks are read, so its time is part of the reported run.
    CloseAll(files);
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    result.cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    return result;
}

// The summary table on standard output; false when an output is short.
bool ReportRun(const Extraction& run, const RunResult& result) {
    const CapturePlan& plan = run.plan;
    // A block's position can lie past the end of the capture, so both ends are clamped to its
    // length. The speed thus counts only the samples this run covered, while the line below prints
    // the length of the whole capture.
    const int64_t samplesCovered = std::min(plan.samples, engine::FirstSampleOfBlock(run.range.end)) -
                                   std::min(plan.samples, engine::FirstSampleOfBlock(run.range.first));
    const double wall = result.wallSeconds;
    std::printf("%s: %lld samples at %s in %.2f s (%.1f Msamples/s, %.2f s CPU, %d job%s)\n", plan.capture.c_str(),
                static_cast<long long>(plan.samples), FormatHertz(static_cast<double>(plan.sampleRate)).c_str(), wall,
                wall > 0 ? samplesCovered / wall / 1e6 : 0.0, result.cpuSeconds, run.jobs, run.jobs == 1 ? "" : "s");
    // Six is the width of the heading "output"; longer file names widen the column.
    int width = 6;
    for (const std::string& output : run.outputs) width = std::max(width, static_cast<int>(output.size()));
    std::printf("  %-*s  %12s  %12s\n", width, "output", "rate", "samples");
    bool complete = true;
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        // The division drops an unfinished sample: at four bytes each, 2403 bytes count as 600.
        // The index relies on written having an entry per signal, and RunExtraction gets here only
        // after a run that took place.
        const int64_t samples = result.written[k] / engine::kSampleBytes;
        std::printf("  %-*s  %12s  %12lld\n", width, run.outputs[k].c_str(),
                    FormatHertz(static_cast<double>(plan.sampleRate) / plan.signals[k].decimation).c_str(),
                    static_cast<long long>(samples));
        // The loop goes on after a mismatch, so each affected output gets its own warning.
        if (samples != run.expected[k]) {
            Warn(ShortOutputMessage(run.outputs[k], samples, run.expected[k]));
            complete = false;
        }
    }
    return complete;
}

// The range's end is exclusive but the text names the last block, so a range from 10 to 20 reads
// "Blocks 10 to 19".
std::string PictureNote(const Extraction& run, const ExtractOptions& options, const SpectrumAccumulator& spectrum) {
    if (!options.part) return "All " + std::to_string(spectrum.blocks()) + " blocks of the extraction.";
    return "Blocks " + std::to_string(run.range.first) + " to " + std::to_string(run.range.end - 1) + " of " +
           std::to_string(run.transforms) + " (part " + std::to_string(options.part->index) + " of " +
           std::to_string(options.part->count) + ").";
}

}  // namespace

int RunExtraction(const ExtractOptions& options) {
    const Extraction run = PlanExtraction(options);
    std::vector<OutputFile*> files = OpenOutputs(run);
    const RunResult result = RunChannels(run, options, files);
    // RunChannels has already closed the outputs, so throwing here leaves none open.
    if (!result.ran) throw RunError("capture " + run.plan.capture + ": cannot be read");
    bool complete = ReportRun(run, result);
    if (options.writeMetadata && !options.part) {
        // The call stands left of && so that it runs for each signal even after an earlier
        // failure; the other way round, the first failure would skip the remaining metadata. The
        // picture below follows the same order.
        for (const PlannedSignal& signal : run.plan.signals) complete = WriteSignalMetadata(run.plan, signal) && complete;
    }
    if (!options.spectrumPicture.empty() || !options.spectrumCsv.empty())
        complete = WriteExtractionPicture(options.spectrumPicture, options.spectrumCsv, run.plan, result.spectrum,
                                          run.outputs, PictureNote(run, options, result.spectrum)) &&
                   complete;
    // The manifest comes last and only if all before it succeeded, so a part with a short output
    // or a failed picture gets none from this run.
    if (options.part && complete)
        complete = WriteManifestOfPart(options.outputDir, *options.part, run.plan, run.range, run.expected);
    std::fflush(stdout);
    return complete ? 0 : 1;
}

}  // namespace tessaleon::cli
