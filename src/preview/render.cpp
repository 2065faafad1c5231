// The interpreter: a 203 dpi receipt printer in standard mode.
//
// Like the printer, it collects the characters of one line in a line buffer and prints the
// buffer when the line ends (LF, ESC J, ESC d, a full line, a command that needs the start of
// a line); the line is then justified as a whole and the paper advances by the line spacing
// or by the tallest thing on the line. Raster images and symbols print at once, below the
// current line.
//
// Everything a stream can ask for is bounded: the picture's height (Options::maxRows) and
// the dots drawn in total (a small multiple of the picture's area, so that characters
// overprinted again and again on one line cannot keep the renderer busy).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "common/text.h"
#include "preview/detail/canvas.h"
#include "preview/detail/font.h"
#include "preview/preview.h"
#include "preview/detail/seams.h"

namespace qvx::preview {
namespace {

using detail::Bitmap;
using detail::Face;

constexpr std::uint8_t ESC = 0x1B, GS = 0x1D, FS = 0x1C, DLE = 0x10;
constexpr std::uint8_t LF = 0x0A, HT = 0x09;

constexpr int kDefaultLineSpacing = 30;
// Tallest thing a line can hold: a font A character at eight times its height.
constexpr int kLineRows = 24 * 8;
// Cut marks take this many rows.
constexpr int kCutRows = 13;
// Drawn dots allowed per dot of the largest picture.
constexpr std::int64_t kOverdraw = 8;

struct Stop {
    std::string why;
};

// A graphic of GS ( L as it came: `rowBytes` bytes a row, rows top first, or for the column
// form (function 113) `width` columns of (height + 7) / 8 bytes each, top dot highest.
struct Graphic {
    int width = 0, height = 0;
    int scaleX = 1, scaleY = 1;
    bool columns = false;
    std::span<const std::uint8_t> data;

    bool at(int x, int y) const {
        if (columns) {
            const int perColumn = (height + 7) / 8;
            return data[static_cast<std::size_t>(x) * perColumn + y / 8] >> (7 - y % 8) & 1;
        }
        const int rowBytes = (width + 7) / 8;
        return data[static_cast<std::size_t>(y) * rowBytes + x / 8] >> (7 - x % 8) & 1;
    }
};

// A stored logo (FS p) is drawn as a box of about the size such logos have on receipts.
constexpr int kLogoWidth = 256, kLogoHeight = 96;

// The paper, one bit per dot, grown as it advances. Eight dots to a byte keep even the
// tallest picture small, and little memory is little time spent on fresh pages.
class Paper {
public:
    explicit Paper(int width) : stride_((width + 7) / 8) {}

    // Makes rows [0, end) exist.
    void grow(int end) {
        std::size_t need = static_cast<std::size_t>(end) * stride_;
        if (bits_.size() >= need) return;
        if (bits_.capacity() < need) bits_.reserve(std::max(need, bits_.capacity() * 2));
        bits_.resize(need, 0);
    }
    std::uint8_t* row(int y) { return bits_.data() + static_cast<std::size_t>(y) * stride_; }
    void set(int x, int y) { row(y)[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7)); }
    // Prints the dots of `n` bytes (non-zero for a dot) into row y from x on.
    void orDots(int y, int x, const std::uint8_t* dots, int n) {
        std::uint8_t* r = row(y);
        for (int i = 0; i < n; ++i)
            if (dots[i] != 0) r[(x + i) >> 3] |= static_cast<std::uint8_t>(0x80u >> ((x + i) & 7));
    }
    std::vector<std::uint8_t> take(int height) {
        bits_.resize(static_cast<std::size_t>(height) * stride_, 0);
        return std::move(bits_);
    }
    int stride() const { return stride_; }

private:
    int stride_;
    std::vector<std::uint8_t> bits_;
};

class Renderer {
public:
    Renderer(std::span<const std::uint8_t> in, const Options& opts)
        : in_(in),
          width_(std::clamp(opts.width, 8, kWidth80mm)),
          maxRows_(std::max(opts.maxRows, 64)),
          page_(width_),
          line_(width_, kLineRows),
          budget_(kOverdraw * width_ * static_cast<std::int64_t>(maxRows_)) {
        reset();
    }

    Page Run() {
        std::string stopped;
        try {
            while (pos_ < in_.size()) step();
            printLine(0);
        } catch (const Stop& s) {
            stopped = s.why;
        }
        if (!stopped.empty()) drawStopMarker(stopped);
        Page p;
        p.width = width_;
        p.height = std::max(y_, 1);
        p.bits = page_.take(p.height);
        p.stopped = std::move(stopped);
        return p;
    }

private:
    // ---- state --------------------------------------------------------------------------

