// Hamming-windowed sinc low-pass filters, kept as their frequency response.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"
#include "engine/sample_types.h"
#include "engine/task_runner.h"

namespace tessaleon {

// The output Nyquist frequency divided by this is the cut-off: 0.4 of the
// output rate.
inline constexpr double kCutoffDivisor = 1.25;

// A symmetric Hamming window of n points (0.54 - 0.46 cos), both ends 0.08 and,
// for odd n, the centre exactly 1. Empty for n <= 2.
std::vector<double> HammingWindow(int32_t n);

// Designs the kernel of K + 1 taps, K = 2^shift / decimation, centred at tap
// K/2, with cut-off 1/divisor of the output Nyquist frequency, and returns its
// unscaled forward DFT over length = K * 2^(order - shift) points. The result
// comes from AllocateComplexFloat and belongs to the caller; null when the
// memory cannot be had. Only for
// decimation factors 2^m with 2^m <= 2^shift / 2.
ComplexFloat* DesignLowPass(int32_t shift, int32_t order, int32_t decimation, double divisor, int32_t& length,
                            ComplexFloat* sharedWork = nullptr);

struct FactoredThreads;

// K, the tap intervals of the kernel DesignLowPass designs.
int32_t LowPassTaps(int32_t shift, int32_t decimation);

// DesignLowPass in two steps, for a caller that designs the filter later on
// threads of its own: the buffer of `response` and the plan that turns the
// kernel laid out there into the response.
struct LowPassDesign {
    OwnedBuffer<ComplexFloat> response;  // `length` points
    int32_t length = 0;
    FftPlanPtr plan;  // null once completed
    int32_t taps = 0;  // K (LowPassTaps)
    double divisor = 0.0;
};

// Takes the buffer and plans the kernel's transform; false, holding nothing,
// when the memory cannot be had. The buffer's contents are not yet defined.
bool PrepareLowPass(int32_t shift, int32_t order, int32_t decimation, double divisor, LowPassDesign& design,
                    ComplexFloat* sharedWork = nullptr);
// Lays out the kernel and transforms it into the response, on `threads` when
// given (the same values), and releases the plan. Nothing happens when it is
// done already.
void CompleteLowPass(LowPassDesign& design, const FactoredThreads* threads = nullptr);
// CompleteLowPass in two steps, for several designs: their kernels laid out
// together (on the runner's threads when given), then each transformed.
void LayOutLowPassKernels(const std::vector<LowPassDesign*>& designs, const TaskRunner* runner);
void TransformLowPass(LowPassDesign& design, const FactoredThreads* threads = nullptr);

}  // namespace tessaleon
