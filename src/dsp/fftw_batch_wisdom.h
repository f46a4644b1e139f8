// Wisdom built into the FFTW backend: plans for the batches of short
// transforms that factored transforms run, chosen by FFTW's patient planner
// (bench/batch_wisdom.cpp prints them anew). FFTW's estimate takes up to
// twice as long for some of these batches (the 4096-point forward batch of a
// 2^23-point block); with the plans built in, every process plans them fast
// without measuring, and the same way each time.
#pragma once

namespace tessaleon {

// FFTW's wisdom text. FFTW refuses it whole where its build registers other
// transforms than the one it was made with.
extern const char kFftwBatchWisdom[];

// Whether this processor runs the vector kernels the wisdom names.
bool BatchWisdomApplies();

}  // namespace tessaleon
