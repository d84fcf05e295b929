// A picture as a person sees it: an SVG file rendered by headless Chromium
// and read back pixel by pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvo_test {

struct Pixel {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Pixel> pixels;  // row by row from the top
    const Pixel &at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// An 8-bit RGB or RGBA PNG, not interlaced, as Chromium writes its
// screenshots; throws std::runtime_error on anything else.
Picture readPng(const std::string &path);

// The browser the suite renders with, or "" when there is none.
std::string chromium();
// `file` as the browser shows it in a window of width x height, written to
// `png`; "" on success, else what went wrong.
std::string render(const std::string &file, int width, int height, const std::string &png);

}  // namespace halvo_test
