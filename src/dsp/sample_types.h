// Element types shared by every buffer of the library.
#pragma once

#include <cstdint>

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

static_assert(sizeof(ComplexInt16) == 4, "ComplexInt16 must be packed I/Q");
static_assert(sizeof(ComplexFloat) == 8, "ComplexFloat must be packed re/im");

}  // namespace tessaleon
