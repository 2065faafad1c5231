// A lane per destination: a job starts the moment it is filed when its destination is idle,
// and a retry when its time comes, without waiting for a tick. Each destination prints one job
// at a time; different destinations print at once on a bounded pool of threads.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/stop.h"
#include "jobs/detail/scheduler.h"
#include "platform/system.h"

namespace qvx::jobs::detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

class Lanes final : public Scheduler {
public:
    Lanes(Driver& driver, int maxLanes, Duration recheck)
        : driver_(driver),
          max_(static_cast<std::size_t>(std::max(1, maxLanes))),
          recheck_(std::clamp<SteadyClock::duration>(std::chrono::duration_cast<SteadyClock::duration>(recheck),
                                                     std::chrono::milliseconds(1), std::chrono::seconds(1))) {}

    ~Lanes() override { joinAll(); }

    void Run(std::stop_token stop) override {
        while (!stop.stop_requested()) {
            std::set<std::string> busy;
            {
                std::lock_guard lock(mu_);
                busy = busy_;
                woken_ = false;
            }
            std::optional<SteadyClock::time_point> nextDue;
            Guarded("el worker", [&] {
                driver_.Upkeep(false);
                if (busy.size() >= max_) return;  // a lane that frees up wakes this loop
                auto started = driver_.StartDue(busy, max_ - busy.size(), nextDue);
                if (started.empty()) return;
                std::lock_guard lock(mu_);
                for (auto& job : started) {
                    busy_.insert(job.dest.LockKey());
                    tasks_.push_back(std::move(job));
                }
                // Every lane under way has a thread of its own: below the limit none waits.
                while (threads_.size() < max_ && idle_ < tasks_.size()) {
                    threads_.emplace_back([this] {
                        platform::NameThread("qvx-lane");
                        serve();
                    });
                    ++idle_;  // counted before it runs, so that the loop does not start too many
                }
                work_.notify_all();
            });
            auto deadline = SteadyClock::now() + recheck_;
            if (nextDue && *nextDue < deadline) deadline = *nextDue;
            WaitUnlessStopped(mu_, cv_, stop, [&] { return woken_; }, std::optional(deadline));
        }
        // An orderly stop lets every print under way finish and records it; each is bounded
        // by its output's own deadline, and they run side by side.
        joinAll();
        Guarded("el worker", [&] { driver_.Upkeep(true); });
    }

    void Wake() override {
        std::lock_guard lock(mu_);
        woken_ = true;
        cv_.notify_all();
    }

private:
    void serve() {
        std::unique_lock lock(mu_);
        for (;;) {
            work_.wait(lock, [&] { return !tasks_.empty() || closing_; });
            if (tasks_.empty()) return;  // closing, and nothing left to print
            Started job = std::move(tasks_.front());
            tasks_.pop_front();
            --idle_;
            const std::string key = job.dest.LockKey();
            lock.unlock();
            Guarded("el worker", [&] { driver_.Print(std::move(job)); });
            lock.lock();
            ++idle_;
            busy_.erase(key);
            woken_ = true;
            cv_.notify_all();
        }
    }

    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            closing_ = true;
            threads.swap(threads_);
        }
        work_.notify_all();
        for (auto& t : threads) t.join();
    }

    Driver& driver_;
    const std::size_t max_;
    const SteadyClock::duration recheck_;

    std::mutex mu_;  // never held while the store's mutex is taken
    std::condition_variable cv_;    // the scheduling loop's wake-up
    std::condition_variable work_;  // the pool's
    bool woken_ = false;
    bool closing_ = false;
    std::set<std::string> busy_;  // destination keys printing now
    std::deque<Started> tasks_;
    std::size_t idle_ = 0;  // threads waiting for a task
    std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<Scheduler> NewLanes(Driver& driver, int maxLanes, Duration recheck) {
    return std::make_unique<Lanes>(driver, maxLanes, recheck);
}

}  // namespace qvx::jobs::detail
