#pragma once
// The two places where richer tables and encoders plug into the preview: decoding a byte of
// a selected character code page, and drawing a barcode or two-dimensional symbol.

#include <cstdint>
#include <string>

#include "preview/detail/canvas.h"

namespace qvx::preview::detail {

// The code point of `byte` in character code table `page` (the n of ESC t n), or 0 when the
// table or the byte is not known. Bytes below 0x80 are ASCII in every table.
char32_t CodePageToUnicode(int page, std::uint8_t byte);

// Whether ESC t `page` selects a table the preview knows.
bool KnownCodePage(int page);

// The character an ASCII byte prints as under ESC R `set` (0 U.S.A. to 16 Vietnam); sets the
// preview does not know print ASCII.
char32_t InternationalCharacter(int set, std::uint8_t byte);

// One symbol as the stream asks for it.
struct Symbol {
    enum class Kind { Barcode, QRCode, TwoD };
    Kind kind = Kind::Barcode;
    int type = 0;             // GS k: the m byte; GS ( k: the cn byte
    std::string data;         // the encoded data, as sent
    int moduleWidth = 3;      // GS w for bar codes, the module size for 2D symbols
    int barHeight = 162;      // GS h
    int hriPosition = 0;      // GS H: 0 none, 1 above, 2 below, 3 both
    int qrLevel = 48;         // GS ( k fn 69: 48 L, 49 M, 50 Q, 51 H
    bool hriFontB = false;    // GS f
};

struct SymbolPicture {
    enum class Outcome {
        Printed,  // the symbol as the printer prints it
        TooWide,  // wider than `maxWidth`: the printer prints nothing; `bitmap` is empty
        Box,      // not drawn (no encoder, data the printer refuses): a labelled box its size
    };
    Bitmap bitmap;
    Outcome outcome = Outcome::Printed;
};

// The symbol as it would print, at most `maxWidth` dots wide (at least 8).
SymbolPicture DrawSymbol(const Symbol& symbol, int maxWidth);

}  // namespace qvx::preview::detail
