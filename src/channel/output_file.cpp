#include "channel/output_file.h"

#include <cerrno>

#include "platform/file_descriptor.h"

namespace tessaleon {

std::unique_ptr<OutputFile> OpenOutputFile(const std::string& path) {
    auto file = std::make_unique<OutputFile>();
    file->descriptor = OpenDescriptorHeld(path);
    if (file->descriptor < 0) return nullptr;
    return file;
}

OutputFile::~OutputFile() {
    if (descriptor >= 0) CloseDescriptor(descriptor);
}

bool ResizeOutputFile(OutputFile& file, int64_t bytes) { return ResizeDescriptor(file.descriptor, bytes); }

bool AppendToOutputFile(OutputFile& file, const void* data, int64_t bytes) {
    const char* next = static_cast<const char*>(data);
    while (bytes > 0) {
        const int64_t written = WriteDescriptorAt(file.descriptor, next, bytes, file.position);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        next += written;
        bytes -= written;
        file.position += written;
        file.bytesWritten += written;
    }
    return true;
}

bool OutputFileIsHeld(const std::string& path) { return DescriptorPathIsHeld(path); }


}  // namespace tessaleon
