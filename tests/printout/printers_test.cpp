#include <gtest/gtest.h>

#include "printout/printers.h"

namespace qvx::printout {

void PrintTo(const Printer& p, std::ostream* os) { *os << "{" << p.Name << "|" << p.DriverName << "|" << p.PortName << "}"; }

namespace {

using detail::ParsePowerShellPrinters;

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

TEST(ParsePowerShellPrinters, UnexpectedOutput) {
    const char* cases[] = {
        "\r\n", " ", "Get-Printer : access denied", "\"EPSON\"", "42", "true",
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

}  // namespace
}  // namespace qvx::printout