    void reset() {
        align_ = 0;
        fontB_ = false;
        wMag_ = hMag_ = 1;
        emphasis_ = strike_ = reverse_ = italic_ = false;
        underline_ = 0;
        international_ = 0;
        lineSpacing_ = kDefaultLineSpacing;
        charSpacing_ = 0;
        leftMargin_ = 0;
        areaWidth_ = width_;
        codePage_ = 0;
        codePageSelected_ = false;
        tabs_.clear();
        customTabs_ = false;
        barWidth_ = 3;
        barHeight_ = 162;
        hri_ = 0;
        hriFontB_ = false;
        // The print buffer's graphic goes with a reset; those stored under a key stay, as
        // they stay in the printer's memory.
        graphic_.reset();
        symbolModule_.clear();
        symbolLevel_.clear();
        symbolData_.clear();
    }

    int area() const { return std::max(1, std::min(areaWidth_, width_ - leftMargin_)); }
    const Face& face() const { return fontB_ ? detail::FontB() : detail::FontA(); }
    int cellWidth() const { return fontB_ ? 9 : 12; }
    int cellHeight() const { return fontB_ ? 17 : 24; }

    // ---- reading ------------------------------------------------------------------------

    [[noreturn]] void truncated(std::size_t start) {
        throw Stop{fmt::format("comando incompleto {} (byte {})", hexAt(start, 2), start)};
    }
    [[noreturn]] void unknown(std::size_t start, std::size_t len) {
        throw Stop{fmt::format("comando desconocido {} (byte {})", hexAt(start, len), start)};
    }
    std::string hexAt(std::size_t start, std::size_t len) const {
        std::string out;
        for (std::size_t i = start; i < in_.size() && i < start + len; ++i) {
            if (!out.empty()) out.push_back(' ');
            out += fmt::format("{:02X}", in_[i]);
        }
        return out;
    }
    // `n` parameter bytes after the command at `start`, or the stop marker.
    std::span<const std::uint8_t> take(std::size_t start, std::size_t n) {
        if (in_.size() - pos_ < n) truncated(start);
        auto s = in_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::uint8_t take1(std::size_t start) { return take(start, 1)[0]; }
    int take2(std::size_t start) {
        auto s = take(start, 2);
        return s[0] | s[1] << 8;
    }
    void skip(std::size_t start, std::size_t n) { take(start, n); }

    // ---- paper --------------------------------------------------------------------------

    void spend(std::int64_t dots) {
        budget_ -= dots;
        if (budget_ < 0) throw Stop{"limite de dibujo alcanzado"};
    }

    // Makes rows [y_, y_ + rows) of the page exist; past the height limit, stops.
    void reserveRows(int rows) {
        long long end = static_cast<long long>(y_) + rows;
        if (end > maxRows_) {
            throw Stop{fmt::format("altura maxima alcanzada ({} filas)", maxRows_)};
        }
        page_.grow(static_cast<int>(end));
    }

    void feed(long long dots) {
        if (dots <= 0) return;
        if (y_ + dots > maxRows_) {
            y_ = maxRows_;
            throw Stop{fmt::format("altura maxima alcanzada ({} filas)", maxRows_)};
        }
        y_ += static_cast<int>(dots);
    }

    int justify(int contentWidth) const {
        int free = std::max(area() - contentWidth, 0);
        return leftMargin_ + (align_ == 1 ? free / 2 : align_ == 2 ? free : 0);
    }

    // Prints the line buffer, if it holds anything, and advances the paper by at least
    // `minFeed` dots (and at least the line's height).
    void printLine(int minFeed) {
        if (!lineUsed_) {
            feed(minFeed);
            x_ = 0;
            return;
        }
        const int h = lineHeight_;
        const int shift = justify(lineRight_);
        const int copyWidth = std::min(lineRight_, width_ - shift);
        // What fits under the height limit is printed before the limit stops the picture.
        const int rows = std::min(h, maxRows_ - y_);
        if (rows > 0 && copyWidth > 0) {
            reserveRows(rows);
            for (int r = 0; r < rows; ++r) page_.orDots(y_ + r, shift, line_.row(kLineRows - h + r), copyWidth);
        }
        for (int r = kLineRows - h; r < kLineRows; ++r) std::memset(line_.row(r), 0, static_cast<std::size_t>(width_));
        lineUsed_ = false;
        lineHeight_ = 0;
        lineRight_ = 0;
        x_ = 0;
        feed(std::max(h, minFeed));
    }

    void markLine(int right, int height) {
        lineUsed_ = true;
        lineRight_ = std::clamp(std::max(lineRight_, right), 0, width_);
        lineHeight_ = std::max(lineHeight_, std::min(height, kLineRows));
    }

    // ---- text ---------------------------------------------------------------------------

    // `pageBox`: the code page the preview does not know and the character came from.
    void character(char32_t cp, int pageBox = -1) {
        const Face& f = face();
        const int cw = cellWidth() * wMag_, ch = cellHeight() * hMag_;
        const int advance = cw + charSpacing_ * wMag_;
        if (x_ + cw > area() && x_ > 0) printLine(lineSpacing_);
        spend(static_cast<std::int64_t>(advance) * ch);

        std::uint16_t scratch[32];
        const std::uint16_t* rows = pageBox >= 0 ? detail::PageBox(f, pageBox, scratch) : detail::GlyphOrBox(f, cp, scratch);
        const int top = kLineRows - ch;
        const int left = x_;
        const std::uint8_t ink = reverse_ ? 0 : 1;
        if (reverse_) detail::FillRect(line_, left, top, advance, ch, 1);
        // One glyph row is drawn once and copied to the rows that make it taller.
        for (int r = 0; r < f.height; ++r) {
            unsigned bits = rows[r];
            if (emphasis_ || strike_) bits |= bits >> 1;
            if (bits == 0) continue;
            const int y0 = top + r * hMag_;
            std::uint8_t* dst = line_.row(y0);
            // Italic leans the glyph: rows higher up move right, about one dot in four rows.
            const int lean = italic_ ? (f.height - 1 - r) * 4 / f.height * wMag_ : 0;
            int drawnTo = left;
            for (int c = 0; c < f.width; ++c) {
                if (!(bits >> (f.width - 1 - c) & 1)) continue;
                const int xs = left + lean + c * wMag_, xe = std::min(xs + wMag_, width_);
                if (xs >= width_) break;
                std::memset(dst + xs, ink, static_cast<std::size_t>(xe - xs));
                drawnTo = xe;
            }
            for (int k = 1; k < hMag_ && drawnTo > left; ++k)
                std::memcpy(line_.row(y0 + k) + left, dst + left, static_cast<std::size_t>(drawnTo - left));
        }
        if (underline_ > 0 && !reverse_) detail::FillRect(line_, left, kLineRows - underline_, advance, underline_, 1);
        x_ += advance;
        markLine(std::min(x_, area()), ch);
    }

    void text(std::uint8_t b) {
        if (b < 0x80) return character(international_ != 0 ? detail::InternationalCharacter(international_, b) : b);
        if (codePageSelected_ && !detail::KnownCodePage(codePage_)) return character(0, codePage_);
        if (codePageSelected_) {
            char32_t cp = detail::CodePageToUnicode(codePage_, b);
            return character(cp != 0 ? cp : 0xFFFF);
        }
        // UTF-8, as the compiler sends text; a byte that starts no valid sequence is read by
        // the current table.
        std::string_view rest(reinterpret_cast<const char*>(in_.data()) + pos_ - 1,
                              std::min<std::size_t>(4, in_.size() - pos_ + 1));
        auto [cp, size] = text::DecodeRune(rest);
        if (cp == 0xFFFD && size == 1) {
            char32_t mapped = detail::CodePageToUnicode(codePage_, b);
            return character(mapped != 0 ? mapped : 0xFFFF);
        }
        pos_ += static_cast<std::size_t>(size - 1);
        character(cp);
    }

    void tab() {
        const int column = (cellWidth() + charSpacing_) * wMag_;
        int next = -1;
        if (customTabs_) {
            for (int t : tabs_) {
                if (t * column > x_) {
                    next = t * column;
                    break;
                }
            }
        } else {
            next = (x_ / (8 * column) + 1) * 8 * column;
        }
        if (next < 0 || next > area()) return;
        x_ = next;
        markLine(x_, cellHeight() * hMag_);
    }

    // ---- pictures -----------------------------------------------------------------------

    // Places a picture below the current line, justified, and advances past it.
    void placeBlock(const Bitmap& b) {
        printLine(0);
        const int left = justify(b.width);
        const int w = std::min(b.width, width_ - left);
        const int rows = std::min(b.height, maxRows_ - y_);
        spend(static_cast<std::int64_t>(std::max(w, 0)) * b.height);
        if (rows > 0 && w > 0) {
            reserveRows(rows);
            for (int r = 0; r < rows; ++r) page_.orDots(y_ + r, left, b.row(r), w);
        }
        feed(b.height);
    }

    // GS v 0 m xL xH yL yH d1...dk
    void rasterImage(std::size_t start) {
        auto head = take(start, 5);
        const int m = head[0];
        if (!((m >= 0 && m <= 3) || (m >= 48 && m <= 51))) unknown(start, 4);
        const int bytesPerRow = head[1] | head[2] << 8;
        const int rowsIn = head[3] | head[4] << 8;
        const std::size_t k = static_cast<std::size_t>(bytesPerRow) * rowsIn;
        auto data = take(start, k);
        const int sx = (m & 1) ? 2 : 1, sy = (m & 2) ? 2 : 1;
        if (lineUsed_) return notPrinted("mitad de linea");
        printLine(0);
        const int fullWidth = bytesPerRow * 8 * sx;
        const int left = justify(std::min(fullWidth, area()));
        const int w = std::max(0, std::min({fullWidth, area(), width_ - left}));
        const long long totalRows = static_cast<long long>(rowsIn) * sy;
        const int rows = static_cast<int>(std::min<long long>(totalRows, maxRows_ - y_));
        spend(static_cast<std::int64_t>(w) * rows);
        if (rows > 0 && w > 0) {
            reserveRows(rows);
            for (int r = 0; r < rows; ++r) {
                const std::uint8_t* src = data.data() + static_cast<std::size_t>(r / sy) * bytesPerRow;
                std::uint8_t* dst = page_.row(y_ + r);
                if (sx == 1 && (left & 7) == 0) {
                    // The common case: whole bytes, as they came.
                    const int full = w / 8;
                    for (int j = 0; j < full; ++j) dst[(left >> 3) + j] |= src[j];
                    if (w % 8 != 0) dst[(left >> 3) + full] |= static_cast<std::uint8_t>(src[full] & (0xFF00u >> (w % 8)));
                    continue;
                }
                for (int c = 0; c < w; ++c) {
                    int bit = c / sx;
                    if (src[bit >> 3] >> (7 - (bit & 7)) & 1) page_.set(left + c, y_ + r);
                }
            }
        }
        feed(totalRows);
    }

    // ESC * m nL nH d1...dk: one band of a bit image, in the line buffer like characters.
    void bitImage(std::size_t start) {
        const int m = take1(start);
        if (m != 0 && m != 1 && m != 32 && m != 33) unknown(start, 3);
        const int columns = take2(start);
        const bool tall = m >= 32;
        auto data = take(start, static_cast<std::size_t>(columns) * (tall ? 3 : 1));
        const int dotW = (m == 0 || m == 32) ? 2 : 1;  // single density doubles each column
        const int dotH = tall ? 1 : 3;                  // 8-dot images are a third as dense vertically
        const int bandH = 24;
        const int room = std::max(0, area() - x_);
        const int drawn = std::min(columns * dotW, room);
        spend(static_cast<std::int64_t>(drawn) * bandH);
        const int top = kLineRows - bandH;
        for (int col = 0; col * dotW < drawn; ++col) {
            for (int bit = 0; bit < (tall ? 24 : 8); ++bit) {
                std::uint8_t byte = data[static_cast<std::size_t>(col) * (tall ? 3 : 1) + bit / 8];
                if (byte >> (7 - bit % 8) & 1) detail::FillRect(line_, x_ + col * dotW, top + bit * dotH, dotW, dotH, 1);
            }
        }
        x_ += drawn;
        markLine(x_, bandH);
    }

    void symbol(detail::Symbol s) {
        s.moduleWidth = s.kind == detail::Symbol::Kind::Barcode ? barWidth_ : s.moduleWidth;
        s.barHeight = barHeight_;
        s.hriPosition = hri_;
        s.hriFontB = hriFontB_;
        auto drawn = detail::DrawSymbol(s, area());
        if (drawn.outcome == detail::SymbolPicture::Outcome::TooWide) return notPrinted("ancho");
        placeBlock(drawn.bitmap);
    }

    // What the printer leaves out (a code wider than the paper, a picture sent in the middle
    // of a line) prints nothing; a small tag in the paper's margin says so, in the line where
    // the command came, or on a line of its own.
    void notPrinted(std::string_view why) {
        const std::string label = fmt::format("x {}", why);
        const int w = detail::TextWidth(label, 9) + 4, h = 19;
        spend(static_cast<std::int64_t>(w) * h);
        Bitmap tag(w, h);
        detail::StrokeRect(tag, 0, 0, w, h, 1);
        detail::DrawText(tag, 2, 1, label, detail::FontB(), 9, 1);
        if (lineUsed_) {
            const int top = kLineRows - std::max(lineHeight_, h);
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w && x_ + c < width_; ++c)
                    if (tag.row(r)[c]) line_.row(top + r)[x_ + c] = 1;
            markLine(std::min(x_ + w, width_), h);
            x_ = std::min(x_ + w, width_);
            return;
        }
        const int saved = align_;
        align_ = 0;
        placeBlock(tag);
        align_ = saved;
    }

