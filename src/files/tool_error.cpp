/*
 * Prints a warning to standard error with the program's prefix.
 */
#include "tool_error.h"

#include <cstdio>

namespace tessaleon::files {

void Warn(const std::string& message) { std::fprintf(stderr, "tessaleon: %s\n", message.c_str()); }

}  // namespace tessaleon::files
