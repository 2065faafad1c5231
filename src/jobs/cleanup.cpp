/*
 * Removes terminal jobs last updated before `now` minus `retention`, gathering ids first so
 * nothing is removed mid-iteration.
 */
#include "jobs/detail/cleanup.h"

namespace qvx::jobs::detail {

std::int64_t PurgeIn(Batch& batch, Queue& queue, const Timestamp& now, Duration retention) {
    // Negating Duration::min() would overflow, hence max(). With now 100 and retention 30 the
    // cutoff is 70.
    const Timestamp cutoff =
        AddDuration(now, retention == Duration::min() ? Duration::max() : Duration(-retention.count()));
    std::vector<std::string> expired;
    for (const auto& [id, e] : queue.Jobs()) {
        const Job* job = batch.Find(id);
        if (job != nullptr && isTerminal(job->Status) && job->UpdatedAt < cutoff) expired.push_back(id);
    }
    for (const auto& id : expired) batch.Remove(id);
    return static_cast<std::int64_t>(expired.size());
}

}  // namespace qvx::jobs::detail
