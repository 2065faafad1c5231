#pragma once
// The queue in memory: the jobs by id and by filing order, the request ids, and whatever waits
// on a job's next change. One mutex guards all of it; the store's other parts (scheduling,
// cleanup, the plan of a write) work on it with that mutex held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jobs/store.h"

namespace qvx::jobs::detail {

// A job's element of the snapshot file, with its leading ",\n", split around the payload's
// base64 text (all of the element in `head` when a kept text needs escapes). Never changed once
// made: a write of the file reads it without the queue's mutex while the job moves on.
struct Element {
    std::string head;
    std::string tail;
    bool split = false;
};

// A job as the queue holds it.
struct Entry {
    // The payload's bytes are shared with every copy handed out, so reading jobs under the
    // mutex copies no payload.
    Job job;
    std::uint64_t seq = 0;  // filing order: settles equal CreatedAt
    // The snapshot writer's cache of the job's element; null when stale.
    std::shared_ptr<const Element> element;
};

// Whatever waits on a job's next change; notified with the queue's mutex held.
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual void Notify() = 0;
};

class Queue {
public:
    struct OldestFirst {
        bool operator()(const Entry* a, const Entry* b) const {
            if (a->job.CreatedAt < b->job.CreatedAt) return true;
            if (b->job.CreatedAt < a->job.CreatedAt) return false;
            return a->seq < b->seq;
        }
    };
    using JobMap = std::unordered_map<std::string, std::unique_ptr<Entry>>;
    using Order = std::set<Entry*, OldestFirst>;

    std::mutex mu;

    // Everything below with `mu` held.
    Entry* Find(const std::string& id);
    // Replaces a job of the same id. Both indexes or neither, whatever throws.
    Entry& Insert(Job job);
    JobMap::iterator Erase(JobMap::iterator it);
    void Erase(const std::string& id);
    JobMap& Jobs() { return jobs_; }
    const Order& ByAge() const { return order_; }
    // The job a request id names, if it is still held.
    Entry* FindRequest(const std::string& requestID);
    void MapRequest(const std::string& requestID, const std::string& id) { byRequestID_[requestID] = id; }
    // Drops the request id, but only while it still names `id`: a restored file may have
    // handed it to a later job.
    void UnmapRequest(const std::string& requestID, const std::string& id);
    // Called before a job changes: its cached snapshot element goes stale.
    static void Changed(Entry& e) { e.element.reset(); }
    // Wakes whatever waits on the job.
    void NotifyLocked(const std::string& id);

    // Without `mu`: the waits of Store::WaitResult and Store::WaitResultAsync.
    std::optional<Job> WaitResult(const std::string& id, Duration limit);
    std::shared_ptr<AsyncWait> WaitResultAsync(const std::string& id, std::chrono::steady_clock::time_point deadline,
                                               PostFunc post, std::function<void(std::optional<Job>)> done);

private:
    friend class AsyncWaitImpl;
    JobMap jobs_;
    Order order_;
    std::uint64_t nextSeq_ = 0;
    std::unordered_map<std::string, std::string> byRequestID_;
    std::unordered_map<std::string, std::list<std::shared_ptr<Waiter>>> waiters_;
};

}  // namespace qvx::jobs::detail

namespace qvx::jobs::detail {

// The changes of one batch over the queue: a change reads the queue as the batch's earlier
// changes left it, while the queue itself (what readers see) changes only when the batch is
// applied. Used with the queue's mutex held.
class Batch {
public:
    explicit Batch(Queue& queue) : queue_(queue) {}

    // The job as the batch sees it; null when it was removed or never held.
    const Job* Find(const std::string& id) const;
    // The id of the job a request id names, as the batch sees it.
    std::optional<std::string> FindRequest(const std::string& requestID) const;
    void Put(Job job);
    void Remove(const std::string& id);
    bool Empty() const { return log_.empty(); }

    // Every change in order: the job's new version, or nothing for a removal.
    using Change = std::pair<std::string, std::optional<Job>>;
    const std::vector<Change>& Log() const { return log_; }

    // The queue's jobs as Apply will leave them, in the queue's order (oldest first, then
    // filing order): each either an entry the batch leaves alone (`changed` null) or a job's
    // new version (`kept` null when Apply files it afresh).
    struct Upcoming {
        Entry* kept;
        const Job* changed;
    };
    std::vector<Upcoming> Preview() const;

    // Puts the batch into the queue; the ids it touched, in order of first touch, and what
    // each held before (nothing when it was new) come back for an undo. Jobs filed afresh are
    // filed in order of first touch.
    std::vector<Change> Apply();
    // Gives the queue back what Apply took.
    void Undo(std::vector<Change> before);

private:
    // Every id the batch touched, in order of first touch.
    std::vector<std::string> touched() const;

    Queue& queue_;
    std::vector<Change> log_;
    std::unordered_map<std::string, std::optional<Job>> overlay_;
    std::unordered_map<std::string, std::string> requests_;
};

}  // namespace qvx::jobs::detail
