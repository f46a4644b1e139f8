#include "stream/capture_reader.h"

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "platform/file_descriptor.h"
#include "stream/sample_conversion.h"

namespace tessaleon {

namespace {

// Converted types are read a piece at a time into a worker's part of the
// staging area, which stays in cache while it is converted. Every sample
// size divides both numbers.
constexpr int64_t kStagingBytes = int64_t{256} << 10;
// The part of a request one thread reads when a file is read in parallel.
constexpr int64_t kPartBytes = int64_t{4} << 20;

int32_t StoredBytes(const CaptureReader& reader) { return SampleTypeBytes(reader.layout.type); }

bool StopNow(const CaptureReader& reader) { return reader.stopRequested && reader.stopRequested(); }

// `wanted` bytes from `at`, fewer where the samples end before.
int64_t BytesAllowed(const CaptureReader& reader, int64_t at, int64_t wanted) {
    if (reader.dataEnd < 0) return wanted;
    return std::clamp<int64_t>(reader.dataEnd - at, 0, wanted);
}

// Up to `wanted` bytes from the reader's position, waiting for a stream;
// fewer only when the samples have ended (or a stop came).
int64_t ReadBytes(CaptureReader& reader, std::byte* into, int64_t wanted) {
    const int64_t allowed = BytesAllowed(reader, reader.position, wanted);
    int64_t filled = 0;
    while (!reader.ended && filled < allowed) {
        if (StopNow(reader)) {
            reader.ended = true;
            break;
        }
        // A stream that can be stopped is read only once data is there, so
        // that a stop is seen however long the writer stays silent.
        if (reader.stopRequested && !reader.seekable && !reader.byteSupplier && !WaitReadable(reader.descriptor, 100))
            continue;
        const int64_t got = reader.byteSupplier ? reader.byteSupplier(into + filled, allowed - filled)
                                                : ReadDescriptor(reader.descriptor, into + filled, allowed - filled);
        if (got < 0 && !reader.byteSupplier && errno == EINTR) continue;  // a signal: look at the stop again
        if (got <= 0) {
            reader.failed = got < 0;
            reader.ended = true;
            break;
        }
        filled += got;
        reader.position += got;
    }
    if (allowed < wanted) reader.ended = true;
    return filled;
}

// The same at `at`, without moving the descriptor, for one thread's part;
// `failed` is set on a read error.
int64_t ReadBytesAt(const CaptureReader& reader, std::byte* into, int64_t wanted, int64_t at, bool& failed) {
    const int64_t allowed = BytesAllowed(reader, at, wanted);
    int64_t filled = 0;
    while (filled < allowed) {
        const int64_t got = ReadDescriptorAt(reader.descriptor, into + filled, allowed - filled, at + filled);
        if (got < 0 && errno == EINTR) continue;
        failed = got < 0;
        if (got <= 0) break;
        filled += got;
    }
    return filled;
}

void Convert(SampleType type, const std::byte* in, int64_t count, ComplexInt16* out) {
    ConvertToInt16Samples(type, in, count, out);
}
void Convert(SampleType type, const std::byte* in, int64_t count, ComplexFloat* out) {
    ConvertToFloatSamples(type, in, count, out);
}

std::byte* StagingOf(CaptureReader& reader, int32_t worker) {
    const auto needed = static_cast<size_t>((int64_t{worker} + 1) * kStagingBytes);
    if (reader.staging.size() < needed) reader.staging.resize(needed);
    return reader.staging.data() + int64_t{worker} * kStagingBytes;
}

// `count` samples from byte `at` into `chunk`, by `read(into, bytes, at)`,
// through `staging` unless the stored bytes are the held values. Returns
// the whole samples read.
template <typename Held, typename ReadFn>
int64_t ReadSamplesThrough(SampleType type, Held* chunk, int64_t count, int64_t at, std::byte* staging,
                           const ReadFn& read) {
    const int32_t bytes = SampleTypeBytes(type);
    // Floats read into place may hold NaN or infinities: the transform takes those as 0.
    if (SampleTypeIsStoredAsHeld(type)) return read(reinterpret_cast<std::byte*>(chunk), count * bytes, at) / bytes;
    const int64_t piece = kStagingBytes / bytes;
    int64_t done = 0;
    while (done < count) {
        const int64_t wanted = std::min(piece, count - done);
        const int64_t got = read(staging, wanted * bytes, at + done * bytes) / bytes;
        Convert(type, staging, got, chunk + done);
        done += got;
        if (got < wanted) break;
    }
    return done;
}

template <typename Held>
int32_t ReadSequential(CaptureReader& reader, Held* chunk, int32_t capacity) {
    if (reader.ended) return 0;
    std::byte* staging = SampleTypeIsStoredAsHeld(reader.layout.type) ? nullptr : StagingOf(reader, 0);
    return static_cast<int32_t>(ReadSamplesThrough(reader.layout.type, chunk, capacity, reader.position, staging,
                                                   [&](std::byte* into, int64_t bytes, int64_t) {
                                                       return ReadBytes(reader, into, bytes);
                                                   }));
}

int64_t PartSamples(const CaptureReader& reader) { return reader.partSamples; }

// The parts that read samples (a parted map's tasks after them give up the pages behind).
int32_t PartCount(const CaptureReader& reader) {
    return static_cast<int32_t>((reader.partedCapacity + PartSamples(reader) - 1) / PartSamples(reader));
}

int64_t PartLength(const CaptureReader& reader, int32_t part) {
    return std::min(PartSamples(reader), reader.partedCapacity - part * PartSamples(reader));
}

bool ReadsInParts(const CaptureReader& reader) { return !reader.ended && !reader.supplier && reader.seekable; }

// A parted read of `capacity` samples from the reader's position in parts
// of at most kPartBytes, enough for every worker to take one (the first
// block's read has nothing beside it), each a whole number of `piece`
// samples. Returns the parts that read samples.
int32_t SetUpParts(CaptureReader& reader, int32_t capacity, int32_t workers, int64_t piece) {
    reader.partedCapacity = capacity;
    reader.partedStart = reader.position;
    const int64_t perWorker = (int64_t{capacity} + workers - 1) / workers;
    reader.partSamples = std::min(kPartBytes / StoredBytes(reader), (perWorker + piece - 1) / piece * piece);
    const int32_t parts = PartCount(reader);
    // Kept in the reader: after the first block no read allocates.
    reader.partsRead.assign(static_cast<size_t>(parts), 0);
    reader.partsFailed.assign(static_cast<size_t>(parts), 0);
    return parts;
}

template <typename Held>
int32_t BeginParts(CaptureReader& reader, Held* chunk, int32_t capacity, int32_t workers) {
    if (!ReadsInParts(reader) || capacity <= 0) return 0;
    if (!SampleTypeIsStoredAsHeld(reader.layout.type)) StagingOf(reader, workers - 1);  // before any part runs
    reader.partedChunk = chunk;
    reader.partedFloats = std::is_same_v<Held, ComplexFloat>;
    reader.partedMap = false;
    // Converted types are read a staging piece at a time.
    return SetUpParts(reader, capacity, workers, kStagingBytes / StoredBytes(reader));
}

template <typename Held>
void ReadPartInto(CaptureReader& reader, Held* chunk, int32_t part, int32_t worker) {
    const int64_t first = part * PartSamples(reader);
    const bool staged = !SampleTypeIsStoredAsHeld(reader.layout.type);
    std::byte* staging = staged ? reader.staging.data() + int64_t{worker} * kStagingBytes : nullptr;
    reader.partsRead[static_cast<size_t>(part)] = ReadSamplesThrough(
        reader.layout.type, chunk + first, PartLength(reader, part), reader.partedStart + first * StoredBytes(reader),
        staging, [&](std::byte* into, int64_t length, int64_t at) {
            bool error = false;
            const int64_t read = ReadBytesAt(reader, into, length, at, error);
            if (error) reader.partsFailed[static_cast<size_t>(part)] = 1;
            return read;
        });
}

// Where piece `piece` of the pages behind begins: past the first, at file
// offsets that are multiples of kPartBytes, which lie on page boundaries
// (the mapping starts at the file's first byte), so that the pieces' whole
// pages are those of the whole range.
int64_t ForgetPieceStart(const CaptureReader& reader, int32_t piece) {
    if (piece == 0) return reader.forgottenBefore;
    if (piece >= reader.forgetPieces) return reader.partedForget;
    return (reader.forgottenBefore / kPartBytes + piece) * kPartBytes;
}

// Brings a parted map's part in; the tasks after the parts give up the
// pages behind, a piece each (on a tmpfs that takes a few milliseconds a
// block, too long for one task beside the pass).
void MapPart(CaptureReader& reader, int32_t part) {
    const auto* file = static_cast<const std::byte*>(reader.mapping);
    if (part >= PartCount(reader)) {
        const int64_t from = ForgetPieceStart(reader, part - PartCount(reader));
        const int64_t to = ForgetPieceStart(reader, part - PartCount(reader) + 1);
        if (to > from) ForgetMapped(file + from, to - from);
        return;
    }
    const int64_t length = PartLength(reader, part);
    const int64_t at = reader.partedStart + part * PartSamples(reader) * StoredBytes(reader);
    const bool brought = PopulateMapped(file + at, length * StoredBytes(reader));
    reader.partsRead[static_cast<size_t>(part)] = brought ? length : 0;
}

template <typename Held>
int32_t ReadInParallel(CaptureReader& reader, Held* chunk, int32_t capacity, const TaskRunner* runner) {
    if (!RunsInParallel(runner) || !ReadsInParts(reader)) return ReadSequential(reader, chunk, capacity);
    const int32_t parts = BeginParts(reader, chunk, capacity, runner->workers);
    if (parts == 0) return ReadSequential(reader, chunk, capacity);
    RunTasks(runner, parts, [&](int32_t part, int32_t worker) { ReadCapturePart(reader, part, worker); });
    return EndPartedRead(reader);
}

// A supplier gives 16-bit samples: a float chunk gets none.
int32_t SupplySamples(CaptureReader&, ComplexFloat*, int32_t) { return 0; }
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

// Moves a stream past its header by reading it.
void SkipHeader(CaptureReader& reader) {
    std::byte* staging = StagingOf(reader, 0);
    int64_t left = reader.layout.dataOffset;
    while (left > 0 && !reader.ended) {
        const int64_t got = ReadBytes(reader, staging, std::min(left, kStagingBytes));
        if (got == 0) reader.ended = true;
        left -= got;
    }
}

}  // namespace

CaptureReaderPtr OpenCapture(const std::string& path, const CaptureLayout& layout, std::function<bool()> stopRequested) {
    const bool standardInput = path == "-";
    auto reader = std::make_unique<CaptureReader>();  // before the descriptor, which it then closes whatever happens
    // A stream that can be stopped is read only once data is there (see
    // ReadBytes), so its open need not wait for a writer either.
    const int fd = standardInput                       ? StandardInputDescriptor()
                   : stopRequested && PathIsStream(path) ? OpenStreamForReading(path)
                                                         : OpenDescriptorForReading(path);
    if (fd < 0) return nullptr;
    reader->descriptor = fd;
    reader->ownsDescriptor = !standardInput;
    reader->layout = layout;
    reader->stopRequested = std::move(stopRequested);
    const int64_t here = DescriptorPosition(fd);
    reader->seekable = here >= 0 && !PathIsStream(path) && !standardInput;
    if (layout.dataBytes >= 0) reader->dataEnd = layout.dataOffset + layout.dataBytes;
    if (reader->seekable) {
        reader->position = layout.dataOffset;
        if (!SeekDescriptor(fd, layout.dataOffset)) reader->ended = true;
    } else {
        EnlargePipe(fd, int64_t{1} << 20);  // the usual most an unprivileged process may have
        SkipHeader(*reader);
    }
    return reader;
}

CaptureReaderPtr OpenCapture(ByteSupplier supplier, const CaptureLayout& layout) {
    auto reader = std::make_unique<CaptureReader>();
    reader->byteSupplier = std::move(supplier);
    reader->layout = layout;
    if (layout.dataBytes >= 0) reader->dataEnd = layout.dataOffset + layout.dataBytes;
    SkipHeader(*reader);
    return reader;
}

CaptureReaderPtr OpenCapture(SampleSupplier supplier) {
    auto reader = std::make_unique<CaptureReader>();
    reader->supplier = std::move(supplier);
    return reader;
}

template <HeldSample Held>
int32_t ReadCaptureSamples(CaptureReader& reader, Held* chunk, int32_t capacity) {
    if (reader.supplier) return SupplySamples(reader, chunk, capacity);
    return ReadSequential(reader, chunk, capacity);
}
template int32_t ReadCaptureSamples(CaptureReader&, ComplexInt16*, int32_t);
template int32_t ReadCaptureSamples(CaptureReader&, ComplexFloat*, int32_t);

template <HeldSample Held>
int32_t ReadCaptureSamplesOn(CaptureReader& reader, Held* chunk, int32_t capacity, const TaskRunner* runner) {
    if (reader.supplier) return SupplySamples(reader, chunk, capacity);
    return ReadInParallel(reader, chunk, capacity, runner);
}
template int32_t ReadCaptureSamplesOn(CaptureReader&, ComplexInt16*, int32_t, const TaskRunner*);
template int32_t ReadCaptureSamplesOn(CaptureReader&, ComplexFloat*, int32_t, const TaskRunner*);

template <HeldSample Held>
int32_t BeginPartedRead(CaptureReader& reader, Held* chunk, int32_t capacity, int32_t workers) {
    return BeginParts(reader, chunk, capacity, workers);
}
template int32_t BeginPartedRead(CaptureReader&, ComplexInt16*, int32_t, int32_t);
template int32_t BeginPartedRead(CaptureReader&, ComplexFloat*, int32_t, int32_t);

void ReadCapturePart(CaptureReader& reader, int32_t part, int32_t worker) {
    if (reader.partedMap) {
        MapPart(reader, part);
    } else if (reader.partedFloats) {
        ReadPartInto(reader, static_cast<ComplexFloat*>(reader.partedChunk), part, worker);
    } else {
        ReadPartInto(reader, static_cast<ComplexInt16*>(reader.partedChunk), part, worker);
    }
}

int32_t EndPartedRead(CaptureReader& reader) {
    const int32_t parts = PartCount(reader);
    if (reader.partedMap) {
        reader.partedMap = false;
        if (reader.partedForget > reader.forgottenBefore) reader.forgottenBefore = reader.partedForget;
        for (int32_t p = 0; p < parts; ++p)
            if (reader.partsRead[static_cast<size_t>(p)] < PartLength(reader, p)) return 0;
        reader.position = reader.partedStart + int64_t{reader.partedCapacity} * StoredBytes(reader);
        if (!SeekDescriptor(reader.descriptor, reader.position)) reader.ended = true;
        return reader.partedCapacity;
    }
    // Up to the first short part, as one read would have stopped there.
    int64_t filled = 0;
    for (int32_t p = 0; p < parts; ++p) {
        filled += reader.partsRead[static_cast<size_t>(p)];
        if (reader.partsRead[static_cast<size_t>(p)] < PartLength(reader, p)) {
            reader.failed = reader.partsFailed[static_cast<size_t>(p)] != 0;
            reader.ended = true;
            break;
        }
    }
    reader.partedChunk = nullptr;
    reader.position = reader.partedStart + filled * StoredBytes(reader);
    if (!SeekDescriptor(reader.descriptor, reader.position)) reader.ended = true;
    return static_cast<int32_t>(filled);
}

bool MapCapture(CaptureReader& reader) {
    if (reader.mapping != nullptr) return true;
    if (!ReadsInParts(reader) || !SampleTypeIsStoredAsHeld(reader.layout.type) || reader.layout.dataOffset % 4 != 0)
        return false;
    const int64_t fileBytes = DescriptorFileSize(reader.descriptor);
    const int64_t end = reader.dataEnd >= 0 ? std::min(reader.dataEnd, fileBytes) : fileBytes;
    const int64_t samples = (end - reader.layout.dataOffset) / StoredBytes(reader);
    if (samples <= 0) return false;
    const int64_t bytes = reader.layout.dataOffset + samples * StoredBytes(reader);
    reader.mapping = MapDescriptor(reader.descriptor, bytes);
    if (reader.mapping == nullptr) return false;
    reader.mappingBytes = bytes;
    reader.forgottenBefore = reader.position;
    return true;
}

const void* MappedCaptureSamples(const CaptureReader& reader) {
    if (reader.mapping == nullptr) return nullptr;
    return static_cast<const std::byte*>(reader.mapping) + reader.layout.dataOffset;
}

int64_t MappedCaptureCount(const CaptureReader& reader) {
    if (reader.mapping == nullptr) return 0;
    return (reader.mappingBytes - reader.layout.dataOffset) / StoredBytes(reader);
}

int32_t BeginPartedMap(CaptureReader& reader, int32_t capacity, int32_t keep, int32_t workers) {
    if (reader.mapping == nullptr || capacity <= 0 ||
        reader.position + int64_t{capacity} * StoredBytes(reader) > reader.mappingBytes)
        return 0;
    reader.partedChunk = nullptr;
    reader.partedMap = true;
    // Given up up to a multiple of kPartBytes only: the page cache may hold
    // the file in folios of up to a few megabytes, and giving up part of one
    // unmaps all of it, the kept samples and the new ones with it, which the
    // transform would then fault in one page at a time.
    const int64_t keptFrom = std::max(reader.layout.dataOffset, reader.position - int64_t{keep} * StoredBytes(reader));
    reader.partedForget = std::max(reader.forgottenBefore, keptFrom / kPartBytes * kPartBytes);
    reader.forgetPieces = reader.partedForget > reader.forgottenBefore
                              ? static_cast<int32_t>((reader.partedForget - 1) / kPartBytes -
                                                     reader.forgottenBefore / kPartBytes + 1)
                              : 1;
    return SetUpParts(reader, capacity, workers, 1) + reader.forgetPieces;
}

int32_t MapCaptureSamplesOn(CaptureReader& reader, int32_t capacity, int32_t keep, const TaskRunner* runner) {
    const int32_t tasks = BeginPartedMap(reader, capacity, keep, runner != nullptr ? runner->workers : 1);
    if (tasks == 0) return 0;
    RunTasks(runner, tasks, [&](int32_t part, int32_t) { MapPart(reader, part); });
    return EndPartedRead(reader);
}

bool CaptureEndsInMapping(const CaptureReader& reader) {
    if (reader.mapping == nullptr) return false;
    const int64_t fileBytes = DescriptorFileSize(reader.descriptor);
    const int64_t end = reader.dataEnd >= 0 ? std::min(reader.dataEnd, fileBytes) : fileBytes;
    return (end - reader.layout.dataOffset) / StoredBytes(reader) == MappedCaptureCount(reader);
}

int64_t CaptureSamplePosition(const CaptureReader& reader) {
    return (reader.position - reader.layout.dataOffset) / StoredBytes(reader);
}

int64_t ReadCaptureBytes(CaptureReader& reader, void* into, int64_t capacity) {
    return reader.supplier ? 0 : ReadBytes(reader, static_cast<std::byte*>(into), capacity);
}

bool SeekCapture(CaptureReader& reader, int64_t sample) {
    if (reader.supplier || !reader.seekable) return false;
    const int64_t byte = reader.layout.dataOffset + sample * StoredBytes(reader);
    if (!SeekDescriptor(reader.descriptor, byte)) return false;
    reader.position = byte;
    reader.ended = false;  // a seekable capture can be read again from there
    return true;
}

CaptureReader::~CaptureReader() {
    UnmapDescriptor(mapping, mappingBytes);
    if (descriptor >= 0 && ownsDescriptor) CloseDescriptor(descriptor);
}

}  // namespace tessaleon
