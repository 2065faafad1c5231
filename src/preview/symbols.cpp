#include "preview/detail/seams.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "codes/codes.h"

namespace qvx::preview::detail {
namespace {

std::string barcodeName(int m) {
    switch (m) {
        case 0: case 65: return "UPC-A";
        case 1: case 66: return "UPC-E";
        case 2: case 67: return "EAN13";
        case 3: case 68: return "EAN8";
        case 4: case 69: return "CODE39";
        case 5: case 70: return "ITF";
        case 6: case 71: return "CODABAR";
        case 72: return "CODE93";
        case 73: return "CODE128";
        case 74: return "GS1-128";
        case 75: case 76: case 77: case 78: return "GS1 DATABAR";
        case 79: return "CODE128";
        default: return "BARCODE";
    }
}

std::string twoDName(int cn) {
    switch (cn) {
        case 48: return "PDF417";
        case 49: return "QR";
        case 50: return "MAXICODE";
        case 51: return "GS1 DATABAR";
        case 52: return "COMPOSITE";
        case 53: return "AZTEC";
        case 54: return "DATAMATRIX";
        default: return "2D";
    }
}

// Bytes a QR symbol of each version holds at error level M, the printers' default.
constexpr std::array<int, 40> kQrBytesLevelM = {
    14,  26,  42,  62,  84,  106, 122, 152, 180, 213, 251, 287, 331, 362, 412, 450, 504, 560, 624, 666,
    711, 779, 857, 911, 997, 1059, 1125, 1190, 1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

// Printable part of the data for the label: control bytes and non-ASCII shown as '.'.
std::string labelOf(const std::string& data, std::size_t maxChars) {
    std::string out;
    for (unsigned char c : data) {
        if (out.size() >= maxChars) {
            out.replace(out.size() - 3, 3, "...");
            break;
        }
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    return out;
}

// A symbol the preview cannot draw (no encoder in this build, data the printer would refuse,
// wider than the paper, a kind it does not know) is a box of about the size it would print,
// labelled with its kind and data, so that the layout around it is right.
Bitmap labelledBox(const Symbol& s, int maxWidth) {
    maxWidth = std::max(maxWidth, 8);
    const int module = std::clamp(s.moduleWidth, 1, 16);
    int w = 0, h = 0;
    std::string name;
    if (s.kind == Symbol::Kind::Barcode) {
        name = barcodeName(s.type);
        w = (static_cast<int>(std::min<std::size_t>(s.data.size(), 255)) * 11 + 35) * module;
        h = std::clamp(s.barHeight, 1, 255);
    } else {
        name = twoDName(s.type);
        int version = 40;
        for (int v = 0; v < 40; ++v) {
            if (static_cast<int>(s.data.size()) <= kQrBytesLevelM[static_cast<std::size_t>(v)]) {
                version = v + 1;
                break;
            }
        }
        w = h = (17 + 4 * version) * module;
    }
    w = std::clamp(w, std::min(96, maxWidth), maxWidth);
    h = std::max(h, 40);
    Bitmap b(w, h);
    StrokeRect(b, 0, 0, w, h, 2);
    const Face& face = FontB();
    const int advance = 9;
    const std::size_t fit = static_cast<std::size_t>(std::max((w - 8) / advance, 4));
    std::string top = labelOf(name, fit), bottom = labelOf(s.data, fit);
    int y = h / 2 - face.height - 1;
    DrawText(b, (w - TextWidth(top, advance)) / 2, y, top, face, advance, 1);
    DrawText(b, (w - TextWidth(bottom, advance)) / 2, y + face.height + 2, bottom, face, advance, 1);
    return b;
}

// The human-readable text of a CODE128 command: its characters, set C pairs as two digits,
// without the set selections, function codes and shifts that print no character.
std::string code128Text(std::string_view cmd) {
    if (auto plain = codes::Code128FromPrinter(cmd)) return *plain;
    std::string out;
    bool setC = false;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        const auto c = static_cast<unsigned char>(cmd[i]);
        if (c == '{' && i + 1 < cmd.size() && cmd[i + 1] != '{') {
            const char next = cmd[++i];
            if (next == 'A' || next == 'B' || next == 'C') setC = next == 'C';
            continue;
        }
        if (c == '{') ++i;
        if (setC && c < 100) {
            out.push_back(static_cast<char>('0' + c / 10));
            out.push_back(static_cast<char>('0' + c % 10));
        } else {
            out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ');
        }
    }
    return out;
}

Bitmap fromCodes(const codes::Bitmap& c) {
    Bitmap b(c.width, c.height);
    for (std::size_t i = 0; i < c.cells.size(); ++i) b.dots[i] = c.cells[i] != 0;
    return b;
}

std::optional<Bitmap> drawQR(const Symbol& s, int maxWidth) {
    if (s.type != 49) return std::nullopt;
    const codes::QrLevel levels[] = {codes::QrLevel::L, codes::QrLevel::M, codes::QrLevel::Q, codes::QrLevel::H};
    const int level = s.qrLevel >= 48 && s.qrLevel <= 51 ? s.qrLevel - 48 : 0;
    // A stream may print the stored symbol again and again for a few bytes each time; the
    // last encoding is kept so that the work stays in proportion to the data sent.
    struct Last {
        std::string data;
        int level = -1;
        std::optional<codes::Bitmap> modules;
    };
    thread_local Last last;
    if (last.level != level || last.data != s.data) {
        auto encoded = codes::EncodeQR(s.data, levels[level]);
        last = {s.data, level, encoded ? std::optional(std::move(*encoded)) : std::nullopt};
    }
    const auto& modules = last.modules;
    if (!modules) return std::nullopt;
    const int size = std::clamp(s.moduleWidth, 1, 16);
    if (static_cast<long>(modules->width) * size > maxWidth) return Bitmap{};
    return fromCodes(codes::Scale(*modules, size, size));
}

// The bars with their human-readable line above, below or both, as GS H asks.
std::optional<Bitmap> drawBarcode(const Symbol& s, int maxWidth) {
    // Function A (m 0..6, data ended by NUL) numbers the same symbologies as B from 65.
    const int m = s.type <= 6 ? s.type + 65 : s.type;
    auto symbology = codes::FromFunctionB(static_cast<std::uint8_t>(m));
    if (!symbology) return std::nullopt;
    std::string hri;
    std::optional<codes::Bitmap> bars;
    if (*symbology == codes::Symbology::CODE128) {
        // The code sets the stream chose, not ours: their width is the printed width.
        auto drawn = codes::EncodeCode128Command(s.data);
        if (!drawn) return std::nullopt;
        bars = std::move(*drawn);
        hri = code128Text(s.data);
    } else {
        if (!codes::Available()) return std::nullopt;
        auto full = *symbology == codes::Symbology::UPCE
                        ? codes::UpcEFromPrinter(s.data)
                        : [&]() -> std::optional<std::string> {
                              auto checked = codes::CheckBarcode(*symbology, s.data);
                              return checked ? std::optional(*checked) : std::nullopt;
                          }();
        if (!full) return std::nullopt;
        auto drawn = codes::EncodeBarcode(*symbology, *full);
        if (!drawn) return std::nullopt;
        bars = std::move(*drawn);
        hri = *full;
    }
    const int module = std::clamp(s.moduleWidth, 1, 6);
    if (static_cast<long>(bars->width) * module > maxWidth) return Bitmap{};
    const int barHeight = std::clamp(s.barHeight, 1, 255);
    Bitmap drawn = fromCodes(codes::Scale(*bars, module, barHeight));

    const bool above = s.hriPosition == 1 || s.hriPosition == 3, below = s.hriPosition == 2 || s.hriPosition == 3;
    if (!above && !below) return drawn;
    const Face& face = s.hriFontB ? FontB() : FontA();
    const int advance = s.hriFontB ? 9 : 12, gap = 4;
    const int textW = std::min(TextWidth(hri, advance), maxWidth);
    const int w = std::max(drawn.width, textW);
    const int lineH = face.height + gap;
    Bitmap b(w, drawn.height + (above ? lineH : 0) + (below ? lineH : 0));
    const int barsTop = above ? lineH : 0;
    for (int r = 0; r < drawn.height; ++r)
        std::copy_n(drawn.row(r), drawn.width, b.row(barsTop + r) + (w - drawn.width) / 2);
    const int textX = (w - TextWidth(hri, advance)) / 2;
    if (above) DrawText(b, textX, 0, hri, face, advance, 1);
    if (below) DrawText(b, textX, barsTop + drawn.height + gap, hri, face, advance, 1);
    return b;
}

}  // namespace

SymbolPicture DrawSymbol(const Symbol& s, int maxWidth) {
    maxWidth = std::max(maxWidth, 8);
    auto drawn = s.kind == Symbol::Kind::Barcode                       ? drawBarcode(s, maxWidth)
                 : s.kind == Symbol::Kind::QRCode && codes::Available() ? drawQR(s, maxWidth)
                                                                        : std::nullopt;
    if (drawn && drawn->width == 0) return {{}, SymbolPicture::Outcome::TooWide};
    if (drawn) return {std::move(*drawn), SymbolPicture::Outcome::Printed};
    return {labelledBox(s, maxWidth), SymbolPicture::Outcome::Box};
}

}  // namespace qvx::preview::detail
