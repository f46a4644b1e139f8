// Four complex floats at a time in one vector register (a pair of them on a
// baseline build), with the one complex product the hot loops share. Only
// for functions that are always inlined into vector kernels (see
// vector_clones.h), which choose the instructions.
#pragma once

#include <cstring>

#include "engine/sample_types.h"

// These vectors never cross a call (every function taking or giving one is
// inlined into a kernel), so GCC's note about how a call would pass them
// without AVX (-Wpsabi) says nothing here: the library is built without it
// (a pragma does not reach that note).

namespace tessaleon {

using FourComplex = float __attribute__((vector_size(32)));

[[gnu::always_inline]] inline FourComplex LoadFour(const ComplexFloat* values) {
    FourComplex v;
    std::memcpy(&v, values, sizeof v);
    return v;
}

[[gnu::always_inline]] inline FourComplex FourOf(ComplexFloat x) {
    return FourComplex{x.re, x.im, x.re, x.im, x.re, x.im, x.re, x.im};
}

// x w for each of the four, as {x.re w.re - x.im w.im, x.re w.im + x.im w.re}
// computed one value at a time: the same two products and their difference
// and sum (a sum of two terms is the same whichever comes first).
[[gnu::always_inline]] inline FourComplex MultipliedFour(FourComplex x, FourComplex w) {
    const FourComplex wRe = __builtin_shufflevector(w, w, 0, 0, 2, 2, 4, 4, 6, 6);
    const FourComplex wIm = __builtin_shufflevector(w, w, 1, 1, 3, 3, 5, 5, 7, 7);
    const FourComplex swapped = __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6);
    const FourComplex a = x * wRe;        // x.re w.re, x.im w.re
    const FourComplex b = swapped * wIm;  // x.im w.im, x.re w.im
    return __builtin_shufflevector(a - b, a + b, 0, 9, 2, 11, 4, 13, 6, 15);
}

}  // namespace tessaleon
