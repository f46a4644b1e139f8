// Reading the capture in large requests of whole samples, converted to the
// values the engine holds as they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sample_types.h"
#include "engine/task_runner.h"

namespace tessaleon {

// Samples from the caller instead of a file: writes up to `capacity`
// samples into `into` and returns how many; 0 (or less) once they have ended.
using SampleSupplier = std::function<int64_t(ComplexInt16* into, int64_t capacity)>;
// A capture's stored bytes from the caller, in order: up to `capacity` bytes
// into `into`; how many, 0 at their end, -1 on an error.
using ByteSupplier = std::function<int64_t(void* into, int64_t capacity)>;

// Where a capture's samples lie and how they are stored.
struct CaptureLayout {
    SampleType type = SampleType::Ci16Le;
    int64_t dataOffset = 0;  // bytes before the first sample
    int64_t dataBytes = -1;  // bytes of samples from there; -1: to the end
};

// Destroying the reader closes the capture (and unmaps it).
struct CaptureReader {
    CaptureReader() = default;
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;
    ~CaptureReader();

    int descriptor = -1;
    bool ownsDescriptor = true;  // false for standard input
    bool seekable = false;
    SampleSupplier supplier;  // when set, the samples come from here, not the descriptor
    ByteSupplier byteSupplier;  // when set, the stored bytes come from here, not the descriptor
    CaptureLayout layout;
    int64_t position = 0;   // the next byte to read
    int64_t dataEnd = -1;   // the byte after the last sample; -1: none known
    std::function<bool()> stopRequested;  // true: the capture ends where it is
    std::vector<std::byte> staging;  // where converted types are read first, a part per worker
    std::vector<int64_t> partsRead;  // of a parallel read, per part
    std::vector<char> partsFailed;
    // The parallel read under way: samples wanted, into where, from which byte.
    void* partedChunk = nullptr;
    bool partedFloats = false;
    int32_t partedCapacity = 0;
    int64_t partSamples = 0;  // of each part but the last
    int64_t partedStart = 0;
    // A file whose stored bytes are the values held, mapped (MapCapture):
    // the file from its first byte, up to the end of its data when mapped.
    const void* mapping = nullptr;
    int64_t mappingBytes = 0;
    int64_t forgottenBefore = 0;  // the mapping's pages before this byte are given up
    bool partedMap = false;       // the parted read under way brings mapped pages in
    int64_t partedForget = 0;     // and gives up those before this byte
    int32_t forgetPieces = 0;     // in this many tasks after its parts
    bool ended = false;  // end of data, a stop or a read error: no further sample
    bool failed = false;  // it ended in a read error, not at the end of its data
};

// Opens the capture ("-" is standard input) for binary reading and moves to
// its first sample; null when it cannot be opened, is a directory or is
// shorter than its header.
using CaptureReaderPtr = std::unique_ptr<CaptureReader>;

CaptureReaderPtr OpenCapture(const std::string& path, const CaptureLayout& layout = {},
                           std::function<bool()> stopRequested = nullptr);
// A capture whose samples `supplier` gives, in order; it cannot seek.
CaptureReaderPtr OpenCapture(SampleSupplier supplier);
// A capture whose stored bytes `supplier` gives, in order, laid out as `layout` says; it cannot seek.
CaptureReaderPtr OpenCapture(ByteSupplier supplier, const CaptureLayout& layout);

// True when the capture's values are held as floats (see SampleTypeIsInteger16).
inline bool CaptureHoldsFloats(const CaptureReader& reader) { return !SampleTypeIsInteger16(reader.layout.type); }

// Reads up to `capacity` whole samples into `chunk`, waiting for more data
// until the request is full or the capture ends. Returns the number of
// samples; 0 once the capture has ended. A trailing part of a sample is
// dropped. The 16-bit form is for captures whose values are held as 16-bit
// integers, the float form (on the scale of 1) for the others; a supplier
// of samples gives only 16-bit ones.
template <HeldSample Held>
int32_t ReadCaptureSamples(CaptureReader& reader, Held* chunk, int32_t capacity);

// The same request read in parts on the runner's threads where the capture
// is a file that allows it (copying from the page cache is one thread's work
// otherwise); the same samples either way.
template <HeldSample Held>
int32_t ReadCaptureSamplesOn(CaptureReader& reader, Held* chunk, int32_t capacity, const TaskRunner* runner);

// The same read in parts that tasks take, any number at once, for a caller
// that runs them beside other work: BeginPartedRead returns the number of
// parts (0 where the capture is not read in parts: read it with
// ReadCaptureSamplesOn then), ReadCapturePart reads one (the worker's
// number below `workers`), and EndPartedRead, once every part is read,
// returns the samples read, as ReadCaptureSamplesOn would have.
template <HeldSample Held>
int32_t BeginPartedRead(CaptureReader& reader, Held* chunk, int32_t capacity, int32_t workers);
void ReadCapturePart(CaptureReader& reader, int32_t part, int32_t worker);
int32_t EndPartedRead(CaptureReader& reader);

// A capture file whose stored bytes are the values held can be read in
// place: mapped, its samples are used where the page cache holds them
// instead of being copied. MapCapture maps a seekable file up to the end of
// its data as it is now; false, changing nothing, where it cannot be (a
// stream, a converted type, a header that leaves the samples unaligned).
bool MapCapture(CaptureReader& reader);
// The mapped samples from the data's first one (16-bit or floats, as held),
// and how many whole ones there are; null and 0 when not mapped.
const void* MappedCaptureSamples(const CaptureReader& reader);
int64_t MappedCaptureCount(const CaptureReader& reader);
// A parted read (ended by EndPartedRead, parts read by ReadCapturePart) of
// the `capacity` mapped samples from the reader's position that brings
// their pages in, reading what the page cache lacks, instead of copying
// them, and gives up the pages before the `keep` samples before the
// position (all but at most 4 MB of them, on a boundary of the file's). The samples must lie in the mapping. EndPartedRead returns
// `capacity`, or 0 (the position unchanged) where some page could not be
// had, the file having shrunk: the samples are then to be read as usual.
// Returns the number of tasks (ReadCapturePart), the parts and the pieces
// of giving up the pages behind; 0 where the samples do not lie in the mapping.
int32_t BeginPartedMap(CaptureReader& reader, int32_t capacity, int32_t keep, int32_t workers);
// The same on the runner's threads, or on this one.
int32_t MapCaptureSamplesOn(CaptureReader& reader, int32_t capacity, int32_t keep, const TaskRunner* runner);
// True when the capture's data, as the file is now, ends where its mapping
// does: its last samples can be taken from the mapping.
bool CaptureEndsInMapping(const CaptureReader& reader);
// The reader's position as a sample of the data.
int64_t CaptureSamplePosition(const CaptureReader& reader);

// Up to `capacity` of the capture's stored bytes as they are, from where
// the reader is: fewer only where they end, stop or fail.
int64_t ReadCaptureBytes(CaptureReader& reader, void* into, int64_t capacity);

// Moves to capture sample `sample` of a seekable capture; false when it cannot.
bool SeekCapture(CaptureReader& reader, int64_t sample);


}  // namespace tessaleon
