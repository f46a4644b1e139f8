// What a transform backend provides to FftPlan. Exactly one backend is
// compiled into the library, chosen when the build is configured.
#pragma once

#include <cstdint>
#include <string>

#include "dsp/fft_plan.h"

namespace tessaleon {

// Plans `count` unscaled in-place transforms of 2^order points in
// `direction`, the t-th starting at data + t * distance.
FftBackendPlan* CreateBackendPlan(int32_t order, FftDirection direction, int32_t count, int32_t distance,
                                  ComplexFloat* data);
void ExecuteBackendPlan(const FftBackendPlan& plan, ComplexFloat* data);
void DestroyBackendPlan(FftBackendPlan* plan);

// Short name of the backend, for reports.
const char* FftBackendName();

// Measured planning knowledge ("wisdom"), for backends that have it. Each
// returns false where the backend has no such notion or the file fails.
bool ImportFftWisdom(const std::string& path);
bool ExportFftWisdom(const std::string& path);
// Measures the fastest way to make the transforms CreateBackendPlan would be
// asked for and remembers it, so that later plans of that shape use it.
bool LearnBackendWisdom(int32_t order, FftDirection direction, int32_t count, int32_t distance);

}  // namespace tessaleon
