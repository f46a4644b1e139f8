/*
 * Turns stored I/Q bytes into the 16-bit or float samples the engine works on, with one simple
 * loop per stored format. The two public converters pick the loop by type and treat the output
 * pairs as one run of 2 * count scalars, so a pair must be two values with no padding. A type
 * meant for the other converter falls to the default case and leaves the output unwritten. No
 * state is kept between calls.
 */
#include "stream/sample_conversion.h"

#include <cmath>
#include <cstring>

#include "dsp/vector_buffer.h"
#include "dsp/vector_clones.h"

namespace tessaleon {

namespace {

// Unaligned little- and big-endian loads the compiler turns into plain or
// byte-swapping vector loads.
template <typename T>
T Load(const std::byte* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

TESSALEON_VECTOR_CLONES void SwapInt16(const std::byte* in, int64_t values, int16_t* out) {
    // The swap works on unsigned bits and the cast brings the sign back: bytes FF FE load as
    // 0xFEFF, swap to 0xFFFE and become -2.
    for (int64_t k = 0; k < values; ++k) out[k] = static_cast<int16_t>(__builtin_bswap16(Load<uint16_t>(in + 2 * k)));
}

TESSALEON_VECTOR_CLONES void WidenInt8(const std::byte* in, int64_t values, int16_t* out) {
    // The int8_t cast comes first so that byte 0x80 counts as -128 and gives -32768, the lowest
    // int16_t; 127 gives 32512, so no product overflows.
    for (int64_t k = 0; k < values; ++k) out[k] = static_cast<int16_t>(static_cast<int8_t>(in[k]) * 256);
}

TESSALEON_VECTOR_CLONES void WidenUint8(const std::byte* in, int64_t values, int16_t* out) {
    // Bytes 0 and 255 give -32640 and 32640, within int16_t; 127 and 128 give -128 and 128, zero
    // lying between them.
    for (int64_t k = 0; k < values; ++k) out[k] = static_cast<int16_t>(static_cast<uint8_t>(in[k]) * 256 - 32640);
}

TESSALEON_VECTOR_CLONES void ScaleUint16(const std::byte* in, int64_t values, float* out) {
    for (int64_t k = 0; k < values; ++k)
        out[k] = (static_cast<float>(Load<uint16_t>(in + 2 * k)) - 32767.5f) * (1.0f / 32768.0f);
}

TESSALEON_VECTOR_CLONES void ScaleInt32(const std::byte* in, int64_t values, float* out) {
    // The cast rounds to float's 24 significant bits, so 2147483647 becomes 2^31 and yields
    // exactly 1.0.
    for (int64_t k = 0; k < values; ++k) out[k] = static_cast<float>(Load<int32_t>(in + 4 * k)) * (1.0f / 2147483648.0f);
}

TESSALEON_VECTOR_CLONES void SwapFloat(const std::byte* in, int64_t values, float* out) {
    for (int64_t k = 0; k < values; ++k) {
        // Bytes are put in order while still an integer; only then are the bits viewed as a float
        // and tested for being finite.
        const uint32_t bits = __builtin_bswap32(Load<uint32_t>(in + 4 * k));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        out[k] = FiniteOrZero(value);
    }
}

TESSALEON_VECTOR_CLONES void ZeroNonFinite(float* values, int64_t count) {
    for (int64_t k = 0; k < count; ++k) values[k] = FiniteOrZero(values[k]);
}

TESSALEON_VECTOR_CLONES void NarrowDouble(const std::byte* in, int64_t values, float* out) {
    // A finite double beyond float's range stays finite (the block transform
    // clamps it to the bound of float samples and counts it); NaN and
    // infinities become 0 as in every float type.
    constexpr double kWithinFloat = 2.0 * kFloatSampleBound;
    for (int64_t k = 0; k < values; ++k) {
        const double value = Load<double>(in + 8 * k);
        // The clamp is done in double, before the cast, because casting a value outside float's
        // range is undefined.
        out[k] = !std::isfinite(value) ? 0.0f
                                      : static_cast<float>(value > kWithinFloat    ? kWithinFloat
                                                           : value < -kWithinFloat ? -kWithinFloat
                                                                                   : value);
    }
}

}  // namespace

bool SampleTypeIsStoredAsHeld(SampleType type) { return type == SampleType::Ci16Le || type == SampleType::Cf32Le; }

void ConvertToInt16Samples(SampleType type, const std::byte* in, int64_t count, ComplexInt16* out) {
    int16_t* values = &out[0].i;
    switch (type) {
        // memmove lets `in` overlap `out` or be the same buffer.
        case SampleType::Ci16Le: std::memmove(values, in, static_cast<size_t>(count) * sizeof(ComplexInt16)); break;
        case SampleType::Ci16Be: SwapInt16(in, 2 * count, values); break;
        case SampleType::Ci8: WidenInt8(in, 2 * count, values); break;
        case SampleType::Cu8: WidenUint8(in, 2 * count, values); break;
        default: break;
    }
}

void ConvertToFloatSamples(SampleType type, const std::byte* in, int64_t count, ComplexFloat* out) {
    float* values = &out[0].re;
    switch (type) {
        case SampleType::Cu16Le: ScaleUint16(in, 2 * count, values); break;
        case SampleType::Ci32Le: ScaleInt32(in, 2 * count, values); break;
        case SampleType::Cf32Le:
            // The copy comes first and the zeroing then works on `out`, so `in` need not be
            // aligned for float.
            std::memmove(values, in, static_cast<size_t>(count) * sizeof(ComplexFloat));
            ZeroNonFinite(values, 2 * count);
            break;
        case SampleType::Cf32Be: SwapFloat(in, 2 * count, values); break;
        case SampleType::Cf64Le: NarrowDouble(in, 2 * count, values); break;
        default: break;
    }
}

}  // namespace tessaleon
