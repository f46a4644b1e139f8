// WAV captures: RIFF/WAVE and its 64-bit form RF64 (and BW64), two channels
// taken as I then Q. Only the header is read here; the samples stay where
// they are and the engine reads them from the data chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine.h"

namespace tessaleon::files {

// Reads `count` bytes of the file from `offset` into `into`; false when they
// are not all there (the file ends before them) or cannot be read.
using ByteReader = std::function<bool(int64_t offset, void* into, size_t count)>;

struct WavFormat {
    const char* container = "WAV";  // "WAV", or "RF64" for a file with a ds64 chunk
    SampleType type = SampleType::Ci16Le;
    uint32_t sampleRate = 0;
    int64_t dataOffset = 0;  // where the data chunk's bytes start
    int64_t dataBytes = 0;   // how many of them there are
    std::optional<double> centreFrequency;  // from an 'auxi' or 'rcvr' chunk, when one gives it
    // The data chunk's size said "unknown" (0 or 0xFFFFFFFF, as a writer that
    // has not finished leaves it): the data is taken to the end of the file.
    bool sizeUnknown = false;
};

// True when the file's first four bytes are those of a WAV file: 'RIFF',
// 'RF64' or 'BW64', whatever its name.
bool HasWavMagic(const char first[4]);

// Reads the header of a file of `fileBytes` bytes; false, with the reason in
// `error`, when it is truncated, its data chunk runs past the end of the
// file, or its samples are not two channels of 8-, 16- or 32-bit PCM or of
// 32- or 64-bit IEEE float.
bool ParseWavHeader(const ByteReader& read, int64_t fileBytes, WavFormat& format, std::string& error);

}  // namespace tessaleon::files
