#pragma once
// Waiting on a stop request. The run's cancellation is the standard std::stop_source /
// std::stop_token pair; the token itself has no wait, and the standard's waits that a stop
// request interrupts (std::condition_variable_any's) need a lock and a condition of their
// own. These two supply them for a thread that has nothing else to wait for.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qvx {

// Blocks until a stop is requested. Never returns for a token that cannot be stopped.
inline void WaitForStop(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
}

// Blocks until a stop is requested or `deadline` passes; true when stopped.
template <class Clock, class Duration>
bool WaitForStopUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return stop.stop_requested();
}

}  // namespace qvx
