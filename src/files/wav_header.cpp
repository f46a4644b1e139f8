#include "wav_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace tessaleon::files {

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

bool IdIs(const uint8_t* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

// "'fmt '", with anything unprintable as '?'.
std::string ChunkName(const uint8_t* id) {
    std::string name = "'";
    for (int k = 0; k < 4; ++k) name += id[k] >= 0x20 && id[k] < 0x7F ? static_cast<char>(id[k]) : '?';
    return name + "'";
}

constexpr uint32_t kSizeUnset = 0xFFFFFFFF;  // a 32-bit size that RF64 keeps in its ds64 chunk
constexpr uint16_t kPcm = 1, kIeeeFloat = 3, kExtensible = 0xFFFE;
// An extensible format's sub-format GUID: its tag, then these bytes.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Chunks before the data one are few (fmt, fact, LIST, JUNK, ...); a
// header of thousands is damage, not a recording.
constexpr int kMaxChunks = 4096;

// What each supported format and depth holds (8-bit PCM is unsigned).
struct Encoding {
    uint16_t tag, bits;
    SampleType type;
};
constexpr Encoding kEncodings[] = {{kPcm, 8, SampleType::Cu8},          {kPcm, 16, SampleType::Ci16Le},
                                   {kPcm, 32, SampleType::Ci32Le},      {kIeeeFloat, 32, SampleType::Cf32Le},
                                   {kIeeeFloat, 64, SampleType::Cf64Le}};

struct Fmt {
    uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;
    uint32_t rate = 0;
};

bool DecodeFmt(const uint8_t* body, uint32_t size, Fmt& fmt, std::string& error) {
    if (size < 16) {
        error = "its fmt chunk of " + std::to_string(size) + " bytes is too short (16 at least)";
        return false;
    }
    fmt.tag = Le16(body);
    fmt.channels = Le16(body + 2);
    fmt.rate = Le32(body + 4);
    fmt.blockAlign = Le16(body + 12);
    fmt.bits = Le16(body + 14);
    if (fmt.tag != kExtensible) return true;
    if (size < 40) {
        error = "its WAVE_FORMAT_EXTENSIBLE fmt chunk of " + std::to_string(size) + " bytes is too short (40)";
        return false;
    }
    fmt.tag = Le16(body + 24);
    if (std::memcmp(body + 26, kSubFormatTail, sizeof kSubFormatTail) != 0 || (fmt.tag != kPcm && fmt.tag != kIeeeFloat)) {
        error = "its WAVE_FORMAT_EXTENSIBLE sub-format is neither PCM nor IEEE float";
        return false;
    }
    return true;
}

bool SampleTypeOf(const Fmt& fmt, SampleType& type, std::string& error) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "0x%04X", fmt.tag);
    if (fmt.tag != kPcm && fmt.tag != kIeeeFloat) {
        error = std::string("format tag ") + tag + " is neither PCM (1) nor IEEE float (3)";
        return false;
    }
    if (fmt.channels != 2) {
        error = fmt.channels == 1 ? "one channel: a real signal, while I/Q needs two (I then Q)"
                                  : std::to_string(fmt.channels) + " channels, while I/Q needs two (I then Q)";
        return false;
    }
    bool known = false;
    for (const Encoding& encoding : kEncodings) {
        if (encoding.tag == fmt.tag && encoding.bits == fmt.bits) {
            type = encoding.type;
            known = true;
        }
    }
    if (!known) {
        error = std::to_string(fmt.bits) + "-bit " + (fmt.tag == kPcm ? "PCM is not supported (8, 16 or 32 bits)"
                                                                      : "IEEE float is not supported (32 or 64 bits)");
        return false;
    }
    if (fmt.blockAlign != SampleTypeBytes(type)) {
        error = "its block align of " + std::to_string(fmt.blockAlign) + " bytes does not match two channels of " +
                std::to_string(fmt.bits) + " bits";
        return false;
    }
    if (fmt.rate == 0) {
        error = "its sample rate is 0";
        return false;
    }
    return true;
}

// The 64-bit sizes of an RF64 file's ds64 chunk.
struct Ds64 {
    uint64_t dataSize = 0;
    std::vector<std::pair<std::string, uint64_t>> table;  // other chunks of more than 4 GiB
};

