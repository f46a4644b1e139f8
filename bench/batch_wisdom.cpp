// Prints the FFTW wisdom built into the library (src/dsp/fftw_batch_wisdom.cpp):
// the patient planner's choice for every batch of short transforms that a
// factored transform uses, measured afresh on this machine.
//
//   tessaleon_batch_wisdom FILE
#include <algorithm>
#include <cstdio>

#include "dsp/factored_fft.h"
#include "dsp/fft_backend.h"

int main(int argc, char** argv) {
    using namespace tessaleon;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    // Nothing built in or imported is kept: every shape is measured.
    ForgetFftWisdom();
    for (int32_t order = std::max(BackendFactoringOrder(), kFactoredSmallestOrder); order <= 23; ++order) {
        for (const FftDirection direction : {FftDirection::Forward, FftDirection::Inverse}) {
            if (!LearnFactoredFftWisdom(order, direction, WisdomEffort::Patient)) {
                std::fprintf(stderr, "%s: order %d could not be planned\n", argv[0], order);
                return 1;
            }
        }
    }
    if (!ExportFftWisdom(argv[1])) {
        std::fprintf(stderr, "%s: %s could not be written\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
