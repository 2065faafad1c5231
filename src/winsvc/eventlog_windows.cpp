#include <windows.h>

#include <string>

#include "winsvc/eventlog.h"
#include "platform/windows.h"

namespace qvx::winsvc {
namespace {

constexpr wchar_t kApplicationLog[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The message file that the .NET Framework registers for its own event sources: every event
// id is the bare text "%1", so the entry reads as written. It ships with every Windows 10 and
// 11; without it the Event Viewer still shows the text, under a "description not found" note.
constexpr wchar_t kMessageFile[] = L"%SystemRoot%\\Microsoft.NET\\Framework64\\v4.0.30319\\EventLogMessages.dll";
constexpr WORD kEventId = 1000;

// Creates the source's key when it is missing; an existing one (the installer's) is kept as
// it is.
void registerSourceOnce(const std::wstring& source) {
    const std::wstring path = kApplicationLog + source;
    platform::RegKey existing;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, existing.put()) == ERROR_SUCCESS) return;
    platform::RegKey key;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, key.put(), &disposition) != ERROR_SUCCESS)
        return;
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kMessageFile),
                   sizeof(kMessageFile));
    RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof(types));
}

}  // namespace

void ReportEventLogError(const std::wstring& source, const std::string& text) {
    registerSourceOnce(source);
    platform::EventSource log(RegisterEventSourceW(nullptr, source.c_str()));
    if (!log) return;
    const std::wstring message = platform::Widen(text);
    const wchar_t* strings[] = {message.c_str()};
    ReportEventW(log.get(), EVENTLOG_ERROR_TYPE, 0, kEventId, nullptr, 1, 0, strings, nullptr);
}

}  // namespace qvx::winsvc