    // GS k m d1...dk NUL | GS k m n d1...dn
    void barcode(std::size_t start) {
        const int m = take1(start);
        std::string data;
        if (m <= 6) {
            while (true) {
                std::uint8_t b = take1(start);
                if (b == 0) break;
                data.push_back(static_cast<char>(b));
            }
        } else if (m >= 65 && m <= 79) {
            auto d = take(start, take1(start));
            data.assign(d.begin(), d.end());
        } else {
            unknown(start, 3);
        }
        // Not at the start of a line, common printers print the data as ordinary text.
        if (lineUsed_) {
            for (unsigned char c : data) character(c >= 0x20 && c < 0x7F ? c : U' ');
            return;
        }
        symbol({detail::Symbol::Kind::Barcode, m, std::move(data)});
    }

    // GS ( k pL pH cn fn [parameters]: two-dimensional symbols.
    void twoD(std::size_t start) {
        const int len = take2(start);
        auto body = take(start, static_cast<std::size_t>(len));
        if (len < 2) return;
        const int cn = body[0], fn = body[1];
        if (cn < 48 || cn > 54) return;  // no symbol kind: nothing to keep
        if (fn == 67 && len >= 3) symbolModule_[cn] = body[2];                // module size
        if (fn == 69 && len >= 3) symbolLevel_[cn] = body[2];                 // correction level
        if (fn == 80 && len >= 3) symbolData_[cn].assign(body.begin() + 3, body.end());  // store
        if (fn == 81) {                                                      // print
            if (lineUsed_) return notPrinted("mitad de linea");
            auto mod = symbolModule_.find(cn);
            detail::Symbol s{cn == 49 ? detail::Symbol::Kind::QRCode : detail::Symbol::Kind::TwoD, cn,
                             symbolData_[cn]};
            s.moduleWidth = mod != symbolModule_.end() ? mod->second : 3;
            if (auto lvl = symbolLevel_.find(cn); lvl != symbolLevel_.end()) s.qrLevel = lvl->second;
            symbol(std::move(s));
        }
    }

