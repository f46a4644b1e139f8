// Turning a capture's stored I/Q pairs into the values the engine holds: 16-bit
// integers for the types that fit them exactly, floats on the scale of 1 for
// the rest (the block transform multiplies those by 32768, so that full scale
// of every type is full scale of ci16).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/sample_types.h"

namespace tessaleon {

// True when the type's bytes are already the engine's values (ci16_le into
// 16-bit blocks, cf32_le into float blocks), so they are read into place.
bool SampleTypeIsStoredAsHeld(SampleType type);

// `count` pairs of a type for which SampleTypeIsInteger16 holds: ci16_be
// swapped, ci8 x 256, cu8 256 x - 32640 (that is (x - 127.5) x 256).
void ConvertToInt16Samples(SampleType type, const std::byte* in, int64_t count, ComplexInt16* out);

// `count` pairs of any other type, on the scale of 1: cu16 (x - 32767.5) / 32768,
// ci32 x / 2^31, cf32 as stored, cf64 rounded to float (one beyond float's
// range to a value beyond kFloatSampleBound, which the block transform
// clamps); a value that is not a number or is infinite becomes 0.
void ConvertToFloatSamples(SampleType type, const std::byte* in, int64_t count, ComplexFloat* out);

}  // namespace tessaleon
