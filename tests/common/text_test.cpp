#include "common/text.h"

#include <gtest/gtest.h>

namespace qvx::text {
namespace {

TEST(Text, TrimSpace) {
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
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, Utf8) {
    EXPECT_TRUE(IsValidUTF8("Caf\xC3\xA9"));
    EXPECT_FALSE(IsValidUTF8("\xC3\xA9\xFF"));
    EXPECT_FALSE(IsValidUTF8("\xC0\x80"));
    EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));
    EXPECT_TRUE(IsValidUTF8("\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(IsValidUTF8("\xF4\x90\x80\x80"));
}

}  // namespace
}  // namespace qvx::text
