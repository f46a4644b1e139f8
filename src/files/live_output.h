// An output written while the capture arrives: to standard output, to a
// FIFO that already stands at the output's name, or (--live) to a file under
// its final name from the start. Each block's samples are appended as the
// block completes, whole samples at a time, so whatever is there after a
// kill is complete samples and nothing of a partial one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessaleon::files {

// True when `path` names a FIFO (following links).
bool PathIsFifo(const std::string& path);

class LiveOutput {
public:
    // "-" is standard output; a FIFO is opened for writing as it is (waiting
    // for its reader), never replaced; any other name is created, or cut to
    // nothing, under that name. Throws RunError naming the output.
    explicit LiveOutput(const std::string& path);
    ~LiveOutput();
    LiveOutput(const LiveOutput&) = delete;
    LiveOutput& operator=(const LiveOutput&) = delete;

    // Appends `bytes` (whole samples); false with the system's reason.
    bool Append(const void* data, int64_t bytes, std::string& error);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool own_ = true;  // standard output is not closed
};

}  // namespace tessaleon::files
