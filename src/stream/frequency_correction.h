// The last steps of a channel: the oscillator that removes the frequency
// finer than one bin, the scaling to the capture's amplitude, the conversion
// to the output type and the handing of the samples to the channel's file or sink.
#pragma once

#include <cstdint>

#include "channel/channel_group.h"

namespace tessaleon {

// Phase, in turns, of the oscillator for output sample `index` of a channel
// in block `blockIndex`: it removes the channel's residual frequency and the
// constant phase that the whole-bin shift leaves on that block. Computed from
// integers, so it is exact however long the capture. Result in [0, 1).
double OscillatorTurns(const OutputChannel& channel, const ChannelGroup& group, int64_t index, int64_t blockIndex);

// Makes the channel's table of rotations within a tile for its frequency in
// the group, so that CorrectFrequency does not make it on every call; again
// whenever the channel's frequency changes. Without it (or with it made for
// another frequency) CorrectFrequency makes the same values itself.
void PrepareCorrection(OutputChannel& channel, const ChannelGroup& group);

// Samples a part of CorrectFrequency's work begins on: each tile's rotation
// comes from its own exact phase, so parts that start on a tile give the
// same samples as one call.
inline constexpr int32_t kCorrectionTile = 512;

// Rotates band[i] by the oscillator (sample samplesWritten + i), scales it
// to the capture's amplitude and stores it in out[i], for i in [first, first
// + count) of the block's `emit` samples; `first` is a multiple of
// kCorrectionTile, and first = 0, count = emit is the whole block. `band`
// comes from an unscaled inverse transform of the group's band size.
// 16-bit samples are truncated toward zero and clipped to their range; float
// samples are the same values before that, so SaturateToInt16 of each part
// gives the 16-bit sample. `out` may be `band` itself for floats (each
// sample is read before it is written).
template <HeldSample Sample>
void CorrectFrequency(const OutputChannel& channel, const ChannelGroup& group, const ComplexFloat* band, Sample* out,
                      int32_t emit, int64_t blockIndex, int32_t first, int32_t count);

// The same computed the straightforward way, sample by sample, with the
// phase from OscillatorTurns and the library's sine and cosine; the
// reference that CorrectFrequency must match within one unit of the output.
void CorrectFrequencyReference(const OutputChannel& channel, const ChannelGroup& group, const ComplexFloat* band,
                               ComplexInt16* out, int32_t emit, int64_t blockIndex);

// Float to 16 bits: truncation toward zero, saturating at -32768 and 32767.
inline int16_t SaturateToInt16(float value) {
    const float clipped = value < -32768.0f ? -32768.0f : (value > 32767.0f ? 32767.0f : value);
    return static_cast<int16_t>(static_cast<int32_t>(clipped));
}

// Appends out[0 .. emit-1] to the channel's file or hands them to its sink
// (of the samples' type), through its resampler when it has one. An emit of
// 0 ends the output of a channel without one: its file is closed.
template <HeldSample Sample>
void WriteSamples(OutputChannel& channel, const Sample* out, int32_t emit);

// Appends `count` samples to the channel's file or hands them to its sink.
template <HeldSample Sample>
void HandOver(OutputChannel& channel, const Sample* out, int32_t count);

}  // namespace tessaleon
