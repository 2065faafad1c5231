#include "httpapi/detail/work_pool.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/system.h"

namespace qvx::httpapi {

WorkPool::WorkPool(std::size_t threads, std::string_view name, bool background) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this, background, threadName = fmt::format("{}-{}", name, i + 1)] {
            platform::NameThread(threadName);
            if (background) platform::LowerThreadPriority();
            work();
        });
}

WorkPool::~WorkPool() { Stop(); }

void WorkPool::Submit(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;  // `task` goes out of scope here, after the lock is released
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

bool WorkPool::TrySubmit(std::function<void()> task, std::size_t maxQueued) {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.size() >= maxQueued) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
}

void WorkPool::Stop(bool dropQueued) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (dropQueued) dropped.swap(queue_);
    }
    dropped.clear();  // what they captured goes outside the lock
    cv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void WorkPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception&) {
            // A task answers for its own faults; one that escapes costs that task only.
        }
        task = nullptr;  // what it captured goes before the lock is taken again
        lock.lock();
    }
}

}  // namespace qvx::httpapi
