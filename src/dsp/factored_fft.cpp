#include "dsp/factored_fft.h"

#include <atomic>
#include <algorithm>
#include <cmath>
#include <new>
#include <cstring>
#include <memory>
#include <numbers>
#include <type_traits>
#if defined(__SSE__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "dsp/complex_vectors.h"
#include "dsp/fft_backend.h"
#include "dsp/vector_buffer.h"
#include "dsp/vector_clones.h"

namespace tessaleon {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Scratch rows are padded by one cache line so that the kFactoredBatch
// elements gathered from one matrix row land in different cache sets.
constexpr int32_t kPitchPadding = 8;

// From this order on (8 MB and more) the passes store their results past the
// caches. Measured one block at a time: the block transform and the D = 8
// channel (9.3-10.2 ms instead of 13.2-14.6) gain; a D = 64 channel, whose
// 1 MB band is read again from the caches, lost (1.0-1.4 ms instead of 0.8).
constexpr int32_t kStreamedOrder = 20;

// Up to this order (a table of 1 MB, a D = 64 band's) the first pass's
// twiddles are a table made with the plan, laid out in the order the pass
// multiplies: it multiplies the column transforms' results and moves them
// to their rows in registers, instead of making every twiddle with a second
// multiplication and moving the values through a tile. The short bands'
// inverse transforms gain most (a D = 512 channel's block, extraction and
// conversion included, about a fifth); a D = 64 channel's block took about
// a tenth less. A factor's channels and lanes share one table, made once.
// A D = 8 band's table (8 MB, read from memory on every block) was no
// faster than making its twiddles, and made W10's set-up 1.7 ms longer.
constexpr int32_t kTabledTwiddleOrder = 17;

double TwiddleSign(FftDirection direction) { return direction == FftDirection::Forward ? -1.0 : 1.0; }

// The angle of w^exponent for a transform of `size` points.
double TwiddleAngle(int64_t exponent, int64_t size, double sign) {
    return sign * kTwoPi * static_cast<double>(exponent) / static_cast<double>(size);
}

void FillTwiddles(double* table, int64_t count, int64_t step, int64_t size, double sign) {
    for (int64_t e = 0; e < count; ++e) {
        const double angle = TwiddleAngle(e * step, size, sign);
        table[2 * e] = std::cos(angle);
        table[2 * e + 1] = std::sin(angle);
    }
}

// Transposes the 2 x 2 block of complex values at a (row stride aStride)
// into b (row stride bStride): b[r][c] = a[c][r]. The passes move their data
// in such blocks, two values per load and store. Streamed, the stores bypass
// the caches (b 16-byte aligned): for the passes' writes into the large
// buffers, which are not read again before they would have left the caches,
// so that no line is read only to be overwritten. A kernel that streams ends
// with StreamedStoresDone.
template <bool kStreamed = false>
inline void TransposeTwoByTwo(const ComplexFloat* a, int64_t aStride, ComplexFloat* b, int64_t bStride) {
#if defined(__SSE__) || defined(_M_X64)
    const __m128 row0 = _mm_loadu_ps(&a[0].re);
    const __m128 row1 = _mm_loadu_ps(&a[aStride].re);
    if constexpr (kStreamed) {
        _mm_stream_ps(&b[0].re, _mm_movelh_ps(row0, row1));
        _mm_stream_ps(&b[bStride].re, _mm_movehl_ps(row1, row0));
    } else {
        _mm_storeu_ps(&b[0].re, _mm_movelh_ps(row0, row1));
        _mm_storeu_ps(&b[bStride].re, _mm_movehl_ps(row1, row0));
    }
#else
    b[0] = a[0];
    b[1] = a[aStride];
    b[bStride] = a[1];
    b[bStride + 1] = a[aStride + 1];
#endif
}

// Orders the streamed stores before whatever the thread does next (such as
// telling the others that its task is done).
inline void StreamedStoresDone() {
#if defined(__SSE__) || defined(_M_X64)
    _mm_sfence();
#endif
}

// A column walk reads a line or a few from each row, and rows lie a page or
// more apart, where the hardware's prefetchers do not follow: the walks ask
// for the rows this far ahead themselves.
constexpr int32_t kPrefetchRows = 16;

// kLocality 2 for lines wanted only later, which then go to the outer caches.
template <int kLocality = 3, typename T>
inline void PrefetchRowPart(const T* row) {
    constexpr int32_t bytes = kFactoredBatch * int32_t{sizeof(T)};
    for (int32_t b = 0; b < bytes; b += 64) __builtin_prefetch(reinterpret_cast<const char*>(row) + b, 0, kLocality);
}

// Copies columns [first, first + kFactoredBatch) of the matrix into the
// scratch area, one column per scratch row.
TESSALEON_VECTOR_KERNEL void GatherColumnsKernel(const ComplexFloat* matrix, int32_t rows, int32_t columns,
                                                 int32_t first, ComplexFloat* scratch, int32_t pitch) {
    for (int32_t n1 = 0; n1 < rows; n1 += 2) {
        const ComplexFloat* source = matrix + int64_t{n1} * columns + first;
        if (n1 + kPrefetchRows + 1 < rows) {
            PrefetchRowPart(source + int64_t{kPrefetchRows} * columns);
            PrefetchRowPart(source + int64_t{kPrefetchRows + 1} * columns);
        }
        for (int32_t b = 0; b < kFactoredBatch; b += 2)
            TransposeTwoByTwo(source + b, columns, scratch + int64_t{b} * pitch + n1, pitch);
    }
}
TESSALEON_VECTOR_DISPATCH(GatherColumns,
                          (const ComplexFloat* matrix, int32_t rows, int32_t columns, int32_t first,
                           ComplexFloat* scratch, int32_t pitch),
                          (matrix, rows, columns, first, scratch, pitch))

// A complex value per lane, for moving them (MultipliedFour gives Multiplied's values).
using FourPairs = double __attribute__((vector_size(32)));
using TwoPairs = double __attribute__((vector_size(16)));

// (first[j], second[j]) to destination + j stride for j < 4: two lines of
// four values stored as four lines of two, as TransposeTwoByTwo moves them
// (streamed past the caches as it streams them, destination 16-byte aligned).
template <bool kStreamed = false>
[[gnu::always_inline]] inline void StoreFourPairs(FourComplex first, FourComplex second, ComplexFloat* destination,
                                                  int64_t stride) {
    const auto a = reinterpret_cast<FourPairs>(first);
    const auto b = reinterpret_cast<FourPairs>(second);
    const FourPairs even = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    const FourPairs odd = __builtin_shufflevector(a, b, 1, 5, 3, 7);
#if defined(__SSE2__) || defined(_M_X64)
    if constexpr (kStreamed) {
        const TwoPairs pairs[4] = {__builtin_shufflevector(even, even, 0, 1), __builtin_shufflevector(odd, odd, 0, 1),
                                   __builtin_shufflevector(even, even, 2, 3), __builtin_shufflevector(odd, odd, 2, 3)};
        for (int32_t j = 0; j < 4; ++j) _mm_stream_pd(reinterpret_cast<double*>(destination + j * stride), pairs[j]);
        return;
    }
#endif
    std::memcpy(destination, &even, 16);
    std::memcpy(destination + stride, &odd, 16);
    std::memcpy(destination + 2 * stride, reinterpret_cast<const char*>(&even) + 16, 16);
    std::memcpy(destination + 3 * stride, reinterpret_cast<const char*>(&odd) + 16, 16);
}

// Four lines of four values as four lines of four: out[j] = (r0[j], r1[j],
// r2[j], r3[j]).
[[gnu::always_inline]] inline void TransposeFourLines(FourComplex r0, FourComplex r1, FourComplex r2, FourComplex r3,
                                                      FourPairs (&out)[4]) {
    const auto a0 = reinterpret_cast<FourPairs>(r0), a1 = reinterpret_cast<FourPairs>(r1);
    const auto a2 = reinterpret_cast<FourPairs>(r2), a3 = reinterpret_cast<FourPairs>(r3);
    const FourPairs even01 = __builtin_shufflevector(a0, a1, 0, 4, 2, 6), odd01 = __builtin_shufflevector(a0, a1, 1, 5, 3, 7);
    const FourPairs even23 = __builtin_shufflevector(a2, a3, 0, 4, 2, 6), odd23 = __builtin_shufflevector(a2, a3, 1, 5, 3, 7);
    out[0] = __builtin_shufflevector(even01, even23, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(odd01, odd23, 0, 1, 4, 5);
    out[2] = __builtin_shufflevector(even01, even23, 2, 3, 6, 7);
    out[3] = __builtin_shufflevector(odd01, odd23, 2, 3, 6, 7);
}

// (r0[j], r1[j], r2[j], r3[j]) to destination + j stride for j < 4.
[[gnu::always_inline]] inline void StoreFourLines(FourComplex r0, FourComplex r1, FourComplex r2, FourComplex r3,
                                                  ComplexFloat* destination, int64_t stride) {
    FourPairs lines[4];
    TransposeFourLines(r0, r1, r2, r3, lines);
    std::memcpy(destination, &lines[0], sizeof lines[0]);
    std::memcpy(destination + stride, &lines[1], sizeof lines[1]);
    std::memcpy(destination + 2 * stride, &lines[2], sizeof lines[2]);
    std::memcpy(destination + 3 * stride, &lines[3], sizeof lines[3]);
}

// The columns of two matrix rows n1 and n1 + 1, filled into a small tile,
// to the scratch rows, four of each row at a time in registers. Not
// unrolled: unrolled, the 32 scratch rows' addresses no longer fit the
// registers and are read back from the stack.
__attribute__((always_inline)) inline void StoreTileColumns(const ComplexFloat (&tile)[2][kFactoredBatch], int32_t n1,
                                                            ComplexFloat* scratch, int32_t pitch) {
    ComplexFloat* destination = scratch + n1;
#pragma GCC unroll 1
    for (int32_t b = 0; b < kFactoredBatch; b += 4, destination += 4 * int64_t{pitch})
        StoreFourPairs(LoadFour(&tile[0][b]), LoadFour(&tile[1][b]), destination, pitch);
}

// The same for samples that `toFloat` converts; past `count` samples the
// matrix is zero. Two rows at a time are converted into a small tile first.
template <typename Sample, typename ToFloat>
__attribute__((always_inline)) inline void GatherConvertedColumns(const Sample* samples, int64_t count,
                                                                  const ToFloat& toFloat, int32_t rows,
                                                                  int32_t columns, int32_t first,
                                                                  ComplexFloat* scratch, int32_t pitch) {
    alignas(64) ComplexFloat tile[2][kFactoredBatch];
    for (int32_t n1 = 0; n1 < rows; n1 += 2) {
        for (int32_t r = 0; r < 2; ++r) {
            const int64_t ahead = int64_t{n1 + r + kPrefetchRows} * columns + first;
            if (n1 + r + kPrefetchRows < rows && ahead + kFactoredBatch <= count) PrefetchRowPart(samples + ahead);
        }
        for (int32_t r = 0; r < 2; ++r) {
            const int64_t start = int64_t{n1 + r} * columns + first;
            const int64_t available = count - start;
            if (available >= kFactoredBatch) {
                const Sample* source = samples + start;
                for (int32_t b = 0; b < kFactoredBatch; ++b) tile[r][b] = toFloat(source[b]);
            } else {
                for (int32_t b = 0; b < kFactoredBatch; ++b)
                    tile[r][b] = b < available ? toFloat(samples[start + b]) : ComplexFloat{0.0f, 0.0f};
            }
        }
        StoreTileColumns(tile, n1, scratch, pitch);
    }
}

// x w, in the one order of operations every product of the first pass uses
// (the weighting, the twiddles made from their base, the twiddling).
[[gnu::always_inline]] inline ComplexFloat Multiplied(ComplexFloat x, ComplexFloat tw) {
    return {x.re * tw.re - x.im * tw.im, x.re * tw.im + x.im * tw.re};
}

constexpr int32_t kWeightedPrefetchRows = 32;

// Columns [first, first + kFactoredBatch) of the weighted bins' matrix. The
// kFactoredBatch points of a row never straddle the middle point (the
// columns are a multiple of kFactoredBatch), so their bins are consecutive
// unless they pass the spectrum's end. Two arrays are walked, so it asks
// for rows further ahead than the plain column walk. It also asks for each
// row's bins of the next batch: the spectrum is far larger than the caches
// (the 511 channels of D = 512 read 64 MB a block), and the next batch's
// lines then arrive while this batch is transformed instead of as it is
// gathered (that block 10-15 % sooner on one thread).
TESSALEON_VECTOR_KERNEL void GatherWeightedColumnsKernel(const WeightedBins& bins, int32_t rows, int32_t columns,
                                                         int32_t first, ComplexFloat* scratch, int32_t pitch) {
    // Copied, so that the compiler need not read them again after each store.
    const ComplexFloat* const spectrum = bins.spectrum;
    const ComplexFloat* const weights = bins.weights;
    const int64_t fftSize = bins.fftSize, firstBin = bins.firstBin;
    const int64_t size = int64_t{rows} * columns;
    const int64_t mask = fftSize - 1;
    const auto binOf = [&](int32_t n1) {
        const int64_t k = int64_t{n1} * columns + first;
        return (firstBin + k - (2 * k >= size ? size : 0)) & mask;
    };
    const bool nextBatch = first + kFactoredBatch < columns;
    alignas(64) ComplexFloat tile[2][kFactoredBatch];
    for (int32_t n1 = 0; n1 < rows; n1 += 2) {
        for (int32_t r = 0; r < 2; ++r) {
            if (n1 + r + kWeightedPrefetchRows < rows) {
                PrefetchRowPart(spectrum + binOf(n1 + r + kWeightedPrefetchRows));
                PrefetchRowPart(weights + int64_t{n1 + r + kWeightedPrefetchRows} * columns + first);
            }
            if (nextBatch) PrefetchRowPart<2>(spectrum + ((binOf(n1 + r) + kFactoredBatch) & mask));
        }
        const ComplexFloat* const w0 = weights + int64_t{n1} * columns + first;
        const ComplexFloat* const w1 = w0 + columns;
        const int64_t bin0 = binOf(n1), bin1 = binOf(n1 + 1);
        if (bin0 + kFactoredBatch <= fftSize && bin1 + kFactoredBatch <= fftSize) {
            // Both rows' bins are consecutive: weighted and moved to their
            // columns in registers, four points of each row at a time.
            for (int32_t b = 0; b < kFactoredBatch; b += 4) {
                StoreFourPairs(MultipliedFour(LoadFour(spectrum + bin0 + b), LoadFour(w0 + b)),
                               MultipliedFour(LoadFour(spectrum + bin1 + b), LoadFour(w1 + b)),
                               scratch + int64_t{b} * pitch + n1, pitch);
            }
            continue;
        }
        for (int32_t r = 0; r < 2; ++r) {
            const int64_t bin = r == 0 ? bin0 : bin1;
            const ComplexFloat* w = r == 0 ? w0 : w1;
            for (int32_t b = 0; b < kFactoredBatch; ++b) tile[r][b] = Multiplied(spectrum[(bin + b) & mask], w[b]);
        }
        StoreTileColumns(tile, n1, scratch, pitch);
    }
}
TESSALEON_VECTOR_DISPATCH(GatherWeightedColumns,
                          (const WeightedBins& bins, int32_t rows, int32_t columns, int32_t first,
                           ComplexFloat* scratch, int32_t pitch),
                          (bins, rows, columns, first, scratch, pitch))

// Four 16-bit samples as four complex floats, exactly. Widened value by
// value, which the compiler makes one widening load (a conversion of the
// whole vector it makes in halves).
[[gnu::always_inline]] inline FourComplex ConvertedFour(const ComplexInt16* samples) {
    using EightInt16 = int16_t __attribute__((vector_size(16)));
    using EightInt32 = int32_t __attribute__((vector_size(32)));
    EightInt16 v;
    std::memcpy(&v, samples, sizeof v);
    const EightInt32 wide = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    return __builtin_convertvector(wide, FourComplex);
}

// 16-bit samples, converted exactly. Rows whose samples are all there are
// converted and moved to their columns in registers, four points of four
// rows at a time; the rows from the end of the samples on go through the
// tile.
TESSALEON_VECTOR_KERNEL void GatherSampleColumnsKernel(const ComplexInt16* samples, int64_t count, int32_t rows,
                                                       int32_t columns, int32_t first, ComplexFloat* scratch,
                                                       int32_t pitch) {
    // Row n1 is whole while n1 columns + first + kFactoredBatch <= count.
    const int64_t beyond = count - first - kFactoredBatch;
    const int32_t whole = beyond < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(rows, beyond / columns + 1)) & ~3;
    for (int32_t n1 = 0; n1 < whole; n1 += 4) {
        const ComplexInt16* const row = samples + int64_t{n1} * columns + first;
        if (n1 + kPrefetchRows + 3 < whole) {
            for (int32_t r = 0; r < 4; ++r) PrefetchRowPart(row + int64_t{kPrefetchRows + r} * columns);
        }
        ComplexFloat* destination = scratch + n1;
#pragma GCC unroll 1
        for (int32_t b = 0; b < kFactoredBatch; b += 4, destination += 4 * int64_t{pitch}) {
            StoreFourLines(ConvertedFour(row + b), ConvertedFour(row + columns + b),
                           ConvertedFour(row + 2 * columns + b), ConvertedFour(row + 3 * columns + b), destination,
                           pitch);
        }
    }
    const auto toFloat = [](ComplexInt16 x) { return ComplexFloat{static_cast<float>(x.i), static_cast<float>(x.q)}; };
    const int64_t skipped = int64_t{whole} * columns;
    GatherConvertedColumns(samples + skipped, count - skipped, toFloat, rows - whole, columns, first, scratch + whole,
                           pitch);
}
TESSALEON_VECTOR_DISPATCH(GatherSampleColumns,
                          (const ComplexInt16* samples, int64_t count, int32_t rows, int32_t columns, int32_t first,
                           ComplexFloat* scratch, int32_t pitch),
                          (samples, count, rows, columns, first, scratch, pitch))

// Float samples, bounded, times `scale`; adds the values clamped to `*clamped`.
TESSALEON_VECTOR_KERNEL void GatherScaledColumnsKernel(const ComplexFloat* samples, int64_t count, float scale,
                                                       int32_t rows, int32_t columns, int32_t first,
                                                       ComplexFloat* scratch, int32_t pitch, int64_t* clamped) {
    int64_t beyond = 0;
    const auto toFloat = [scale, &beyond](ComplexFloat x) {
        beyond += BeyondBound(x.re) + BeyondBound(x.im);
        return ComplexFloat{BoundedSample(x.re) * scale, BoundedSample(x.im) * scale};
    };
    GatherConvertedColumns(samples, count, toFloat, rows, columns, first, scratch, pitch);
    *clamped += beyond;
}
TESSALEON_VECTOR_DISPATCH(GatherScaledColumns,
                          (const ComplexFloat* samples, int64_t count, float scale, int32_t rows, int32_t columns,
                           int32_t first, ComplexFloat* scratch, int32_t pitch, int64_t* clamped),
                          (samples, count, scale, rows, columns, first, scratch, pitch, clamped))

// Stores the transformed rows [first, first + kFactoredBatch) at k1 + rows k2.
// Four stripes at a time where all four are to be stored, otherwise two,
// skipping pairs of which neither is to be stored.
template <bool kStreamed>
__attribute__((always_inline)) inline void ScatterRowsWith(const ComplexFloat* scratch, int32_t pitch, int32_t rows,
                                                           int32_t columns, int32_t first, ComplexFloat* data,
                                                           const uint8_t* stored) {
    for (int32_t k2 = 0; k2 < columns; k2 += 2) {
        if (stored != nullptr && (stored[k2] | stored[k2 + 1]) == 0) continue;
        ComplexFloat* destination = data + int64_t{k2} * rows + first;
        if (k2 % 4 == 0 && (stored == nullptr || (stored[k2] & stored[k2 + 1] & stored[k2 + 2] & stored[k2 + 3]) != 0)) {
            // Four stripes of two rows at a time, in registers.
            const ComplexFloat* row = scratch + k2;
            for (int32_t b = 0; b < kFactoredBatch; b += 2, row += 2 * int64_t{pitch})
                StoreFourPairs<kStreamed>(LoadFour(row), LoadFour(row + pitch), destination + b, rows);
            k2 += 2;
            continue;
        }
        for (int32_t b = 0; b < kFactoredBatch; b += 2)
            TransposeTwoByTwo<kStreamed>(scratch + int64_t{b} * pitch + k2, pitch, destination + b, rows);
    }
}

// w^(first k1) from the two tables, exact to double rounding, in single precision.
inline ComplexFloat BaseTwiddle(const FactoredFft& t, int32_t first, int32_t k1) {
    const int64_t mask = (int64_t{1} << t.order) - 1;
    const int64_t fineMask = (int64_t{1} << t.fineBits) - 1;
    const int64_t e = (int64_t{first} * k1) & mask;
    const double* coarse = t.coarseTwiddles.get() + 2 * (e >> t.fineBits);
    const double* fine = t.fineTwiddles.get() + 2 * (e & fineMask);
    return {static_cast<float>(coarse[0] * fine[0] - coarse[1] * fine[1]),
            static_cast<float>(coarse[0] * fine[1] + coarse[1] * fine[0])};
}

// The table of a plan's first-pass twiddles, column batch by column batch:
// w^(n2 k1) = base(first, k1) x batchTwiddles[k1][b], the product the
// untabled pass makes, laid out as the tabled pass reads it (four rows of
// column b, then the same of b + 1, ..., then the next four rows). Made
// from the batch's bases four rows at a time, so that the products
// vectorise.
TESSALEON_VECTOR_KERNEL void MakeColumnTwiddlesKernel(const FactoredFft& t, ComplexFloat* bases, ComplexFloat* made) {
    const ComplexFloat* byColumn = t.batchTwiddles.get();
    for (int32_t first = 0; first < t.columns; first += kFactoredBatch) {
        for (int32_t k1 = 0; k1 < t.rows; ++k1) bases[k1] = BaseTwiddle(t, first, k1);
        ComplexFloat* table = made + int64_t{first} * t.rows;
        for (int32_t k1 = 0; k1 < t.rows; k1 += 4) {
            const FourComplex base = LoadFour(bases + k1);
            for (int32_t b = 0; b < kFactoredBatch; ++b, table += 4) {
                const FourComplex products = MultipliedFour(base, LoadFour(byColumn + int64_t{b} * t.rows + k1));
                std::memcpy(table, &products, sizeof products);
            }
        }
    }
}
TESSALEON_VECTOR_DISPATCH(MakeColumnTwiddles, (const FactoredFft& t, ComplexFloat* bases, ComplexFloat* made),
                          (t, bases, made))

// Each column batch's bases, as BaseTwiddle makes them, batch after batch.
TESSALEON_VECTOR_KERNEL void MakeBaseTwiddlesKernel(const FactoredFft& t, ComplexFloat* made) {
    for (int32_t first = 0; first < t.columns; first += kFactoredBatch, made += t.rows) {
        for (int32_t k1 = 0; k1 < t.rows; ++k1) made[k1] = BaseTwiddle(t, first, k1);
    }
}
TESSALEON_VECTOR_DISPATCH(MakeBaseTwiddles, (const FactoredFft& t, ComplexFloat* made), (t, made))

bool FillColumnTwiddles(const FactoredFft& t, ComplexFloat* made) {
    const OwnedBuffer<ComplexFloat> bases(AllocateComplexFloat(t.rows));
    if (bases == nullptr) return false;
    MakeColumnTwiddles(t, bases.get(), made);
    return true;
}

// w^(first k1) for the four rows from k1 on, from the plan's bases where it
// keeps them.
[[gnu::always_inline]] inline FourComplex RowBases(const FactoredFft& t, int32_t first, int32_t k1) {
    if (t.baseTwiddles != nullptr) return LoadFour(t.baseTwiddles.get() + int64_t{first / kFactoredBatch} * t.rows + k1);
    alignas(32) ComplexFloat bases[4];
    for (int32_t j = 0; j < 4; ++j) bases[j] = BaseTwiddle(t, first, k1 + j);
    return LoadFour(bases);
}

// Four rows k1 .. k1 + 3 of the transformed columns, as the first pass
// twiddles them where the plan keeps no table of every twiddle: each
// twiddle made from its row's base (read from the plan's bases where it
// keeps them) and the batch twiddle.
struct TwiddledRows {
    [[gnu::always_inline]] TwiddledRows(const FactoredFft& t, int32_t first, int32_t k1, const ComplexFloat* transformed,
                                        ComplexFloat* work)
        : base(RowBases(t, first, k1)), batchTwiddles(t.batchTwiddles.get() + k1), column(transformed + k1),
          destination(work + int64_t{k1} * t.columns + first), rows(t.rows), pitch(t.columnPitch) {}
    // Column b's four values times their twiddles. w base is base w (the
    // same products, the same sum), with the base's lanes spread once for
    // the whole row group instead of each w's.
    [[gnu::always_inline]] FourComplex Product(int32_t b) const {
        const FourComplex tw = MultipliedFour(LoadFour(batchTwiddles + int64_t{b} * rows), base);
        return MultipliedFour(LoadFour(column + int64_t{b} * pitch), tw);
    }
    FourComplex base;
    const ComplexFloat* batchTwiddles;
    const ComplexFloat* column;
    ComplexFloat* destination;  // the four rows' first column of the batch
    int64_t rows, pitch;
};

// The first pass's twiddling where the plan keeps no table of every
// twiddle: four rows of two columns at a time, the products moved to their
// rows in registers, as the tabled pass moves them.
template <bool kStreamed>
[[gnu::always_inline]] inline void TwiddleColumnsAsMade(const FactoredFft& t, int32_t first,
                                                        const ComplexFloat* transformed, ComplexFloat* work) {
    const int64_t columns = t.columns;  // read once: the stores could alias t for all the compiler knows
    for (int32_t k1 = 0; k1 < t.rows; k1 += 4) {
        const TwiddledRows group(t, first, k1, transformed, work);
        for (int32_t b = 0; b < kFactoredBatch; b += 2)
            StoreFourPairs<kStreamed>(group.Product(b), group.Product(b + 1), group.destination + b, columns);
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(TESSALEON_NO_VECTOR_CLONES)
// Streamed stores of whole 32-byte lines, four values each, need AVX, which
// the baseline build has not; where the processor has AVX2 (and the kernels
// run their AVX2 versions), the streamed passes move four lines of four
// values at a time to four lines of four, in half the stores and shuffles
// of four lines of two. The same values to the same places. A plan's bases
// are made there four at a time too, gathered from the double tables.
#define TESSALEON_STREAMED_LINES 1

bool StreamsLines() {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}

// (r0[j], r1[j], r2[j], r3[j]) to destination + j stride for j < 4, past the
// caches (destination 32-byte aligned).
__attribute__((target("avx2"), always_inline)) inline void StreamFourLines(FourComplex r0, FourComplex r1,
                                                                           FourComplex r2, FourComplex r3,
                                                                           ComplexFloat* destination, int64_t stride) {
    FourPairs lines[4];
    TransposeFourLines(r0, r1, r2, r3, lines);
    _mm256_stream_pd(reinterpret_cast<double*>(destination), lines[0]);
    _mm256_stream_pd(reinterpret_cast<double*>(destination + stride), lines[1]);
    _mm256_stream_pd(reinterpret_cast<double*>(destination + 2 * stride), lines[2]);
    _mm256_stream_pd(reinterpret_cast<double*>(destination + 3 * stride), lines[3]);
}

// TwiddleColumnsAsMade<true>'s products, four columns at a time.
__attribute__((target("avx2"))) void TwiddleColumnsStreamingLines(const FactoredFft& t, int32_t first,
                                                                  const ComplexFloat* transformed, ComplexFloat* work) {
    const int64_t columns = t.columns;
    for (int32_t k1 = 0; k1 < t.rows; k1 += 4) {
        const TwiddledRows group(t, first, k1, transformed, work);
        for (int32_t b = 0; b < kFactoredBatch; b += 4) {
            StreamFourLines(group.Product(b), group.Product(b + 1), group.Product(b + 2), group.Product(b + 3),
                            group.destination + b, columns);
        }
    }
    _mm_sfence();
}

// ScatterRowsWith<true>'s stores where four stripes are stored, four rows at a time.
__attribute__((target("avx2"))) void ScatterRowsStreamingLines(const ComplexFloat* scratch, int32_t pitch, int32_t rows,
                                                               int32_t columns, int32_t first, ComplexFloat* data,
                                                               const uint8_t* stored) {
    for (int32_t k2 = 0; k2 < columns; k2 += 4) {
        if (stored != nullptr && (stored[k2] & stored[k2 + 1] & stored[k2 + 2] & stored[k2 + 3]) == 0) {
            if ((stored[k2] | stored[k2 + 1] | stored[k2 + 2] | stored[k2 + 3]) != 0)
                ScatterRowsWith<true>(scratch + k2, pitch, rows, 4, first, data + int64_t{k2} * rows, stored + k2);
            continue;
        }
        ComplexFloat* destination = data + int64_t{k2} * rows + first;
        const ComplexFloat* row = scratch + k2;
#pragma GCC unroll 1
        for (int32_t b = 0; b < kFactoredBatch; b += 4, row += 4 * int64_t{pitch}) {
            StreamFourLines(LoadFour(row), LoadFour(row + pitch), LoadFour(row + 2 * pitch), LoadFour(row + 3 * pitch),
                            destination + b, rows);
        }
    }
    _mm_sfence();
}

// MakeBaseTwiddles, four rows at a time: the two tables' values gathered,
// then the same products and sums in double and the same rounding to single
// precision, four at once.
__attribute__((target("avx2"))) void MakeBaseTwiddlesFourAtOnce(const FactoredFft& t, ComplexFloat* made) {
    const __m256i mask = _mm256_set1_epi64x((int64_t{1} << t.order) - 1);
    const __m256i fineMask = _mm256_set1_epi64x((int64_t{1} << t.fineBits) - 1);
    const __m128i fineBits = _mm_cvtsi32_si128(t.fineBits);
    const double* const coarse = t.coarseTwiddles.get();
    const double* const fine = t.fineTwiddles.get();
    for (int32_t first = 0; first < t.columns; first += kFactoredBatch) {
        const __m256i step = _mm256_set1_epi64x(first);
        for (int32_t k1 = 0; k1 < t.rows; k1 += 4, made += 4) {
            const __m256i e = _mm256_and_si256(_mm256_mul_epu32(_mm256_setr_epi64x(k1, k1 + 1, k1 + 2, k1 + 3), step), mask);
            // Twice the tables' indices: each entry is a pair re, im.
            const __m256i c = _mm256_slli_epi64(_mm256_srl_epi64(e, fineBits), 1);
            const __m256i f = _mm256_slli_epi64(_mm256_and_si256(e, fineMask), 1);
            const __m256d cRe = _mm256_i64gather_pd(coarse, c, 8), cIm = _mm256_i64gather_pd(coarse + 1, c, 8);
            const __m256d fRe = _mm256_i64gather_pd(fine, f, 8), fIm = _mm256_i64gather_pd(fine + 1, f, 8);
            const __m128 re = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(cRe, fRe), _mm256_mul_pd(cIm, fIm)));
            const __m128 im = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(cRe, fIm), _mm256_mul_pd(cIm, fRe)));
            _mm_storeu_ps(&made[0].re, _mm_unpacklo_ps(re, im));
            _mm_storeu_ps(&made[2].re, _mm_unpackhi_ps(re, im));
        }
    }
}
#endif

