#pragma once
// Threads on which handlers may block (job waits, snapshot writes, printer listings) so that
// the I/O threads never do. The pool grows on demand up to a cap and lets threads that stay
// idle go, so hundreds of waiting callers cost threads only while they wait.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/duration.h"

namespace qvx::httpapi {

class BlockingPool {
public:
    BlockingPool(std::size_t maxThreads, Duration idleExit);
    // Idle threads leave; tasks already queued or running still run to their end.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void Submit(std::function<void()> task);

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        std::size_t threads = 0;
        std::size_t idle = 0;
        bool stopping = false;
        std::size_t maxThreads = 0;
        Duration idleExit{};
    };
    static void work(std::shared_ptr<State> st);
    std::shared_ptr<State> st_;
};

}  // namespace qvx::httpapi
