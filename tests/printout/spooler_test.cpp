// PrintRaw's order of steps, checks, messages and clean-up, against a spooler that records
// its calls and fails where told.

#include <gtest/gtest.h>

#include "printout/printout.h"
#include "printout/spooler.h"

namespace qvx::printout {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class RecordingSpooler final : public detail::SpoolerJob {
public:
    std::string failAt;            // the step that fails with "boom"
    std::uint32_t shortBy = 0;     // Write reports this many bytes fewer
    std::vector<std::string> calls;
    std::string written;

    Status Open(const std::string& name) override { return step("Open " + name, "Open"); }
    Status StartDoc() override { return step("StartDoc", "StartDoc"); }
    Status StartPage() override { return step("StartPage", "StartPage"); }
    Result<std::uint32_t> Write(std::span<const std::uint8_t> data) override {
        if (auto st = step("Write", "Write"); !st) return std::unexpected(st.error());
        written.assign(reinterpret_cast<const char*>(data.data()), data.size());
        return static_cast<std::uint32_t>(data.size()) - shortBy;
    }
    void EndPage(bool completed) override { calls.push_back(completed ? "EndPage ok" : "EndPage failed"); }
    void EndDoc(bool completed) override { calls.push_back(completed ? "EndDoc ok" : "EndDoc failed"); }
    void Close() override { calls.push_back("Close"); }

private:
    Status step(std::string call, const std::string& name) {
        calls.push_back(std::move(call));
        if (failAt == name) return Fail("boom");
        return {};
    }
};

using Calls = std::vector<std::string>;

TEST(PrintRaw, SuccessRunsEveryStepAndCleansUpInReverse) {
    RecordingSpooler s;
    ASSERT_TRUE(detail::PrintRawWith(s, " Caja 1 ", bytes("\x1b@x")));
    EXPECT_EQ(s.calls, (Calls{"Open  Caja 1 ", "StartDoc", "StartPage", "Write", "EndPage ok", "EndDoc ok", "Close"}));
    EXPECT_EQ(s.written, "\x1b@x");
}

TEST(PrintRaw, FailuresNameTheStepAndCloseWhatWasOpened) {
    struct Case {
        std::string failAt;
        std::string message;
        Calls calls;
    };
    const Case cases[] = {
        {"Open", "OpenPrinterW failed: boom", {"Open p"}},
        {"StartDoc", "StartDocPrinterW failed: boom", {"Open p", "StartDoc", "Close"}},
        {"StartPage", "StartPagePrinter failed: boom", {"Open p", "StartDoc", "StartPage", "EndDoc failed", "Close"}},
        {"Write", "WritePrinter failed: boom",
         {"Open p", "StartDoc", "StartPage", "Write", "EndPage failed", "EndDoc failed", "Close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failAt);
        RecordingSpooler s;
        s.failAt = c.failAt;
        auto st = detail::PrintRawWith(s, "p", bytes("x"));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_EQ(s.calls, c.calls);
    }
}

TEST(PrintRaw, IncompleteWriteIsNotRetried) {
    RecordingSpooler s;
    s.shortBy = 2;
    auto st = detail::PrintRawWith(s, "p", bytes("abcde"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "incomplete write: sent=5 written=3");
    EXPECT_EQ(s.calls, (Calls{"Open p", "StartDoc", "StartPage", "Write", "EndPage failed", "EndDoc failed", "Close"}));
}

TEST(PrintRaw, ChecksBeforeTheSpooler) {
    struct Case {
        std::string name;
        std::string payload;
        std::string message;
    };
    const Case cases[] = {
        {"", "x", "printerName is required"},
        {"", "", "printerName is required"},
        {"p", "", "payload is empty"},
        {std::string("p\0q", 3), "x", "invalid printerName: invalid argument"},
    };
    for (const auto& c : cases) {
        RecordingSpooler s;
        auto st = detail::PrintRawWith(s, c.name, bytes(c.payload));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_TRUE(s.calls.empty());
        // The public entry point gives the same answers without reaching the system's spooler.
        auto pub = PrintRaw(c.name, bytes(c.payload));
        ASSERT_FALSE(pub);
        EXPECT_EQ(pub.error().message(), c.message);
    }
}

}  // namespace
}  // namespace qvx::printout
