/*
 * Compiles lists of operations with Build and compares the exact printer bytes, the warnings and
 * the error messages. Three outcomes are kept apart: an unusable argument quietly falls back to a
 * default, an unsupported name is skipped with a warning, and a nameless operation, a bad image or
 * an exceeded limit fails the whole build. Operations are written as a name plus a JSON array, and
 * the images come from the fixture encoders as base64.
 */
#include <gtest/gtest.h>

#include "escpos/escpos.h"
#include "escpos/image_fixtures.h"

namespace qvx::escpos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Arguments that aren't a JSON array are recorded as a failure, and the operation is returned with
// an empty list so the test can go on.
Operacion op(std::string name, std::string_view argsJson = "[]") {
    auto v = json::Parse(argsJson);
    EXPECT_TRUE(v && v->isArray()) << argsJson;
    Operacion o{std::move(name), {}};
    if (v && v->isArray()) o.argumentos = std::get<json::Array>(v->v);
    return o;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each operation adds its bytes in list order: 1B 40 for Iniciar, four ASCII bytes for "Hola",
// three 0A for Feed, and 1D 56 41 00 for Corte. No line feed is added after the text.
TEST(Build, WorkedExample) {
    auto c = Build({op("Iniciar"), op("EscribirTexto", R"(["Hola"])"), op("Feed", "[3]"), op("Corte")});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->bytes, (Bytes{0x1B, 0x40, 0x48, 0x6F, 0x6C, 0x61, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x41, 0x00}));
    EXPECT_TRUE(c->warnings.empty());
}

