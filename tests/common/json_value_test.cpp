/*
 * Checks the JSON parser by feeding it text and inspecting either the resulting tree or the exact
 * error message. Numbers are compared as doubles without tolerance, so rounding mistakes show.
 * Further tests pin the kept order and duplicates of object members, the nesting limit, and the
 * field lookup that runs on a parsed object and prefers an exact name to a folded one.
 */
#include "common/json_value.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace qvx::json {
namespace {

// Records a test failure if the text does not parse, then returns NaN. NaN equals nothing, so a
// caller's EXPECT_EQ fails as well, also when the text parsed to something other than a number.
double num(std::string_view text) {
    auto v = Parse(text);
    EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
    if (!v || !v->isNumber()) return std::nan("");
    return std::get<double>(v->v);
}

TEST(JsonValue, NumbersRoundCorrectly) {
    // The last rows sit at the edges of the format: just below the smallest normal double, the
    // smallest subnormal and the largest finite value. 2^53+1 lies halfway between two doubles and
    // goes to the even one.
    struct Case {
        const char* in;
        double want;
    } cases[] = {
        {"0", 0.0},
        {"12.50", 12.5},
        {"1e6", 1e6},
        {"-2.5E-3", -2.5e-3},
        {"9007199254740993", 9007199254740992.0},  // 2^53+1 rounds to even
        {"18446744073709551616", 18446744073709551616.0},
        {"0.1", 0.1},
        // Halfway between two doubles, then just above it: only exact conversion tells them apart.
        {"9007199254740993.0000000000000000000000001", 9007199254740994.0},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& c : cases) EXPECT_EQ(num(c.in), c.want) << c.in;
}

TEST(JsonValue, SignedZeroAndUnderflow) {
    // A value too small for a double becomes zero and keeps its sign, whereas one too large is an
    // error (see Errors).
    for (const char* in : {"-0", "-0.0", "-1e-400"}) {
        double d = num(in);
        EXPECT_EQ(d, 0.0) << in;
        // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
        EXPECT_TRUE(std::signbit(d)) << in;
    }
    double d = num("1e-400");
    EXPECT_EQ(d, 0.0);
    EXPECT_FALSE(std::signbit(d));
}

TEST(JsonValue, Structure) {
    auto v = Parse(R"( {"a": [1, "x\u00f1\ud83d\ude00", true, null, {}], "a": false, "b": {"c": []}} )");
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(v->isObject());
    const auto& obj = std::get<Object>(v->v);
    // The size is asserted, not just expected, because the lines below index into the object.
    ASSERT_EQ(obj.size(), 3u);  // duplicates kept, document order
    EXPECT_EQ(obj[0].first, "a");
    EXPECT_EQ(obj[1].first, "a");
    EXPECT_EQ(obj[2].first, "b");
    const auto& arr = std::get<Array>(obj[0].second.v);
    ASSERT_EQ(arr.size(), 5u);
    EXPECT_EQ(std::get<double>(arr[0].v), 1.0);
    EXPECT_EQ(std::get<std::string>(arr[1].v), "x\xC3\xB1\xF0\x9F\x98\x80");
    EXPECT_TRUE(std::get<bool>(arr[2].v));
    EXPECT_TRUE(arr[3].isNull());
    EXPECT_TRUE(arr[4].isObject());
    EXPECT_EQ(obj[1].second.typeName(), "bool");
    EXPECT_EQ(std::get<Object>(obj[2].second.v)[0].second.typeName(), "array");

    auto s = Parse(std::string("\"a\\u0000b\"", 10));
    ASSERT_TRUE(s);
    // The explicit length 3 keeps the zero byte; a plain literal would end after "a".
    EXPECT_EQ(std::get<std::string>(s->v), std::string("a\0b", 3));
}

TEST(JsonValue, Errors) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {"{\"a\":", "unexpected end of JSON input"},
        {"[1,2", "unexpected end of JSON input"},
        {"\"abc", "unexpected end of JSON input"},
        {"nul", "unexpected end of JSON input"},
        {"x", "invalid character 'x' at input byte 0"},
        {"[1,]", "invalid character ']' at input byte 3"},
        {"{'a':1}", "invalid character '\\'' at input byte 1"},
        {"[01]", "invalid character '1' at input byte 2"},
        {"[1] [2]", "invalid character '[' after top-level value"},
        {"{} x", "invalid character 'x' after top-level value"},
        {"1e999", "number 1e999 out of range"},
        {"[-1.5e400]", "number -1.5e400 out of range"},
        {"1e99999999999999999999", "number 1e99999999999999999999 out of range"},
        {"\"\xFF\"", "invalid UTF-8 at input byte 1"},
        {"\"\xC3\"", "invalid UTF-8 at input byte 1"},
        {"\"a\tb\"", "invalid character byte 0x09 at input byte 2"},
        {"\"\\x\"", "invalid character 'x' at input byte 2"},
        {"\"\\u12g4\"", "invalid character 'g' in \\u escape at input byte 5"},
        {"/* c */ 1", "invalid character '/' at input byte 0"},
    };
    for (const auto& c : cases) {
        auto v = Parse(c.in);
        ASSERT_FALSE(v) << c.in;
        EXPECT_EQ(v.error().message(), c.want) << c.in;
    }
    // Lone surrogate escapes cannot become UTF-8.
    for (const char* in : {R"("\ud800")", R"("\udc00x")", R"("\ud800\u0041")"}) {
        // The three inputs are a high surrogate alone, a low one with no high before it, and a
        // high one followed by an escape that is not a low surrogate.
        auto v = Parse(in);
        ASSERT_FALSE(v) << in;
        EXPECT_NE(v.error().message().find("surrogate"), std::string::npos) << v.error().message();
    }
}

