#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "capture_format.h"
#include "channel_list.h"
#include "frequency.h"
#include "spectrum_accumulator.h"
#include "run_summary.h"
#include "sigmf.h"
#include "tool_error.h"

namespace tessaleon::cli {

namespace {

struct ParseState {
    CommandLine line;
    std::optional<std::string> joinDir;
    std::optional<std::string> recoverDir;
    std::optional<std::string> output;
    bool done = false;  // a command that takes no more arguments (--help, --version, --make-wisdom)
    std::string surveyOnly;  // an option given that only a survey takes
    std::string extractOnly;  // one that only an extraction takes, which a survey would ignore
    std::vector<std::string> typeOptions;  // --type and --output-type, as given
    // Given options of an extraction's outputs, which a join or a recovery
    // would pass over: --check among them, whose "write nothing" they are not.
    std::vector<std::string> outputOptions;
    std::vector<std::string> channelLists;  // --channels, in order
};

struct OptionSpec {
    const char* shortName;  // "-r", or null
    const char* longName;   // "--rate"
    const char* needs;      // what the value is, for the message; null: the option takes none
    const char* shown;      // the value in the usage text ("HZ"), or null
    // The usage text's description, a line for each '\n'; null: the option is
    // named on the line of the one before it.
    const char* help;
    std::function<void(ParseState&, const std::string& value)> apply;
};

engine::Hertz HertzValue(const std::string& value, const char* what) {
    std::string why;
    const auto hertz = ParseHertz(value, why);
    if (!hertz) throw UsageError(std::string(what) + " '" + value + "': " + why);
    return *hertz;
}

// "A:B" by `part` for each side, A below B; throws UsageError naming the option.
std::pair<double, double> RangeValue(const std::string& option, const std::string& value, const char* expected,
                                     const std::function<std::optional<double>(const std::string&)>& part) {
    const auto colon = value.find(':', 1);
    const auto low = colon == std::string::npos ? std::nullopt : part(value.substr(0, colon));
    const auto high = colon == std::string::npos ? std::nullopt : part(value.substr(colon + 1));
    if (!low || !high || !(*low < *high))
        throw UsageError(option + " '" + value + "': expected " + expected + ", the first below the second");
    return {*low, *high};
}

std::optional<double> DecimalValue(const std::string& text) {
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(number)) return std::nullopt;
    return number;
}

// Seconds, as 1.5, 1.5s, 20ms or 300us; nothing for anything else.
std::optional<double> SecondsValue(const std::string& text) {
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    const std::string unit = end != nullptr ? end : "";
    const double scale = unit.empty() || unit == "s" ? 1 : unit == "ms" ? 1e-3 : unit == "us" ? 1e-6 : 0;
    if (text.empty() || end == text.c_str() || scale == 0 || !std::isfinite(number) || number < 0) return std::nullopt;
    return number * scale;
}

// In the order of the usage text.
const std::vector<OptionSpec>& Options() {
    using Command = CommandLine::Command;
    static const std::vector<OptionSpec> options = {
        {"-r", "--rate", "a value in Hz", "HZ", "capture sample rate (from a SigMF or WAV header)",
         [](ParseState& s, const std::string& value) {
             engine::SampleRate rate;
             std::string why;
             if (!engine::SampleRateFromDecimal(value, rate, why))
                 throw UsageError("sample rate '" + value + "': " + why);
             s.line.extract.sampleRate = rate;
         }},
        {"-c", "--center", "a value in Hz", "HZ", "capture centre frequency (from the header too)",
         [](ParseState& s, const std::string& value) {
             s.line.extract.centreFrequency = engine::HertzValue(HertzValue(value, "centre frequency"));
         }},
        {nullptr, "--type", "a sample type", "TYPE",
         "samples of a raw capture: ci16_le, ci16_be, ci8, cu8,\n"
         "cu16_le, ci32_le, cf32_le, cf32_be, cf64_le or a short\n"
         "name (cs16, cf32, cfile, ...); default: from the name\n"
         "(x.cu8, x.cf32, ...), else ci16_le",
         [](ParseState& s, const std::string& value) {
             SampleType type = SampleType::Ci16Le;
             std::string why;
             if (!ParseCaptureTypeName(value, type, why)) throw UsageError("--type " + why);
             s.line.extract.type = type;
             s.typeOptions.push_back("--type");
         }},
        {"-o", "--output", "a folder", "DIR", "folder for the outputs (default: .), created if missing;\n"
         "- writes the one channel to standard output as it comes",
         [](ParseState& s, const std::string& value) {
             if (value.empty()) throw UsageError("--output needs a folder");
             s.output = value;
             s.outputOptions.push_back("-o");
         }},
        {nullptr, "--live", nullptr, nullptr,
         "write the outputs under their names as blocks complete\n"
         "(a stream's; -o - for one channel on standard output)",
         [](ParseState& s, const std::string&) { s.line.extract.live = true; }},
        {nullptr, "--sigmf-meta", "a file name", "FILE", "with -o -: the channel's SigMF metadata to FILE",
         [](ParseState& s, const std::string& value) {
             if (value.empty()) throw UsageError("--sigmf-meta needs a file name");
             s.line.extract.sigmfMeta = value;
         }},
        {"-q", "--quiet", nullptr, nullptr, "no progress display",
         [](ParseState& s, const std::string&) { s.line.extract.quiet = true; }},
        {"-j", "--jobs", "a number", "N", "threads (default: the cores memory allows); same bytes",
         [](ParseState& s, const std::string& value) {
             char* end = nullptr;
             const long jobs = std::strtol(value.c_str(), &end, 10);
             if (value.empty() || *end != '\0' || jobs < 1 || jobs > 4096)
                 throw UsageError("--jobs '" + value + "': expected a number of threads from 1 to 4096");
             s.line.extract.jobs = static_cast<int>(jobs);
         }},
        {nullptr, "--block-order", "a number", "N",
         "blocks of 2^N-point transforms, 16 to 23 (default 23):\n"
         "shorter ones give output sooner, up to factor 2^(N-6)",
         [](ParseState& s, const std::string& value) {
             char* end = nullptr;
             const long order = std::strtol(value.c_str(), &end, 10);
             if (value.empty() || *end != '\0' || !engine::IsSupportedBlockOrder(order))
                 throw UsageError("--block-order '" + value + "': expected a number from " +
                                  std::to_string(engine::kMinBlockOrder) + " to " +
                                  std::to_string(engine::kMaxBlockOrder));
             s.line.extract.blockOrder = static_cast<int32_t>(order);
         }},
        {nullptr, "--output-type", "a type", "T",
         "ci16_le (16-bit, truncated) or cf32_le (float, full\n"
         "scale 1.0, nothing truncated); default: cf32_le for a\n"
         "capture of floats, else ci16_le",
         [](ParseState& s, const std::string& value) {
             const auto type = OutputTypeNamed(value);
             if (!type) throw UsageError("--output-type '" + value + "': expected ci16_le or cf32_le");
             s.line.extract.outputType = *type;
             s.typeOptions.push_back("--output-type");
         }},
        {nullptr, "--part", "I/N", "I/N", "compute part I of N into part files (several machines)",
         [](ParseState& s, const std::string& value) {
             std::string why;
             s.line.extract.part = ParsePart(value, why);
             if (!s.line.extract.part) throw UsageError(why);
             s.extractOnly = "--part";
             s.outputOptions.push_back("--part");
         }},
        {nullptr, "--join", "a folder", "DIR", "put the parts in DIR together into the usual files",
         [](ParseState& s, const std::string& value) { s.joinDir = value; }},
        {nullptr, "--recover", "a folder", "DIR",
         "complete (or undo) a publish in DIR that a killed run left\nhalf done; every run in DIR does that first too",
         [](ParseState& s, const std::string& value) { s.recoverDir = value; }},
        {nullptr, "--check", nullptr, nullptr, "check the capture, channels and output folder, write\n"
         "nothing, exit 0 (or 2 with the reason)",
         [](ParseState& s, const std::string&) {
             s.line.extract.checkOnly = true;
             s.extractOnly = "--check";
             s.outputOptions.push_back("--check");
         }},
        {nullptr, "--no-metadata", nullptr, nullptr, "no SigMF metadata beside the outputs",
         [](ParseState& s, const std::string&) {
             s.line.extract.writeMetadata = false;
             s.extractOnly = "--no-metadata";
         }},
        {nullptr, "--spectrum", "a file name", "FILE", "also draw the spectrum with the channels as SVG",
         [](ParseState& s, const std::string& value) {
             if (value.empty()) throw UsageError("--spectrum needs a file name");
             s.line.extract.spectrumPicture = value;
             s.extractOnly = "--spectrum";
             s.outputOptions.push_back("--spectrum");
         }},
        {nullptr, "--spectrum-csv", "a file name", "FILE", "and write its numbers (frequency_hz,mean_dbfs,max_dbfs)",
         [](ParseState& s, const std::string& value) {
             if (value.empty()) throw UsageError("--spectrum-csv needs a file name");
             s.line.extract.spectrumCsv = value;
             s.extractOnly = "--spectrum-csv";
             s.outputOptions.push_back("--spectrum-csv");
         }},
        {nullptr, "--channels", "a file name", "FILE",
         "the channels listed in FILE (- standard input) too: one a\n"
         "line, FREQ:DECIM and an optional name; # comments; or the\n"
         "CSV of survey --detect, the decimation chosen for each band",
         [](ParseState& s, const std::string& value) {
             if (value.empty()) throw UsageError("--channels needs a file name (- for standard input)");
             s.channelLists.push_back(value);
         }},
        {nullptr, "--name", "a template", "TEMPLATE",
         "output names from {stem} {freq} {decim} {rate} {name}\n"
         "(default {freq}_{decim})",
         [](ParseState& s, const std::string& value) {
             const std::string problem = NameTemplateProblem(value);
             if (!problem.empty()) throw UsageError("--name '" + value + "' " + problem);
             s.line.extract.nameTemplate = value;
             s.extractOnly = "--name";
             s.outputOptions.push_back("--name");
         }},
        {nullptr, "--sigmf", nullptr, nullptr, "outputs as SigMF recordings: NAME.sigmf-data and -meta",
         [](ParseState& s, const std::string&) {
             s.line.extract.sigmfRecordings = true;
             s.extractOnly = "--sigmf";
             s.outputOptions.push_back("--sigmf");
         }},
        {nullptr, "--summary-json", "a file name", "FILE",
         "the run as JSON for scripts (- standard output alone)",
         [](ParseState& s, const std::string& value) {
             if (value.empty()) throw UsageError("--summary-json needs a file name (- for standard output)");
             s.line.summaryJson = value;
         }},
        {nullptr, "--csv", "a file name", "FILE", "(survey) the numbers behind the picture, as CSV (-\n"
         "standard output; survey -o - writes the picture there)",
         [](ParseState& s, const std::string& value) {
             if (value.empty()) throw UsageError("--csv needs a file name");
             s.line.survey.csv = value;
             s.surveyOnly = "--csv";
         }},
        {nullptr, "--rows", "a number or a time", "N|TIME", "(survey) waterfall rows, or the time one covers (20ms)",
         [](ParseState& s, const std::string& value) {
             s.surveyOnly = "--rows";
             char* end = nullptr;
             const double number = std::strtod(value.c_str(), &end);
             const std::string unit = end != nullptr ? end : "";
             const double scale = unit == "s" ? 1 : unit == "ms" ? 1e-3 : unit == "us" ? 1e-6 : 0;
             // More rows than the picture keeps would be merged again unevenly.
             constexpr auto kMost = static_cast<double>(SpectrumAccumulator::kMaxRows);
             if (!value.empty() && unit.empty() && number >= 1 && number <= kMost && number == std::floor(number)) {
                 s.line.survey.rows = static_cast<int>(number);
             } else if (!value.empty() && scale > 0 && number > 0 && std::isfinite(number)) {
                 s.line.survey.rowSeconds = number * scale;
             } else {
                 throw UsageError("--rows '" + value + "': expected a number of rows from 1 to " +
                                  std::to_string(SpectrumAccumulator::kMaxRows) + " or a time such as 20ms");
             }
         }},
        {nullptr, "--db-range", "MIN:MAX", "MIN:MAX", "waterfall colours in dBFS (default: percentiles)",
         [](ParseState& s, const std::string& value) {
             s.line.extract.picture.dbRange = RangeValue("--db-range", value, "MIN:MAX in dBFS", DecimalValue);
         }},
        {nullptr, "--span", "FROM:TO", "FROM:TO", "the picture's frequencies (absolute with a centre), finer",
         [](ParseState& s, const std::string& value) {
             s.line.extract.picture.span = RangeValue("--span", value, "FROM:TO in Hz", [](const std::string& text) {
                 std::string why;
                 const auto hertz = ParseHertz(text, why);
                 return hertz ? std::optional<double>(engine::HertzValue(*hertz)) : std::nullopt;
             });
         }},
        {nullptr, "--points", "a number", "N", "the picture's points across its span (default 2048)",
         [](ParseState& s, const std::string& value) {
             const auto points = DecimalValue(value);
             if (!points || *points < 16 || *points > 16384 || *points != std::floor(*points))
                 throw UsageError("--points '" + value + "': expected a number of points from 16 to 16384");
             s.line.extract.picture.points = static_cast<int>(*points);
         }},
        {nullptr, "--time", "FROM:TO", "FROM:TO", "the picture's time, seconds from the capture's start",
         [](ParseState& s, const std::string& value) {
             s.line.extract.picture.time = RangeValue("--time", value, "FROM:TO in seconds (or 20ms)", SecondsValue);
         }},
        {nullptr, "--detect", "a file name or -", "FILE",
         "(survey) find the occupied bands, one CSV row each (-\n"
         "standard output): center_hz, absolute_hz, bandwidth_hz,\n"
         "peak_dbfs, mean_dbfs, snr_db, start_s, end_s, duty",
         [](ParseState& s, const std::string& value) {
             if (value.empty()) throw UsageError("--detect needs a file name, or - for standard output");
             s.line.survey.detect = value;
             s.surveyOnly = "--detect";
         }},
        {nullptr, "--detect-annotate", nullptr, nullptr,
         "(survey) add the bands found to a SigMF capture's\n"
         "annotations, in a new X.detected.sigmf-meta beside its own",
         [](ParseState& s, const std::string&) {
             s.line.survey.detectAnnotate = true;
             s.surveyOnly = "--detect-annotate";
         }},
        {nullptr, "--threshold", "a value in dB", "DB", "(survey) how far above the noise floor a band stands (6)",
         [](ParseState& s, const std::string& value) {
             char* end = nullptr;
             const double db = std::strtod(value.c_str(), &end);
             if (value.empty() || *end != '\0' || !(db >= 1.0 && db <= 60.0))
                 throw UsageError("--threshold '" + value + "': expected a level in dB from 1 to 60");
             s.line.survey.detection.thresholdDb = db;
             s.surveyOnly = "--threshold";
         }},
        {nullptr, "--make-wisdom", nullptr, nullptr, "measure the fastest FFT plans once, kept in ~/.cache",
         [](ParseState& s, const std::string&) { s.line.command = Command::MakeWisdom; s.done = true; }},
        {"-h", "--help", nullptr, nullptr, "",
         [](ParseState& s, const std::string&) { s.line.command = Command::Help; s.done = true; }},
        {nullptr, "--version", nullptr, nullptr, nullptr,
         [](ParseState& s, const std::string&) { s.line.command = Command::Version; s.done = true; }},
    };
    return options;
}

// The options' lines of the usage text: the name and value, then the
// description from the column where the longest names end.
std::string OptionLines() {
    constexpr size_t kColumn = 23;
    std::string text;
    std::string label;
    std::string help;
    const auto flush = [&] {
        if (label.empty()) return;
        std::string line = label;
        for (size_t from = 0;;) {
            const size_t to = std::min(help.find('\n', from), help.size());
            if (to > from) line.append(line.size() + 2 <= kColumn ? kColumn - line.size() : 2, ' ').append(help, from, to - from);
            text += line + "\n";
            if (to == help.size()) break;
            line.clear();
            from = to + 1;
        }
    };
    for (const OptionSpec& option : Options()) {
        std::string name = option.longName;
        if (option.shown != nullptr) name += std::string(" ") + option.shown;
        if (option.help == nullptr) {
            label += ", " + name;
            continue;
        }
        flush();
        label = std::string("  ") + (option.shortName != nullptr ? std::string(option.shortName) + ", " : "    ") + name;
        help = option.help;
    }
    flush();
    return text;
}

// A negative frequency such as -2.5M:64 is an operand, not an option.
bool IsOperand(std::string_view arg) {
    return arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.';
}

const OptionSpec* Find(const std::string& name) {
    for (const OptionSpec& option : Options()) {
        if ((option.shortName != nullptr && name == option.shortName) || name == option.longName) return &option;
    }
    return nullptr;
}

// The channels of each list after those of the command line, each with its name.
void ReadChannelLists(const std::vector<std::string>& lists, const std::string& capture,
                      std::vector<std::string>& signals, std::vector<std::string>& names,
                      std::vector<double>& bandwidths, std::vector<std::string>& origins) {
    int fromInput = 0;
    for (const std::string& list : lists) fromInput += list == "-";
    if (fromInput > 1) throw UsageError("--channels -: standard input can hold only one channel list");
    if (fromInput > 0 && capture == "-") throw UsageError("--channels -: standard input is the capture");
    for (const std::string& list : lists) {
        for (const ChannelEntry& entry : ReadChannelList(list)) {
            signals.push_back(entry.signal);
            names.push_back(entry.name);
            bandwidths.push_back(entry.bandwidth);
            origins.push_back(entry.origin);
        }
    }
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    ParseState state;
    const bool survey = argc > 1 && std::string_view(argv[1]) == "survey";
    std::vector<std::string> operands;
    bool onlyOperands = false;
    for (int i = survey ? 2 : 1; i < argc && !state.done; ++i) {
        std::string arg = argv[i];
        if (onlyOperands || IsOperand(arg)) {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyOperands = true;
            continue;
        }
        std::optional<std::string> value;
        if (arg.rfind("--", 0) == 0) {  // --rate=10M
            const auto equals = arg.find('=');
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
            }
        } else if (arg.size() > 2) {  // -r10M
            value = arg.substr(2);
            arg = arg.substr(0, 2);
        }
        const OptionSpec* option = Find(arg);
        if (option == nullptr)
            throw UsageError("unknown option '" + std::string(argv[i]) +
                             "' (use -- before names that start with -: tessaleon [options] -- CAPTURE ...)");
        if (option->needs != nullptr && !value) {
            if (i + 1 >= argc) throw UsageError(arg + " needs " + option->needs);
            value = argv[++i];
        }
        option->apply(state, value.value_or(""));
    }
    CommandLine line = std::move(state.line);
    line.extract.summaryJson = line.summaryJson;
    line.survey.summaryJson = line.summaryJson;
    line.survey.picture = line.extract.picture;
    if (state.done) return line;
    if (state.recoverDir) {
        if (state.joinDir || !operands.empty() || !state.channelLists.empty())
            throw UsageError("--recover takes only the folder to recover");
        if (!state.outputOptions.empty())
            throw UsageError(state.outputOptions.front() + " is for an extraction: --recover settles the files in its folder");
        line.command = CommandLine::Command::Recover;
        line.recoverDir = *state.recoverDir;
        return line;
    }
    if (state.joinDir) {
        if (!operands.empty() || !state.channelLists.empty())
            throw UsageError("--join takes only the folder of the parts");
        if (!state.typeOptions.empty())
            throw UsageError(state.typeOptions.front() + " is for an extraction: a join keeps the parts' type");
        if (!state.outputOptions.empty())
            throw UsageError(state.outputOptions.front() +
                             " is for an extraction: a join writes the files its parts name, in their folder");
        line.command = CommandLine::Command::Join;
        line.joinDir = *state.joinDir;
        return line;
    }
    if (operands.empty()) throw UsageError("no capture given");
    std::vector<std::string> signals(operands.begin() + 1, operands.end());
    std::vector<std::string> names(signals.size());
    std::vector<double> bandwidths(signals.size(), 0.0);
    std::vector<std::string> origins(signals.size());
    ReadChannelLists(state.channelLists, operands.front(), signals, names, bandwidths, origins);
    if (survey) {
        for (const std::string& option : state.typeOptions) {
            if (option == "--output-type")
                throw UsageError("--output-type is for an extraction: a survey writes no samples");
        }
        // Ignored, it would leave the user believing that nothing was written
        // (--check) or that the survey wrote what it does not.
        if (!state.extractOnly.empty())
            throw UsageError(state.extractOnly + " is for an extraction, not a survey (its picture: -o FILE.svg)");
        // "-" is standard output, which only one of them can have.
        std::vector<std::string> toOutput;
        if (state.output == "-") toOutput.push_back("-o -");
        if (line.survey.csv == "-") toOutput.push_back("--csv -");
        if (line.survey.detect == "-") toOutput.push_back("--detect -");
        if (SummaryToStandardOutput(line.summaryJson)) toOutput.push_back("--summary-json -");
        if (toOutput.size() > 1)
            throw UsageError(toOutput[0] + " and " + toOutput[1] +
                             " would both write to standard output: name a file for one");
        line.command = CommandLine::Command::Survey;
        // The capture's options are taken as for an extraction; -o names the picture here.
        static_cast<CaptureRequest&>(line.survey) = line.extract;
        line.survey.capture = operands.front();
        line.survey.signals = signals;
        line.survey.signalBandwidths = bandwidths;
        line.survey.signalOrigins = origins;
        if (state.output) line.survey.output = *state.output;
        return line;
    }
    if (!state.surveyOnly.empty())
        throw UsageError(state.surveyOnly + " is for a survey (during an extraction: --spectrum, --spectrum-csv)");
    // Files published with the outputs, not streams: "-" would be a file of that name.
    for (const auto& [option, value] : {std::pair{"--spectrum", line.extract.spectrumPicture},
                                        std::pair{"--spectrum-csv", line.extract.spectrumCsv},
                                        std::pair{"--sigmf-meta", line.extract.sigmfMeta}}) {
        if (value == "-")
            throw UsageError(std::string(option) +
                             " -: an extraction writes it to a file, named here (survey -o - and --csv - write a "
                             "picture and its numbers to standard output)");
    }
    if (state.output && *state.output == "-") {
        line.extract.toStandardOutput = true;
    } else if (state.output) {
        line.extract.outputDir = *state.output;
    }
    if (line.extract.sigmfRecordings && !line.extract.writeMetadata)
        throw UsageError("--sigmf and --no-metadata contradict each other: a SigMF recording is its .sigmf-data with "
                         "its .sigmf-meta (without metadata, leave out --sigmf for .dat files)");
    if (!line.extract.sigmfMeta.empty() && !line.extract.toStandardOutput)
        throw UsageError("--sigmf-meta is for -o - (the metadata of files goes beside them)");
    line.extract.capture = operands.front();
    line.extract.signals = signals;
    line.extract.signalNames = names;
    line.extract.signalBandwidths = bandwidths;
    line.extract.signalOrigins = origins;
    return line;
}

