#include "extract.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "each_at_once.h"
#include "file_digest.h"
#include "frequency.h"
#include "live_output.h"
#include "parallel_run.h"
#include "run_summary.h"
#include "side_files.h"
#include "sigmf.h"
#include "spectrum_svg.h"
#include "publish_transaction.h"
#include "staged_file.h"
#include "tool_error.h"

namespace tessaleon::files {

namespace {

// Everything a run does, fixed before any output is touched.
struct Extraction {
    CapturePlan plan;
    std::vector<std::string> outputs;  // the files the channels go to (part files for a part)
    engine::BlockRange range;          // the blocks this run computes
    // The blocks it reads: those, and for a part with a rate channel the
    // blocks beside them that the channel's taps reach.
    engine::BlockRange reads;
    std::vector<int64_t> firstSample;  // each output's first, in the whole run's
    std::vector<int64_t> skipped;      // samples the blocks read give each output before its first
    std::optional<PartNumber> part;    // when it computes one part
    int64_t transforms = 0;            // block transforms of the whole capture
    std::vector<int64_t> expected;     // samples each output must hold
    std::vector<int32_t> decimations;  // of the channels at factors, in order
    std::vector<engine::SampleRate> rates;  // of those at output rates
    MemoryBudget memory;               // what the run could have, as it started
    engine::SampleType outputType = engine::SampleType::Ci16Le;
    int64_t sampleBytes = engine::kSampleBytes;  // of one output sample
    int jobs = 1;
    SpectrumAccumulator spectrum;      // the points of the picture, none gathered
    engine::BlockRange pictureBlocks{0, INT64_MAX};  // those the picture shows (--time)
};

struct RunResult {
    engine::Error error;  // of the run
    std::vector<int64_t> written;  // bytes per output
    int64_t samplesRead = 0;
    int64_t valuesClamped = 0;  // float sample values beyond their bound
    double wallSeconds = 0, cpuSeconds = 0;
    SpectrumAccumulator spectrum;
};

// The folder as an absolute path without a trailing separator.
std::filesystem::path FolderPath(const std::string& dir) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(dir, error).lexically_normal();
    return path.has_filename() ? path : path.parent_path();
}

// Makes the output folder where it is missing; returns the outermost folder
// it made ("" when none), for a run refused after all to take away again.
std::string PrepareOutputDir(const std::string& dir) {
    std::error_code error;
    std::filesystem::path made;
    for (std::filesystem::path at = FolderPath(dir); !at.empty() && at != at.parent_path();
         at = at.parent_path()) {
        if (std::filesystem::exists(std::filesystem::symlink_status(at, error))) break;
        made = at;
    }
    std::filesystem::create_directories(dir, error);
    if (error) throw FileError(dir, "output folder " + dir + ": cannot be created (" + error.message() + ")");
    if (!std::filesystem::is_directory(dir, error)) throw FileError(dir, "output folder " + dir + ": not a folder");
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw FileError(dir, "output folder " + dir + ": not writable (" + std::strerror(errno) + ")");
    return made.string();
}

// Removes the folders a refused run made, from `dir` up to `made`, each only if empty.
void RemoveMadeFolders(const std::string& dir, const std::string& made) {
    if (made.empty()) return;
    std::error_code error;
    for (std::filesystem::path at = FolderPath(dir); !at.empty(); at = at.parent_path()) {
        if (!std::filesystem::remove(at, error) || at == made) break;
    }
}

// Before anything is made: the folder, or the nearest folder above it that
// exists, can be written in; nothing is created. A check (`tryIt`) also
// tries what the run will do, since permissions do not tell all (root in
// /proc): it makes the first missing folder and takes it away again, or
// opens a nameless file in the folder, which leaves nothing.
void CheckOutputDir(const std::string& dir, bool tryIt = false) {
    std::error_code error;
    std::filesystem::path existing = std::filesystem::absolute(dir, error), missing;
    while (!existing.empty() && !std::filesystem::exists(existing, error) && existing != existing.parent_path()) {
        missing = existing;
        existing = existing.parent_path();
    }
    if (!std::filesystem::is_directory(existing, error))
        throw FileError(dir, "output folder " + dir + ": " + existing.string() + " is not a folder");
    if (::access(existing.c_str(), W_OK | X_OK) != 0)
        throw FileError(dir, "output folder " + dir + ": not writable (" + existing.string() + ": " + std::strerror(errno) + ")");
    if (!tryIt) return;
    if (!missing.empty()) {
        if (::mkdir(missing.c_str(), 0700) != 0)
            throw FileError(dir, "output folder " + dir + ": cannot be created (" + std::strerror(errno) + ")");
        ::rmdir(missing.c_str());
        return;
    }
    const int probe = ::open(existing.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // A file system without nameless files leaves the permissions' word.
    if (probe < 0 && errno != EOPNOTSUPP && errno != EISDIR)
        throw FileError(dir, "output folder " + dir + ": not writable (" + std::strerror(errno) + ")");
    if (probe >= 0) ::close(probe);
}

// The folders of files named apart from the outputs (a summary, a picture)
// are not made: each must be there and writable, as the output folder's
// nearest existing one must.
// `outputDir` empty: there is none (-o -).
void CheckOtherFolders(const std::vector<std::string>& finals, const std::string& outputDir, bool tryIt) {
    const std::filesystem::path outputs = outputDir.empty() ? std::filesystem::path() : FolderPath(outputDir);
    // The names of one folder share its checks (511 channels need them once).
    std::set<std::filesystem::path> looked;
    for (const std::string& name : finals) {
        const std::filesystem::path parent = std::filesystem::path(name).parent_path();
        if (!looked.insert(parent).second) continue;
        const std::filesystem::path folder = FolderPath(parent.empty() ? "." : parent.string());
        // The output folder and those above it, which CheckOutputDir took.
        const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), outputs.begin(), outputs.end());
        if (!outputDir.empty() && end == folder.end()) continue;
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error))
            throw FileError(name, "output file " + name + ": its folder " + folder.string() +
                                      (std::filesystem::exists(folder, error) ? " is not a folder" : " does not exist"));
        CheckOutputDir(folder.string(), tryIt);
    }
}

