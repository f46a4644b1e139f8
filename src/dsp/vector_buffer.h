// Aligned sample buffers and the bulk operations on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/sample_types.h"

namespace tessaleon {

// Every buffer starts on a 64-byte boundary (one cache line, the widest
// vector register of current x86-64).
inline constexpr std::size_t kBufferAlignment = 64;

uint8_t* AllocateBytes(int64_t count);
ComplexInt16* AllocateComplexInt16(int64_t count);
ComplexFloat* AllocateComplexFloat(int64_t count);

// The bytes the allocators above take for a buffer of `bytes` bytes: rounded
// up to the alignment, and for large buffers to whole 2 MB pages, with a
// page more for aligning them. What the create functions report is built
// from this.
int64_t BufferBytes(int64_t bytes);
template <typename T>
int64_t BufferBytesOf(int64_t count) {
    return BufferBytes(count * int64_t{sizeof(T)});
}

// Releases a buffer from any of the allocators above; null is ignored.
void FreeBuffer(void* buffer);

// Releases the buffer and sets the pointer to null, so a second call is harmless.
template <typename T>
void FreeBufferAndClear(T*& buffer) {
    if (buffer != nullptr) {
        FreeBuffer(buffer);
        buffer = nullptr;
    }
}

struct BufferFree {
    void operator()(void* buffer) const { FreeBuffer(buffer); }
};
// A buffer from the allocators above that frees itself.
template <typename T>
using OwnedBuffer = std::unique_ptr<T[], BufferFree>;

// `count` samples of a type chosen at run time (16-bit or float), in one
// buffer that owns its memory.
struct SampleBuffer {
    OwnedBuffer<uint8_t> bytes;
    bool floats = false;

    template <HeldSample Sample>
    Sample* As() const {
        return reinterpret_cast<Sample*>(bytes.get());
    }
    explicit operator bool() const { return bytes != nullptr; }
};

// Replaces the buffer's memory by room for `count` samples, floats when
// `floats`; false, leaving it empty, when that cannot be had.
bool AllocateSamples(SampleBuffer& buffer, int64_t count, bool floats);

// Bytes of one sample of the buffer's type.
inline int64_t SampleBytes(bool floats) { return floats ? int64_t{sizeof(ComplexFloat)} : int64_t{sizeof(ComplexInt16)}; }

// body(samples) with the buffer's samples as the type they are.
template <typename Body>
decltype(auto) WithSamples(const SampleBuffer& buffer, Body&& body) {
    return buffer.floats ? body(buffer.As<ComplexFloat>()) : body(buffer.As<ComplexInt16>());
}

// Copies that allow overlap (and do nothing when source is destination), of either sample type.
template <HeldSample Sample>
void CopySamples(const Sample* source, Sample* destination, int64_t count);

void ZeroComplexFloat(ComplexFloat* destination, int64_t count);

// The sum of the squares of `count` floats (a multiple of 16).
float SumOfSquares(const float* values, int64_t count);

// Integer samples to floats, exactly; the loop the compiler vectorises.
void ConvertToFloat(const ComplexInt16* samples, ComplexFloat* destination, int64_t count);
// v, or 0 where v is NaN or infinite (all exponent bits set): one such
// sample of a float capture would spread through every channel of its block.
inline float FiniteOrZero(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7F800000u) == 0x7F800000u ? 0.0f : v;
}

// Float samples (on the scale of 1) are held within +-kFloatSampleBound,
// 65536 times full scale: a larger finite value is clamped to it, as integer
// samples saturate, so that no transform of a block can overflow (2^31 at
// the 16-bit scale, through two transforms of 2^23 points, stays below 2^78)
// and one such sample disturbs only what a filter's span of it reaches.
inline constexpr float kFloatSampleBound = 65536.0f;
inline float BoundedSample(float v) {
    const float finite = FiniteOrZero(v);
    return finite > kFloatSampleBound ? kFloatSampleBound : finite < -kFloatSampleBound ? -kFloatSampleBound : finite;
}
// 1 for a finite value that BoundedSample clamps, else 0.
inline int32_t BeyondBound(float v) {
    const float finite = FiniteOrZero(v);
    return finite > kFloatSampleBound || finite < -kFloatSampleBound ? 1 : 0;
}

// destination = BoundedSample(source) * scale, element by element; returns
// how many values were clamped.
int64_t ScaleComplexFloat(const ComplexFloat* source, float scale, ComplexFloat* destination, int64_t count);

}  // namespace tessaleon
