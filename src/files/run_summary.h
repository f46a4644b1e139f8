// The run told for scripts: --summary-json, a JSON document whose fields
// the manual lists and which keep their names and meanings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "capture_plan.h"
#include "engine/engine.h"

namespace tessaleon::files {

struct SummaryOutput {
    std::string path;
    std::string metadata;  // its SigMF metadata; empty when none
    std::string name;      // from a channel list; empty when none
    engine::Hertz frequency;  // Hz from the capture's centre
    std::optional<double> absoluteFrequency;
    int32_t decimation = 1;
    engine::SampleRate captureRate;  // the output's rate is this divided by the factor,
    engine::SampleRate rate;         // or this, when its numerator is set
    int64_t samples = 0;
    engine::SampleType type = engine::SampleType::Ci16Le;
};

struct RunSummary {
    std::string command;  // "extract", "survey" or "join"
    bool hasCapture = false;
    std::string capture;  // the samples' file
    std::string container;  // empty, with no type, when not known (a join)
    std::optional<engine::SampleType> captureType;
    engine::SampleRate sampleRate;
    std::optional<double> centre;
    int64_t samples = 0;
    std::vector<SummaryOutput> outputs;
    std::vector<std::pair<std::string, std::string>> files;  // ("picture", path) and the like
    std::optional<double> wallSeconds, cpuSeconds;
    int jobs = 0;
};

// Where a summary named `target` (--summary-json) goes: "-" is standard
// output, which then holds nothing else (the tool's report goes to standard
// error); any other name is a file, published with the run's outputs.
bool SummaryToStandardOutput(const std::string& target);
bool SummaryToFile(const std::string& target);
// Where the tool's report for people goes.
std::FILE* ReportStream(const std::string& target);

// The capture's part of the summary.
void SummarizeCapture(const CapturePlan& plan, RunSummary& summary);

// The document; `error` is the failure's message, empty when there is none.
std::string RunSummaryText(const RunSummary& summary, int exitStatus, const std::string& error);

}  // namespace tessaleon::files
