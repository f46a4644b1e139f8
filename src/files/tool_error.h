// How the tool reports failure: an error that carries its message and the
// exit status, thrown where the failure is found and reported once, by main;
// and the engine's code and subject, by which callers tell errors apart
// without reading the message.
#pragma once

#include <stdexcept>
#include <string>

#include "engine/engine.h"

namespace tessaleon::files {

struct ToolError : std::runtime_error {
    ToolError(int exitStatus, const std::string& message, bool showUsageHint = false,
              engine::ErrorCode errorCode = engine::ErrorCode::InvalidRequest, std::string errorSubject = {})
        : std::runtime_error(message), status(exitStatus), usageHint(showUsageHint), code(errorCode),
          subject(std::move(errorSubject)) {}
    int status;
    bool usageHint;  // followed by "Try 'tessaleon --help'."
    engine::ErrorCode code;
    std::string subject;  // the file, folder, channel or option it concerns, when one
};

// Bad input, found before any output exists: exit status 2.
struct InputError : ToolError {
    explicit InputError(const std::string& message) : ToolError(2, message) {}

protected:
    InputError(engine::ErrorCode code, const std::string& subject, const std::string& message)
        : ToolError(2, message, false, code, subject) {}
};

// Bad input that is a file or folder, `path`: one missing, unreadable, held
// or damaged, or that would be written over.
struct FileError : InputError {
    FileError(const std::string& path, const std::string& message)
        : InputError(engine::ErrorCode::FileUnusable, path, message) {}
};

// A command line the tool cannot take: exit status 2, with the usage hint.
struct UsageError : ToolError {
    explicit UsageError(const std::string& message) : ToolError(2, message, true) {}
};

// A run that could not finish what it had to write: exit status 1.
struct RunError : ToolError {
    explicit RunError(const std::string& message, engine::ErrorCode code = engine::ErrorCode::RunIncomplete,
                      const std::string& subject = {})
        : ToolError(1, message, false, code, subject) {}
};

// A run given up on its caller's request (see ExtractOptions::abandon),
// with nothing replaced: exit status 130, as for Ctrl-C.
struct Abandoned : ToolError {
    Abandoned() : ToolError(130, "interrupted; nothing was replaced") {}
};

// A problem that does not stop the work at once: "tessaleon: MESSAGE" on
// standard error now; the caller fails at the end.
void Warn(const std::string& message);

}  // namespace tessaleon::files