// Multiplies the transformed columns by w^(n2 k1) and stores them back in
// their places in `work`. With the plan's table, the products are moved to
// their rows as they are made; otherwise the twiddles are made as they are
// used. The same values either way.
TESSALEON_VECTOR_KERNEL void TwiddleColumnsKernel(const FactoredFft& t, int32_t first, ComplexFloat* transformed,
                                                 ComplexFloat* work) {
    if (t.columnTwiddles != nullptr && !t.streamStores) {
        // Four rows of two columns at a time, multiplied and moved to their
        // rows in registers, the table read in the order it is laid out.
        const int32_t rows = t.rows;
        const int64_t columns = t.columns, pitch = t.columnPitch;
        const ComplexFloat* tw = t.columnTwiddles.get() + int64_t{first} * rows;
        for (int32_t k1 = 0; k1 < rows; k1 += 4) {
            ComplexFloat* destination = work + k1 * columns + first;
            const ComplexFloat* column = transformed + k1;
            for (int32_t b = 0; b < kFactoredBatch; b += 2, tw += 8, column += 2 * pitch) {
                StoreFourPairs(MultipliedFour(LoadFour(column), LoadFour(tw)),
                               MultipliedFour(LoadFour(column + pitch), LoadFour(tw + 4)), destination + b, columns);
            }
        }
        return;
    }
#if defined(TESSALEON_STREAMED_LINES)
    if (t.streamStores && StreamsLines() && reinterpret_cast<uintptr_t>(work) % 32 == 0) {
        TwiddleColumnsStreamingLines(t, first, transformed, work);
        return;
    }
#endif
    if (t.streamStores) {
        TwiddleColumnsAsMade<true>(t, first, transformed, work);
        StreamedStoresDone();
    } else {
        TwiddleColumnsAsMade<false>(t, first, transformed, work);
    }
}
TESSALEON_VECTOR_DISPATCH(TwiddleColumns,
                          (const FactoredFft& t, int32_t first, ComplexFloat* transformed, ComplexFloat* work),
                          (t, first, transformed, work))

