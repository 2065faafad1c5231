#pragma once
// Where the queue is kept between runs, behind one interface. Calls come with the queue's
// mutex held.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "jobs/detail/queue.h"
#include "platform/fs.h"

namespace qvx::jobs::detail {

class Persistence {
public:
    virtual ~Persistence() = default;

    // The stored jobs in the order they were written, nothing when nothing is stored. A
    // stored form that does not read is set aside and gives nothing; `line` then says so.
    virtual Result<std::optional<std::vector<Job>>> Load(std::string& line) = 0;
    // Makes the queue as it is now durable. `replaced` tells whether what a later load reads
    // changed, even when the call failed after that.
    virtual Status Save(Queue& queue, bool& replaced) = 0;
};

// The whole queue in one JSON file, rewritten by a synced rename on every save.
std::unique_ptr<Persistence> NewSnapshot(std::string queueFile, platform::Env* env);

}  // namespace qvx::jobs::detail
