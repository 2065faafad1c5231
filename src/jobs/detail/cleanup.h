#pragma once
// The retention cleanup: terminal jobs older than the retention leave the queue.

#include <cstdint>

#include "common/duration.h"
#include "jobs/detail/queue.h"

namespace qvx::jobs::detail {

// Removes every terminal job last changed longer than `retention` before `now`, with the
// queue's mutex held; returns how many went. The caller saves the queue when any did.
std::int64_t PurgeLocked(Queue& queue, const Timestamp& now, Duration retention);

}  // namespace qvx::jobs::detail
