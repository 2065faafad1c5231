/*
 * Shares one run of a slow printer listing among the callers that ask while it is under way, and
 * reuses its result for a short time. Get answers from the last result while it is recent;
 * otherwise it queues the callback and starts a detached thread if none is running. That thread
 * loops in run until no callback is waiting. The mutex guards the queue, the result and the
 * running flag, and is released around the listing and the callbacks.
 */
#include "httpapi/detail/printer_listing.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system.h"

namespace qvx::httpapi {

PrinterListing::PrinterListing(std::function<Listing()> list, Duration reuse)
    : list_(std::move(list)), reuse_(reuse) {}

std::uint64_t PrinterListing::Get(Callback done) {
    std::unique_lock lock(mu_);
    if (last_ && std::chrono::steady_clock::now() - lastAt_ < reuse_) {
        Listing copy = *last_;
        lock.unlock();
        done(copy);
        // 0 stands for a callback that has already run, with nothing left to forget.
        return 0;
    }
    std::uint64_t ticket = ++nextTicket_;
    waiters_.emplace(ticket, std::move(done));
    if (running_) return ticket;
    running_ = true;
    lock.unlock();
    try {
        // Detached: a listing that hangs past its own limit must not hold the stop; the
        // thread keeps this object alive while it runs.
        std::thread([self = shared_from_this()] {
            platform::NameThread("qvx-printers");
            self->run();
        }).detach();
    } catch (const std::system_error& e) {
        std::map<std::uint64_t, Callback> waiting;
        {
            std::lock_guard relock(mu_);
            running_ = false;
            waiting.swap(waiters_);
        }
        Listing failed = Fail(std::string("cannot start the printer listing: ") + e.what());
        for (auto& [t, cb] : waiting) cb(failed);
    }
    return ticket;
}

void PrinterListing::Forget(std::uint64_t ticket) {
    Callback dropped;
    std::lock_guard lock(mu_);
    auto it = waiters_.find(ticket);
    if (it == waiters_.end()) return;
    dropped = std::move(it->second);  // destroyed after the lock, being declared before it
    waiters_.erase(it);
}

void PrinterListing::run() {
    std::unique_lock lock(mu_);
    while (!waiters_.empty()) {
        lock.unlock();
        Listing result = Fail("printer listing failed");
        try {
            result = list_();
        } catch (const std::exception& e) {
            result = Fail(std::string("printer listing failed: ") + e.what());
        }
        lock.lock();
        // A failure is kept like a success, so callers within the reuse time get it without a new
        // attempt.
        last_ = result;
        lastAt_ = std::chrono::steady_clock::now();
        std::map<std::uint64_t, Callback> waiting;
        waiting.swap(waiters_);
        lock.unlock();
        // Run unlocked, as a callback may call Get or Forget, which take mu_; a waiter added
        // meanwhile gets the next pass.
        for (auto& [t, cb] : waiting) cb(result);
        waiting.clear();
        lock.lock();
    }
    running_ = false;
}

}  // namespace qvx::httpapi
