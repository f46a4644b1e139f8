// What a capture is, told by its name and its first bytes: a SigMF recording
// (metadata beside it), a WAV file ('RIFF', 'RF64' or 'BW64' at its start,
// whatever its name) or raw samples of the type asked for (ci16_le unless
// told). A stream (standard input, a FIFO) cannot be looked into without
// losing what was looked at, so without SigMF metadata it is raw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sigmf.h"

namespace tessaleon::files {

struct CaptureFormat {
    std::string container = "raw";  // "raw", "SigMF", "WAV" or "RF64"
    SampleType type = SampleType::Ci16Le;
    int64_t dataOffset = 0;  // where the samples start in the data file
    int64_t dataBytes = -1;  // how many bytes they take; -1: to the end
    // What the container says, when it says it.
    std::optional<double> sampleRate;
    std::optional<double> centreFrequency;
    std::vector<std::string> warnings;  // for standard error; the run goes on
    CarriedMetadata carried;            // from SigMF metadata, into every output's
    // Where the type came from, for the summary: "--type", "the name", "the
    // default" (a raw capture's) or "" (a container's header).
    std::string typeOrigin;
};

// The type that a raw capture's name gives by its extension, as inspectrum
// and GNU Radio users name their files: .cu8 .uc8 (cu8), .cs8 .sc8 (ci8),
// .cs16 .sc16 (ci16_le), .cf32 .fc32 .cfile (cf32_le), .cf64 .fc64 (cf64_le),
// .cs32 .sc32 (ci32_le), in either case; none for any other name.
std::optional<SampleType> SampleTypeOfName(const std::string& path);

// --type: a SigMF name (ci16_le, cf32_le, cu8, ...) or one of the short names
// above without their dot (cf32, cs16, cfile, ...). False, with a reason
// that lists both kinds, for anything else.
bool ParseCaptureTypeName(const std::string& name, SampleType& type, std::string& error);

// The format of the capture that `files` locates. `type` is --type: the type
// of a raw capture; a container's own type stands, and a --type that
// differs from it is refused. Throws InputError naming the file and the
// reason. A data file that cannot be opened is taken as raw, for the
// reading of it to say why. A raw capture without `type` is of the type its
// name gives, else ci16_le.
CaptureFormat ReadCaptureFormat(const CaptureFiles& files, std::optional<SampleType> type);

}  // namespace tessaleon::files