TESSALEON_VECTOR_KERNEL void ScatterRowsKernel(const ComplexFloat* scratch, int32_t pitch, int32_t rows,
                                               int32_t columns, int32_t first, ComplexFloat* data, bool streamed,
                                               const uint8_t* stored) {
#if defined(TESSALEON_STREAMED_LINES)
    if (streamed && StreamsLines() && reinterpret_cast<uintptr_t>(data) % 32 == 0) {
        ScatterRowsStreamingLines(scratch, pitch, rows, columns, first, data, stored);
        return;
    }
#endif
    if (streamed) {
        ScatterRowsWith<true>(scratch, pitch, rows, columns, first, data, stored);
        StreamedStoresDone();
    } else if (stored == nullptr) {
        // Four stripes of two rows at a time, in registers.
        for (int32_t k2 = 0; k2 < columns; k2 += 4) {
            ComplexFloat* destination = data + int64_t{k2} * rows + first;
            const ComplexFloat* row = scratch + k2;
            for (int32_t b = 0; b < kFactoredBatch; b += 2, row += 2 * int64_t{pitch})
                StoreFourPairs(LoadFour(row), LoadFour(row + pitch), destination + b, rows);
        }
    } else {
        ScatterRowsWith<false>(scratch, pitch, rows, columns, first, data, stored);
    }
}
TESSALEON_VECTOR_DISPATCH(ScatterRows,
                          (const ComplexFloat* scratch, int32_t pitch, int32_t rows, int32_t columns, int32_t first,
                           ComplexFloat* data, bool streamed, const uint8_t* stored),
                          (scratch, pitch, rows, columns, first, data, streamed, stored))

