#pragma once
// The retention cleanup: terminal jobs older than the retention leave the queue.

#include <cstdint>

#include "common/duration.h"
#include "jobs/detail/queue.h"

namespace qvx::jobs::detail {

// Removes, in `batch`, every terminal job last changed longer than `retention` before `now`;
// with the queue's mutex held. Returns how many went.
std::int64_t PurgeIn(Batch& batch, Queue& queue, const Timestamp& now, Duration retention);

}  // namespace qvx::jobs::detail
