#include "stream/capture_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#if defined(_WIN32)
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

namespace tessaleon {

namespace {

#if defined(_WIN32)
int OpenForReading(const std::string& path) {
    int fd = -1;
    return _sopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) == 0 ? fd : -1;
}
int64_t ReadSome(int fd, char* data, int64_t bytes) {
    const unsigned request = bytes > (1 << 30) ? (1u << 30) : static_cast<unsigned>(bytes);
    return _read(fd, data, request);
}
void CloseDescriptor(int fd) { _close(fd); }
bool SeekTo(int fd, int64_t byte) { return _lseeki64(fd, byte, SEEK_SET) == byte; }
bool IsDirectory(int fd) {
    struct _stat64 info {};
    return _fstat64(fd, &info) == 0 && (info.st_mode & _S_IFDIR) != 0;
}
#else
int OpenForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int64_t ReadSome(int fd, char* data, int64_t bytes) { return ::read(fd, data, static_cast<size_t>(bytes)); }
void CloseDescriptor(int fd) { ::close(fd); }
bool SeekTo(int fd, int64_t byte) { return ::lseek(fd, static_cast<off_t>(byte), SEEK_SET) == byte; }
bool IsDirectory(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}
#endif

}  // namespace

CaptureReader* OpenCapture(const std::string& path) {
    const int fd = OpenForReading(path);
    if (fd < 0) return nullptr;
    if (IsDirectory(fd)) {
        CloseDescriptor(fd);
        return nullptr;
    }
    auto* reader = new CaptureReader;
    reader->descriptor = fd;
    return reader;
}

int32_t ReadCaptureSamples(CaptureReader& reader, ComplexInt16* chunk, int32_t capacity) {
    char* bytes = reinterpret_cast<char*>(chunk);
    const int64_t wanted = int64_t{capacity} * int64_t{sizeof(ComplexInt16)};
    int64_t filled = 0;
    while (!reader.ended && filled < wanted) {
        const int64_t got = ReadSome(reader.descriptor, bytes + filled, wanted - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            reader.ended = true;
            break;
        }
        filled += got;
    }
    return static_cast<int32_t>(filled / int64_t{sizeof(ComplexInt16)});
}

bool SeekCapture(CaptureReader& reader, int64_t sample) {
    return SeekTo(reader.descriptor, sample * int64_t{sizeof(ComplexInt16)});
}

void CloseCapture(CaptureReader*& reader) {
    if (reader == nullptr) return;
    CloseDescriptor(reader->descriptor);
    delete reader;
    reader = nullptr;
}

}  // namespace tessaleon
