// Start's read loop, for the exported Start and for programs built on the
// library's internals that want to follow its progress.
#pragma once

#include <cstdint>
#include <functional>

#include "interface/channelizer.h"

namespace tessaleon {

// Called after each read with the number of capture samples read so far.
using CaptureProgress = std::function<void(int64_t samplesRead)>;

// Reads the whole capture, feeds it to block assembly and finishes the stream. Returns false, changing nothing,
// when the channelizer is not usable or the capture cannot be opened.
bool RunCapture(Channelizer& channelizer, const CaptureProgress& progress = {});

}  // namespace tessaleon
