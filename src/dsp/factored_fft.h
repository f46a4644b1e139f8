// A large transform computed as two passes of short ones.
//
// A transform of size = rows x columns points is taken as a rows x columns
// matrix x[n1][n2] (n = n1 columns + n2). The first pass transforms every
// column (rows points each) and multiplies the result by w^(n2 k1); the
// second transforms every row (columns points each) and writes the result to
// index k1 + rows k2. Each pass works on batches of kFactoredBatch columns or
// rows copied into a small scratch area, so the short transforms run in cache
// and the large buffers are read and written in whole cache lines, twice per
// transform instead of once per level.
#pragma once

#include <cstdint>
#include <memory>

#include "dsp/fft_backend.h"
#include "dsp/fft_plan.h"
#include "engine/sample_types.h"
#include "engine/task_runner.h"
#include "dsp/vector_buffer.h"

namespace tessaleon {

// Columns or rows transformed together in one pass step.
inline constexpr int32_t kFactoredBatch = 32;

// Smallest order that can be factored: the matrix needs kFactoredBatch rows.
// Which sizes are factored is the backend's choice (BackendFactoringOrder).
inline constexpr int32_t kFactoredSmallestOrder = 10;

struct FftBackendPlan;

// One thread's batch areas: `gathered` (kFactoredBatch x columnPitch) and
// `transformed` (kFactoredBatch x rowPitch). A plan has its own; threads
// running a pass's batches at once each have theirs, large enough for every
// factored plan up to the order they were made for.
struct FactoredScratch {
    OwnedBuffer<ComplexFloat> gathered;
    OwnedBuffer<ComplexFloat> transformed;
};

struct FactoredFft {
    int32_t order = 0;
    int32_t rows = 0;       // length of the column transforms
    int32_t columns = 0;    // length of the row transforms
    int32_t columnPitch = 0;  // distance between column transforms in the scratch areas
    int32_t rowPitch = 0;     // distance between transformed rows in scratch.transformed
    // Both batches run out of place, which FFTW does markedly faster than in
    // place at these sizes (no copies inside the plan).
    BackendPlanPtr columnTransforms;  // kFactoredBatch of `rows` points, gathered -> transformed
    BackendPlanPtr rowTransforms;     // kFactoredBatch of `columns` points, work -> transformed
    FactoredScratch scratch;                     // the plan's own batch areas
    // The matrix between the passes, by default: the plan's own (ownWork) or
    // one it was lent. An execution may be given another of the same size.
    ComplexFloat* work = nullptr;
    OwnedBuffer<ComplexFloat> ownWork;
    // w^(b k1) for k1 < rows and b < kFactoredBatch, `rows` per b.
    OwnedBuffer<ComplexFloat> batchTwiddles;
    // w^e = coarse[e >> fineBits] * fine[e & (2^fineBits - 1)], in double.
    std::unique_ptr<double[]> coarseTwiddles;  // interleaved re, im
    std::unique_ptr<double[]> fineTwiddles;
    int32_t fineBits = 0;
    // Small plans keep every twiddle of the first pass as it multiplies:
    // w^(n2 k1) for n2 < columns, k1 < rows, a column batch's from `first`
    // rows on (its first column), there in the order the pass takes them:
    // four rows k1 of each of its columns in turn, then the next four rows.
    // Null for large plans, which make them as they use them. Plans made
    // alike (see CreateFactoredFft) share one.
    std::shared_ptr<const ComplexFloat> columnTwiddles;
    // Larger plans keep only each column batch's bases, w^(first k1) for
    // k1 < rows, `rows` per batch, from which the pass makes the rest; null
    // without a table of them (plans made without `tabled`), when the pass
    // makes the bases too. Shared like columnTwiddles.
    std::shared_ptr<const ComplexFloat> baseTwiddles;
    bool streamStores = false;  // the passes store into work and out past the caches
};

// Executing a plan never changes it: what differs from one execution to the
// next is passed in. Stored stripes, when given, make the second pass store
// only the outputs k1 + rows k2 whose stripe k2 (`rows` consecutive
// outputs) is marked, `columns` entries; the others keep what they held.
// Given by whoever knows which outputs will be read.
using StoredStripes = const uint8_t*;

// Splits 2^order points (order >= kFactoredSmallestOrder) into the two passes.
// The matrix between them lives in `sharedWork` (at least 2^order points)
// when given, otherwise in memory of the transform's own. Null when its
// memory or its short transforms cannot be had.
// Given `like`, a plan of the same order and direction, its twiddles are
// copied and its table of them shared instead of being made anew (the same
// values: making and first touching a small plan's 1 MB table takes about a
// millisecond).
// Without `tabled`, even a small plan makes its first pass's twiddles as it
// uses them, and a large one their bases, for a plan run once (a filter's
// design), for which the table would cost more to make than it saves.
FactoredFftPtr CreateFactoredFft(int32_t order, FftDirection direction, ComplexFloat* sharedWork,
                                 const FactoredFft* like = nullptr, bool tabled = true);
// The bytes CreateFactoredFft allocates beside its backend's plans (with
// `sharedWork`, no work matrix of its own; without `ownTable`, made like
// another plan or not tabled, no table of twiddles of its own).
int64_t FactoredFftBytes(int32_t order, bool sharedWork, bool ownTable = true);

// Batch areas for the plans up to this order; false, holding nothing, when they cannot be had.
bool AllocateFactoredScratch(int32_t order, FactoredScratch& scratch);
int64_t FactoredScratchBytes(int32_t order);

// The passes' batches spread over `runner`, worker w using scratch[w]; the
// matrix between the passes is still the plan's. Each batch is computed as
// on one thread, so the result is the same for any number of workers.
struct FactoredThreads {
    const TaskRunner* runner = nullptr;
    const FactoredScratch* scratch = nullptr;  // one per worker
    // When set, the calling thread (worker 0) runs beside(besideContext)
    // once before its first batch of the first pass, while the other workers
    // take the batches: work that must stay on that thread (writing the
    // previous block's samples, say) then costs the pass little.
    void (*beside)(void* context) = nullptr;
    void* besideContext = nullptr;
    // Further tasks of the first pass, taken before its batches by whichever
    // worker comes: besideTask(besideContext, i) for i < besideTasks.
    int32_t besideTasks = 0;
    void (*besideTask)(void* context, int32_t index) = nullptr;
    // When set, called on the calling thread between the passes (the input
    // is no longer read then): it returns how many further tasks the second
    // pass runs among its batches, secondPassTask(secondPassContext, i,
    // worker) for i below that. Their work (reading the next input, say)
    // fills the threads while the batches wait on memory.
    int32_t (*betweenPasses)(void* context) = nullptr;
    void (*secondPassTask)(void* context, int32_t index, int32_t worker) = nullptr;
    void* secondPassContext = nullptr;
};

// The unscaled transform of `data`, in place; on the given threads when
// `threads` is set.
void ExecuteFactoredFft(const FactoredFft& transform, ComplexFloat* data, const FactoredThreads* threads = nullptr);

// A transform's input read from a spectrum as its first pass gathers it,
// each point weighted then, so that the weighted band is never stored. Point
// k of a transform of `size` points is spectrum[b] * weights[k] (with the
// product's rounding of a plain complex multiply), where b is (firstBin + k)
// for k < size / 2 and (firstBin + k - size) above, modulo fftSize: the bins
// from firstBin on come first, those below it last.
struct WeightedBins {
    const ComplexFloat* spectrum = nullptr;  // fftSize bins
    int32_t fftSize = 0;                     // a power of two, at least the transform's size
    int32_t firstBin = 0;                    // in [0, fftSize)
    const ComplexFloat* weights = nullptr;   // one per point
};

// The unscaled transform of the weighted bins, into `out`.
void ExecuteFactoredFftOfBins(const FactoredFft& transform, const WeightedBins& bins, ComplexFloat* out,
                              const FactoredThreads* threads = nullptr);

// The transforms of data[i] by transforms[i] with the work matrix work[i]
// for i < count, all of the same order, no two with the same work matrix
// (one plan may serve them all): their batches share the threads, one pass
// after the other. Each is computed as by ExecuteFactoredFft, or, given
// `bins`, as by ExecuteFactoredFftOfBins of bins[i] into data[i].
void ExecuteFactoredFfts(const FactoredFft* const* transforms, ComplexFloat* const* work, ComplexFloat* const* data,
                         int32_t count, const FactoredThreads& threads, const WeightedBins* bins = nullptr);

// The unscaled transform of `count` samples followed by zeros, into `out`:
// the conversion (float samples multiplied by kFullScale, as
// ExecuteFftOfSamples) and the zeros are part of the first pass. Returns
// how many float values were clamped.
template <HeldSample Sample>
int64_t ExecuteFactoredFftOfSamples(const FactoredFft& transform, const Sample* samples, int32_t count, ComplexFloat* out,
                                 const FactoredThreads* threads = nullptr, StoredStripes stored = nullptr);

// Planning knowledge for the short transforms a factored plan of this order
// uses (see LearnFftWisdom).
bool LearnFactoredFftWisdom(int32_t order, FftDirection direction, WisdomEffort effort = WisdomEffort::Measured);
// Whether both of those short transforms are planned from wisdom.
bool FactoredFftFromWisdom(int32_t order, FftDirection direction);

}  // namespace tessaleon
