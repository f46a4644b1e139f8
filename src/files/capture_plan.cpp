/*
 * Turns a request into a checked plan before any output is written. PlanCapture locates the
 * capture, reads its format, settles rate and centre, counts the samples, then resolves the
 * signals to offsets, decimations and file names. The steps share one CapturePlan and their order
 * matters: counting needs the source's type and offset, and resolving needs the final rate and
 * centre. Input that cannot be used is thrown out with the culprit named, while doubtful but
 * workable input adds a line to the plan's warnings. Other functions here derive output rates,
 * lengths and message texts from what was planned.
 */
#include "capture_plan.h"

#include <charconv>
#include <cmath>
#include <filesystem>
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
    // 64 characters are ample, as the shortest form of a double takes at most 24. to_chars writes
    // no terminator, so the string is built up to the end pointer it returns.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// Settles rate and centre, with the request's values winning over the container's. A missing rate
// stops the run, but a missing centre stays empty, since ResolveSignals needs it only for absolute
// frequencies.
void LoadMetadata(const CaptureFiles& files, const CaptureFormat& format, const CaptureRequest& request,
                  CapturePlan& plan) {
    const std::optional<double> metaRate = format.sampleRate;
    plan.centre = format.centreFrequency;
    if (request.centreFrequency) plan.centre = request.centreFrequency;
    if (request.sampleRate) {
        const engine::SampleRate rate = *request.sampleRate;
        // Tested apart from the validity check below, so that a zero or negative rate gets its own
        // message and not the one about reduced fractions.
        if (rate.numerator <= 0 || rate.denominator <= 0)
            throw InputError("sample rate " + engine::RateText(rate) + ": not a positive number of hertz");
        if (!engine::IsValidSampleRate(rate))
            throw InputError("sample rate " + engine::RateText(rate) +
                             ": not a reduced fraction of hertz with a denominator of at most " +
                             std::to_string(engine::kMaxRateDenominator));
        plan.sampleRate = *request.sampleRate;
    } else if (metaRate) {
        // The container gives a double while the plan holds a fraction, so a value that the
        // conversion refuses stops the run with the reason it gives.
        std::string why;
        if (!engine::SampleRateFromDouble(*metaRate, plan.sampleRate, why))
            throw FileError(files.metadata,
                            "capture metadata " + files.metadata + ": core:sample_rate " + NumberText(*metaRate) +
                            ": " + why);
    } else {
        throw InputError("no sample rate: give --rate HZ (or a SigMF capture that names one)");
    }
}

// Needs plan.capture and plan.source filled in. A stream returns early with -1, since its length
// is unknown until it has been read.
void CheckCapture(CapturePlan& plan) {
    plan.stream = engine::CaptureIsStream(plan.source);
    if (plan.stream) {
        plan.samples = -1;
        return;
    }
    engine::Error error;
    plan.samples = engine::CountCaptureSamples(plan.source, error);
    if (plan.samples < 0) throw FileError(plan.capture, "capture " + plan.capture + ": " + error.message);
    // A recording cut short mid-sample (a full disk, a killed recorder) loses
    // its last bytes here; say so rather than drop them unseen.
    std::error_code failed;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(plan.capture, failed));
    // The samples are already counted, so failing to get the size costs only the warning below.
    if (failed) return;
    int64_t data = size - plan.source.dataOffset;
    // A container can end its samples before the file ends, so the smaller length counts. With
    // 1003 bytes of data and 250 samples of 4 bytes counted, `left` is 3.
    if (plan.source.dataBytes >= 0 && plan.source.dataBytes < data) data = plan.source.dataBytes;
    const int64_t left = data - plan.samples * engine::SampleTypeBytes(plan.source.type);
    if (left > 0)
        plan.warnings.push_back("warning: capture " + plan.capture + ": its last " + std::to_string(left) + " byte" +
                                (left == 1 ? " is" : "s are") + " less than one " +
                                engine::SampleTypeName(plan.source.type) + " sample and left out");
}

}  // namespace

