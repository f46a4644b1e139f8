// In-place single-precision complex FFTs of power-of-two length.
//
// Forward:  X[k] = sum_n x[n] e^(-j 2 pi k n / size), not scaled.
// Inverse:  x[n] = (1/size) sum_k X[k] e^(+j 2 pi k n / size).
//
// Everything a transform needs is obtained when the plan is built; executing a
// plan allocates nothing. A plan serves one transform at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/sample_types.h"

namespace tessaleon {

enum class FftDirection : uint8_t { Forward, Inverse };

struct FftBackendPlan;
struct FactoredFft;
struct FactoredThreads;

// Releases what the backend made (see dsp/fft_backend.h).
struct BackendPlanFree {
    void operator()(FftBackendPlan* plan) const;
};
using BackendPlanPtr = std::unique_ptr<FftBackendPlan, BackendPlanFree>;

struct FactoredFftFree {
    void operator()(FactoredFft* transform) const;
};
using FactoredFftPtr = std::unique_ptr<FactoredFft, FactoredFftFree>;

// Small sizes are one backend plan; large ones, where the backend gains by it,
// are factored into two passes of short backend transforms
// (dsp/factored_fft.h), which keeps them in cache.
struct FftPlan {
    int32_t order = 0;
    int32_t size = 0;
    FftDirection direction = FftDirection::Forward;
    BackendPlanPtr backend;   // null when factored
    FactoredFftPtr factored;  // null when not
};
using FftPlanPtr = std::unique_ptr<FftPlan>;

// Builds a plan for 2^order points. `data` is a 64-byte-aligned buffer of that
// many points that the plan will later transform; building may look at its
// address but never changes its contents. A factored plan keeps its work
// matrix in `sharedWork` when given (at least FftPlanWorkBytes(order) bytes,
// kept alive by the caller, and used by no other plan at the same time),
// otherwise in memory of its own. Given `like`, a plan of the same order and
// direction, its tables are copied rather than made anew (the same plan);
// a plan that is not `tabled` keeps no table of twiddles (see
// CreateFactoredFft). Null when the plan's memory cannot be had.
FftPlanPtr BuildFftPlan(int32_t order, FftDirection direction, ComplexFloat* data,
                        ComplexFloat* sharedWork = nullptr, const FftPlan* like = nullptr, bool tabled = true);

// The bytes BuildFftPlan allocates for a plan of 2^order points, its work
// matrix included unless `sharedWork`; a backend's own tables (a few per
// cent of the points, for the sizes that are not factored) are not counted,
// nor, without `ownTable`, a factored plan's table of twiddles (one made
// like another shares it; one not tabled has none).
int64_t FftPlanBytes(int32_t order, bool sharedWork, bool ownTable = true);

// The work matrix of a factored plan, which plans of the same or smaller
// size that never run at the same time may share; null for other plans.
ComplexFloat* FftPlanWork(const FftPlan& plan);

// Transforms `data` in place in the plan's direction. The inverse divides by
// the size. Given `threads`, a factored plan runs its passes on them (the
// same result).
void ExecuteFft(const FftPlan& plan, ComplexFloat* data, const FactoredThreads* threads = nullptr);

// The forward transform of `count` samples (count <= size) followed by
// zeros, written to `spectrum` (size points). 16-bit samples are converted
// exactly; float samples, on the scale of 1, are multiplied by kFullScale (a
// power of two, so exactly) on their way in, NaN and infinities are taken
// as 0 and values beyond kFloatSampleBound as that bound (see
// dsp/vector_buffer.h): samples equal to 16-bit ones give the same spectrum.
// Returns how many float values were clamped.
// Converting and padding are folded into the transform where the plan
// allows. Only for forward plans. Given `threads`, a factored plan runs its
// passes on them (the same result). Given `storedStripes`, a factored plan
// stores only the stripes of the spectrum marked there (see StoredStripes);
// a plan that is not factored stores every bin.
template <HeldSample Sample>
int64_t ExecuteFftOfSamples(const FftPlan& plan, const Sample* samples, int32_t count, ComplexFloat* spectrum,
                         const FactoredThreads* threads = nullptr, const uint8_t* storedStripes = nullptr);

// The inverse without the division by the size, for callers that fold the
// scale into a later multiplication. Only for inverse plans.
void ExecuteInverseFftUnscaled(const FftPlan& plan, ComplexFloat* data, const FactoredThreads* threads = nullptr);

// Bytes of work memory a plan of 2^order points holds beyond the data it
// transforms (the matrix between the passes of a factored plan).
int64_t FftPlanWorkBytes(int32_t order);

// Measures how best to run the backend transforms that BuildFftPlan(order,
// direction) uses and remembers it for later plans (FFTW wisdom). False where
// the backend keeps no such knowledge.
bool LearnFftWisdom(int32_t order, FftDirection direction);

}  // namespace tessaleon