int32_t RowsOrder(int32_t order) { return order / 2; }

FftBatchShape ColumnBatch(int32_t order) {
    const int32_t pitch = (int32_t{1} << RowsOrder(order)) + kPitchPadding;
    return {kFactoredBatch, pitch, pitch, false};
}

FftBatchShape RowBatch(int32_t order) {
    const int32_t columns = int32_t{1} << (order - RowsOrder(order));
    return {kFactoredBatch, columns, columns + kPitchPadding, false};
}

}  // namespace

void FactoredFftFree::operator()(FactoredFft* transform) const { delete transform; }

FactoredFftPtr CreateFactoredFft(int32_t order, FftDirection direction, ComplexFloat* sharedWork,
                                 const FactoredFft* like, bool tabled) {
    FactoredFftPtr t(new (std::nothrow) FactoredFft);
    if (t == nullptr) return nullptr;
    t->order = order;
    t->streamStores = order >= kStreamedOrder;
    const int32_t rowsOrder = RowsOrder(order);
    t->rows = int32_t{1} << rowsOrder;
    t->columns = int32_t{1} << (order - rowsOrder);
    const FftBatchShape columnBatch = ColumnBatch(order);
    const FftBatchShape rowBatch = RowBatch(order);
    t->columnPitch = columnBatch.outDistance;
    t->rowPitch = rowBatch.outDistance;
    const int64_t size = int64_t{1} << order;
    const bool scratch = AllocateFactoredScratch(order, t->scratch);
    if (sharedWork == nullptr) t->ownWork.reset(AllocateComplexFloat(size));
    t->work = sharedWork != nullptr ? sharedWork : t->ownWork.get();
    t->batchTwiddles.reset(AllocateComplexFloat(int64_t{t->rows} * kFactoredBatch));
    t->fineBits = order / 2;
    const int64_t fineCount = int64_t{1} << t->fineBits;
    const int64_t coarseCount = size >> t->fineBits;
    t->fineTwiddles.reset(new (std::nothrow) double[2 * fineCount]);
    t->coarseTwiddles.reset(new (std::nothrow) double[2 * coarseCount]);
    if (!scratch || t->work == nullptr || t->batchTwiddles == nullptr || t->fineTwiddles == nullptr ||
        t->coarseTwiddles == nullptr)
        return nullptr;
    t->columnTransforms.reset(
        CreateBackendPlan(rowsOrder, direction, columnBatch, t->scratch.gathered.get(), t->scratch.transformed.get()));
    t->rowTransforms.reset(
        CreateBackendPlan(order - rowsOrder, direction, rowBatch, t->work, t->scratch.transformed.get()));
    if (t->columnTransforms == nullptr || t->rowTransforms == nullptr) return nullptr;

    if (like != nullptr && like->order == order) {
        std::copy_n(like->batchTwiddles.get(), int64_t{t->rows} * kFactoredBatch, t->batchTwiddles.get());
        std::copy_n(like->fineTwiddles.get(), 2 * fineCount, t->fineTwiddles.get());
        std::copy_n(like->coarseTwiddles.get(), 2 * coarseCount, t->coarseTwiddles.get());
        t->columnTwiddles = like->columnTwiddles;
        t->baseTwiddles = like->baseTwiddles;
        return t;
    }
    const double sign = TwiddleSign(direction);
    // A factor depends only on the product b k1, and 58 % of the products
    // come again: each is computed once and copied where it comes again
    // (the cosines and sines were most of a plan's making).
    const int64_t products = int64_t{kFactoredBatch - 1} * (t->rows - 1) + 1;
    const std::unique_ptr<int32_t[]> firstAt(new (std::nothrow) int32_t[static_cast<size_t>(products)]);
    if (firstAt == nullptr) return nullptr;
    std::fill_n(firstAt.get(), products, -1);
    for (int64_t k1 = 0; k1 < t->rows; ++k1) {
        for (int64_t b = 0; b < kFactoredBatch; ++b) {
            const int64_t at = b * t->rows + k1;
            int32_t& first = firstAt[static_cast<size_t>(b * k1)];
            if (first >= 0) {
                t->batchTwiddles[at] = t->batchTwiddles[first];
                continue;
            }
            first = static_cast<int32_t>(at);
            const double angle = TwiddleAngle(b * k1, size, sign);
            t->batchTwiddles[at] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
        }
    }
    FillTwiddles(t->fineTwiddles.get(), fineCount, 1, size, sign);
    FillTwiddles(t->coarseTwiddles.get(), coarseCount, fineCount, size, sign);
    if (tabled && order <= kTabledTwiddleOrder) {
        ComplexFloat* const made = AllocateComplexFloat(size);
        if (made == nullptr) return nullptr;
        t->columnTwiddles.reset(made, BufferFree{});
        if (!FillColumnTwiddles(*t, made)) return nullptr;
    } else if (tabled) {
        ComplexFloat* const bases = AllocateComplexFloat(size / kFactoredBatch);
        if (bases == nullptr) return nullptr;
        t->baseTwiddles.reset(bases, BufferFree{});
#if defined(TESSALEON_STREAMED_LINES)
        if (StreamsLines()) {
            MakeBaseTwiddlesFourAtOnce(*t, bases);
        } else {
            MakeBaseTwiddles(*t, bases);
        }
#else
        MakeBaseTwiddles(*t, bases);
#endif
    }
    return t;
}

