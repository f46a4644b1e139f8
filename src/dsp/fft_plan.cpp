#include "dsp/fft_plan.h"

#include "dsp/fft_backend.h"

namespace tessaleon {

FftPlan* BuildFftPlan(int32_t order, FftDirection direction, ComplexFloat* data) {
    auto* plan = new FftPlan;
    plan->order = order;
    plan->size = int32_t{1} << order;
    plan->direction = direction;
    plan->backend = CreateBackendPlan(order, direction, data);
    return plan;
}

void ReleaseFftPlan(FftPlan*& plan) {
    if (plan == nullptr) return;
    if (plan->backend != nullptr) {
        DestroyBackendPlan(plan->backend);
        plan->backend = nullptr;
    }
    delete plan;
    plan = nullptr;
}

void ExecuteInverseFftUnscaled(const FftPlan& plan, ComplexFloat* data) {
    ExecuteBackendPlan(*plan.backend, data);
}

void ExecuteFft(const FftPlan& plan, ComplexFloat* data) {
    ExecuteBackendPlan(*plan.backend, data);
    if (plan.direction == FftDirection::Inverse) {
        const float scale = 1.0f / static_cast<float>(plan.size);  // exact: a power of two
        float* values = reinterpret_cast<float*>(data);
        const int64_t count = int64_t{2} * plan.size;
        for (int64_t k = 0; k < count; ++k) values[k] *= scale;
    }
}

}  // namespace tessaleon
