// Drives the tool's parsers with arbitrary text: frequencies, signal
// requests and part numbers, SigMF metadata, part manifests and WAV headers.
// The first byte chooses the parser, the rest is the text.
#include <cstdint>
#include <cstring>
#include <string>

#include "frequency.h"
#include "json_file.h"
#include "parts.h"
#include "sigmf.h"
#include "wav_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    using namespace tessaleon::files;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string error;
    switch (data[0] % 5) {
        case 0: ParseHertz(text, error); break;
        case 1:
            ParseSignal(text, error);
            ParsePart(text, error);
            break;
        case 2: {
            nlohmann::json json;
            CaptureMetadata metadata;
            if (ParseJsonText(text, json, error)) DecodeCaptureMetadata(json, metadata, error);
            break;
        }
        case 3: {
            nlohmann::json json;
            PartManifest manifest;
            if (ParseJsonText(text, json, error)) DecodePartManifest(json, manifest, error);
            break;
        }
        default: {
            const auto read = [&text](int64_t offset, void* into, size_t count) {
                if (offset < 0 || static_cast<uint64_t>(offset) > text.size() || count > text.size() - static_cast<size_t>(offset))
                    return false;
                std::memcpy(into, text.data() + offset, count);
                return true;
            };
            WavFormat format;
            ParseWavHeader(read, static_cast<int64_t>(text.size()), format, error);
            break;
        }
    }
    return 0;
}
