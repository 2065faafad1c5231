#include "winsvc/handler.h"

#include "common/stop.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <atomic>
#include <future>
#include <thread>

namespace qvx::winsvc {
namespace {

using namespace std::chrono_literals;

// The first report of a start or a stop; later ones have later checkpoints.
const ServiceStatus kStartPending{.state = kStateStartPending, .checkPoint = 1, .waitHint = kPendingWaitHintMillis};
const ServiceStatus kRunning{.state = kStateRunning, .accepts = kAcceptStop | kAcceptShutdown | kAcceptPreshutdown};
const ServiceStatus kStopPending{.state = kStateStopPending, .checkPoint = 1, .waitHint = kPendingWaitHintMillis};

// Stands in for the service control manager: records every report and lets the test wait
// until a given number has arrived.
class RecordingDispatcher : public Dispatcher {
public:
    // Called from Execute's thread while the test thread waits or reads, so the list is guarded.
    // The lock is released before waiters are woken.
    void Report(const ServiceStatus& s) override {
        {
            std::lock_guard lock(mu_);
            reports_.push_back(s);
        }
        cv_.notify_all();
    }

    // Counts all reports since the start, not new ones, and returns at once if enough have already
    // arrived. False means that 10 seconds went by.
    bool WaitForReports(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
    }

    std::vector<ServiceStatus> reports() {
        std::lock_guard lock(mu_);
        return reports_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ServiceStatus> reports_;
};

// Runs Execute on a thread of its own, as the platform does.
struct Harness {
    // The order of members matters: result is declared last and so destroyed first. Its destructor
    // waits for Execute, which still uses the handler, the queue and the dispatcher.
    ServiceHandler handler;
    ControlQueue requests;
    RecordingDispatcher dispatcher;
    std::future<ExecuteResult> result;

    Harness() { handler.checkpointEvery = 1h; }  // tests of the checkpoints set their own period

