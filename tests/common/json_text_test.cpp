/*
 * Checks that Quoted turns raw bytes into a JSON string literal, including its escapes for markup
 * characters and line separators.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

namespace qvx::json_text {
namespace {

TEST(JsonText, Escapes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"\\", R"("q\"\\")"},
        {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFFx\xC3", R"("bad\ufffdx\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qvx::json_text
