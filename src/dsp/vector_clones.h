// Hot loops are compiled for baseline x86-64 and once more for AVX2; the
// loader picks the version the processor runs. Both round identically (no
// fused multiply-add), so the output does not depend on the machine.
#pragma once

#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(TESSALEON_NO_VECTOR_CLONES)
#define TESSALEON_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TESSALEON_VECTOR_CLONES
#endif
