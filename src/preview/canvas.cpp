#include "preview/detail/canvas.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/text.h"

namespace qvx::preview::detail {

void FillRect(Bitmap& b, int x, int y, int w, int h, std::uint8_t value) {
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    // The far edges are summed in long long because x + w could overflow int; after clipping, a
    // negative or zero size leaves x0 >= x1 or y0 >= y1 and draws nothing.
    int x1 = std::min<long long>(static_cast<long long>(x) + w, b.width);
    int y1 = std::min<long long>(static_cast<long long>(y) + h, b.height);
    if (x0 >= x1 || y0 >= y1) return;
    for (int yy = y0; yy < y1; ++yy) std::memset(b.row(yy) + x0, value, static_cast<std::size_t>(x1 - x0));
}

void StrokeRect(Bitmap& b, int x, int y, int w, int h, int t) {
    FillRect(b, x, y, w, t, 1);
    FillRect(b, x, y + h - t, w, t, 1);
    FillRect(b, x, y, t, h, 1);
    FillRect(b, x + w - t, y, t, h, 1);
}

const std::uint16_t* GlyphOrBox(const Face& face, char32_t cp, std::uint16_t* scratch) {
    if (const std::uint16_t* g = FindGlyph(face, cp)) return g;
    // An outlined box a little inside the cell: clearly "a character that was not there",
    // and distinct from every glyph of the box-drawing range.
    const int left = 1, right = face.width - 2;
    const int top = face.height / 8, bottom = face.height - face.height / 8 - 2;
    // In a cell 12 wide, right is 10, so ten one bits shifted left by 1 give 0x7FE: columns 1 to
    // 10 set, columns 0 and 11 blank.
    const std::uint16_t full = static_cast<std::uint16_t>(((1u << (right - left + 1)) - 1) << (face.width - 1 - right));
    const std::uint16_t sides =
        static_cast<std::uint16_t>((1u << (face.width - 1 - left)) | (1u << (face.width - 1 - right)));
    for (int r = 0; r < face.height; ++r)
        scratch[r] = (r == top || r == bottom) ? full : (r > top && r < bottom) ? sides : 0;
    return scratch;
}

const std::uint16_t* PageBox(const Face& face, int page, std::uint16_t* scratch) {
    // Digits of three by five dots, stacked top to bottom inside a box the cell's size: the
    // cell is too narrow for three of them side by side.
    static constexpr std::uint8_t kDigits[10][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
    const std::string digits = std::to_string(std::clamp(page, 0, 999));
    const int n = static_cast<int>(digits.size());
    const std::uint16_t full = static_cast<std::uint16_t>((1u << face.width) - 1);
    const std::uint16_t sides = static_cast<std::uint16_t>(1u << (face.width - 1) | 1u);
    for (int r = 0; r < face.height; ++r) scratch[r] = (r == 0 || r == face.height - 1) ? full : sides;
    // A blank row goes between digits only if they still fit inside the border. Three digits need
    // 17 rows: a cell 24 high has 22 inside and gets the gaps, one 17 high has 15 and stacks them
    // tight.
    const int gap = 5 * n + (n - 1) <= face.height - 2 ? 1 : 0;
    const int used = 5 * n + gap * (n - 1);
    const int top = std::max(1, (face.height - used) / 2);
    // Centres the three-dot digit; a width of 12 gives a shift of 5, leaving four columns on the
    // left and five on the right, border included.
    const int shift = face.width - 3 - (face.width - 3) / 2;
    for (int d = 0; d < n; ++d)
        for (int r = 0; r < 5; ++r) {
            const int row = top + d * (5 + gap) + r;
            if (row < face.height) scratch[row] |= static_cast<std::uint16_t>(kDigits[digits[d] - '0'][r] << shift);
        }
    return scratch;
}

int DrawText(Bitmap& b, int x, int y, std::string_view utf8, const Face& face, int advance, std::uint8_t value) {
    std::uint16_t scratch[32];
    while (!utf8.empty()) {
        auto [cp, size] = text::DecodeRune(utf8);
        utf8.remove_prefix(static_cast<std::size_t>(size));
        const std::uint16_t* rows = GlyphOrBox(face, cp, scratch);
        for (int r = 0; r < face.height; ++r) {
            int yy = y + r;
            if (yy < 0 || yy >= b.height) continue;
            std::uint8_t* line = b.row(yy);
            for (int c = 0; c < face.width; ++c) {
                int xx = x + c;
                // Only set dots are written, so the background shows through the rest of the cell,
                // and value 0 cuts white text out of a black area.
                if (xx >= 0 && xx < b.width && (rows[r] >> (face.width - 1 - c) & 1)) line[xx] = value;
            }
        }
        x += advance;
    }
    return x;
}

// Counts decoded characters rather than bytes, stepping through the text just as DrawText does, so
// the result equals the distance DrawText moves x.
int TextWidth(std::string_view utf8, int advance) {
    int n = 0;
    while (!utf8.empty()) {
        auto [cp, size] = text::DecodeRune(utf8);
        utf8.remove_prefix(static_cast<std::size_t>(size));
        ++n;
    }
    return n * advance;
}

}  // namespace qvx::preview::detail
