// tessaleon: extract narrowband channels from a wideband I/Q capture.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "extract.h"
#include "frequency.h"
#include "spectrum.h"
#include "version.h"
#include "wisdom.h"

namespace {

using tessaleon::cli::ExtractOptions;

constexpr const char* kUsage =
    "Usage: tessaleon [options] CAPTURE FREQ:DECIM [FREQ:DECIM ...]\n"
    "       tessaleon survey [-r HZ] [-c HZ] [-o FILE.svg] CAPTURE [FREQ:DECIM ...]\n"
    "Extracts channels of a 16-bit I/Q capture. FREQ: offset in Hz from the centre\n"
    "(k, M, G suffixes; @FREQ absolute); DECIM: a power of two from 1 to 131072.\n"
    "Each channel goes to OUTPUT/<offset>_<decim>.dat at the rate divided by DECIM.\n"
    "\n"
    "  -r, --rate HZ        capture sample rate (from SigMF metadata if present)\n"
    "  -c, --center HZ      capture centre frequency (from SigMF metadata too)\n"
    "  -o, --output DIR     folder for the outputs (default: .), created if missing\n"
    "  -q, --quiet          no progress display\n"
    "  -j, --jobs N         threads (default: the cores memory allows); same bytes\n"
    "      --part I/N       compute part I of N into part files (several machines)\n"
    "      --join DIR       put the parts in DIR together into the usual files\n"
    "      --no-metadata    no SigMF metadata beside the outputs\n"
    "      --spectrum FILE  also draw the spectrum with the channels as SVG\n"
    "      --make-wisdom    measure the fastest FFT plans once, kept in ~/.cache\n"
    "  -h, --help, --version\n"
    "\n"
    "Example: tessaleon -r 10M -o out capture.iq 1M:64 -2.5M:64 @434.05M:8 -c 433M\n"
    "Exit status: 0 done, 1 an output is incomplete, 2 bad input (nothing touched).\n";

int UsageError(const std::string& message) {
    std::fprintf(stderr, "tessaleon: %s\nTry 'tessaleon --help'.\n", message.c_str());
    return 2;
}

// A negative frequency such as -2.5M:64 is an operand, not an option.
bool IsOperand(std::string_view arg) {
    return arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.';
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit must show as a short write that we report, not kill us.
    std::signal(SIGXFSZ, SIG_IGN);

    const bool survey = argc > 1 && std::string_view(argv[1]) == "survey";
    ExtractOptions options;
    if (survey) options.outputDir = "spectrum.svg";
    std::optional<std::string> joinDir;
    std::vector<std::string> operands;
    bool onlyOperands = false;
    for (int i = survey ? 2 : 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (onlyOperands || IsOperand(arg)) {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyOperands = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0) {
            const auto equals = arg.find('=');
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
                hasValue = true;
            }
        } else if (arg.size() > 2) {  // -r10M
            value = arg.substr(2);
            arg = arg.substr(0, 2);
            hasValue = true;
        }
        const auto takeValue = [&](const char* name) -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            (void)name;
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("tessaleon %s\n", tessaleon::cli::kVersion);
            return 0;
        } else if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "-j" || arg == "--jobs") {
            if (!takeValue("--jobs")) return UsageError("--jobs needs a number");
            char* end = nullptr;
            const long jobs = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || jobs < 1 || jobs > 4096)
                return UsageError("--jobs '" + value + "': expected a number of threads from 1 to 4096");
            options.jobs = static_cast<int>(jobs);
        } else if (arg == "--part") {
            if (!takeValue("--part")) return UsageError("--part needs I/N");
            std::string why;
            options.part = tessaleon::cli::ParsePart(value, why);
            if (!options.part) return UsageError(why);
        } else if (arg == "--join") {
            if (!takeValue("--join")) return UsageError("--join needs a folder");
            joinDir = value;
        } else if (arg == "--spectrum") {
            if (!takeValue("--spectrum") || value.empty()) return UsageError("--spectrum needs a file name");
            options.spectrumPicture = value;
        } else if (arg == "--make-wisdom") {
            return tessaleon::cli::MakeWisdom();
        } else if (arg == "--no-metadata") {
            options.writeMetadata = false;
        } else if (arg == "-o" || arg == "--output") {
            if (!takeValue("--output")) return UsageError("--output needs a folder");
            if (value.empty()) return UsageError("--output needs a folder");
            options.outputDir = value;
        } else if (arg == "-r" || arg == "--rate" || arg == "-c" || arg == "--center") {
            const bool rate = arg == "-r" || arg == "--rate";
            if (!takeValue(arg.c_str())) return UsageError(arg + " needs a value in Hz");
            std::string why;
            const auto hertz = tessaleon::cli::ParseHertz(value, why);
            if (!hertz) return UsageError((rate ? "sample rate '" : "centre frequency '") + value + "': " + why);
            if (rate) {
                if (*hertz <= 0) return UsageError("sample rate '" + value + "': not a positive number of hertz");
                options.sampleRate = *hertz;
            } else {
                options.centreFrequency = static_cast<double>(*hertz);
            }
        } else {
            return UsageError("unknown option '" + arg + "'");
        }
    }
    if (joinDir) {
        if (!operands.empty()) return UsageError("--join takes only the folder of the parts");
        return tessaleon::cli::JoinParts(*joinDir, options.writeMetadata);
    }
    if (operands.empty()) return UsageError("no capture given");
    if (survey) {
        tessaleon::cli::SurveyOptions surveyOptions;
        surveyOptions.capture = operands.front();
        surveyOptions.sampleRate = options.sampleRate;
        surveyOptions.centreFrequency = options.centreFrequency;
        surveyOptions.output = options.outputDir;  // -o names the picture here
        surveyOptions.signals.assign(operands.begin() + 1, operands.end());
        tessaleon::cli::LoadCachedWisdom();
        return tessaleon::cli::RunSurvey(surveyOptions);
    }
    options.capture = operands.front();
    options.signals.assign(operands.begin() + 1, operands.end());
    tessaleon::cli::LoadCachedWisdom();
    return tessaleon::cli::RunExtraction(options);
}
