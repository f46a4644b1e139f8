#include "extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include "capture_plan.h"
#include "channel/output_channel.h"
#include "frequency.h"
#include "interface/capture_run.h"
#include "parallel_run.h"
#include "parts.h"
#include "interface/channelizer.h"
#include "interface/signal_registration.h"
#include "progress.h"
#include "sigmf.h"

namespace tessaleon::cli {

namespace {

std::string Reason() { return std::strerror(errno); }


void PrepareOutputDir(const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw InputError("output folder " + dir + ": cannot be created (" + error.message() + ")");
    if (!std::filesystem::is_directory(dir, error)) throw InputError("output folder " + dir + ": not a folder");
    if (::access(dir.c_str(), W_OK | X_OK) != 0) throw InputError("output folder " + dir + ": not writable (" + Reason() + ")");
}

void CheckOutputsFree(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (OutputFileIsHeld(name)) throw InputError("output file " + name + ": held by another process");
    }
}

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

void WriteMetadata(const CapturePlan& plan, const PlannedSignal& signal, bool& ok) {
    const OutputMetadata metadata = DescribeOutput(plan.capture, plan.sampleRate, plan.centre, signal.frequency,
                                                   signal.decimation, BaseName(signal.fileName));
    const std::string path = OutputMetadataPath(signal.fileName);
    std::string error;
    if (!WriteOutputMetadata(path, metadata, error)) {
        std::fprintf(stderr, "tessaleon: metadata %s: %s\n", path.c_str(), error.c_str());
        ok = false;
    }
}

}  // namespace