// Names are trimmed and surplus arguments ignored. The font size byte holds the first argument
// minus one in its high half and the second minus one in its low half: [2, 3] gives 0x12. A value
// outside 1 to 8 counts as 1, so [9, 2] gives 0x01. Feed falls back to one line for a count that
// is not a positive integer, which includes the number 1000000 because it reads as "1e+06".
// TextoSegunPaginaDeCodigos prints its second argument, or the first if it is alone.
TEST(Build, Operations) {
    struct Case {
        const char* name;
        const char* args;
        Bytes want;
    } cases[] = {
        {"Iniciar", R"([1, 2])", {0x1B, 0x40}},
        {" \tIniciar\xE3\x80\x80", "[]", {0x1B, 0x40}},
        {"EscribirTexto", "[]", {}},
        {"EscribirTexto", "[null]", bytesOf("<nil>")},
        {"EscribirTexto", "[true]", bytesOf("true")},
        {"EscribirTexto", "[12.50]", bytesOf("12.5")},
        {"EscribirTexto", "[1000000]", bytesOf("1e+06")},
        {"EscribirTexto", R"(["\u00f1"])", {0xC3, 0xB1}},
        {"EscribirTexto", R"(["a\nb", "ignored"])", bytesOf("a\nb")},
        {"EscribirTexto", R"([[1, "x"]])", bytesOf("[1 x]")},
        {"TextoSegunPaginaDeCodigos", R"(["x", "y"])", bytesOf("y")},
        {"TextoSegunPaginaDeCodigos", R"(["x"])", bytesOf("x")},
        {"TextoSegunPaginaDeCodigos", "[]", {}},
        {"EstablecerAlineacion", "[1]", {0x1B, 0x61, 0x01}},
        {"EstablecerAlineacion", R"(["2"])", {0x1B, 0x61, 0x02}},
        {"EstablecerAlineacion", "[0]", {0x1B, 0x61, 0x00}},
        {"EstablecerAlineacion", "[3]", {0x1B, 0x61, 0x00}},
        {"EstablecerAlineacion", "[-1]", {0x1B, 0x61, 0x00}},
        {"EstablecerAlineacion", R"(["abc"])", {0x1B, 0x61, 0x00}},
        {"EstablecerAlineacion", "[1.5]", {0x1B, 0x61, 0x00}},
        {"EstablecerAlineacion", "[]", {0x1B, 0x61, 0x00}},
        {"EstablecerEnfatizado", "[true]", {0x1B, 0x45, 0x01}},
        {"EstablecerEnfatizado", "[1]", {0x1B, 0x45, 0x01}},
        {"EstablecerEnfatizado", R"([" True "])", {0x1B, 0x45, 0x01}},
        {"EstablecerEnfatizado", R"(["TRUE"])", {0x1B, 0x45, 0x01}},
        {"EstablecerEnfatizado", "[false]", {0x1B, 0x45, 0x00}},
        {"EstablecerEnfatizado", "[2]", {0x1B, 0x45, 0x00}},
        {"EstablecerEnfatizado", R"(["yes"])", {0x1B, 0x45, 0x00}},
        {"EstablecerEnfatizado", R"(["1.0"])", {0x1B, 0x45, 0x00}},
        {"EstablecerEnfatizado", "[]", {0x1B, 0x45, 0x00}},
        {"EstablecerTama\xC3\xB1oFuente", "[]", {0x1D, 0x21, 0x00}},
        {"EstablecerTama\xC3\xB1oFuente", "[2]", {0x1D, 0x21, 0x10}},
        {"EstablecerTama\xC3\xB1oFuente", "[2, 3]", {0x1D, 0x21, 0x12}},
        {"EstablecerTama\xC3\xB1oFuente", "[8, 8]", {0x1D, 0x21, 0x77}},
        {"EstablecerTama\xC3\xB1oFuente", R"(["8", "8"])", {0x1D, 0x21, 0x77}},
        {"EstablecerTama\xC3\xB1oFuente", "[9, 2]", {0x1D, 0x21, 0x01}},
        {"EstablecerTama\xC3\xB1oFuente", "[0, -1]", {0x1D, 0x21, 0x00}},
        {"EstablecerTama\xC3\xB1oFuente", "[1, 8, 5]", {0x1D, 0x21, 0x07}},
        {"Feed", "[]", {0x0A}},
        {"Feed", "[0]", {0x0A}},
        {"Feed", "[-2]", {0x0A}},
        {"Feed", "[2.5]", {0x0A}},
        {"Feed", R"(["x"])", {0x0A}},
        {"Feed", "[1000000]", {0x0A}},
        {"Feed", "[null]", {0x0A}},
        {"Feed", "[2.0]", {0x0A, 0x0A}},
        {"Feed", R"(["2"])", {0x0A, 0x0A}},
        {"Feed", R"(["+4"])", {0x0A, 0x0A, 0x0A, 0x0A}},
        {"Corte", R"([5, "x"])", {0x1D, 0x56, 0x41, 0x00}},
        {"CorteParcial", "[]", {0x1D, 0x56, 0x41, 0x00}},
    };
    for (const auto& c : cases) {
        auto got = Build({op(c.name, c.args)});
        ASSERT_TRUE(got) << c.name << " " << c.args << ": " << got.error().message();
        EXPECT_EQ(got->bytes, c.want) << c.name << " " << c.args;
        // Falling back to a default is silent; warnings are kept for names that aren't supported.
        EXPECT_TRUE(got->warnings.empty()) << c.name;
    }
}

// Names are case-sensitive and need the ñ, so near misses are skipped while the operations around
// them still produce their bytes. The warning shows the trimmed name, with quotes and unprintable
// bytes escaped.
TEST(Build, UnsupportedNamesWarn) {
    auto c = Build({op("iniciar"), op("Iniciar"), op("INICIAR"), op("EstablecerTamanoFuente", "[2]"),
                    op(" a\"b\x01\xFF "), op("Corte")});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bytes, (Bytes{0x1B, 0x40, 0x1D, 0x56, 0x41, 0x00}));
    EXPECT_EQ(c->warnings, (std::vector<std::string>{
                               R"(operacion "iniciar" ignorada (no soportada))",
                               R"(operacion "INICIAR" ignorada (no soportada))",
                               R"(operacion "EstablecerTamanoFuente" ignorada (no soportada))",
                               R"(operacion "a\"b\x01\xff" ignorada (no soportada))",
                           }));

    // A list with nothing supported still succeeds, with an empty stream and one warning per
    // operation.
    auto only = Build({op("X"), op("Y")});
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->bytes.empty());
    EXPECT_EQ(only->warnings.size(), 2u);
}

