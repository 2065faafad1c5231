#pragma once
// The printer listing, one at a time: callers that come while a listing runs share its
// result, and a result stays good for a short while. The listing runs on a thread of its own,
// so however many callers wait, and however long the print service takes, it holds one
// thread and no thread of the work pool.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "printout/printout.h"

namespace qvx::httpapi {

class PrinterListing : public std::enable_shared_from_this<PrinterListing> {
public:
    using Listing = Result<std::vector<printout::Printer>>;
    using Callback = std::function<void(const Listing&)>;

    PrinterListing(std::function<Listing()> list, Duration reuse);

    // Calls `done` with a result younger than the reuse time at once and returns 0; otherwise
    // queues it for the listing in flight (starting one) and returns its ticket for Forget.
    // `done` then runs on the listing thread and must not block.
    std::uint64_t Get(Callback done);
    // The caller no longer waits (its deadline passed, its client left).
    void Forget(std::uint64_t ticket);

private:
    void run();

    const std::function<Listing()> list_;
    const Duration reuse_;
    std::mutex mu_;
    std::optional<Listing> last_;                      // guarded by mu_
    std::chrono::steady_clock::time_point lastAt_;     // guarded by mu_
    std::map<std::uint64_t, Callback> waiters_;        // guarded by mu_
    std::uint64_t nextTicket_ = 0;                     // guarded by mu_
    bool running_ = false;                             // guarded by mu_
};

}  // namespace qvx::httpapi