TEST(JsonValue, DepthLimit) {
    // Builds depth opening brackets followed by as many closing ones, so nested(3) is "[[[]]]".
    auto nested = [](int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); };
    EXPECT_TRUE(Parse(nested(64)));
    // The limit is inclusive: 64 levels parse and the 65th fails.
    auto deep = Parse(nested(65));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "exceeded max depth of 64");
    // Hostile depth fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(Parse(std::string(1'000'000, '[')));
    // A limit given by the caller has the same inclusive edge, 3 passing and 4 failing.
    EXPECT_TRUE(Parse(nested(3), {.maxDepth = 3}));
    EXPECT_FALSE(Parse(nested(4), {.maxDepth = 3}));
}

TEST(JsonValue, FindField) {
    // The escapes in the keys decode to the long s (U+017F) and the Kelvin sign (U+212A). The
    // lookups below expect these two to match plain s and k, although they are not ASCII.
    auto v = Parse(R"({"Nombre": 1, "NOMBRE": 2, "nombre": 3, "other": 4, "ARGUMENTOS": 5, "argumentos ": 6,
                      "opera\u017fiones": 7, "\u212Aey": 8, "tama\u00d1o": 9})");
    ASSERT_TRUE(v);
    const auto& obj = std::get<Object>(v->v);
    // Returns -1 for a missing field, which is unambiguous because the document holds just the
    // numbers 1 to 9.
    auto field = [&](std::string_view name) -> double {
        const Value* f = FindField(obj, name);
        return f != nullptr ? std::get<double>(f->v) : -1;
    };
    EXPECT_EQ(field("nombre"), 3);
    EXPECT_EQ(field("NOMBRE"), 2);      // the exact match wins over a later folded one
    EXPECT_EQ(field("nOmBrE"), 3);      // among folded matches the last wins
    EXPECT_EQ(field("argumentos"), 5);  // the trailing blank makes a different key
    EXPECT_EQ(field("operasiones"), 7);
    EXPECT_EQ(field("key"), 8);
    EXPECT_EQ(field("tamaño"), -1);     // only ASCII letters fold
    EXPECT_EQ(field("missing"), -1);
}

}  // namespace
}  // namespace qvx::json
