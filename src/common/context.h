#pragma once
// A run context: a cancellation signal that is set once and stays set. Waiters block on it
// with or without a time limit; callbacks run once, on the cancelling thread (or at once
// when registered after the cancellation).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace qvx {

class RunContext {
public:
    void Cancel() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mu_);
            if (cancelled_) return;
            cancelled_ = true;
            callbacks.swap(callbacks_);
        }
        cv_.notify_all();
        for (auto& cb : callbacks) cb();
    }

    bool Cancelled() const {
        std::lock_guard lock(mu_);
        return cancelled_;
    }

    void Wait() const {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return cancelled_; });
    }

    // True when cancelled within the limit.
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> limit) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return cancelled_; });
    }

    // Runs cb on cancellation; at once if already cancelled.
    void OnCancel(std::function<void()> cb) {
        {
            std::lock_guard lock(mu_);
            if (!cancelled_) {
                callbacks_.push_back(std::move(cb));
                return;
            }
        }
        cb();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;
    std::vector<std::function<void()>> callbacks_;
};

}  // namespace qvx