    // GS ( L / GS 8 L m fn ...: graphics. The print buffer's graphic (112 raster, 113
    // columns) prints with function 50 (or 2); graphics stored under a key (67/68 in the
    // printer's memory, 83/84 for the session) print with 69 or 85. A key the stream never
    // stored is the printer's own: a labelled box. Other functions set up or erase memory.
    void graphics(std::span<const std::uint8_t> body) {
        if (body.size() < 2) return;
        const int fn = body[1];
        auto dims = [&](std::size_t at, bool columns, std::size_t dataAt) -> std::optional<Graphic> {
            if (body.size() < at + 4) return std::nullopt;
            Graphic g;
            g.width = body[at] | body[at + 1] << 8;
            g.height = body[at + 2] | body[at + 3] << 8;
            g.columns = columns;
            const std::size_t need = columns ? static_cast<std::size_t>(g.width) * ((g.height + 7) / 8)
                                             : static_cast<std::size_t>((g.width + 7) / 8) * g.height;
            if (g.width == 0 || g.height == 0 || body.size() < dataAt || body.size() - dataAt < need) return std::nullopt;
            g.data = body.subspan(dataAt, need);
            return g;
        };
        switch (fn) {
            case 112: case 113: {  // m fn a bx by c xL xH yL yH d...
                if (body.size() < 10) return;
                auto g = dims(6, fn == 113, 10);
                if (!g) return;
                g->scaleX = body[3] == 2 ? 2 : 1;
                g->scaleY = body[4] == 2 ? 2 : 1;
                graphic_ = *g;
                return;
            }
            case 2: case 50:
                if (graphic_) drawGraphic(*graphic_, 1, 1);
                graphic_.reset();
                return;
            case 67: case 68: case 83: case 84: {  // m fn a kc1 kc2 b xL xH yL yH c d...
                if (body.size() < 11) return;
                auto g = dims(6, fn == 68 || fn == 84, 11);
                if (!g) return;
                keyedGraphics_[body[3] << 8 | body[4]] = *g;
                return;
            }
            case 69: case 85: {  // m fn kc1 kc2 x y
                if (body.size() < 6) return;
                const int sx = body[4] == 2 ? 2 : 1, sy = body[5] == 2 ? 2 : 1;
                auto it = keyedGraphics_.find(body[2] << 8 | body[3]);
                if (it != keyedGraphics_.end()) return drawGraphic(it->second, sx, sy);
                return logoBox(fmt::format("LOGO {}{}", printable(body[2]), printable(body[3])), sx, sy);
            }
            default: return;
        }
    }

