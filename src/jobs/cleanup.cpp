#include "jobs/detail/cleanup.h"

namespace qvx::jobs::detail {

std::int64_t PurgeLocked(Queue& queue, const Timestamp& now, Duration retention) {
    const Timestamp cutoff =
        AddDuration(now, retention == Duration::min() ? Duration::max() : Duration(-retention.count()));
    std::int64_t removed = 0;
    auto& jobs = queue.Jobs();
    for (auto it = jobs.begin(); it != jobs.end();) {
        const Job& job = it->second->job;
        if (!isTerminal(job.Status) || !(job.UpdatedAt < cutoff)) {
            ++it;
            continue;
        }
        if (!job.RequestID.empty()) queue.UnmapRequest(job.RequestID, job.ID);
        it = queue.Erase(it);
        ++removed;
    }
    return removed;
}

}  // namespace qvx::jobs::detail
