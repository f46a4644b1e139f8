/*
 * Turns signal levels into colours and a picture into text. A fraction becomes an interpolated
 * colour, a colour its hex form, a run of pixels a PNG built in memory, and PNG bytes a base64
 * URI. The functions share no state; a caller hands one's result to the next. An empty string is
 * the encoder's only sign of failure.
 */
#include "waterfall_image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <b64/cencode.h>
}

namespace tessaleon::files {

Rgb ScaleColour(double fraction) {
    // Viridis at nine stops: dark for the floor, light for strong signals,
    // even in lightness so that the eye reads levels, not hue boundaries.
    static const Rgb stops[] = {{68, 1, 84},    {72, 40, 120},  {62, 73, 137},   {49, 104, 142}, {38, 130, 142},
                                {31, 158, 137}, {53, 183, 121}, {110, 206, 88},  {253, 231, 37}};
    constexpr int kLast = static_cast<int>(sizeof stops / sizeof stops[0]) - 1;
    // NaN is replaced first, since clamp would let it through and the cast to int below would be
    // undefined.
    const double position = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0) * kLast;
    // Capped at 7 so that stops[low + 1] exists: a fraction of 1 gives position 8, low 7 and t 1,
    // which is the last stop itself.
    const int low = std::min(static_cast<int>(position), kLast - 1);
    const double t = position - low;
    // The difference is an int, so falling components work: fraction 0.3 gives position 2.4, and
    // red is 62 + (49 - 62) * 0.4 = 56.8, stored as 57.
    const auto mix = [t](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * t)); };
    return {mix(stops[low].r, stops[low + 1].r), mix(stops[low].g, stops[low + 1].g),
            mix(stops[low].b, stops[low + 1].b)};
}

std::string HexColour(Rgb colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.r, colour.g, colour.b);
    return text;
}

namespace {

void AppendPngBytes(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void FlushNothing(png_structp) {}

}  // namespace

std::string EncodePng(const std::vector<Rgb>& pixels, int width) {
    // A trailing partial row is dropped: 10 pixels at width 4 give 2 rows. A width of 0 or less
    // gives none, without dividing.
    const size_t height = width > 0 ? pixels.size() / static_cast<size_t>(width) : 0;
    if (height == 0) return {};
    std::vector<png_bytep> rows(height);
    // The rows point into the caller's pixels, whose three bytes each already match 8-bit RGB.
    for (size_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(reinterpret_cast<const png_byte*>(&pixels[y * static_cast<size_t>(width)]));
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return {};
    }
    if (setjmp(png_jmpbuf(png))) {  // libpng reports its errors by jumping here
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &bytes, AppendPngBytes, FlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

std::string PngDataUri(const std::string& png) {
    std::string code(png.size() * 2 + 8, '\0');
    base64_encodestate state;
    base64_init_encodestate(&state);
    // Bits of an incomplete group of three bytes stay in the state until blockend writes them with
    // padding.
    int length = base64_encode_block(png.data(), static_cast<int>(png.size()), code.data(), &state);
    length += base64_encode_blockend(code.data() + length, &state);
    code.resize(static_cast<size_t>(length));
    // The encoder breaks lines; a data URI is one word.
    code.erase(std::remove(code.begin(), code.end(), '\n'), code.end());
    return "data:image/png;base64," + code;
}

}  // namespace tessaleon::files
