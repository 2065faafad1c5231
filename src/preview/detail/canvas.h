#pragma once
// Monochrome pictures and the few drawing primitives the preview needs. Every primitive
// clips to the picture, so callers may pass any coordinates.

#include <cstdint>
#include <string_view>
#include <vector>

#include "preview/detail/font.h"

namespace qvx::preview::detail {

// One byte per dot, 1 printed, 0 paper.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> dots;

    Bitmap() = default;
    Bitmap(int w, int h) : width(w), height(h), dots(static_cast<std::size_t>(w) * h, 0) {}

    std::uint8_t* row(int y) { return dots.data() + static_cast<std::size_t>(y) * width; }
    const std::uint8_t* row(int y) const { return dots.data() + static_cast<std::size_t>(y) * width; }
};

// Sets (value 1) or clears (value 0) a rectangle.
void FillRect(Bitmap& b, int x, int y, int w, int h, std::uint8_t value);
// A one-dot-wide outline, `thickness` dots thick.
void StrokeRect(Bitmap& b, int x, int y, int w, int h, int thickness);

// The glyph rows of a code point, or a visible box in the face's cell when it has none.
// `scratch` holds the box's rows and must live as long as the result is used.
const std::uint16_t* GlyphOrBox(const Face& face, char32_t cp, std::uint16_t* scratch);

// The cell of a character in a code page the preview does not know: a box with the page's
// number (the n of ESC t n) inside, so that the ticket says which page it needed.
const std::uint16_t* PageBox(const Face& face, int page, std::uint16_t* scratch);

// Draws UTF-8 text from (x, y), the top of the glyphs, one glyph per `advance` dots, in
// `value` (1 printed, 0 paper). Returns the x after the last glyph.
int DrawText(Bitmap& b, int x, int y, std::string_view utf8, const Face& face, int advance, std::uint8_t value);

// The width DrawText would take.
int TextWidth(std::string_view utf8, int advance);

}  // namespace qvx::preview::detail
