#include "stream/capture_reader.h"

#include <cerrno>
#include <utility>

#include "platform/file_descriptor.h"

namespace tessaleon {

CaptureReader* OpenCapture(const std::string& path) {
    const int fd = OpenDescriptorForReading(path);
    if (fd < 0) return nullptr;
    auto* reader = new CaptureReader;
    reader->descriptor = fd;
    return reader;
}

CaptureReader* OpenCapture(SampleSupplier supplier) {
    auto* reader = new CaptureReader;
    reader->supplier = std::move(supplier);
    return reader;
}

namespace {

int32_t SupplySamples(CaptureReader& reader, ComplexInt16* chunk, int32_t capacity) {
    int32_t filled = 0;
    while (!reader.ended && filled < capacity) {
        const int64_t got = reader.supplier(chunk + filled, capacity - filled);
        if (got <= 0) {
            reader.ended = true;
            break;
        }
        filled += static_cast<int32_t>(got < capacity - filled ? got : capacity - filled);
    }
    return filled;
}

}  // namespace

int32_t ReadCaptureSamples(CaptureReader& reader, ComplexInt16* chunk, int32_t capacity) {
    if (reader.supplier) return SupplySamples(reader, chunk, capacity);
    char* bytes = reinterpret_cast<char*>(chunk);
    const int64_t wanted = int64_t{capacity} * int64_t{sizeof(ComplexInt16)};
    int64_t filled = 0;
    while (!reader.ended && filled < wanted) {
        const int64_t got = ReadDescriptor(reader.descriptor, bytes + filled, wanted - filled);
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
    if (reader.supplier) return false;
    if (!SeekDescriptor(reader.descriptor, sample * int64_t{sizeof(ComplexInt16)})) return false;
    reader.ended = false;  // a seekable capture can be read again from there
    return true;
}

void CloseCapture(CaptureReader*& reader) {
    if (reader == nullptr) return;
    if (reader->descriptor >= 0) CloseDescriptor(reader->descriptor);
    delete reader;
    reader = nullptr;
}

}  // namespace tessaleon
