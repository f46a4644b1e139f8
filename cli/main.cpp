// tessaleon: extract narrowband channels from a wideband I/Q capture.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "options.h"
#include "parallel_run.h"
#include "progress.h"
#include "publish_transaction.h"
#include "run_summary.h"
#include "parts.h"
#include "staged_file.h"
#include "tool_error.h"
#include "version.h"
#include "wisdom.h"

namespace {

using tessaleon::cli::CommandLine;

// The extraction with its progress line on a terminal, unless quiet.
int RunExtractionShowingProgress(const tessaleon::files::ExtractOptions& given) {
    tessaleon::files::ExtractOptions options = given;
    std::optional<tessaleon::cli::ProgressDisplay> display;
    const bool shown = !options.quiet && ::isatty(STDERR_FILENO);
    options.progressBegin = [&](int64_t total, double rate) { display.emplace(total, rate, shown); };
    options.progress = [&](int64_t done) {
        if (display) display->Update(done);
    };
    options.progressEnd = [&] {
        if (display) display->Finish();
    };
    return tessaleon::files::RunExtraction(options);
}

// --recover DIR: what a killed publish left there, settled.
int Recover(const std::string& dir) {
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error))
        throw tessaleon::cli::InputError("--recover " + dir + ": not a folder");
    const int publishes = tessaleon::cli::RecoverFolder(dir);
    const int temporaries = tessaleon::cli::RemoveStaleTemporaries(dir, {});
    if (publishes == 0) std::printf("%s: no publish to recover\n", dir.c_str());
    if (temporaries > 0) std::printf("%s: %d temporaries of killed runs removed\n", dir.c_str(), temporaries);
    return 0;
}

int RunCommand(const CommandLine& line) {
    using Command = CommandLine::Command;
    switch (line.command) {
        case Command::Help: std::fputs(tessaleon::cli::kUsage.c_str(), stdout); return 0;
        case Command::Version: std::printf("tessaleon %s\n", tessaleon::cli::kVersion); return 0;
        case Command::MakeWisdom: return tessaleon::cli::MakeWisdom();
        case Command::Join: return tessaleon::cli::JoinParts(line.joinDir, line.extract.writeMetadata, line.summaryJson);
        case Command::Recover: return Recover(line.recoverDir);
        case Command::Survey: tessaleon::cli::LoadCachedWisdom(); return tessaleon::cli::RunSurvey(line.survey);
        case Command::Extract: tessaleon::cli::LoadCachedWisdom(); return RunExtractionShowingProgress(line.extract);
    }
    return 2;
}

const char* CommandName(CommandLine::Command command) {
    using Command = CommandLine::Command;
    switch (command) {
        case Command::Survey: return "survey";
        case Command::Join: return "join";
        default: return "extract";
    }
}

// Opens /dev/null on each standard descriptor that is closed, since the
// first file the run opened would get it: read as the capture from "-", or
// written into by a message. Which were closed: bit fd for descriptor fd.
int FillClosedStandardDescriptors() {
    int closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        closed |= 1 << fd;
        // The lowest free descriptor, which is this one: those below are open.
        ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
    return closed;
}

// The option that sends what the user asked for to standard output, if one does.
std::string StandardOutputOption(const CommandLine& line) {
    using Command = CommandLine::Command;
    if (line.command == Command::Extract && line.extract.toStandardOutput) return "-o -";
    if (line.command == Command::Survey && line.survey.output == "-") return "-o -";
    if (line.command == Command::Survey && line.survey.csv == "-") return "--csv -";
    if (line.command == Command::Survey && line.survey.detect == "-") return "--detect -";
    if (tessaleon::files::SummaryToStandardOutput(line.summaryJson)) return "--summary-json -";
    return "";
}

// Before main only the static tables' set-up runs, and the one way it can
// end in std::terminate is an allocation failing under a tight address-space
// limit (ulimit -v) that leaves no room for the exception either: say so and
// fail as any run does, rather than abort. main puts the usual handler back.
std::terminate_handler usualTerminate = nullptr;

[[noreturn]] void StartUpFailed() {
    static const char message[] = "tessaleon: not enough memory to start\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(1);
}

__attribute__((constructor(101))) void ReportStartUpFailure() { usualTerminate = std::set_terminate(StartUpFailed); }

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(usualTerminate);
    // A file-size limit must show as a short write that we report, not kill us.
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader of the report that goes away (| head) must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    tessaleon::cli::InstallInterruptCleanup();
    // One descriptor per output: take as many as the system lets us.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Under an address-space limit, each thread's own malloc arena would
    // reserve 64 MiB of it that the others' allocations (FFTW's, which abort
    // where they fail) could not have: the threads share the one arena. The
    // run allocates before its blocks, so sharing costs it nothing.
    if (tessaleon::files::AddressSpaceLimit() >= 0) ::mallopt(M_ARENA_MAX, 1);
    const int closed = FillClosedStandardDescriptors();
    // A summary on standard output tells a failure too.
    tessaleon::files::RunSummary failed;
    bool summaryToOutput = false;
    const auto fail = [&](int status, const std::string& message) {
        tessaleon::cli::Warn(message);
        if (summaryToOutput) std::fputs(tessaleon::files::RunSummaryText(failed, status, message).c_str(), stdout);
        return status;
    };
    try {
        const CommandLine line = tessaleon::cli::ParseCommandLine(argc, argv);
        summaryToOutput = tessaleon::files::SummaryToStandardOutput(line.summaryJson);
        failed.command = CommandName(line.command);
        if ((closed & 1) != 0 && line.extract.capture == "-" && line.command == CommandLine::Command::Extract)
            throw tessaleon::cli::FileError("-", "capture -: standard input is closed");
        // Else the samples or the numbers asked for would go to /dev/null, the run ending well.
        if (const std::string option = StandardOutputOption(line); (closed & 2) != 0 && !option.empty())
            throw tessaleon::cli::FileError("-", option + ": standard output is closed");
        return RunCommand(line);
    } catch (const tessaleon::cli::ToolError& error) {
        const int status = fail(error.status, error.what());
        if (error.usageHint) std::fputs("Try 'tessaleon --help'.\n", stderr);
        return status;
    } catch (const std::bad_alloc&) {
        return fail(1, "out of memory");
    } catch (const std::exception& error) {
        return fail(1, error.what());
    }
}
