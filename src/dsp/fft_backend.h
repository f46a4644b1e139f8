// What a transform backend provides to FftPlan. Exactly one backend is
// compiled into the library, chosen when the build is configured.
#pragma once

#include <cstdint>
#include <string>

#include "dsp/fft_plan.h"

namespace tessaleon {

// A batch of transforms: the t-th reads in + t * inDistance and writes
// out + t * outDistance; in place when both are the same array.
struct FftBatchShape {
    int32_t count = 1;
    int32_t inDistance = 0;
    int32_t outDistance = 0;
    bool inPlace = true;
};

// The shape of one in-place transform of `size` points.
inline FftBatchShape SingleTransform(int32_t size) { return {1, size, size, true}; }

// Plans the batch of unscaled transforms of 2^order points in `direction`
// on the arrays `in` and `out` (the same for in place). Executing may pass
// other arrays of the same shape and 64-byte alignment. Null when the
// backend cannot make the plan.
FftBackendPlan* CreateBackendPlan(int32_t order, FftDirection direction, const FftBatchShape& shape,
                                  ComplexFloat* in, ComplexFloat* out);
void ExecuteBackendPlan(const FftBackendPlan& plan, ComplexFloat* in, ComplexFloat* out);
void ReleaseBackendPlan(FftBackendPlan* plan);
// The bytes of the tables CreateBackendPlan allocates on the heap for such a
// plan; 0 where the backend keeps them in memory of its own.
int64_t BackendPlanBytes(int32_t order);

// The smallest order whose transforms FftPlan computes in two passes of this
// backend's batches (dsp/factored_fft.h) instead of one backend plan: where
// that measured faster. Larger than any order where it never does.
int32_t BackendFactoringOrder();

// Short name of the backend, for reports.
const char* FftBackendName();

// Measured planning knowledge ("wisdom"), for backends that have it. Each
// returns false where the backend has no such notion or the file fails.
bool ImportFftWisdom(const std::string& path);
bool ExportFftWisdom(const std::string& path);
// How long LearnBackendWisdom may search: `Measured` tries the likely
// plans, `Patient` many more (seconds for a batch of 4096 points).
enum class WisdomEffort { Measured, Patient };
// Measures the fastest way to make the transforms CreateBackendPlan would be
// asked for and remembers it, so that later plans of that shape use it.
bool LearnBackendWisdom(int32_t order, FftDirection direction, const FftBatchShape& shape,
                        WisdomEffort effort = WisdomEffort::Measured);
// Whether a plan of that shape would come from wisdom (built in, imported or
// learnt) rather than from the backend's estimate.
bool BackendPlanFromWisdom(int32_t order, FftDirection direction, const FftBatchShape& shape);
// Drops all wisdom this process holds, the built-in included.
void ForgetFftWisdom();
// Whether the backend took wisdom built into it when it first planned: false
// where it has none, or where this processor or the backend's build cannot
// run the plans it names.
bool BuiltInFftWisdomTaken();

}  // namespace tessaleon
