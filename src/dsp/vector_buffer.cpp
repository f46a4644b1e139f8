#include "dsp/vector_buffer.h"

#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <malloc.h>
#endif

namespace tessaleon {

uint8_t* AllocateBytes(int64_t count) {
    if (count <= 0) count = 1;
    // Round up so that the size is a multiple of the alignment, as aligned
    // allocators require.
    const std::size_t bytes =
        (static_cast<std::size_t>(count) + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
#if defined(_WIN32)
    return static_cast<uint8_t*>(_aligned_malloc(bytes, kBufferAlignment));
#else
    return static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, bytes));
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

void CopyComplexInt16(const ComplexInt16* source, ComplexInt16* destination, int64_t count) {
    // Source and destination may overlap when a block's overlap moves to its front.
    // Samples read straight into place need no copy.
    if (count > 0 && source != destination)
        std::memmove(destination, source, static_cast<std::size_t>(count) * sizeof(ComplexInt16));
}

}  // namespace tessaleon