    static char printable(std::uint8_t c) { return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; }

    void drawGraphic(const Graphic& g, int sx, int sy) {
        sx *= g.scaleX;
        sy *= g.scaleY;
        // Only what fits the paper and the picture's height is drawn; the budget is spent first.
        const int w = static_cast<int>(std::min<long long>(static_cast<long long>(g.width) * sx, area()));
        const int h = static_cast<int>(std::min<long long>(static_cast<long long>(g.height) * sy, maxRows_));
        spend(static_cast<std::int64_t>(w) * h);
        Bitmap b(w, h);
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = b.row(y);
            for (int x = 0; x < w; ++x) row[x] = g.at(x / sx, y / sy);
        }
        placeBlock(b);
    }

    // A stored logo the stream does not carry: a box of a logo's usual size with its name.
    void logoBox(const std::string& label, int sx, int sy) {
        const int w = std::min(kLogoWidth * sx, area()), h = kLogoHeight * sy;
        spend(static_cast<std::int64_t>(w) * h);
        Bitmap b(w, h);
        detail::StrokeRect(b, 0, 0, w, h, 2);
        detail::DrawText(b, (w - detail::TextWidth(label, 12)) / 2, (h - 24) / 2, label, detail::FontA(), 12, 1);
        placeBlock(b);
    }

