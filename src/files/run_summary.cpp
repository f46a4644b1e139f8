/*
 * Gathers what a run did into one JSON text for scripts, and picks the stream for the report meant
 * for people so that the two do not mix. SummarizeCapture copies the capture's part from the plan;
 * the command, outputs, files and timings have to be set in the RunSummary separately before
 * RunSummaryText renders it with the exit status and error. Values that are not known are written
 * as null, so the top-level keys are the same after a failed run as after a good one.
 */
#include "run_summary.h"

#include <numeric>
#include <nlohmann/json.hpp>

#include "json_file.h"
#include "version.h"

namespace tessaleon::files {

namespace {

// 2400000/1 decimated by 50 becomes 2400000/50, and the common divisor 50 reduces it to 48000/1.
// 1000000/1 decimated by 48 becomes 62500/3, which the hz field can only approximate.
nlohmann::json Rate(engine::SampleRate rate, int32_t decimation) {
    // The output's rate exactly, as numerator / denominator, and as a number.
    const int64_t denominator = rate.denominator * decimation;
    const int64_t common = std::gcd(rate.numerator, denominator);
    return {{"numerator", rate.numerator / common},
            {"denominator", denominator / common},
            {"hz", engine::RateInHertz(rate, decimation)}};
}

// The test is for presence, not for zero: 0.0 stays a number, and only an absent value becomes
// null.
nlohmann::json OrNull(const std::optional<double>& value) { return value ? nlohmann::json(*value) : nlohmann::json(); }
nlohmann::json OrNull(const std::string& value) { return value.empty() ? nlohmann::json() : nlohmann::json(value); }

}  // namespace

bool SummaryToStandardOutput(const std::string& target) { return target == "-"; }
// An empty target is neither standard output nor a file: no summary is written, and the report
// stays on standard output.
bool SummaryToFile(const std::string& target) { return !target.empty() && target != "-"; }
std::FILE* ReportStream(const std::string& target) { return SummaryToStandardOutput(target) ? stderr : stdout; }

void SummarizeCapture(const CapturePlan& plan, RunSummary& summary) {
    // RunSummaryText reads the capture fields below only when this is set; otherwise it writes a
    // null capture.
    summary.hasCapture = true;
    summary.capture = plan.capture;
    summary.container = plan.container;
    summary.captureType = plan.source.type;
    summary.sampleRate = plan.sampleRate;
    summary.centre = plan.centre;
    summary.samples = plan.samples;
}

std::string RunSummaryText(const RunSummary& summary, int exitStatus, const std::string& error) {
    nlohmann::json json = {{"tool", std::string("tessaleon ") + kVersion},
                           {"command", summary.command},
                           {"exit_status", exitStatus},
                           {"error", OrNull(error)}};
    json["capture"] = nullptr;
    if (summary.hasCapture)
        json["capture"] = {{"path", summary.capture},
                           {"container", OrNull(summary.container)},
                           {"type", summary.captureType ? nlohmann::json(engine::SampleTypeName(*summary.captureType))
                                                        : nlohmann::json()},
                           {"sample_rate", Rate(summary.sampleRate, 1)},
                           {"centre_frequency_hz", OrNull(summary.centre)},
                           {"samples", summary.samples}};
    // Made an array at once, so that a run without outputs gives [] and not null.
    nlohmann::json outputs = nlohmann::json::array();
    for (const SummaryOutput& output : summary.outputs) {
        // An output's own rate wins when its numerator is set; otherwise Rate derives it from the
        // capture's rate and the decimation.
        outputs.push_back({{"path", output.path},
                           {"metadata", OrNull(output.metadata)},
                           {"name", OrNull(output.name)},
                           {"frequency_hz", output.frequency.IsWhole() ? nlohmann::json(output.frequency.numerator)
                                                                  : nlohmann::json(engine::HertzValue(output.frequency))},
                           {"absolute_frequency_hz", OrNull(output.absoluteFrequency)},
                           {"decimation", output.decimation},
                           {"sample_rate", output.rate.numerator > 0 ? Rate(output.rate, 1)
                                                                     : Rate(output.captureRate, output.decimation)},
                           {"samples", output.samples},
                           {"type", engine::SampleTypeName(output.type)}});
    }
    json["outputs"] = outputs;
    nlohmann::json files = nlohmann::json::object();
    // The labels become keys, so a label that occurs twice keeps its last path.
    for (const auto& [what, path] : summary.files) files[what] = path;
    json["files"] = files;
    json["timings"] = {{"wall_seconds", OrNull(summary.wallSeconds)},
                       {"cpu_seconds", OrNull(summary.cpuSeconds)},
                       {"jobs", summary.jobs > 0 ? nlohmann::json(summary.jobs) : nlohmann::json()}};
    return JsonText(json);
}

}  // namespace tessaleon::files
