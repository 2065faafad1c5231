// The printer's own status: decoding the four DLE EOT answers, and asking a printer on a
// loopback socket.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "printout/printout.h"
#include "printout/status.h"
#include "printout/print_service.h"
#include "printout/status_printer.h"

namespace qvx::printout {
namespace {

// Four answer bytes, in the order of requests 1 to 4, and what they must decode to. The level says
// which state of the drawer pin counts as open, so the same bytes can give either drawerOpen.
struct DecodeCase {
    const char* name;
    StatusBytes bytes;
    DrawerOpenLevel level;
    bool online, coverOpen, drawerOpen;
    Paper paper;
    std::optional<std::string> error;
};

// Each row adds bits to the resting value 0x12. In "drawer pin high" the first byte is 0x12 | 0x04
// = 0x16, which means open at level High and closed at level Low. In "paper end" it is 0x12 | 0x08
// = 0x1A, which takes the printer off-line. The row "stopped at paper end only" leaves the fourth
// byte at rest, so the second byte alone must be enough for Paper::Out.
const DecodeCase kDecodeCases[] = {
    {"well", {0x12, 0x12, 0x12, 0x12}, DrawerOpenLevel::High, true, false, false, Paper::Ok, std::nullopt},
    {"drawer pin high", {0x16, 0x12, 0x12, 0x12}, DrawerOpenLevel::High, true, false, true, Paper::Ok, std::nullopt},
    {"drawer wired low", {0x16, 0x12, 0x12, 0x12}, DrawerOpenLevel::Low, true, false, false, Paper::Ok, std::nullopt},
    {"cover open", {0x1A, 0x16, 0x12, 0x12}, DrawerOpenLevel::High, false, true, false, Paper::Ok, std::nullopt},
    {"near end", {0x12, 0x12, 0x12, 0x1E}, DrawerOpenLevel::High, true, false, false, Paper::Low, std::nullopt},
    {"paper end", {0x1A, 0x32, 0x12, 0x7E}, DrawerOpenLevel::High, false, false, false, Paper::Out, std::nullopt},
    {"stopped at paper end only", {0x1A, 0x32, 0x12, 0x12}, DrawerOpenLevel::High, false, false, false, Paper::Out,
     std::nullopt},
    {"autocutter", {0x1A, 0x52, 0x1A, 0x12}, DrawerOpenLevel::High, false, false, false, Paper::Ok,
     "error del cortador"},
    {"unrecoverable and recoverable", {0x1A, 0x52, 0x72, 0x12}, DrawerOpenLevel::High, false, false, false, Paper::Ok,
     "error irrecuperable, error recuperable"},
    {"error flag without cause", {0x1A, 0x52, 0x12, 0x12}, DrawerOpenLevel::High, false, false, false, Paper::Ok,
     "error de la impresora"},
};

TEST(PrinterStatus, DecodesEachState) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        auto st = DecodeStatus(c.bytes, c.level);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(st->answered);
        EXPECT_EQ(st->online, c.online);
        // The expected values are wrapped in optional because a decoded status must hold a value
        // here; an unknown cover, drawer or paper would fail the comparison.
        EXPECT_EQ(st->coverOpen, std::optional(c.coverOpen));
        EXPECT_EQ(st->drawerOpen, std::optional(c.drawerOpen));
        EXPECT_EQ(st->paper, std::optional(c.paper));
        EXPECT_EQ(st->error, c.error);
    }
}

// The bytes accepted above all satisfy (b & 0x93) == 0x12. Here 0x13 and 0x92 each set a bit that
// must be clear, 0x02 and 0x10 each lack one that must be set, 0x00 lacks both and 0xFF breaks the
// rule by setting too much. Each is tried as the first and as the last answer, so checking just
// one position would not pass.
TEST(PrinterStatus, RefusesBytesWithoutTheFixedBits) {
    for (std::uint8_t bad : {0x00, 0x13, 0x92, 0xFF, 0x02, 0x10}) {
        EXPECT_FALSE(DecodeStatus({bad, 0x12, 0x12, 0x12})) << int(bad);
        EXPECT_FALSE(DecodeStatus({0x12, 0x12, 0x12, bad})) << int(bad);
    }
}

