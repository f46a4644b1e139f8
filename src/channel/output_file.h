// An output file held exclusively while it is open.
//
// Opening never destroys somebody else's data: the name is opened without
// truncation, an exclusive lock is taken (on POSIX an flock, which also
// conflicts between two opens inside one process; on Windows sharing is
// denied), and only once the file is ours is it cut to length zero.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessaleon {

// Closing it (destroying the record) releases the hold.
struct OutputFile {
    int descriptor = -1;
    int64_t position = 0;  // where the next bytes go
    int64_t bytesWritten = 0;

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// Creates or opens `path` for writing and holds it; null when the name cannot
// be opened or somebody else holds it (the file is then left as it was).
std::unique_ptr<OutputFile> OpenOutputFile(const std::string& path);

// Writes `bytes` bytes at the file's position and advances it; false when
// they could not all be written.
bool AppendToOutputFile(OutputFile& file, const void* data, int64_t bytes);

// Sets the file's length; false when that fails.
bool ResizeOutputFile(OutputFile& file, int64_t bytes);

// True when `path` exists and somebody else holds it (so that opening it for
// output would fail). Leaves the file as it is.
bool OutputFileIsHeld(const std::string& path);

}  // namespace tessaleon
