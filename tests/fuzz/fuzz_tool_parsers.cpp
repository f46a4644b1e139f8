// Drives the tool's parsers with arbitrary text: frequencies, signal
// requests and part numbers, SigMF metadata and part manifests. The first
// byte chooses the parser, the rest is the text.
#include <cstdint>
#include <string>

#include "frequency.h"
#include "json_file.h"
#include "parts.h"
#include "sigmf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    using namespace tessaleon::cli;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string error;
    switch (data[0] % 4) {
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
        default: {
            nlohmann::json json;
            PartManifest manifest;
            if (ParseJsonText(text, json, error)) DecodePartManifest(json, manifest, error);
            break;
        }
    }
    return 0;
}
