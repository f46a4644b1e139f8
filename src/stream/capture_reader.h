// Reading the capture file in large requests of whole samples.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dsp/sample_types.h"
#include "dsp/task_runner.h"

namespace tessaleon {

// Samples from the caller instead of a file: writes up to `capacity`
// samples into `into` and returns how many; 0 (or less) once they have ended.
using SampleSupplier = std::function<int64_t(ComplexInt16* into, int64_t capacity)>;

struct CaptureReader {
    int descriptor = -1;
    SampleSupplier supplier;  // when set, the samples come from here, not the descriptor
    bool ended = false;       // end of file or a read error: no further sample
};

// Opens the capture for binary reading; null when it cannot be opened or is a directory.
CaptureReader* OpenCapture(const std::string& path);
// A capture whose samples `supplier` gives, in order; it cannot seek.
CaptureReader* OpenCapture(SampleSupplier supplier);

// Reads up to `capacity` whole samples into `chunk`, waiting for more data
// until the request is full or the file ends. Returns the number of samples;
// 0 once the capture has ended. One to three trailing bytes are dropped.
int32_t ReadCaptureSamples(CaptureReader& reader, ComplexInt16* chunk, int32_t capacity);

// The same request read in parts on the runner's threads where the capture
// is a file that allows it (copying from the page cache is one thread's work
// otherwise); the same samples either way.
int32_t ReadCaptureSamplesOn(CaptureReader& reader, ComplexInt16* chunk, int32_t capacity, const TaskRunner* runner);

// Moves to capture sample `sample` of a seekable capture; false when it cannot.
bool SeekCapture(CaptureReader& reader, int64_t sample);

void CloseCapture(CaptureReader*& reader);

}  // namespace tessaleon
