// FFTW (single precision) behind FftPlan.
//
// Planning policy: a plan uses measured wisdom where some exists (the
// system's wisdom file, wisdom this process has imported or learnt, or the
// wisdom built in for the factored transforms' batches), and otherwise
// FFTW's estimate, so that building a 2^23-point plan stays fast.
// FFTW's planner is not thread-safe; every call into it is serialised here so
// that handles on different threads can be created and released at once.
// Executing a plan takes no lock.
#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <mutex>
#endif

#include "dsp/fft_backend.h"
#include "dsp/fftw_batch_wisdom.h"

namespace tessaleon {

struct FftBackendPlan {
    fftwf_plan plan = nullptr;
};

namespace {

// MinGW's g++ in its win32 thread model has no std::mutex; a slim
// reader/writer lock needs no runtime beyond KERNEL32 and no constructor.
class PlannerLock {
public:
    PlannerLock() { Lock(); }
    ~PlannerLock() { Unlock(); }
    PlannerLock(const PlannerLock&) = delete;
    PlannerLock& operator=(const PlannerLock&) = delete;

private:
#if defined(_WIN32)
    static SRWLOCK& Native() {
        static SRWLOCK lock = SRWLOCK_INIT;
        return lock;
    }
    static void Lock() { AcquireSRWLockExclusive(&Native()); }
    static void Unlock() { ReleaseSRWLockExclusive(&Native()); }
#else
    static std::mutex& Native() {
        static std::mutex mutex;
        return mutex;
    }
    static void Lock() { Native().lock(); }
    static void Unlock() { Native().unlock(); }
#endif
};

// Set once, with the planner lock held.
bool builtInWisdomTaken = false;

// Called with the planner lock held.
void PreparePlannerOnce() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    // Also protects other FFTW users in the host process that plan concurrently.
    fftwf_make_planner_thread_safe();
    // The built-in plans first, so that the system's wisdom, measured on
    // this machine, overrides them.
    builtInWisdomTaken = BatchWisdomApplies() && fftwf_import_wisdom_from_string(kFftwBatchWisdom) != 0;
    fftwf_import_system_wisdom();
}

int Sign(FftDirection direction) { return direction == FftDirection::Forward ? FFTW_FORWARD : FFTW_BACKWARD; }

fftwf_complex* AsFftw(ComplexFloat* data) { return reinterpret_cast<fftwf_complex*>(data); }

fftwf_plan PlanTransforms(int32_t order, FftDirection direction, const FftBatchShape& shape, ComplexFloat* in,
                          ComplexFloat* out, unsigned flags) {
    const int size = 1 << order;
    return fftwf_plan_many_dft(1, &size, shape.count, AsFftw(in), nullptr, 1, shape.inDistance, AsFftw(out), nullptr,
                               1, shape.outDistance, Sign(direction), flags);
}

// FFTW's planner ends the process (abort) when one of its allocations
// fails, having no way to report it; so the memory a plan of this size may
// take (its twiddles, its buffers, the planner's tables) is made sure of
// first, and the plan is refused where it cannot be had.
bool PlannerMemoryAtHand(int32_t order, const FftBatchShape& shape) {
    const std::size_t points = std::size_t{1} << order;
    const std::size_t batch = static_cast<std::size_t>(std::max(1, shape.count));
    const std::size_t bytes = (std::size_t{4} << 20) + 64 * points + 16 * std::min<std::size_t>(batch, 64) * points;
    void* reserve = std::malloc(bytes);
    if (reserve == nullptr) return false;
    std::free(reserve);
    return true;
}

}  // namespace

