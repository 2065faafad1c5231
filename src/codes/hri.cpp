/*
 * Builds a new picture that holds the bars and up to two copies of a text line, measured in dots.
 * The size is settled first, then the bars are copied in, and the text is drawn last, glyph by
 * glyph. Any scaling of the bars has to come before this, since a later Scale would enlarge the
 * text as well.
 */
#include <algorithm>

#include "codes/codes.h"
#include "codes/hri_glyphs.h"

// The human-readable line as the printer draws it under or over its own barcodes: in font A
// (or B), centred on the bars, at normal size, whatever the print modes of the text around.
namespace qvx::codes {

Bitmap AddHumanReadable(const Bitmap& bars, std::string_view text, bool above, bool below, bool fontB, int maxWidth) {
    if (!above && !below) return bars;
    const HriFace& face = fontB ? HriFontB() : HriFontA();
    const int advance = fontB ? 9 : 12, gap = 4;
    const int textW = static_cast<int>(std::min<std::size_t>(text.size(), 1024)) * advance;
    // Long text widens the picture up to maxWidth, and the bars are never cut: bars of 100, text
    // of 240 and a maxWidth of 200 give 200.
    const int w = std::max(bars.width, std::min(textW, std::max(maxWidth, bars.width)));
    const int lineH = face.height + gap;
    Bitmap out;
    out.width = w;
    out.height = bars.height + (above ? lineH : 0) + (below ? lineH : 0);
    out.cells.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height), 0);
    const int barsTop = above ? lineH : 0, barsLeft = (w - bars.width) / 2;
    for (int y = 0; y < bars.height; ++y)
        for (int x = 0; x < bars.width; ++x)
            out.cells[static_cast<std::size_t>(barsTop + y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(barsLeft + x)] =
                bars.dark(x, y) ? 1 : 0;
    auto line = [&](int top) {
        // Negative when the text is wider than the picture (-20 for 240 in 200), so both ends are
        // clipped evenly by the test on xx.
        int x = (w - textW) / 2;
        for (unsigned char c : text) {
            const std::uint16_t* rows = face.rows + static_cast<std::size_t>(c >= 0x20 && c < 0x7F ? c - 0x20 : 0) * face.height;
            for (int r = 0; r < face.height; ++r)
                for (int k = 0; k < face.width; ++k) {
                    const int xx = x + k;
                    if (xx >= 0 && xx < w && (rows[r] >> (face.width - 1 - k) & 1))
                        out.cells[static_cast<std::size_t>(top + r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(xx)] = 1;
                }
            x += advance;
        }
    };
    if (above) line(0);
    if (below) line(barsTop + bars.height + gap);
    return out;
}

}  // namespace qvx::codes
