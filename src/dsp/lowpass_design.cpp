#include "dsp/lowpass_design.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/factored_fft.h"
#include "dsp/fft_plan.h"
#include "dsp/vector_buffer.h"
#include "engine/task_runner.h"

namespace tessaleon {

namespace {
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kPi = std::numbers::pi;
}  // namespace

namespace {

// Point j of HammingWindow(n), computed alone: the first half from the
// cosine, the centre of an odd window exactly 1, the rest the first half's
// mirror images.
double HammingPoint(int32_t n, int32_t j) {
    if (n % 2 != 0 && j == n / 2) return 1.0;
    const int32_t i = std::min(j, n - 1 - j);
    const double t = (i * kTwoPi) / (n - 1);
    return 0.54 - 0.46 * std::cos(t);
}

// Points [first, end) of the kernel of `taps` + 1 taps (zero past the last tap).
void LayOutKernel(ComplexFloat* response, int32_t taps, double divisor, int32_t first, int32_t end) {
    const double e = 1.0 / divisor;
    for (int32_t j = first; j < end; ++j) {
        float tap = 0.0F;
        if (j <= taps) {
            const int32_t i = j - taps / 2;
            const double x = (i * kPi) / divisor;
            tap = i == 0 ? static_cast<float>(e) : static_cast<float>(((std::sin(x) * e) / x) * HammingPoint(taps + 1, j));
        }
        response[j] = {tap, 0.0F};
    }
}

}  // namespace

std::vector<double> HammingWindow(int32_t n) {
    if (n <= 2) return {};
    std::vector<double> w(static_cast<std::size_t>(n));
    for (int32_t j = 0; j < n; ++j) w[static_cast<std::size_t>(j)] = HammingPoint(n, j);
    return w;
}

int32_t LowPassTaps(int32_t shift, int32_t decimation) { return (int32_t{1} << shift) / decimation; }

bool PrepareLowPass(int32_t shift, int32_t order, int32_t decimation, double divisor, LowPassDesign& design,
                    ComplexFloat* sharedWork) {
    const int32_t taps = LowPassTaps(shift, decimation);  // K tap intervals
    const int32_t d = taps << (order - shift);

    OwnedBuffer<ComplexFloat> owned(AllocateComplexFloat(d));
    if (owned == nullptr) return false;
    // Planning reads nothing of the buffer: the kernel is laid out when the
    // design is completed, on threads where the caller has them. The plan
    // runs once: it keeps no table of twiddles.
    const int32_t p = static_cast<int32_t>(std::log2(static_cast<float>(d)));
    FftPlanPtr plan = BuildFftPlan(p, FftDirection::Forward, owned.get(), sharedWork, nullptr, false);
    if (plan == nullptr) return false;
    design = {std::move(owned), d, std::move(plan), taps, divisor};
    return true;
}

void LayOutLowPassKernels(const std::vector<LowPassDesign*>& designs, const TaskRunner* runner) {
    // Pieces of 4096 taps, then of 2 MB of zeros, of every design at once:
    // the values do not depend on how the pieces are shared out.
    constexpr int32_t kTapPiece = 4096;
    constexpr int32_t kZeroPiece = int32_t{1} << 18;
    struct Piece {
        LowPassDesign* design;
        int32_t first;
        int32_t end;
    };
    std::vector<Piece> pieces;
    for (LowPassDesign* design : designs) {
        if (design->plan == nullptr) continue;
        const int32_t kernel = std::min(design->taps + 1, design->length);
        for (int32_t first = 0; first < kernel; first += kTapPiece)
            pieces.push_back({design, first, std::min(first + kTapPiece, kernel)});
        for (int32_t first = kernel; first < design->length; first += kZeroPiece)
            pieces.push_back({design, first, std::min(first + kZeroPiece, design->length)});
    }
    RunTasks(runner, static_cast<int32_t>(pieces.size()), [&](int32_t task, int32_t) {
        const Piece& piece = pieces[static_cast<size_t>(task)];
        LayOutKernel(piece.design->response.get(), piece.design->taps, piece.design->divisor, piece.first, piece.end);
    });
}

void TransformLowPass(LowPassDesign& design, const FactoredThreads* threads) {
    if (design.plan == nullptr) return;
    ExecuteFft(*design.plan, design.response.get(), threads);
    design.plan.reset();
}

void CompleteLowPass(LowPassDesign& design, const FactoredThreads* threads) {
    LayOutLowPassKernels({&design}, threads != nullptr ? threads->runner : nullptr);
    TransformLowPass(design, threads);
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
