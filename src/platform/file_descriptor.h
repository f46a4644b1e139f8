// The few file operations the library needs, over POSIX descriptors or the
// Windows C runtime's, so that the rest of the library has no #if.
#pragma once

#include <cstdint>
#include <string>

namespace tessaleon {

// A descriptor open for reading, or -1. Directories are refused.
int OpenDescriptorForReading(const std::string& path);
// The same for a stream that may have no writer yet, without waiting for one
// (so that a stop can be seen meanwhile). Until a writer comes WaitReadable
// says no data, and a read says the end: wait before each read.
int OpenStreamForReading(const std::string& path);

// Creates or opens `path` for writing and holds it exclusively (POSIX: an
// flock, which also conflicts between two opens inside one process; Windows:
// sharing denied). Only once the file is held is a regular file cut to length
// zero, so somebody else's file is never damaged. -1 when it cannot be had.
int OpenDescriptorHeld(const std::string& path);

// True when `path` exists and somebody else holds it. Leaves it as it is.
bool DescriptorPathIsHeld(const std::string& path);

// Whether `path` names a regular file, and its size; false when it cannot be
// looked at (errno says why).
bool StatPath(const std::string& path, bool& regular, int64_t& size);

// True when `path` names a FIFO or a character device: something read once, in order.
bool PathIsStream(const std::string& path);

// Standard input, for binary reading; never to be closed by the caller.
int StandardInputDescriptor();

// True when both paths name one existing file (device and inode; never on
// Windows, whose C runtime has no inode).
bool PathsNameOneFile(const std::string& a, const std::string& b);

// At most `bytes` bytes; < 0 on error (errno says which), 0 at the end.
int64_t ReadDescriptor(int fd, void* data, int64_t bytes);
// Reads at `position` without moving the descriptor's offset, so that several
// threads may read one file at once; -1 where the platform cannot.
int64_t ReadDescriptorAt(int fd, void* data, int64_t bytes, int64_t position);
// Waits up to `milliseconds` for data (or the end) on a stream: false when
// none came in that time (a signal's interruption counts as none). Always
// true where the platform cannot wait (a read then blocks).
bool WaitReadable(int fd, int milliseconds);
// Asks for a pipe's buffer to hold `bytes`, so that its writer can run
// ahead while the reader computes; nothing where that cannot be had.
void EnlargePipe(int fd, int64_t bytes);
// The descriptor's offset; -1 when it has none (a pipe).
int64_t DescriptorPosition(int fd);
// The size of the regular file open at `fd`; -1 for anything else.
int64_t DescriptorFileSize(int fd);
int64_t WriteDescriptorAt(int fd, const void* data, int64_t bytes, int64_t position);
// `firstBytes` of `first` and then `secondBytes` of `second` at `position`,
// in one call where the platform has one; the bytes written (perhaps fewer),
// or < 0 on error.
int64_t WriteDescriptorPairAt(int fd, const void* first, int64_t firstBytes, const void* second, int64_t secondBytes,
                              int64_t position);
bool SeekDescriptor(int fd, int64_t byte);
bool ResizeDescriptor(int fd, int64_t bytes);
void CloseDescriptor(int fd);

// The first `bytes` bytes of a file open for reading, mapped read-only and
// shared (the page cache's own pages, not a copy), or null where that cannot
// be had (and never on Windows). Touching a page past the file's end, should
// it shrink meanwhile, raises SIGBUS: bring pages in with PopulateMapped first.
const void* MapDescriptor(int fd, int64_t bytes);
void UnmapDescriptor(const void* mapping, int64_t bytes);
// Brings the mapped range's pages in (reading them from the file where they
// are not cached) without touching them; false where some lie past the
// file's end or cannot be read. True, doing nothing, where the system cannot.
bool PopulateMapped(const void* at, int64_t bytes);
// Gives up the range's pages (whole pages inside it) until touched again:
// the mapping stays, the file's pages stay cached.
void ForgetMapped(const void* at, int64_t bytes);

}  // namespace tessaleon
