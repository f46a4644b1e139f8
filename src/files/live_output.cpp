/*
 * Opens an output once by its kind (standard output, FIFO or plain file) and then appends to that
 * descriptor until the object goes, closing it only if it was opened here.
 */
#include "live_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool_error.h"

namespace tessaleon::files {

bool PathIsFifo(const std::string& path) {
    struct stat info {};
    return path != "-" && ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

LiveOutput::LiveOutput(const std::string& path) : path_(path) {
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        own_ = false;
        return;
    }
    const int flags = PathIsFifo(path) ? O_WRONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    // Opening a FIFO can wait long for a reader, and a signal may interrupt that wait, so EINTR
    // tries again.
    do {
        fd_ = ::open(path.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw RunError("output file " + path + ": cannot be opened (" + std::strerror(errno) + ")");
}

LiveOutput::~LiveOutput() {
    if (own_ && fd_ >= 0) ::close(fd_);
}

bool LiveOutput::Append(const void* data, int64_t bytes, std::string& error) {
    const auto* at = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t wrote = ::write(fd_, at, static_cast<size_t>(bytes));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            error = wrote < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        // A write may take only part, say 4096 of 8192 bytes; the loop goes on from there.
        at += wrote;
        bytes -= wrote;
    }
    return true;
}

}  // namespace tessaleon::files
