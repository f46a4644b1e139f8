#include "stream/capture_reader.h"

#include <cerrno>
#include <utility>
#include <vector>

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

int32_t ReadCaptureSamplesOn(CaptureReader& reader, ComplexInt16* chunk, int32_t capacity, const TaskRunner* runner) {
    const int64_t start =
        RunsInParallel(runner) && !reader.ended && !reader.supplier ? DescriptorPosition(reader.descriptor) : -1;
    if (start < 0) return ReadCaptureSamples(reader, chunk, capacity);
    constexpr int64_t part = int64_t{4} << 20;
    const int64_t wanted = int64_t{capacity} * int64_t{sizeof(ComplexInt16)};
    const auto parts = static_cast<int32_t>((wanted + part - 1) / part);
    std::vector<int64_t> got(static_cast<size_t>(parts), 0);
    char* bytes = reinterpret_cast<char*>(chunk);
    RunTasks(runner, parts, [&](int32_t p, int32_t) {
        const int64_t first = p * part;
        const int64_t length = wanted - first < part ? wanted - first : part;
        int64_t& filled = got[static_cast<size_t>(p)];
        while (filled < length) {
            const int64_t n = ReadDescriptorAt(reader.descriptor, bytes + first + filled, length - filled, start + first + filled);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            filled += n;
        }
    });
    // Up to the first short part, as one read would have stopped there.
    int64_t filled = 0;
    for (int32_t p = 0; p < parts; ++p) {
        filled += got[static_cast<size_t>(p)];
        if (got[static_cast<size_t>(p)] < (wanted - p * part < part ? wanted - p * part : part)) {
            reader.ended = true;
            break;
        }
    }
    if (!SeekDescriptor(reader.descriptor, start + filled)) reader.ended = true;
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
