#include "winsvc/handler.h"

#include <atomic>
#include <memory>
#include <thread>

namespace qvx::winsvc {

namespace {

constexpr ServiceStatus kStartPending{.state = kStateStartPending};
constexpr ServiceStatus kRunning{.state = kStateRunning, .accepts = kAcceptStop | kAcceptShutdown};
constexpr ServiceStatus kStopPending{.state = kStateStopPending};

// Shared by Execute and the run task. The run task may outlive Execute (the stop limit cuts
// the wait short), so it holds its own reference and may only reach the request queue while
// Execute still lets it.
struct RunState {
    RunContext ctx;
    std::atomic<bool> done{false};
    std::mutex mu;
    ControlQueue* waiter = nullptr;  // guarded by mu; cleared before Execute returns

    void Finish() {
        done.store(true);
        std::lock_guard lock(mu);
        if (waiter != nullptr) waiter->Notify();
    }
};

}  // namespace

ExecuteResult serviceHandler::Execute(const std::vector<std::string>&, ControlQueue& requests,
                                      Dispatcher& status) {
    status.Report(kStartPending);

    auto state = std::make_shared<RunState>();
    state->waiter = &requests;
    // The run task's error is dropped on every path: a run that ends by itself and one that
    // ends after a stop both leave the service stopped with exit code 0.
    std::thread([state, run = run] {
        (void)run(state->ctx);
        state->Finish();
    }).detach();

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
            return {};
        }
        if (req->code == kControlInterrogate) {
            status.Report(req->current);
            continue;
        }
        if (req->code == kControlStop || req->code == kControlShutdown) break;
    }

    status.Report(kStopPending);
    state->ctx.Cancel();

    // Requests that arrive while stopping are not answered: the last report stands.
    const auto deadline = std::chrono::steady_clock::now() + stopLimit;
    while (!runEnded() && std::chrono::steady_clock::now() < deadline) {
        (void)requests.Pop(runEnded, deadline);
    }
    detach();
    return {};
}

}  // namespace qvx::winsvc
