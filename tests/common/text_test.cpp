/*
 * Checks the text helpers on raw UTF-8 bytes: trimming, quoting for display, the printable test,
 * UTF-8 validation and ASCII case folding. Inputs are written as byte escapes so that malformed
 * sequences can stand beside valid ones. The quoting and printable tables cover much the same
 * ground, one by output text and the other by code point.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace qvx::text {
namespace {

TEST(Text, TrimSpace) {
    // Trimming knows multi-byte white space as well as ASCII blanks, and an invalid byte such as
    // FF counts as content and stays.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},           // U+00A0, U+3000
        {"\xC2\x85x\xE2\x80\x8A", "x"},           // U+0085, U+200A
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},       // a byte-order mark stays
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},       // U+200B is not white space
        {" \xFF ", "\xFF"},
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, Quote) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"Iniciar", R"("Iniciar")"},
        {"Tama\xC3\xB1o", "\"Tama\xC3\xB1o\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"\xC2\x80", R"("\u0080")"},
        {"\xFF", R"("\xff")"},
        {"a\xC3", R"("a\xc3")"},                         // truncated sequence
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},             // an encoded surrogate is not UTF-8
        {" x ", R"(" x ")"},
        {"\xC2\xA0\xE2\x80\x83", R"("\u00a0\u2003")"},       // other spaces are escaped
        {"\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF", R"("\u00ad\u200b\ufeff")"},  // format characters
        {"\xE2\x80\xA8", R"("\u2028")"},
        {"\xEE\x80\x80", R"("\ue000")"},                  // private use
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},          // a tag character (format)
        {"\xF0\x9F\x98\x80\xE2\x82\xAC", "\"\xF0\x9F\x98\x80\xE2\x82\xAC\""},  // emoji, euro
        {"\xCC\x81", "\"\xCC\x81\""},                      // a combining mark stays
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, IsPrint) {
    // Many rows pair the two sides of a border, such as '~' and 0x7F. The plain space is printable
    // while A0, 2028 and 3000 are not. 0x110000 lies past the last code point and must give false.
    struct Case {
        char32_t r;
        bool want;
    } cases[] = {
        {U' ', true},      {U'~', true},      {0x7F, false},     {0x1F, false},
        {0x85, false},     {0xA0, false},     {0xA1, true},      {0xAD, false},
        {0x378, false},    {0x300, true},     {0x2028, false},   {0x3000, false},
        {0x4E00, true},    {0x9FFF, true},    {0xAC00, true},    {0xD7A3, true},
        {0xD800, false},   {0xDFFF, false},   {0xE000, false},   {0xFDD0, false},
        {0xFFFD, true},    {0xFFFE, false},   {0xFFFF, false},   {0x10000, true},
        {0x1F600, true},   {0x20000, true},   {0xE0001, false},  {0xF0000, false},
        {0x10FFFF, false}, {0x110000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<unsigned>(c.r);
}

TEST(Text, Utf8) {
    EXPECT_TRUE(IsValidUTF8("Caf\xC3\xA9"));
    EXPECT_FALSE(IsValidUTF8("\xC3\xA9\xFF"));
    // C0 80 is an overlong form of the zero byte.
    EXPECT_FALSE(IsValidUTF8("\xC0\x80"));
    EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));
    // F4 8F BF BF is U+10FFFF, the last code point; F4 90 80 80 below would be U+110000.
    EXPECT_TRUE(IsValidUTF8("\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(IsValidUTF8("\xF4\x90\x80\x80"));
}

// Only the 26 ASCII letters fold: the neighbours one case bit apart ('@' and '`', '[' and '{')
// and bytes beyond ASCII stay distinct.
TEST(Text, FoldsASCIILettersOnly) {
    // C0 and E0 differ just in the bit 0x20 that separates ASCII cases, so folding by that bit
    // without a range check would fail here.
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-LENGTH", true},
        {"", "", true},
        {"chunked", "chunke", false},
        {"AZaz", "azAZ", true},
        {"@", "`", false},
        {"[", "{", false},
        {"]", "}", false},
        {"^", "~", false},
        {"\xC0", "\xE0", false},
        {"\xC3\x89", "\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
    // '@' and '[' are the neighbours of 'A' and 'Z', so they catch a range that is one too wide.
    EXPECT_EQ(LowerASCII("Host: EXAMPLE.com \xC0@["), "host: example.com \xC0@[");
}

}  // namespace
}  // namespace qvx::text