// Which samples of each output the run's blocks give: a power-of-two
// channel those of its blocks; a rate channel those whose place falls in
// them, for which it reads the blocks beside them that the taps reach.
void PlaceOutputs(Extraction& run) {
    const CapturePlan& plan = run.plan;
    run.reads = run.range;
    std::vector<engine::RateSpan> spans(plan.signals.size());
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        const PlannedSignal& signal = plan.signals[k];
        if (signal.rate.numerator > 0) {
            spans[k] = engine::RateSpanOf(run.range, plan.samples, plan.sampleRate, signal.rate, plan.blockOrder);
            run.reads = {std::min(run.reads.first, spans[k].reads.first), std::max(run.reads.end, spans[k].reads.end)};
        } else {
            spans[k] = {engine::OutputSamplesBefore(run.range.first, plan.samples, signal.decimation, plan.blockOrder),
                        engine::OutputSamplesBefore(run.range.end, plan.samples, signal.decimation, plan.blockOrder),
                        {}};
        }
    }
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        const PlannedSignal& signal = plan.signals[k];
        const int64_t given = signal.rate.numerator > 0
                                  ? engine::RateRunFirstOutput(run.reads.first, plan.samples, plan.sampleRate, signal.rate,
                                                               plan.blockOrder)
                                  : engine::OutputSamplesBefore(run.reads.first, plan.samples, signal.decimation,
                                                                plan.blockOrder);
        run.firstSample.push_back(spans[k].firstOutput);
        run.expected.push_back(spans[k].endOutput - spans[k].firstOutput);
        run.skipped.push_back(spans[k].firstOutput - given);
    }
}

