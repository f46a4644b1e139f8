#include "channel/output_file.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/file_descriptor.h"

namespace tessaleon {

namespace {

// Writes `firstBytes` of `first` then `secondBytes` of `second` at the file's
// position, advancing it; false when they could not all be written.
bool WriteAll(OutputFile& file, const char* first, int64_t firstBytes, const char* second, int64_t secondBytes) {
    if (file.failed) return false;
    while (firstBytes + secondBytes > 0) {
        int64_t written =
            WriteDescriptorPairAt(file.descriptor, first, firstBytes, second, secondBytes, file.position);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            file.failed = true;
            return false;
        }
        file.position += written;
        file.bytesWritten += written;
        const int64_t fromFirst = written < firstBytes ? written : firstBytes;
        first += fromFirst;
        firstBytes -= fromFirst;
        written -= fromFirst;
        second += written;
        secondBytes -= written;
    }
    return true;
}

}  // namespace

std::unique_ptr<OutputFile> OpenOutputFile(const std::string& path) {
    auto file = std::make_unique<OutputFile>();
    file->descriptor = OpenDescriptorHeld(path);
    if (file->descriptor < 0) return nullptr;
    return file;
}

OutputFile::~OutputFile() {
    if (descriptor < 0) return;
    FlushOutputFile(*this);
    CloseDescriptor(descriptor);
}

bool ResizeOutputFile(OutputFile& file, int64_t bytes) {
    return FlushOutputFile(file) && ResizeDescriptor(file.descriptor, bytes);
}

bool FlushOutputFile(OutputFile& file) {
    const int64_t held = file.heldBytes;
    file.heldBytes = 0;
    return WriteAll(file, file.held.get(), held, nullptr, 0);
}

bool AppendToOutputFile(OutputFile& file, const void* data, int64_t bytes) {
    if (file.failed) return false;
    if (bytes <= 0) return true;
    const char* next = static_cast<const char*>(data);
    const int64_t end = file.position + file.heldBytes + bytes;
    // The last offset at or before the end that kAlignedPiece divides.
    const int64_t alignedEnd = end & ~(kAlignedPiece - 1);
    if (file.held == nullptr) file.held.reset(new (std::nothrow) char[kAlignedPiece]);
    if (file.held == nullptr) {
        // Without room to hold a tail, everything goes to the file at once.
        const int64_t held = file.heldBytes;
        file.heldBytes = 0;
        return WriteAll(file, file.held.get(), held, next, bytes);
    }
    if (alignedEnd > file.position) {
        // The held bytes lie before the first such offset past the
        // position, so all of them go, with the new bytes up to alignedEnd.
        const int64_t held = file.heldBytes, now = alignedEnd - file.position - held;
        file.heldBytes = 0;
        if (!WriteAll(file, file.held.get(), held, next, now)) return false;
        next += now;
        bytes -= now;
    }
    std::memcpy(file.held.get() + file.heldBytes, next, static_cast<size_t>(bytes));
    file.heldBytes += bytes;
    return true;
}

bool OutputFileIsHeld(const std::string& path) { return DescriptorPathIsHeld(path); }


}  // namespace tessaleon
