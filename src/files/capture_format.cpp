/*
 * Decides how the bytes of a capture are to be read: container, sample type, where the samples
 * start and end, and the rate and centre where a header gives them. ReadCaptureFormat tries SigMF
 * metadata first, then a WAV header, and treats what is left as raw samples, after turning away
 * foreign containers it can recognise. ReadSigmf and ReadWav fill the one CaptureFormat passed to
 * them and throw when a header contradicts itself or the file. The helpers that look into the data
 * are skipped for a stream.
 */
#include "capture_format.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/engine.h"
#include "tool_error.h"
#include "wav_header.h"

namespace tessaleon::files {

namespace {

// Asks the engine with only the path filled in, so type, offset and length play no part in the
// answer.
bool IsStream(const std::string& path) {
    engine::CaptureSource source;
    source.path = path;
    return engine::CaptureIsStream(source);
}

// The size of a regular file; -1 for anything else (reading it says why).
int64_t RegularFileBytes(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return -1;
    const auto bytes = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<int64_t>(bytes);
}

// Copies what the metadata states, then works out dataBytes only if bytes follow the samples;
// otherwise it stays -1, which reads to the end of the file.
void ReadSigmf(const CaptureFiles& files, bool stream, CaptureFormat& format) {
    CaptureMetadata metadata;
    std::string error;
    if (!ReadCaptureMetadata(files.metadata, metadata, error))
        throw FileError(files.metadata, "capture metadata " + files.metadata + ": " + error);
    format.container = "SigMF";
    format.type = metadata.type;
    format.sampleRate = metadata.sampleRate;
    format.centreFrequency = metadata.centreFrequency;
    format.warnings = metadata.warnings;
    format.carried = metadata.carried;
    format.dataOffset = metadata.headerBytes;
    if (metadata.trailingBytes == 0) return;
    if (stream)
        throw FileError(files.metadata,
                        "capture metadata " + files.metadata + ": core:trailing_bytes " +
                        std::to_string(metadata.trailingBytes) + ": the data " + files.data +
                        " is a stream, whose end is not known before it comes");
    const int64_t bytes = RegularFileBytes(files.data);
    if (bytes < 0) return;
    // Compared in two steps, so that two huge values from the metadata are not added and cannot
    // overflow. With 1000 bytes, a header of 100 and 50 trailing, 50 is no more than 900 and
    // dataBytes becomes 850.
    if (metadata.headerBytes > bytes || metadata.trailingBytes > bytes - metadata.headerBytes)
        throw FileError(files.metadata,
                        "capture metadata " + files.metadata + ": core:header_bytes " +
                        std::to_string(metadata.headerBytes) + " and core:trailing_bytes " +
                        std::to_string(metadata.trailingBytes) + " come to more than the " + std::to_string(bytes) +
                        " bytes of " + files.data);
    format.dataBytes = bytes - metadata.headerBytes - metadata.trailingBytes;
}

// What a file that the tool does not read as a container is, when its first
// bytes say it is one whose header would otherwise be read as samples: how
// to give it instead. Empty for anything else.
std::string ForeignContainer(const std::string& path) {
    // A tar header block is 512 bytes, the longest stretch examined below. The -1 of a missing or
    // special file falls under the limit too, so those also give an empty answer.
    if (RegularFileBytes(path) < 512) return "";
    std::ifstream file(path, std::ios::binary);
    std::string head(512, '\0');
    if (!file.read(head.data(), static_cast<std::streamsize>(head.size()))) return "";
    const auto at = [&head](size_t offset, const char* text) { return head.compare(offset, std::strlen(text), text) == 0; };
    // A tar header has its magic at offset 257 and the first member's name at offset 0, ended by a
    // NUL when shorter than its field.
    if (at(257, "ustar")) {
        // A SigMF archive is a tar of a recording's .sigmf-meta and .sigmf-data.
        const std::string member = head.substr(0, head.find('\0'));
        // The archive's own name or that of its first member is enough, so a renamed archive still
        // gets the SigMF advice.
        const bool sigmf = path.ends_with(".sigmf") || member.ends_with(".sigmf-meta") || member.ends_with(".sigmf-data");
        return sigmf ? "a SigMF archive (a tar file): unpack it (tar -xf) and give its .sigmf-meta"
                     : "a tar archive: unpack it (tar -xf) and give the capture in it";
    }
    // An IFF file starts with FORM and a four-byte size, so its form type is at offset 8.
    if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC")))
        return "an AIFF file: convert it to WAV (sox FILE -t wav OUT.wav) or give --type to read it as raw samples";
    if (at(0, "riff") && at(4, "\x2e\x91\xcf\x11"))
        return "a Wave64 file: convert it to WAV or RF64, or give --type to read it as raw samples";
    if (at(0, "fLaC")) return "a FLAC file: convert it to WAV (sox FILE -t wav OUT.wav)";
    return "";
}

// True when the file is a WAV file, whose header is then in `format`.
bool ReadWav(const std::string& path, CaptureFormat& format) {
    const int64_t bytes = RegularFileBytes(path);
    std::ifstream file(path, std::ios::binary);
    char magic[4];
    // The size test also catches the -1 of anything but a regular file. Returning false leaves
    // `format` as it was, so the caller can go on to treat the file as raw.
    if (bytes < 4 || !file.read(magic, sizeof magic) || !HasWavMagic(magic)) return false;
    const ByteReader read = [&file](int64_t offset, void* into, size_t count) {
        // A read that ran past the end leaves the fail bit set, and seekg would then not move;
        // clearing first keeps one short read from spoiling the next.
        file.clear();
        file.seekg(offset);
        return static_cast<bool>(file.read(static_cast<char*>(into), static_cast<std::streamsize>(count)));
    };
    WavFormat wav;
    std::string error;
    // The magic has matched by now, so a header that does not parse stops the run instead of
    // falling back to raw samples.
    if (!ParseWavHeader(read, bytes, wav, error))
        throw FileError(path, "capture " + path + " (" + wav.container + "): " + error);
    format.container = wav.container;
    format.type = wav.type;
    format.sampleRate = wav.sampleRate;
    format.centreFrequency = wav.centreFrequency;
    format.dataOffset = wav.dataOffset;
    format.dataBytes = wav.dataBytes;
    if (wav.sizeUnknown)
        format.warnings.push_back("warning: capture " + path +
                                  ": the size of its data chunk is not filled in (as a writer that has not finished "
                                  "leaves it); its samples are taken to be the " +
                                  std::to_string(wav.dataBytes) + " bytes to the end of the file");
    return true;
}

struct ShortTypeName {
    const char* name;
    SampleType type;
};
// Names here must be lower case, because ShortTypeNamed folds only its input. Several names may
// share a type, and ParseCaptureTypeName lists them in this order.
constexpr ShortTypeName kShortTypeNames[] = {
    {"cu8", SampleType::Cu8},      {"uc8", SampleType::Cu8},      {"cs8", SampleType::Ci8},
    {"sc8", SampleType::Ci8},      {"cs16", SampleType::Ci16Le},  {"sc16", SampleType::Ci16Le},
    {"cf32", SampleType::Cf32Le},  {"fc32", SampleType::Cf32Le},  {"cfile", SampleType::Cf32Le},
    {"cf64", SampleType::Cf64Le},  {"fc64", SampleType::Cf64Le},  {"cs32", SampleType::Ci32Le},
    {"sc32", SampleType::Ci32Le}};

std::optional<SampleType> ShortTypeNamed(std::string name) {
    // The cast matters where char is signed: std::tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const ShortTypeName& entry : kShortTypeNames) {
        if (name == entry.name) return entry.type;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SampleType> SampleTypeOfName(const std::string& path) {
    const std::string extension = std::filesystem::path(path).extension().string();
    // No extension gives an empty string and a final dot gives ".", both shorter than 2. Otherwise
    // the dot is dropped, so rec.CS16 is looked up as CS16 and found as ci16_le.
    if (extension.size() < 2) return std::nullopt;
    return ShortTypeNamed(extension.substr(1));
}

bool ParseCaptureTypeName(const std::string& name, SampleType& type, std::string& error) {
    if (const auto named = ShortTypeNamed(name)) {
        type = *named;
        return true;
    }
    // Reached only when no short name matches; on failure the short names are appended to the
    // reason already in `error`.
    if (ParseSampleTypeName(name, type, error)) return true;
    error += "; the short names are";
    for (const ShortTypeName& entry : kShortTypeNames) error += std::string(" ") + entry.name;
    return false;
}

CaptureFormat ReadCaptureFormat(const CaptureFiles& files, std::optional<SampleType> type) {
    CaptureFormat format;
    const bool stream = IsStream(files.data);
    bool contained = false;
    if (!files.metadata.empty()) {
        ReadSigmf(files, stream, format);
        contained = true;
    } else if (!stream) {
        contained = ReadWav(files.data, format);
    }
    // Only an explicit --type skips this check. A type read from the extension does not, so a FLAC
    // file of 512 bytes or more named rec.cs16 is still refused.
    if (!contained && !stream && !type) {
        // Its header would come out as samples, the outputs shifted and noisy.
        if (const std::string what = ForeignContainer(files.data); !what.empty())
            throw FileError(files.data, "capture " + files.data + ": is " + what);
    }
    if (!contained) {
        const auto named = SampleTypeOfName(files.data);
        // --type beats the extension, which beats ci16_le: x.cf32 with --type cs16 is read as
        // ci16_le, and its origin is "--type".
        format.type = type.value_or(named.value_or(SampleType::Ci16Le));
        format.typeOrigin = type ? "--type" : named ? "the name" : "the default";
    } else if (type && *type != format.type) {
        // A --type equal to the container's own type passes without a word and changes nothing.
        throw InputError(std::string("--type ") + SampleTypeName(*type) + ": the capture " + files.data + " is " +
                         (format.container == "SigMF" ? "a SigMF recording" : "a " + format.container + " file") +
                         " of " + SampleTypeName(format.type) + " samples (its " +
                         (format.container == "SigMF" ? "metadata" : "header") +
                         " says so); --type is for raw captures");
    }
    return format;
}

}  // namespace tessaleon::files