Extraction PlanExtraction(const ExtractOptions& options) {
    Extraction run;
    run.plan = PlanCapture(options);
    for (const std::string& warning : run.plan.warnings) Warn(warning);
    if (run.plan.signals.empty()) throw InputError("no signal given (FREQ:DECIM, for example 1M:64)");
    if (options.toStandardOutput && run.plan.signals.size() != 1)
        throw UsageError("-o -: standard output takes exactly one channel (" + std::to_string(run.plan.signals.size()) +
                         " given); --live writes several to their files as they come");
    if (options.part && (options.toStandardOutput || options.live))
        throw UsageError(std::string(options.live ? "--live" : "-o -") + ": a part is put together later, not written as it comes");
    if (options.toStandardOutput && SummaryToStandardOutput(options.summaryJson))
        throw UsageError("-o -: standard output holds the channel's samples, not the run's summary");
    if (!options.spectrumPicture.empty() || !options.spectrumCsv.empty())
        run.spectrum = AccumulatorFor(engine::RateInHertz(run.plan.sampleRate), run.plan.centre.value_or(0.0),
                                      options.picture.span, options.picture.points,
                                      engine::BlockGeometryOf(run.plan.blockOrder).fftSize / 8);
    if (options.picture.time) {
        // The blocks that hold any of the time, each with its whole spectrum.
        const double fs = engine::RateInHertz(run.plan.sampleRate);
        const double advance = engine::BlockGeometryOf(run.plan.blockOrder).blockAdvance;
        const auto blockAt = [&](double seconds) { return static_cast<int64_t>(std::floor(seconds * fs / advance)); };
        run.pictureBlocks = {blockAt(options.picture.time->first),
                             static_cast<int64_t>(std::ceil(options.picture.time->second * fs / advance))};
        run.pictureBlocks.end = std::max(run.pictureBlocks.end, run.pictureBlocks.first + 1);
        if (!run.plan.stream && run.pictureBlocks.first >= engine::CountBlockTransforms(run.plan.samples, run.plan.blockOrder)) {
            char text[96];
            std::snprintf(text, sizeof text, "--time: from %g s, after the capture's %g s",
                          options.picture.time->first, static_cast<double>(run.plan.samples) / fs);
            throw UsageError(text);
        }
    }
    // Looked at only: the folder is made once every output name has passed.
    if (!options.toStandardOutput) CheckOutputDir(options.outputDir, options.checkOnly);
    for (const PlannedSignal& signal : run.plan.signals) {
        run.outputs.push_back(options.toStandardOutput ? "-"
                              : options.part           ? PartFileName(signal.fileName, *options.part)
                                                       : signal.fileName);
        if (signal.rate.numerator > 0) run.rates.push_back(signal.rate);
        else run.decimations.push_back(signal.decimation);
    }
    // A part's files are put together under the channels' own names later:
    // refused now, before any work, if one of those would be the capture.
    if (options.part) {
        std::vector<std::string> joined;
        for (const PlannedSignal& signal : run.plan.signals) {
            joined.push_back(signal.fileName);
            joined.push_back(OutputMetadataPath(signal.fileName));
        }
        try {
            CheckOutputNames(joined, InputFilesOf(run.plan));
        } catch (const FileError& error) {
            throw FileError(error.subject, "--part: the join of the parts would fail: " + std::string(error.what()));
        }
    }
    run.part = options.part;
    run.outputType = options.outputType.value_or(DefaultOutputType(run.plan.source.type));
    run.sampleBytes = engine::SampleTypeBytes(run.outputType);
    if (run.plan.stream) {
        // Nothing to seek: one reader, to the stream's end (or a Ctrl-C).
        if (options.part) throw UsageError("--part: the capture " + run.plan.capture + " is a stream, which cannot be split into parts");
        run.range = run.reads = {0, std::numeric_limits<int64_t>::max()};
        run.firstSample = run.skipped = std::vector<int64_t>(run.plan.signals.size(), 0);
        // The threads work inside each block as it completes, so a stream
        // takes them too when asked; by default it keeps to one, whose short
        // blocks come out soonest.
        run.jobs = std::max(1, options.jobs);
        run.memory = AvailableMemory();
        return run;
    }
    run.memory = AvailableMemory();
    run.transforms = engine::CountBlockTransforms(run.plan.samples, run.plan.blockOrder);
    run.range = {0, run.transforms};
    if (options.part) run.range = SplitRange(run.range, options.part->count, options.part->index - 1);
    PlaceOutputs(run);
    // Threads work inside each block, so a short capture still uses them all.
    run.jobs = options.jobs > 0 ? options.jobs : DefaultJobs(run.decimations, run.plan.source.type, run.plan.blockOrder,
                                                                 run.plan.sampleRate, run.rates);
    return run;
}

// Every file the run makes, under its temporary name until it is complete.
struct StagedOutputs {
    std::vector<std::unique_ptr<StagedFile>> data;      // one per signal
    std::vector<std::unique_ptr<StagedFile>> metadata;  // one per signal, or none
    // Outputs written as they come, under their final names: null for a staged one.
    std::vector<std::unique_ptr<LiveOutput>> live;
    std::vector<bool> isLive;  // per signal: standard output, a FIFO, or --live
    std::vector<std::string> metadataPaths;  // the final names of `metadata`, kept once they are published
    std::unique_ptr<StagedFile> picture, csv, manifest, summary;
    // The first write failure of each output, with the system's reason.
    std::vector<std::string> writeErrors;
    std::mutex errorLock;

    // Data before the metadata that describes it, pair by pair; then the
    // picture and its numbers; a part's manifest; the summary last of all.
    std::vector<StagedFile*> InPublishingOrder() const {
        std::vector<StagedFile*> files;
        for (size_t k = 0; k < data.size(); ++k) {
            files.push_back(data[k].get());
            if (k < metadata.size()) files.push_back(metadata[k].get());
        }
        for (const auto* file : {&picture, &csv, &manifest, &summary}) files.push_back(file->get());
        std::erase(files, nullptr);  // live outputs, and what was published first
        return files;
    }
};

void ExpectOutputSizes(const Extraction& run, StagedOutputs& staged) {
    for (size_t k = 0; k < run.expected.size(); ++k) {
        if (staged.data[k]) staged.data[k]->Expect(run.expected[k] * run.sampleBytes);
    }
}

