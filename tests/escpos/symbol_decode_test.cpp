/*
 * Builds printer command streams for QR codes and barcodes, extracts the bitmap and reads it back
 * with zbar. buildAndScan ties the steps together: Build turns the operations into bytes,
 * rasterToGray redraws the raster command as a grey image with a margin, and scan returns the
 * first symbol found and the number of symbols. Each test then expects exactly one symbol of the
 * right type and text.
 */
#include <gtest/gtest.h>
#include <zbar.h>

#include <memory>
#include <string>

#include "escpos/escpos.h"

// The image forms of QR codes and barcodes, read back by an independent decoder: what the
// agent rasterises must scan as the data it was given.
namespace qvx::escpos {
namespace {

// In C++ the decoder's C interface lives in its own namespace.
using namespace ::zbar;

// argsJson must be a JSON array; anything else is recorded as a failure and leaves the argument
// list empty.
Operacion op(std::string name, std::string_view argsJson) {
    auto v = json::Parse(argsJson);
    EXPECT_TRUE(v && v->isArray()) << argsJson;
    Operacion o{std::move(name), {}};
    if (v && v->isArray()) o.argumentos = std::get<json::Array>(v->v);
    return o;
}

struct Gray {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> px;  // 0 black, 255 white
};

// The first GS v 0 command in the stream, drawn as grey pixels with a white margin around it
// as wide as a quiet zone needs.
Gray rasterToGray(const std::vector<std::uint8_t>& b, int margin) {
    Gray g;
    size_t at = 0;
    while (at + 8 <= b.size() && !(b[at] == 0x1D && b[at + 1] == 0x76 && b[at + 2] == 0x30)) ++at;
    EXPECT_LE(at + 8, b.size()) << "no raster command";
    if (at + 8 > b.size()) return g;
    // The header counts are little-endian: 0x48 0x00 means 72 bytes per row, or 576 dots.
    int rowBytes = b[at + 4] | b[at + 5] << 8;
    int rows = b[at + 6] | b[at + 7] << 8;
    EXPECT_LE(at + 8 + static_cast<size_t>(rowBytes * rows), b.size());
    g.width = rowBytes * 8 + 2 * margin;
    g.height = rows + 2 * margin;
    g.px.assign(static_cast<size_t>(g.width) * static_cast<size_t>(g.height), 255);
    // Only set bits are drawn, as the image starts white. The high bit is the leftmost dot, so x =
    // 10 reads byte 1 with mask 0x20.
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < rowBytes * 8; ++x)
            if (b[at + 8 + static_cast<size_t>(y * rowBytes + x / 8)] & (0x80 >> (x % 8)))
                g.px[static_cast<size_t>((y + margin) * g.width + x + margin)] = 0;
    return g;
}

struct Decoded {
    zbar_symbol_type_t type = ZBAR_NONE;
    std::string data;
    int count = 0;
};

Decoded scan(const Gray& g) {
    std::unique_ptr<zbar_image_scanner_t, void (*)(zbar_image_scanner_t*)> scanner(zbar_image_scanner_create(),
                                                                                    zbar_image_scanner_destroy);
    // ZBAR_NONE addresses every symbology at once, so the reported type is the scanner's own
    // finding.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    std::unique_ptr<zbar_image_t, void (*)(zbar_image_t*)> image(zbar_image_create(), zbar_image_destroy);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), static_cast<unsigned>(g.width), static_cast<unsigned>(g.height));
    // The image borrows g.px, and the null handler means zbar does not free it. g must therefore
    // outlive image, which ends with this function.
    zbar_image_set_data(image.get(), g.px.data(), g.px.size(), nullptr);
    Decoded d;
    d.count = zbar_scan_image(scanner.get(), image.get());
    if (const zbar_symbol_t* s = zbar_image_first_symbol(image.get())) {
        d.type = zbar_symbol_get_type(s);
        d.data.assign(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
    return d;
}

Decoded buildAndScan(const Operacion& o, int margin) {
    auto c = Build({op("Iniciar", "[]"), op("EstablecerAlineacion", "[1]"), o});
    EXPECT_TRUE(c) << c.error().message();
    // The empty result has count 0, so the caller's checks fail as well.
    if (!c) return {};
    return scan(rasterToGray(c->bytes, margin));
}

TEST(SymbolImages, QRCodesDecodeBack) {
    const std::string ticket =
        "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQR?nif=B12345678&numserie=T-0001&fecha=16-12-2026&importe=12.50";
    // 1273 bytes is the most a QR code holds at level H. Its 177 modules at 3 dots each make 531
    // dots, within the 576-dot image limit.
    struct Case {
        std::string data;
        const char* size;
        const char* level;
    } cases[] = {
        {ticket, "3", "M"}, {ticket, "2", "L"}, {ticket, "4", "Q"}, {ticket, "3", "H"},
        {"HOLA 123", "6", "M"}, {std::string(1273, 'z'), "3", "H"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.level) + " size " + c.size + " " + c.data.substr(0, 20));
        // The text goes into the JSON without escaping, so it must not contain quotes or
        // backslashes. The margin is the four-module quiet zone of a QR code: size 3 gives 12
        // dots.
        auto d = buildAndScan(op("ImprimirCodigoQR", "[\"" + c.data + "\", " + c.size + ", \"" + c.level + "\", true]"),
                              4 * std::stoi(c.size));
        EXPECT_EQ(d.count, 1);
        EXPECT_EQ(d.type, ZBAR_QRCODE);
        EXPECT_EQ(d.data, c.data);
    }
}

TEST(SymbolImages, BarcodesDecodeBack) {
    // Some results differ from the input: the EAN and UPC types come back with their check digit,
    // and the Codabar start and stop letters in upper case. For 9638507, weights 3 and 1 in turn
    // sum to 86, so the digit is 4.
    struct Case {
        const char* args;
        zbar_symbol_type_t type;
        std::string want;
    } cases[] = {
        {R"(["CODE128", "Hola-123456", 60, 2])", ZBAR_CODE128, "Hola-123456"},
        {R"(["CODE128", "TICKET 000123 {x}", 60, 2])", ZBAR_CODE128, "TICKET 000123 {x}"},
        {R"(["CODE128", "12345678", 40, 2])", ZBAR_CODE128, "12345678"},
        {R"(["EAN13", "590123412345", 60, 2])", ZBAR_EAN13, "5901234123457"},
        {R"(["EAN8", "9638507", 60, 2])", ZBAR_EAN8, "96385074"},
        {R"(["CODE39", "ABC-123", 60, 2])", ZBAR_CODE39, "ABC-123"},
        {R"(["CODE93", "Hola 93", 60, 2])", ZBAR_CODE93, "Hola 93"},
        {R"(["ITF", "12345678", 60, 3])", ZBAR_I25, "12345678"},
        {R"(["UPCA", "03600029145", 60, 2])", ZBAR_UPCA, "036000291452"},
        {R"(["UPCE", "0123456", 60, 2])", ZBAR_UPCE, "01234565"},
        {R"(["CODABAR", "a40156b", 60, 2])", ZBAR_CODABAR, "A40156B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string args = c.args;
        // Goes in before the closing bracket, so each args text must end in "]": a tail of 60, 2]
        // becomes 60, 2, "ninguno", true].
        args.insert(args.size() - 1, ", \"ninguno\", true");
        auto d = buildAndScan(op("ImprimirCodigoBarras", args), 40);
        EXPECT_EQ(d.count, 1);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.data, c.want);
    }
}

}  // namespace
}  // namespace qvx::escpos