TEST(Build, Failures) {
    // 300 operations is the limit itself and must pass; at two bytes each they give 600.
    std::vector<Operacion> max(300, op("Iniciar"));
    auto ok = Build(max);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->bytes.size(), 600u);

    // The count is checked before any operation, even a nameless one.
    std::vector<Operacion> over(301, op("Iniciar"));
    over[0].nombre = "";

    // The index in a message is the position in the input list, unsupported operations included,
    // and a name made only of whitespace counts as no name. A non-string image argument is turned
    // into text first: null becomes "<nil>", whose first character is not base64, and 12 becomes
    // "12", an incomplete group of four.
    struct Case {
        std::vector<Operacion> ops;
        std::string want;
    } cases[] = {
        {{}, "operaciones es requerido"},
        {over, "operaciones excede el maximo permitido (300)"},
        {{op("")}, "operacion 0 no tiene nombre"},
        {{op("Iniciar"), op(" \t\xC2\xA0")}, "operacion 1 no tiene nombre"},
        {{op("X"), op("Iniciar"), op("")}, "operacion 2 no tiene nombre"},
        {{op("ImprimirImagenEnBase64")}, "ImprimirImagenEnBase64 requiere el base64 en argumentos[0]"},
        {{op("ImprimirImagenEnBase64", R"([""])")},
         "ImprimirImagenEnBase64 invalida: formato de imagen no soportado (usar png/jpeg/gif): image: unknown format"},
        {{op("ImprimirImagenEnBase64", "[null]")},
         "ImprimirImagenEnBase64 invalida: base64 invalido: illegal base64 data at input byte 0"},
        {{op("ImprimirImagenEnBase64", "[12]")},
         "ImprimirImagenEnBase64 invalida: base64 invalido: illegal base64 data at input byte 0"},
    };
    for (const auto& c : cases) {
        auto got = Build(c.ops);
        ASSERT_FALSE(got) << c.want;
        EXPECT_EQ(got.error().message(), c.want);
    }
}

// The image command carries the row width in bytes and then the height, both low byte first: 01 00
// and 01 00 for one pixel. The pixel is the top bit of its byte, hence 0x80, and a line feed
// closes the image. An image wider than 576 dots is refused, not scaled down.
TEST(Build, Images) {
    std::string black = testing::Base64(testing::SolidPng(1, 1, 0, 0, 0));
    auto c = Build({op("Iniciar"), op("ImprimirImagenEnBase64", "[\"" + black + "\", \"ignored\"]"), op("Corte")});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->bytes, (Bytes{0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x0A, 0x1D, 0x56,
                               0x41, 0x00}));

    std::string wide = testing::Base64(testing::SolidPng(600, 1, 0, 0, 0));
    auto w = Build({op("Iniciar"), op("ImprimirImagenEnBase64", "[\"" + wide + "\"]")});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "ImprimirImagenEnBase64 invalida: imagen demasiado ancha (600 > 576 dots)");
}

TEST(Build, StreamBound) {
    // A line-feed count near the 64-bit limit fails at once instead of allocating.
    auto huge = Build({op("Feed", R"(["9223372036854775807"])")});
    // The counts in this test are JSON strings because a number from 1000000 up would not read as
    // an integer and would feed a single line.
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "trabajo demasiado grande (9223372036854775807 > 16777216 bytes)");

    // The limit is inclusive: a stream of exactly 16777216 bytes (2^24) is built.
    auto exact = Build({op("Feed", R"(["16777216"])")});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->bytes.size(), kMaxStreamBytes);

    // Iniciar's two bytes plus 16777215 line feeds come to one byte over.
    auto over = Build({op("Iniciar"), op("Feed", R"(["16777215"])")});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "trabajo demasiado grande (16777217 > 16777216 bytes)");

    // The bound counts the whole stream: texts and images add up too.
    std::string dot = testing::Base64(testing::SolidPng(1, 1, 0, 0, 0));
    // The one-dot image takes 10 bytes: eight of header, one of pixels and the closing line feed.
    // 16777210 + 10 = 16777220.
    auto image = Build({op("Feed", R"(["16777210"])"), op("ImprimirImagenEnBase64", "[\"" + dot + "\"]")});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "trabajo demasiado grande (16777220 > 16777216 bytes)");
    // Seven characters after 16777210 line feeds also end one byte over.
    auto text = Build({op("Feed", R"(["16777210"])"), op("EscribirTexto", R"(["1234567"])")});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "trabajo demasiado grande (16777217 > 16777216 bytes)");
}

}  // namespace
}  // namespace qvx::escpos