    void cut(bool partial, int feedDots) {
        printLine(0);
        feed(feedDots);
        const int rows = std::min(kCutRows, maxRows_ - y_);
        if (rows <= 0) return;
        reserveRows(rows);
        spend(static_cast<std::int64_t>(width_) * 2);
        // A partial cut leaves the middle of the paper uncut.
        const int gapFrom = partial ? width_ / 2 - 24 : width_, gapTo = partial ? width_ / 2 + 24 : width_;
        for (int x = 0; x < width_; x += 12) {
            for (int c = x; c < std::min(x + 8, width_); ++c) {
                if (c >= gapFrom && c < gapTo) continue;
                for (int r = kCutRows / 2 - 1; r <= kCutRows / 2 && r < rows; ++r) page_.set(c, y_ + r);
            }
        }
        feed(kCutRows);
    }

    // The cash drawer is not paper: a small tag at the right shows that a pulse was sent.
    void drawerKick(int pin) {
        printLine(0);
        Bitmap tag(9 * 8 + 6, 21);
        detail::FillRect(tag, 0, 0, tag.width, tag.height, 1);
        detail::DrawText(tag, 3, 2, fmt::format("CAJON {}", pin), detail::FontB(), 9, 0);
        const int saved = align_;
        align_ = 2;
        placeBlock(tag);
        align_ = saved;
    }

    void drawStopMarker(const std::string& why) {
        // The marker replaces the last rows when the picture is already at its limit.
        const int band = 25;
        if (y_ + band > maxRows_) y_ = std::max(0, maxRows_ - band);
        const int rows = std::min(band, maxRows_ - y_);
        try {
            reserveRows(rows);
        } catch (const Stop&) {
            return;
        }
        Bitmap b(width_, rows);
        detail::FillRect(b, 0, 0, width_, rows, 1);
        std::string text = "!! " + why;
        detail::DrawText(b, 4, 4, text, detail::FontB(), 9, 0);
        for (int r = 0; r < rows; ++r) {
            std::memset(page_.row(y_ + r), 0, static_cast<std::size_t>(page_.stride()));
            page_.orDots(y_ + r, 0, b.row(r), width_);
        }
        y_ += rows;
    }

    // ---- commands -----------------------------------------------------------------------

    void step() {
        const std::size_t start = pos_;
        const std::uint8_t b = in_[pos_++];
        switch (b) {
            case LF: return printLine(lineSpacing_);
            case HT: return tab();
            case ESC: return escape(start);
            case GS: return groupSeparator(start);
            case FS: return fileSeparator(start);
            case DLE: return dataLinkEscape(start);
            default: break;
        }
        if (b < 0x20 || b == 0x7F) return;  // CR, FF, CAN and the other controls print nothing
        text(b);
    }

