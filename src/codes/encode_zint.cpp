#include <memory>

#include <fmt/format.h>
#include <zint.h>

#include "codes/codes.h"

namespace qvx::codes {
namespace {

struct SymbolDeleter {
    void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};
using Symbol = std::unique_ptr<zint_symbol, SymbolDeleter>;

// The encoder draws into an RGB buffer; at scale 0.5 each module is one pixel. Only the top
// row is read for linear symbols, so the guard bars of EAN and UPC (which reach lower) and the
// bar height do not matter.
Result<Bitmap> encode(int symbology, std::string_view data, int option1, bool linear) {
    Symbol sym(ZBarcode_Create());
    if (!sym) return Fail("sin memoria para el codigo");
    sym->symbology = symbology;
    sym->input_mode = DATA_MODE;
    sym->scale = 0.5f;
    sym->show_hrt = 0;
    sym->output_options |= BARCODE_NO_QUIET_ZONES;
    sym->height = 1;
    if (option1 > 0) sym->option_1 = option1;
    int rc = ZBarcode_Encode_and_Buffer(sym.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()), 0);
    // The library's own text ("Error 340: ...") is English and names its internals; the
    // agent says what is wrong in its own words.
    if (rc == ZINT_ERROR_TOO_LONG) return Fail("no se pudo codificar: datos demasiado largos para el simbolo");
    if (rc == ZINT_ERROR_INVALID_DATA || rc == ZINT_ERROR_INVALID_CHECK)
        return Fail("no se pudo codificar: datos no validos para el simbolo");
    if (rc >= ZINT_ERROR) return Fail(fmt::format("no se pudo codificar (error {} del codificador)", rc));
    if (!sym->bitmap || sym->bitmap_width < 1 || sym->bitmap_height < 1)
        return Fail("no se pudo codificar: imagen vacia");
    Bitmap b;
    b.width = sym->bitmap_width;
    b.height = linear ? 1 : sym->bitmap_height;
    b.cells.resize(static_cast<size_t>(b.width) * static_cast<size_t>(b.height));
    const unsigned char* px = sym->bitmap;
    for (size_t i = 0; i < b.cells.size(); ++i, px += 3)
        b.cells[i] = (px[0] + px[1] + px[2]) < 3 * 128 ? 1 : 0;
    return b;
}

}  // namespace

bool Available() { return true; }

Result<Bitmap> EncodeQR(std::string_view data, QrLevel level) {
    if (data.empty()) return Fail("no se pudo codificar: sin datos");
    if (static_cast<std::int64_t>(data.size()) > QrByteCapacity(level))
        return Fail(fmt::format("no se pudo codificar: {} > {} bytes", data.size(), QrByteCapacity(level)));
    // The library numbers the correction levels 1 (L) to 4 (H).
    return encode(BARCODE_QRCODE, data, static_cast<int>(level) + 1, false);
}

Result<Bitmap> EncodeBarcode(Symbology s, std::string_view data) {
    int symbology = 0;
    std::string_view in = data;
    switch (s) {
        case Symbology::EAN13:
            symbology = BARCODE_EANX;
            break;
        case Symbology::EAN8:
            // Eight digits would be read as a short EAN-13; seven let the library add the check.
            symbology = BARCODE_EANX;
            if (in.size() == 8) in.remove_suffix(1);
            break;
        case Symbology::UPCA: symbology = BARCODE_UPCA; break;
        case Symbology::UPCE: symbology = BARCODE_UPCE; break;
        case Symbology::CODE39: symbology = BARCODE_CODE39; break;
        case Symbology::ITF: symbology = BARCODE_C25INTER; break;
        case Symbology::CODABAR: symbology = BARCODE_CODABAR; break;
        case Symbology::CODE93: symbology = BARCODE_CODE93; break;
        case Symbology::CODE128: symbology = BARCODE_CODE128; break;
    }
    return encode(symbology, in, 0, true);
}

}  // namespace qvx::codes
