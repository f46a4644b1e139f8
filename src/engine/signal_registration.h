// Filing a requested signal under the channel group of its decimation factor.
#pragma once

#include <cstdint>

#include "engine/channel_sink.h"
#include "engine/sample_rate.h"
#include "engine/channelizer.h"

namespace tessaleon {

// True when the band f +- sampleRate/(2D) lies inside +-sampleRate/2, both
// bounds inclusive, evaluated exactly for every int64 f and rate. False for a
// decimation that is not a supported power of two or a rate that is not valid.
bool SignalFitsCapture(SampleRate sampleRate, Hertz frequency, int32_t decimation);

// The largest |f| that fits at this rate and factor: floor(fs (D - 1) / (2 D)).
int64_t HighestFittingOffset(SampleRate sampleRate, int32_t decimation);

// Files the signal (creating its factor's group when the factor is new) and
// opens its output file, or, given a sink of either kind, sends its samples
// there instead. A
// signal that does not fit, a factor whose band would have fewer bins than
// the block order gives (see BlockOrderFor), a channelizer that has already
// streamed, or a group whose memory cannot be had is refused: `usable` is
// cleared and false returned. Given an output `rate` (numerator > 0), the
// channel comes out at it from the group of `decimation` (see AppendChannel).
bool RegisterSignal(Channelizer& channelizer, Hertz frequency, int32_t decimation, AnySink sink = {},
                    SampleRate rate = {});

}  // namespace tessaleon
