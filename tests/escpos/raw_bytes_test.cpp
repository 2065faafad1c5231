// EnviarBytesEnBase64 and the text filter: the two ways a request's bytes reach the stream
// unchanged or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "escpos/escpos.h"

namespace qvx::escpos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Text that is not a JSON array fails an expectation but still gives an operation, one with no
// arguments, so the test carries on into Build. A fatal ASSERT cannot be used here, since the
// function returns a value.
Operacion op(std::string name, std::string_view argsJson = "[]") {
    auto v = json::Parse(argsJson);
    EXPECT_TRUE(v && v->isArray()) << argsJson;
    Operacion o{std::move(name), {}};
    if (v && v->isArray()) o.argumentos = std::get<json::Array>(v->v);
    return o;
}

// The view's length decides what is copied, so text holding a NUL needs an explicit length; a bare
// literal would end at its first NUL.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string b64(const Bytes& b) { return base64::Encode(b); }

TEST(RawBytes, GoIntoTheStreamUnchangedAndInOrder) {
    // Every byte value once, so a filter, an encoding step or a stop at NUL would show as a
    // difference.
    Bytes every(256);
    for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // The second argument must change nothing, and the text after the raw bytes shows that order
    // is kept.
    auto c = Build({op("Iniciar"), op("EnviarBytesEnBase64", "[\"" + b64(every) + "\", \"ignored\"]"),
                    op("EscribirTexto", R"(["ok"])")});
    ASSERT_TRUE(c) << c.error().message();
    Bytes want = {0x1B, 0x40};
    want.insert(want.end(), every.begin(), every.end());
    want.insert(want.end(), {'o', 'k'});
    EXPECT_EQ(c->bytes, want);
    EXPECT_TRUE(c->warnings.empty());

    // Padding is optional: "AQI" and "AQI=" are the same two bytes.
    for (const char* text : {"AQI", "AQI=", "AQ", "AQ=="}) {
        SCOPED_TRACE(text);
        auto p = Build({op("EnviarBytesEnBase64", std::string("[\"") + text + "\"]")});
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->bytes, std::string_view(text).starts_with("AQI") ? (Bytes{1, 2}) : (Bytes{1}));
    }
}

TEST(RawBytes, Refusals) {
    const std::string missing = "EnviarBytesEnBase64 requiere el base64 en argumentos[0]";
    struct Case {
        const char* args;
        std::string want;
    } cases[] = {
        {"[]", missing},
        {"[null]", missing},
        {R"([""])", missing},
        {R"(["AQ I="])", "EnviarBytesEnBase64 invalido: illegal base64 data at input byte 2"},
        {R"(["AQI=\n"])", "EnviarBytesEnBase64 invalido: illegal base64 data at input byte 4"},
        {R"(["data:application/octet-stream;base64,AQI="])",
         "EnviarBytesEnBase64 invalido: illegal base64 data at input byte 4"},
        {R"(["AQ-_"])", "EnviarBytesEnBase64 invalido: illegal base64 data at input byte 2"},
        {R"(["AQIDB"])", "EnviarBytesEnBase64 invalido: illegal base64 data at input byte 5"},
        {R"(["AQ==AQ=="])", "EnviarBytesEnBase64 invalido: illegal base64 data at input byte 4"},
        {R"(["=AQI"])", "EnviarBytesEnBase64 invalido: illegal base64 data at input byte 0"},
    };
    // The offset in each message counts characters of the decoded JSON string: the space in "AQ
    // I=" is at 2, and the colon after "data" at 4, so a data URL prefix is not skipped here. Five
    // characters leave a lone sixth group of bits, reported at the end, 5. Iniciar comes first to
    // show that one refused operation fails the whole build.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args);
        auto got = Build({op("Iniciar"), op("EnviarBytesEnBase64", tc.args)});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), tc.want);
    }
}

TEST(RawBytes, CountAgainstTheStreamBound) {
    // Five chunks are 15728640 bytes, under the bound of 16777216; a sixth makes 18874368. Their
    // base64 text is 4 MiB a chunk, 20 MiB for five, so the first build passes only because
    // decoded bytes are what counts.
    Bytes chunk(3 * 1024 * 1024, 0x55);
    std::string arg = "[\"" + b64(chunk) + "\"]";
    std::vector<Operacion> ops(5, op("EnviarBytesEnBase64", arg));
    auto five = Build(ops);
    ASSERT_TRUE(five) << five.error().message();
    EXPECT_EQ(five->bytes.size(), 5u * chunk.size());
    ops.push_back(op("EnviarBytesEnBase64", arg));
    auto six = Build(ops);
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error().message(), "trabajo demasiado grande (18874368 > 16777216 bytes)");
}

