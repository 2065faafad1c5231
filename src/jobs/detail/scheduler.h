#pragma once
// When jobs print, behind one interface: the ticking worker starts one due job per tick, the
// lanes start a job the moment its destination is free and it is due.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/duration.h"
#include "jobs/job.h"

namespace qvx::jobs::detail {

// A job marked "printing", with what its print needs.
struct Started {
    std::string id;
    Destination dest;
    Payload raw;
};

// What the store does for a scheduler.
class Driver {
public:
    virtual ~Driver() = default;
    // The store's upkeep between prints: an outcome whose recording failed, the retry of a
    // write that failed. `atStop` on the last pass.
    virtual void Upkeep(bool atStop) = 0;
    // Marks the earliest due job of the whole queue "printing".
    virtual std::optional<Started> StartEarliest() = 0;
    // Marks, for up to `room` destination keys not in `busy`, each one's earliest due job
    // "printing" (its key is `Started::dest.LockKey()`), the earliest due first. `nextDue` gets
    // the time the next pending job of a free destination comes due, when there is one.
    virtual std::vector<Started> StartDue(const std::set<std::string>& busy, std::size_t room,
                                          std::optional<std::chrono::steady_clock::time_point>& nextDue) = 0;
    // Prints a started job and records its outcome. Should the recording throw, the outcome
    // is kept for the next upkeep and the throw goes on.
    virtual void Print(Started job) = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Serves the queue until `stop`; returns once every print under way is recorded.
    virtual void Run(std::stop_token stop) = 0;
    // A job may have come due or a destination become free. Never blocks; any thread.
    virtual void Wake() = 0;
};

std::unique_ptr<Scheduler> NewTickingWorker(Driver& driver, Duration tick);
// Up to `maxLanes` destinations print at once; `recheck` bounds how long the scheduler sleeps
// without a due job (the store's upkeep rides on it).
std::unique_ptr<Scheduler> NewLanes(Driver& driver, int maxLanes, Duration recheck);

// What a pass throws is logged and the loop goes on: the queue must keep being served.
template <class Pass>
void Guarded(std::string_view task, Pass&& pass);

}  // namespace qvx::jobs::detail

#include "common/log.h"

namespace qvx::jobs::detail {

template <class Pass>
void Guarded(std::string_view task, Pass&& pass) {
    try {
        pass();
    } catch (const std::exception& e) {
        Logf("jobs: error inesperado en {}: {}", task, e.what());
    } catch (...) {
        Logf("jobs: error inesperado en {}", task);
    }
}

}  // namespace qvx::jobs::detail