FftBackendPlan* CreateBackendPlan(int32_t order, FftDirection direction, const FftBatchShape& shape,
                                  ComplexFloat* in, ComplexFloat* out) {
    const PlannerLock lock;
    if (!PlannerMemoryAtHand(order, shape)) return nullptr;
    PreparePlannerOnce();
    auto* plan = new FftBackendPlan;
    // Neither flag set lets the planner measure, so the arrays are left untouched.
    plan->plan = PlanTransforms(order, direction, shape, in, out, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    if (plan->plan == nullptr) plan->plan = PlanTransforms(order, direction, shape, in, out, FFTW_ESTIMATE);
    if (plan->plan == nullptr) {
        delete plan;
        return nullptr;
    }
    return plan;
}

void ExecuteBackendPlan(const FftBackendPlan& plan, ComplexFloat* in, ComplexFloat* out) {
    fftwf_execute_dft(plan.plan, AsFftw(in), AsFftw(out));
}

// FFTW's planner keeps its tables in its own memory, shared between plans.
int64_t BackendPlanBytes(int32_t) { return 0; }

void ReleaseBackendPlan(FftBackendPlan* plan) {
    if (plan == nullptr) return;
    const PlannerLock lock;
    if (plan->plan != nullptr) fftwf_destroy_plan(plan->plan);
    delete plan;
}

// From 2^14 points on, FFTW's single plans (estimated or measured) leave the
// first-level caches and the two passes of short batches win: by about 20 %
// at 2^14, 30 % at 2^16 to 2^18 and two thirds at 2^20 and more.
int32_t BackendFactoringOrder() { return 14; }

const char* FftBackendName() { return "fftw"; }

bool ImportFftWisdom(const std::string& path) {
    const PlannerLock lock;
    PreparePlannerOnce();
    return fftwf_import_wisdom_from_filename(path.c_str()) != 0;
}

bool ExportFftWisdom(const std::string& path) {
    const PlannerLock lock;
    return fftwf_export_wisdom_to_filename(path.c_str()) != 0;
}

namespace {

// Arrays for planning `shape` outside any caller's data; both null when they cannot be had.
struct PlanningArrays {
    ComplexFloat* in = nullptr;
    ComplexFloat* out = nullptr;
    PlanningArrays(int32_t order, const FftBatchShape& shape) {
        const auto points = [&](int32_t distance) {
            return sizeof(ComplexFloat) *
                   static_cast<std::size_t>(int64_t{shape.count - 1} * distance + (int64_t{1} << order));
        };
        in = static_cast<ComplexFloat*>(fftwf_malloc(points(shape.inDistance)));
        out = shape.inPlace ? in : static_cast<ComplexFloat*>(fftwf_malloc(points(shape.outDistance)));
    }
    ~PlanningArrays() {
        if (out != in) fftwf_free(out);
        fftwf_free(in);
    }
    PlanningArrays(const PlanningArrays&) = delete;
    PlanningArrays& operator=(const PlanningArrays&) = delete;
    bool held() const { return in != nullptr && out != nullptr; }
};

// Plans with `flags` on arrays of its own and keeps only the wisdom.
bool PlanAside(int32_t order, FftDirection direction, const FftBatchShape& shape, unsigned flags) {
    const PlanningArrays arrays(order, shape);
    if (!arrays.held()) return false;
    const PlannerLock lock;
    PreparePlannerOnce();
    fftwf_plan plan = PlannerMemoryAtHand(order, shape)
                          ? PlanTransforms(order, direction, shape, arrays.in, arrays.out, flags)
                          : nullptr;
    if (plan == nullptr) return false;
    fftwf_destroy_plan(plan);
    return true;
}

}  // namespace

bool LearnBackendWisdom(int32_t order, FftDirection direction, const FftBatchShape& shape, WisdomEffort effort) {
    return PlanAside(order, direction, shape, effort == WisdomEffort::Patient ? FFTW_PATIENT : FFTW_MEASURE);
}

bool BackendPlanFromWisdom(int32_t order, FftDirection direction, const FftBatchShape& shape) {
    return PlanAside(order, direction, shape, FFTW_MEASURE | FFTW_WISDOM_ONLY);
}

bool BuiltInFftWisdomTaken() {
    const PlannerLock lock;
    PreparePlannerOnce();
    return builtInWisdomTaken;
}

void ForgetFftWisdom() {
    const PlannerLock lock;
    PreparePlannerOnce();
    fftwf_forget_wisdom();
}

}  // namespace tessaleon