// A stream's length is known once it has ended: then so is every output's.
void LearnStreamLength(Extraction& run, int64_t samplesRead, StagedOutputs& staged) {
    run.plan.samples = samplesRead;
    run.transforms = engine::CountBlockTransforms(samplesRead, run.plan.blockOrder);
    run.range = {0, run.transforms};
    run.expected.clear();
    for (const PlannedSignal& signal : run.plan.signals)
        run.expected.push_back(OutputLengthOf(samplesRead, run.plan.sampleRate, signal));
    ExpectOutputSizes(run, staged);
}

// Checks every name the run will write and takes each one's temporary, so
// that nothing is replaced unless everything can be made.
void StageOutputs(const Extraction& run, const ExtractOptions& options, StagedOutputs& staged) {
    const bool metadata = options.writeMetadata && !options.part && (!options.toStandardOutput || !options.sigmfMeta.empty());
    // Each name with the place its temporary goes; the live outputs' names
    // are checked as files (an existing FIFO as itself) but not staged.
    std::vector<std::string> finals, checked;
    std::vector<std::unique_ptr<StagedFile>*> slots;
    staged.data.resize(run.outputs.size());
    staged.live.resize(run.outputs.size());
    staged.isLive.assign(run.outputs.size(), false);
    const auto add = [&](const std::string& name, std::unique_ptr<StagedFile>& slot) {
        finals.push_back(name);
        slots.push_back(&slot);
    };
    // Each output looked at once (511 channels have 511).
    std::vector<bool> fifo(run.outputs.size());
    for (size_t k = 0; k < run.outputs.size(); ++k) {
        const std::string& name = run.outputs[k];
        fifo[k] = PathIsFifo(name);
        staged.isLive[k] = options.toStandardOutput || options.live || fifo[k];
        if (!staged.isLive[k]) {
            add(name, staged.data[k]);
        } else if (fifo[k]) {
            for (const InputFile& input : InputFilesOf(run.plan)) {
                std::error_code ignored;
                if (std::filesystem::equivalent(name, input.path, ignored))
                    throw InputError("output file " + name + " is the input " + input.path + " (the same FIFO)");
            }
        } else if (name != "-") {
            checked.push_back(name);
        }
    }
    if (metadata) {
        staged.metadata.resize(run.plan.signals.size());
        for (size_t k = 0; k < run.plan.signals.size(); ++k) {
            staged.metadataPaths.push_back(options.toStandardOutput ? options.sigmfMeta
                                                                    : OutputMetadataPath(run.plan.signals[k].fileName));
            add(staged.metadataPaths.back(), staged.metadata[k]);
        }
    }
    if (!options.spectrumPicture.empty()) add(options.spectrumPicture, staged.picture);
    if (!options.spectrumCsv.empty()) add(options.spectrumCsv, staged.csv);
    if (options.part) add(ManifestName(options.outputDir, *options.part), staged.manifest);
    if (SummaryToFile(options.summaryJson)) add(options.summaryJson, staged.summary);
    checked.insert(checked.begin(), finals.begin(), finals.end());
    CheckOutputNames(checked, InputFilesOf(run.plan));
    CheckOtherFolders(checked, options.toStandardOutput ? std::string() : options.outputDir, options.checkOnly);
    for (size_t k = 0; k < run.outputs.size(); ++k) {
        const std::string& name = run.outputs[k];
        // Opening a FIFO to look would meet its reader.
        if (name != "-" && !fifo[k] && engine::FileIsHeld(name))
            throw FileError(name, "output file " + name + ": held by another process");
    }
    // Every output is open at once, beside the capture and a few more: past
    // the limit, the capture itself could not be opened after them.
    constexpr size_t kDescriptorsBeside = 16;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY &&
        finals.size() + kDescriptorsBeside > descriptors.rlim_cur)
        throw InputError("output files: " + std::to_string(finals.size()) + " of them and the capture need about " +
                         std::to_string(finals.size() + kDescriptorsBeside) + " open files, more than the limit of " +
                         std::to_string(descriptors.rlim_cur) +
                         " (Too many open files): raise ulimit -n, or extract fewer channels at a time");
    // A check refuses what the run would refuse, and stages nothing.
    if (options.checkOnly) return;
    const std::string made = options.toStandardOutput ? std::string() : PrepareOutputDir(options.outputDir);
    std::vector<std::unique_ptr<StagedFile>> files;
    try {
        files = StageAll(finals);
    } catch (const ToolError&) {
        RemoveMadeFolders(options.outputDir, made);
        throw;
    }
    for (size_t k = 0; k < files.size(); ++k) *slots[k] = std::move(files[k]);
    // Each metadata file names its data's hash, taken as the data is written.
    for (size_t k = 0; k < staged.metadata.size(); ++k) {
        if (staged.metadata[k] && staged.data[k]) staged.data[k]->HashAsWritten();
    }
    ExpectOutputSizes(run, staged);
    staged.writeErrors.assign(run.outputs.size(), "");
}

