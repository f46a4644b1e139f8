/*
 * Implements one set of file operations twice, over the Windows C runtime and over POSIX calls,
 * with _WIN32 choosing the half that is built. Descriptors are plain ints that the caller passes
 * back to the read, write, seek and map functions and finally closes; no state is kept here
 * between calls. Reads and writes may move fewer bytes than asked, so callers go on from the
 * returned count. Where the Windows half cannot do something, it returns a fixed answer that
 * callers can act on, such as -1 or null.
 */
#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#include <share.h>
#else
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace tessaleon {

#if defined(_WIN32)

namespace {
// The C runtime counts bytes in an unsigned but returns an int, so one call is held to 1 GiB: a
// request for 3 GiB moves at most 1 GiB and the caller asks again for the rest.
unsigned Request(int64_t bytes) { return bytes > (1 << 30) ? (1u << 30) : static_cast<unsigned>(bytes); }
}  // namespace

int OpenDescriptorForReading(const std::string& path) {
    int fd = -1;
    if (_sopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0) return -1;
    struct _stat64 info {};
    if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFDIR) != 0) {
        _close(fd);
        return -1;
    }
    return fd;
}

int OpenStreamForReading(const std::string& path) { return OpenDescriptorForReading(path); }

int OpenDescriptorHeld(const std::string& path) {
    int fd = -1;
    if (_sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0)
        return -1;
    if (_chsize_s(fd, 0) != 0) {
        _close(fd);
        return -1;
    }
    return fd;
}

bool DescriptorPathIsHeld(const std::string& path) {
    int fd = -1;
    // A sharing violation arrives as EACCES. A missing path fails with ENOENT and so counts as not
    // held; without _O_CREAT the probe does not make the file.
    if (_sopen_s(&fd, path.c_str(), _O_WRONLY | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0)
        return errno == EACCES;
    _close(fd);
    return false;
}

int64_t ReadDescriptor(int fd, void* data, int64_t bytes) { return _read(fd, data, Request(bytes)); }
int64_t ReadDescriptorAt(int, void*, int64_t, int64_t) { return -1; }
int64_t DescriptorPosition(int fd) { return _lseeki64(fd, 0, SEEK_CUR); }
bool WaitReadable(int, int) { return true; }
void EnlargePipe(int, int64_t) {}

// Seeks and then writes, which moves the descriptor's offset. Unlike the POSIX pwrite, the two
// steps can interleave, so threads must not write through one descriptor at the same time.
int64_t WriteDescriptorAt(int fd, const void* data, int64_t bytes, int64_t position) {
    if (_lseeki64(fd, position, SEEK_SET) != position) return -1;
    return _write(fd, data, Request(bytes));
}

int64_t WriteDescriptorPairAt(int fd, const void* first, int64_t firstBytes, const void* second, int64_t secondBytes,
                              int64_t position) {
    const int64_t written = firstBytes > 0 ? WriteDescriptorAt(fd, first, firstBytes, position) : 0;
    // Covers an error (-1) as well as a short write. Writing the second piece after a short first
    // one would leave a gap that the returned count could not express.
    if (written < firstBytes) return written;
    const int64_t more = WriteDescriptorAt(fd, second, secondBytes, position + firstBytes);
    // Bytes already written take precedence over a later error: with 100 bytes of the first piece
    // down and the second failing, the result is 100, and the caller meets the error when it
    // writes the rest. With no first piece the error itself is returned.
    return more < 0 ? (written > 0 ? written : more) : written + more;
}

bool StatPath(const std::string& path, bool& regular, int64_t& size) {
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0) return false;
    regular = (info.st_mode & _S_IFREG) != 0;
    size = static_cast<int64_t>(info.st_size);
    return true;
}

bool PathsNameOneFile(const std::string&, const std::string&) { return false; }

bool PathIsStream(const std::string& path) {
    struct _stat64 info {};
    return _stat64(path.c_str(), &info) == 0 && ((info.st_mode & _S_IFIFO) != 0 || (info.st_mode & _S_IFCHR) != 0);
}

int StandardInputDescriptor() {
    const int fd = _fileno(stdin);
    // Standard input starts in text mode, which would turn CR LF pairs into LF and take a Ctrl-Z
    // byte for the end, corrupting binary samples.
    _setmode(fd, _O_BINARY);
    return fd;
}

bool SeekDescriptor(int fd, int64_t byte) { return _lseeki64(fd, byte, SEEK_SET) == byte; }
bool ResizeDescriptor(int fd, int64_t bytes) { return _chsize_s(fd, bytes) == 0; }
void CloseDescriptor(int fd) { _close(fd); }

int64_t DescriptorFileSize(int) { return -1; }
const void* MapDescriptor(int, int64_t) { return nullptr; }
void UnmapDescriptor(const void*, int64_t) {}
bool PopulateMapped(const void*, int64_t) { return true; }
void ForgetMapped(const void*, int64_t) {}

#else

int OpenDescriptorForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    // POSIX lets a directory be opened read-only and fails only at the read, so it has to be
    // turned away here.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int OpenStreamForReading(const std::string& path) {
#if defined(__linux__)
    // Linux's poll waits on a FIFO that no writer has opened yet; elsewhere
    // it may report the end at once, so the open waits for the writer there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Only the open needs O_NONBLOCK. With the flag cleared, a read from an empty FIFO that has a
    // writer waits instead of failing with EAGAIN.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
#else
    return OpenDescriptorForReading(path);
#endif
}

