/*
 * Backs the log file copy with Win32 file calls, passing each path through Widen and carrying the
 * HANDLE as an intptr_t. OpenAppend yields the handle and current size; WriteAll and Close turn
 * the integer back into a HANDLE. Failures come back with the system error code, except in Close
 * and Remove, which drop them.
 */
#include "common/log_file.h"
#include "common/wide_windows.h"

#include <windows.h>

#include <limits>
#include <string>

namespace qvx::logfile {
namespace {

std::error_code lastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

}  // namespace

Result<OpenFile> OpenAppend(const std::string& path) {
    // FILE_APPEND_DATA alone makes every write an append; FILE_SHARE_DELETE lets the file be
    // renamed away (by us after closing it, or by a technician) while another holder writes.
    HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(Error::FromCode(path, lastError()));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        // Read before CloseHandle, which may replace the thread's last error.
        auto ec = lastError();
        CloseHandle(h);
        return Fail(Error::FromCode(path, ec));
    }
    return OpenFile{reinterpret_cast<std::intptr_t>(h), static_cast<std::uint64_t>(size.QuadPart)};
}

Status WriteAll(std::intptr_t handle, std::string_view data) {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, so data above 2147483647 bytes goes out in several
        // pieces; a usual log line fits in one.
        DWORD chunk = data.size() > std::numeric_limits<DWORD>::max() / 2 ? std::numeric_limits<DWORD>::max() / 2
                                                                           : static_cast<DWORD>(data.size());
        DWORD n = 0;
        if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return Fail(Error::FromCode("write", lastError()));
        // Success with nothing written leaves no error code to read, and looping on it might never
        // end.
        if (n == 0) return Fail(Error::FromCode("write", std::make_error_code(std::errc::io_error)));
        data.remove_prefix(n);
    }
    return {};
}

void Close(std::intptr_t handle) {
    // -1 is both OpenFile's default and INVALID_HANDLE_VALUE, so closing a file that was never
    // opened does nothing.
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

Status RenameReplace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return Fail(Error::FromCode("rename " + from, lastError()));
    return {};
}

void Remove(const std::string& path) { DeleteFileW(Widen(path).c_str()); }

}  // namespace qvx::logfile
