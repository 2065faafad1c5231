#include "winsvc/winsvc.h"

namespace qvx::winsvc {

// Outside Windows there is no service control manager: the process always runs in console
// mode, and a service manager such as systemd stops it with SIGTERM.
Result<bool> IsWindowsService() { return false; }

Status RunService(const std::string&, RunFunc) {
    return Fail("windows service mode is not available on this platform");
}

}  // namespace qvx::winsvc
