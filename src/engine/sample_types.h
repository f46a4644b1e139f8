// Element types shared by every buffer of the library, and the sample types
// a capture may come in.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaleon {

// One capture or output sample: I then Q, signed 16-bit each.
struct ComplexInt16 {
    int16_t i;
    int16_t q;
};

// One spectrum, response or band element: real then imaginary part.
struct ComplexFloat {
    float re;
    float im;
};

// The two types a stream holds its blocks in and a channel puts out: a step
// that handles samples is written once for both.
template <typename T>
concept HeldSample = std::same_as<T, ComplexInt16> || std::same_as<T, ComplexFloat>;

static_assert(sizeof(ComplexInt16) == 4, "ComplexInt16 must be packed I/Q");
static_assert(sizeof(ComplexFloat) == 8, "ComplexFloat must be packed re/im");

// How a capture stores its I/Q pairs, named as SigMF names them. Full scale
// of every type is full scale of ci16: ci8 x 256, cu8 (x - 127.5) x 256,
// cu16 x - 32767.5, ci32 / 65536, cf32 and cf64 x 32768 (+-1.0 is +-32768).
enum class SampleType { Ci16Le, Ci16Be, Ci8, Cu8, Cu16Le, Ci32Le, Cf32Le, Cf32Be, Cf64Le };

// The ci16 value of 1.0 in a float sample (exact: a power of two).
inline constexpr float kFullScale = 32768.0f;

// Bytes of one I/Q pair of the type.
int32_t SampleTypeBytes(SampleType type);
// "ci16_le", "cu8", ...
const char* SampleTypeName(SampleType type);
// The type of that name; nothing for any other name.
std::optional<SampleType> SampleTypeNamed(std::string_view name);
// True for the types whose values the engine holds as 16-bit integers
// without loss (ci16 either way round, ci8, cu8); the others are held as floats.
bool SampleTypeIsInteger16(SampleType type);

}  // namespace tessaleon
