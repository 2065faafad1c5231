#pragma once
// The service handler's logic, kept apart from the Windows service functions so that it runs
// (and is tested) on every platform. The platform side relays the service control manager's
// requests into a ControlQueue and forwards the handler's status reports through a
// Dispatcher; the handler never calls the Windows API itself.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "winsvc/winsvc.h"

namespace qvx::winsvc {

// The values of the Windows service status fields that the handler uses.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;

inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 15;

// The wait hint of the pending reports: the service control manager may call the service
// hung when no new checkpoint arrives within it, so it is a few checkpoint periods long.
inline constexpr std::uint32_t kPendingWaitHintMillis = 3000;

// The service-specific exit codes of a run that ended without being asked to stop. The
// service control manager records them and runs the service's recovery actions.
inline constexpr std::uint32_t kExitRunFailed = 1;  // the run returned an error
inline constexpr std::uint32_t kExitRunEnded = 2;   // the run returned without one

// What is reported to the service control manager.
struct ServiceStatus {
    std::uint32_t state = 0;
    std::uint32_t accepts = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceExitCode = 0;

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// One control request of the service control manager, with the status last reported.
struct ChangeRequest {
    std::uint32_t code = 0;
    ServiceStatus current;
};

// The platform's side of the status channel.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // Hands one report to the service control manager; returns once it has been taken.
    virtual void Report(const ServiceStatus& status) = 0;
};

// Change requests from the platform's relay to the handler, in arrival order. Thread-safe:
// the relay pushes from its own thread while the handler waits.
class ControlQueue {
public:
    void Push(const ChangeRequest& request) {
        {
            std::lock_guard lock(mu_);
            items_.push_back(request);
        }
        cv_.notify_all();
    }

    // The next request; empty when `wake` returns true first, or when `deadline` passes.
    // `wake` is checked under the queue's lock, so a Notify that follows the condition
    // turning true is never missed.
    template <class Pred>
    std::optional<ChangeRequest> Pop(Pred wake,
                                     std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
        std::unique_lock lock(mu_);
        const auto ready = [&] { return !items_.empty() || wake(); };
        if (deadline)
            cv_.wait_until(lock, *deadline, ready);
        else
            cv_.wait(lock, ready);
        if (items_.empty()) return std::nullopt;
        ChangeRequest r = items_.front();
        items_.pop_front();
        return r;
    }

    // Wakes a waiting Pop so that it re-evaluates its condition.
    void Notify() {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ChangeRequest> items_;
};

// What Execute returns: the service-specific flag and the exit code, reported by the
// platform with the stopped state.
struct ExecuteResult {
    bool serviceSpecific = false;
    std::uint32_t exitCode = 0;

    friend bool operator==(const ExecuteResult&, const ExecuteResult&) = default;
};

struct ServiceHandler {
    RunFunc run;
    // How long a stop request waits for `run` to return before the service is reported
    // stopped anyway.
    std::chrono::milliseconds stopLimit = std::chrono::seconds(15);
    // How often a start or a stop in progress reports a new checkpoint.
    std::chrono::milliseconds checkpointEvery = std::chrono::milliseconds(500);
    // Told why the run ended by itself, after the reason has gone to the log, with the
    // system's error code when the failure carries one (0 otherwise); the platform records it
    // where an administrator looks for a stopped service.
    std::function<void(const std::string& reason, int code)> onRunEnded;

    // Called once by the platform, on a thread of its own, after the service has started.
    // Returns when the service is to be reported stopped. `run` may still be running then;
    // it keeps its own state alive and may finish later or be cut off with the process.
    ExecuteResult Execute(const std::vector<std::string>& args, ControlQueue& requests,
                          Dispatcher& status);
};

}  // namespace qvx::winsvc