namespace {

// The first pass: `gather(first, scratch)` fills scratch.gathered with
// columns [first, first + kFactoredBatch) of the input matrix.
template <typename Gather>
void TransformColumns(const FactoredFft& t, const FactoredThreads* threads, Gather gather) {
    const auto batch = [&](int32_t first, const FactoredScratch& scratch) {
        gather(first, scratch);
        ExecuteBackendPlan(*t.columnTransforms, scratch.gathered.get(), scratch.transformed.get());
        TwiddleColumns(t, first, scratch.transformed.get(), t.work);
    };
    if (threads == nullptr) {
        for (int32_t first = 0; first < t.columns; first += kFactoredBatch) batch(first, t.scratch);
        return;
    }
    // Only worker 0 reads and sets besideDone, and after the call only this thread.
    bool besideDone = threads->beside == nullptr;
    RunTasks(threads->runner, threads->besideTasks + t.columns / kFactoredBatch, [&](int32_t task, int32_t worker) {
        if (worker == 0 && !besideDone) {
            besideDone = true;
            threads->beside(threads->besideContext);
        }
        if (task < threads->besideTasks) {
            threads->besideTask(threads->besideContext, task);
        } else {
            batch((task - threads->besideTasks) * kFactoredBatch, threads->scratch[worker]);
        }
    });
    if (!besideDone) threads->beside(threads->besideContext);
}

// One batch of the second pass: rows [first, first + kFactoredBatch) from `work` to `out`.
void TransformRowBatch(const FactoredFft& t, ComplexFloat* work, int32_t first, ComplexFloat* transformed,
                       ComplexFloat* out, StoredStripes stored) {
    ExecuteBackendPlan(*t.rowTransforms, work + int64_t{first} * t.columns, transformed);
    ScatterRows(transformed, t.rowPitch, t.rows, t.columns, first, out, t.streamStores, stored);
}

// The second pass.
void TransformRows(const FactoredFft& t, const FactoredThreads* threads, ComplexFloat* out, StoredStripes stored) {
    if (threads == nullptr) {
        for (int32_t first = 0; first < t.rows; first += kFactoredBatch)
            TransformRowBatch(t, t.work, first, t.scratch.transformed.get(), out, stored);
        return;
    }
    const int32_t batches = t.rows / kFactoredBatch;
    const int32_t others = threads->betweenPasses != nullptr ? threads->betweenPasses(threads->secondPassContext) : 0;
    // The other tasks alternate with the first batches.
    const int32_t paired = 2 * std::min(batches, others);
    RunTasks(threads->runner, batches + others, [&](int32_t task, int32_t worker) {
        const bool batch = task < paired ? task % 2 == 0 : others <= batches;
        const int32_t index = task < paired ? task / 2 : task - paired / 2;
        if (batch) {
            TransformRowBatch(t, t.work, index * kFactoredBatch, threads->scratch[worker].transformed.get(), out,
                              stored);
        } else {
            threads->secondPassTask(threads->secondPassContext, index, worker);
        }
    });
}

}  // namespace

