// Hot loops are compiled for baseline x86-64 and once more for AVX2, and the
// version the processor runs is picked at run time: by the loader on ELF
// (target_clones), by TESSALEON_VECTOR_DISPATCH on Windows, where PE has no
// ifunc for target_clones. Both versions round identically (no fused
// multiply-add), so the output does not depend on the machine.
//
// TESSALEON_VECTOR_CLONES marks a hot function; a hot function that must also
// be dispatched on Windows is written as NameKernel, marked
// TESSALEON_VECTOR_KERNEL, and followed by
// TESSALEON_VECTOR_DISPATCH(Name, (parameters), (arguments)), which defines Name.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(TESSALEON_NO_VECTOR_CLONES) && defined(__ELF__)
#define TESSALEON_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define TESSALEON_VECTOR_KERNEL TESSALEON_VECTOR_CLONES
#define TESSALEON_VECTOR_DISPATCH(name, params, args) \
    void name params { name##Kernel args; }
#elif defined(__x86_64__) && defined(__GNUC__) && !defined(TESSALEON_NO_VECTOR_CLONES)
namespace tessaleon {
inline bool CpuHasAvx2() {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}
}  // namespace tessaleon
#define TESSALEON_VECTOR_CLONES
#define TESSALEON_VECTOR_KERNEL inline __attribute__((always_inline))
#define TESSALEON_VECTOR_DISPATCH(name, params, args)                                     \
    __attribute__((target("avx2"))) void name##Avx2 params { name##Kernel args; }         \
    void name##Baseline params { name##Kernel args; }                                     \
    void name params { (::tessaleon::CpuHasAvx2() ? name##Avx2 : name##Baseline) args; }
#else
#define TESSALEON_VECTOR_CLONES
#define TESSALEON_VECTOR_KERNEL inline
#define TESSALEON_VECTOR_DISPATCH(name, params, args) \
    void name params { name##Kernel args; }
#endif
