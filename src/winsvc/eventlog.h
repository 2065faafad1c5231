#pragma once
// The Windows Application event log, where an administrator looks first for why a service
// stopped. Windows only.

#include <string>

namespace qvx::winsvc {

// Writes `text` as an error entry of the event source `source`, registering the source on
// first use when nothing (an installer) has registered it yet. Best effort: a log that cannot
// be reached is left alone, the service stops all the same.
void ReportEventLogError(const std::wstring& source, const std::string& text);

}  // namespace qvx::winsvc
