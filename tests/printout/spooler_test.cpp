// PrintRaw's order of steps, checks, messages and clean-up, against a spooler that records
// its calls and fails where told.

#include <gtest/gtest.h>

#include "printout/printout.h"
#include "printout/detail/spooler.h"

namespace qvx::printout {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A scripted stand-in for the spooler's steps: each Write takes the next count from `takes`
// (all offered bytes once the script runs out), and the step named in failAt fails.
class RecordingSpooler final : public detail::SpoolerJob {
public:
    std::string failAt;                // the step that fails with "boom"
    std::vector<std::uint32_t> takes;  // what successive writes report as written
    std::vector<std::string> calls;
    std::string spooled;               // the bytes the spooler took, in order

    Status Open(const std::string& name) override { return step("Open " + name, "Open"); }
    Status StartDoc() override { return step("StartDoc", "StartDoc"); }
    Status StartPage() override { return step("StartPage", "StartPage"); }
    Result<std::uint32_t> Write(std::span<const std::uint8_t> data) override {
        if (auto st = step("Write " + std::to_string(data.size()), "Write"); !st) return std::unexpected(st.error());
        auto n = static_cast<std::uint32_t>(data.size());
        if (writes_ < takes.size()) n = takes[writes_];
        ++writes_;
        spooled.append(reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(n, data.size()));
        return n;
    }
    void EndPage(bool completed) override { calls.push_back(completed ? "EndPage ok" : "EndPage failed"); }
    Status EndDoc() override { return step("EndDoc", "EndDoc"); }
    void Abort() override { calls.push_back("Abort"); }
    void Close() override { calls.push_back("Close"); }

private:
    Status step(std::string call, const std::string& name) {
        calls.push_back(std::move(call));
        if (failAt == name) return Fail("boom");
        return {};
    }
    std::size_t writes_ = 0;
};

using Calls = std::vector<std::string>;

TEST(PrintRaw, SuccessRunsEveryStepAndCommitsTheDocument) {
    RecordingSpooler s;
    ASSERT_TRUE(detail::PrintRawWith(s, detail::kWindowsStepNames, " Caja 1 ", bytes("\x1b@x")));
    EXPECT_EQ(s.calls, (Calls{"Open  Caja 1 ", "StartDoc", "StartPage", "Write 3", "EndPage ok", "EndDoc", "Close"}));
    EXPECT_EQ(s.spooled, "\x1b@x");
}

TEST(PrintRaw, ShortWritesAreFollowedByTheRest) {
    RecordingSpooler s;
    s.takes = {4, 1, 3};
    ASSERT_TRUE(detail::PrintRawWith(s, detail::kWindowsStepNames, "p", bytes("abcdefghij")));
    EXPECT_EQ(s.calls, (Calls{"Open p", "StartDoc", "StartPage", "Write 10", "Write 6", "Write 5", "Write 2",
                              "EndPage ok", "EndDoc", "Close"}));
    EXPECT_EQ(s.spooled, "abcdefghij");
}

// Once the document exists, no failure ends it: it is aborted, so the printer never gets
// half a ticket and the retry prints it once.
TEST(PrintRaw, FailuresNameTheStepAndAbortAStartedDocument) {
    struct Case {
        std::string name;
        std::string failAt;
        std::vector<std::uint32_t> takes;
        std::string message;
        Calls calls;
    };
    const Case cases[] = {
        {"open", "Open", {}, "OpenPrinterW failed: boom", {"Open p"}},
        {"document", "StartDoc", {}, "StartDocPrinterW failed: boom", {"Open p", "StartDoc", "Close"}},
        {"page", "StartPage", {}, "StartPagePrinter failed: boom", {"Open p", "StartDoc", "StartPage", "Abort", "Close"}},
        {"write", "Write", {}, "WritePrinter failed: boom",
         {"Open p", "StartDoc", "StartPage", "Write 5", "EndPage failed", "Abort", "Close"}},
        {"write after a short one", "", {2, 0}, "incomplete write: sent=5 written=2",
         {"Open p", "StartDoc", "StartPage", "Write 5", "Write 3", "EndPage failed", "Abort", "Close"}},
        {"write that takes nothing", "", {0}, "incomplete write: sent=5 written=0",
         {"Open p", "StartDoc", "StartPage", "Write 5", "EndPage failed", "Abort", "Close"}},
        {"write that claims more than offered", "", {9}, "incomplete write: sent=5 written=9",
         {"Open p", "StartDoc", "StartPage", "Write 5", "EndPage failed", "Abort", "Close"}},
        {"commit refused", "EndDoc", {}, "EndDocPrinter failed: boom",
         {"Open p", "StartDoc", "StartPage", "Write 5", "EndPage ok", "EndDoc", "Abort", "Close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSpooler s;
        s.failAt = c.failAt;
        s.takes = c.takes;
        auto st = detail::PrintRawWith(s, detail::kWindowsStepNames, "p", bytes("abcde"));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_EQ(s.calls, c.calls);
    }
}

// Spoolers without the Windows functions name their steps by what they do.
TEST(PrintRaw, NeutralStepNames) {
    struct Case {
        std::string failAt, message;
    };
    const Case cases[] = {
        {"Open", "open printer failed: boom"},     {"StartDoc", "start document failed: boom"},
        {"StartPage", "start page failed: boom"},  {"Write", "write failed: boom"},
        {"EndDoc", "end document failed: boom"},
    };
    for (const auto& c : cases) {
        RecordingSpooler s;
        s.failAt = c.failAt;
        auto st = detail::PrintRawWith(s, detail::kNeutralStepNames, "p", bytes("abcde"));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message);
    }
    // These tests run where the spooler is CUPS.
    EXPECT_EQ(&detail::SystemStepNames(), &detail::kNeutralStepNames);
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
        auto st = detail::PrintRawWith(s, detail::kWindowsStepNames, c.name, bytes(c.payload));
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