// The first test turns away factors such as 3 and suggests 3Hz, in case a rate was meant. The
// second is reached only by a supported factor, so BlockOrderFor can name the order that it needs.
void CheckDecimation(const std::string& subject, int64_t decimation, int32_t blockOrder) {
    if (!engine::IsSupportedDecimation(decimation))
        throw InputError(subject + ": decimation " + std::to_string(decimation) +
                         " is not a power of two from 1 to " +
                         std::to_string(engine::BlockGeometryOf(engine::kMaxBlockOrder).maxDecimation) +
                         "; for an output rate give its unit (" + std::to_string(decimation) + "Hz)");
    if (!engine::IsSupportedDecimation(decimation, blockOrder))
        throw InputError(subject + ": decimation " + std::to_string(decimation) + " needs --block-order " +
                         std::to_string(engine::BlockOrderFor(decimation)) + " or more (block order " +
                         std::to_string(blockOrder) + " gives factors up to " +
                         std::to_string(engine::BlockGeometryOf(blockOrder).maxDecimation) + ")");
}

void CheckSignalFits(const std::string& subject, engine::SampleRate sampleRate, engine::Hertz frequency,
                     int32_t decimation) {
    // At 1000000 Hz with decimation 4 the limit is floor(1000000 * 3 / 8) = 375000 Hz: the channel
    // reaches 125000 Hz to each side, and 375000 + 125000 is exactly half the rate. With
    // decimation 1 only offset 0 fits.
    if (engine::SignalFits(sampleRate, frequency, decimation)) return;
    throw InputError(subject + ": offset " + engine::HertzText(frequency) +
                     " Hz lies outside the capture's band; with decimation " + std::to_string(decimation) + " at " +
                     engine::RateText(sampleRate) + " Hz the offset must satisfy |f| <= floor(fs*(D-1)/(2D)) = " +
                     std::to_string(engine::HighestOffset(sampleRate, decimation)) + " Hz");
}

// An explicit rate wins although such a signal has a decimation as well: that one belongs to the
// channel feeding it, not to the output.
double OutputRateOf(engine::SampleRate sampleRate, const PlannedSignal& signal) {
    return signal.rate.numerator > 0 ? engine::RateInHertz(signal.rate) : engine::RateInHertz(sampleRate, signal.decimation);
}

// Chooses by the same test as OutputRateOf; if the two differed, the length and the rate would
// describe different outputs.
int64_t OutputLengthOf(int64_t samples, engine::SampleRate sampleRate, const PlannedSignal& signal) {
    return signal.rate.numerator > 0 ? engine::RateOutputLength(samples, sampleRate, signal.rate)
                                     : engine::OutputLength(samples, signal.decimation);
}

namespace {

// The file a signal goes to, by the template.
std::string SignalFileName(const CaptureRequest& capture, engine::SampleRate sampleRate, const PlannedSignal& signal) {
    const OutputNameFields fields{CaptureStem(capture.capture), signal.frequency, signal.decimation, sampleRate,
                                  signal.name, signal.rate};
    // A channel at a rate is named by it unless the template says otherwise.
    const bool atRate = signal.rate.numerator > 0 && capture.nameTemplate == kDefaultNameTemplate;
    // The template is compared by its text, so typing the default template out has the same effect
    // as leaving it unset: a signal with a rate still gets kRateNameTemplate. The extension is
    // added here and is not part of the template.
    const std::string name = ExpandNameTemplate(atRate ? kRateNameTemplate : capture.nameTemplate, fields, "'" + signal.text + "'") +
                             (capture.sigmfRecordings ? ".sigmf-data" : ".dat");
    // No folder is the current one, not the root of the file system.
    return capture.outputDir.empty() ? name : capture.outputDir + "/" + name;
}

}  // namespace

// Doubles the factor while the next one still holds 1.25 times the bandwidth in its pass band. At
// 1000000 Hz and a bandwidth of 50000 Hz, 62500 Hz are needed: factor 8 passes 100000 Hz, 16 only
// 50000 Hz, so the result is 8. A bandwidth of 0 would run up to the largest factor, so the caller
// passes only positive ones.
int32_t DecimationHolding(engine::SampleRate sampleRate, double bandwidth) {
    int64_t decimation = 1;
    while (decimation * 2 <= engine::kMaxDecimation &&
           0.8 * engine::RateInHertz(sampleRate, static_cast<int32_t>(decimation * 2)) >= 1.25 * bandwidth)
        decimation *= 2;
    return static_cast<int32_t>(decimation);
}