// Raw bytes may select another page or reset the printer: the next text that needs a page
// selects it again, plain ASCII does not.
TEST(RawBytes, TextAfterThemSelectsTheCodePageAgain) {
    auto c = Build({op("EscribirTexto", R"(["\u00f1"])"), op("EnviarBytesEnBase64", "[\"" + b64({0x1B, 0x40}) + "\"]"),
                    op("EscribirTexto", R"(["a"])"), op("EscribirTexto", R"(["\u00f1"])"),
                    op("EscribirTexto", R"(["\u00f1"])")},
                   {.Encoding = TextEncoding::Cp858});
    ASSERT_TRUE(c) << c.error().message();
    // 1B 74 13 selects the page and A4 is the ñ in it. After the raw 1B 40 the "a" goes out bare,
    // the next ñ brings the selection back, and the last ñ relies on it and sends A4 alone.
    EXPECT_EQ(c->bytes, (Bytes{0x1B, 0x74, 0x13, 0xA4, 0x1B, 0x40, 'a', 0x1B, 0x74, 0x13, 0xA4, 0xA4}));
}

TEST(TextControls, StripDropsC0ControlsOfTextOnly) {
    const std::vector<Operacion> ops = {
        op("Iniciar"),
        op("EscribirTexto", R"(["a\u001bp\u0000\u0019\u00faz\r\n\t\u0010\u0014\u0001!"])"),
        op("EscribirTexto", R"(["\u001d\u0056\u0000"])"),
        op("TextoSegunPaginaDeCodigos", R"(["x", "\u001c\u007f\u00f1"])"),
        op("EstablecerAlineacion", "[1]"),
        op("EnviarBytesEnBase64", "[\"" + b64({0x1B, 0x70, 0x00, 0x19, 0xFA}) + "\"]"),
    };
    auto kept = Build(ops);
    ASSERT_TRUE(kept);
    // The explicit length, 32, keeps the NULs inside the literal. The literal is split before "a"
    // because a hex escape would otherwise take that letter as another digit.
    EXPECT_EQ(kept->bytes, bytesOf(std::string_view("\x1B@a\x1Bp\x00\x19\xC3\xBAz\r\n\t\x10\x14\x01!\x1DV\x00\x1C\x7F\xC3\xB1"
                                                    "\x1B" "a\x01\x1Bp\x00\x19\xFA", 32)));
    EXPECT_TRUE(kept->warnings.empty());

    auto stripped = Build(ops, {.StripControls = true});
    ASSERT_TRUE(stripped);
    // DEL is not a C0 control; the operations' own commands and the raw bytes are not text.
    EXPECT_EQ(stripped->bytes, bytesOf(std::string_view("\x1B@ap\xC3\xBAz\r\n\t!V\x7F\xC3\xB1\x1B" "a\x01\x1Bp\x00\x19\xFA", 23)));
    // Six controls go from the first text, two from the second and one from the third, which makes
    // nine; CR, LF and tab are kept and not counted. The warning is one line for the whole job.
    EXPECT_EQ(stripped->warnings, (std::vector<std::string>{"caracteres de control eliminados del texto (9)"}));

    // The agent's own page selection stays; a caller's ESC t inside the text does not.
    auto paged = Build({op("EscribirTexto", R"(["\u001bt\u0002\u00f1"])")},
                       {.Encoding = TextEncoding::Cp858, .StripControls = true});
    ASSERT_TRUE(paged);
    // ESC and 02 are dropped but the "t" between them is printable and stays. The page selection
    // comes before the whole text, ahead of the "t", not just before the ñ.
    EXPECT_EQ(paged->bytes, (Bytes{0x1B, 0x74, 0x13, 't', 0xA4}));
    EXPECT_EQ(paged->warnings, (std::vector<std::string>{"caracteres de control eliminados del texto (2)"}));

    auto clean = Build({op("EscribirTexto", R"(["Hola\n"])")}, {.StripControls = true});
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->warnings.empty());
}

}  // namespace
}  // namespace qvx::escpos