// StatusRefusal gives the reason not to print, or nullopt to go ahead. The three refused printers
// are also off-line, yet the text names the cause someone can act on.
TEST(PrinterStatus, RefusalTexts) {
    auto st = *DecodeStatus({0x1A, 0x32, 0x12, 0x7E});
    EXPECT_EQ(StatusRefusal(st), "impresora sin papel");
    st = *DecodeStatus({0x1A, 0x16, 0x12, 0x12});
    EXPECT_EQ(StatusRefusal(st), "tapa de la impresora abierta");
    st = *DecodeStatus({0x1A, 0x52, 0x1A, 0x12});
    EXPECT_EQ(StatusRefusal(st), "impresora en error: error del cortador");
    EXPECT_EQ(StatusRefusal(*DecodeStatus({0x12, 0x12, 0x12, 0x1E})), std::nullopt);  // near end still prints
    // Silence is no reason to refuse: a printer that cannot report its status must still get its
    // tickets.
    EXPECT_EQ(StatusRefusal(NoAnswer()), std::nullopt);
}

// Statuses taken from a spooler instead of the printer's own bytes: first a numeric state with
// reason words, then the Windows status bits.
TEST(PrinterStatus, FromASpooler) {
    struct Case {
        const char* name;
        int state;
        std::vector<std::string> reasons;
        bool online;
        bool coverOpen;
        Paper paper;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"idle", 3, {"none"}, true, false, Paper::Ok, std::nullopt},
        {"out of paper", 5, {"media-empty-error"}, false, false, Paper::Out, std::nullopt},
        {"low paper", 4, {"media-low-report"}, true, false, Paper::Low, std::nullopt},
        {"cover", 5, {"cover-open-error", "media-low-warning"}, false, true, Paper::Low, std::nullopt},
        {"jam", 5, {"media-jam-error"}, false, false, Paper::Ok, "media-jam"},
        {"paused", 5, {"paused"}, false, false, Paper::Ok, "queue stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is passed in every case but comes out only for "paused", where the
        // printer is stopped and no paper, cover or jam reason explains it. The severity ending
        // does not matter to the result: "media-jam-error" is reported as "media-jam", and
        // "media-low" counts as low paper with either -report or -warning.
        auto st = FromSpoolerReasons(c.state, c.reasons, "queue stopped");
        EXPECT_EQ(st.online, c.online);
        EXPECT_EQ(st.coverOpen, c.coverOpen);
        EXPECT_EQ(st.paper, c.paper);
        EXPECT_EQ(st.error, c.error);
        EXPECT_EQ(st.drawerOpen, std::nullopt);  // a spooler knows no drawer
    }
    auto w = FromWindowsPrinterStatus(0x10 | 0x80);  // paper out, offline
    EXPECT_FALSE(w.online);
    EXPECT_EQ(w.paper, Paper::Out);
    // Two conditions in one value must both survive: 0x400000 opens the cover and 0x8 reports the
    // jam as the error.
    w = FromWindowsPrinterStatus(0x400000 | 0x8);
    EXPECT_EQ(w.coverOpen, true);
    EXPECT_EQ(w.error, "atasco de papel");
    EXPECT_TRUE(FromWindowsPrinterStatus(0).online);
    // An unknown drawer is left out of the JSON; writing false would claim that it is closed.
    std::string out;
    AppendStatusJSON(out, FromWindowsPrinterStatus(0));
    EXPECT_EQ(out.find("cajonAbierto"), std::string::npos);
}

