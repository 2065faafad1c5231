#pragma once
// The jobs module's public header. The job store: the in-memory print queue, its snapshot
// file, the print worker and the retention cleanup; the job record comes with it (job.h).
// Headers under jobs/detail/ are the module's own (and its tests').

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "platform/fs.h"
#include "jobs/job.h"

namespace qvx::jobs {

// Delivers one job's bytes. Called without the store mutex and under the lock of the
// destination's LockKey; it must bound its own duration. One call at a time, except with
// lanes: then calls for different destinations (LockKey) run at the same time.
using PrintFunc = std::function<Status(const Destination& dest, std::span<const std::uint8_t> data)>;

struct Enqueued {
    Job job;
    bool created = false;
};

// One wait started by Store::WaitResultAsync.
class AsyncWait {
public:
    virtual ~AsyncWait() = default;
    // The caller's deadline has passed (or the caller went away): unless its answer is
    // already on the way, the wait ends with no job, as WaitResult does when its limit runs
    // out. Safe to call more than once and from any thread.
    virtual void Expire() = 0;
};

// Hands a function to the waiter's side to run soon. Called with the store's mutex held: it
// must neither block nor run the function before it returns.
using PostFunc = std::function<void(std::function<void()>)>;

// Knobs that only tests turn (production uses the defaults), and the settings' switches.
struct StoreOptions {
    // The worker's rhythm; with lanes, the longest the scheduler sleeps between checks.
    Duration workerTick = std::chrono::milliseconds(500);
    // The wall clock that stamps jobs and decides what is due; Timestamp::Now when empty.
    std::function<Timestamp()> clock;
    // Where the snapshot is read and written; platform::Env::Default() when null. Must outlive the store.
    platform::Env* env = nullptr;
    // A lane per destination instead of the single ticking worker (QVX_PRINT_LANES).
    bool lanes = false;
    // Every change appended to "<queue file>.journal" and the snapshot rewritten only now and
    // then (QVX_QUEUE_JOURNAL).
    bool journal = false;
    // The journal is folded into the snapshot once it is past the snapshot's size and at
    // least this long.
    std::uint64_t journalMinCompaction = std::uint64_t{1} << 20;
    // Called for every new job and every change of a job's status or fields a caller can see,
    // once the change is durable and visible, in the order of the changes; never with the
    // store's mutex held. It must not block: the callee only queues.
    std::function<void(const Job&)> onJobChange{};
};

// The error Reprint gives for an id the store does not hold; compare with Error::Is.
const Error& ErrReprintNotFound();
// The error Reprint gives when the rewritten copy holds no bytes (the original did nothing
// but what the copy leaves out); compare with Error::Is.
const Error& ErrReprintEmpty();

struct ReprintOptions {
    // As for Enqueue: a repeat of the id answers the copy filed first, created false. The ids
    // share one space with the print requests'.
    std::string requestID;
    // Makes the copy's bytes out of the original's and may add to the copy's warnings, which
    // start as the original's; none: the same bytes.
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> original, std::vector<std::string>& warnings)>
        rewrite;
};

class Store {
public:
    // Never fails. An empty back-off list gives 2, 4, 8 seconds; an attempt limit below 1 gives 4.
    static std::unique_ptr<Store> NewStore(std::string queueFile, std::int64_t maxAttempts,
                                           std::vector<std::int64_t> backoffSeconds, Duration retention,
                                           PrintFunc print);
    static std::unique_ptr<Store> NewStore(std::string queueFile, std::int64_t maxAttempts,
                                           std::vector<std::int64_t> backoffSeconds, Duration retention,
                                           PrintFunc print, StoreOptions options);
    virtual ~Store() = default;

    // Restores the snapshot file. Called once, before any task uses the store.
    virtual Status Load() = 0;

    // Fails when the destination names neither a printer nor a host (blanks alone count as
    // nothing); the target host is kept trimmed, the printer name as received.
    virtual Result<Enqueued> Enqueue(const std::string& requestID, const Destination& dest, const std::string& source,
                                     std::span<const std::uint8_t> raw, std::vector<std::string> warnings) = 0;
    virtual std::optional<Job> Get(const std::string& id) = 0;
    virtual std::vector<Job> Recent(std::int64_t limit) = 0;
    virtual Result<Job> Cancel(const std::string& id) = 0;
    // A copy of the job once it is terminal (or already was), or nothing when the id is not
    // in the store or the limit ran out.
    virtual std::optional<Job> WaitResult(const std::string& id, Duration limit) = 0;
    // WaitResult without a thread: the same answer, given once to `done` through `post`, the
    // deadline being fixed by the caller. The store keeps no clock for it; the caller calls
    // Expire on the result when `deadline` passes. Until then the wait costs the store one
    // list entry.
    virtual std::shared_ptr<AsyncWait> WaitResultAsync(const std::string& id,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       PostFunc post,
                                                       std::function<void(std::optional<Job>)> done) = 0;

    // Queues a new job with the bytes, printer, host, source and warnings of job `id`,
    // whatever its status: a new id, no request id. Fails with ErrReprintNotFound() when the
    // id is not in the store, otherwise as Enqueue fails.
    Result<Job> Reprint(const std::string& id);
    // The same, with the copy's request id and bytes chosen by `opts`. Fails with
    // ErrReprintEmpty() when `rewrite` leaves no bytes.
    Result<Enqueued> Reprint(const std::string& id, const ReprintOptions& opts);

    // Runs the worker loop until Stop. Blocks the calling thread.
    virtual void RunWorker() = 0;
    // Runs the cleanup loop until Stop. Blocks the calling thread.
    virtual void RunCleanup(Duration interval) = 0;
    // Sets the stop signal and waits until the worker has left, so RunWorker must have been
    // started. Also ends RunCleanup, which it does not wait for. Called once.
    virtual void Stop() = 0;
};

}  // namespace qvx::jobs
