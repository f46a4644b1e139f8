/*
 * Times a run of forward transforms over a single buffer, in place, with setup and release outside
 * the clock.
 */
#include "bare_transform.h"

#include <algorithm>
#include <chrono>

#include "engine/block_geometry.h"
#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"

namespace tessaleon::bench {

double BareTransformSeconds(int64_t transforms) {
    ComplexFloat* data = AllocateComplexFloat(kFftSize);
    // Zeros transform to zeros, so repeated in-place passes cannot grow towards overflow.
    ZeroComplexFloat(data, kFftSize);
    FftPlanPtr plan = BuildFftPlan(kFftOrder, FftDirection::Forward, data);
    // One untimed pass keeps first-use costs out of the mean.
    ExecuteFft(*plan, data);
    // A count of 0 becomes 3, so the division below is safe from zero.
    const int64_t count = std::max<int64_t>(transforms, 3);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t k = 0; k < count; ++k) ExecuteFft(*plan, data);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(count);
    // The plan was built on this buffer, so it goes first.
    plan.reset();
    FreeBuffer(data);
    return seconds;
}

}  // namespace tessaleon::bench
