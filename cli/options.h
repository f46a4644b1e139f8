// The command line: which command, and its options.
#pragma once

#include <string>

#include "extract.h"
#include "survey.h"

namespace tessaleon::cli {

// The library's file layer, which the command line stands on.
using namespace tessaleon::files;

struct CommandLine {
    enum class Command { Extract, Survey, Join, Recover, MakeWisdom, Help, Version } command = Command::Extract;
    ExtractOptions extract;
    SurveyOptions survey;
    std::string joinDir;
    std::string recoverDir;
    std::string summaryJson;  // --summary-json: a file, "-" or none
};

// Parses argv; throws UsageError for what it cannot take.
CommandLine ParseCommandLine(int argc, char** argv);

extern const std::string kUsage;

}  // namespace tessaleon::cli