void ExecuteFactoredFfts(const FactoredFft* const* transforms, ComplexFloat* const* work, ComplexFloat* const* data,
                         int32_t count, const FactoredThreads& threads, const WeightedBins* bins) {
    const FactoredFft& shape = *transforms[0];
    const int32_t columnBatches = shape.columns / kFactoredBatch;
    // Batch by batch, each batch of every transform in turn: channels of one
    // filter read the same weights for a batch, which the second reader then
    // finds in the shared cache instead of memory.
    RunTasks(threads.runner, count * columnBatches, [&](int32_t task, int32_t worker) {
        const int32_t i = task % count;
        const FactoredFft& t = *transforms[i];
        const int32_t first = task / count * kFactoredBatch;
        const FactoredScratch& scratch = threads.scratch[worker];
        if (bins != nullptr) {
            GatherWeightedColumns(bins[i], t.rows, t.columns, first, scratch.gathered.get(), t.columnPitch);
        } else {
            GatherColumns(data[i], t.rows, t.columns, first, scratch.gathered.get(), t.columnPitch);
        }
        ExecuteBackendPlan(*t.columnTransforms, scratch.gathered.get(), scratch.transformed.get());
        TwiddleColumns(t, first, scratch.transformed.get(), work[i]);
    });
    const int32_t rowBatches = shape.rows / kFactoredBatch;
    RunTasks(threads.runner, count * rowBatches, [&](int32_t task, int32_t worker) {
        TransformRowBatch(*transforms[task / rowBatches], work[task / rowBatches], task % rowBatches * kFactoredBatch,
                          threads.scratch[worker].transformed.get(), data[task / rowBatches], nullptr);
    });
}

