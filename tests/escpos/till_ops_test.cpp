/*
 * Checks the bytes and the error messages that Build gives for drawer, text mode, QR and barcode
 * operations. Most tests are tables: op turns a name and JSON arguments into an operation, and
 * runCases or runFailures builds it and compares the bytes or the message. The expected native
 * codes come from qr and barcode, which write the printer commands out independently of the code
 * under test. Codes drawn as images are checked by the size in their raster header and by the ink
 * in chosen rows. Several width checks rest on a paper width of 576 dots.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "escpos/escpos.h"

namespace qvx::escpos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The arguments keep their JSON types, so a case can tell the number 1 from the string "1" or from
// true. Text that is not an array is reported and leaves the operation without arguments.
Operacion op(std::string name, std::string_view argsJson = "[]") {
    auto v = json::Parse(argsJson);
    EXPECT_TRUE(v && v->isArray()) << argsJson;
    Operacion o{std::move(name), {}};
    if (v && v->isArray()) o.argumentos = std::get<json::Array>(v->v);
    return o;
}

// The five GS ( k commands of a native QR code.
Bytes qr(std::uint8_t size, char level, std::string_view data) {
    // The length field also covers the three bytes 31 50 30 ahead of the data. "hola" gives 7,
    // sent as 07 00; 2953 bytes give 2956, sent low byte first as 8C 0B.
    size_t n = data.size() + 3;
    // The order is model 2, module size, error correction level, storing the data and, last,
    // printing. The level is a digit character from '0' to '3' for L, M, Q and H.
    Bytes out = {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00, 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, size,
                 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, static_cast<std::uint8_t>(level),
                 0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8), 0x31, 0x50, 0x30};
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
    return out;
}

// GS H, GS h, GS w and GS k function B.
Bytes barcode(std::uint8_t hri, std::uint8_t height, std::uint8_t width, std::uint8_t m, std::string_view data) {
    // Function B carries its data length in one byte and has no terminator, so data passed here
    // must stay within 255 bytes.
    Bytes out = {0x1D, 0x48, hri, 0x1D, 0x68, height, 0x1D, 0x77, width, 0x1D, 0x6B, m, static_cast<std::uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Nothing is escaped: a quote in the text would end the JSON string early, and a backslash starts
// an escape, which the test with two-byte characters uses on purpose.
std::string jsonString(std::string_view s) { return "\"" + std::string(s) + "\""; }

struct Case {
    std::string name;
    std::string args;
    Bytes want;
};

// Each case is built alone, without Iniciar, so the expected bytes are those of the one operation.
// An ASSERT here leaves only this helper: the remaining cases are skipped, but the calling test
// goes on.
void runCases(const std::vector<Case>& cases, const BuildOptions& opts = {}) {
    for (const auto& c : cases) {
        auto got = Build({op(c.name, c.args)}, opts);
        ASSERT_TRUE(got) << c.name << " " << c.args << ": " << got.error().message();
        EXPECT_EQ(got->bytes, c.want) << c.name << " " << c.args;
        EXPECT_TRUE(got->warnings.empty()) << c.name;
    }
}

// A valid Iniciar precedes the operation, so each case also shows that a refusal fails the whole
// job and does not return the commands built before it.
void runFailures(const std::vector<std::pair<Operacion, std::string>>& cases, const BuildOptions& opts = {}) {
    for (const auto& [o, want] : cases) {
        auto got = Build({op("Iniciar"), o}, opts);
        ASSERT_FALSE(got) << want;
        EXPECT_EQ(got.error().message(), want);
    }
}

// The drawer times are given in milliseconds and sent in units of 2 ms: 120 and 240 become 3C and
// 78, and 101 rounds down to 32. Results are held between 1 and 255, so 0, 1 and -50 give 01 and
// 512 gives FF. A missing or fractional time takes the default, 32 for the first and FA for the
// second, while 4.0 counts as whole. Any pin other than 1 means 0.
TEST(TillOps, SimpleCommands) {
    // Values out of range are replaced and never refused. Underline takes 0 to 2 and otherwise
    // turns off, for true as well. Inverse accepts true, 1 and the word in any case with spaces
    // around it, but not "yes". Line spacing has two commands: 0 to 255 goes out as 1B 33 n, so 0
    // is a real value, and anything else restores the default with 1B 32.
    runCases({
        {"AbrirCajon", "[]", {0x1B, 0x70, 0x00, 0x32, 0xFA}},
        {"AbrirCajon", "[1]", {0x1B, 0x70, 0x01, 0x32, 0xFA}},
        {"AbrirCajon", "[2]", {0x1B, 0x70, 0x00, 0x32, 0xFA}},
        {"AbrirCajon", "[-1, null, \"x\"]", {0x1B, 0x70, 0x00, 0x32, 0xFA}},
        {"AbrirCajon", R"(["1", "120", "240"])", {0x1B, 0x70, 0x01, 0x3C, 0x78}},
        {"AbrirCajon", "[0, 0, 1]", {0x1B, 0x70, 0x00, 0x01, 0x01}},
        {"AbrirCajon", "[0, -50, 3]", {0x1B, 0x70, 0x00, 0x01, 0x01}},
        {"AbrirCajon", "[0, 101, 510]", {0x1B, 0x70, 0x00, 0x32, 0xFF}},
        {"AbrirCajon", R"([1, 512, "9223372036854775807"])", {0x1B, 0x70, 0x01, 0xFF, 0xFF}},
        {"AbrirCajon", "[0, 2.5, 4.0]", {0x1B, 0x70, 0x00, 0x32, 0x02}},
        {"EstablecerSubrayado", "[]", {0x1B, 0x2D, 0x00}},
        {"EstablecerSubrayado", "[1]", {0x1B, 0x2D, 0x01}},
        {"EstablecerSubrayado", R"(["2"])", {0x1B, 0x2D, 0x02}},
        {"EstablecerSubrayado", "[3]", {0x1B, 0x2D, 0x00}},
        {"EstablecerSubrayado", "[-1]", {0x1B, 0x2D, 0x00}},
        {"EstablecerSubrayado", "[true]", {0x1B, 0x2D, 0x00}},
        {"EstablecerInvertido", "[true]", {0x1D, 0x42, 0x01}},
        {"EstablecerInvertido", R"([" True "])", {0x1D, 0x42, 0x01}},
        {"EstablecerInvertido", "[1]", {0x1D, 0x42, 0x01}},
        {"EstablecerInvertido", "[]", {0x1D, 0x42, 0x00}},
        {"EstablecerInvertido", R"(["yes"])", {0x1D, 0x42, 0x00}},
        {"EstablecerInvertido", "[false, true]", {0x1D, 0x42, 0x00}},
        {"EstablecerFuente", "[]", {0x1B, 0x4D, 0x00}},
        {"EstablecerFuente", R"(["A"])", {0x1B, 0x4D, 0x00}},
        {"EstablecerFuente", R"(["B"])", {0x1B, 0x4D, 0x01}},
        {"EstablecerFuente", R"([" b "])", {0x1B, 0x4D, 0x01}},
        {"EstablecerFuente", "[1]", {0x1B, 0x4D, 0x01}},
        {"EstablecerFuente", R"(["1"])", {0x1B, 0x4D, 0x01}},
        {"EstablecerFuente", "[0]", {0x1B, 0x4D, 0x00}},
        {"EstablecerFuente", "[2]", {0x1B, 0x4D, 0x00}},
        {"EstablecerFuente", R"(["C"])", {0x1B, 0x4D, 0x00}},
        {"EstablecerInterlineado", "[]", {0x1B, 0x32}},
        {"EstablecerInterlineado", "[null]", {0x1B, 0x32}},
        {"EstablecerInterlineado", "[30]", {0x1B, 0x33, 0x1E}},
        {"EstablecerInterlineado", R"(["24"])", {0x1B, 0x33, 0x18}},
        {"EstablecerInterlineado", "[0]", {0x1B, 0x33, 0x00}},
        {"EstablecerInterlineado", "[255]", {0x1B, 0x33, 0xFF}},
        {"EstablecerInterlineado", "[256]", {0x1B, 0x32}},
        {"EstablecerInterlineado", "[-1]", {0x1B, 0x32}},
        {"EstablecerInterlineado", R"(["x"])", {0x1B, 0x32}},
    });
}

TEST(TillOps, QRNative) {
    // Size must be 1 to 16 and level L, M, Q or H, in either case and with spaces allowed;
    // anything else falls back to 6 and M without a warning. Data that is not a string is turned
    // into text first, so 12.50 is coded as "12.5" and true as "true".
    runCases({
        {"ImprimirCodigoQR", R"(["hola"])", qr(6, '1', "hola")},
        {"ImprimirCodigoQR", R"(["hola", 16, "H"])", qr(16, '3', "hola")},
        {"ImprimirCodigoQR", R"(["hola", 1, "L"])", qr(1, '0', "hola")},
        {"ImprimirCodigoQR", R"(["hola", "3", " q "])", qr(3, '2', "hola")},
        {"ImprimirCodigoQR", R"(["hola", 17, "X"])", qr(6, '1', "hola")},
        {"ImprimirCodigoQR", R"(["hola", 0, null])", qr(6, '1', "hola")},
        {"ImprimirCodigoQR", R"(["a\u00f1o", 2.0, "M", false])", qr(2, '1', "a\xC3\xB1o")},
        {"ImprimirCodigoQR", "[12.50]", qr(6, '1', "12.5")},
        {"ImprimirCodigoQR", "[true]", qr(6, '1', "true")},
    });
}

TEST(TillOps, QRCapacityPerLevel) {
    struct Level {
        const char* name;
        char code;
        size_t capacity;
    } levels[] = {{"L", '0', 2953}, {"M", '1', 2331}, {"Q", '2', 1663}, {"H", '3', 1273}};
    for (const auto& l : levels) {
        SCOPED_TRACE(l.name);
        // Lower-case x lies outside the numeric and alphanumeric modes of QR, so the string is
        // coded as bytes, the mode these capacities belong to.
        std::string full(l.capacity, 'x');
        // At three dots a module even version 40 fits the paper.
        auto ok = Build({op("ImprimirCodigoQR", "[" + jsonString(full) + ", 3, \"" + l.name + "\"]")});
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(ok->bytes, qr(3, l.code, full));

        // At six dots a module this code would also be too wide for the paper, 177 x 6 = 1062
        // dots. The expected message is the one about length, so capacity has to be checked before
        // width.
        auto over = Build({op("ImprimirCodigoQR", "[" + jsonString(full + "x") + ", 6, \"" + l.name + "\"]")});
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(),
                  "codigo QR demasiado largo (" + std::to_string(l.capacity + 1) + " > " + std::to_string(l.capacity) + " bytes)");
    }
    // Bytes count, not characters: 1166 two-byte "ñ" are 2332 bytes, one over level M.
    std::string enes;
    // Each ñ is six characters of JSON source but two bytes once parsed, and only the parsed bytes
    // may count towards the limit.
    for (int i = 0; i < 1166; ++i) enes += "\\u00f1";
    auto multi = Build({op("ImprimirCodigoQR", "[" + jsonString(enes) + "]")});
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().message(), "codigo QR demasiado largo (2332 > 2331 bytes)");
}

// A missing check digit is worked out: 590123412345 weighs 83 with weights 1 and 3 in turn, so 7
// is added to reach 90. The last of the six UPC-E digits chooses the expansion. With 6, 123456
// becomes 0 12345 0000 6 and check digit 5; with 3, 654323 becomes 0 654 00000 32 and 6; with 4,
// 012344 becomes 0 0123 00000 4 and 4; with 1, 120001 becomes 0 12 1 0000 000 and 2.
TEST(TillOps, BarcodeNative) {
    // After the data come height, 1 to 255 or else 80; module width, 2 to 6 or else 3; and text
    // position, a word or 0 to 3, or else 2 for below. In CODE128, digits at the start or end go
    // to set C here, as does the run of six inside A123456B, but the four inside A1234B stay in
    // set B. An odd digit is left to set B: 1234567 ends in {B7, and A1234567 sends A1 first and
    // then 23, 45 and 67 as 17, 2D and 43.
    runCases({
        {"ImprimirCodigoBarras", R"(["EAN13", "590123412345"])", barcode(2, 80, 3, 67, "5901234123457")},
        {"ImprimirCodigoBarras", R"(["EAN13", "5901234123457"])", barcode(2, 80, 3, 67, "5901234123457")},
        {"ImprimirCodigoBarras", R"(["ean8", "9638507", 100, 2, "ninguno"])", barcode(0, 100, 2, 68, "96385074")},
        {"ImprimirCodigoBarras", R"(["UPCA", "03600029145", 0, 7, "arriba"])", barcode(1, 80, 3, 65, "036000291452")},
        // UPC-E goes out as the UPC-A number it stands for, which the printer compresses.
        {"ImprimirCodigoBarras", R"(["UPCE", "123456", 255, 6, "ambos"])", barcode(3, 255, 6, 66, "012345000065")},
        {"ImprimirCodigoBarras", R"(["UPCE", "01234565", 1, "2", " ABAJO "])", barcode(2, 1, 2, 66, "012345000065")},
        {"ImprimirCodigoBarras", R"(["UPCE", "0654323"])", barcode(2, 80, 3, 66, "065400000326")},
        {"ImprimirCodigoBarras", R"(["UPCE", "012344"])", barcode(2, 80, 3, 66, "001230000044")},
        {"ImprimirCodigoBarras", R"(["UPCE", "120001"])", barcode(2, 80, 3, 66, "012100000002")},
        {"ImprimirCodigoBarras", R"(["UPCE", "0345672"])", barcode(2, 80, 3, 66, "034200005671")},
        {"ImprimirCodigoBarras", R"(["CODE39", "ABC-1 $/+%.", 256, 1, "x"])", barcode(2, 80, 3, 69, "ABC-1 $/+%.")},
        {"ImprimirCodigoBarras", R"(["ITF", "123456", 40, 3, 0])", barcode(0, 40, 3, 70, "123456")},
        {"ImprimirCodigoBarras", R"(["CODABAR", "a40156b", 40, 3, 3])", barcode(3, 40, 3, 71, "A40156B")},
        {"ImprimirCodigoBarras", R"(["CODE93", "Hola 93"])", barcode(2, 80, 3, 72, "Hola 93")},
        {"ImprimirCodigoBarras", R"([" code128 ", "Hola"])", barcode(2, 80, 3, 73, "{BHola")},
        // Code set C packs digit pairs into one byte each.
        {"ImprimirCodigoBarras", R"(["CODE128", "12345678"])", barcode(2, 80, 3, 73, "{C\x0C\x22\x38\x4E")},
        {"ImprimirCodigoBarras", R"(["CODE128", "12"])", barcode(2, 80, 3, 73, "{C\x0C")},
        {"ImprimirCodigoBarras", R"(["CODE128", "1234567"])", barcode(2, 80, 3, 73, "{C\x0C\x22\x38{B7")},
        {"ImprimirCodigoBarras", R"(["CODE128", "Hola123456"])", barcode(2, 80, 3, 73, "{BHola{C\x0C\x22\x38")},
        {"ImprimirCodigoBarras", R"(["CODE128", "A1234567"])", barcode(2, 80, 3, 73, "{BA1{C\x17\x2D\x43")},
        {"ImprimirCodigoBarras", R"(["CODE128", "A1234B"])", barcode(2, 80, 3, 73, "{BA1234B")},
        {"ImprimirCodigoBarras", R"(["CODE128", "A123456B"])", barcode(2, 80, 3, 73, "{BA{C\x0C\x22\x38{BB")},
        // Control characters need set A, lower case set B; a literal brace is doubled.
        {"ImprimirCodigoBarras", R"(["CODE128", "\t123"])", barcode(2, 80, 3, 73, "{A\t123")},
        {"ImprimirCodigoBarras", R"(["CODE128", "a\tb"])", barcode(2, 80, 3, 73, "{Ba{A\t{Bb")},
        {"ImprimirCodigoBarras", R"(["CODE128", "x{y"])", barcode(2, 80, 3, 73, "{Bx{{y")},
    });
}

TEST(TillOps, BarcodeErrors) {
    auto bar = [](std::string args) { return op("ImprimirCodigoBarras", args); };
    // Exactly the 255 bytes the length field can hold, before any code set prefix is added.
    std::string longest(255, 'a');
    // Numeric codes are judged in steps, and the message names the step that failed: a wrong
    // character, a wrong number of digits or a wrong check digit. A seven-digit UPC-E starts with
    // its number system, so 1234565 is refused for the 1. A refused character is quoted whole, all
    // two or three bytes of it. For CODE128 the plain data is measured first, which is why 256
    // letters report 256; then the encoded form, where 255 letters and {B make 257, and 200
    // doubled braces and {B make 402.
    runFailures({
        {bar("[]"), "codigo de barras invalido: falta la simbologia"},
        {bar("[null, \"1\"]"), "codigo de barras invalido: falta la simbologia"},
        {bar(R"(["EAN14", "1"])"),
         "codigo de barras invalido: simbologia \"EAN14\" desconocida (EAN13, EAN8, UPCA, UPCE, CODE39, ITF, CODABAR, "
         "CODE93, CODE128)"},
        {bar(R"(["EAN13"])"), "codigo de barras invalido: EAN13 sin datos"},
        {bar(R"(["EAN13", ""])"), "codigo de barras invalido: EAN13 sin datos"},
        {bar(R"(["EAN13", "5901234123458"])"), "codigo de barras invalido: EAN13: digito de control 8 incorrecto, deberia ser 7"},
        {bar(R"(["EAN13", "12345"])"), "codigo de barras invalido: EAN13 necesita 12 o 13 digitos, no 5"},
        {bar(R"(["EAN13", "59012341234a"])"), "codigo de barras invalido: EAN13 no admite el caracter \"a\""},
        // Numbers this large take exponent form, so EAN data belongs in a string.
        {bar(R"(["EAN13", 590123412345])"), "codigo de barras invalido: EAN13 no admite el caracter \".\""},
        {bar(R"(["EAN8", "96385075"])"), "codigo de barras invalido: EAN8: digito de control 5 incorrecto, deberia ser 4"},
        {bar(R"(["UPCA", "036000291453"])"), "codigo de barras invalido: UPCA: digito de control 3 incorrecto, deberia ser 2"},
        {bar(R"(["UPCE", "01234566"])"), "codigo de barras invalido: UPCE: digito de control 6 incorrecto, deberia ser 5"},
        {bar(R"(["UPCE", "1234565"])"), "codigo de barras invalido: UPCE: sistema de numeracion 1 no admitido, debe ser 0"},
        {bar(R"(["UPCE", "12345"])"), "codigo de barras invalido: UPCE necesita 6, 7 u 8 digitos, no 5"},
        {bar(R"(["CODE39", "abc"])"), "codigo de barras invalido: CODE39 no admite el caracter \"a\""},
        {bar(R"(["CODE39", "A*B"])"), "codigo de barras invalido: CODE39 no admite el caracter \"*\""},
        {bar(R"(["ITF", "123"])"), "codigo de barras invalido: ITF necesita un numero par de digitos, no 3"},
        {bar(R"(["CODABAR", "1234"])"),
         "codigo de barras invalido: CODABAR debe empezar y terminar con A, B, C o D y llevar datos entre ellas"},
        {bar(R"(["CODABAR", "A12X4B"])"), "codigo de barras invalido: CODABAR no admite el caracter \"X\""},
        {bar(R"(["CODE93", "\u00e9"])"), "codigo de barras invalido: CODE93 no admite el caracter \"\xC3\xA9\""},
        {bar(R"(["CODE128", "a\u00f1o"])"), "codigo de barras invalido: CODE128 no admite el caracter \"\xC3\xB1\""},
        {bar(R"(["CODE128", "\u20ac5"])"), "codigo de barras invalido: CODE128 no admite el caracter \"\xE2\x82\xAC\""},
        {bar("[\"CODE128\", " + jsonString(longest + "a") + "]"),
         "codigo de barras invalido: CODE128: datos demasiado largos (256 > 255 bytes)"},
        // The code set switches count against the command's one-byte length.
        {bar("[\"CODE128\", " + jsonString(longest) + "]"),
         "codigo de barras invalido: CODE128: datos demasiado largos (257 > 255 bytes)"},
        {bar("[\"CODE128\", " + jsonString(std::string(200, '{')) + "]"),
         "codigo de barras invalido: CODE128: datos demasiado largos (402 > 255 bytes)"},
    });
}

TEST(TillOps, QRErrors) {
    // A missing argument, an empty string and null all count as no data and share one message; a
    // valid size beside the null does not help.
    runFailures({
        {op("ImprimirCodigoQR"), "codigo QR vacio"},
        {op("ImprimirCodigoQR", R"([""])"), "codigo QR vacio"},
        {op("ImprimirCodigoQR", "[null, 4]"), "codigo QR vacio"},
    });
}

// The raster command at the start of `b`: bytes per row and rows.
std::pair<int, int> rasterSize(const Bytes& b, size_t at = 0) {
    EXPECT_GE(b.size(), at + 8);
    EXPECT_EQ(Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4), (Bytes{0x1D, 0x76, 0x30, 0x00}));
    // Both sizes are sent low byte first: 13 02 reads as 0x13 + 2 x 256 = 531 rows.
    return {b[at + 4] | b[at + 5] << 8, b[at + 6] | b[at + 7] << 8};
}

TEST(TillOps, ImageFormFollowsSettingAndFlag) {
    // The fourth QR argument wins over the setting when it can be read as yes or no, the string
    // "1" and a padded " TRUE " included. When it is absent, null or some other word, the setting
    // decides, so the same unknown word is tried with the setting both on and off.
    struct Case {
        std::string args;
        bool setting;
        bool image;
    } cases[] = {
        {R"(["hola"])", false, false},
        {R"(["hola"])", true, true},
        {R"(["hola", 6, "M", true])", false, true},
        {R"(["hola", 6, "M", " TRUE "])", false, true},
        {R"(["hola", 6, "M", "1"])", false, true},
        {R"(["hola", 6, "M", false])", true, false},
        {R"(["hola", 6, "M", 0])", true, false},
        {R"(["hola", 6, "M", null])", true, true},
        {R"(["hola", 6, "M", "quizas"])", true, true},
        {R"(["hola", 6, "M", "quizas"])", false, false},
    };
    for (const auto& c : cases) {
        auto got = Build({op("ImprimirCodigoQR", c.args)}, {.CodesAsImages = c.setting});
        ASSERT_TRUE(got) << c.args << ": " << got.error().message();
        // A raster starts with 1D 76 and a native QR code with 1D 28, so the second byte tells the
        // two forms apart.
        bool raster = got->bytes.size() > 4 && got->bytes[0] == 0x1D && got->bytes[1] == 0x76;
        EXPECT_EQ(raster, c.image) << c.args << " setting " << c.setting;
    }
    // For barcodes the flag is the sixth argument, after the text position. Here false has to
    // bring back the native command although the setting asks for images.
    auto bar = Build({op("ImprimirCodigoBarras", R"(["CODE39", "A", 80, 3, "abajo", false])")}, {.CodesAsImages = true});
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->bytes, barcode(2, 80, 3, 69, "A"));
}

TEST(TillOps, ImageFormSizes) {
    // 21 modules of 4 dots: 84 dots, 11 bytes a row, 84 rows, then a line feed.
    auto q = Build({op("ImprimirCodigoQR", R"(["hola", 4, "M", true])")});
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(rasterSize(q->bytes), (std::pair{11, 84}));
    EXPECT_EQ(q->bytes.size(), 8u + 11 * 84 + 1);
    EXPECT_EQ(q->bytes.back(), 0x0A);
    // Row ends past the last dot stay blank.
    for (size_t row = 0; row < 84; ++row) EXPECT_EQ(q->bytes[8 + row * 11 + 10] & 0x0F, 0) << row;

    // EAN-13 is 95 modules: 190 dots at width 2. The printer's text line, above and below, is
    // part of the picture: a font A line of 24 rows four dots from the bars on each side.
    auto e = Build({op("ImprimirCodigoBarras", R"(["EAN13", "590123412345", 50, 2, "ambos", true])")});
    ASSERT_TRUE(e) << e.error().message();
    // 190 dots round up to 24 bytes a row; each text line adds 24 rows and a gap of 4, so the
    // picture is 50 + 56 = 106 rows high.
    EXPECT_EQ(rasterSize(e->bytes), (std::pair{24, 50 + 2 * 28}));
    EXPECT_EQ(e->bytes.size(), 8u + 24 * 106 + 1);
    // Counts the dark dots of one row. The row width of 24 bytes is fixed, so it suits only the
    // EAN-13 picture above.
    auto rowInk = [&](const Bytes& b, int row) {
        int n = 0;
        for (int j = 0; j < 24; ++j) n += std::popcount(static_cast<unsigned>(b[8 + static_cast<size_t>(row) * 24 + j]));
        return n;
    };
    // From the top: text in rows 0 to 23, a gap to 27, bars from 28 to 77, a gap to 81, text from
    // 82 to 105. The blank rows are the two gaps and the outer edges of the text lines, where the
    // characters leave space; the inked ones are the first and last rows of bars and a row through
    // each text line.
    for (int row : {0, 1, 24, 25, 26, 27, 78, 79, 104, 105}) EXPECT_EQ(rowInk(e->bytes, row), 0) << row;
    for (int row : {10, 28, 77, 90}) EXPECT_GT(rowInk(e->bytes, row), 0) << row;
    // The modes of the text around do not reach it.
    auto styled = Build({op("EstablecerInvertido", "[true]"), op("EstablecerFuente", R"(["B"])"),
                         op("ImprimirCodigoBarras", R"(["EAN13", "590123412345", 50, 2, "ambos", true])")});
    ASSERT_TRUE(styled);
    // The styled stream starts with its two mode commands, so only its tail, as long as the plain
    // picture, is compared.
    EXPECT_EQ(Bytes(styled->bytes.end() - static_cast<long>(e->bytes.size()), styled->bytes.end()), e->bytes);

    auto none = Build({op("ImprimirCodigoBarras", R"(["ITF", "12", 10, 2, "ninguno", true])")});
    ASSERT_TRUE(none);
    // Without a text line the picture is just as high as the bars, with no gap added.
    EXPECT_EQ(rasterSize(none->bytes).second, 10);
    EXPECT_EQ(none->bytes.size(), 8u + static_cast<size_t>(rasterSize(none->bytes).first) * 10 + 1);

    // The text line above a short code: 10 rows of bars and a line of 28 rows.
    auto ctl = Build({op("ImprimirCodigoBarras", R"(["CODE128", "a\tb", 10, 2, "arriba", true])")});
    ASSERT_TRUE(ctl);
    EXPECT_EQ(rasterSize(ctl->bytes).second, 10 + 28);

    // Widths are modules times dots. The largest QR code has 177 modules, 1062 dots at 6. CODE128
    // takes 11 modules for the start, for each character and for the check, and 13 for the stop:
    // 60 letters make 695, which is 4170 dots at 6 and 2085 at the default 3.
    runFailures({
        {op("ImprimirCodigoQR", "[" + jsonString(std::string(2953, 'x')) + ", 6, \"L\", true]"),
         "codigo QR demasiado ancho (1062 > 576 dots)"},
        {op("ImprimirCodigoBarras", "[\"CODE128\", " + jsonString(std::string(60, 'a')) + ", 80, 6, \"abajo\", true]"),
         "codigo de barras invalido: demasiado ancho como imagen (4170 > 576 dots)"},
    });
    // The printer's own commands print nothing for a code wider than the paper: refused the
    // same way, measured by the encoder (CODE128 in the code sets the command uses).
    runFailures({
        {op("ImprimirCodigoQR", "[" + jsonString(std::string(700, 'x')) + "]"), "codigo QR demasiado ancho (606 > 576 dots)"},
        {op("ImprimirCodigoBarras", "[\"CODE128\", " + jsonString(std::string(60, 'a')) + "]"),
         "codigo de barras invalido: demasiado ancho (2085 > 576 dots)"},
        {op("ImprimirCodigoBarras", "[\"CODE39\", " + jsonString(std::string(20, 'A')) + "]"),
         "codigo de barras invalido: demasiado ancho (855 > 576 dots)"},
        // A refusal by the library itself, in the agent's words.
        {op("ImprimirCodigoBarras", "[\"CODE128\", " + jsonString(std::string(200, 'a')) + ", 80, 2, 0, true]"),
         "codigo de barras invalido: CODE128: no se pudo codificar: datos demasiado largos para el simbolo"},
    });
    // Just inside: 23 characters of set B at two dots a module are exactly 576 dots.
    auto fits = Build({op("ImprimirCodigoBarras", "[\"CODE128\", " + jsonString(std::string(23, 'a')) + ", 80, 2]")});
    EXPECT_TRUE(fits) << fits.error().message();
    // One more letter adds 11 modules: 288 become 299, and 576 dots become 598. The limit itself
    // is allowed; only a wider code is refused.
    auto over = Build({op("ImprimirCodigoBarras", "[\"CODE128\", " + jsonString(std::string(24, 'a')) + ", 80, 2]")});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "codigo de barras invalido: demasiado ancho (598 > 576 dots)");
    // At the default six dots, 96 modules is the most that fits. These 624 bytes at level M still
    // go into version 19, 93 modules or 558 dots; version 20 would need 97 modules, 582 dots.
    auto qrFits = Build({op("ImprimirCodigoQR", "[" + jsonString(std::string(624, 'x')) + "]")});
    EXPECT_TRUE(qrFits) << qrFits.error().message();

    // The largest QR code fits the paper at three dots a module.
    auto big = Build({op("ImprimirCodigoQR", "[" + jsonString(std::string(2953, 'x')) + ", 3, \"L\", true]")});
    ASSERT_TRUE(big) << big.error().message();
    // 177 modules at 3 dots are 531 dots, which need 67 bytes a row.
    EXPECT_EQ(rasterSize(big->bytes), (std::pair{67, 531}));
}

// The image setting is switched on to show that it touches only codes. Feed sends three line
// feeds, with none added by the text before it, and the cut is 1D 56 41 00.
TEST(TillOps, DefaultBytesOfExistingOperationsUnchanged) {
    auto plain = Build({op("Iniciar"), op("EscribirTexto", R"(["Hola"])"), op("Feed", "[3]"), op("Corte")},
                       {.CodesAsImages = true});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->bytes, (Bytes{0x1B, 0x40, 0x48, 0x6F, 0x6C, 0x61, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x41, 0x00}));
}

}  // namespace
}  // namespace qvx::escpos