const std::string kUsage =
    "Usage: tessaleon [options] CAPTURE FREQ:DECIM|FREQ:RATE [...]\n"
    "       tessaleon survey [-r HZ] [-c HZ] [--type TYPE] [-o FILE.svg|-]\n"
    "                        [--csv FILE|-] [--rows N|TIME] [--detect FILE.csv|-]\n"
    "                        [--detect-annotate] [--threshold DB] CAPTURE\n"
    "                        [FREQ:DECIM ...]\n"
    "Extracts channels of an I/Q capture: raw, SigMF or WAV (RIFF, RF64; rate and\n"
    "centre from their headers). FREQ: offset in Hz from the centre\n"
    "(1.5M, 433.92e6, 1000000.5; @FREQ absolute); DECIM: a power of two from 1\n"
    "to 131072.\n"
    "Each channel goes to OUTPUT/<offset>_<decim>.dat at the rate divided by DECIM,\n"
    "or, given FREQ:RATE with a unit (48k, 25kHz, 44100Hz), to <offset>_<rate>Hz.dat\n"
    "at that rate, kept flat to 0.4 RATE either side.\n"
    "CAPTURE - (standard input) or a FIFO is read as it comes, to its end or Ctrl-C.\n"
    "\n" +
    OptionLines() +
    "\n"
    "Example: tessaleon -r 10M -o out capture.iq 1M:64 -2.5M:64 @434.05M:8 -c 433M\n"
    "Exit status: 0 done, 1 an output is incomplete, 2 bad input (nothing touched).\n";

}  // namespace tessaleon::cli
