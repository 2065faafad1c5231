#pragma once
// Waiting on a stop request. The run's cancellation is the standard std::stop_source /
// std::stop_token pair; the token itself has no wait, so these supply one, alone or together
// with a condition of the caller's.
//
// They deliberately avoid std::condition_variable_any's stop_token waits, std::latch and
// std::semaphore. Where the C++ library has no futex to park on (the MinGW-w64 build for
// Windows), GCC 12's libstdc++ parks those waiters with a wake-up that can be lost: a waiter
// may sleep for ever. That includes the wait a std::stop_callback's destructor does for its
// callback when the callback is still running on the stopping thread. So the callback here
// only takes our own mutex, and the waiter lets it finish before the callback object goes.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace qvx {

// Waits on `cv` with `mu` until `ready()`, a stop request or `deadline`, whichever comes
// first; `ready` is read with `mu` held, and whoever makes it true notifies `cv` after
// changing it under `mu`. `mu` must not be held by the caller. Returns `ready()` as last read.
template <class Ready, class Clock = std::chrono::steady_clock, class Duration = typename Clock::duration>
bool WaitUnlessStopped(std::mutex& mu, std::condition_variable& cv, std::stop_token stop, Ready ready,
                       std::optional<std::chrono::time_point<Clock, Duration>> deadline = std::nullopt) {
    bool woken = false;  // guarded by mu
    auto wake = [&] {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_all();
    };
    // Runs `wake` at once when the stop was requested before: `mu` is not held yet.
    std::stop_callback<decltype(wake)> callback(stop, wake);
    std::unique_lock lock(mu);
    const auto done = [&] { return woken || ready(); };
    if (deadline)
        cv.wait_until(lock, *deadline, done);
    else
        cv.wait(lock, done);
    // A stop request under way runs `wake` on the stopping thread, now or very soon: let it
    // finish, so that the callback's destructor has nothing to wait for.
    if (stop.stop_requested()) cv.wait(lock, [&] { return woken; });
    return ready();
}

// Blocks until a stop is requested. Never returns for a token that cannot be stopped.
inline void WaitForStop(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable cv;
    WaitUnlessStopped(mu, cv, stop, [] { return false; });
}

// Blocks until a stop is requested or `deadline` passes; true when stopped.
template <class Clock, class Duration>
bool WaitForStopUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
    std::mutex mu;
    std::condition_variable cv;
    WaitUnlessStopped<bool (*)(), Clock, Duration>(mu, cv, stop, [] { return false; }, deadline);
    return stop.stop_requested();
}

}  // namespace qvx
