#pragma once
// Windows service mode: detecting that the service control manager started the process, and
// running the runner under the service dispatcher.

#include <functional>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace qvx::winsvc {

// Called once by the run when it has started (its port is bound): until then the service is
// reported as starting.
using StartedFunc = std::function<void()>;
// Runs until a stop is requested through the token.
using RunFunc = std::function<Status(std::stop_token, StartedFunc started)>;

// True when the process was started by the service control manager. Always false outside Windows.
Result<bool> IsWindowsService();

// Runs `run` as the service `name` and returns once the service has stopped.
Status RunService(const std::string& name, RunFunc run);

}  // namespace qvx::winsvc
