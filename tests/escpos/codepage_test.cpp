/*
 * Checks the conversion of text to printer code pages. The rows of the cases file serve two tests:
 * those with an encoding are compiled with Build and compared byte for byte, and those with a page
 * number list the characters of that page's upper half. The remaining tests cover encoding names,
 * the effect on other operations, invalid UTF-8 and the size limit. Text output starts with a page
 * selection, 1B 74 and the page number, which counts as part of the stream.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "escpos/detail/codepage.h"
#include "escpos/escpos.h"

namespace qvx::escpos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The cases file is written by gen_codepage_cases.py from Python's codecs, independently of
// the tables and the code under test.
std::vector<json::Value> loadCases() {
    // The source directory is compiled in, so the test does not depend on the working directory.
    // If the file can't be opened the result is empty, and the counts at the end of both readers
    // fail as well.
    std::ifstream in(std::string(QVX_SOURCE_DIR) + "/tests/escpos/codepage_cases.jsonl");
    EXPECT_TRUE(in.is_open());
    std::vector<json::Value> out;
    for (std::string line; std::getline(in, line);) {
        auto v = json::Parse(line);
        EXPECT_TRUE(v && v->isObject()) << line;
        if (v && v->isObject()) out.push_back(std::move(*v));
    }
    return out;
}

// Gives a shared null for a missing key, so callers can test the type without a separate check for
// presence. The argument must hold an object, or std::get throws; the reference points into it or
// to the static null.
const json::Value& field(const json::Value& obj, std::string_view key) {
    static const json::Value null;
    const json::Value* v = json::FindField(std::get<json::Object>(obj.v), key);
    return v ? *v : null;
}
const std::string& str(const json::Value& v) { return std::get<std::string>(v.v); }

// "1B40" gives 1B and 40. An odd last digit is dropped, and text that doesn't start as hex makes
// stoi throw.
Bytes fromHex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

Operacion op(std::string name, std::vector<json::Value> args = {}) { return Operacion{std::move(name), std::move(args)}; }
json::Value text(std::string s) { return json::Value{std::move(s)}; }

TEST(CodePage, CasesAgainstPythonCodecs) {
    auto cases = loadCases();
    int compiled = 0;
    for (const auto& c : cases) {
        // Rows without an encoding, such as the page tables, are not meant for this test.
        if (!field(c, "encoding").isString()) continue;
        SCOPED_TRACE(str(field(c, "name")));
        auto enc = ParseTextEncoding(str(field(c, "encoding")));
        ASSERT_TRUE(enc);
        std::vector<Operacion> ops;
        for (const auto& o : std::get<json::Array>(field(c, "operaciones").v)) ops.push_back(*DecodeOperacion(o));
        auto got = Build(ops, {.Encoding = *enc});
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->bytes, fromHex(str(field(c, "bytes"))));
        std::vector<std::string> warnings;
        for (const auto& w : std::get<json::Array>(field(c, "warnings").v)) warnings.push_back(str(w));
        EXPECT_EQ(got->warnings, warnings);
        ++compiled;
    }
    // Without this count an empty file, or rows skipped by mistake, would pass unnoticed.
    EXPECT_GT(compiled, 80);
}

TEST(CodePage, DecodesEveryByteAsPythonDoes) {
    int pages = 0;
    for (const auto& c : loadCases()) {
        if (!field(c, "page").isNumber()) continue;
        auto n = static_cast<std::uint8_t>(std::get<double>(field(c, "page").v));
        SCOPED_TRACE(str(field(c, "name")));
        const auto& chars = std::get<json::Array>(field(c, "chars").v);
        ASSERT_EQ(chars.size(), 128u);
        // Bytes below 0x80 must decode as ASCII on each page; the row's 128 entries stand for 0x80
        // to 0xFF, so byte 0xA4 is entry 0x24.
        for (int b = 0; b < 256; ++b) {
            auto got = DecodeCodePageByte(n, static_cast<std::uint8_t>(b));
            char32_t want = b < 0x80 ? static_cast<char32_t>(b) : static_cast<char32_t>(std::get<double>(chars[b - 0x80].v));
            // A zero entry marks a byte the page leaves undefined. The second condition keeps byte
            // 0 out of this branch, as there zero is the real character.
            if (want == 0 && b >= 0x80) {
                EXPECT_FALSE(got) << b;
                continue;
            }
            ASSERT_TRUE(got) << b;
            EXPECT_EQ(*got, want) << b;
            // Encoding must give back the very byte that was decoded, so two bytes of one page
            // can't share a character.
            EXPECT_EQ(EncodeCodePageChar(n, want), static_cast<std::uint8_t>(b)) << b;
        }
        ++pages;
    }
    // A page added to CodePages() without a row in the cases file fails here.
    EXPECT_EQ(pages, static_cast<int>(CodePages().size()));
    EXPECT_FALSE(DecodeCodePageByte(1, 0x41));  // not a page of ours
    // Page 19 is the one selected for cp858, which has no Ж.
    EXPECT_FALSE(EncodeCodePageChar(19, U'\u0416'));
}

TEST(CodePage, EncodingNames) {
    EXPECT_EQ(ParseTextEncoding(""), TextEncoding::Utf8);
    EXPECT_EQ(ParseTextEncoding("utf-8"), TextEncoding::Utf8);
    EXPECT_EQ(ParseTextEncoding("UTF-8"), TextEncoding::Utf8);
    EXPECT_EQ(ParseTextEncoding("Auto"), TextEncoding::Auto);
    EXPECT_EQ(ParseTextEncoding("CP858"), TextEncoding::Cp858);
    // Names ignore case but must otherwise match in full: no trimming, no prefixes and no missing
    // hyphen.
    for (auto bad : {"utf8", "cp1251", "latin1", " cp437", "cp85", "auto "}) EXPECT_FALSE(ParseTextEncoding(bad)) << bad;
    for (const auto& p : CodePages()) {
        auto enc = ParseTextEncoding(p.name);
        ASSERT_TRUE(enc) << p.name;
        EXPECT_EQ(TextEncodingName(*enc), p.name);
    }
    EXPECT_EQ(CodePages().front().name, "cp858");
}

// Transcoding only touches the text operations: the other commands come out as they are.
TEST(CodePage, OtherOperationsUnchanged) {
    std::vector<Operacion> ops = {op("Iniciar"), op("EstablecerAlineacion", {json::Value{1.0}}),
                                  op("EscribirTexto", {text("A\xC3\xB1o")}), op("Nada"), op("Corte")};
    auto utf8 = Build(ops);
    auto plain = Build(ops, {.Encoding = TextEncoding::Utf8});
    ASSERT_TRUE(utf8 && plain);
    EXPECT_EQ(utf8->bytes, plain->bytes);
    auto cp = Build(ops, {.Encoding = TextEncoding::Cp850});
    ASSERT_TRUE(cp);
    // The page selection 1B 74 02 comes directly before the text, not at the start of the stream,
    // and the two UTF-8 bytes of ñ become the single byte A4.
    EXPECT_EQ(cp->bytes, (Bytes{0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1B, 0x74, 0x02, 'A', 0xA4, 'o', 0x1D, 0x56, 0x41, 0x00}));
    // A replaced character's warning takes its place among those of the operations.
    auto w = Build({op("Nada"), op("EscribirTexto", {text("\xE2\x82\xAC")}), op("Otra")}, {.Encoding = TextEncoding::Cp850});
    ASSERT_TRUE(w);
    ASSERT_EQ(w->warnings.size(), 3u);
    EXPECT_EQ(w->warnings[1], "caracter \"\xE2\x82\xAC\" (U+20AC) no disponible en cp850: impreso como \"EUR\"");
    EXPECT_EQ(w->warnings[2], "operacion \"Otra\" ignorada (no soportada)");
}

TEST(CodePage, InvalidUTF8PrintsAsQuestionMark) {
    TextTranscoder t(TextEncoding::Cp858);
    Bytes out;
    std::vector<std::string> warnings;
    // The literal is split because a hex escape takes as many hex digits as follow, so the "b"
    // would become part of \xFF. The last byte, C3, starts a sequence that never ends.
    t.Write("a\xFF" "b\xC3", out, warnings);
    EXPECT_EQ(out, (Bytes{0x1B, 0x74, 0x13, 'a', '?', 'b', '?'}));
    EXPECT_EQ(warnings.size(), 1u);  // both are U+FFFD
}

// The stream bound counts the transcoded bytes, page selections included.
TEST(CodePage, TranscodedTextCountsAgainstTheStreamBound) {
    std::string mixed;
    // No single page serves both letters, so each costs three bytes of selection and one of text:
    // 8 bytes a pair and 8000 for the 1000 pairs, against 4000 in the UTF-8 input.
    for (int i = 0; i < 1000; ++i) mixed += "\xC3\xA9\xD0\x96";  // é Ж: a selection before each
    auto c = Build({op("Feed", {text(std::to_string(kMaxStreamBytes - 8000))}), op("EscribirTexto", {text(mixed)})},
                   {.Encoding = TextEncoding::Auto});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->bytes.size(), kMaxStreamBytes);
    // One more line feed than in the case above, which fills the limit exactly.
    auto over = Build({op("Feed", {text(std::to_string(kMaxStreamBytes - 7999))}), op("EscribirTexto", {text(mixed)})},
                      {.Encoding = TextEncoding::Auto});
    ASSERT_FALSE(over);
}

}  // namespace
}  // namespace qvx::escpos
