// PrintRaw's order of steps, checks, messages and clean-up, against a spooler that records
// its calls and fails where told.

#include <gtest/gtest.h>

#include <future>
#include <thread>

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

// The driver decides the data type: raw for a plain driver, XPS_PASS past an XPS driver's
// filters, and a refusal for drivers that print nothing of raw data.
TEST(SpoolerDriver, DataTypeByDriver) {
    struct Case {
        const char* name;
        std::uint32_t version;
        bool xps;
        const wchar_t* want;  // empty: refused
    };
    const Case cases[] = {
        {"Generic / Text Only", 3, false, L"RAW"},
        {"EPSON TM-T20II Receipt", 3, false, L"RAW"},
        {"Some XPSDrv Receipt", 3, true, L"XPS_PASS"},
        {"Maker v4 Receipt", 4, true, L"XPS_PASS"},
        {"Microsoft IPP Class Driver", 4, true, L""},
        {"microsoft print to pdf", 4, true, L""},
        {"Microsoft enhanced Point and Print compatibility driver", 3, false, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        detail::DriverFacts driver{.name = c.name, .version = c.version, .xps = c.xps};
        auto type = detail::RawDataType("Caja", driver);
        if (*c.want == L'\0') {
            ASSERT_FALSE(type);
            EXPECT_EQ(type.error().message(), "printer Caja uses the driver \"" + driver.name +
                                                  "\", which prints nothing of raw data; install the maker's ESC/POS "
                                                  "driver or \"Generic / Text Only\" for it");
        } else {
            ASSERT_TRUE(type);
            EXPECT_EQ(std::wstring(*type), c.want);
        }
    }
}

// A committed document as a scripted spooler shows it: one state per look, the last one
// repeated.
class ScriptedProbe final : public detail::SpoolProbe {
public:
    std::vector<Result<detail::SpoolState>> script;
    int looks = 0;
    bool deleted = false;

    Result<detail::SpoolState> Look() override {
        auto& r = script[std::min<std::size_t>(looks, script.size() - 1)];
        ++looks;
        return r;
    }
    void Delete() override { deleted = true; }
    void Pause(Duration) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

detail::SpoolState queued(std::uint32_t job, std::uint32_t printer = 0, std::uint32_t attributes = 0) {
    return {.gone = false, .job = job, .printer = printer, .printerAttributes = attributes};
}
constexpr detail::SpoolState kGone{.gone = true};

TEST(SpoolerFollow, DoneOnceTheDocumentHasLeftTheQueueOrPrinted) {
    struct Case {
        const char* name;
        std::vector<Result<detail::SpoolState>> script;
        int looks;
    };
    const Case cases[] = {
        {"gone at once", {kGone}, 1},
        {"spooling, printing, gone", {queued(0x8), queued(0x10), queued(0x10), kGone}, 4},
        {"printed", {queued(0x10), queued(0x80)}, 2},
        {"sent to the printer", {queued(0x1000)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProbe p;
        p.script = c.script;
        auto st = detail::FollowSpoolJob(p, "Caja", std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                         std::chrono::milliseconds(1));
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_EQ(p.looks, c.looks);
        EXPECT_FALSE(p.deleted);
    }
}

// A status that needs someone fails the attempt at once, naming it, and the document is
// deleted so that the retry prints it once; so does a document still queued at the bound.
TEST(SpoolerFollow, StatusesThatNeedSomeoneFailAndDeleteTheJob) {
    struct Case {
        detail::SpoolState state;
        std::string message;
    };
    const Case cases[] = {
        {queued(0x2), "printer Caja: error"},
        {queued(0x20), "printer Caja: offline"},
        {queued(0x40), "printer Caja: paper out"},
        {queued(0x400), "printer Caja: user intervention"},
        {queued(0x200), "printer Caja: blocked"},
        {queued(0x1), "printer Caja: paused"},
        {queued(0x100), "printer Caja: deleted"},
        {queued(0x10 | 0x40 | 0x2), "printer Caja: error, paper out"},
        {queued(0x8, 0x1), "printer Caja: paused"},
        {queued(0x8, 0x80), "printer Caja: printer offline"},
        {queued(0x8, 0x10), "printer Caja: paper out"},
        {queued(0x40, 0x10), "printer Caja: paper out"},
        {queued(0x8, 0x2 | 0x8), "printer Caja: printer error, paper jam"},
        {queued(0x8, 0x100000), "printer Caja: user intervention"},
        {queued(0x8, 0, 0x400), "printer Caja: use printer offline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ScriptedProbe p;
        p.script = {queued(0x8), c.state};
        auto st = detail::FollowSpoolJob(p, "Caja", std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                         std::chrono::milliseconds(1));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_EQ(p.looks, 2);
        EXPECT_TRUE(p.deleted);
    }

    ScriptedProbe stuck;
    stuck.script = {queued(0x10)};
    auto st = detail::FollowSpoolJob(stuck, "Caja", std::chrono::steady_clock::now() + std::chrono::milliseconds(30),
                                     std::chrono::milliseconds(5));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "printer Caja: job still queued (printing)");
    EXPECT_GE(stuck.looks, 2);
    EXPECT_TRUE(stuck.deleted);

    ScriptedProbe blind;
    blind.script = {Fail("GetJobW: access denied")};
    st = detail::FollowSpoolJob(blind, "Caja", std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                std::chrono::milliseconds(1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "printer Caja: cannot follow the job: GetJobW: access denied");
    EXPECT_TRUE(blind.deleted);
}

// A spooler whose Open for one printer hangs until released, as a call to an unreachable
// shared printer does; every other call answers at once.
class HangingSpooler final : public detail::SpoolerJob {
public:
    HangingSpooler(std::string hangOn, std::shared_future<void> release)
        : hangOn_(std::move(hangOn)), release_(std::move(release)) {}
    Status Open(const std::string& name) override {
        if (name == hangOn_) release_.wait();
        return {};
    }
    Status StartDoc() override { return {}; }
    Status StartPage() override { return {}; }
    Result<std::uint32_t> Write(std::span<const std::uint8_t> data) override {
        return static_cast<std::uint32_t>(data.size());
    }
    void EndPage(bool) override {}
    Status EndDoc() override { return {}; }
    void Abort() override {}
    void Close() override {}

private:
    std::string hangOn_;
    std::shared_future<void> release_;
};

// One stuck printer holds only itself: other printers print meanwhile, and a print to the
// stuck one waits for it and then fails as busy, without reaching it; once the stuck call
// returns, the printer prints again.
TEST(SpoolerBusy, AStuckPrinterHoldsOnlyItself) {
    std::promise<void> releaseStuck;
    auto release = releaseStuck.get_future().share();
    auto print = [&](const std::string& name, std::chrono::milliseconds bound) {
        auto job = detail::NewTimedSpoolerJob(std::make_unique<HangingSpooler>("cocina", release), bound);
        return detail::PrintRawWith(*job, detail::kWindowsStepNames, name, bytes("\x1b@x"));
    };

    auto first = print("cocina", std::chrono::milliseconds(50));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "OpenPrinterW failed: spooler call timed out after 50ms");
    EXPECT_FALSE(first.error().Is(PrinterBusy()));

    EXPECT_TRUE(print("caja", std::chrono::seconds(10)));
    auto busy = print("cocina", std::chrono::milliseconds(50));
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().Is(PrinterBusy()));
    EXPECT_EQ(busy.error().message(), "OpenPrinterW failed: printer cocina has not answered an earlier print yet");

    // A print that starts waiting while the printer is stuck goes ahead once it answers.
    auto waiting = std::async(std::launch::async, [&] { return print("cocina", std::chrono::seconds(20)); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    releaseStuck.set_value();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto after = waiting.get();
    EXPECT_TRUE(after) << after.error().message();
}

}  // namespace
}  // namespace qvx::printout
