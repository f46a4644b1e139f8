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

// Bad input: reported with exit status 2 before any output exists.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Signal {
    std::string text;
    int64_t frequency = 0;  // offset from the centre
    int32_t decimation = 0;
    std::string fileName;
};

struct Plan {
    std::string capture;
    int64_t sampleRate = 0;
    std::optional<double> centre;
    int64_t samples = 0;
    std::vector<Signal> signals;
};

std::string Reason() { return std::strerror(errno); }

void LoadMetadata(const CaptureFiles& files, const ExtractOptions& options, Plan& plan) {
    std::optional<double> metaRate;
    if (!files.metadata.empty()) {
        CaptureMetadata metadata;
        std::string error;
        if (!ReadCaptureMetadata(files.metadata, metadata, error))
            throw InputError("capture metadata " + files.metadata + ": " + error);
        metaRate = metadata.sampleRate;
        plan.centre = metadata.centreFrequency;
    }
    if (options.centreFrequency) plan.centre = options.centreFrequency;
    if (options.sampleRate) {
        if (*options.sampleRate <= 0) throw InputError("sample rate " + std::to_string(*options.sampleRate) + ": not a positive number of hertz");
        plan.sampleRate = *options.sampleRate;
    } else if (metaRate) {
        const double rate = *metaRate;
        if (!(rate >= 1 && rate < 9.2e18) || rate != std::floor(rate))
            throw InputError("capture metadata " + files.metadata + ": core:sample_rate " + std::to_string(rate) +
                             " is not a positive whole number of hertz");
        plan.sampleRate = static_cast<int64_t>(rate);
    } else {
        throw InputError("no sample rate: give --rate HZ (or a SigMF capture that names one)");
    }
}

void CheckCapture(Plan& plan) {
    struct stat info {};
    if (::stat(plan.capture.c_str(), &info) != 0) throw InputError("capture " + plan.capture + ": " + Reason());
    if (!S_ISREG(info.st_mode)) throw InputError("capture " + plan.capture + ": not a regular file");
    std::FILE* file = std::fopen(plan.capture.c_str(), "rb");
    if (file == nullptr) throw InputError("capture " + plan.capture + ": cannot be read (" + Reason() + ")");
    std::fclose(file);
    plan.samples = static_cast<int64_t>(info.st_size) / 4;
}

int64_t HighestOffset(int64_t rate, int64_t decimation) {
    return static_cast<int64_t>(static_cast<__int128>(rate) * (decimation - 1) / (2 * decimation));
}

void ResolveSignals(const ExtractOptions& options, const std::string& outputDir, Plan& plan) {
    std::set<std::pair<int64_t, int32_t>> seen;
    for (const std::string& text : options.signals) {
        std::string error;
        const auto request = ParseSignal(text, error);
        if (!request) throw InputError("signal '" + text + "': " + error);
        Signal signal;
        signal.text = text;
        if (!IsSupportedDecimation(request->decimation))
            throw InputError("signal '" + text + "': decimation " + std::to_string(request->decimation) +
                             " is not a power of two from 1 to 131072");
        signal.decimation = static_cast<int32_t>(request->decimation);
        if (request->absolute) {
            if (!plan.centre)
                throw InputError("signal '" + text + "': an absolute frequency needs the capture's centre (--center HZ)");
            const double offset = static_cast<double>(request->frequency) - *plan.centre;
            if (offset != std::floor(offset) || std::fabs(offset) > 9e18)
                throw InputError("signal '" + text + "': not a whole number of hertz from the centre");
            signal.frequency = static_cast<int64_t>(offset);
        } else {
            signal.frequency = request->frequency;
        }
        if (!SignalFitsCapture(plan.sampleRate, signal.frequency, signal.decimation)) {
            const int64_t highest = HighestOffset(plan.sampleRate, signal.decimation);
            throw InputError("signal '" + text + "': offset " + std::to_string(signal.frequency) +
                             " Hz lies outside the capture's band; with decimation " +
                             std::to_string(signal.decimation) + " at " + std::to_string(plan.sampleRate) +
                             " Hz the offset must satisfy |f| <= floor(fs*(D-1)/(2D)) = " + std::to_string(highest) +
                             " Hz");
        }
        if (!seen.insert({signal.frequency, signal.decimation}).second)
            throw InputError("signal '" + text + "': the same frequency and decimation are asked for twice");
        signal.fileName = OutputFileName(outputDir, signal.frequency, signal.decimation);
        plan.signals.push_back(signal);
    }
}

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

void WriteMetadata(const Plan& plan, const Signal& signal, bool& ok) {
    const OutputMetadata metadata = DescribeOutput(plan.capture, plan.sampleRate, plan.centre, signal.frequency,
                                                   signal.decimation, BaseName(signal.fileName));
    const std::string path = signal.fileName.substr(0, signal.fileName.size() - 4) + ".sigmf-meta";
    std::string error;
    if (!WriteOutputMetadata(path, metadata, error)) {
        std::fprintf(stderr, "tessaleon: metadata %s: %s\n", path.c_str(), error.c_str());
        ok = false;
    }
}

}  // namespace

int RunExtraction(const ExtractOptions& options) {
    Plan plan;
    const CaptureFiles files = LocateCapture(options.capture);
    plan.capture = files.data;
    std::vector<std::string> outputs;
    try {
        LoadMetadata(files, options, plan);
        CheckCapture(plan);
        if (options.signals.empty()) throw InputError("no signal given (FREQ:DECIM, for example 1M:64)");
        ResolveSignals(options, options.outputDir, plan);
        PrepareOutputDir(options.outputDir);
        for (const Signal& signal : plan.signals)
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
    for (const Signal& signal : plan.signals) decimations.push_back(signal.decimation);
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
        const Signal& signal = plan.signals[k];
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
    std::vector<int64_t> written;
    const bool ran = RunInParallel(run, written, [&](int64_t done) { progress.Update(done); });
    progress.Finish();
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
        const Signal& signal = plan.signals[k];
        const int64_t samples = written[k] / 4;
        std::printf("  %-*s  %12s  %12lld\n", width, outputs[k].c_str(),
                    FormatHertz(static_cast<double>(plan.sampleRate) / signal.decimation).c_str(),
                    static_cast<long long>(samples));
        if (samples != expected[k]) {
            std::fprintf(stderr, "tessaleon: output file %s: holds %lld samples, expected %lld (short by %lld)\n",
                         outputs[k].c_str(), static_cast<long long>(samples), static_cast<long long>(expected[k]),
                         static_cast<long long>(expected[k] - samples));
            complete = false;
        }
        if (options.writeMetadata && !options.part) WriteMetadata(plan, signal, complete);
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
            const Signal& signal = plan.signals[k];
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
