// A portable single-precision FFT for power-of-two sizes, with no
// dependency: radix-4 decimation in frequency, depth first (each sub-transform
// is finished while it is still in cache), then a bit-reversal permutation done
// tile by tile so that it, too, moves whole cache lines.
//
// Every table is made when the plan is built: the twiddle factors of each
// level, computed in double precision, and the bit-reversal tables and tiles.
#include <cmath>
#include <numbers>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/fft_backend.h"

namespace tessaleon {

namespace {

constexpr int kTileBits = 5;  // tiles of 32 x 32 samples for the permutation
constexpr int kTile = 1 << kTileBits;

uint32_t ReverseBits(uint32_t value, int bits) {
    uint32_t reversed = 0;
    for (int b = 0; b < bits; ++b) reversed |= ((value >> b) & 1u) << (bits - 1 - b);
    return reversed;
}

}  // namespace

struct FftBackendPlan {
    int order = 0;
    bool forward = true;
    FftBatchShape shape;
    // Twiddles of each radix-4 level, from the full size down: level j has
    // size n = 2^order / 4^j and holds w^k = e^(-+ j 2 pi k / n) for k < n / 4.
    std::vector<ComplexFloat> twiddles;
    std::vector<int64_t> levelOffsets;
    // Bit reversal: of the tile coordinates, of the middle bits, and two tiles.
    std::vector<uint32_t> tileReversal;
    std::vector<uint32_t> middleReversal;
    std::vector<ComplexFloat> tileA, tileB;
};

namespace {

// One radix-4 step over the four quarters of x: afterwards each quarter
// holds the input of a transform of a quarter of the size, in the order that
// makes the final output bit-reversed.
template <bool Forward>
void Radix4Step(ComplexFloat* x, int64_t quarter, const ComplexFloat* w) {
    ComplexFloat* x0 = x;
    ComplexFloat* x1 = x + quarter;
    ComplexFloat* x2 = x + 2 * quarter;
    ComplexFloat* x3 = x + 3 * quarter;
    for (int64_t k = 0; k < quarter; ++k) {
        const float t0r = x0[k].re + x2[k].re, t0i = x0[k].im + x2[k].im;
        const float t1r = x0[k].re - x2[k].re, t1i = x0[k].im - x2[k].im;
        const float t2r = x1[k].re + x3[k].re, t2i = x1[k].im + x3[k].im;
        const float t3r = x1[k].re - x3[k].re, t3i = x1[k].im - x3[k].im;
        // (a1 - a3) turned by -j (forward) or +j (inverse).
        const float ur = Forward ? t3i : -t3i;
        const float ui = Forward ? -t3r : t3r;
        const float y0r = t0r + t2r, y0i = t0i + t2i;
        const float y2r = t0r - t2r, y2i = t0i - t2i;
        const float y1r = t1r + ur, y1i = t1i + ui;
        const float y3r = t1r - ur, y3i = t1i - ui;
        const float w1r = w[k].re, w1i = w[k].im;
        const float w2r = w1r * w1r - w1i * w1i, w2i = 2.0f * w1r * w1i;
        const float w3r = w2r * w1r - w2i * w1i, w3i = w2r * w1i + w2i * w1r;
        x0[k] = {y0r, y0i};
        x1[k] = {y2r * w2r - y2i * w2i, y2r * w2i + y2i * w2r};
        x2[k] = {y1r * w1r - y1i * w1i, y1r * w1i + y1i * w1r};
        x3[k] = {y3r * w3r - y3i * w3i, y3r * w3i + y3i * w3r};
    }
}

template <bool Forward>
void Transform(const FftBackendPlan& plan, ComplexFloat* x, int64_t size, int level) {
    if (size == 2) {
        const ComplexFloat a = x[0], b = x[1];
        x[0] = {a.re + b.re, a.im + b.im};
        x[1] = {a.re - b.re, a.im - b.im};
        return;
    }
    if (size < 4) return;
    const int64_t quarter = size / 4;
    Radix4Step<Forward>(x, quarter, plan.twiddles.data() + plan.levelOffsets[level]);
    for (int s = 0; s < 4; ++s) Transform<Forward>(plan, x + s * quarter, quarter, level + 1);
}

void ReverseOrder(FftBackendPlan& plan, ComplexFloat* x) {
    const int bits = plan.order;
    if (bits < 2 * kTileBits + 1) {
        for (uint32_t i = 0; i < (1u << bits); ++i) {
            const uint32_t j = ReverseBits(i, bits);
            if (i < j) std::swap(x[i], x[j]);
        }
        return;
    }
    // Index i = (a, b, c): a the top and c the bottom kTileBits bits, b the
    // middle ones. Its reversal is (rev c, rev b, rev a), so the samples with
    // middle bits b form a tile whose rows are contiguous, and it trades
    // places with the tile of rev b, transposed within.
    const int middleBits = bits - 2 * kTileBits;
    const int highShift = bits - kTileBits;
    const auto gather = [&](uint32_t middle, ComplexFloat* tile) {
        for (uint32_t a = 0; a < kTile; ++a)
            std::memcpy(tile + a * kTile, x + ((int64_t{a} << highShift) | (int64_t{middle} << kTileBits)),
                        kTile * sizeof(ComplexFloat));
    };
    const auto scatter = [&](uint32_t middle, const ComplexFloat* tile) {
        for (uint32_t r = 0; r < kTile; ++r) {
            ComplexFloat* row = x + ((int64_t{r} << highShift) | (int64_t{middle} << kTileBits));
            const uint32_t c = plan.tileReversal[r];
            for (uint32_t s = 0; s < kTile; ++s) row[s] = tile[plan.tileReversal[s] * kTile + c];
        }
    };
    ComplexFloat* a = plan.tileA.data();
    ComplexFloat* b = plan.tileB.data();
    for (uint32_t middle = 0; middle < (1u << middleBits); ++middle) {
        const uint32_t mirror = plan.middleReversal[middle];
        if (mirror < middle) continue;
        gather(middle, a);
        if (mirror == middle) {
            scatter(middle, a);
        } else {
            gather(mirror, b);
            scatter(middle, b);
            scatter(mirror, a);
        }
    }
}

}  // namespace

FftBackendPlan* CreateBackendPlan(int32_t order, FftDirection direction, const FftBatchShape& shape,
                                  ComplexFloat* /*in*/, ComplexFloat* /*out*/) {
    // Owned until it is complete: a table that cannot be had leaks nothing.
    auto plan = std::make_unique<FftBackendPlan>();
    plan->order = order;
    plan->shape = shape;
    plan->forward = direction == FftDirection::Forward;
    const double sign = plan->forward ? -1.0 : 1.0;
    for (int64_t size = int64_t{1} << order; size >= 4; size /= 4) {
        plan->levelOffsets.push_back(static_cast<int64_t>(plan->twiddles.size()));
        for (int64_t k = 0; k < size / 4; ++k) {
            const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
            plan->twiddles.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))});
        }
    }
    if (order >= 2 * kTileBits + 1) {
        const int middleBits = order - 2 * kTileBits;
        for (uint32_t t = 0; t < kTile; ++t) plan->tileReversal.push_back(ReverseBits(t, kTileBits));
        for (uint32_t m = 0; m < (1u << middleBits); ++m) plan->middleReversal.push_back(ReverseBits(m, middleBits));
        plan->tileA.resize(kTile * kTile);
        plan->tileB.resize(kTile * kTile);
    }
    return plan.release();
}

