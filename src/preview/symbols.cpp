#include "preview/seams.h"

#include <algorithm>
#include <array>
#include <string>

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

}  // namespace

// Until a symbol encoder is linked, a symbol is a box of about the size it would print,
// labelled with its kind and data, so that the layout around it is right.
Bitmap DrawSymbol(const Symbol& s, int maxWidth) {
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

}  // namespace qvx::preview::detail