int64_t FactoredFftBytes(int32_t order, bool sharedWork, bool ownTable) {
    const int64_t size = int64_t{1} << order;
    const int64_t rows = int64_t{1} << RowsOrder(order);
    const int64_t twiddles = (int64_t{2} << (order / 2)) + (int64_t{2} * size >> (order / 2));  // fine and coarse
    return FactoredScratchBytes(order) + (sharedWork ? 0 : BufferBytesOf<ComplexFloat>(size)) +
           BufferBytesOf<ComplexFloat>(rows * kFactoredBatch) + twiddles * int64_t{sizeof(double)} +
           (!ownTable                       ? 0
            : order <= kTabledTwiddleOrder ? BufferBytesOf<ComplexFloat>(size)
                                           : BufferBytesOf<ComplexFloat>(size / kFactoredBatch));
}

bool AllocateFactoredScratch(int32_t order, FactoredScratch& scratch) {
    scratch.gathered.reset(AllocateComplexFloat(int64_t{kFactoredBatch} * ColumnBatch(order).outDistance));
    scratch.transformed.reset(AllocateComplexFloat(int64_t{kFactoredBatch} * RowBatch(order).outDistance));
    if (scratch.gathered != nullptr && scratch.transformed != nullptr) return true;
    scratch = {};
    return false;
}

