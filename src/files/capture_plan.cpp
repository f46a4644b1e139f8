#include "capture_plan.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "capture_format.h"
#include "frequency.h"
#include "sigmf.h"

namespace tessaleon::files {

namespace {

// The shortest text that reads back as `value`.
std::string NumberText(double value) {
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

void LoadMetadata(const CaptureFiles& files, const CaptureFormat& format, const CaptureRequest& request,
                  CapturePlan& plan) {
    const std::optional<double> metaRate = format.sampleRate;
    plan.centre = format.centreFrequency;
    if (request.centreFrequency) plan.centre = request.centreFrequency;
    if (request.sampleRate) {
        const engine::SampleRate rate = *request.sampleRate;
        if (rate.numerator <= 0 || rate.denominator <= 0)
            throw InputError("sample rate " + engine::RateText(rate) + ": not a positive number of hertz");
        if (!engine::IsValidSampleRate(rate))
            throw InputError("sample rate " + engine::RateText(rate) +
                             ": not a reduced fraction of hertz with a denominator of at most " +
                             std::to_string(engine::kMaxRateDenominator));
        plan.sampleRate = *request.sampleRate;
    } else if (metaRate) {
        std::string why;
        if (!engine::SampleRateFromDouble(*metaRate, plan.sampleRate, why))
            throw FileError(files.metadata,
                            "capture metadata " + files.metadata + ": core:sample_rate " + NumberText(*metaRate) +
                            ": " + why);
    } else {
        throw InputError("no sample rate: give --rate HZ (or a SigMF capture that names one)");
    }
}

void CheckCapture(CapturePlan& plan) {
    plan.stream = engine::CaptureIsStream(plan.source);
    if (plan.stream) {
        plan.samples = -1;
        return;
    }
    engine::Error error;
    plan.samples = engine::CountCaptureSamples(plan.source, error);
    if (plan.samples < 0) throw FileError(plan.capture, "capture " + plan.capture + ": " + error.message);
}

}  // namespace

void CheckDecimation(const std::string& label, int64_t decimation) {
    if (!engine::IsSupportedDecimation(decimation))
        throw InputError("signal " + label + ": decimation " + std::to_string(decimation) +
                         " is not a power of two from 1 to " + std::to_string(engine::kMaxDecimation));
}

void CheckSignalFits(const std::string& label, engine::SampleRate sampleRate, engine::Hertz frequency,
                     int32_t decimation) {
    if (engine::SignalFits(sampleRate, frequency, decimation)) return;
    throw InputError("signal " + label + ": offset " + engine::HertzText(frequency) +
                     " Hz lies outside the capture's band; with decimation " + std::to_string(decimation) + " at " +
                     engine::RateText(sampleRate) + " Hz the offset must satisfy |f| <= floor(fs*(D-1)/(2D)) = " +
                     std::to_string(engine::HighestOffset(sampleRate, decimation)) + " Hz");
}

namespace {

// The file a signal goes to, by the template.
std::string SignalFileName(const CaptureRequest& capture, engine::SampleRate sampleRate, const PlannedSignal& signal) {
    const OutputNameFields fields{CaptureStem(capture.capture), signal.frequency, signal.decimation, sampleRate,
                                  signal.name};
    const std::string name = ExpandNameTemplate(capture.nameTemplate, fields, "'" + signal.text + "'") +
                             (capture.sigmfRecordings ? ".sigmf-data" : ".dat");
    // No folder is the current one, not the root of the file system.
    return capture.outputDir.empty() ? name : capture.outputDir + "/" + name;
}

}  // namespace

int32_t DecimationHolding(engine::SampleRate sampleRate, double bandwidth) {
    int64_t decimation = 1;
    while (decimation * 2 <= engine::kMaxDecimation &&
           0.8 * engine::RateInHertz(sampleRate, static_cast<int32_t>(decimation * 2)) >= 1.25 * bandwidth)
        decimation *= 2;
    return static_cast<int32_t>(decimation);
}

std::vector<PlannedSignal> ResolveSignals(const CaptureRequest& capture, engine::SampleRate sampleRate,
                                          std::optional<double> centre) {
    std::vector<PlannedSignal> signals;
    for (size_t k = 0; k < capture.signals.size(); ++k) {
        std::string text = capture.signals[k];
        if (k < capture.signalBandwidths.size() && capture.signalBandwidths[k] > 0)
            text.append(":").append(std::to_string(DecimationHolding(sampleRate, capture.signalBandwidths[k])));
        std::string error;
        const auto request = ParseSignal(text, error);
        if (!request) throw InputError("signal '" + text + "': " + error);
        PlannedSignal signal;
        signal.text = text;
        if (k < capture.signalNames.size()) signal.name = capture.signalNames[k];
        const std::string label = "'" + text + "'";
        CheckDecimation(label, request->decimation);
        signal.decimation = static_cast<int32_t>(request->decimation);
        if (request->absolute) {
            if (!centre)
                throw InputError("signal '" + text + "': an absolute frequency needs the capture's centre (--center HZ)");
            // The centre as the shortest decimal of its double, which is
            // the decimal that SigMF or -c gave.
            engine::Hertz centreHertz;
            std::string why;
            if (!engine::HertzFromDouble(*centre, centreHertz, why) ||
                !engine::SubtractHertz(request->frequency, centreHertz, signal.frequency))
                throw InputError("signal '" + text + "': too far from the centre");
        } else {
            signal.frequency = request->frequency;
        }
        CheckSignalFits(label, sampleRate, signal.frequency, signal.decimation);
        signal.fileName = SignalFileName(capture, sampleRate, signal);
        signals.push_back(signal);
    }
    return signals;
}

CapturePlan PlanCapture(const CaptureRequest& request) {
    CapturePlan plan;
    const CaptureFiles files = LocateCapture(request.capture);
    if (!files.error.empty()) throw FileError(files.metadata,
                                              "capture metadata " + files.metadata + ": " + files.error);
    plan.capture = files.data;
    plan.source.path = files.data;
    plan.captureMetadata = files.metadata;
    const CaptureFormat format = ReadCaptureFormat(files, request.type);
    plan.container = format.container;
    plan.typeOrigin = format.typeOrigin;
    plan.source.type = format.type;
    plan.source.dataOffset = format.dataOffset;
    plan.source.dataBytes = format.dataBytes;
    plan.warnings = format.warnings;
    plan.carried = format.carried;
    LoadMetadata(files, format, request, plan);
    CheckCapture(plan);
    plan.signals = ResolveSignals(request, plan.sampleRate, plan.centre);
    std::set<std::tuple<int64_t, int64_t, int32_t>> seen;
    for (const PlannedSignal& signal : plan.signals) {
        if (!seen.insert({signal.frequency.numerator, signal.frequency.denominator, signal.decimation}).second)
            throw InputError("signal '" + signal.text + "': the same frequency and decimation are asked for twice");
    }
    // Two signals whose names the template makes one are refused before anything is written.
    std::map<std::string, std::string> taken;
    for (const PlannedSignal& signal : plan.signals) {
        const auto [earlier, added] = taken.emplace(signal.fileName, signal.text);
        if (!added)
            throw InputError("signals '" + earlier->second + "' and '" + signal.text + "' would both be written to " +
                             signal.fileName + ": give --name a template that tells them apart (such as {freq}_{decim})");
    }
    return plan;
}

std::string CaptureDescription(const CapturePlan& plan) {
    const std::string described = plan.capture + " (" + plan.container + ", " + SampleTypeName(plan.source.type);
    if (plan.typeOrigin.empty()) return described + ")";
    if (plan.typeOrigin == "the default") return described + ": the default; give --type)";
    return described + " from " + plan.typeOrigin + ")";
}

std::vector<InputFile> InputFilesOf(const CapturePlan& plan) {
    std::vector<InputFile> inputs;
    for (const std::string& path : {plan.capture, plan.captureMetadata}) {
        InputFile input{path, {}};
        if (!path.empty() && IdentifyFile(path, input.identity)) inputs.push_back(input);
    }
    return inputs;
}

std::string ShortOutputMessage(const std::string& path, int64_t samples, int64_t expected) {
    return "output file " + path + ": holds " + std::to_string(samples) + " samples, expected " +
           std::to_string(expected) + " (short by " + std::to_string(expected - samples) + ")";
}

}  // namespace tessaleon::files