int OpenDescriptorHeld(const std::string& path) {
    // Non-blocking so that a FIFO without a reader fails instead of hanging.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    // An empty file is left as it is: truncating even one (ext4) makes its
    // close start writing the whole file out and wait for the blocks, 10-60
    // ms for a run's outputs.
    struct stat info {};
    // The order of the tests matters: a refused lock ends the chain before ftruncate is reached.
    // Only regular files are cut, because ftruncate fails on a FIFO and would make a usable one
    // look refused.
    if (::fstat(fd, &info) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        (S_ISREG(info.st_mode) && info.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The flock belongs to this open file, so it lasts until the descriptor is closed; no separate
    // unlock exists.
    return fd;
}

bool DescriptorPathIsHeld(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Probes by trying to take the lock itself; if that succeeds, the close below gives it up
    // again.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

int64_t ReadDescriptor(int fd, void* data, int64_t bytes) { return ::read(fd, data, static_cast<size_t>(bytes)); }
int64_t ReadDescriptorAt(int fd, void* data, int64_t bytes, int64_t position) {
    return ::pread(fd, data, static_cast<size_t>(bytes), static_cast<off_t>(position));
}
int64_t DescriptorPosition(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

// The result is ignored because a larger pipe is only a gain in speed: if the kernel refuses the
// size, the pipe keeps the one it had.
void EnlargePipe(int fd, int64_t bytes) {
#ifdef F_SETPIPE_SZ
    ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#else
    (void)fd;
    (void)bytes;
#endif
}

bool WaitReadable(int fd, int milliseconds) {
    struct pollfd wanted {fd, POLLIN, 0};
    // Poll reports POLLHUP and POLLERR unasked, so a writer that has closed also ends the wait and
    // the next read finds the end.
    return ::poll(&wanted, 1, milliseconds) > 0;
}

int64_t WriteDescriptorAt(int fd, const void* data, int64_t bytes, int64_t position) {
    return ::pwrite(fd, data, static_cast<size_t>(bytes), static_cast<off_t>(position));
}

int64_t WriteDescriptorPairAt(int fd, const void* first, int64_t firstBytes, const void* second, int64_t secondBytes,
                              int64_t position) {
    iovec pieces[2] = {{const_cast<void*>(first), static_cast<size_t>(firstBytes)},
                       {const_cast<void*>(second), static_cast<size_t>(secondBytes)}};
    // Leaves out an empty first piece: with firstBytes 0 the call gets one entry, starting at
    // pieces[1]; otherwise it gets both.
    const int skip = firstBytes > 0 ? 0 : 1;
    return ::pwritev(fd, pieces + skip, 2 - skip, static_cast<off_t>(position));
}

bool StatPath(const std::string& path, bool& regular, int64_t& size) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    regular = S_ISREG(info.st_mode);
    size = static_cast<int64_t>(info.st_size);
    return true;
}

bool PathIsStream(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode));
}

int StandardInputDescriptor() { return STDIN_FILENO; }

bool PathsNameOneFile(const std::string& a, const std::string& b) {
    struct stat first {}, second {};
    // Because stat follows symbolic links, a link and its target count as one file, as do two hard
    // links.
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool SeekDescriptor(int fd, int64_t byte) { return ::lseek(fd, static_cast<off_t>(byte), SEEK_SET) == byte; }
bool ResizeDescriptor(int fd, int64_t bytes) { return ::ftruncate(fd, static_cast<off_t>(bytes)) == 0; }
void CloseDescriptor(int fd) { ::close(fd); }

int64_t DescriptorFileSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return info.st_size;
}

const void* MapDescriptor(int fd, int64_t bytes) {
    // mmap rejects a length of zero, and a negative one would become huge as a size_t.
    if (bytes <= 0) return nullptr;
    void* mapping = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, fd, 0);
    // MAP_FAILED is not a null pointer, so it is translated for callers that test for null.
    if (mapping == MAP_FAILED) return nullptr;
    ::madvise(mapping, static_cast<size_t>(bytes), MADV_SEQUENTIAL);  // read ahead further, drop behind sooner
    return mapping;
}

void UnmapDescriptor(const void* mapping, int64_t bytes) {
    if (mapping != nullptr) ::munmap(const_cast<void*>(mapping), static_cast<size_t>(bytes));
}

namespace {

// The whole pages inside [at, at + bytes), or [at, at + bytes) widened to
// whole pages.
std::pair<uintptr_t, uintptr_t> PagesOf(const void* at, int64_t bytes, bool inside) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(at);
    const uintptr_t end = begin + static_cast<uintptr_t>(bytes);
    // With 4096-byte pages, 10000 bytes at address 5000 end at 15000: inside gives [8192, 12288),
    // widened gives [4096, 16384). A range holding no whole page can come out with begin above
    // end, as 100 bytes at 5000 give 8192 and 4096, so callers compare the two before subtracting.
    if (inside) return {(begin + page - 1) / page * page, end / page * page};
    return {begin / page * page, (end + page - 1) / page * page};
}

}  // namespace

bool PopulateMapped(const void* at, int64_t bytes) {
#if defined(MADV_POPULATE_READ)
    // Widened, since the partly covered pages at both ends will be touched too, and madvise needs
    // a page-aligned start.
    const auto [begin, end] = PagesOf(at, bytes, false);
    if (begin >= end) return true;
    while (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ) != 0) {
        // An interrupted call is repeated over the whole range. Errors other than EINTR and
        // EINVAL, such as EFAULT for a page past the file's end, return false.
        if (errno == EINTR) continue;
        return errno == EINVAL;  // a kernel before 5.14: the pages come as they are touched
    }
#else
    (void)at;
    (void)bytes;
#endif
    return true;
}

void ForgetMapped(const void* at, int64_t bytes) {
    // Only whole pages inside, so that a page shared with a neighbouring range, perhaps still in
    // use, is not dropped with this one.
    const auto [begin, end] = PagesOf(at, bytes, true);
    if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

#endif

}  // namespace tessaleon
