#include "dsp/vector_buffer.h"
#include "dsp/vector_clones.h"

#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <malloc.h>
#else
#include <sys/mman.h>
#endif

namespace tessaleon {

namespace {

// Buffers of a few megabytes and more (blocks, spectra, large bands) are
// walked with large strides by the transforms; on 2 MB pages those walks miss
// the TLB far less often (measured: about 15 % off a 2^23-point transform).
constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t bytes, std::size_t alignment) { return (bytes + alignment - 1) / alignment * alignment; }

}  // namespace

uint8_t* AllocateBytes(int64_t count) {
    if (count <= 0) count = 1;
    // Aligned allocators want a size that is a multiple of the alignment.
    std::size_t bytes = RoundUp(static_cast<std::size_t>(count), kBufferAlignment);
#if defined(_WIN32)
    return static_cast<uint8_t*>(_aligned_malloc(bytes, kBufferAlignment));
#else
    if (bytes < kLargePage) return static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, bytes));
    bytes = RoundUp(bytes, kLargePage);
    void* buffer = std::aligned_alloc(kLargePage, bytes);
#if defined(MADV_HUGEPAGE)
    // Only a hint: where the kernel has no transparent huge pages, nothing changes.
    if (buffer != nullptr) madvise(buffer, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<uint8_t*>(buffer);
#endif
}

int64_t BufferBytes(int64_t bytes) {
    const auto rounded = static_cast<int64_t>(RoundUp(static_cast<std::size_t>(bytes <= 0 ? 1 : bytes), kBufferAlignment));
#if defined(_WIN32)
    return rounded;
#else
    if (rounded < static_cast<int64_t>(kLargePage)) return rounded;
    return static_cast<int64_t>(RoundUp(static_cast<std::size_t>(rounded), kLargePage) + kLargePage);
#endif
}

ComplexInt16* AllocateComplexInt16(int64_t count) {
    return reinterpret_cast<ComplexInt16*>(AllocateBytes(count * int64_t{sizeof(ComplexInt16)}));
}

ComplexFloat* AllocateComplexFloat(int64_t count) {
    return reinterpret_cast<ComplexFloat*>(AllocateBytes(count * int64_t{sizeof(ComplexFloat)}));
}

void FreeBuffer(void* buffer) {
#if defined(_WIN32)
    _aligned_free(buffer);
#else
    std::free(buffer);
#endif
}

void ZeroComplexFloat(ComplexFloat* destination, int64_t count) {
    if (count > 0) std::memset(destination, 0, static_cast<std::size_t>(count) * sizeof(ComplexFloat));
}

bool AllocateSamples(SampleBuffer& buffer, int64_t count, bool floats) {
    buffer.bytes.reset(AllocateBytes(count * SampleBytes(floats)));
    buffer.floats = floats;
    return buffer.bytes != nullptr;
}

template <HeldSample Sample>
void CopySamples(const Sample* source, Sample* destination, int64_t count) {
    // Source and destination may overlap when a block's overlap moves to its front.
    // Samples read straight into place need no copy.
    if (count > 0 && source != destination)
        std::memmove(destination, source, static_cast<std::size_t>(count) * sizeof(Sample));
}
template void CopySamples(const ComplexInt16*, ComplexInt16*, int64_t);
template void CopySamples(const ComplexFloat*, ComplexFloat*, int64_t);

// Sixteen partial sums, so that the loop runs in vector registers.
TESSALEON_VECTOR_CLONES float SumOfSquares(const float* values, int64_t count) {
    float partial[16] = {};
    for (int64_t j = 0; j < count; j += 16) {
        for (int lane = 0; lane < 16; ++lane) partial[lane] += values[j + lane] * values[j + lane];
    }
    float sum = 0.0f;
    for (float value : partial) sum += value;
    return sum;
}

TESSALEON_VECTOR_CLONES void ConvertToFloat(const ComplexInt16* samples, ComplexFloat* destination, int64_t count) {
    const int16_t* in = &samples[0].i;
    float* out = &destination[0].re;
    const int64_t values = 2 * count;
    for (int64_t k = 0; k < values; ++k) out[k] = static_cast<float>(in[k]);
}

TESSALEON_VECTOR_CLONES int64_t ScaleComplexFloat(const ComplexFloat* source, float scale, ComplexFloat* destination,
                                                  int64_t count) {
    const float* in = &source[0].re;
    float* out = &destination[0].re;
    const int64_t values = 2 * count;
    int64_t clamped = 0;
    for (int64_t k = 0; k < values; ++k) {
        clamped += BeyondBound(in[k]);
        out[k] = BoundedSample(in[k]) * scale;
    }
    return clamped;
}

}  // namespace tessaleon
