#include "winsvc/handler.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "common/log.h"
#include "platform/system.h"

namespace qvx::winsvc {

namespace {

// Preshutdown is taken as a stop: it comes before the system ends processes, so the print in
// progress can finish while the spooler is still there. Shutdown stays accepted for systems
// that send it alone.
constexpr ServiceStatus kRunning{.state = kStateRunning,
                                 .accepts = kAcceptStop | kAcceptShutdown | kAcceptPreshutdown};

// Shared by Execute and the run task. The run task may outlive Execute (the stop limit cuts
// the wait short), so it holds its own reference and may only reach the request queue while
// Execute still lets it.
struct RunState {
    std::stop_source stop;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::mutex mu;
    ControlQueue* waiter = nullptr;  // guarded by mu; cleared before Execute returns
    Status result;                   // guarded by mu; set before done

    void Started() {
        std::lock_guard lock(mu);
        started.store(true);
        if (waiter != nullptr) waiter->Notify();
    }
    void Finish(Status st) {
        std::lock_guard lock(mu);
        result = std::move(st);
        done.store(true);
        if (waiter != nullptr) waiter->Notify();
    }
};

// A start or a stop in progress: a checkpoint that grows with every report tells the service
// control manager that the service is still at work.
class Pending {
public:
    Pending(Dispatcher& status, std::uint32_t state) : status_(status), state_(state) {}
    void Report() {
        status_.Report({.state = state_, .checkPoint = ++checkPoint_, .waitHint = kPendingWaitHintMillis});
    }

private:
    Dispatcher& status_;
    std::uint32_t state_;
    std::uint32_t checkPoint_ = 0;
};

// A service that stops without being asked has failed, whatever its run returned: the exit
// code says so, which is what makes the service control manager log it and run the
// recovery actions.
ExecuteResult runEndedByItself(const Status& result, const ServiceHandler& handler) {
    const std::string reason =
        result ? std::string("the run ended without a stop request") : result.error().message();
    Logf("service stopped with error: {}", reason);
    if (handler.onRunEnded) handler.onRunEnded(reason, result ? 0 : result.error().FindCode().value());
    return {.serviceSpecific = true, .exitCode = result ? kExitRunEnded : kExitRunFailed};
}

}  // namespace

ExecuteResult ServiceHandler::Execute(const std::vector<std::string>&, ControlQueue& requests,
                                      Dispatcher& status) {
    Pending starting(status, kStateStartPending);
    starting.Report();

    auto state = std::make_shared<RunState>();
    state->waiter = &requests;
    // A run that ends after a stop request is an orderly stop, whatever it returns; one that
    // ends by itself is reported as a failure.
    std::thread([state, run = run] {
        platform::NameThread("qvx-service");
        state->Finish(run(state->stop.get_token(), [state] { state->Started(); }));
    }).detach();

    const auto runEnded = [&] { return state->done.load(); };
    const auto detach = [&] {
        std::lock_guard lock(state->mu);
        state->waiter = nullptr;
    };
    const auto endedByItself = [&] {
        detach();
        Status result;
        {
            std::lock_guard lock(state->mu);
            result = state->result;
        }
        return runEndedByItself(result, *this);
    };

    // Starting until the run says it has started, so that a port that cannot be bound is
    // the start's failure. No control is accepted meanwhile, but an interrogation is
    // answered.
    const auto startedOrEnded = [&] { return state->started.load() || state->done.load(); };
    auto nextCheckpoint = std::chrono::steady_clock::now() + checkpointEvery;
    while (!startedOrEnded()) {
        std::optional<ChangeRequest> req = requests.Pop(startedOrEnded, nextCheckpoint);
        if (req) {
            if (req->code == kControlInterrogate) status.Report(req->current);
            continue;
        }
        if (!startedOrEnded() && std::chrono::steady_clock::now() >= nextCheckpoint) {
            starting.Report();
            nextCheckpoint = std::chrono::steady_clock::now() + checkpointEvery;
        }
    }
    if (!state->started.load()) return endedByItself();

    status.Report(kRunning);

    for (;;) {
        std::optional<ChangeRequest> req = requests.Pop(runEnded);
        if (!req) return endedByItself();
        if (req->code == kControlInterrogate) {
            status.Report(req->current);
            continue;
        }
        if (req->code == kControlStop || req->code == kControlShutdown || req->code == kControlPreshutdown) break;
    }

    Pending stopping(status, kStateStopPending);
    stopping.Report();
    state->stop.request_stop();

    // Requests that arrive while stopping are not answered: the last report stands.
    const auto deadline = std::chrono::steady_clock::now() + stopLimit;
    nextCheckpoint = std::chrono::steady_clock::now() + checkpointEvery;
    while (!runEnded() && std::chrono::steady_clock::now() < deadline) {
        (void)requests.Pop(runEnded, std::min(deadline, nextCheckpoint));
        const auto now = std::chrono::steady_clock::now();
        if (!runEnded() && now < deadline && now >= nextCheckpoint) {
            stopping.Report();
            nextCheckpoint = now + checkpointEvery;
        }
    }
    detach();
    return {};
}

}  // namespace qvx::winsvc