TEST(PrinterStatus, JSONOfAnAnswerAndOfSilence) {
    auto st = *DecodeStatus({0x16, 0x12, 0x12, 0x1E});
    // A fixed time makes the whole text comparable. The 5 ms must come out padded as .005, with
    // the time in UTC.
    st.checkedAt = std::chrono::sys_days{std::chrono::year{2027} / 1 / 2} + std::chrono::hours(10) +
                   std::chrono::milliseconds(5);
    std::string out;
    AppendStatusJSON(out, st);
    EXPECT_EQ(out,
              R"({"cajonAbierto":true,"consultadoEn":"2027-01-02T10:00:00.005Z","online":true,"papel":"pocoPapel","tapaAbierta":false})");
    // With no answer, paper, cover and drawer are unknown and their keys are absent; only the
    // time, the error and online false remain.
    auto silent = NoAnswer();
    silent.checkedAt = st.checkedAt;
    out.clear();
    AppendStatusJSON(out, silent);
    EXPECT_EQ(out, R"({"consultadoEn":"2027-01-02T10:00:00.005Z","error":"sin respuesta","online":false})");
}

TEST(PrinterStatus, AsksAPrinterOnItsOwnConnection) {
    // Port 0 lets the system pick a free port, which Port() then reports.
    testing::StatusPrinter printer("127.0.0.61", 0);
    printer.SetStatus({0x1A, 0x32, 0x12, 0x7E});
    // The query must also close its connection, since NextReceived hands over a connection's bytes
    // only after it ends; an open one would give nullopt, not "".
    auto st = QueryNetworkStatus("127.0.0.61", printer.Port(), DrawerOpenLevel::High);
    EXPECT_TRUE(st.answered);
    EXPECT_FALSE(st.online);
    EXPECT_EQ(st.paper, Paper::Out);
    // Nothing but the four requests went out.
    EXPECT_EQ(printer.NextReceived(), "");
}

TEST(PrinterStatus, APrinterThatNeverAnswersIsNoAnswer) {
    testing::StatusPrinter printer("127.0.0.62", 0, /*silent=*/true);
    // The connection itself succeeds, so this covers a missing answer and not a refused
    // connection. The 200 ms bound keeps the test short.
    auto st = QueryNetworkStatus("127.0.0.62", printer.Port(), DrawerOpenLevel::High, std::chrono::milliseconds(200));
    EXPECT_FALSE(st.answered);
    EXPECT_FALSE(st.online);
    EXPECT_EQ(st.error, "sin respuesta");
}

}  // namespace
}  // namespace qvx::printout