    void escape(std::size_t start) {
        const std::uint8_t c = take1(start);
        switch (c) {
            case '@': printLine(0); return reset();
            case 'a': {
                int n = take1(start);
                if (n <= 2 || (n >= 48 && n <= 50)) align_ = n % 48;
                return;
            }
            case 'E': emphasis_ = take1(start) & 1; return;
            case 'G': strike_ = take1(start) & 1; return;
            case '-': {
                int n = take1(start);
                if (n <= 2 || (n >= 48 && n <= 50)) underline_ = n % 48;
                return;
            }
            case '!': {
                int n = take1(start);
                fontB_ = n & 1;
                emphasis_ = n & 8;
                hMag_ = (n & 16) ? 2 : 1;
                wMag_ = (n & 32) ? 2 : 1;
                underline_ = (n & 128) ? 1 : 0;
                return;
            }
            case 'M': {
                int n = take1(start);
                if (n == 0 || n == 48) fontB_ = false;
                else if (n == 1 || n == 2 || n == 49 || n == 50) fontB_ = true;
                return;
            }
            case ' ': charSpacing_ = take1(start); return;
            case '2': lineSpacing_ = kDefaultLineSpacing; return;
            case '3': lineSpacing_ = take1(start); return;
            case 'J': return printLine(take1(start));
            case 'd': {
                int n = take1(start);
                if (n == 0) return printLine(0);
                printLine(lineSpacing_);
                return feed(static_cast<long long>(n - 1) * lineSpacing_);
            }
            case '$': {
                int n = take2(start);
                if (n <= area()) x_ = n;
                return;
            }
            case '\\': {
                int n = static_cast<std::int16_t>(take2(start));
                if (x_ + n >= 0 && x_ + n <= area()) x_ += n;
                return;
            }
            case 't': codePage_ = take1(start); codePageSelected_ = true; return;
            case 'D': return tabStops(start);
            case '*': return bitImage(start);
            case 'p': {
                int m = take1(start);
                skip(start, 2);
                return drawerKick((m & 1) ? 5 : 2);
            }
            case 'i': return cut(false, 0);
            case 'm': return cut(true, 0);
            case '&': return userCharacters(start);
            case '4': italic_ = take1(start) & 1; return;
            case 'R': {
                int n = take1(start);
                international_ = n <= 16 ? n : 0;
                return;
            }
            case '%': case '?': case 'U': case 'V': case '{': case '=': case 'r': case 'T':
            case 'c': case 'e': case 'K': case 'u': case 'L': case 'S': case '<': case 'v': case 0x0C:
                return skipEscape(start, c);
            case 'W': return skip(start, 8);
            case '(': return skip(start, static_cast<std::size_t>(take2(start)));
            default: unknown(start, 2);
        }
    }

    void skipEscape(std::size_t start, std::uint8_t c) {
        switch (c) {
            case 'c': skip(start, 2); return;  // ESC c 3 n, ESC c 4 n, ESC c 5 n
            case 'L': case 'S': case '<': case 'v': case 0x0C: return;
            default: skip(start, 1); return;
        }
    }

    // ESC D n1...nk NUL: columns in ascending order; a value not above the previous one ends
    // the list and is itself printed as data, as the printer does.
    void tabStops(std::size_t start) {
        tabs_.clear();
        customTabs_ = true;
        for (int i = 0; i < 32; ++i) {
            if (pos_ >= in_.size()) truncated(start);
            std::uint8_t n = in_[pos_];
            if (n == 0) {
                ++pos_;
                return;
            }
            if (!tabs_.empty() && n <= tabs_.back()) return;
            tabs_.push_back(n);
            ++pos_;
        }
    }

    // ESC & y c1 c2 [x d1...d(y*x)]...: defines characters the preview does not keep.
    void userCharacters(std::size_t start) {
        const int y = take1(start);
        const int c1 = take1(start), c2 = take1(start);
        for (int c = c1; c <= c2; ++c) {
            const int x = take1(start);
            skip(start, static_cast<std::size_t>(x) * y);
        }
    }

    void groupSeparator(std::size_t start) {
        const std::uint8_t c = take1(start);
        switch (c) {
            case '!': {
                int n = take1(start);
                int w = (n >> 4) + 1, h = (n & 15) + 1;
                if (w <= 8 && h <= 8) wMag_ = w, hMag_ = h;
                return;
            }
            case 'B': reverse_ = take1(start) & 1; return;
            case 'L': leftMargin_ = std::min(take2(start), width_ - 1); return;
            case 'W': {
                int n = take2(start);
                areaWidth_ = n == 0 ? width_ : n;
                return;
            }
            case 'V': {
                int m = take1(start);
                if (m == 0 || m == 48) return cut(false, 0);
                if (m == 1 || m == 49) return cut(true, 0);
                if (m == 65 || m == 97 || m == 103) return cut(false, take1(start));
                if (m == 66 || m == 98 || m == 104) return cut(true, take1(start));
                unknown(start, 3);
            }
            case 'v': {
                if (take1(start) != '0') unknown(start, 3);
                return rasterImage(start);
            }
            case 'k': return barcode(start);
            case 'w': {
                int n = take1(start);
                if (n >= 1 && n <= 6) barWidth_ = n;
                return;
            }
            case 'h': {
                int n = take1(start);
                if (n >= 1) barHeight_ = n;
                return;
            }
            case 'H': hri_ = take1(start) % 48; return;
            case 'f': {
                int n = take1(start);
                hriFontB_ = n == 1 || n == 49;
                return;
            }
            case '(': {
                if (pos_ < in_.size() && in_[pos_] == 'k') {
                    ++pos_;
                    return twoD(start);
                }
                const std::uint8_t fn = take1(start);
                auto body = take(start, static_cast<std::size_t>(take2(start)));
                if (fn == 'L') graphics(body);
                return;
            }
            case '8': {
                // GS 8 L p1 p2 p3 p4 ...: the long form of GS ( L, a 32-bit length.
                const std::uint8_t fn = take1(start);
                auto p = take(start, 4);
                std::uint64_t n = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint64_t>(p[3]) << 24;
                if (n > in_.size() - pos_) truncated(start);
                auto body = in_.subspan(pos_, static_cast<std::size_t>(n));
                pos_ += static_cast<std::size_t>(n);
                if (fn == 'L') graphics(body);
                return;
            }
            case '*': {
                int x = take1(start), y = take1(start);
                return skip(start, static_cast<std::size_t>(x) * y * 8);
            }
            case '$': case '\\': case 'P': return skip(start, 2);
            case '^': case 'z': return skip(start, 3);
            case 'g': return skip(start, 4);
            case '/': case 'E': case 'I': case 'T': case 'a': case 'b': case 'j': case 'r':
                return skip(start, 1);
            case ':': case 'c': return;
            default: unknown(start, 2);
        }
    }

