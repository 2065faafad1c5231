#pragma once
// Fixtures for the job store's tests: a settable wall clock, a log sink that can be waited
// on, and a scripted print function.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "jobs/store.h"

namespace qvx::jobs::testing {

inline constexpr auto kEventLimit = std::chrono::seconds(20);

// A wall clock that moves only when told. Counts its readings, which marks the passes of the
// worker and the cleanup task.
class FakeClock {
public:
    explicit FakeClock(Timestamp start) : now_(start) {}
    Timestamp Now() {
        std::lock_guard lock(mu_);
        ++reads_;
        cv_.notify_all();
        return now_;
    }
    void Advance(Duration d) {
        std::lock_guard lock(mu_);
        now_ = AddDuration(now_, d);
    }
    void Set(Timestamp t) {
        std::lock_guard lock(mu_);
        now_ = t;
    }
    Timestamp Peek() {
        std::lock_guard lock(mu_);
        return now_;
    }
    // Waits until the clock has been read `more` further times.
    bool WaitReads(int more) {
        std::unique_lock lock(mu_);
        long target = reads_ + more;
        return cv_.wait_for(lock, kEventLimit, [&] { return reads_ >= target; });
    }
    long Reads() {
        std::lock_guard lock(mu_);
        return reads_;
    }
    std::function<Timestamp()> Fn() {
        return [this] { return Now(); };
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    Timestamp now_;
    long reads_ = 0;
};

// Captures log lines (prefix stripped) and lets a test wait for one.
class LogWaiter {
public:
    LogWaiter() {
        SetLogSink([this](std::string_view line) {
            std::string s(line);
            if (s.size() >= 20) s.erase(0, 20);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(s));
            cv_.notify_all();
        });
    }
    ~LogWaiter() { SetLogSink({}); }
    LogWaiter(const LogWaiter&) = delete;
    LogWaiter& operator=(const LogWaiter&) = delete;

    // Waits for a line equal to `want`.
    bool WaitLine(const std::string& want) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kEventLimit, [&] {
            for (const auto& l : lines_)
                if (l == want) return true;
            return false;
        });
    }
    void Clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// A print function whose results are scripted per call. Records each call; a test may hold
// calls at a gate and wait for a given number of calls to have started.
class FakePrinter {
public:
    struct Call {
        std::string printerName;
        std::string targetHost;
        std::vector<std::uint8_t> data;
        std::chrono::steady_clock::time_point at;  // when the call began
    };

    // Failure messages for the coming calls, in order ("" succeeds); after they run out every
    // call succeeds.
    void Script(std::vector<std::string> failures) {
        std::lock_guard lock(mu_);
        script_.assign(failures.begin(), failures.end());
    }
    void FailAlways(std::string message) {
        std::lock_guard lock(mu_);
        failAlways_ = std::move(message);
    }
    void Hold() {
        std::lock_guard lock(mu_);
        open_ = false;
    }
    void Release() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool WaitCalls(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kEventLimit, [&] { return calls_.size() >= n; });
    }
    std::vector<Call> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    int MaxConcurrent() {
        std::lock_guard lock(mu_);
        return maxInside_;
    }

    Status operator()(const Destination& dest, std::span<const std::uint8_t> data) {
        std::unique_lock lock(mu_);
        calls_.push_back(
            Call{dest.PrinterName, dest.TargetHost, {data.begin(), data.end()}, std::chrono::steady_clock::now()});
        maxInside_ = std::max(maxInside_, ++inside_);
        cv_.notify_all();
        cv_.wait_for(lock, kEventLimit, [&] { return open_; });
        --inside_;
        std::string failure = failAlways_;
        if (!script_.empty()) {
            failure = std::move(script_.front());
            script_.pop_front();
        }
        if (failure.empty()) return {};
        return Fail(std::move(failure));
    }

    PrintFunc Fn() {
        return [this](const Destination& dest, std::span<const std::uint8_t> d) { return (*this)(dest, d); };
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> script_;
    std::string failAlways_;
    std::vector<Call> calls_;
    bool open_ = true;
    int inside_ = 0;
    int maxInside_ = 0;
};

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace qvx::jobs::testing