// Handles the signals in the order given and throws at the first that fails, so the result has one
// entry for each request, in the same order. The lists beside capture.signals may be shorter,
// hence the tests of k against their sizes.
std::vector<PlannedSignal> ResolveSignals(const CaptureRequest& capture, engine::SampleRate sampleRate,
                                          std::optional<double> centre, std::vector<std::string>* warnings) {
    std::vector<PlannedSignal> signals;
    for (size_t k = 0; k < capture.signals.size(); ++k) {
        std::string text = capture.signals[k];
        // What the messages name: the signal as typed, and where a list gave
        // it; a survey's detection by its row, its decimation being ours.
        const std::string origin = k < capture.signalOrigins.size() ? capture.signalOrigins[k] : "";
        std::string subject = (origin.empty() ? "" : origin + ", ") + "signal '" + text + "'";
        // A signal with a bandwidth gets its chosen factor appended as text, so it goes through
        // the same parsing and checks as a typed one. The block order plays no part in the choice,
        // so CheckDecimation may still refuse the factor.
        if (k < capture.signalBandwidths.size() && capture.signalBandwidths[k] > 0) {
            const int32_t decimation = DecimationHolding(sampleRate, capture.signalBandwidths[k]);
            text.append(":").append(std::to_string(decimation));
            subject = (origin.empty() ? "signal" : origin) + " (center_hz " + capture.signals[k] + " at decimation " +
                      std::to_string(decimation) + ", which its bandwidth_hz " +
                      NumberText(capture.signalBandwidths[k]) + " gives)";
        }
        std::string error;
        const auto request = ParseSignal(text, error);
        if (!request) throw InputError(subject + ": " + error);
        // Rounding does not stop the run: the nearest fraction is used from here on, and a caller
        // that passes no `warnings` is not told.
        if (request->rounded && warnings != nullptr)
            warnings->push_back("warning: " + subject + ": " + request->frequencyText +
                                " Hz is no fraction of hertz with a denominator of at most " +
                                std::to_string(engine::kMaxRateDenominator) + "; taken as the nearest that is, " +
                                engine::HertzText(request->frequency) + " Hz");
        PlannedSignal signal;
        signal.text = text;
        if (k < capture.signalNames.size()) signal.name = capture.signalNames[k];
        signal.rate = request->rate;
        if (signal.rate.numerator > 0) {
            // The signal comes out of a channel decimated by this factor and then brought to its
            // rate; 0 means that no factor can feed the rate.
            signal.decimation = engine::FeedingDecimation(sampleRate, signal.rate, capture.blockOrder);
            // The same 0 stands for a rate too low or too high, so the lowest possible rate is
            // compared to pick the right message.
            if (signal.decimation == 0 && engine::RateInHertz(signal.rate) < engine::LowestRate(sampleRate, capture.blockOrder))
                throw InputError(subject + ": the rate " + engine::RateDigits(signal.rate) +
                                 " Hz is below the lowest a capture at " + engine::RateText(sampleRate) +
                                 " Hz gives, " + NumberText(engine::LowestRate(sampleRate, capture.blockOrder)) + " Hz");
            if (signal.decimation == 0)
                throw InputError(subject + ": the rate " + engine::RateDigits(signal.rate) +
                                 " Hz is above the capture's, " + engine::RateText(sampleRate) + " Hz");
        } else {
            CheckDecimation(subject, request->decimation, capture.blockOrder);
            // CheckDecimation has limited the value to a supported power of two, so narrowing it
            // from int64 loses nothing.
            signal.decimation = static_cast<int32_t>(request->decimation);
        }
        // PlannedSignal holds offsets only, so an absolute frequency has the centre taken off:
        // 100500000 Hz with a centre of 100000000 Hz becomes an offset of 500000 Hz.
        if (request->absolute) {
            if (!centre)
                throw InputError(subject + ": an absolute frequency needs the capture's centre (--center HZ)");
            // The centre as the shortest decimal of its double, which is
            // the decimal that SigMF or -c gave.
            engine::Hertz centreHertz;
            std::string why;
            // Both steps can fail, the conversion of the centre and the subtraction, and either
            // ends in the same message.
            if (!engine::HertzFromDouble(*centre, centreHertz, why) ||
                !engine::SubtractHertz(request->frequency, centreHertz, signal.frequency))
                throw InputError(subject + ": too far from the centre");
        } else {
            signal.frequency = request->frequency;
        }
        // Has to follow the subtraction, because the limit applies to the offset. For a signal
        // with a rate, the band tested is that of the feeding channel.
        CheckSignalFits(subject, sampleRate, signal.frequency, signal.decimation);
        // Comes last, since the template can draw on the frequency, decimation, name and rate set
        // above.
        signal.fileName = SignalFileName(capture, sampleRate, signal);
        signals.push_back(signal);
    }
    return signals;
}