    void fileSeparator(std::size_t start) {
        const std::uint8_t c = take1(start);
        switch (c) {
            case '&': case '.': return;  // two-byte character mode on and off
            case '!': case '-': case 'C': case 'W': return skip(start, 1);
            case 'S': return skip(start, 2);
            case 'p': {
                const int n = take1(start), m = take1(start);
                return logoBox(fmt::format("LOGO {}", n), (m & 1) ? 2 : 1, (m & 2) ? 2 : 1);
            }
            case '2': return skip(start, 74);
            case '(': skip(start, 1); return skip(start, static_cast<std::size_t>(take2(start)));
            default: unknown(start, 2);
        }
    }

    // Real-time commands: status requests and the drawer pulse.
    void dataLinkEscape(std::size_t start) {
        if (pos_ >= in_.size()) return text(DLE);  // a lone DLE at the end is a control byte
        const std::uint8_t c = in_[pos_];
        if (c == 0x04) {  // DLE EOT n [a]
            ++pos_;
            int n = take1(start);
            if (n == 7 || n == 8) skip(start, 1);
            return;
        }
        if (c == 0x05) {  // DLE ENQ n
            ++pos_;
            return skip(start, 1);
        }
        if (c == 0x14) {  // DLE DC4 fn ...
            ++pos_;
            int fn = take1(start);
            if (fn == 1) {
                int m = take1(start);
                skip(start, 1);
                return drawerKick((m & 1) ? 5 : 2);
            }
            if (fn == 8) return skip(start, 7);
            if (fn == 7) return skip(start, 1);
            return skip(start, 2);
        }
        // Any other DLE is a control byte without meaning here.
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    const int width_;
    const int maxRows_;

    Paper page_;
    int y_ = 0;

    Bitmap line_;
    bool lineUsed_ = false;
    int lineHeight_ = 0;
    int lineRight_ = 0;
    int x_ = 0;

    std::int64_t budget_;

    int align_ = 0;
    bool fontB_ = false;
    int wMag_ = 1, hMag_ = 1;
    bool emphasis_ = false, strike_ = false, reverse_ = false, italic_ = false;
    int underline_ = 0;
    int international_ = 0;
    int lineSpacing_ = kDefaultLineSpacing;
    int charSpacing_ = 0;
    int leftMargin_ = 0;
    int areaWidth_ = 0;
    int codePage_ = 0;
    bool codePageSelected_ = false;
    std::vector<int> tabs_;
    bool customTabs_ = false;
    int barWidth_ = 3, barHeight_ = 162, hri_ = 0;
    bool hriFontB_ = false;
    // Graphics of GS ( L: the one in the print buffer (function 112) and those stored under
    // a key (functions 67 and 83), as spans of the stream, which outlives the renderer.
    std::optional<Graphic> graphic_;
    std::map<int, Graphic> keyedGraphics_;
    std::map<int, int> symbolModule_;
    std::map<int, int> symbolLevel_;
    std::map<int, std::string> symbolData_;
};

}  // namespace

Page Render(std::span<const std::uint8_t> stream, const Options& opts) { return Renderer(stream, opts).Run(); }

Result<std::vector<std::uint8_t>> RenderPNG(std::span<const std::uint8_t> stream, const Options& opts) {
    return EncodePNG(Render(stream, opts));
}

}  // namespace qvx::preview
