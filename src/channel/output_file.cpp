#include "channel/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#if defined(_WIN32)
#include <io.h>
#include <share.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tessaleon {

namespace {

#if defined(_WIN32)
int OpenHeld(const std::string& path) {
    int fd = -1;
    if (_sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0)
        return -1;
    if (_chsize_s(fd, 0) != 0) {
        _close(fd);
        return -1;
    }
    return fd;
}

int64_t WriteSome(int fd, const char* data, int64_t bytes) {
    const unsigned request = bytes > (1 << 30) ? (1u << 30) : static_cast<unsigned>(bytes);
    return _write(fd, data, request);
}

void CloseDescriptor(int fd) { _close(fd); }
#else
int OpenHeld(const std::string& path) {
    // Non-blocking so that a FIFO without a reader fails instead of hanging.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        (S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int64_t WriteSome(int fd, const char* data, int64_t bytes) { return ::write(fd, data, static_cast<size_t>(bytes)); }

void CloseDescriptor(int fd) { ::close(fd); }
#endif

}  // namespace

OutputFile* OpenOutputFile(const std::string& path) {
    const int fd = OpenHeld(path);
    if (fd < 0) return nullptr;
    auto* file = new OutputFile;
    file->descriptor = fd;
    return file;
}

bool AppendToOutputFile(OutputFile& file, const void* data, int64_t bytes) {
    const char* next = static_cast<const char*>(data);
    while (bytes > 0) {
        const int64_t written = WriteSome(file.descriptor, next, bytes);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            file.writeFailed = true;
            return false;
        }
        next += written;
        bytes -= written;
        file.bytesWritten += written;
    }
    return true;
}

bool OutputFileIsHeld(const std::string& path) {
#if defined(_WIN32)
    int fd = -1;
    if (_sopen_s(&fd, path.c_str(), _O_WRONLY | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0)
        return errno == EACCES;
    _close(fd);
    return false;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
#endif
}

void CloseOutputFile(OutputFile*& file) {
    if (file == nullptr) return;
    CloseDescriptor(file->descriptor);
    delete file;
    file = nullptr;
}

}  // namespace tessaleon
