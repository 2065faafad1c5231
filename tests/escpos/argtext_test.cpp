/*
 * Checks how JSON arguments become text, integers and flags, and how a JSON object becomes an
 * Operacion. The tables hold JSON source, which parse turns into values, so number spelling passes
 * through the real parser; the random test builds its values directly. The text form is the base
 * of the rest: whether a number is accepted as an integer depends on how it prints, not just on
 * its value. The conversions to integer and flag never report an error, while DecodeOperacion
 * returns one with an exact message.
 */
#include "escpos/detail/argtext.h"

#include <cmath>

#include <gtest/gtest.h>

#include "escpos/escpos.h"

namespace qvx::escpos {
namespace {

// A parse failure is recorded but does not stop the test; the caller then goes on with a default
// Value.
json::Value parse(std::string_view text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value{};
}

// Numbers print as the shortest text that reads back to the same double, with an exponent below
// 1e-4 and from 1e6 up: 999999 stays plain, 1000000 gives "1e+06". 9007199254740993 is 2^53 + 1,
// which a double can't hold, so it prints as ...992. Object keys come out in byte order ("B", "a",
// "b", "ñ"), and the later of two equal keys wins.
TEST(ArgText, Forms) {
    struct Case {
        const char* json;
        const char* want;
    } cases[] = {
        {"2", "2"},
        {"2.0", "2"},
        {"2.5", "2.5"},
        {"12.50", "12.5"},
        {"-3", "-3"},
        {"0", "0"},
        {"-0", "-0"},
        {"-0.0", "-0"},
        {"0.1", "0.1"},
        {"0.0001", "0.0001"},
        {"0.000123", "0.000123"},
        {"0.00001", "1e-05"},
        {"-1e-7", "-1e-07"},
        {"123456", "123456"},
        {"123456.7", "123456.7"},
        {"999999", "999999"},
        {"1e6", "1e+06"},
        {"1000000", "1e+06"},
        {"1234567", "1.234567e+06"},
        {"1e100", "1e+100"},
        {"1e21", "1e+21"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"9007199254740993", "9.007199254740992e+15"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"123456.78901234567", "123456.78901234567"},
        {"-0.00012345678901234567", "-0.00012345678901234567"},
        {"0.000099999", "9.9999e-05"},
        {"999999.5", "999999.5"},
        {"999999.99999999999", "1e+06"},
        {"true", "true"},
        {"false", "false"},
        {"null", "<nil>"},
        {R"("  text \"q\" ñ ")", "  text \"q\" ñ "},
        {"[]", "[]"},
        {R"(["a", 1, null, [true, 2.5], "b c"])", "[a 1 <nil> [true 2.5] b c]"},
        {"{}", "map[]"},
        {R"({"b": 1, "a": "x", "B": [2], "\u00f1": {"z": null}})", "map[B:[2] a:x b:1 ñ:map[z:<nil>]]"},
        {R"({"a": 1, "a": 2})", "map[a:2]"},
        {R"([{"k": "v"}])", "[map[k:v]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(argText(parse(c.json)), c.want) << c.json;
}

// Any decimal of up to 15 significant digits is the shortest text of its own double.
TEST(ArgText, ShortDecimalsReadBack) {
    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::uint64_t seed = 7;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
    for (int i = 0; i < 100000; ++i) {
        // The top four bits give 0 to 15; the remainder plus one gives 1 to 15 digits, the range
        // in which a decimal survives the trip through a double.
        int digits = 1 + static_cast<int>(next() >> 60) % 15;
        std::uint64_t m = (next() >> 11) % static_cast<std::uint64_t>(std::pow(10, digits));
        // A trailing zero would be missing from the shortest text: m = 120 with two decimals is
        // "1.20", which prints as "1.2". Adding one also keeps m from being zero.
        if (m % 10 == 0) m += 1;
        // k is the number of digits after the point, 1 to 19.
        int k = 1 + static_cast<int>((next() >> 59) % 19);
        std::string want = std::to_string(m);
        // With m = 45 and k = 4 the zeros are filled in to give "0.0045"; with m = 12345 and k = 2
        // the point goes inside, giving "123.45".
        if (want.size() <= static_cast<size_t>(k))
            want = "0." + std::string(static_cast<size_t>(k) - want.size(), '0') + want;
        else
            want.insert(want.size() - static_cast<size_t>(k), ".");
        double d = std::stod(want);
        // Outside this range the text has an exponent, which want does not.
        if (d < 1e-4 || d >= 1e6) continue;
        if (next() & 1) {
            d = -d;
            want = "-" + want;
        }
        ASSERT_EQ(argText(json::Value{d}), want);
    }
}

// A number is accepted when its text is a plain integer, so 999999 passes while 1000000, printed
// as "1e+06", does not. Strings cover the whole 64-bit range, and one step beyond either end gives
// nullopt instead of wrapping. One sign and leading zeros are allowed; spaces are not.
TEST(ArgText, ReadInt) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"12", 12},
        {R"("12")", 12},
        {R"("+3")", 3},
        {R"("-0")", 0},
        {R"("007")", 7},
        {"-0", 0},
        {"999999", 999999},
        {"-999999", -999999},
        {R"("9223372036854775807")", INT64_MAX},
        {R"("-9223372036854775808")", INT64_MIN},
        {R"("9223372036854775808")", std::nullopt},
        {R"("-9223372036854775809")", std::nullopt},
        {R"("99999999999999999999")", std::nullopt},
        {"2.5", std::nullopt},
        {R"("2.5")", std::nullopt},
        {"1e6", std::nullopt},
        {"1000000", std::nullopt},
        {"-1000000", std::nullopt},
        {R"(" 3")", std::nullopt},
        {R"("3 ")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("-")", std::nullopt},
        {R"("+-1")", std::nullopt},
        {R"("1_000")", std::nullopt},
        {R"("1e3")", std::nullopt},
        {R"("\uff11")", std::nullopt},  // a full-width digit
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {R"({"a":1})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readInt(parse(c.json)), c.want) << c.json;
}

// Letter case and surrounding whitespace, Unicode spaces included, are ignored. The number 1.0 is
// true because it prints as "1", but the string "1.0" is compared as written and is false.
TEST(ArgText, ReadFlag) {
    struct Case {
        const char* json;
        bool want;
    } cases[] = {
        {"true", true},      {"1", true},          {"1.0", true},          {R"("1")", true},
        {R"("TRUE")", true}, {R"(" True\t")", true}, {R"("\u00a0true\u3000")", true},
        {"false", false},    {"0", false},         {"2", false},           {"-1", false},
        {R"("yes")", false}, {R"("1.0")", false},  {R"("01")", false},     {R"("tru")", false},
        {"null", false},     {"[1]", false},       {R"(["true"])", false}, {R"({"1":1})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(readFlag(parse(c.json)), c.want) << c.json;
}

TEST(DecodeOperacion, Fields) {
    auto op = DecodeOperacion(parse(R"({"nombre": "Feed", "argumentos": [3, "x", -0], "extra": {}})"));
    ASSERT_TRUE(op);
    EXPECT_EQ(op->nombre, "Feed");
    ASSERT_EQ(op->argumentos.size(), 3u);
    // -0 and 0 compare equal, so only the sign bit shows whether the minus was kept; argText
    // prints it.
    EXPECT_TRUE(std::signbit(std::get<double>(op->argumentos[2].v)));

    // Keys match without regard to case but are not trimmed, and null counts as a missing field.
    struct Case {
        const char* json;
        std::string nombre;
        size_t args;
    } cases[] = {
        {"null", "", 0},
        {"{}", "", 0},
        {R"({"nombre": null, "argumentos": null})", "", 0},
        {R"({"NOMBRE": "Corte", "Argumentos": [1]})", "Corte", 1},
        {R"({"Nombre": "a", "nombre": "b", "NOMBRE": "c"})", "b", 0},  // exact match preferred
        {R"({"NOMBRE": "a", "Nombre": "b"})", "b", 0},                 // else the last one
        {R"({"nombre ": "x"})", "", 0},
    };
    for (const auto& c : cases) {
        auto got = DecodeOperacion(parse(c.json));
        ASSERT_TRUE(got) << c.json;
        EXPECT_EQ(got->nombre, c.nombre) << c.json;
        EXPECT_EQ(got->argumentos.size(), c.args) << c.json;
    }
}

// The message names the field in its lower-case form even when the input spelled it "Nombre".
TEST(DecodeOperacion, WrongTypes) {
    struct Case {
        const char* json;
        const char* want;
    } cases[] = {
        {R"("Iniciar")", "operacion: expected an object, got string"},
        {"[]", "operacion: expected an object, got array"},
        {R"({"nombre": 1})", "field \"nombre\": expected a string, got number"},
        {R"({"Nombre": ["x"]})", "field \"nombre\": expected a string, got array"},
        {R"({"argumentos": {}})", "field \"argumentos\": expected an array, got object"},
        {R"({"argumentos": "a"})", "field \"argumentos\": expected an array, got string"},
    };
    for (const auto& c : cases) {
        auto got = DecodeOperacion(parse(c.json));
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error().message(), c.want);
    }
}

}  // namespace
}  // namespace qvx::escpos