namespace qvx::printout {
namespace {

// Waits for one answer of the board.
struct Answer {
    // Guards got, because the board may answer on a thread other than the test's.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<PrinterStatus> got;
    // The callback keeps a pointer to this Answer, so a test has to wait for every accepted query
    // before the Answer goes out of scope.
    StatusBoard::Done done() {
        return [this](const PrinterStatus& st) {
            std::lock_guard lock(mu);
            got.push_back(st);
            // Notified with mu held, so wait() cannot return, and the Answer cannot be destroyed,
            // before notify_all has finished.
            cv.notify_all();
        };
    }
    bool wait(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
    }
};

TEST(StatusBoard, CallersAtOnceShareOneConnection) {
    testing::StatusPrinter printer("127.0.0.63", 0);
    // Declared before the board, as is the printer, so both outlive it and a late callback still
    // finds the counter.
    std::atomic<int> changes{0};
    StatusBoard board;
    board.OnChange([&](const std::string&, const PrinterStatus&) { ++changes; });
    Answer a;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(board.Query("127.0.0.63", printer.Port(), DrawerOpenLevel::High, a.done()));
    ASSERT_TRUE(a.wait(5));
    EXPECT_LE(printer.Accepted(), 5);
    for (const auto& st : a.got) EXPECT_TRUE(st.online);
    // Asked again with nothing changed: no change is told.
    Answer b;
    ASSERT_TRUE(board.Query("127.0.0.63", printer.Port(), DrawerOpenLevel::High, b.done()));
    ASSERT_TRUE(b.wait(1));
    // The first status known counts as one change, however many callers received it; the sixth
    // query brought the same status and added none.
    EXPECT_EQ(changes.load(), 1);
    printer.SetStatus({0x1A, 0x16, 0x12, 0x12});
    Answer c;
    ASSERT_TRUE(board.Query("127.0.0.63", printer.Port(), DrawerOpenLevel::High, c.done()));
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.got[0].coverOpen, true);
    // The count is read as soon as the answer arrives, so the board has to tell a change before it
    // calls the query's callback.
    EXPECT_EQ(changes.load(), 2);
}

TEST(StatusBoard, APrinterBeingPrintedToIsNotAsked) {
    testing::StatusPrinter printer("127.0.0.64", 0);
    StatusBoard board;
    Answer first;
    // Gives the board a last known status, which the query made during printing is answered with.
    ASSERT_TRUE(board.Query("127.0.0.64", printer.Port(), DrawerOpenLevel::High, first.done()));
    ASSERT_TRUE(first.wait(1));
    int accepted = printer.Accepted();
    {
        // The address counts as being printed to for as long as the guard lives, here to the end
        // of the block.
        auto guard = board.Printing("127.0.0.64");
        Answer during;
        ASSERT_TRUE(board.Query("127.0.0.64", printer.Port(), DrawerOpenLevel::High, during.done()));
        ASSERT_TRUE(during.wait(1));
        EXPECT_EQ(during.got[0], first.got[0]);  // the last known, as it was
    }
    // An unchanged count shows that the query during printing opened no connection.
    EXPECT_EQ(printer.Accepted(), accepted);
}

TEST(StatusBoard, BoundsTheQueriesInProgress) {
    testing::StatusPrinter silent1("127.0.0.65", 0, true), silent2("127.0.0.66", 0, true);
    // Room for one query, each bounded to 300 ms. The silent printer holds that place for the
    // whole bound, so the second query arrives while it is taken.
    StatusBoard board(1, std::chrono::milliseconds(300));
    Answer a;
    ASSERT_TRUE(board.Query("127.0.0.65", silent1.Port(), DrawerOpenLevel::High, a.done()));
    Answer b;
    // A query over the limit is turned away at once with false, even for another printer, so
    // nothing waits on b.
    EXPECT_FALSE(board.Query("127.0.0.66", silent2.Port(), DrawerOpenLevel::High, b.done()));
    ASSERT_TRUE(a.wait(1));
    EXPECT_EQ(a.got[0].error, "sin respuesta");
}

}  // namespace
}  // namespace qvx::printout

namespace qvx::printout {
namespace {

// The network output with the check before the ticket, on the printer port of 127.0.0.x.
struct CheckedOutput {
    // Shared with the router's outputs, so a test can read through Last() what a check before a
    // ticket recorded.
    std::shared_ptr<StatusBoard> board = std::make_shared<StatusBoard>();
    std::shared_ptr<Router> router;
    // With always set, every network print is preceded by a check; otherwise just those that match
    // an entry of named are.
    CheckedOutput(bool always, std::vector<NamedStatus> named = {}) {
        Options o;
        // The router refuses a target host outside the whitelist before dialling, so the loopback
        // range has to be listed.
        o.Whitelist = {*ParseCIDR("127.0.0.0/8")};
        o.PrintTimeout = std::chrono::seconds(5);
        o.CheckStatus = always;
        o.NamedChecks = std::move(named);
        o.Board = board;
        router = *Router::NewRouter(o);
    }
    Status print(const Destination& dest, std::string_view ticket) {
        return router->Print(dest, std::span(reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size()));
    }
};

TEST(StatusCheck, ARefusedTicketNeverReachesThePrinter) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> bytes;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"paper out", {0x1A, 0x32, 0x12, 0x7E}, "impresora sin papel"},
        {"cover open", {0x1A, 0x16, 0x12, 0x12}, "tapa de la impresora abierta"},
        {"autocutter", {0x1A, 0x52, 0x1A, 0x12}, "impresora en error: error del cortador"},
        {"near end prints", {0x12, 0x12, 0x12, 0x1E}, std::nullopt},
        {"well, drawer open", {0x16, 0x12, 0x12, 0x12}, std::nullopt},
    };
    // A Destination carries a host but no port, so the fake printer has to listen on the port the
    // network output dials. A separate loopback address per test keeps them from clashing.
    testing::StatusPrinter printer("127.0.0.67", 9100);
    CheckedOutput out(true);
    // Holds no 0x10 byte, so nothing in it can be taken for the start of a status request and it
    // must come back whole.
    const std::string ticket = "\x1b@Hola\n\x1dV\x41";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        printer.SetStatus(c.bytes);
        auto st = out.print({"", "127.0.0.67"}, ticket);
        if (c.refusal) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), *c.refusal);
            // The connection was opened for the check and closed without one byte of the ticket.
            // Taking the entry here also leaves the queue empty for the next case.
            EXPECT_EQ(printer.NextReceived(), "");
        } else {
            ASSERT_TRUE(st) << st.error().message();
            // Check and ticket share one connection; a separate one for the check would turn up as
            // an empty entry of its own.
            EXPECT_EQ(printer.NextReceived(), ticket);
        }
        // What the check learnt is the board's last known status.
        auto last = out.board->Last("127.0.0.67");
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->answered);
    }
}