int64_t FactoredScratchBytes(int32_t order) {
    return BufferBytesOf<ComplexFloat>(int64_t{kFactoredBatch} * ColumnBatch(order).outDistance) +
           BufferBytesOf<ComplexFloat>(int64_t{kFactoredBatch} * RowBatch(order).outDistance);
}

void ExecuteFactoredFft(const FactoredFft& t, ComplexFloat* data, const FactoredThreads* threads) {
    TransformColumns(t, threads, [&](int32_t first, const FactoredScratch& scratch) {
        GatherColumns(data, t.rows, t.columns, first, scratch.gathered.get(), t.columnPitch);
    });
    TransformRows(t, threads, data, nullptr);
}

void ExecuteFactoredFftOfBins(const FactoredFft& t, const WeightedBins& bins, ComplexFloat* out,
                              const FactoredThreads* threads) {
    TransformColumns(t, threads, [&](int32_t first, const FactoredScratch& scratch) {
        GatherWeightedColumns(bins, t.rows, t.columns, first, scratch.gathered.get(), t.columnPitch);
    });
    TransformRows(t, threads, out, nullptr);
}

template <HeldSample Sample>
int64_t ExecuteFactoredFftOfSamples(const FactoredFft& t, const Sample* samples, int32_t count, ComplexFloat* out,
                                    const FactoredThreads* threads, StoredStripes stored) {
    std::atomic<int64_t> clamped{0};
    TransformColumns(t, threads, [&](int32_t first, const FactoredScratch& scratch) {
        if constexpr (std::is_same_v<Sample, ComplexFloat>) {
            int64_t here = 0;
            GatherScaledColumns(samples, count, kFullScale, t.rows, t.columns, first, scratch.gathered.get(),
                                t.columnPitch, &here);
            if (here != 0) clamped += here;
        } else {
            GatherSampleColumns(samples, count, t.rows, t.columns, first, scratch.gathered.get(), t.columnPitch);
        }
    });
    TransformRows(t, threads, out, stored);
    return clamped;
}
template int64_t ExecuteFactoredFftOfSamples(const FactoredFft&, const ComplexInt16*, int32_t, ComplexFloat*,
                                             const FactoredThreads*, StoredStripes);
template int64_t ExecuteFactoredFftOfSamples(const FactoredFft&, const ComplexFloat*, int32_t, ComplexFloat*,
                                             const FactoredThreads*, StoredStripes);

bool LearnFactoredFftWisdom(int32_t order, FftDirection direction, WisdomEffort effort) {
    const int32_t rowsOrder = RowsOrder(order);
    return LearnBackendWisdom(rowsOrder, direction, ColumnBatch(order), effort) &&
           LearnBackendWisdom(order - rowsOrder, direction, RowBatch(order), effort);
}

bool FactoredFftFromWisdom(int32_t order, FftDirection direction) {
    const int32_t rowsOrder = RowsOrder(order);
    return BackendPlanFromWisdom(rowsOrder, direction, ColumnBatch(order)) &&
           BackendPlanFromWisdom(order - rowsOrder, direction, RowBatch(order));
}

}  // namespace tessaleon