int64_t BackendPlanBytes(int32_t order) {
    // The twiddles of every radix-4 level (a geometric series, sizes 2^order
    // down to 4), as the vectors hold them after their growth by doubling.
    const auto vectorBytes = [](int64_t count, int64_t element) {
        int64_t capacity = 1;
        while (capacity < count) capacity *= 2;
        return count == 0 ? 0 : capacity * element;
    };
    int64_t twiddles = 0, levels = 0;
    for (int64_t size = int64_t{1} << order; size >= 4; size /= 4) {
        twiddles += size / 4;
        ++levels;
    }
    int64_t bytes = vectorBytes(twiddles, sizeof(ComplexFloat)) + vectorBytes(levels, sizeof(int64_t));
    if (order >= 2 * kTileBits + 1) {
        bytes += vectorBytes(kTile, sizeof(uint32_t)) + vectorBytes(int64_t{1} << (order - 2 * kTileBits), sizeof(uint32_t));
        bytes += 2 * int64_t{kTile} * kTile * int64_t{sizeof(ComplexFloat)};
    }
    return bytes + int64_t{sizeof(FftBackendPlan)};
}

void ExecuteBackendPlan(const FftBackendPlan& plan, ComplexFloat* in, ComplexFloat* out) {
    // The permutation's tiles are the plan's work memory, as for any plan:
    // one transform at a time.
    auto& work = const_cast<FftBackendPlan&>(plan);
    const int64_t size = int64_t{1} << plan.order;
    for (int32_t t = 0; t < plan.shape.count; ++t) {
        // The transform works in place: out of place, it starts from a copy.
        ComplexFloat* x = out + int64_t{t} * plan.shape.outDistance;
        if (in != out) std::memcpy(x, in + int64_t{t} * plan.shape.inDistance, sizeof(ComplexFloat) * size);
        if (plan.forward) {
            Transform<true>(plan, x, size, 0);
        } else {
            Transform<false>(plan, x, size, 0);
        }
        ReverseOrder(work, x);
    }
}

void ReleaseBackendPlan(FftBackendPlan* plan) { delete plan; }

// This transform is depth first already, each sub-transform finished while
// it is in cache, and its batches are loops of single transforms: two passes
// of them only add copies (measured slower at every size up to 2^23).
int32_t BackendFactoringOrder() { return 64; }

const char* FftBackendName() { return "builtin"; }

bool ImportFftWisdom(const std::string&) { return false; }
bool ExportFftWisdom(const std::string&) { return false; }
bool LearnBackendWisdom(int32_t, FftDirection, const FftBatchShape&, WisdomEffort) { return false; }
bool BackendPlanFromWisdom(int32_t, FftDirection, const FftBatchShape&) { return false; }
void ForgetFftWisdom() {}
bool BuiltInFftWisdomTaken() { return false; }

}  // namespace tessaleon
