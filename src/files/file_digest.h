// The SHA-512 of a file's bytes (SigMF's core:sha512), from the start to its end.
#pragma once

#include <string>

namespace tessaleon::files {

// Lower-case hexadecimal, 128 digits; false with the system's reason in `error`.
bool Sha512OfFile(int descriptor, std::string& digest, std::string& error);

}  // namespace tessaleon::files