bool ReadDs64(const ByteReader& read, int64_t body, uint32_t size, Ds64& ds64, std::string& error) {
    uint8_t fixed[28];
    if (size < sizeof fixed || !read(body, fixed, sizeof fixed)) {
        error = "truncated header: its ds64 chunk is shorter than the 28 bytes of its sizes";
        return false;
    }
    ds64.dataSize = Le64(fixed + 8);
    const uint32_t entries = std::min<uint32_t>(Le32(fixed + 24), (size - 28) / 12);
    for (uint32_t k = 0; k < entries; ++k) {
        uint8_t entry[12];
        if (!read(body + 28 + 12 * int64_t{k}, entry, sizeof entry)) break;
        ds64.table.emplace_back(std::string(reinterpret_cast<const char*>(entry), 4), Le64(entry + 4));
    }
    return true;
}

// True when whole chunks fill the file from `position` to its end (or
// nothing is left there): what a writer that finished puts after a data
// chunk, and a writer's unfinished samples almost never look like.
bool ChunksFillTheRest(const ByteReader& read, int64_t position, int64_t fileBytes) {
    for (int chunks = 0; position < fileBytes && chunks < kMaxChunks; ++chunks) {
        uint8_t chunk[8];
        if (position > fileBytes - 8 || !read(position, chunk, sizeof chunk)) return false;
        for (int k = 0; k < 4; ++k) {
            if (chunk[k] < 0x20 || chunk[k] >= 0x7F) return false;
        }
        const uint32_t size = Le32(chunk + 4);
        position += 8 + int64_t{size};
        if (position == fileBytes) return true;  // a last pad byte may be left out
        position += size & 1;
    }
    return position == fileBytes;
}

// The RIFF header: 'RIFF' (or RF64, BW64) and the form WAVE; true for RF64.
bool ReadRiffHeader(const ByteReader& read, int64_t fileBytes, bool& rf64, std::string& error) {
    uint8_t head[12];
    if (fileBytes < 12 || !read(0, head, sizeof head)) {
        error = "truncated header: " + std::to_string(fileBytes) + " bytes, fewer than a RIFF header's 12";
        return false;
    }
    if (!HasWavMagic(reinterpret_cast<const char*>(head))) {
        error = "not a WAV file (it starts with " + ChunkName(head) + ")";
        return false;
    }
    if (!IdIs(head + 8, "WAVE")) {
        error = "a RIFF file of form " + ChunkName(head + 8) + ", not WAVE";
        return false;
    }
    rf64 = !IdIs(head, "RIFF");
    return true;
}

// The size of chunk number `index` of an RF64 file: the first is its ds64
// chunk, which it reads; a later one without a 32-bit size takes its size
// from there.
bool Rf64ChunkSize(const ByteReader& read, const uint8_t* chunk, int index, int64_t body, Ds64& ds64, uint64_t& size,
                   std::string& error) {
    const uint32_t size32 = Le32(chunk + 4);
    if (index == 0) {
        if (!IdIs(chunk, "ds64")) {
            error = "an RF64 file whose first chunk is " + ChunkName(chunk) + ", not ds64";
            return false;
        }
        return ReadDs64(read, body, size32, ds64, error);
    }
    if (size32 != kSizeUnset) return true;
    bool found = IdIs(chunk, "data");
    if (found) size = ds64.dataSize;
    for (const auto& [id, bytes] : ds64.table) {
        if (!found && std::memcmp(id.data(), chunk, 4) == 0) {
            size = bytes;
            found = true;
        }
    }
    if (!found) {
        error = "its chunk " + ChunkName(chunk) + " has no size (0xFFFFFFFF) and none in the ds64 chunk";
        return false;
    }
    return true;
}

// The data chunk at `body`, of `size` bytes with `left` bytes of the file
// from there: where the samples lie.
bool TakeDataChunk(const ByteReader& read, int64_t fileBytes, int64_t body, uint64_t size, uint64_t left,
                   WavFormat& format, std::string& error) {
    format.dataOffset = body;
    // A writer that has not finished (or was stopped) leaves the
    // size at 0 or all ones, and sox writing to a pipe, which it cannot
    // seek back in, leaves 0x7ffff000: the samples are then what the file
    // holds. A size of 0 that whole chunks follow is a recording of no samples.
    constexpr uint64_t kSoxPipeSize = 0x7ffff000;
    format.sizeUnknown = (size == 0 && !ChunksFillTheRest(read, body, fileBytes)) || size == kSizeUnset ||
                         size == std::numeric_limits<uint64_t>::max() || (size == kSoxPipeSize && size > left);
    if (format.sizeUnknown) size = left;
    if (size > left) {
        error = "its data chunk of " + std::to_string(size) + " bytes runs past the end of the file (" +
                std::to_string(left) + " bytes from byte " + std::to_string(body) + ")";
        return false;
    }
    format.dataBytes = static_cast<int64_t>(size);
    return true;
}

