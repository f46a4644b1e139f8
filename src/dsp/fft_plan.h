// In-place single-precision complex FFTs of power-of-two length.
//
// Forward:  X[k] = sum_n x[n] e^(-j 2 pi k n / size), not scaled.
// Inverse:  x[n] = (1/size) sum_k X[k] e^(+j 2 pi k n / size).
//
// Everything a transform needs is obtained when the plan is built; executing a
// plan allocates nothing. A plan serves one transform at a time.
#pragma once

#include <cstdint>

#include "dsp/sample_types.h"

namespace tessaleon {

enum class FftDirection : uint8_t { Forward, Inverse };

struct FftBackendPlan;

struct FftPlan {
    int32_t order = 0;
    int32_t size = 0;
    FftDirection direction = FftDirection::Forward;
    FftBackendPlan* backend = nullptr;  // owned
};

// Builds a plan for 2^order points. `data` is a 64-byte-aligned buffer of that
// many points that the plan will later transform; building may look at its
// address but never changes its contents.
FftPlan* BuildFftPlan(int32_t order, FftDirection direction, ComplexFloat* data);

// Releases the plan and sets the pointer to null; null is ignored.
void ReleaseFftPlan(FftPlan*& plan);

// Transforms `data` in place in the plan's direction. The inverse divides by
// the size.
void ExecuteFft(const FftPlan& plan, ComplexFloat* data);

// The inverse without the division by the size, for callers that fold the
// scale into a later multiplication. Only for inverse plans.
void ExecuteInverseFftUnscaled(const FftPlan& plan, ComplexFloat* data);

}  // namespace tessaleon
