#include "httpapi/blocking_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace qvx::httpapi {

BlockingPool::BlockingPool(std::size_t maxThreads, Duration idleExit) : st_(std::make_shared<State>()) {
    st_->maxThreads = maxThreads < 1 ? 1 : maxThreads;
    st_->idleExit = idleExit;
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(st_->mu);
        st_->stopping = true;
    }
    st_->cv.notify_all();
}

void BlockingPool::Submit(std::function<void()> task) {
    std::unique_lock lock(st_->mu);
    st_->queue.push_back(std::move(task));
    if (st_->idle >= st_->queue.size() || st_->threads >= st_->maxThreads) {
        lock.unlock();
        st_->cv.notify_one();
        return;
    }
    ++st_->threads;
    lock.unlock();
    try {
        // Detached: a task may outlive the pool's owner (a handler still waiting when the
        // listener is torn down); the thread keeps the shared state alive by itself.
        std::thread(work, st_).detach();
    } catch (const std::system_error&) {
        lock.lock();
        --st_->threads;
        bool none = st_->threads == 0;
        lock.unlock();
        if (!none) return;  // a running thread will reach the task
        // No thread at all could be started: run it here rather than never.
        std::function<void()> t;
        lock.lock();
        if (!st_->queue.empty()) {
            t = std::move(st_->queue.front());
            st_->queue.pop_front();
        }
        lock.unlock();
        if (t) t();
    }
}

void BlockingPool::work(std::shared_ptr<State> st) {
    std::unique_lock lock(st->mu);
    for (;;) {
        if (!st->queue.empty()) {
            auto task = std::move(st->queue.front());
            st->queue.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // release what the task captured before waiting again
            lock.lock();
            continue;
        }
        if (st->stopping) break;
        ++st->idle;
        bool woke = st->cv.wait_for(lock, st->idleExit, [&] { return !st->queue.empty() || st->stopping; });
        --st->idle;
        if (!woke) break;
    }
    --st->threads;
}

}  // namespace qvx::httpapi