    void Start() {
        result = std::async(std::launch::async, [this] {
            return handler.Execute({"ignored"}, requests, dispatcher);
        });
    }
    // The current status sent along is the one that an interrogate request must get back as a
    // report.
    void Send(std::uint32_t code) { requests.Push({.code = code, .current = kRunning}); }
    // Only waits, so the test can still take the result afterwards, once.
    bool Returned() { return result.wait_for(10s) == std::future_status::ready; }
};

// A run function that behaves like the runner: it serves until a stop is requested.
RunFunc ServeUntilCancelled(std::atomic<bool>& sawCancel) {
    return [&sawCancel](std::stop_token stop, StartedFunc started) -> Status {
        started();
        WaitForStop(stop);
        sawCancel = true;
        return {};
    };
}

TEST(ServiceHandlerTest, StopShutdownAndPreshutdownCancelTheRunAndReportStopPending) {
    for (std::uint32_t code : {kControlStop, kControlShutdown, kControlPreshutdown}) {
        SCOPED_TRACE(code);
        std::atomic<bool> sawCancel{false};
        Harness h;
        h.handler.run = ServeUntilCancelled(sawCancel);
        h.handler.stopLimit = 1h;  // the run ends promptly; the limit must not be what ends Execute
        h.Start();
        ASSERT_TRUE(h.dispatcher.WaitForReports(2));
        EXPECT_FALSE(sawCancel);
        h.Send(code);
        ASSERT_TRUE(h.Returned());
        EXPECT_EQ(h.result.get(), (ExecuteResult{false, 0}));
        EXPECT_TRUE(sawCancel);
        EXPECT_EQ(h.dispatcher.reports(), (std::vector{kStartPending, kRunning, kStopPending}));
    }
}

TEST(ServiceHandlerTest, InterrogateRepeatsCurrentStatusAndOtherCodesAreIgnored) {
    std::atomic<bool> sawCancel{false};
    Harness h;
    h.handler.run = ServeUntilCancelled(sawCancel);
    h.Start();
    ASSERT_TRUE(h.dispatcher.WaitForReports(2));

    h.Send(kControlInterrogate);
    ASSERT_TRUE(h.dispatcher.WaitForReports(3));
    // Pause, continue, parameter change, a user-defined code: none is accepted, none ends
    // the service or produces a report.
    for (std::uint32_t code : {kControlPause, kControlContinue, 6u, 128u, 0u}) h.Send(code);
    // Acts as a marker behind the ignored codes: when its report arrives as the fourth, the codes
    // sent before it have produced none.
    h.Send(kControlInterrogate);
    ASSERT_TRUE(h.dispatcher.WaitForReports(4));
    EXPECT_FALSE(sawCancel);
    // A zero wait only polls: a timeout here means that Execute is still running.
    EXPECT_EQ(h.result.wait_for(0s), std::future_status::timeout);

    h.Send(kControlStop);
    ASSERT_TRUE(h.Returned());
    EXPECT_EQ(h.dispatcher.reports(),
              (std::vector{kStartPending, kRunning, kRunning, kRunning, kStopPending}));
}

// A run that ends before it has started is the start's failure: the service never reports
// running. One that ends later has failed all the same.
TEST(ServiceHandlerTest, RunEndingByItselfIsAFailureWithItsReason) {
    struct Case {
        const char* name;
        bool startFirst;
        Status result;
        ExecuteResult want;
        std::string reason;
        int code;
        std::vector<ServiceStatus> reports;
    };
    const Case cases[] = {
        {"bind failed", false,
         Fail(Error::FromCode("listen tcp 127.0.0.1:17891: bind", std::error_code(10048, std::system_category()))),
         {true, kExitRunFailed}, "listen tcp 127.0.0.1:17891: bind: " + std::system_category().message(10048), 10048,
         {kStartPending}},
        {"run failed after starting", true, Fail("accept: too many open files"), {true, kExitRunFailed},
         "accept: too many open files", 0, {kStartPending, kRunning}},
        {"run returned without a stop", true, Status{}, {true, kExitRunEnded}, "the run ended without a stop request",
         0, {kStartPending, kRunning}},
        {"run returned before starting", false, Status{}, {true, kExitRunEnded},
         "the run ended without a stop request", 0, {kStartPending}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvx::testing::LogCapture logs;
        std::vector<std::pair<std::string, int>> recorded;
        Harness h;
        h.handler.run = [&c](std::stop_token, StartedFunc started) -> Status {
            if (c.startFirst) started();
            return c.result;
        };
        h.handler.onRunEnded = [&recorded](const std::string& reason, int code) { recorded.emplace_back(reason, code); };
        h.Start();
        ASSERT_TRUE(h.Returned());
        EXPECT_EQ(h.result.get(), c.want);
        EXPECT_NE(c.want.exitCode, 0u);
        // No stop-pending report: the service goes straight to stopped.
        EXPECT_EQ(h.dispatcher.reports(), c.reports);
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(logs.lines()[0], "service stopped with error: " + c.reason);
        EXPECT_EQ(recorded, (std::vector<std::pair<std::string, int>>{{c.reason, c.code}}));
    }
}

TEST(ServiceHandlerTest, OrderlyStopIsNoFailureWhateverTheRunReturns) {
    for (bool runFails : {false, true}) {
        SCOPED_TRACE(runFails);
        qvx::testing::LogCapture logs;
        bool told = false;
        Harness h;
        h.handler.run = [runFails](std::stop_token stop, StartedFunc started) -> Status {
            started();
            WaitForStop(stop);
            if (runFails) return Fail("drain cut short");
            return {};
        };
        h.handler.onRunEnded = [&told](const std::string&, int) { told = true; };
        h.Start();
        ASSERT_TRUE(h.dispatcher.WaitForReports(2));
        h.Send(kControlStop);
        ASSERT_TRUE(h.Returned());
        EXPECT_EQ(h.result.get(), (ExecuteResult{false, 0}));
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_FALSE(told);
    }
}

// A start that takes long (a port still held) and a stop that takes long (a print in
// progress) keep reporting new checkpoints, so the service control manager does not take the
// service for hung; an interrogation while starting is answered with the last report.
TEST(ServiceHandlerTest, SlowStartAndSlowStopReportGrowingCheckpoints) {
    std::promise<void> startNow, endNow;
    auto start = startNow.get_future().share();
    auto end = endNow.get_future().share();
    Harness h;
    h.handler.checkpointEvery = 5ms;
    h.handler.stopLimit = 1h;
    h.handler.run = [start, end](std::stop_token, StartedFunc started) -> Status {
        start.wait();
        started();
        end.wait();  // ignores the stop for a while, like a print that finishes first
        return {};
    };
    h.Start();
    ASSERT_TRUE(h.dispatcher.WaitForReports(4));
    h.requests.Push({.code = kControlStop, .current = h.dispatcher.reports().back()});  // not accepted yet
    h.requests.Push({.code = kControlInterrogate, .current = h.dispatcher.reports().back()});
    ASSERT_TRUE(h.dispatcher.WaitForReports(8));
    startNow.set_value();

    // Running, then the stop.
    for (int i = 0; i < 1000 && h.dispatcher.reports().back() != kRunning; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(h.dispatcher.reports().back(), kRunning);
    const std::size_t atRunning = h.dispatcher.reports().size();
    h.Send(kControlStop);
    ASSERT_TRUE(h.dispatcher.WaitForReports(atRunning + 4));
    endNow.set_value();
    ASSERT_TRUE(h.Returned());
    EXPECT_EQ(h.result.get(), (ExecuteResult{false, 0}));

    const auto reports = h.dispatcher.reports();
    // Each phase's checkpoints count up from 1, with the same wait hint; the stop sent while
    // starting changed nothing.
    std::uint32_t want = 0;
    std::uint32_t phase = kStateStartPending;
    bool sawRunning = false;
    for (const auto& r : reports) {
        if (r.state == kStateRunning) {
            EXPECT_FALSE(sawRunning);
            EXPECT_EQ(r, kRunning);
            sawRunning = true;
            phase = kStateStopPending;
            want = 0;
            continue;
        }
        EXPECT_EQ(r.state, phase);
        EXPECT_EQ(r.accepts, 0u);
        EXPECT_EQ(r.waitHint, kPendingWaitHintMillis);
        // The interrogation repeats the report before it.
        if (r.checkPoint == want) continue;
        EXPECT_EQ(r.checkPoint, ++want);
    }
    EXPECT_TRUE(sawRunning);
    EXPECT_GE(want, 4u);
}

TEST(ServiceHandlerTest, StopLimitCutsASlowRunShort) {
    EXPECT_EQ(ServiceHandler{}.stopLimit, std::chrono::seconds(15));

    // A run that ignores cancellation, like a print stuck on a slow printer.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto finished = std::make_shared<std::promise<void>>();
    auto runFinished = finished->get_future();
    Harness h;
    h.handler.stopLimit = 50ms;
    h.handler.run = [released, finished](std::stop_token, StartedFunc started) -> Status {
        started();
        released.wait();
        finished->set_value();
        return {};
    };
    h.Start();
    ASSERT_TRUE(h.dispatcher.WaitForReports(2));
    h.Send(kControlStop);
    ASSERT_TRUE(h.Returned());
    EXPECT_EQ(h.result.get(), (ExecuteResult{false, 0}));
    EXPECT_EQ(h.dispatcher.reports(), (std::vector{kStartPending, kRunning, kStopPending}));

    // The run task outlives Execute and may still finish without touching its state.
    h.requests.Push({.code = kControlInterrogate, .current = kStopPending});
    release.set_value();
    ASSERT_EQ(runFinished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qvx::winsvc
