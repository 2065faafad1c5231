#pragma once
// Where the queue is kept between runs, behind one interface. Load runs with the queue's
// mutex held; the writes run without it, one at a time (the store's writers' line sees to
// that), from a Plan made with the mutex held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "jobs/detail/queue.h"
#include "platform/fs.h"

namespace qvx::jobs::detail {

// The whole queue's file as one write gives it: the queue's jobs in its order, each its
// element and the payload whose base64 text goes between the element's head and tail. Both
// are shared and never change, so the plan is read without the queue's mutex while readers,
// the worker and later changes go on.
struct Plan {
    struct Piece {
        std::shared_ptr<const Element> element;
        Payload raw;
    };
    std::vector<Piece> pieces;
};

// The plan of the queue as `batch` will leave it (as it is, without a batch); with the queue's
// mutex held. A held job's stale element is made again and kept in its entry; the elements of
// the batch's jobs are made anew and handed back in `made`, by id, for the entries once the
// batch is applied. Fails only when memory runs out ("cannot encode queue: %w").
Result<Plan> PlanLocked(Queue& queue, const Batch* batch,
                        std::vector<std::pair<std::string, std::shared_ptr<const Element>>>* made = nullptr);

class Persistence {
public:
    virtual ~Persistence() = default;

    // The stored jobs in the order they were written, nothing when nothing is stored. A
    // stored form that does not read is set aside and gives nothing; `line` then says so.
    // With the queue's mutex held.
    virtual Result<std::optional<std::vector<Job>>> Load(std::string& line) = 0;
    // Makes the queue the plan shows durable. `replaced` tells whether what a later load reads
    // changed, even when the call failed after that. Without the queue's mutex, one call at a
    // time.
    virtual Status Save(const Plan& plan, bool& replaced) = 0;

    // The bytes of the whole queue's file as last read or written; any thread.
    virtual std::uint64_t Size() const { return 0; }

    // The rest is for a store that appends its changes rather than saving the whole queue.
    // True when Append is how changes become durable.
    virtual bool Appends() const { return false; }
    // True when Load found something that must be written again at once.
    virtual bool NeedsSave() const { return false; }
    // Appends the changes in order and flushes them; without the queue's mutex, one call at a
    // time. On failure nothing of them is read by a later load.
    virtual Status Append(const std::vector<Batch::Change>&) { return Fail("not supported"); }
    // After an Append: true when the appended changes have grown enough to be folded into
    // the whole queue's file; the later ones then go to a new generation.
    virtual bool StartCompaction() { return false; }
    // Writes `copy` (the queue as it was when the compaction started or later, a queue of its
    // own whose mutex the caller holds) as the whole queue's file and drops the generation it
    // folds in. Without the store queue's mutex, beside the appends.
    virtual Status Compact(Queue&) { return {}; }
};

// The whole queue in one JSON file, rewritten by a synced rename on every save.
std::unique_ptr<Persistence> NewSnapshot(std::string queueFile, platform::Env* env);
// The snapshot, plus every change appended to "<queue file>.journal" in between.
// Compacts once the journal is past the snapshot's size and at least `minCompaction` bytes.
std::unique_ptr<Persistence> NewJournal(std::string queueFile, platform::Env* env, std::uint64_t minCompaction);

}  // namespace qvx::jobs::detail