// The fmt chunk: the samples' type and rate.
bool TakeFmtChunk(const ByteReader& read, int64_t body, uint64_t size, uint64_t left, WavFormat& format,
                  std::string& error) {
    uint8_t fmtBody[40] = {};
    const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(size, sizeof fmtBody));
    if (size > left || !read(body, fmtBody, wanted)) {
        error = "truncated header: its fmt chunk runs past the end of the file";
        return false;
    }
    Fmt fmt;
    if (!DecodeFmt(fmtBody, static_cast<uint32_t>(std::min<uint64_t>(size, kSizeUnset)), fmt, error) ||
        !SampleTypeOf(fmt, format.type, error))
        return false;
    format.sampleRate = fmt.rate;
    return true;
}

// Receivers' recordings say where they were tuned: an 'auxi' chunk (two
// SYSTEMTIMEs, then the centre as a 32-bit unsigned number of hertz) or a
// Perseus 'rcvr' chunk (the centre first, 32-bit). 0 is what a writer that
// did not know leaves there.
void TakeTuning(const ByteReader& read, const uint8_t* chunk, int64_t body, uint64_t size, WavFormat& format) {
    uint8_t tuning[36];
    if (IdIs(chunk, "auxi") && size >= 36 && read(body, tuning, 36) && Le32(tuning + 32) != 0)
        format.centreFrequency = Le32(tuning + 32);
    if (IdIs(chunk, "rcvr") && size >= 4 && read(body, tuning, 4) && static_cast<int32_t>(Le32(tuning)) > 0)
        format.centreFrequency = static_cast<int32_t>(Le32(tuning));
}

}  // namespace

bool HasWavMagic(const char first[4]) {
    return std::memcmp(first, "RIFF", 4) == 0 || std::memcmp(first, "RF64", 4) == 0 || std::memcmp(first, "BW64", 4) == 0;
}

bool ParseWavHeader(const ByteReader& read, int64_t fileBytes, WavFormat& format, std::string& error) {
    bool rf64 = false;
    if (!ReadRiffHeader(read, fileBytes, rf64, error)) return false;
    format.container = rf64 ? "RF64" : "WAV";
    Ds64 ds64;
    bool haveFmt = false;
    // The chunks in order, up to the data chunk.
    int64_t position = 12;
    for (int chunks = 0;; ++chunks) {
        uint8_t chunk[8];
        if (chunks == kMaxChunks) {
            error = "more than " + std::to_string(kMaxChunks) + " chunks before its data chunk";
            return false;
        }
        if (position > fileBytes - 8 || !read(position, chunk, sizeof chunk)) {
            error = "truncated header: the file ends (at byte " + std::to_string(fileBytes) + ") before a data chunk";
            return false;
        }
        const int64_t body = position + 8;
        uint64_t size = Le32(chunk + 4);
        if (rf64 && !Rf64ChunkSize(read, chunk, chunks, body, ds64, size, error)) return false;
        const uint64_t left = static_cast<uint64_t>(fileBytes - body);
        if (IdIs(chunk, "data")) {
            if (!haveFmt) {
                error = "its data chunk comes before any fmt chunk";
                return false;
            }
            return TakeDataChunk(read, fileBytes, body, size, left, format, error);
        }
        if (IdIs(chunk, "fmt ")) {
            if (!TakeFmtChunk(read, body, size, left, format, error)) return false;
            haveFmt = true;
        }
        TakeTuning(read, chunk, body, size, format);
        if (size > left) {
            error = "truncated header: its chunk " + ChunkName(chunk) + " runs past the end of the file";
            return false;
        }
        position = body + static_cast<int64_t>(size + (size & 1));  // chunks are word-aligned
    }
}

}  // namespace tessaleon::files
