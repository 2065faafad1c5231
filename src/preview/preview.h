#pragma once
// A virtual receipt printer: interprets an ESC/POS byte stream the way a 203 dpi thermal
// printer does and gives the printed paper as a picture, one dot per pixel.
//
// Rendering never fails: a stream that cannot be followed (an unknown command whose length
// is not known, a command cut short by the end of the data, a picture that reaches the
// height limit) ends the picture with a visible marker band that says why.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace qvx::preview {

// Printable widths, in dots, of 80 mm and 58 mm paper.
inline constexpr int kWidth80mm = 576;
inline constexpr int kWidth58mm = 384;
// Default bound of a picture's height, so that no stream can claim unbounded memory.
inline constexpr int kMaxRows = 20000;

struct Options {
    int width = kWidth80mm;  // kWidth80mm or kWidth58mm; other values are clamped to 8..kWidth80mm
    int maxRows = kMaxRows;  // at least 64
};

// The printed paper, one bit per dot: `height` rows of Stride() bytes, the leftmost dot in
// the highest bit, 1 for a printed dot and 0 for paper (unused low bits of a row are 0).
struct Page {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bits;
    // Empty when the whole stream was followed; otherwise the text of the end marker.
    std::string stopped;

    int Stride() const { return (width + 7) / 8; }
    bool At(int x, int y) const {
        return bits[static_cast<std::size_t>(y) * Stride() + static_cast<std::size_t>(x >> 3)] >> (7 - (x & 7)) & 1;
    }
};

Page Render(std::span<const std::uint8_t> stream, const Options& opts = {});

// A PNG of the page at one bit a dot (black dots on white).
Result<std::vector<std::uint8_t>> EncodePNG(const Page& page);

// Render, then EncodePNG.
Result<std::vector<std::uint8_t>> RenderPNG(std::span<const std::uint8_t> stream, const Options& opts = {});

}  // namespace qvx::preview