// Throws at the first problem, so a returned plan has passed the checks below. Only the sample
// count of a stream is still open, at -1.
CapturePlan PlanCapture(const CaptureRequest& request) {
    CapturePlan plan;
    plan.blockOrder = request.blockOrder;
    const CaptureFiles files = LocateCapture(request.capture);
    if (!files.error.empty()) throw FileError(files.metadata,
                                              "capture metadata " + files.metadata + ": " + files.error);
    plan.capture = files.data;
    plan.source.path = files.data;
    plan.captureMetadata = files.metadata;
    // Named as a recording but without its metadata, it is not what its name
    // says: read as raw only when told how.
    const bool loneRecording = files.metadata.empty() && files.data.ends_with(".sigmf-data");
    // Both values are required, because without the metadata neither the default type nor a
    // missing rate can be told from a mistake.
    if (loneRecording && (!request.type || !request.sampleRate))
        throw FileError(files.data, "capture " + files.data + ": its SigMF metadata " + OutputMetadataPath(files.data) +
                                        " is missing; to read it as raw samples, give --rate HZ and --type TYPE");
    CaptureFormat format = ReadCaptureFormat(files, request.type);
    // The container is tested because ReadCaptureFormat goes by content: a lone .sigmf-data file
    // that starts as a WAV file is read as one, and this warning would be untrue.
    if (loneRecording && format.container == "raw")
        format.warnings.push_back("warning: capture " + files.data +
                                  ": no SigMF metadata beside it; read as raw samples of --type and --rate");
    plan.container = format.container;
    plan.typeOrigin = format.typeOrigin;
    // The source must be complete before CheckCapture, which counts samples from its type, offset
    // and length.
    plan.source.type = format.type;
    plan.source.dataOffset = format.dataOffset;
    plan.source.dataBytes = format.dataBytes;
    // Assigned, not appended, so it has to come before the steps below that add warnings of their
    // own.
    plan.warnings = format.warnings;
    plan.carried = format.carried;
    LoadMetadata(files, format, request, plan);
    CheckCapture(plan);
    plan.signals = ResolveSignals(request, plan.sampleRate, plan.centre, &plan.warnings);
    // Keyed by the resolved numbers and not the typed text, so an absolute frequency and an offset
    // that come to the same values count as one. The rate is part of the key: one frequency may be
    // asked for both at decimation 64 and at a rate fed by decimation 64.
    std::set<std::tuple<int64_t, int64_t, int32_t, int64_t, int64_t>> seen;
    for (const PlannedSignal& signal : plan.signals) {
        if (!seen.insert({signal.frequency.numerator, signal.frequency.denominator, signal.decimation,
                          signal.rate.numerator, signal.rate.denominator}).second)
            throw InputError("signal '" + signal.text + "': the same frequency and decimation are asked for twice");
    }
    // Two signals whose names the template makes one are refused before anything is written.
    std::map<std::string, std::string> taken;
    for (const PlannedSignal& signal : plan.signals) {
        // emplace leaves an existing entry alone, so on a clash `earlier` still holds the text of
        // the first signal with this name, and the message can quote both.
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
    // Compares with the exact wording that ReadCaptureFormat stores in typeOrigin; a change there
    // must be made here too, or the hint about --type is lost.
    if (plan.typeOrigin == "the default") return described + ": the default; give --type)";
    return described + " from " + plan.typeOrigin + ")";
}

std::vector<InputFile> InputFilesOf(const CapturePlan& plan) {
    std::vector<InputFile> inputs;
    for (const std::string& path : {plan.capture, plan.captureMetadata}) {
        InputFile input{path, {}};
        // The metadata path is empty when there is none and is skipped. A path that IdentifyFile
        // cannot identify is left out without an error, so the list may be empty.
        if (!path.empty() && IdentifyFile(path, input.identity)) inputs.push_back(input);
    }
    return inputs;
}

// Meant for samples below expected, as the difference is printed as it is: 990 held of 1000 reads
// "short by 10".
std::string ShortOutputMessage(const std::string& path, int64_t samples, int64_t expected) {
    return "output file " + path + ": holds " + std::to_string(samples) + " samples, expected " +
           std::to_string(expected) + " (short by " + std::to_string(expected - samples) + ")";
}

}  // namespace tessaleon::files