TEST(StatusCheck, OffByDefaultOnlyTheTicketIsSentAndANamedPrinterMayAskForIt) {
    testing::StatusPrinter printer("127.0.0.68", 9100);
    printer.SetStatus({0x1A, 0x32, 0x12, 0x7E});  // no paper: a check would refuse
    const std::string ticket = "ticket\n";
    // The general check is off, and the entry asks for it only for the name Cocina at this
    // address.
    CheckedOutput off(false, {{"Cocina", "127.0.0.68", true, DrawerOpenLevel::Low}});
    ASSERT_TRUE(off.print({"", "127.0.0.68"}, ticket));
    EXPECT_EQ(printer.NextReceived(), ticket);
    // Another name at the same address is not the named printer.
    ASSERT_TRUE(off.print({"Caja", "127.0.0.68"}, ticket));
    EXPECT_EQ(printer.NextReceived(), ticket);
    // Read after both connections have closed, so any request they sent would already be counted.
    EXPECT_EQ(printer.StatusRequests(), 0);
    EXPECT_FALSE(off.board->Last("127.0.0.68"));

    auto st = off.print({"Cocina", "127.0.0.68"}, ticket);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "impresora sin papel");
    EXPECT_EQ(printer.NextReceived(), "");
    // One check sends each of the four requests once.
    EXPECT_EQ(printer.StatusRequests(), 4);
}

TEST(StatusCheck, APrinterThatDoesNotAnswerStillGetsTheTicket) {
    testing::StatusPrinter printer("127.0.0.69", 9100, /*silent=*/true);
    CheckedOutput out(true);
    auto st = out.print({"", "127.0.0.69"}, "ticket\n");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(printer.NextReceived(), "ticket\n");
    EXPECT_EQ(printer.StatusRequests(), 1);  // the first unanswered request ends the check
    // Silence is recorded on the board too, although it did not stop the ticket.
    EXPECT_EQ(out.board->Last("127.0.0.69")->error, "sin respuesta");
}

}  // namespace
}  // namespace qvx::printout

namespace qvx::printout {
namespace {

TEST(SpoolerStatus, AnInstalledPrinterByItsExactName) {
    // Has to be running before the queue is added and the status asked; startError() and
    // AddRawQueue() report success as an empty text.
    testing::PrivatePrintService svc;
    ASSERT_TRUE(svc.startError().empty()) << svc.startError();
    // This test starts no printer at that address, so the status expected below is what the
    // spooler says of its queue.
    ASSERT_EQ(svc.AddRawQueue("Caja_2", "socket://127.0.0.36:9100"), "");
    auto st = SpoolerStatus("Caja_2");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->answered);
    EXPECT_TRUE(st->online);
    EXPECT_EQ(st->paper, Paper::Ok);
    EXPECT_EQ(st->drawerOpen, std::nullopt);
    // A different case, a mere prefix and an unknown name must all miss, with an error that
    // callers can recognise as "no such printer" and not only by its text.
    for (const char* other : {"caja_2", "Caja", "Nadie"}) {
        auto none = SpoolerStatus(other);
        ASSERT_FALSE(none) << other;
        EXPECT_TRUE(none.error().Is(ErrNoSuchPrinter())) << other << ": " << none.error().message();
    }
}

}  // namespace
}  // namespace qvx::printout
