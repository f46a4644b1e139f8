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

// Appends reach the file in whole pieces of kAlignedPiece bytes at offsets
// it divides; the bytes short of the next such offset wait in `held` for the
// next append, a resize or the close. The page cache takes aligned pieces
// in larger folios, at less cost than pieces of any length (511 files
// written in 61440-byte pieces: about a fifth less system time).
inline constexpr int64_t kAlignedPiece = 32768;

// Closing it (destroying the record) writes what it holds and releases the hold.
struct OutputFile {
    int descriptor = -1;
    int64_t position = 0;  // where the held bytes go: the bytes in the file so far
    int64_t bytesWritten = 0;
    std::unique_ptr<char[]> held;  // kAlignedPiece bytes once needed
    int64_t heldBytes = 0;         // never past the next multiple of kAlignedPiece from `position`
    // Set by the first write that fails: nothing goes in after it, so the
    // file stays the first samples of its output, never one with a gap.
    bool failed = false;

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// Creates or opens `path` for writing and holds it; null when the name cannot
// be opened or somebody else holds it (the file is then left as it was).
std::unique_ptr<OutputFile> OpenOutputFile(const std::string& path);

// Appends `bytes` bytes after those before (written or held); false when
// they could not all be written, and for every append after such a failure.
bool AppendToOutputFile(OutputFile& file, const void* data, int64_t bytes);

// Writes the bytes held; false when they could not all be written.
bool FlushOutputFile(OutputFile& file);

// Sets the file's length (after writing what is held); false when that fails.
bool ResizeOutputFile(OutputFile& file, int64_t bytes);

// True when `path` exists and somebody else holds it (so that opening it for
// output would fail). Leaves the file as it is.
bool OutputFileIsHeld(const std::string& path);

}  // namespace tessaleon
