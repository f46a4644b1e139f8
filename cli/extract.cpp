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

void CheckOutputsFree(const Plan& plan) {
    for (const Signal& signal : plan.signals) {
        if (OutputFileIsHeld(signal.fileName))
            throw InputError("output file " + signal.fileName + ": held by another process");
    }
}

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

void WriteMetadata(const Plan& plan, const Signal& signal, bool& ok) {
    OutputMetadata metadata;
    metadata.dataFileName = BaseName(signal.fileName);
    metadata.sampleRate = static_cast<double>(plan.sampleRate) / signal.decimation;
    if (plan.centre) metadata.centreFrequency = *plan.centre + static_cast<double>(signal.frequency);
    metadata.description = "Channel at " + std::to_string(signal.frequency) + " Hz from the centre of " +
                           BaseName(plan.capture) + ", decimated by " + std::to_string(signal.decimation);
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
    try {
        LoadMetadata(files, options, plan);
        CheckCapture(plan);
        if (options.signals.empty()) throw InputError("no signal given (FREQ:DECIM, for example 1M:64)");
        ResolveSignals(options, options.outputDir, plan);
        PrepareOutputDir(options.outputDir);
        CheckOutputsFree(plan);
    } catch (const InputError& error) {
        std::fprintf(stderr, "tessaleon: %s\n", error.what());
        return 2;
    }

    Channelizer* channelizer = CreateChannelizer(plan.sampleRate, plan.capture.c_str(), options.outputDir.c_str());
    for (const Signal& signal : plan.signals) RegisterSignal(*channelizer, signal.frequency, signal.decimation);
    for (const auto& [decimation, group] : channelizer->groups) {
        for (const OutputChannel* channel : group->channels) {
            if (channel->file == nullptr) {
                std::fprintf(stderr, "tessaleon: output file %s: cannot be opened\n", channel->fileName.c_str());
                ReleaseChannelizer(channelizer);
                return 2;
            }
        }
    }

    ProgressDisplay progress(plan.samples, !options.quiet && ::isatty(STDERR_FILENO));
    const auto wallStart = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    const bool opened = RunCapture(*channelizer, [&](int64_t done) { progress.Update(done); });
    progress.Finish();
    ReleaseChannelizer(channelizer);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    if (!opened) {
        std::fprintf(stderr, "tessaleon: capture %s: cannot be opened\n", plan.capture.c_str());
        return 1;
    }

    bool complete = true;
    std::printf("%s: %lld samples at %s in %.2f s (%.1f Msamples/s, %.2f s CPU)\n", plan.capture.c_str(),
                static_cast<long long>(plan.samples), FormatHertz(static_cast<double>(plan.sampleRate)).c_str(), wall,
                wall > 0 ? plan.samples / wall / 1e6 : 0.0, cpu);
    int width = 6;
    for (const Signal& signal : plan.signals) width = std::max(width, static_cast<int>(signal.fileName.size()));
    std::printf("  %-*s  %12s  %12s\n", width, "output", "rate", "samples");
    for (const Signal& signal : plan.signals) {
        const int64_t expected = plan.samples / signal.decimation;
        struct stat info {};
        const int64_t written = ::stat(signal.fileName.c_str(), &info) == 0 ? info.st_size / 4 : 0;
        std::printf("  %-*s  %12s  %12lld\n", width, signal.fileName.c_str(),
                    FormatHertz(static_cast<double>(plan.sampleRate) / signal.decimation).c_str(),
                    static_cast<long long>(written));
        if (written != expected) {
            std::fprintf(stderr, "tessaleon: output file %s: holds %lld samples, expected %lld (short by %lld)\n",
                         signal.fileName.c_str(), static_cast<long long>(written), static_cast<long long>(expected),
                         static_cast<long long>(expected - written));
            complete = false;
        }
        if (options.writeMetadata) WriteMetadata(plan, signal, complete);
    }
    std::fflush(stdout);
    return complete ? 0 : 1;
}

}  // namespace tessaleon::cli
