#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows.h"

namespace qvx::platform {

std::string ExecutableDir() {
    // Paths may exceed MAX_PATH; grow the buffer until the whole name fits.
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return ".";
        if (n < buf.size()) {
            std::wstring path(buf.data(), n);
            auto sep = path.find_last_of(L"\\/");
            if (sep == std::wstring::npos) return ".";
            // Keep the separator of a drive root ("C:\") so the directory stays absolute.
            std::size_t keep = sep;
            if (sep == 2 && path[1] == L':') keep = 3;
            return Narrow(std::wstring_view(path.data(), keep));
        }
        if (buf.size() >= 32768) return ".";
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> LookupEnv(const std::string& name) {
    std::wstring wname = Widen(name);
    // GetEnvironmentVariableW matches names without regard to letter case. It returns 0 both
    // for an absent variable and for an empty one; only the last error tells them apart.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    for (;;) {
        std::vector<wchar_t> buf(n);
        SetLastError(ERROR_SUCCESS);
        DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
        if (got == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (got < n) return Narrow(std::wstring_view(buf.data(), got));
        n = got;  // the value grew between the two calls
    }
}

}  // namespace qvx::platform
