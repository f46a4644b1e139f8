// The last steps of a channel: the oscillator that removes the frequency
// finer than one bin, the scaling to the capture's amplitude, the conversion
// to 16 bits and the appending to the channel's file.
#pragma once

#include <cstdint>

#include "channel/channel_group.h"

namespace tessaleon {

// Phase, in turns, of the oscillator for output sample `index` of a channel
// in block `blockIndex`: it removes the channel's residual frequency and the
// constant phase that the whole-bin shift leaves on that block. Computed from
// integers, so it is exact however long the capture. Result in [0, 1).
double OscillatorTurns(const OutputChannel& channel, const ChannelGroup& group, int64_t index, int64_t blockIndex);

// Rotates band[0 .. emit-1] by the oscillator (sample samplesWritten + i),
// scales it to the capture's amplitude and stores it, truncated toward zero
// and clipped to the 16-bit range, in out[0 .. emit-1]. `band` comes from an
// unscaled inverse transform of the group's band size.
void CorrectFrequency(const OutputChannel& channel, const ChannelGroup& group, const ComplexFloat* band,
                      ComplexInt16* out, int32_t emit, int64_t blockIndex);

// CorrectFrequency without the conversion: the same values before they are
// truncated, so SaturateToInt16 of each part gives CorrectFrequency's sample.
void CorrectFrequencyToFloat(const OutputChannel& channel, const ChannelGroup& group, const ComplexFloat* band,
                             ComplexFloat* out, int32_t emit, int64_t blockIndex);

// Samples a part of CorrectFrequency's work begins on: each tile's rotation
// comes from its own exact phase, so parts that start on a tile give the
// same samples as one call.
inline constexpr int32_t kCorrectionTile = 512;

// CorrectFrequency for samples [first, first + count) of the `emit` only
// (band and out as for the whole); `first` is a multiple of kCorrectionTile.
void CorrectFrequencyPart(const OutputChannel& channel, const ComplexFloat* band, const ChannelGroup& group,
                          ComplexInt16* out, int32_t emit, int64_t blockIndex, int32_t first, int32_t count);

// CorrectFrequencyToFloat for samples [first, first + count) only, as
// CorrectFrequencyPart; `out` may be `band` itself (each sample is read
// before it is written).
void CorrectFrequencyToFloatPart(const OutputChannel& channel, const ComplexFloat* band, const ChannelGroup& group,
                                 ComplexFloat* out, int32_t emit, int64_t blockIndex, int32_t first, int32_t count);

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

// Appends out[0 .. emit-1] to the channel's file (or hands them to its sink).
// An emit of 0 ends the channel's output: its file is closed.
void WriteSamples(OutputChannel& channel, const ComplexInt16* out, int32_t emit);

// Hands out[0 .. emit-1] to the channel's float sink.
void WriteFloatSamples(OutputChannel& channel, const ComplexFloat* out, int32_t emit);

}  // namespace tessaleon
