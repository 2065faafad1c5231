#include "winsvc/handler.h"

#include <atomic>
#include <memory>
#include <thread>

#include "common/log.h"

namespace qvx::winsvc {

namespace {

constexpr ServiceStatus kStartPending{.state = kStateStartPending};
constexpr ServiceStatus kRunning{.state = kStateRunning, .accepts = kAcceptStop | kAcceptShutdown};
constexpr ServiceStatus kStopPending{.state = kStateStopPending};

// Shared by Execute and the run task. The run task may outlive Execute (the stop limit cuts
// the wait short), so it holds its own reference and may only reach the request queue while
// Execute still lets it.
struct RunState {
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::mutex mu;
    ControlQueue* waiter = nullptr;  // guarded by mu; cleared before Execute returns
    Status result;                   // guarded by mu; set before done

    void Finish(Status st) {
        std::lock_guard lock(mu);
        result = std::move(st);
        done.store(true);
        if (waiter != nullptr) waiter->Notify();
    }
};

// A service that stops without being asked has failed, whatever its run returned: the exit
// code says so, which is what makes the service control manager log it and run the
// recovery actions.
ExecuteResult runEndedByItself(const Status& result, const ServiceHandler& handler) {
    const std::string reason =
        result ? std::string("the run ended without a stop request") : result.error().message();
    Logf("service stopped with error: {}", reason);
    if (handler.onRunEnded) handler.onRunEnded(reason);
    return {.serviceSpecific = true, .exitCode = result ? kExitRunEnded : kExitRunFailed};
}

}  // namespace

ExecuteResult ServiceHandler::Execute(const std::vector<std::string>&, ControlQueue& requests,
                                      Dispatcher& status) {
    status.Report(kStartPending);

    auto state = std::make_shared<RunState>();
    state->waiter = &requests;
    // A run that ends after a stop request is an orderly stop, whatever it returns; one that
    // ends by itself is reported as a failure.
    std::thread([state, run = run] { state->Finish(run(state->stop.get_token())); }).detach();

    status.Report(kRunning);

    const auto runEnded = [&] { return state->done.load(); };
    const auto detach = [&] {
        std::lock_guard lock(state->mu);
        state->waiter = nullptr;
    };

    for (;;) {
        std::optional<ChangeRequest> req = requests.Pop(runEnded);
        if (!req) {
            detach();
            Status result;
            {
                std::lock_guard lock(state->mu);
                result = state->result;
            }
            return runEndedByItself(result, *this);
        }
        if (req->code == kControlInterrogate) {
            status.Report(req->current);
            continue;
        }
        if (req->code == kControlStop || req->code == kControlShutdown) break;
    }

    status.Report(kStopPending);
    state->stop.request_stop();

    // Requests that arrive while stopping are not answered: the last report stands.
    const auto deadline = std::chrono::steady_clock::now() + stopLimit;
    while (!runEnded() && std::chrono::steady_clock::now() < deadline) {
        (void)requests.Pop(runEnded, deadline);
    }
    detach();
    return {};
}

}  // namespace qvx::winsvc
