#include <gtest/gtest.h>
#include <zint.h>

#include <memory>
#include <string>

#include "codes/codes.h"

namespace qvx::codes {
namespace {

// Blanks around a name and its case are ignored, but punctuation inside it is not: "EAN-13" is
// refused while "Ean13" parses.
TEST(Codes, Names) {
    EXPECT_EQ(ParseSymbology(" code128\t"), Symbology::CODE128);
    EXPECT_EQ(ParseSymbology("Ean13"), Symbology::EAN13);
    EXPECT_EQ(ParseSymbology("EAN-13"), std::nullopt);
    EXPECT_EQ(ParseSymbology(""), std::nullopt);
    EXPECT_EQ(Name(Symbology::CODABAR), "CODABAR");
    EXPECT_EQ(ParseQrLevel(" h "), QrLevel::H);
    EXPECT_EQ(ParseQrLevel("LL"), std::nullopt);
    EXPECT_EQ(ParseQrLevel("X"), std::nullopt);
}

// The capacities are the standard's figures; the encoder must agree on both sides of each.
TEST(Codes, QrCapacityMatchesTheEncoder) {
    for (QrLevel level : {QrLevel::L, QrLevel::M, QrLevel::Q, QrLevel::H}) {
        auto cap = static_cast<size_t>(QrByteCapacity(level));
        SCOPED_TRACE(cap);
        for (size_t n : {cap, cap + 1}) {
            std::unique_ptr<zint_symbol, void (*)(zint_symbol*)> sym(ZBarcode_Create(), ZBarcode_Delete);
            sym->symbology = BARCODE_QRCODE;
            sym->input_mode = DATA_MODE;
            // zint numbers the correction levels 1 to 4, so this needs QrLevel to run from 0 for L
            // to 3 for H.
            sym->option_1 = static_cast<int>(level) + 1;
            std::string data(n, '\xE9');  // outside every mode but bytes
            int rc = ZBarcode_Encode(sym.get(), reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n));
            if (n == cap) {
                // Codes below ZINT_ERROR are success or warnings, and a symbol is still produced.
                EXPECT_LT(rc, ZINT_ERROR) << sym->errtxt;
            } else {
                EXPECT_GE(rc, ZINT_ERROR);
            }
        }
        // Lower-case letters are outside QR's alphanumeric mode, so this text also takes one byte
        // per character; upper case would pack tighter and cap + 1 could fit.
        auto full = EncodeQR(std::string(cap, 'a'), level);
        ASSERT_TRUE(full) << full.error().message();
        EXPECT_EQ(full->width, 177);  // version 40
        EXPECT_EQ(full->height, 177);
        EXPECT_FALSE(EncodeQR(std::string(cap + 1, 'a'), level));
    }
}

TEST(Codes, Encodings) {
    ASSERT_TRUE(Available());
    auto qr = EncodeQR("hola", QrLevel::M);
    ASSERT_TRUE(qr);
    EXPECT_EQ(qr->width, 21);
    EXPECT_EQ(qr->height, 21);
    // Finder pattern: the top-left corner module is dark, the ring inside it light.
    EXPECT_TRUE(qr->dark(0, 0));
    EXPECT_FALSE(qr->dark(1, 1));
    EXPECT_TRUE(qr->dark(2, 2));

    auto ean = EncodeBarcode(Symbology::EAN13, "5901234123457");
    ASSERT_TRUE(ean);
    // Guards and digits only, without quiet zones: 3 + 6*7 + 5 + 6*7 + 3 = 95 modules.
    EXPECT_EQ(ean->width, 95);
    EXPECT_EQ(ean->height, 1);
    // Start guard: bar, space, bar.
    EXPECT_TRUE(ean->dark(0, 0));
    EXPECT_FALSE(ean->dark(1, 0));
    EXPECT_TRUE(ean->dark(2, 0));

    auto ean8 = EncodeBarcode(Symbology::EAN8, "96385074");
    ASSERT_TRUE(ean8);
    EXPECT_EQ(ean8->width, 67);

    EXPECT_FALSE(EncodeQR("", QrLevel::M));
}

TEST(Codes, CheckBarcodeFullForms) {
    // UPC-E check digits as the encoder library computes them, one per expansion rule.
    struct Case {
        Symbology s;
        // Given without the check digit; UPC-E may also lack its leading 0, so "123456" and
        // "0123456" both become "01234565".
        const char* in;
        const char* want;
    } cases[] = {
        {Symbology::EAN13, "590123412345", "5901234123457"}, {Symbology::EAN8, "9638507", "96385074"},
        {Symbology::UPCA, "03600029145", "036000291452"},    {Symbology::UPCE, "123456", "01234565"},
        {Symbology::UPCE, "0123456", "01234565"},            {Symbology::UPCE, "654323", "06543236"},
        {Symbology::UPCE, "012344", "00123444"},             {Symbology::CODABAR, "c1-2d", "C1-2D"},
        {Symbology::UPCE, "0999995", "09999954"},            {Symbology::UPCE, "120001", "01200012"},
        {Symbology::UPCE, "0345672", "03456721"},            {Symbology::CODE128, "\x7F\x01 ", "\x7F\x01 "},
    };
    for (const auto& c : cases) {
        auto got = CheckBarcode(c.s, c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(Codes, PrinterForms) {
    for (std::uint8_t m = 0; m < 80; ++m) {
        auto s = FromFunctionB(m);
        if (m >= 65 && m <= 73) {
            ASSERT_TRUE(s) << int(m);
            EXPECT_EQ(FunctionB(*s), m);
        } else {
            EXPECT_FALSE(s) << int(m);
        }
    }
    // A fixed value is needed because the round trip above would also pass if two symbologies were
    // swapped in both directions.
    EXPECT_EQ(FunctionB(Symbology::EAN13), 67);

    // Whatever the compiler writes, the preview reads back as the same data.
    std::string every;
    for (int c = 0; c < 0x80; ++c) every.push_back(static_cast<char>(c));
    // The samples mix digit runs of odd and even length, braces that need escaping, and control
    // characters beside lower case, which no single code set holds. The last literal is split so
    // that \x02 does not swallow the digits after it.
    for (std::string d : {std::string("Hola-123456"), std::string("1234567"), std::string("\t1234{5678}9"), every,
                          std::string("00"), std::string("a\x01b\x02" "12345678c")}) {
        std::string cmd = Code128ForPrinter(d);
        EXPECT_EQ(Code128FromPrinter(cmd), d) << d;
    }
    // In set C each byte is a digit pair: 0x0C is 12 and 0x22 is 34. After the switch to set B,
    // "{{" stands for one brace.
    EXPECT_EQ(Code128FromPrinter("{C\x0C\x22{Bx{{"), "1234x{");
    // Refused in turn: no data, no starting set, a pair above 99, a brace in set A, a dangling
    // brace, an escape that yields no text, and characters outside sets A and B.
    for (std::string_view bad : {"", "Hola", "{C\x64", "{A{{", "{Ba{", "{Ba{1", "{A\x60", "{B\x1F"})
        EXPECT_FALSE(Code128FromPrinter(bad)) << bad;
}

TEST(Codes, Scale) {
    Bitmap b{2, 1, {1, 0}};
    Bitmap s = Scale(b, 3, 2);
    EXPECT_EQ(s.width, 6);
    EXPECT_EQ(s.height, 2);
    // Cells are stored row by row: 1,0 widens to 1,1,1,0,0,0, and that row appears twice.
    EXPECT_EQ(s.cells, (std::vector<std::uint8_t>{1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace qvx::codes

namespace qvx::codes {
namespace {

// UPC-E goes to the printer as its UPC-A number and comes back from a stream in either form.
TEST(Codes, UpcEPrinterForm) {
    struct Case {
        const char* full;  // CheckBarcode's form
        const char* printer;
    } cases[] = {
        {"01234565", "012345000065"}, {"06543236", "065400000326"}, {"00123444", "001230000044"},
        {"09999954", "099999000054"}, {"01200012", "012100000002"}, {"03456721", "034200005671"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpcEForPrinter(c.full), c.printer);
        EXPECT_EQ(UpcEFromPrinter(c.printer), c.full) << c.printer;
        EXPECT_EQ(UpcEFromPrinter(std::string(c.printer).substr(0, 11)), c.full) << c.printer;
        EXPECT_EQ(UpcEFromPrinter(c.full), c.full);
        EXPECT_EQ(UpcEFromPrinter(std::string(c.full).substr(1, 6)), c.full);
    }
    // A UPC-A number with no UPC-E form, a wrong check digit, another number system, letters.
    for (const char* bad : {"036000291452", "012345000066", "112345000065", "01234500006x", "0123450000651", "12345"})
        EXPECT_FALSE(UpcEFromPrinter(bad)) << bad;
}

// The command's own code sets are drawn, and where they are the ones the library would choose
// the bars are the library's.
TEST(Codes, Code128FromTheCommand) {
    struct Case {
        std::string command, plain;
    } cases[] = {
        {"{BHola", "Hola"},
        {std::string("{C") + "\x0C\x22\x38\x4E", "12345678"},
        {"{A\t123", "\t123"},
        {std::string("{BAB-{C") + "\x0C\x22\x38", "AB-123456"},
    };
    for (const auto& c : cases) {
        auto mine = EncodeCode128Command(c.command);
        ASSERT_TRUE(mine) << mine.error().message();
        auto lib = EncodeBarcode(Symbology::CODE128, c.plain);
        ASSERT_TRUE(lib) << lib.error().message();
        EXPECT_EQ(mine->width, lib->width) << c.plain;
        EXPECT_EQ(mine->cells, lib->cells) << c.plain;
    }
    // Another choice of sets for the same data is another width: what the printer draws.
    auto b = EncodeCode128Command("{BDEV-000123");
    auto c = EncodeCode128Command(std::string("{BDEV-{C") + std::string("\x00\x01\x17", 3));
    ASSERT_TRUE(b && c);
    EXPECT_EQ(b->width, 11 * 12 + 13);  // start, ten characters, check; then the stop
    EXPECT_EQ(c->width, 11 * 10 + 13);  // start, four characters, code C, three pairs, check
    // Function codes and shift are symbol values of their own.
    auto fnc = Code128Values("{A{1A{SaB{4");
    ASSERT_TRUE(fnc);
    EXPECT_EQ(*fnc, (std::vector<int>{103, 102, 33, 98, 65, 34, 101}));

    for (std::string_view bad : {"", "Hola", "{B", "{C\x64", "{A\x60", "{B\x1F", "{Ba{", "{Ba{Z", "{C{{"})
        EXPECT_FALSE(EncodeCode128Command(bad)) << bad;
}

// The printer's line of text under or over its bars: centred, four dots away, in font A or B;
// control characters are blanks.
TEST(Codes, HumanReadableLine) {
    Bitmap bars{30, 5, std::vector<std::uint8_t>(150, 1)};
    Bitmap both = AddHumanReadable(bars, "12", true, true, false, 576);
    EXPECT_EQ(both.width, 30);
    EXPECT_EQ(both.height, 5 + 2 * 28);
    auto inkIn = [](const Bitmap& b, int y0, int y1, int x0, int x1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += b.dark(x, y);
        return n;
    };
    EXPECT_EQ(inkIn(both, 28, 33, 0, 30), 150);      // the bars, between the lines
    EXPECT_EQ(inkIn(both, 24, 28, 0, 30), 0);        // the gap above them
    EXPECT_EQ(inkIn(both, 33, 37, 0, 30), 0);        // and below
    EXPECT_EQ(inkIn(both, 0, 24, 0, 3), 0);          // two glyphs of 12 centred in 30 dots
    EXPECT_EQ(inkIn(both, 0, 24, 27, 30), 0);
    EXPECT_GT(inkIn(both, 0, 24, 3, 15), 0);
    EXPECT_GT(inkIn(both, 37, 61, 15, 27), 0);

    // Wider text than bars widens the picture, up to the limit; font B is 9 dots a character.
    EXPECT_EQ(AddHumanReadable(bars, "12345", false, true, false, 576).width, 60);
    EXPECT_EQ(AddHumanReadable(bars, "12345", false, true, true, 576).width, 45);
    EXPECT_EQ(AddHumanReadable(bars, "12345", false, true, true, 576).height, 5 + 16 + 4);
    EXPECT_EQ(AddHumanReadable(bars, "12345", false, true, false, 40).width, 40);
    EXPECT_EQ(AddHumanReadable(bars, "1", false, false, false, 576).cells, bars.cells);

    Bitmap tab = AddHumanReadable(bars, "a\tb", false, true, false, 576);
    Bitmap blank = AddHumanReadable(bars, "a b", false, true, false, 576);
    EXPECT_EQ(tab.cells, blank.cells);
}

}  // namespace
}  // namespace qvx::codes
