/*
 * Drives ServiceHandler::Execute the way a service control manager would and checks its status
 * reports, its result and what it logs. A test sets the run function in a Harness and starts
 * Execute on another thread. It then usually waits for two reports, start pending and running,
 * before it sends control codes or lets the run end. Waiting on reports and futures instead of
 * fixed sleeps keeps the order of events certain.
 */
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

// The complete statuses expected from the handler. Reports are compared whole, so a control
// accepted in the wrong state fails a test too; only the running state lists any.
const ServiceStatus kStartPending{.state = kStateStartPending};
const ServiceStatus kRunning{.state = kStateRunning, .accepts = kAcceptStop | kAcceptShutdown};
const ServiceStatus kStopPending{.state = kStateStopPending};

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
    // The flag is captured by reference and must outlive the run, which is why tests declare it
    // before the Harness.
    return [&sawCancel](std::stop_token stop) -> Status {
        WaitForStop(stop);
        sawCancel = true;
        return {};
    };
}

TEST(ServiceHandlerTest, StopAndShutdownCancelTheRunAndReportStopPending) {
    for (std::uint32_t code : {kControlStop, kControlShutdown}) {
        SCOPED_TRACE(code);
        std::atomic<bool> sawCancel{false};
        Harness h;
        h.handler.run = ServeUntilCancelled(sawCancel);
        h.handler.stopLimit = 1h;  // the run ends promptly; the limit must not be what ends Execute
        h.Start();
        ASSERT_TRUE(h.dispatcher.WaitForReports(2));
        // Running has been reported but no control sent, so nothing may have cancelled the run
        // yet.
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

TEST(ServiceHandlerTest, RunEndingByItselfIsAFailureWithItsReason) {
    struct Case {
        const char* name;
        Status result;
        ExecuteResult want;
        std::string reason;
    };
    // An empty Status is a success, yet without a stop request it still counts as a failure. It
    // has its own exit code and a fixed reason, while a failed run passes on its own message.
    const Case cases[] = {
        {"run failed", Fail("listen tcp 127.0.0.1:17891: address in use"), {true, kExitRunFailed},
         "listen tcp 127.0.0.1:17891: address in use"},
        {"run returned without a stop", Status{}, {true, kExitRunEnded}, "the run ended without a stop request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvx::testing::LogCapture logs;
        std::vector<std::string> recorded;
        Harness h;
        h.handler.run = [&c](std::stop_token) -> Status { return c.result; };
        h.handler.onRunEnded = [&recorded](const std::string& reason) { recorded.push_back(reason); };
        h.Start();
        ASSERT_TRUE(h.Returned());
        EXPECT_EQ(h.result.get(), c.want);
        EXPECT_NE(c.want.exitCode, 0u);
        // No stop-pending report: the service goes straight from running to stopped.
        EXPECT_EQ(h.dispatcher.reports(), (std::vector{kStartPending, kRunning}));
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(logs.lines()[0], "service stopped with error: " + c.reason);
        // Comparing the whole list also proves that the callback ran exactly once.
        EXPECT_EQ(recorded, std::vector<std::string>{c.reason});
    }
}

// Once a stop has been requested, an error from the run changes nothing: the result stays clean,
// nothing is logged and onRunEnded is not called.
TEST(ServiceHandlerTest, OrderlyStopIsNoFailureWhateverTheRunReturns) {
    for (bool runFails : {false, true}) {
        SCOPED_TRACE(runFails);
        qvx::testing::LogCapture logs;
        bool told = false;
        Harness h;
        h.handler.run = [runFails](std::stop_token stop) -> Status {
            WaitForStop(stop);
            if (runFails) return Fail("drain cut short");
            return {};
        };
        h.handler.onRunEnded = [&told](const std::string&) { told = true; };
        h.Start();
        ASSERT_TRUE(h.dispatcher.WaitForReports(2));
        h.Send(kControlStop);
        ASSERT_TRUE(h.Returned());
        EXPECT_EQ(h.result.get(), (ExecuteResult{false, 0}));
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_FALSE(told);
    }
}

TEST(ServiceHandlerTest, RunningIsReportedBeforeTheRunHasStarted) {
    std::promise<void> release;
    // A shared future can be copied along with the lambda that captures it.
    auto released = release.get_future().share();
    Harness h;
    // The run is held here until the test releases it, so the running report cannot depend on any
    // progress made inside it.
    h.handler.run = [released](std::stop_token) -> Status {
        released.wait();
        return {};
    };
    h.Start();
    ASSERT_TRUE(h.dispatcher.WaitForReports(2));
    EXPECT_EQ(h.dispatcher.reports().back(), kRunning);
    release.set_value();
    ASSERT_TRUE(h.Returned());
}

TEST(ServiceHandlerTest, StopLimitCutsASlowRunShort) {
    // Pins the default limit, which the rest of this test replaces with 50 ms to stay quick.
    EXPECT_EQ(ServiceHandler{}.stopLimit, std::chrono::seconds(15));

    // A run that ignores cancellation, like a print stuck on a slow printer.
    std::promise<void> release;
    auto released = release.get_future().share();
    // The run may go on after Execute has returned, so its promise is held through a shared
    // pointer that the lambda keeps alive.
    auto finished = std::make_shared<std::promise<void>>();
    auto runFinished = finished->get_future();
    Harness h;
    h.handler.stopLimit = 50ms;
    h.handler.run = [released, finished](std::stop_token) -> Status {
        released.wait();
        finished->set_value();
        return {};
    };
    h.Start();
    ASSERT_TRUE(h.dispatcher.WaitForReports(2));
    h.Send(kControlStop);
    // The run is still blocked at this point, so only the stop limit can have ended Execute. Being
    // cut short still counts as an orderly stop.
    ASSERT_TRUE(h.Returned());
    EXPECT_EQ(h.result.get(), (ExecuteResult{false, 0}));
    EXPECT_EQ(h.dispatcher.reports(), (std::vector{kStartPending, kRunning, kStopPending}));

    // The run task outlives Execute and may still finish without touching its state.
    h.requests.Push({.code = kControlInterrogate, .current = kStopPending});
    release.set_value();
    // Waits until the late run has really finished, with a limit so that a stuck one fails the
    // test instead of hanging it.
    ASSERT_EQ(runFinished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qvx::winsvc
