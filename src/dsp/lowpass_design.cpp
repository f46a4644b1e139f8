#include "dsp/lowpass_design.h"

#include <cmath>
#include <numbers>

#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"

namespace tessaleon {

namespace {
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kPi = std::numbers::pi;
}  // namespace

std::vector<double> HammingWindow(int32_t n) {
    if (n <= 2) return {};
    std::vector<double> w(static_cast<std::size_t>(n));
    int32_t h = n / 2;
    for (int32_t i = 0; i < h; ++i) {
        const double t = (i * kTwoPi) / (n - 1);
        w[i] = 0.54 - 0.46 * std::cos(t);
    }
    if (n % 2 != 0) {
        w[h] = 1.0;
        ++h;
    }
    // Mirror the first half so that the window is exactly symmetric.
    for (int32_t k = h; k < n; ++k) w[k] = w[n - 1 - k];
    return w;
}

bool PrepareLowPass(int32_t shift, int32_t order, int32_t decimation, double divisor, LowPassDesign& design,
                    ComplexFloat* sharedWork) {
    const int32_t taps = (int32_t{1} << shift) / decimation;  // K tap intervals
    const int32_t d = taps << (order - shift);

    OwnedBuffer<ComplexFloat> owned(AllocateComplexFloat(d));
    ComplexFloat* response = owned.get();
    if (response == nullptr) return false;
    ZeroComplexFloat(response, d);

    const std::vector<double> w = HammingWindow(taps + 1);
    const double e = 1.0 / divisor;
    int32_t i = -(taps / 2);
    for (int32_t j = 0; j <= taps; ++j, ++i) {
        float tap;
        if (i == 0) {
            tap = static_cast<float>(e);
        } else {
            const double x = (i * kPi) / divisor;
            tap = static_cast<float>(((std::sin(x) * e) / x) * w[j]);
        }
        response[j].re = tap;
    }

    const int32_t p = static_cast<int32_t>(std::log2(static_cast<float>(d)));
    FftPlanPtr plan = BuildFftPlan(p, FftDirection::Forward, response, sharedWork);
    if (plan == nullptr) return false;
    design = {std::move(owned), d, std::move(plan)};
    return true;
}

void CompleteLowPass(LowPassDesign& design, const FactoredThreads* threads) {
    if (design.plan == nullptr) return;
    ExecuteFft(*design.plan, design.response.get(), threads);
    design.plan.reset();
}

ComplexFloat* DesignLowPass(int32_t shift, int32_t order, int32_t decimation, double divisor, int32_t& length,
                            ComplexFloat* sharedWork) {
    LowPassDesign design;
    if (!PrepareLowPass(shift, order, decimation, divisor, design, sharedWork)) return nullptr;
    CompleteLowPass(design);
    length = design.length;
    return design.response.release();
}

}  // namespace tessaleon