int RunExtraction(const ExtractOptions& options) {
    CapturePlan plan;
    std::vector<std::string> outputs;
    try {
        plan = PlanCapture(options);
        if (plan.signals.empty()) throw InputError("no signal given (FREQ:DECIM, for example 1M:64)");
        PrepareOutputDir(options.outputDir);
        for (const PlannedSignal& signal : plan.signals)
            outputs.push_back(options.part ? PartFileName(signal.fileName, *options.part) : signal.fileName);
        CheckOutputsFree(outputs);
    } catch (const InputError& error) {
        std::fprintf(stderr, "tessaleon: %s\n", error.what());
        return 2;
    }

    // The blocks this run computes: all of them, or this part's share.
    const int64_t transforms = CountBlockTransforms(plan.samples);
    BlockRange range{0, transforms};
    if (options.part) range = SplitRange(range, options.part->count, options.part->index - 1);
    std::vector<int32_t> decimations;
    for (const PlannedSignal& signal : plan.signals) decimations.push_back(signal.decimation);
    const int64_t blocks = range.end - range.first;
    const int jobs = options.jobs > 0 ? static_cast<int>(std::min<int64_t>(options.jobs, std::max<int64_t>(1, blocks)))
                                      : DefaultJobs(decimations, blocks);

    ParallelRun run;
    run.sampleRate = plan.sampleRate;
    run.capture = plan.capture;
    run.captureSamples = plan.samples;
    run.range = range;
    run.jobs = jobs;
    std::vector<int64_t> expected;
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        const PlannedSignal& signal = plan.signals[k];
        run.channels.push_back({signal.frequency, signal.decimation});
        expected.push_back(OutputSamplesBefore(range.end, plan.samples, signal.decimation) -
                           OutputSamplesBefore(range.first, plan.samples, signal.decimation));
        OutputFile* output = OpenOutputFile(outputs[k]);
        if (output == nullptr) {
            std::fprintf(stderr, "tessaleon: output file %s: cannot be opened\n", outputs[k].c_str());
            for (OutputFile*& opened : run.outputs) CloseOutputFile(opened);
            return 2;
        }
        // Sized once, so that the jobs fill it in place. Where that fails (a
        // file-size limit) the writes themselves fail later and are reported.
        ResizeOutputFile(*output, expected.back() * 4);
        run.outputs.push_back(output);
    }

    ProgressDisplay progress(plan.samples, !options.quiet && ::isatty(STDERR_FILENO));
    const auto wallStart = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    SpectrumAccumulator spectrum;
    if (!options.spectrumPicture.empty()) run.spectrum = &spectrum;
    std::vector<int64_t> written;
    const bool ran = RunInParallel(run, written, [&](int64_t done) { progress.Update(done); });
    progress.Finish();
    // One job writes each file from its start: cut a short one back to what
    // it holds, so that its length tells the truth (with several jobs the gap
    // may lie anywhere, and the report below names it).
    for (size_t k = 0; k < run.outputs.size(); ++k) {
        if (jobs == 1 && written.size() == run.outputs.size() && written[k] < expected[k] * 4)
            ResizeOutputFile(*run.outputs[k], written[k]);
    }
    for (OutputFile*& output : run.outputs) CloseOutputFile(output);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    if (!ran) {
        std::fprintf(stderr, "tessaleon: capture %s: cannot be read\n", plan.capture.c_str());
        return 1;
    }

    bool complete = true;
    const int64_t samplesCovered = std::min(plan.samples, range.end * int64_t{kBlockAdvance}) -
                                   std::min(plan.samples, range.first * int64_t{kBlockAdvance});
    std::printf("%s: %lld samples at %s in %.2f s (%.1f Msamples/s, %.2f s CPU, %d job%s)\n", plan.capture.c_str(),
                static_cast<long long>(plan.samples), FormatHertz(static_cast<double>(plan.sampleRate)).c_str(), wall,
                wall > 0 ? samplesCovered / wall / 1e6 : 0.0, cpu, jobs, jobs == 1 ? "" : "s");
    int width = 6;
    for (const std::string& output : outputs) width = std::max(width, static_cast<int>(output.size()));
    std::printf("  %-*s  %12s  %12s\n", width, "output", "rate", "samples");
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        const PlannedSignal& signal = plan.signals[k];
        const int64_t samples = written[k] / 4;
        std::printf("  %-*s  %12s  %12lld\n", width, outputs[k].c_str(),
                    FormatHertz(static_cast<double>(plan.sampleRate) / signal.decimation).c_str(),
                    static_cast<long long>(samples));
        if (samples != expected[k]) {
            ReportShortOutput(outputs[k], samples, expected[k]);
            complete = false;
        }
        if (options.writeMetadata && !options.part) WriteMetadata(plan, signal, complete);
    }
    if (!options.spectrumPicture.empty()) {
        const std::string note =
            options.part ? "Blocks " + std::to_string(range.first) + " to " + std::to_string(range.end - 1) + " of " +
                               std::to_string(transforms) + " (part " + std::to_string(options.part->index) + " of " +
                               std::to_string(options.part->count) + ")."
                         : "All " + std::to_string(spectrum.blocks()) + " blocks of the extraction.";
        const bool drawn = WriteSpectrumSvg(options.spectrumPicture, spectrum, DescribePicture(plan, outputs, note));
        if (!drawn) {
            std::fprintf(stderr, "tessaleon: spectrum picture %s: cannot be written\n", options.spectrumPicture.c_str());
            complete = false;
        }
    }
    if (options.part) {
        PartManifest manifest;
        manifest.part = *options.part;
        manifest.capture = plan.capture;
        manifest.captureSamples = plan.samples;
        manifest.sampleRate = plan.sampleRate;
        manifest.centreFrequency = plan.centre;
        manifest.firstBlock = range.first;
        manifest.endBlock = range.end;
        for (size_t k = 0; k < plan.signals.size(); ++k) {
            const PlannedSignal& signal = plan.signals[k];
            manifest.signals.push_back({signal.frequency, signal.decimation, BaseName(signal.fileName),
                                        OutputSamplesBefore(range.first, plan.samples, signal.decimation), expected[k]});
        }
        std::string error;
        const std::string path = ManifestName(options.outputDir, *options.part);
        if (complete && !WritePartManifest(path, manifest, error)) {
            std::fprintf(stderr, "tessaleon: part manifest %s: %s\n", path.c_str(), error.c_str());
            complete = false;
        }
    }
    std::fflush(stdout);
    return complete ? 0 : 1;
}

}  // namespace tessaleon::cli
