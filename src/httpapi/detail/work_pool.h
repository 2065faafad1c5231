#pragma once
// A few threads for the work of handlers that may block a little: the store's lock while a
// snapshot is written, the printer listing, compiling a ticket. Nothing a client can stretch
// runs here: bodies are read and waits are kept on the I/O threads, so a small fixed number
// of threads is enough however many clients there are.

#include <condition_variable>
#include <cstddef>
#include <string_view>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qvx::httpapi {

class WorkPool {
public:
    // `background`: the threads run below the priority of those answering requests.
    // `name` names the threads, numbered from 1.
    WorkPool(std::size_t threads, std::string_view name, bool background = false);
    // Stop() if not done yet.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues a task; after Stop it is dropped (destroyed on the caller's thread).
    void Submit(std::function<void()> task);
    // Submit unless `maxQueued` tasks already wait; false (and `task` dropped) then.
    bool TrySubmit(std::function<void()> task, std::size_t maxQueued);
    // Runs what is queued (or, with `dropQueued`, only what already runs), then joins the
    // threads. Not from a task.
    void Stop(bool dropQueued = false);

private:
    void work();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;  // guarded by mu_
    bool stopping_ = false;                   // guarded by mu_
    std::vector<std::thread> threads_;
};

}  // namespace qvx::httpapi
