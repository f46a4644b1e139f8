// The waterfall as an image: rows of dB values coloured on a perceptual
// scale, encoded as PNG and then as a data URI that an SVG can embed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaleon::files {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// The colour of `fraction` (0 low, 1 high, clamped) on the waterfall's scale.
Rgb ScaleColour(double fraction);
// "#rrggbb".
std::string HexColour(Rgb colour);

// An image of `width` x rows.size() / width pixels, row by row from the top.
// Empty when it cannot be encoded.
std::string EncodePng(const std::vector<Rgb>& pixels, int width);

// "data:image/png;base64,..." of PNG bytes.
std::string PngDataUri(const std::string& png);

}  // namespace tessaleon::files
