/*
 * Builds and runs transforms of 2^order points by one of two routes: a single backend plan, or a
 * factored transform. The order and the backend's threshold settle the route when the plan is
 * built, and execution then goes by which of the plan's two pointers is set. Transforms come out
 * unscaled except from ExecuteFft, which divides an inverse by its size. The byte counts and the
 * learning of wisdom repeat the builder's test of the order, so they match the route a plan would
 * take.
 */
#include "dsp/fft_plan.h"

#include <new>
#include <type_traits>

#include "dsp/factored_fft.h"
#include "dsp/fft_backend.h"
#include "dsp/vector_buffer.h"

namespace tessaleon {

namespace {

// A backend opts out with a threshold beyond any usable order: 64 can never be met, since sizes
// are int32_t and orders stop at 30.
bool Factored(int32_t order) { return order >= BackendFactoringOrder() && order >= kFactoredSmallestOrder; }

void ExecuteUnscaled(const FftPlan& plan, ComplexFloat* data, const FactoredThreads* threads = nullptr) {
    if (plan.factored != nullptr) {
        ExecuteFactoredFft(*plan.factored, data, threads);
    } else {
        ExecuteBackendPlan(*plan.backend, data, data);
    }
}

}  // namespace

void BackendPlanFree::operator()(FftBackendPlan* plan) const { ReleaseBackendPlan(plan); }

FftPlanPtr BuildFftPlan(int32_t order, FftDirection direction, ComplexFloat* data, ComplexFloat* sharedWork,
                        const FftPlan* like, bool tabled) {
    FftPlanPtr plan(new (std::nothrow) FftPlan);
    if (plan == nullptr) return nullptr;
    plan->order = order;
    plan->size = int32_t{1} << order;
    plan->direction = direction;
    if (Factored(order)) {
        // The same order implies the same route, so a matching `like` has its factored transform
        // set.
        const bool alike = like != nullptr && like->order == order && like->direction == direction;
        plan->factored = CreateFactoredFft(order, direction, sharedWork, alike ? like->factored.get() : nullptr, tabled);
    } else {
        plan->backend.reset(CreateBackendPlan(order, direction, SingleTransform(plan->size), data, data));
    }
    // Executing tests only `factored` and then dereferences `backend`, so a plan with neither must
    // not get out.
    if (plan->factored == nullptr && plan->backend == nullptr) plan.reset();
    return plan;
}

template <HeldSample Sample>
int64_t ExecuteFftOfSamples(const FftPlan& plan, const Sample* samples, int32_t count, ComplexFloat* spectrum,
                            const FactoredThreads* threads, const uint8_t* storedStripes) {
    if (plan.factored != nullptr)
        return ExecuteFactoredFftOfSamples(*plan.factored, samples, count, spectrum, threads, storedStripes);
    // Zero padding up to the full size: with 8 points and 5 samples, elements 5 to 7 are cleared.
    // `count` must not exceed the size.
    ZeroComplexFloat(spectrum + count, plan.size - count);
    int64_t clamped = 0;
    // Only float samples can add to the clamped count; 16-bit ones leave it at 0.
    if constexpr (std::is_same_v<Sample, ComplexFloat>) {
        clamped = ScaleComplexFloat(samples, kFullScale, spectrum, count);
    } else {
        ConvertToFloat(samples, spectrum, count);
    }
    ExecuteBackendPlan(*plan.backend, spectrum, spectrum);
    return clamped;
}
// The template's body is visible only here, so other sources can link to just these two sample
// types.
template int64_t ExecuteFftOfSamples(const FftPlan&, const ComplexInt16*, int32_t, ComplexFloat*, const FactoredThreads*,
                                     const uint8_t*);
template int64_t ExecuteFftOfSamples(const FftPlan&, const ComplexFloat*, int32_t, ComplexFloat*, const FactoredThreads*,
                                  const uint8_t*);

void ExecuteInverseFftUnscaled(const FftPlan& plan, ComplexFloat* data, const FactoredThreads* threads) {
    ExecuteUnscaled(plan, data, threads);
}

void ExecuteFft(const FftPlan& plan, ComplexFloat* data, const FactoredThreads* threads) {
    ExecuteUnscaled(plan, data, threads);
    if (plan.direction == FftDirection::Inverse) {
        const float scale = 1.0f / static_cast<float>(plan.size);  // exact: a power of two
        float* values = reinterpret_cast<float*>(data);
        // Real and imaginary parts are scaled as separate floats, 16 of them by 0.125 for 8
        // points. The count is 64-bit because twice 2^30 overflows int32_t.
        const int64_t count = int64_t{2} * plan.size;
        for (int64_t k = 0; k < count; ++k) values[k] *= scale;
    }
}

ComplexFloat* FftPlanWork(const FftPlan& plan) { return plan.factored != nullptr ? plan.factored->work : nullptr; }

int64_t FftPlanBytes(int32_t order, bool sharedWork, bool ownTable) {
    return Factored(order) ? FactoredFftBytes(order, sharedWork, ownTable) : BackendPlanBytes(order);
}

int64_t FftPlanWorkBytes(int32_t order) {
    return Factored(order) ? (int64_t{1} << order) * int64_t{sizeof(ComplexFloat)} : 0;
}

bool LearnFftWisdom(int32_t order, FftDirection direction) {
    if (Factored(order)) return LearnFactoredFftWisdom(order, direction);
    // Wisdom is found again by shape, so this must be the shape BuildFftPlan plans with.
    return LearnBackendWisdom(order, direction, SingleTransform(int32_t{1} << order));
}

}  // namespace tessaleon
