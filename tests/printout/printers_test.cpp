/*
 * Checks how the text PowerShell prints for a printer listing becomes a list of printers, and how
 * one printer is written back out as JSON. The parser tests run tables of raw output through
 * ParsePowerShellPrinters, with or without a code page decoder, and compare the whole list or the
 * one error text. The iconv helper stands in for the Windows conversion, so the decoding path can
 * be tested on other systems.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include "printout/detail/printers.h"

namespace qvx::printout {

// Lets gtest show printers readably in failures. It is found through the namespace of its
// argument, so it cannot move into the unnamed namespace below. The fourth field, used in the last
// test, is not printed.
void PrintTo(const Printer& p, std::ostream* os) { *os << "{" << p.Name << "|" << p.DriverName << "|" << p.PortName << "}"; }

namespace {

using detail::ParsePowerShellPrinters;

// A lone object whose name is empty or null gives an empty list, while inside an array such an
// entry is kept, so positions and count survive. A null element likewise becomes a printer with
// blank fields.
TEST(ParsePowerShellPrinters, Shapes) {
    struct Case {
        const char* name;
        std::string_view output;
        std::vector<Printer> want;
    };
    const Case cases[] = {
        {"nothing", "", {}},
        {"null", "null", {}},
        {"null with line break", "null\r\n", {}},
        {"empty array", "[]", {}},
        {"lone object",
         "{\r\n    \"Name\":  \"EPSON TM-T20\",\r\n    \"DriverName\":  \"EPSON TM-T20 Receipt\",\r\n"
         "    \"PortName\":  \"USB001\"\r\n}\r\n",
         {{"EPSON TM-T20", "EPSON TM-T20 Receipt", "USB001"}}},
        {"lone object without name", R"({"Name":"","DriverName":"d","PortName":"p"})", {}},
        {"lone object with null name", R"({"Name":null,"DriverName":"d"})", {}},
        {"array keeps order and nameless entries",
         R"([{"Name":"B","DriverName":"d1","PortName":"p1"},{"Name":"","DriverName":"d2"},{"Name":"A"}])",
         {{"B", "d1", "p1"}, {"", "d2", ""}, {"A", "", ""}}},
        {"null element", R"([null,{"Name":"A"}])", {{"", "", ""}, {"A", "", ""}}},
        {"keys without regard to case, later wins, others ignored",
         R"({"name":"a","NAME":"b","drivername":"d","PORTNAME":"p","Shared":true,"Extra":{"x":[1]}})",
         {{"b", "d", "p"}}},
        {"non-UTF-8 bytes from the console code page", "{\"Name\":\"Recepci\xa2n\"}", {{"Recepci\xEF\xBF\xBDn", "", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ParsePowerShellPrinters(c.output);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

// The system's conversion from an OEM code page, as Windows would do it for the listing.
std::optional<std::string> fromCodePage(const char* page, std::string_view in) {
    // An unknown code page gives no value here, which the parser treats like any other refusal by
    // a decoder.
    iconv_t cd = iconv_open("UTF-8", page);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // A single-byte code page gives one character for each byte, and UTF-8 needs at most four
    // bytes for a character, so the output cannot run out of room.
    std::string out(in.size() * 4, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) return std::nullopt;
    // iconv lowers dstLeft by what it wrote. The three bytes a, A2, b start with room for 12 and
    // leave 8, so 4 are kept: a, C3 B3, b.
    out.resize(out.size() - dstLeft);
    return out;
}

// The order of preference under test: valid UTF-8 is taken as it is, less one leading byte order
// mark; other bytes go to the decoder; and if that is absent, fails or returns invalid UTF-8, the
// bad bytes are replaced.
TEST(ParsePowerShellPrinters, AccentedNamesArriveExactly) {
    const std::string name = "Recepci\u00f3n N\u00ba2 Se\u00f1or";  // "Recepción Nº2 Señor"
    const std::vector<Printer> want{{name, "EPSON TM-T20 Receipt", "USB001"}};
    const std::string utf8 = "{\"Name\":\"" + name + "\",\"DriverName\":\"EPSON TM-T20 Receipt\",\"PortName\":\"USB001\"}\r\n";
    // The same object as PowerShell 5.1 writes it in the console's code page 850 or 437
    // when it is not told to write UTF-8: ó is A2, º A7, ñ A4 in both.
    const std::string oem = "{\"Name\":\"Recepci\xa2n N\xa7" "2 Se\xa4or\",\"DriverName\":\"EPSON TM-T20 Receipt\","
                            "\"PortName\":\"USB001\"}\r\n";
    // Code page 850 would accept UTF-8 too and turn the two bytes C3 B3 of one ó into two
    // characters, so a decoder called too early shows up as a wrong name.
    auto cp850 = [](std::string_view in) { return fromCodePage("CP850", in); };
    auto cp437 = [](std::string_view in) { return fromCodePage("CP437", in); };
    auto failing = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    // The byte FF occurs in no valid UTF-8, so this result must be discarded in favour of the
    // original bytes.
    auto notUTF8 = [](std::string_view) -> std::optional<std::string> { return std::string("\xff"); };

    struct Case {
        const char* name;
        std::string output;
        detail::CodePageDecoder decoder;
        std::vector<Printer> want;
    };
    // One U+FFFD (EF BF BD) for each of the three bytes A2, A7 and A4. The literal is split before
    // the 2 because a hex escape would take that digit as its own.
    const std::string replaced = "Recepci\xEF\xBF\xBDn N\xEF\xBF\xBD" "2 Se\xEF\xBF\xBDor";
    const std::vector<Printer> wantReplaced{{replaced, "EPSON TM-T20 Receipt", "USB001"}};
    const Case cases[] = {
        {"UTF-8", utf8, {}, want},
        // UTF-8 is never taken for a code page, even where the decoder would accept it.
        {"UTF-8 with a decoder at hand", utf8, cp850, want},
        {"UTF-8 after a byte order mark", "\xEF\xBB\xBF" + utf8, {}, want},
        {"a byte order mark alone", "\xEF\xBB\xBF", {}, {}},
        {"an array in UTF-8", "[" + utf8 + ",{\"Name\":\"Caja\"}]", {}, {want[0], {"Caja", "", ""}}},
        {"OEM 850 bytes", oem, cp850, want},
        {"OEM 437 bytes", oem, cp437, want},
        {"OEM bytes without a decoder", oem, {}, wantReplaced},
        {"OEM bytes the decoder refuses", oem, failing, wantReplaced},
        {"a decoder that gives no UTF-8", oem, notUTF8, wantReplaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ParsePowerShellPrinters(c.output, c.decoder);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

// Blank output is an error although empty output is not, and only one byte order mark is skipped.
// One field of the wrong type fails the whole listing, even after a good entry, so no partial list
// comes back.
TEST(ParsePowerShellPrinters, UnexpectedOutput) {
    const char* cases[] = {
        "\r\n", " ", "\xEF\xBB\xBF ", "\xEF\xBB\xBF\xEF\xBB\xBF[]", "Get-Printer : access denied", "\"EPSON\"", "42", "true",
        R"([{"Name":1}])", R"([{"Name":"A"},{"Name":2}])", R"({"Name":["A"]})", R"({"DriverName":{}})",
        R"(["A"])", R"([[{"Name":"A"}]])", R"({"Name":"A"} {"Name":"B"})", R"({"Name":"A")",
    };
    for (const char* out : cases) {
        auto got = ParsePowerShellPrinters(out);
        ASSERT_FALSE(got) << out;
        EXPECT_EQ(got.error().message(), "unexpected powershell response for printers");
    }
}

TEST(AppendPrinterJSON, AllKeysAlwaysEscaped) {
    std::string out;
    AppendPrinterJSON(out, {"Caja <1>", "", "\"USB\"\\"});
    EXPECT_EQ(out, R"({"name":"Caja \u003c1\u003e","driverName":"","portName":"\"USB\"\\"})");
}

// The key for a driver that drops raw data is there only for such a printer.
TEST(AppendPrinterJSON, DriverProblemOnlyWhenThereIsOne) {
    std::string out;
    // The fourth field adds a last key, with its text escaped like the others; the test above
    // leaves it unset and gets no such key.
    AppendPrinterJSON(out, {"PDF", "Microsoft Print To PDF", "PORTPROMPT:", "drops \"raw\""});
    EXPECT_EQ(out, R"({"name":"PDF","driverName":"Microsoft Print To PDF","portName":"PORTPROMPT:","driverProblem":"drops \"raw\""})");
}

}  // namespace
}  // namespace qvx::printout
