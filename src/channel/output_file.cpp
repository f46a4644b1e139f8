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

int64_t WriteSome(int fd, const char* data, int64_t bytes, int64_t position) {
    const unsigned request = bytes > (1 << 30) ? (1u << 30) : static_cast<unsigned>(bytes);
    if (_lseeki64(fd, position, SEEK_SET) != position) return -1;
    return _write(fd, data, request);
}

bool Resize(int fd, int64_t bytes) { return _chsize_s(fd, bytes) == 0; }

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

int64_t WriteSome(int fd, const char* data, int64_t bytes, int64_t position) {
    return ::pwrite(fd, data, static_cast<size_t>(bytes), static_cast<off_t>(position));
}

bool Resize(int fd, int64_t bytes) { return ::ftruncate(fd, static_cast<off_t>(bytes)) == 0; }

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

OutputFile* ShareOutputFile(const OutputFile& holder, int64_t position, int64_t* tally) {
    auto* file = new OutputFile;
    file->descriptor = holder.descriptor;
    file->ownsDescriptor = false;
    file->position = position;
    file->writtenTally = tally;
    return file;
}

bool ResizeOutputFile(OutputFile& file, int64_t bytes) { return Resize(file.descriptor, bytes); }

bool AppendToOutputFile(OutputFile& file, const void* data, int64_t bytes) {
    const char* next = static_cast<const char*>(data);
    while (bytes > 0) {
        const int64_t written = WriteSome(file.descriptor, next, bytes, file.position);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        next += written;
        bytes -= written;
        file.position += written;
        file.bytesWritten += written;
        if (file.writtenTally != nullptr) *file.writtenTally += written;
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
    if (file->ownsDescriptor) CloseDescriptor(file->descriptor);
    delete file;
    file = nullptr;
}

}  // namespace tessaleon
