// Measured FFT plans kept in the user's cache folder, so that transforms run
// at their measured speed without measuring again on every run.
#pragma once

#include <string>

namespace tessaleon::files {

// $XDG_CACHE_HOME/tessaleon/fftw-wisdom, or ~/.cache/tessaleon/fftw-wisdom;
// empty when neither variable is set.
std::string WisdomPath();

// Loads the cached wisdom when there is some; says so on stderr if it is unusable.
void LoadCachedWisdom();

// Measures the block transform and every band size, saves the result and
// reports progress on stdout. Returns the exit status.
int MakeWisdom();

}  // namespace tessaleon::files