// Each data file's room on the disk, taken beside the engine's set-up, which
// writes nothing before its first block is done (milliseconds later) instead
// of before it; on a few threads, as more would slow the start of the run's
// own. Waited for before the files are completed, and before they go,
// whatever way the run ends (declared after them).
class Reservation {
public:
    Reservation(const Extraction& run, StagedOutputs& staged) {
        constexpr size_t kThreads = 4;
        const auto reserve = [&run, &staged] {
            EachAtOnce(
                run.expected.size(),
                [&](size_t k) {
                    if (staged.data[k]) staged.data[k]->Reserve(run.expected[k] * run.sampleBytes);
                },
                kThreads);
        };
        // Under an address-space limit (ulimit -v) the jobs were chosen to fit
        // the threads the run starts: four more stacks beside its set-up may
        // not fit, so the room is taken here, before the run.
        if (AddressSpaceLimit() >= 0) {
            reserve();
            return;
        }
        try {
            thread_ = std::thread(reserve);
        } catch (const std::exception&) {
            reserve();  // no thread (or no memory for one) to be had: here, before the run
        }
    }
    ~Reservation() { Wait(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    void Wait() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// The metadata files still staged, written (not yet published).
// `digests`, where given, holds each output's SHA-512 for its metadata.
void WriteMetadata(const Extraction& run, StagedOutputs& staged, const std::vector<std::string>& digests = {}) {
    // Several at once: 511 channels have 511 of them.
    std::vector<std::string> errors(staged.metadata.size());
    EachAtOnce(staged.metadata.size(), [&](size_t k) {
        if (!staged.metadata[k]) return;
        const std::string digest = k < digests.size() ? digests[k] : std::string();
        if (!staged.metadata[k]->WriteAll(SignalMetadataText(run.plan, run.plan.signals[k], run.outputType, digest),
                                          errors[k]) &&
            errors[k].empty())
            errors[k] = "nothing could be written";
    });
    for (size_t k = 0; k < errors.size(); ++k) {
        if (!errors[k].empty())
            throw RunError("metadata " + staged.metadata[k]->finalPath() + ": cannot be written (" + errors[k] + ")");
    }
}

// A live output's metadata is published before its first sample, so that a
// reader of the growing file knows what it holds; then the outputs are
// opened (a FIFO waits here for its reader).
void OpenLiveOutputs(const Extraction& run, StagedOutputs& staged) {
    std::vector<StagedFile*> first;
    for (size_t k = 0; k < staged.isLive.size(); ++k) {
        if (staged.isLive[k] && k < staged.metadata.size()) first.push_back(staged.metadata[k].get());
    }
    if (!first.empty()) {
        WriteMetadata(run, staged);
        PublishAll(first);
        for (size_t k = 0; k < staged.isLive.size(); ++k) {
            if (staged.isLive[k] && k < staged.metadata.size()) staged.metadata[k].reset();
        }
    }
    for (size_t k = 0; k < staged.isLive.size(); ++k) {
        if (staged.isLive[k]) staged.live[k] = std::make_unique<LiveOutput>(run.outputs[k]);
    }
}

RunResult RunChannels(const Extraction& run, const ExtractOptions& options, StagedOutputs& staged) {
    ParallelRun parallel;
    parallel.sampleRate = run.plan.sampleRate;
    parallel.source = run.plan.source;
    parallel.source.mapOnThreads = true;  // a SIGBUS from a capture that shrinks removes the unfinished outputs
    if (options.abandon) parallel.source.stopRequested = options.abandon;
    std::atomic<int64_t> arrivedBytes{0};
    if (run.plan.stream) {
        // The first Ctrl-C ends the stream; the outputs are completed up to there.
        FinishOnFirstInterrupt();
        parallel.source.stopRequested =
            options.streamStop ? options.streamStop : [] { return InterruptRequested(); };
        // Read a block ahead while the engine works on the one before.
        parallel.source.readAhead = true;
        parallel.source.bytesArrived = &arrivedBytes;
        // Said at most every 5 s: a block was not finished before the next one was due.
        const double rate = engine::RateInHertz(run.plan.sampleRate);
        const int64_t sampleBytes = engine::SampleTypeBytes(run.plan.source.type);
        parallel.source.fallingBehind = [rate, sampleBytes, last = std::chrono::steady_clock::time_point{}](
                                            int64_t waiting) mutable {
            const auto now = std::chrono::steady_clock::now();
            if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(5)) return;
            last = now;
            const int64_t samples = waiting / sampleBytes;
            char text[160];
            std::snprintf(text, sizeof text,
                          "warning: falling behind the stream: %lld samples (%.3f s) arrived that wait for the run",
                          static_cast<long long>(samples), static_cast<double>(samples) / rate);
            Warn(text);
        };
    }
    parallel.blockOrder = run.plan.blockOrder;
    parallel.range = run.reads;
    parallel.jobs = run.jobs;
    parallel.outputType = run.outputType;
    for (size_t k = 0; k < run.plan.signals.size(); ++k) {
        const PlannedSignal& signal = run.plan.signals[k];
        // Beyond its own blocks a part keeps nothing.
        parallel.channels.push_back({signal.frequency, signal.decimation, signal.rate, run.skipped[k],
                                     run.reads.first < run.range.first || run.reads.end > run.range.end ? run.expected[k] : -1});
    }
    parallel.writerFor = [&staged](size_t k, int64_t* tally) -> OutputWriter {
        StagedFile* file = staged.data[k].get();
        LiveOutput* live = staged.live[k].get();
        return [&staged, file, live, k, position = int64_t{0}, tally](const void* data, int64_t bytes) mutable {
            std::string error;
            // One engine writes each channel in order: a live output appends.
            if (live != nullptr ? !live->Append(data, bytes, error) : !file->WriteAt(data, bytes, position, error)) {
                const std::lock_guard<std::mutex> lock(staged.errorLock);
                if (staged.writeErrors[k].empty()) staged.writeErrors[k] = error;
                return false;
            }
            position += bytes;
            *tally += bytes;
            return true;
        };
    };
    RunResult result;
    parallel.valuesClamped = &result.valuesClamped;
    result.spectrum = run.spectrum.Empty();
    if (!options.spectrumPicture.empty() || !options.spectrumCsv.empty()) parallel.spectrum = &result.spectrum;
    // The picture shows the run's own blocks, not those read beside them.
    parallel.spectrumBlocks = {std::max(run.pictureBlocks.first, run.range.first),
                               std::min(run.pictureBlocks.end, run.range.end)};
    if (options.progressBegin) options.progressBegin(run.plan.samples, engine::RateInHertz(run.plan.sampleRate));
    const auto wallStart = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    result.error = RunInParallel(parallel, result.written, [&](int64_t done) {
        // A stream's samples are told as they arrive, not a block at a time
        // as the engine takes them (a block is 8 million samples).
        const int64_t arrived =
            (arrivedBytes.load(std::memory_order_relaxed) - run.plan.source.dataOffset) /
            engine::SampleTypeBytes(run.plan.source.type);
        if (options.progress) options.progress(std::max(done, arrived));
        result.samplesRead = done;
    });
    if (options.progressEnd) options.progressEnd();
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    result.cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    return result;
}

// Warns of every output that is short; false when one is.
bool CheckComplete(const Extraction& run, const RunResult& result, const StagedOutputs& staged) {
    bool complete = true;
    for (size_t k = 0; k < run.outputs.size(); ++k) {
        const int64_t samples = result.written[k] / run.sampleBytes;
        if (samples != run.expected[k]) {
            const std::string& why = staged.writeErrors[k];
            Warn(ShortOutputMessage(run.outputs[k], samples, run.expected[k]) + (why.empty() ? "" : ": " + why));
            complete = false;
        }
    }
    return complete;
}

// The summary table for people, on `to`.
void ReportRun(const Extraction& run, const RunResult& result, std::FILE* to) {
    const CapturePlan& plan = run.plan;
    const int64_t samplesCovered = std::min(plan.samples, engine::FirstSampleOfBlock(run.range.end, plan.blockOrder)) -
                                   std::min(plan.samples, engine::FirstSampleOfBlock(run.range.first, plan.blockOrder));
    const double wall = result.wallSeconds;
    // A part names its own range of the capture.
    std::string samples = std::to_string(plan.samples) + " samples";
    if (run.part) {
        const int64_t first = std::min(plan.samples, engine::FirstSampleOfBlock(run.range.first));
        samples = std::to_string(samplesCovered) + " samples (part " + std::to_string(run.part->index) + " of " +
                  std::to_string(run.part->count) + ": samples " + std::to_string(first) + " to " +
                  std::to_string(first + samplesCovered) + " of " + std::to_string(plan.samples) + ")";
    }
    std::fprintf(to, "%s: %s at %s in %.2f s (%.1f Msamples/s, %.2f s CPU, %d job%s)\n",
                 CaptureDescription(plan).c_str(),
                samples.c_str(), FormatHertz(engine::RateInHertz(plan.sampleRate)).c_str(), wall,
                wall > 0 ? samplesCovered / wall / 1e6 : 0.0, result.cpuSeconds, run.jobs, run.jobs == 1 ? "" : "s");
    int width = 6;
    for (const std::string& output : run.outputs) width = std::max(width, static_cast<int>(output.size()));
    std::fprintf(to, "  %-*s  %12s  %12s  %s\n", width, "output", "rate", "samples", "type");
    for (size_t k = 0; k < plan.signals.size(); ++k) {
        std::fprintf(to, "  %-*s  %12s  %12lld  %s\n", width, run.outputs[k].c_str(),
                    FormatHertz(OutputRateOf(plan.sampleRate, plan.signals[k])).c_str(),
                    static_cast<long long>(result.written[k] / run.sampleBytes), engine::SampleTypeName(run.outputType));
    }
}

RunSummary SummarizeRun(const Extraction& run, const RunResult& result, const StagedOutputs& staged,
                        const ExtractOptions& options) {
    RunSummary summary;
    summary.command = "extract";
    SummarizeCapture(run.plan, summary);
    for (size_t k = 0; k < run.plan.signals.size(); ++k) {
        const PlannedSignal& signal = run.plan.signals[k];
        SummaryOutput output;
        output.path = run.outputs[k];
        if (k < staged.metadataPaths.size()) output.metadata = staged.metadataPaths[k];
        output.name = signal.name;
        output.frequency = signal.frequency;
        if (run.plan.centre) output.absoluteFrequency = *run.plan.centre + engine::HertzValue(signal.frequency);
        output.decimation = signal.decimation;
        output.rate = signal.rate;
        output.captureRate = run.plan.sampleRate;
        output.samples = result.written[k] / run.sampleBytes;
        output.type = run.outputType;
        summary.outputs.push_back(output);
    }
    if (staged.picture) summary.files.emplace_back("spectrum_picture", options.spectrumPicture);
    if (staged.csv) summary.files.emplace_back("spectrum_csv", options.spectrumCsv);
    if (staged.manifest) summary.files.emplace_back("part_manifest", staged.manifest->finalPath());
    summary.wallSeconds = result.wallSeconds;
    summary.cpuSeconds = result.cpuSeconds;
    summary.jobs = run.jobs;
    return summary;
}

std::string PictureNote(const Extraction& run, const ExtractOptions& options, const SpectrumAccumulator& spectrum) {
    const std::string row = " A waterfall row is one block, the " +
                            std::to_string(engine::BlockGeometryOf(run.plan.blockOrder).blockAdvance) +
                            " samples up to the next one's start.";
    if (options.picture.time)
        return "Blocks " + std::to_string(run.pictureBlocks.first) + " to " +
               std::to_string(run.pictureBlocks.first + spectrum.blocks() - 1) + ", those that hold the time asked for." + row;
    if (!options.part) return "All " + std::to_string(spectrum.blocks()) + " blocks of the extraction." + row;
    return "Blocks " + std::to_string(run.range.first) + " to " + std::to_string(run.range.end - 1) + " of " +
           std::to_string(run.transforms) + " (part " + std::to_string(options.part->index) + " of " +
           std::to_string(options.part->count) + ")." + row;
}

}  // namespace

engine::SampleType DefaultOutputType(engine::SampleType captureType) {
    const bool floats = captureType == engine::SampleType::Cf32Le || captureType == engine::SampleType::Cf32Be ||
                        captureType == engine::SampleType::Cf64Le;
    return floats ? engine::SampleType::Cf32Le : engine::SampleType::Ci16Le;
}

int RunExtraction(const ExtractOptions& options) {
    // What a stopped publish left in these folders is settled before anything else.
    std::vector<std::string> places = {options.outputDir + "/"};
    for (const std::string* named : {&options.spectrumPicture, &options.spectrumCsv}) {
        if (!named->empty()) places.push_back(*named);
    }
    if (!options.checkOnly) RecoverFoldersOf(places);
    Extraction run = PlanExtraction(options);
    StagedOutputs staged;
    StageOutputs(run, options, staged);
    if (options.checkOnly) return 0;
    // From here on the folder changes: what killed runs left goes, and so
    // does this part's earlier manifest, which the new part files outdate.
    RemoveStaleTemporariesBeside(staged.InPublishingOrder(), InputFilesOf(run.plan));
    CaptureIdentity identity;
    if (options.part) {
        std::string why;
        if (!IdentifyCapture(run.plan.capture, identity, why))
            throw RunError("capture " + run.plan.capture + ": cannot be read (" + why + ")");
        std::error_code ignored;
        std::filesystem::remove(ManifestName(options.outputDir, *options.part), ignored);
    }
    Reservation reservation(run, staged);
    OpenLiveOutputs(run, staged);
    const RunResult result = RunChannels(run, options, staged);
    reservation.Wait();
    if (options.abandon && options.abandon()) throw Abandoned();
    if (result.error.code == engine::ErrorCode::OutOfMemory)
        throw RunError(OutOfMemoryMessage(run.decimations, run.plan.source.type, run.jobs, run.memory,
                                          run.plan.sampleRate, run.rates, run.plan.blockOrder),
                       result.error.code);
    if (result.error)
        throw RunError("capture " + run.plan.capture + ": " + result.error.message, result.error.code,
                       run.plan.capture);
    std::string error;
    if (run.plan.stream) LearnStreamLength(run, result.samplesRead, staged);
    engine::Error counted;
    const int64_t samplesNow =
        run.plan.stream ? run.plan.samples : engine::CountCaptureSamples(run.plan.source, counted);
    if (samplesNow != run.plan.samples)
        throw RunError("capture " + run.plan.capture + ": changed during the run (" + std::to_string(run.plan.samples) +
                       " samples at the start, " +
                       (samplesNow < 0 ? counted.message : std::to_string(samplesNow) + " at the end") +
                       "); nothing was replaced");
    if (result.valuesClamped > 0)
        Warn("capture " + run.plan.capture + ": " + std::to_string(result.valuesClamped) +
             " of its sample values (an I or a Q each) were beyond 65536 times full scale and were clamped to it");
    if (!CheckComplete(run, result, staged)) throw RunError("the outputs are incomplete; nothing was replaced");

    // Each file's metadata names the hash of its data (a live output's went
    // out before its samples, without one).
    std::vector<std::string> digests(staged.metadata.size()), digestErrors(staged.metadata.size());
    EachAtOnce(digests.size(), [&](size_t k) {
        if (staged.metadata[k] && staged.data[k] && !staged.data[k]->WrittenHash(digests[k]) &&
            !Sha512OfFile(staged.data[k]->descriptor(), digests[k], digestErrors[k]))
            digests[k].clear();
    });
    for (size_t k = 0; k < staged.metadata.size(); ++k) {
        if (staged.metadata[k] && digests[k].empty())
            throw RunError("output file " + run.outputs[k] + ": cannot be read back for its hash (" + digestErrors[k] +
                           "); nothing was replaced");
    }
    WriteMetadata(run, staged, digests);
    if (staged.picture || staged.csv) {
        SpectrumPicture picture = DescribePicture(run.plan, run.outputs, PictureNote(run, options, result.spectrum));
        picture.dbRange = options.picture.dbRange;
        picture.estimateSamples = engine::BlockGeometryOf(run.plan.blockOrder).blockLength;
        picture.timeOffset = static_cast<double>(engine::FirstSampleOfBlock(std::max(run.range.first, run.pictureBlocks.first),
                                                                            run.plan.blockOrder)) /
                             engine::RateInHertz(run.plan.sampleRate);
        if (staged.picture && !staged.picture->WriteAll(RenderSpectrumSvg(result.spectrum, picture), error))
            throw RunError("spectrum picture " + options.spectrumPicture + ": cannot be written (" + error + ")");
        if (staged.csv && !staged.csv->WriteAll(RenderSpectrumCsv(result.spectrum, picture), error))
            throw RunError("spectrum numbers " + options.spectrumCsv + ": cannot be written (" + error + ")");
    }
    if (staged.manifest && !staged.manifest->WriteAll(ManifestOfPartText(*options.part, run.plan, identity, run.range,
                                                                         run.firstSample, run.expected, run.outputType),
                                                      error))
        throw RunError("part manifest " + staged.manifest->finalPath() + ": cannot be written (" + error + ")");
    // Made only where it goes: for 511 channels it takes milliseconds.
    const bool summaryToOutput = SummaryToStandardOutput(options.summaryJson);
    const std::string summary = staged.summary || summaryToOutput
                                    ? RunSummaryText(SummarizeRun(run, result, staged, options), 0, "")
                                    : std::string();
    if (staged.summary && !staged.summary->WriteAll(summary, error))
        throw RunError("run summary " + options.summaryJson + ": cannot be written (" + error + ")");
    // The last moment to give up: once publishing has begun it goes to its end.
    if (options.abandon && options.abandon()) throw Abandoned();
    PublishAll(staged.InPublishingOrder());
    // Told only once everything is in place: a reader that goes away early
    // (| head) costs nothing. Standard output holding samples has no room for it.
    if (!options.toStandardOutput) ReportRun(run, result, ReportStream(options.summaryJson));
    if (summaryToOutput) std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tessaleon::files
